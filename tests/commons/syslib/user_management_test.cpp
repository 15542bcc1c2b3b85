#include "commons/syslib/user_management.h"

#include "commons/syslib/orx_conf.h"
#include "tests/support/captured_streams.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/throwaway_user.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using xrbtest::CapturedStreams;
using xrbtest::readFile;
using xrbtest::ThrowawayUser;

namespace {

const char* const kStandInTools[] = {"usr/sbin/useradd", "usr/sbin/usermod", "usr/sbin/userdel", "usr/bin/crontab",
                                     "usr/sbin/jail-user", "usr/local/orx/admin/sbin/crontab-access"};

// A sandbox whose account tools, jail tool and crontab utility are recording
// stand-ins (tests/fixtures/syslib/recording-tool).
class StandIns : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string script = readFile(std::string(XRB_SOURCE_DIR) + "/tests/fixtures/syslib/recording-tool");
        ASSERT_FALSE(script.empty());
        for (const char* tool : kStandInTools)
            sandbox_.write(tool, script, 0755);
        // A key without a value and a longer key that begins with the one
        // looked for are both passed over.
        sandbox_.write("etc/login.defs", "# mail\nMAIL_DIR  \n MAIL_DIRS /nowhere\nMAIL_DIR\t" +
                                             sandbox_.path("var/mail") + "  \n");
        orxConfReset();
    }
    void TearDown() override { orxConfReset(); }

    // Tells a stand-in how to answer: `file` is e.g. "usermod.exit", "crontab-l.out".
    void answer(const std::string& file, const std::string& content) { sandbox_.write("standin/" + file, content); }

    // The recorded calls, one "tool arg arg..." text each.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(sandbox_.path("standin/calls.log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    xrbtest::Sandbox sandbox_;
};

// A regular client account made with the real tools (root only), with an id
// of 10000 or more like the ones add_user hands out.
xrbtest::ThrowawayUserOptions clientAccount(const std::string& home)
{
    xrbtest::ThrowawayUserOptions options;
    options.home = home;
    options.shell = "/bin/false";
    options.system = false;
    options.group = "orxcln";
    options.firstUid = 20000;
    return options;
}

bool isRoot()
{
    return geteuid() == 0;
}

TEST_F(StandIns, AddUserCommandLines)
{
    std::string home = sandbox_.path("home/newbie");
    EXPECT_EQ(0, add_user("newbie", home.c_str(), nullptr, 1));
    EXPECT_EQ(0, add_user("child", home.c_str(), "root", 1));
    std::vector<std::string> expected = {
        "useradd -M -d " + home + " -g orxcln -s /bin/false -K UID_MIN=10000 newbie",
        "useradd -M -d " + home + " -g orxcln -s /bin/false -u 0 -o child",
    };
    EXPECT_EQ(expected, calls());
    for (const std::string& line : calls())
        std::cout << "recorded: " << line << "\n";

    CapturedStreams captured;
    EXPECT_EQ(-1, add_user("-x", home.c_str(), nullptr, 1));
    EXPECT_EQ(-1, add_user("child", home.c_str(), "_bad", 1));
    EXPECT_EQ(-1, add_user("child", home.c_str(), "no-such-parent-xrb", 1));
    EXPECT_EQ(2u, calls().size());
    EXPECT_NE(std::string::npos, captured.out().find("Error: empty User"));
    EXPECT_NE(std::string::npos, captured.out().find("Error: empty ParentUser"));
    EXPECT_NE(std::string::npos, captured.out().find("User no-such-parent-xrb not found"));
}

TEST_F(StandIns, AddUserMakesTheHomeOfAChild)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the home over";
    struct passwd* parent = getpwnam("orxadm");
    struct group* service = getgrnam("orxserv");
    ASSERT_TRUE(parent && service) << "the setup makes orxadm and orxserv";
    uid_t parentUid = parent->pw_uid;
    gid_t serviceGid = service->gr_gid;

    std::string home = sandbox_.path("home/site/child");
    EXPECT_EQ(0, add_user("child", home.c_str(), "orxadm", 0));
    struct stat st;
    ASSERT_EQ(0, stat(home.c_str(), &st));
    EXPECT_EQ(parentUid, st.st_uid);
    EXPECT_EQ(serviceGid, st.st_gid);
    EXPECT_EQ(0750u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(sandbox_.path("home/site").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);

    // useradd's failure is the answer, and no home is made.
    answer("useradd.exit", "9");
    CapturedStreams captured;
    std::string other = sandbox_.path("home/site/other");
    EXPECT_EQ(9, add_user("other", other.c_str(), "orxadm", 0));
    EXPECT_NE(0, access(other.c_str(), F_OK));
}

