#include "commons/syslib/accounts.h"

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

class Accounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct passwd* pw = getpwnam("orxadm");
        struct group* gr = getgrnam("orxadm");
        ASSERT_TRUE(pw && gr) << "the system user and group orxadm are missing";
        uid_ = pw->pw_uid;
        gid_ = gr->gr_gid;
        userGid_ = pw->pw_gid;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    // What the lookups reported on standard output (standard error gets the same).
    std::string reported()
    {
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, err);
        return out;
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    gid_t userGid_ = 0;
};

TEST_F(Accounts, UserLookups)
{
    uid_t uid = 1;
    gid_t gid = 1;
    const char* home = nullptr;
    EXPECT_EQ(0, get_user_info("orxadm", &uid, &gid, &home));
    EXPECT_EQ(uid_, uid);
    EXPECT_EQ(userGid_, gid);
    EXPECT_NE(nullptr, home);
    EXPECT_EQ(uid_, get_user_uid("orxadm"));
    EXPECT_EQ(userGid_, get_user_id("orxadm", 1));
    EXPECT_STREQ("orxadm", get_user_name(uid_));
    EXPECT_STREQ("root", get_user_name(0));
    EXPECT_STREQ("4000000000", get_user_name(4000000000u));
    EXPECT_EQ("", reported());
}

TEST_F(Accounts, MissingUserIsReportedAndAnsweredWithZero)
{
    EXPECT_EQ(0u, get_user_id("no-such-user-xrb", 1));
    EXPECT_EQ(-1, get_user_info("no-such-user-xrb", nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, get_user_uid("no-such-user-xrb"));
    std::string out = reported();
    EXPECT_EQ(0u, out.find("Unable to getpwnam for user no-such-user-xrb\n"
                           "Unable to getpwnam for user no-such-user-xrb\n"
                           "Unable to find uid for user no-such-user-xrb: "))
        << out;
}

TEST_F(Accounts, GroupByNameOrNumber)
{
    EXPECT_EQ(gid_, get_group_gid("orxadm"));
    EXPECT_EQ(gid_, get_group_gid(std::to_string(gid_).c_str()));
    EXPECT_EQ("", reported());

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0u, get_group_gid("12abc"));
    EXPECT_EQ(0u, get_group_gid("3999999999"));
    EXPECT_EQ(0u, get_group_gid(""));
    std::string out = reported();
    EXPECT_EQ(0u, out.find("getgrnam(12abc): ")) << out;
    EXPECT_NE(std::string::npos, out.find("getgrgid(")) << out;
    EXPECT_NE(std::string::npos, out.find("getgrnam(): ")) << out;

    EXPECT_TRUE(is_all_digits("0123"));
    EXPECT_TRUE(is_all_digits(""));
    EXPECT_FALSE(is_all_digits("12abc"));
}

void printWorkingDirectory()
{
    char cwd[4096];
    fprintf(stderr, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
}

TEST(SwitchUser, ForbiddenRootEndsTheProcessAfterChangingDirectory)
{
    struct passwd* root = getpwnam("root");
    ASSERT_NE(nullptr, root);
    std::string home = root->pw_dir;
    // The working directory is shown as the process ends.
    EXPECT_EXIT(
        {
            atexit(printWorkingDirectory);
            switch_user("root", 1, 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Cannot run as forbidden uid: 0\n+cwd=" + home + "\n");
    EXPECT_EXIT(p_setuid("no-such-user-xrb"), ::testing::ExitedWithCode(1),
                "Unable to getpwnam for user no-such-user-xrb\nUser no-such-user-xrb not found");
}

TEST(SwitchUser, BecomesTheUserWithItsGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    struct passwd* pw = getpwnam("orxadm");
    ASSERT_NE(nullptr, pw);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    EXPECT_EXIT(
        {
            switch_user("orxadm", 0, 0);
            bool ok = getuid() == uid && geteuid() == uid && getgid() == gid && setuid(0) != 0;
            fprintf(stderr, ok ? "switched\n" : "not switched\n");
            _exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "switched");
}

TEST(OwnerByPath, LinkOrTarget)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner changes need root";
    xrbtest::ScratchDir dir;
    std::string target = dir.write("target", "x");
    std::string linked = dir / "linked";
    ASSERT_EQ(0, symlink(target.c_str(), linked.c_str()));
    struct passwd* pw = getpwnam("orxadm");
    ASSERT_NE(nullptr, pw);
    struct stat st;

    EXPECT_EQ(0, orlax::LchownPath(linked, pw->pw_uid, pw->pw_gid));
    ASSERT_EQ(0, orlax::LstatPath(linked, &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);

    EXPECT_EQ(0, orlax::ChownPath(linked, pw->pw_uid, pw->pw_gid));
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(-1, orlax::ChownPath(dir / "missing", 0, 0));
}

} // namespace
