// A real account made for one test with the system's useradd (root only).
// Its name is unused when it is made, and it is removed with userdel when the
// object goes: an existing account is never touched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace xrbtest {

struct ThrowawayUserOptions {
    std::string home = "/";  // recorded only, never made
    std::string shell = "/usr/sbin/nologin";
    // A system account, with an id below the regular range.
    bool system = true;
    // The primary group, which must exist; empty: a group of the account's own.
    std::string group;
    // The lowest id useradd may choose; 0: its own default.
    uid_t firstUid = 0;
};

class ThrowawayUser {
public:
    // No account: only the clean-up of names given to removeAlso.
    ThrowawayUser() = default;
    // Check created(): the account may not be made.
    explicit ThrowawayUser(const ThrowawayUserOptions& options);
    // Removes the account, under whatever name it ends with, and its crontab.
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    // A name no account and no group has at the moment.
    static std::string freshName();

    bool created() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Sets the account's password with chpasswd, hashed with SHA-512 crypt
    // (quick to check at each login); false when it could not.
    bool setPassword(const std::string& password);

    // An account the test makes or renames to itself, under a name from
    // freshName, is removed as well.
    void removeAlso(const std::string& name) { alsoRemoved_.push_back(name); }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<std::string> alsoRemoved_;
};

} // namespace xrbtest