// A home that exists already and belongs to another account (a neighbour's
// directory, another domain's) is never handed to the new account: no
// account is made and the directory keeps its owner.  The parent's own
// directory and one the system made (root's) are taken.
TEST_F(StandIns, AddUserNeverTakesAnotherAccountsHome)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to give directories owners";
    struct passwd* parent = getpwnam("orxadm");
    ASSERT_NE(nullptr, parent) << "the setup makes orxadm";
    const uid_t parentUid = parent->pw_uid;
    const uid_t otherUid = 4321;
    std::string neighbour = sandbox_.path("home/neighbour");
    sandbox_.write("home/neighbour/www/index.html", "theirs", 0644);
    ASSERT_EQ(0, chown(neighbour.c_str(), otherUid, otherUid));
    ASSERT_EQ(0, symlink(neighbour.c_str(), sandbox_.path("home/alias").c_str()));

    CapturedStreams captured;
    for (const std::string& home : {neighbour, neighbour + "/", sandbox_.path("home/alias")}) {
        EXPECT_EQ(-1, add_user("newbie", home.c_str(), nullptr, 0)) << home;
        EXPECT_EQ(-1, add_user("child", home.c_str(), "orxadm", 0)) << home;
    }
    EXPECT_TRUE(calls().empty()) << ::testing::PrintToString(calls());
    EXPECT_NE(std::string::npos, captured.out().find("Home directory '" + neighbour +
                                                     "' of user newbie belongs to another account"));
    struct stat st;
    ASSERT_EQ(0, stat(neighbour.c_str(), &st));
    EXPECT_EQ(otherUid, st.st_uid);

    std::string parentsOwn = sandbox_.path("home/parent");
    ASSERT_EQ(0, mkdir(parentsOwn.c_str(), 0755));
    ASSERT_EQ(0, chown(parentsOwn.c_str(), parentUid, 0));
    EXPECT_EQ(0, add_user("child", parentsOwn.c_str(), "orxadm", 0));
    std::string systemMade = sandbox_.path("home/made");
    ASSERT_EQ(0, mkdir(systemMade.c_str(), 0755));
    EXPECT_EQ(0, add_user("child2", systemMade.c_str(), "orxadm", 0));
    ASSERT_EQ(0, stat(systemMade.c_str(), &st));
    EXPECT_EQ(parentUid, st.st_uid);
    EXPECT_EQ(2u, calls().size());
}

TEST_F(StandIns, AddUserNeverTakesASystemDirectoryAsHome)
{
    ASSERT_EQ(0, symlink("/etc", sandbox_.path("etc-link").c_str()));
    std::vector<std::string> homes = {"/",         "/etc",           "/etc/",          "//etc//",
                                      "/home",     "/var/www/vhosts", "/usr/local",     "/root/site",
                                      "rel/home", "/home/../etc",   "",               sandbox_.path("etc-link"),
                                      sandbox_.path("etc-link/new")};
    CapturedStreams captured;
    for (const std::string& home : homes)
        EXPECT_EQ(-1, add_user("newbie", home.c_str(), nullptr, 0)) << home;
    EXPECT_TRUE(calls().empty());
    EXPECT_NE(std::string::npos, captured.out().find("is not acceptable"));
}

TEST_F(StandIns, PasswordLocksAcceptAnUnknownUser)
{
    answer("usermod.exit", "6");
    EXPECT_EQ(0, unlock_user_password("ghost"));
    answer("usermod.exit", "1");
    EXPECT_EQ(-1, lock_user_password("ghost"));
    answer("usermod.exit", "0");
    EXPECT_EQ(0, lock_user_password("ghost"));
    EXPECT_EQ((std::vector<std::string>{"usermod -U ghost", "usermod -L ghost", "usermod -L ghost"}), calls());
}

TEST_F(StandIns, NothingToDoRunsNoTool)
{
    CapturedStreams captured;
    EXPECT_EQ(0, delete_user("no-such-user-xrb", "/home/no-such-user-xrb", 0));
    EXPECT_EQ(0, rename_user("alice", "alice"));
    EXPECT_EQ(0, set_parent_user("root", "root"));
    struct passwd* root = getpwnam("root");
    ASSERT_NE(nullptr, root);
    std::string rootHome = root->pw_dir;
    EXPECT_EQ(0, set_user_home("root", rootHome.c_str(), 0));
    EXPECT_TRUE(calls().empty());
}

