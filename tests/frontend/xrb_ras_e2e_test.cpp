// The built binary in a sandbox: help, parse errors, the run log, the
// test-status hook and the one-line error of every failure.
#include "frontend/exit_codes.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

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
    const std::string storage = "--dump-storage=ftp://bob:Secret99@127.0.0.1:" +
                                std::to_string(xrbtest::freeLocalPort()) + "/dumps";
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
