// The built binary in a sandbox: help, parse errors, the run log, the
// test-status hook and the one-line error of every failure.
#include "commons/exec_cmd.h"
#include "frontend/exit_codes.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

using xrbtest::runXrbRas;

namespace {

class XrbRasRun : public ::testing::Test {
protected:
    std::string session() const { return box.path("session"); }
    std::string sessionArg() const { return "--session-path=" + session(); }
    std::string log() const { return xrbtest::readFile(session() + "/migration.log"); }
    xrbtest::Sandbox box;
};

} // namespace

TEST_F(XrbRasRun, HelpAndNoCommand)
{
    auto help = runXrbRas({"--help", "--get-dump-list", sessionArg()});
    EXPECT_EQ(1, help.exitCode);
    EXPECT_EQ(0u, help.out.find("--get-dump-list  "));
    EXPECT_FALSE(boost::filesystem::exists(session())) << "--help starts nothing";

    auto none = runXrbRas({sessionArg()});
    EXPECT_EQ(0, none.exitCode);
    EXPECT_EQ(help.out, none.out);
    EXPECT_EQ("", none.err);
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("xrb-ras started : ")) << text;
    EXPECT_NE(std::string::npos, text.find("xrb-ras finished. Exit code: 0")) << text;
}

TEST_F(XrbRasRun, ParseErrorsPrintOneLineAndStartNothing)
{
    for (const char* bad : {"--verbose=1", "--no-such", "--id=x", "--get-dump", "--dump-storage"}) {
        auto r = runXrbRas({sessionArg(), bad});
        EXPECT_EQ(1, r.exitCode) << bad;
        EXPECT_EQ(0u, r.out.find("Error: ")) << r.out;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    }
    EXPECT_FALSE(boost::filesystem::exists(session()));
}

TEST_F(XrbRasRun, RunLogMasksStoragePasswordAndRecordsExitCode)
{
    // Nothing listens on the port: the listing fails to connect.
    const xrbtest::RefusingPort refusing;
    const std::string storage = "--dump-storage=ftp://bob:Secret99@127.0.0.1:" +
                                std::to_string(refusing.port()) + "/dumps";
    auto r = runXrbRas({sessionArg(), "--get-ftp-dump-list", storage});
    EXPECT_EQ(orlax::ExitConnectFailed, r.exitCode) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Secret99")) << r.out;
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("--get-ftp-dump-list")) << text;
    EXPECT_EQ(std::string::npos, text.find("Secret99")) << text;
    EXPECT_NE(std::string::npos, text.find("xrb-ras finished. Exit code: 125")) << text;
}

TEST_F(XrbRasRun, ProgramErrorIsLoggedWholeAndPrintedAsItsMessage)
{
    auto r = runXrbRas({sessionArg(), "--get-dumps-storage-credentials", "--storage-type=ftp"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("'storage-type' has unexpected value 'ftp'\n", r.out);
    std::string text = log();
    // Tag, id and location reach the log; only the message is printed.
    EXPECT_NE(std::string::npos, text.find("UnexpectedValueError[")) << text;
    EXPECT_NE(std::string::npos, text.find("xrb-ras finished. Exit code: 1")) << text;
}

TEST_F(XrbRasRun, TestStatusHookForcesMessageAndExitCode)
{
    box.write("usr/local/orx/XRB/qa-status-test.cfg",
              "<log><util name=\"xrb-ras\" severity=\"error\" errcode=\"113\">forced by the rig</util></log>");
    auto r = runXrbRas({sessionArg(), "--get-dump-list"});
    EXPECT_EQ(113, r.exitCode);
    EXPECT_EQ("forced by the rig\n", r.out);
    EXPECT_NE(std::string::npos, log().find("xrb-ras finished.  (exit code is not reported)")) << log();
}

TEST_F(XrbRasRun, FirstCommandInDispatchOrderRuns)
{
    auto r = runXrbRas({sessionArg(), "--delete-dump", "--get-dump-list"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list/>\n", r.out);
}

// Run by another user than root, a command that fails says on standard error
// that the program must run as root; its line on standard output and its
// exit status are those of the failure.  A command that works says nothing
// more, and neither does a failure as root.
TEST_F(XrbRasRun, AFailureAsAnotherUserSaysToRunAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    const std::string dump = "clients/john/backup_john_info_2401011200.xml";
    const std::string copy = "cp -R '" + std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps/.' '" + box.dumpsDir() + "/'";
    ASSERT_EQ(0, std::system(copy.c_str()));
    // The tree is readable to others, as a panel server's is; the session
    // directory is the other user's own.
    boost::filesystem::permissions(box.root(), boost::filesystem::perms(0755));
    boost::filesystem::create_directory(box.path("other"));
    boost::filesystem::permissions(box.path("other"), boost::filesystem::perms(0777));
    const std::string hint = "xrb-ras must run as root: it runs as user 'nobody' (uid 65534)\n";
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"--get-dump-list"}, 0},
        {{"--export-dump-as-file", "--dump-specification=" + dump, "--dump-file-specification=" + box.path("other/")},
         orlax::ExitFailure},
        {{"--delete-dump", "--dump-specification=" + dump}, orlax::ExitFailure},
        {{"--check-repository", "--dump-storage=" + box.dumpsDir()}, orlax::ExitFailure},
    };
    for (const auto& c : cases) {
        orlax::ExecCmd cmd("/usr/bin/setpriv");
        for (const char* arg : {"--reuid=nobody", "--regid=nogroup", "--clear-groups", XRB_BINARY})
            cmd.addArg(arg);
        cmd.addArg("--session-path=" + box.path("other/session"));
        for (const std::string& arg : c.args)
            cmd.addArg(arg);
        cmd.setEnv("XRB_SYSROOT", box.root());
        const int exitCode = cmd.executeNoThrow();
        EXPECT_EQ(c.exitCode, exitCode) << c.args[0] << ": " << cmd.getStdout();
        EXPECT_EQ(c.exitCode ? hint : "", cmd.getStderr()) << c.args[0];
        // Standard output keeps the failure's own line.
        EXPECT_EQ(std::string::npos, cmd.getStdout().find("must run as root")) << c.args[0];
        EXPECT_FALSE(cmd.getStdout().empty()) << c.args[0];
    }
    EXPECT_TRUE(boost::filesystem::exists(box.dumpsDir() + "/" + dump));

    const auto asRoot = runXrbRas({sessionArg(), "--delete-dump", "--dump-specification=clients/none/x_info_2401011200.xml"});
    EXPECT_NE(0, asRoot.exitCode);
    EXPECT_EQ("", asRoot.err);
}