TEST_F(StandIns, EndingProcessesOfTheSuperuserIsRefused)
{
    CapturedStreams captured;
    EXPECT_EQ(-1, end_user_processes("root"));
    EXPECT_NE(std::string::npos, captured.out().find("Close user 'root' session failed"));
}

TEST_F(StandIns, RenameQuotesTheNameForTheShell)
{
    std::string marker = sandbox_.path("pwned");
    std::string name = "x;touch${IFS}" + marker;
    CapturedStreams captured;
    rename_user(name.c_str(), "y");
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the user name ran as a command";
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ("crontab -l -u " + name, calls()[0]);
}

TEST_F(StandIns, RenameCarriesTheCrontabOver)
{
    answer("crontab-l.out", "# DO NOT EDIT THIS FILE\n#x\n0 * * * * job\n# keep me\n");
    CapturedStreams captured;
    EXPECT_EQ(0, rename_user("alice", "bob"));
    captured.out();
    ASSERT_EQ(4u, calls().size()) << ::testing::PrintToString(calls());
    EXPECT_EQ("crontab -l -u alice", calls()[0]);
    EXPECT_EQ("crontab -r -u alice", calls()[1]);
    EXPECT_EQ("usermod -l bob alice", calls()[2]);
    EXPECT_EQ(0u, calls()[3].rfind("crontab -u bob " + sandbox_.path("tmp/crontab-tmp-"), 0)) << calls()[3];
    EXPECT_EQ("0 * * * * job\n# keep me\n", readFile(sandbox_.path("standin/crontab.files")));
    std::string tmp = calls()[3].substr(calls()[3].rfind(' ') + 1);
    EXPECT_NE(0, access(tmp.c_str(), F_OK)) << "the saved crontab was left behind";
}

TEST_F(StandIns, RenameKeepsACrontabThatCouldNotBeListed)
{
    answer("crontab.exit", "1");
    CapturedStreams captured;
    EXPECT_EQ(0, rename_user("alice", "bob"));
    EXPECT_EQ((std::vector<std::string>{"crontab -l -u alice", "usermod -l bob alice"}), calls());
}

TEST_F(StandIns, DeleteUserRemovesOnlyTheAccountsOwnHome)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root for a throwaway account";
    std::string home = sandbox_.path("home/site");
    ThrowawayUser account(clientAccount(home));
    ASSERT_TRUE(account.created());
    const std::string& name = account.name();
    sandbox_.write("home/site/www/index.html", "hello");
    sandbox_.write("home/neighbour/www/index.html", "keep");
    sandbox_.write("etc/ftpusers", "root\n" + name + "\nother\n");
    sandbox_.write("var/mail/" + name, "mail");

    CapturedStreams captured;
    // Not the account's home: kept, even inside "/home".
    EXPECT_EQ(0, delete_user(name.c_str(), sandbox_.path("home/neighbour").c_str(), 0));
    EXPECT_EQ("keep", readFile(sandbox_.path("home/neighbour/www/index.html")));
    // keep-home.
    EXPECT_EQ(0, delete_user(name.c_str(), home.c_str(), 1));
    EXPECT_EQ("hello", readFile(sandbox_.path("home/site/www/index.html")));
    // Its own home.
    EXPECT_EQ(0, delete_user(name.c_str(), (home + "/").c_str(), 0));
    EXPECT_NE(0, access(home.c_str(), F_OK));

    EXPECT_EQ("root\nother\n", readFile(sandbox_.path("etc/ftpusers")));
    EXPECT_NE(0, access(sandbox_.path("var/mail/" + name).c_str(), F_OK));
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back("crontab -r -u " + name);
        expected.push_back("userdel " + name);
    }
    EXPECT_EQ(expected, calls());

    // userdel's failure is the answer; the home stays.
    sandbox_.write("home/site/again", "x");
    answer("userdel.exit", "12");
    EXPECT_EQ(12, delete_user(name.c_str(), home.c_str(), 0));
    EXPECT_EQ("x", readFile(home + "/again"));
}

