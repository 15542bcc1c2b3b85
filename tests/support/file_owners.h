// Owners of files for tests of code that hands files over: the panel's
// administrative account, which the test setup creates, and lstat results.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace xrbtest {

struct Account {
    uid_t uid;
    gid_t gid;
};

// The user and the group orxadm; raises std::runtime_error when either is missing.
inline Account orxadm()
{
    struct passwd* pw = getpwnam("orxadm");
    struct group* gr = getgrnam("orxadm");
    if (!pw || !gr)
        throw std::runtime_error("the system user and group orxadm are missing");
    return {pw->pw_uid, gr->gr_gid};
}

// lstat of path (a link itself, never its target); raises std::runtime_error
// when path cannot be examined.
inline struct stat lstatOf(const std::string& path)
{
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

} // namespace xrbtest
