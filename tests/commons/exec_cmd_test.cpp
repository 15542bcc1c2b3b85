#include "commons/exec_cmd.h"

#include "commons/log_facade.h"
#include "commons/profile_log.h"
#include "tests/support/scratch_dir.h"

#include "tests/support/recording_log.h"
#include "tests/support/throwaway_user.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace orlax;

namespace {

// Runs a test with a recording text log at level 4.
class LoggedTest : public ::testing::Test {
protected:
    xrbtest::CapturedLog log;
};

std::string failureMessage(ExecCmd& cmd)
{
    try {
        cmd.execute();
    } catch (const Exc<&ExecCmd::Failed>& e) {
        EXPECT_EQ("ExecCmd::ExFailed", e.getName());
        EXPECT_EQ("ExecCmd", e.getFile());
        EXPECT_EQ("void orlax::ExecCmd::reportError() const", e.getFunction());
        return e.what();
    }
    ADD_FAILURE() << "no ExecCmd::Failed";
    return "";
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_uid;
}

} // namespace

// ---- The plain command --------------------------------------------------------

TEST(ExecCmd, FailureMessageCarriesCommandLineCodeAndNonEmptyStreams)
{
    ExecCmd bare("false");
    EXPECT_EQ("Execution of false failed with return code 1.\n", failureMessage(bare));

    ExecCmd full("/bin/sh");
    full.addArg("-c").addArg("cat >/dev/null; printf out; printf 'err\\n' >&2; exit 2");
    full.input = "in";
    std::string message = failureMessage(full);
    EXPECT_EQ(0u, message.find("Execution of /bin/sh -c "));
    EXPECT_NE(std::string::npos,
              message.find(" failed with return code 2.\nStdin is\nin\nStdout is\nout\nStderr is\nerr\n"))
        << message;
    EXPECT_EQ("err\n", message.substr(message.size() - 4));
}

TEST(ExecCmd, CommandLineEscapesEntriesAndShowsEmptyOnes)
{
    ExecCmd cmd("/usr/bin/my tool");
    cmd.addArg("").addArg("a b").addArg(std::string("plain"));
    EXPECT_EQ("/usr/bin/my\\ tool '' a\\ b plain", cmd.getCommandLine());
}

TEST(ExecCmd, ExitCodesAndAMissingProgram)
{
    xrbtest::ScratchDir dir;
    ExecCmd missing(dir / "absent");
    EXPECT_EQ(1, missing.executeNoThrow());
    EXPECT_TRUE(missing.isFinished());
    EXPECT_NE(std::string::npos, missing.getStdout().find("forkExecvPipes: execv() failed: "));
    EXPECT_NE(std::string::npos, missing.getStderr().find("forkExecvPipes: execv() failed: "));

    ExecCmd killed("/bin/sh");
    killed.addArg("-c").addArg("kill -9 $$");
    EXPECT_EQ(-1, killed.executeNoThrow());
    EXPECT_NE(std::string::npos, failureMessage(killed).find("failed with return code -1."));

    ExecCmd fresh("true");
    EXPECT_EQ(-1, fresh.getExitCode());
    EXPECT_FALSE(fresh.isStarted());
    EXPECT_NO_THROW(fresh.execute());
    EXPECT_EQ(0, fresh.getExitCode());
}

TEST(ExecCmd, SecondRunAppendsOutputAndCopiesAreIndependent)
{
    ExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("cat; echo x >&2");
    cmd.input = "1\n";
    ExecCmd copy(cmd);
    cmd.execute();
    cmd.execute();
    EXPECT_EQ("1\n1\n", cmd.getStdout());
    EXPECT_EQ("x\nx\n", cmd.getStderr());

    copy.addArg("ignored");
    EXPECT_EQ(0, copy.executeNoThrow());
    EXPECT_EQ("1\n", copy.getStdout());
}

TEST(ExecCmd, LargeInputAndOutputs)
{
    std::string input(3 << 20, 'z');
    ExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("tee /dev/stderr");
    cmd.input = input;
    cmd.execute();
    EXPECT_TRUE(cmd.getStdout() == input);
    EXPECT_TRUE(cmd.getStderr() == input);
}

TEST(ExecCmd, FormatStreamSection)
{
    EXPECT_EQ("", formatStreamSection("Stdout", ""));
    EXPECT_EQ("Stdout is\nabc\n", formatStreamSection("Stdout", "abc"));
    EXPECT_EQ("Stdout is\nabc\n", formatStreamSection("Stdout", "abc\n"));
}

