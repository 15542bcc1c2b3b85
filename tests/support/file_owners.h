// Owners of files for tests of code that hands files over: the panel's
// administrative account, which the test setup creates, and lstat results.
#pragma once

#include <gtest/gtest.h>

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

// Expects `path` to be as the panel's files are saved: owned by the user
// orxadm and its primary group, mode 0600.
inline void expectOwnedByOrxadmPrivately(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    struct passwd* pw = getpwnam("orxadm");
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(pw->pw_gid, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

} // namespace xrbtest