TEST_F(StandIns, SetUserHomeDropsLeadingRelabelComplaints)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root for a throwaway account";
    ThrowawayUser account(clientAccount(sandbox_.path("home/old")));
    ASSERT_TRUE(account.created());
    const std::string& name = account.name();
    std::string home = sandbox_.path("home/new");
    struct Case {
        const char* err;
        const char* exit;
        int noMove;
        std::string shown;
    } cases[] = {
        {"/sbin/restorecon: lstat(/x) failed: No such file or directory\n"
         "usermod: warning: unable to relabel /x\nreal problem\nusermod: warning: unable to relabel /y\n",
         "0", 0, "real problem\nusermod: warning: unable to relabel /y\n"},
        // The last line without a line feed: the filter still ends.
        {"usermod: warning: unable to relabel /z", "0", 1, ""},
        {"usermod: warning: unable to relabel /z\n", "1", 0, "usermod: warning: unable to relabel /z\n"},
    };
    for (const Case& c : cases) {
        answer("usermod.err", c.err);
        answer("usermod.exit", c.exit);
        CapturedStreams captured;
        EXPECT_EQ(atoi(c.exit), set_user_home(name.c_str(), home.c_str(), c.noMove));
        EXPECT_EQ(c.shown, captured.err());
    }
    std::vector<std::string> expected = {"usermod -d " + home + " -m " + name, "usermod -d " + home + " " + name,
                                         "usermod -d " + home + " -m " + name};
    EXPECT_EQ(expected, calls());
}

TEST_F(StandIns, ShellChangesGoThroughTheJailTool)
{
    CapturedStreams captured;
    EXPECT_EQ(0, set_user_shell("ghost", "/usr/sbin/jail-shell"));
    EXPECT_EQ(0, set_user_shell("ghost", "/bin/sh"));
    answer("jail-user.exit", "1");
    EXPECT_EQ(-1, jail_user("ghost"));
    EXPECT_EQ(-1, unjail_user("ghost"));
    EXPECT_EQ(0, is_user_jailed("ghost"));
    EXPECT_EQ((std::vector<std::string>{"jail-user ghost", "usermod -s /bin/sh ghost", "jail-user ghost",
                                        "jail-user -u ghost"}),
              calls());
    EXPECT_NE(std::string::npos, captured.out().find("Unable to jail user 'ghost'"));
}

TEST_F(StandIns, CrontabAccess)
{
    CapturedStreams captured;
    EXPECT_EQ(-1, set_crontab_access("", 1));
    EXPECT_EQ(0, set_crontab_access("ghost", 1));
    EXPECT_EQ(0, set_crontab_access("ghost", 0));
    EXPECT_EQ((std::vector<std::string>{"crontab-access allow ghost", "usermod -U ghost", "crontab-access deny ghost",
                                        "usermod -L ghost"}),
              calls());
}

TEST_F(StandIns, MkGroupWritesTheJailsGroupLines)
{
    sandbox_.write("etc/group", "root:x:0:\norxserv:x:993:\nweb:x:1005:\nteam:x:1200:bob,al.ce\n"
                                "solo:x:1300:al.ce\nfake:x:1500:alxce\nother:x:1400:bob\n");
    std::string out = sandbox_.path("group.out");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        CapturedStreams captured;
        EXPECT_EQ(0, mk_group("al.ce", 1005, fd));
        EXPECT_NE(std::string::npos, captured.err().find("mk_group: grep not found, not writing groups file"));
    }
    EXPECT_EQ("", readFile(out));
    ASSERT_EQ(0, mkdir(sandbox_.path("bin").c_str(), 0755));
    ASSERT_EQ(0, symlink("/usr/bin/grep", sandbox_.path("bin/grep").c_str()));
    EXPECT_EQ(0, mk_group("al.ce", 1005, fd));
    close(fd);
    EXPECT_EQ("root:x:0:\norxserv:x:993:\nweb:x:1005:\nteam:x:1200:bob,al.ce\nsolo:x:1300:al.ce\n", readFile(out));
}

TEST(FindShellInRoot, FirstExecutableRegularFile)
{
    xrbtest::ScratchDir root;
    EXPECT_EQ(nullptr, find_shell_in_root(root.path().c_str()));
    root.write("bin/sh", "", 0755);
    root.write("bin/bash", "", 0644);
    EXPECT_STREQ("/bin/sh", find_shell_in_root(root.path().c_str()));
    chmod((root / "bin/bash").c_str(), 0744);
    EXPECT_STREQ("/bin/bash", find_shell_in_root(root.path().c_str()));
}

// --- the real tools on a throwaway account ---------------------------------

bool fileMentions(const char* path, const std::string& name)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