// ---- Masking ------------------------------------------------------------------

TEST(Masking, EnvironmentValues)
{
    struct Case {
        const char* name;
        bool hidden;
    } cases[] = {
        {"DB_PASSWORD", true},          {"db_passwd", true},   {"MYSQL_PWD", true},
        {"X_QKNCTX_Y", true},           {"x_qknctx", true},    {"DUMP_STORAGE_PASSWD", true},
        {"ALLOW_WEAK_PASSWORDS", false}, {"allow_weak_passwords", false},
        {"PATH", false},                {"LANG", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.hidden ? "<HIDDEN>" : "value", maskEnvValue(c.name, "value")) << c.name;
}

TEST(Masking, ArgumentsAndFreeText)
{
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"ftp://backup:s3cret@host/dumps", "ftp://backup:***@host/dumps"},
        {"ftps://backup:p@ss@host:990/", "ftps://backup:***@host:990/"},
        {"--dump-storage=ftp://backup:pa/ss@host/dumps", "--dump-storage=ftp://backup:***@host/dumps"},
        {"backup:s3cret@host/dumps", "backup:***@host/dumps"},
        {"ftp://backup@host/dumps", "ftp://backup@host/dumps"},
        {"http://host:8080/a@b", "http://host:8080/a@b"},
        {"--password=s3cret", "--password=<HIDDEN>"},
        {"DB_PASSWD=s3cret", "DB_PASSWD=<HIDDEN>"},
        {"user=admin\nmysql_pwd=s3cret\nhost=h", "user=admin\nmysql_pwd=<HIDDEN>\nhost=h"},
        {"PATH=/bin:/usr/bin", "PATH=/bin:/usr/bin"},
        {"ALLOW_WEAK_PASSWORDS=1", "ALLOW_WEAK_PASSWORDS=1"},
        {"-czf", "-czf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.masked, maskSecrets(c.text)) << c.text;

    std::vector<std::string> args = {"tool", "--passwd", "s3cret", "--login", "admin", "-pwd", "x"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> expected = {"tool", "--passwd", "<HIDDEN>", "--login",
                                         "admin", "-pwd", "<HIDDEN>"};
    EXPECT_EQ(expected, maskArguments(argv.data()));
}

// ---- The logged command ---------------------------------------------------------

TEST_F(LoggedTest, LogsEnvironmentInNameOrderWithSecretsHidden)
{
    tLogExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("echo \"$DB_PASSWORD $LANG\"");
    cmd.setEnv("DB_PASSWORD", "s3cret");
    cmd.setEnv("ALLOW_WEAK_PASSWORDS", "1");
    cmd.setEnv("X_QKNCTX_Y", "ctx");
    EXPECT_EQ(0, cmd.executeNoThrow());
    // The child gets the real values.
    EXPECT_EQ("s3cret en_US.UTF-8\n", cmd.getStdout());

    std::vector<std::string> env;
    for (const std::string& line : log.lines) {
        if (line.compare(0, 4, "ENV[") == 0)
            env.push_back(line);
    }
    std::vector<std::string> expected = {"ENV[ALLOW_WEAK_PASSWORDS]=1", "ENV[DB_PASSWORD]=<HIDDEN>",
                                         "ENV[LANG]=en_US.UTF-8", "ENV[X_QKNCTX_Y]=<HIDDEN>"};
    EXPECT_EQ(expected, env);
    EXPECT_TRUE(log.hasLine("The utility executed with the return code: 0")) << log.all();
    EXPECT_NE(std::string::npos, log.all().find("The return code was 0 \nThe output on STDOUT was: \n"));
    EXPECT_NE(std::string::npos, log.all().find("No output on STDERR were performed by the utility"));
}

TEST_F(LoggedTest, SecretArgumentsAndInputNeverReachLogOrFailureMessage)
{
    xrbtest::ScratchDir dir;
    ProfLogger profile("test", dir / "profile.log");

    tLogExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("cat >/dev/null; exit 5").addArg("ftp://backup:argsecret@host/x");
    cmd.addArg("--password").addArg("optsecret");
    cmd.input = "password=insecret\n";
    cmd.setLogOutput(false);
    std::string message = failureMessage(cmd);

    for (const char* secret : {"argsecret", "optsecret", "insecret"}) {
        EXPECT_EQ(std::string::npos, message.find(secret)) << message;
        EXPECT_EQ(std::string::npos, log.all().find(secret)) << log.all();
        EXPECT_EQ(std::string::npos, xrbtest::readFile(dir / "profile.log").find(secret));
    }
    EXPECT_NE(std::string::npos, message.find("backup:")) << message;
    EXPECT_NE(std::string::npos, message.find("Stdin is\npassword=<HIDDEN>\n")) << message;
    EXPECT_NE(std::string::npos, xrbtest::readFile(dir / "profile.log").find("Execute command"));
}

TEST_F(LoggedTest, ExecuteLogsSuccessAndOutputOnlyWhenAsked)
{
    tLogExecCmd cmd("/bin/echo");
    cmd.addArg("hello");
    cmd.execute();
    EXPECT_TRUE(log.hasLine("Executing utility: /bin/echo hello")) << log.all();
    EXPECT_TRUE(log.hasLine("The utility succesfully executed."));
    EXPECT_NE(std::string::npos, log.all().find("hello\n"));

    log.lines.clear();
    tLogExecCmd quiet("/bin/echo");
    quiet.addArg("private-key-text");
    quiet.setLogOutput(false);
    quiet.execute();
    EXPECT_EQ("private-key-text\n", quiet.getStdout());
    EXPECT_EQ(std::string::npos, log.all().find("The return code was")) << log.all();
}

TEST_F(LoggedTest, ExecuteLoggedReturnsCodesAndLogsByLevel)
{
    LogFacade::instance()->setLevel(LevelWarning);
    tLogExecCmd failing("/bin/sh");
    failing.addArg("-c").addArg("exit 6");

    EXPECT_EQ(6, failing.executeLogged(0));
    EXPECT_EQ(6, failing.executeLogged(5));  // level 3: below what this log keeps
    EXPECT_EQ(std::string::npos, log.all().find("ExecCmd::ExFailed")) << log.all();
    EXPECT_EQ(6, failing.executeLogged(1000));
    EXPECT_NE(std::string::npos, log.all().find("ExecCmd::ExFailed")) << log.all();

    tLogExecCmd ok("true");
    EXPECT_EQ(0, ok.executeLogged(1000));
}

const char* StreamConsumerError(bool name) { return name ? "StreamConsumerError" : "consumer: %1%"; }

TEST_F(LoggedTest, OutputCallbackStreamsStdoutAndOtherFrameworkErrorsGive255)
{
    struct Sink {
        std::string data;
        static size_t take(char* bytes, size_t count, void* self)
        {
            static_cast<Sink*>(self)->data.append(bytes, count);
            return count;
        }
        static size_t refuse(char*, size_t, void*) { throw XRB_EXC(StreamConsumerError) % "full"; }
    } sink;

    tLogExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("head -c 100000 /dev/zero | tr '\\0' s; echo e >&2");
    cmd.setOutputCallback(Sink::take, &sink);
    cmd.execute();
    EXPECT_EQ(std::string(100000, 's'), sink.data);
    EXPECT_EQ("", cmd.getStdout());
    EXPECT_EQ("e\n", cmd.getStderr());

    tLogExecCmd refused("/bin/sh");
    refused.addArg("-c").addArg("while :; do echo line; done");
    refused.setOutputCallback(Sink::refuse, &sink);
    EXPECT_EQ(255, refused.executeLogged(1000));
}

// ---- Running as another user ----------------------------------------------------

class RunAsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
        home = dir / "home";
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        xrbtest::ThrowawayUserOptions options;
        options.home = home;
        user.reset(new xrbtest::ThrowawayUser(options));
        ASSERT_TRUE(user->created());
    }
    void TearDown() override { user.reset(); }

    xrbtest::ScratchDir dir;
    std::string home;
    std::unique_ptr<xrbtest::ThrowawayUser> user;
};

