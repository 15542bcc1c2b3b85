// The built binary in a sandbox: help, parse errors, the run log, the
// test-status hook and the one-line error of every failure.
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
    auto r = runXrbRas({sessionArg(), "--get-dump-info", "--dump-storage=ftp://bob:Secret99@127.0.0.1/dumps"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("Command --get-dump-info is not available in this build\n", r.out);
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("--get-dump-info")) << text;
    EXPECT_EQ(std::string::npos, text.find("Secret99")) << text;
    // A program error is logged whole (tag, id, location) while only its message is printed.
    EXPECT_NE(std::string::npos, text.find("CommandNotAvailableError[")) << text;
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
    EXPECT_EQ("Command --get-dump-list is not available in this build\n", r.out);
}
