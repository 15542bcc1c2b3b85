#include "commons/log_facade.h"
#include "commons/run_logger.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;

namespace {

class RunLoggerTest : public ::testing::Test {
protected:
    xrbtest::CapturedLog log{LevelVerbose};
};

std::vector<char*> argvOf(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    return argv;
}

} // namespace

TEST_F(RunLoggerTest, StartAndFinishLines)
{
    std::vector<std::string> args = {"/usr/bin/xrb-ras", "--get-dump-list", "", "a b",
                                     "--dump-storage=ftp://bob:s3/cret@host/dumps"};
    auto argv = argvOf(args);
    {
        StartStopLogger logger("xrb-ras", static_cast<int>(argv.size()), argv.data());
        logger.setExitCode(0);
    }
    { StartStopLogger unreported("xrb-ras", 1, argv.data()); }
    ASSERT_EQ(4u, log.lines.size());
    const std::string& start = log.lines[0];
    EXPECT_EQ(0u, start.find("xrb-ras started : /usr/bin/xrb-ras --get-dump-list '' a\\ b --dump-storage")) << start;
    EXPECT_EQ(std::string::npos, start.find("cret")) << start;
    EXPECT_NE(std::string::npos, start.find("bob")) << start;
    EXPECT_EQ("xrb-ras finished. Exit code: 0", log.lines[1]);
    EXPECT_EQ("xrb-ras finished.  (exit code is not reported)", log.lines[3]);
}

TEST_F(RunLoggerTest, DaemonCallback)
{
    std::vector<std::string> args = {"xrb-ras"};
    auto argv = argvOf(args);
    StartStopLogger logger("xrb-ras", 1, argv.data());
    ASSERT_FALSE(secondCallbackList().empty());
    EXPECT_TRUE(firstCallbackList().empty());
    secondCallbackList().back()();
    std::string pid = std::to_string(getpid());
    EXPECT_EQ("xrb-ras " + pid + " -> (" + pid + " daemon)", log.lines.back());
}

TEST(QaStatusTest, Entries)
{
    struct Case {
        std::string content; // "" = no file
        bool active;
        int code;
        std::string message;
    };
    const std::string util = "<util name=\"xrb-ras\" severity=\"error\" errcode=";
    const std::vector<Case> cases = {
        {"", false, 0, ""},
        {"<log>" + util + "\"42\">forced failure</util></log>", true, 42, "forced failure"},
        {"<log>" + util + "\"+3\"></util></log>", true, 3, "QA test message"},
        {"<log><util name=\"other\" severity=\"error\" errcode=\"5\">x</util></log>", false, 0, ""},
        {"<log><util name=\"xrb-ras\" severity=\"\" errcode=\"5\">x</util></log>", false, 0, ""},
        {"<log>" + util + "\"4 2\">x</util></log>", false, 0, ""},
        {"<log>" + util + "\"4a\">x</util></log>", false, 0, ""},
        {"<log>" + util + "\"99999999999\">x</util></log>", false, 0, ""},
        {"<log>" + util + "\"300\">x</util></log>", false, 300, ""}, // outside exit-code range
        {"<other>" + util + "\"1\">x</util></other>", false, 0, ""},
        {"<log>" + util + "\"1\">x</util>", false, 0, ""}, // not well-formed
    };
    for (const auto& c : cases) {
        xrbtest::Sandbox box;
        orxConfReset();
        if (!c.content.empty())
            box.write("usr/local/orx/XRB/qa-status-test.cfg", c.content);
        QaStatusTest hook("xrb-ras");
        EXPECT_EQ(c.active, hook.isActive()) << c.content;
        if (c.active) {
            EXPECT_EQ(c.code, hook.getErrorCode());
            EXPECT_EQ(c.message, hook.getMessage());
            EXPECT_EQ(40, hook.getSeverity());
        }
    }
}

TEST(QaStatusTest, OnlyARootOwnedFileNobodyElseCanWrite)
{
    xrbtest::Sandbox box;
    orxConfReset();
    std::string file = box.write("usr/local/orx/XRB/qa-status-test.cfg",
                                 "<log><util name=\"xrb-ras\" severity=\"info\" errcode=\"7\"/></log>");
    EXPECT_TRUE(QaStatusTest("xrb-ras").isActive());
    for (mode_t mode : {0666, 0664, 0646, 0620}) {
        chmod(file.c_str(), mode);
        EXPECT_FALSE(QaStatusTest("xrb-ras").isActive()) << std::oct << mode;
    }
    chmod(file.c_str(), 0644);
    ASSERT_EQ(0, chown(file.c_str(), 1, 1));
    EXPECT_FALSE(QaStatusTest("xrb-ras").isActive());
}