TEST_F(RunAsUser, RunsAsTheUserInItsHomeWithoutStoragePasswords)
{
    setenv("DUMP_STORAGE_PASSWD", "inherited", 1);
    ExecCmd cmd("/bin/sh");
    cmd.addArg("-c").addArg("id -un; readlink /proc/self/cwd; echo \"${DUMP_STORAGE_PASSWD-unset}\"");
    cmd.runAsUser = user->name();
    cmd.execute();
    unsetenv("DUMP_STORAGE_PASSWD");
    EXPECT_EQ(user->name() + "\n" + home + "\nunset\n", cmd.getStdout());
}

TEST_F(RunAsUser, HandsFilesOverAndRestoresOwnersAndModes)
{
    // a lets others search it; a/b and a/b/c do not.
    std::string a = dir / "a", b = a + "/b", c = b + "/c";
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, mkdir(b.c_str(), 0700));
    ASSERT_EQ(0, mkdir(c.c_str(), 0750));
    std::string f = dir.write("a/b/c/f", "content", 0600);
    std::string g = dir.write("a/b/c/g", "", 0640);

    {
        std::unique_ptr<ChownedArgsCmd<tLogExecCmd>> cmd(
            new ChownedArgsCmd<tLogExecCmd>("/bin/cat", UserInfo(user->name(), "")));
        EXPECT_EQ(user->name(), cmd->runAsUser);
        cmd->addArg(f);
        cmd->chown(f);
        EXPECT_EQ((std::vector<std::string>{c, b}), cmd->getWidenedDirectories());
        cmd->chown(g);
        EXPECT_EQ(2u, cmd->getWidenedDirectories().size());
        EXPECT_EQ(user->uid(), ownerOf(f));
        EXPECT_EQ(0751u, modeOf(c));
        EXPECT_EQ(0701u, modeOf(b));

        cmd->execute();
        EXPECT_EQ("content", cmd->getStdout());

        // A copy keeps the hand-over alive after the original is gone.
        ChownedArgsCmd<tLogExecCmd> copy(*cmd);
        cmd.reset();
        EXPECT_EQ(user->uid(), ownerOf(f));
        EXPECT_EQ(0701u, modeOf(b));
    }
    EXPECT_EQ(0u, ownerOf(f));
    EXPECT_EQ(0600u, modeOf(f));
    EXPECT_EQ(0u, ownerOf(g));
    EXPECT_EQ(0640u, modeOf(g));
    EXPECT_EQ(0700u, modeOf(b));
    EXPECT_EQ(0750u, modeOf(c));
    EXPECT_EQ(0755u, modeOf(a));
}