std::string shadowPassword(const std::string& name)
{
    struct spwd* sp = getspnam(name.c_str());
    return sp ? sp->sp_pwdp : "<none>";
}

TEST(RealAccountTools, CreateRenameLockUnlockDelete)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/usermod", "/usr/sbin/userdel", "/usr/bin/crontab"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is missing";
    if (!getgrnam("orxcln") || !getgrnam("orxserv"))
        GTEST_SKIP() << "the groups orxcln and orxserv are missing";

    xrbtest::Sandbox sandbox;
    orxConfReset();
    // The real account tools, everything else of the system in the sandbox.
    for (const char* tool : {"usr/sbin/useradd", "usr/sbin/usermod", "usr/sbin/userdel", "usr/bin/crontab"}) {
        std::string dir = sandbox.path(tool);
        dir = dir.substr(0, dir.rfind('/'));
        ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
        ASSERT_EQ(0, symlink((std::string("/") + tool).c_str(), sandbox.path(tool).c_str()));
    }
    sandbox.write("etc/login.defs", "MAIL_DIR " + sandbox.path("var/mail") + "\n");

    // add_user makes the account: only the clean-up, under either name.
    ThrowawayUser guard;
    std::string name = ThrowawayUser::freshName();
    std::string newName = ThrowawayUser::freshName();
    guard.removeAlso(name);
    guard.removeAlso(newName);
    std::string home = sandbox.path("home/" + name);
    sandbox.write("etc/ftpusers", "root\n" + newName + "\n");

    CapturedStreams captured;
    // Create.
    ASSERT_EQ(0, add_user(name.c_str(), home.c_str(), nullptr, 0));
    struct passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(nullptr, pw);
    EXPECT_GE(pw->pw_uid, 10000u);
    EXPECT_EQ(home, pw->pw_dir);
    EXPECT_STREQ("/bin/false", pw->pw_shell);
    uid_t uid = pw->pw_uid;
    struct stat st;
    ASSERT_EQ(0, stat(home.c_str(), &st));
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(0750u, st.st_mode & 07777);
    sandbox.write("home/" + name + "/www/index.html", "site");

    // A crontab to carry over, a password to lock.
    std::string tab = sandbox.write("tab", "17 3 * * * /bin/true\n");
    ASSERT_EQ(0, system(("/usr/bin/crontab -u " + name + " '" + tab + "'").c_str()));
    ASSERT_EQ(0, system(("/usr/sbin/usermod -p xrbtestpw " + name).c_str()));

    // Rename.
    ASSERT_EQ(0, rename_user(name.c_str(), newName.c_str()));
    EXPECT_EQ(nullptr, getpwnam(name.c_str()));
    pw = getpwnam(newName.c_str());
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(uid, pw->pw_uid);
    {
        FILE* p = popen(("/usr/bin/crontab -l -u " + newName + " 2>/dev/null").c_str(), "r");
        std::string text;
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            text += buf;
        pclose(p);
        EXPECT_NE(std::string::npos, text.find("17 3 * * * /bin/true")) << text;
    }

    // Lock and unlock.
    EXPECT_EQ(0, lock_user_password(newName.c_str()));
    EXPECT_EQ("!xrbtestpw", shadowPassword(newName));
    EXPECT_EQ(0, unlock_user_password(newName.c_str()));
    EXPECT_EQ("xrbtestpw", shadowPassword(newName));

    // Delete.
    EXPECT_EQ(0, delete_user(newName.c_str(), home.c_str(), 0));
    captured.out();

    // Nothing is left behind.
    EXPECT_EQ(nullptr, getpwnam(name.c_str()));
    EXPECT_EQ(nullptr, getpwnam(newName.c_str()));
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
        EXPECT_FALSE(fileMentions(file, name)) << file;
        EXPECT_FALSE(fileMentions(file, newName)) << file;
    }
    for (const std::string& n : {name, newName})
        EXPECT_NE(0, access(("/var/spool/cron/crontabs/" + n).c_str(), F_OK)) << n;
    EXPECT_NE(0, access(home.c_str(), F_OK));
    EXPECT_EQ("root\n", readFile(sandbox.path("etc/ftpusers")));
    DIR* tmp = opendir(sandbox.path("tmp").c_str());
    ASSERT_NE(nullptr, tmp);
    while (struct dirent* e = readdir(tmp))
        EXPECT_NE(0, strncmp(e->d_name, "crontab-tmp-", 12)) << e->d_name;
    closedir(tmp);
    orxConfReset();
}

} // namespace