// What the user may do meanwhile: put a link where a handed-over file was.
// Neither the hand-over nor the restore ever reaches the link's target.
TEST_F(RunAsUser, LinksAreNeverFollowed)
{
    std::string victim = dir.write("victim", "secret", 0600);
    std::string work = dir / "work";
    ASSERT_EQ(0, mkdir(work.c_str(), 0755));
    std::string handed = dir.write("work/archive", "", 0644);
    std::string link = work + "/link";
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    {
        ChownedArgsCmd<tLogExecCmd> cmd("/bin/true", UserInfo(user->name(), ""));
        cmd.chown(link);
        EXPECT_EQ(user->uid(), ownerOf(link));
        EXPECT_EQ(0u, ownerOf(victim));

        cmd.chown(handed);
        ASSERT_EQ(0, unlink(handed.c_str()));
        ASSERT_EQ(0, symlink(victim.c_str(), handed.c_str()));
    }
    EXPECT_EQ(0u, ownerOf(victim));
    EXPECT_EQ(0600u, modeOf(victim));
    EXPECT_EQ(0u, ownerOf(link));
}

TEST(ChownedArgsCmd, WithoutUserRecordsAndWidensOnlyAndMissingPathRaises)
{
    xrbtest::ScratchDir dir;
    std::string b = dir / "b";
    ASSERT_EQ(0, mkdir(b.c_str(), 0700));
    std::string f = dir.write("b/f", "x", 0600);
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
    {
        ChownedArgsCmd<tLogExecCmd> cmd("/bin/true", UserInfo());
        EXPECT_EQ("", cmd.runAsUser);
        cmd.chown(f);
        EXPECT_EQ(std::vector<std::string>{b}, cmd.getWidenedDirectories());
        EXPECT_EQ(0701u, modeOf(b));
        EXPECT_THROW(cmd.chown(dir / "missing"), ExTraceableBase<ExDefault>);
    }
    EXPECT_EQ(0700u, modeOf(b));
    EXPECT_EQ(0600u, modeOf(f));
}

TEST(UserInfo, Privileged)
{
    EXPECT_TRUE(UserInfo().IsPrivileged());
    EXPECT_TRUE(UserInfo("root", "0").IsPrivileged());
    EXPECT_TRUE(UserInfo("orxadm", "").IsPrivileged());
    EXPECT_FALSE(UserInfo("web1", "webgroup", "x").IsPrivileged());
    EXPECT_EQ("webgroup", UserInfo("web1", "webgroup").GetSecond());
}
