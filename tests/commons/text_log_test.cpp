#include "commons/text_log.h"

#include "commons/product_paths.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;

namespace {

// log4cpp and the configuration are set up once per process, so every
// scenario runs in a child process of its own; the child's failures are
// printed by the child and turn into its exit status.
void inFreshProcess(const std::function<void()>& body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        orxConfReset();
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "the scenario crashed";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "see the failures reported above";
}

std::set<std::string> rootAppenders()
{
    std::set<std::string> names;
    for (log4cpp::Appender* a : log4cpp::Category::getRoot().getAllAppenders())
        names.insert(a->getName());
    return names;
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = xrbtest::readFile(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The sandbox (with the shipped log4cpp.properties) and a session directory
// that does not exist yet.
class TextLogTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("CUSTOM_LOG"); }
    void TearDown() override { unsetenv("CUSTOM_LOG"); }
    xrbtest::Sandbox sandbox;
    std::string sessionDir = sandbox.path("sessions/run1");
};

TEST_F(TextLogTest, PlainRunWritesTheSessionLog)
{
    inFreshProcess([&] {
        createSession(sessionDir);
        initDebugLog(false, false);
        LogFacade* facade = LogFacade::instance();
        ASSERT_NE(nullptr, facade);
        EXPECT_EQ(LevelVerbose, facade->getLevel());
        facade->log(LevelError, "line %1%", 0);
        facade->log(LevelWarning, "line %1%", 1);
        facade->log(LevelInfo, "line %1%", 2);
        facade->log(LevelVerbose, "line %1%", 3);
        facade->log(LevelDebug, "line %1%", 4);
        EXPECT_EQ(std::set<std::string>{"A1"}, rootAppenders());
        // The variables were only lent to the configurator.
        EXPECT_EQ(nullptr, getenv("LOG_FILE_NAME"));
        EXPECT_EQ(nullptr, getenv("CUSTOM_LOG_FILE_NAME"));
        shutdownDebugLog();
        EXPECT_EQ(nullptr, LogFacade::instance());
        logMessage(LevelError, "after the stop");
        destroySession();
    });

    std::vector<std::string> lines = linesOf(sessionDir + "/migration.log");
    ASSERT_EQ(4u, lines.size());
    EXPECT_TRUE(endsWith(lines[0], "[ERROR] line 0")) << lines[0];
    EXPECT_TRUE(endsWith(lines[1], "[INFO] line 1")) << lines[1];
    EXPECT_TRUE(endsWith(lines[2], "[INFO] line 2")) << lines[2];
    EXPECT_TRUE(endsWith(lines[3], "[INFO] line 3")) << lines[3];
}

struct Options {
    bool verbose;
    bool debug;
    bool isVerbose;
    int level;
    std::set<std::string> appenders;
};

TEST_F(TextLogTest, VerboseAndDebugOptions)
{
    const Options cases[] = {
        {false, false, false, LevelVerbose, {"A1"}},
        {true, false, true, LevelVerbose, {"A1"}},
        {false, true, false, LevelDebug, {"A1", "A2"}},
        {true, true, false, LevelDebug, {"A1", "A2"}},
    };
    for (const Options& c : cases) {
        SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << ", debug " << c.debug);
        inFreshProcess([&] {
            createSession(sessionDir);
            initDebugLog(c.verbose, c.debug);
            EXPECT_EQ(c.level, LogFacade::instance()->getLevel());
            EXPECT_EQ(c.appenders, rootAppenders());
            Log4cppDebugLog probe(c.verbose && !c.debug, c.debug);
            EXPECT_EQ(c.isVerbose, probe.isVerbose());
            EXPECT_EQ(c.debug, probe.isDebug());
            shutdownDebugLog();
        });
    }
}

TEST_F(TextLogTest, CustomLogGetsTheLinesToo)
{
    std::string custom = sandbox.path("custom.log");
    setenv("CUSTOM_LOG", custom.c_str(), 1);
    inFreshProcess([&] {
        createSession(sessionDir);
        initDebugLog(false, false);
        EXPECT_EQ((std::set<std::string>{"A1", "CUSTOMLOG"}), rootAppenders());
        logMessage(LevelError, "to both");
        shutdownDebugLog();
    });
    std::vector<std::string> lines = linesOf(custom);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(endsWith(lines[0], "[ERROR] to both")) << lines[0];
    EXPECT_EQ(1u, linesOf(sessionDir + "/migration.log").size());

    // Set but empty still counts as set.
    setenv("CUSTOM_LOG", "", 1);
    inFreshProcess([&] {
        createSession(sessionDir);
        initDebugLog(false, false);
        EXPECT_EQ((std::set<std::string>{"A1", "CUSTOMLOG"}), rootAppenders());
        logMessage(LevelError, "still logged");
        shutdownDebugLog();
    });
    EXPECT_EQ(2u, linesOf(sessionDir + "/migration.log").size());
}

TEST_F(TextLogTest, ConfiguredOncePerProcess)
{
    std::string properties = sandbox.productRoot() + "/XRB/log4cpp.properties";
    inFreshProcess([&] {
        createSession(sessionDir);
        initDebugLog(false, true);
        shutdownDebugLog();
        // The second start neither reads the file again nor detaches "A2".
        ASSERT_EQ(0, unlink(properties.c_str()));
        EXPECT_NO_THROW(initDebugLog(false, false));
        EXPECT_EQ((std::set<std::string>{"A1", "A2"}), rootAppenders());
        logMessage(LevelVerbose, "second run");
        shutdownDebugLog();
    });
    std::vector<std::string> lines = linesOf(sessionDir + "/migration.log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(endsWith(lines[0], "[INFO] second run"));
}

TEST_F(TextLogTest, UnreadablePropertiesFailAndCanBeRetried)
{
    std::string properties = sandbox.productRoot() + "/XRB/log4cpp.properties";
    std::string saved = xrbtest::readFile(properties);
    ASSERT_EQ(0, unlink(properties.c_str()));
    inFreshProcess([&] {
        createSession(sessionDir);
        EXPECT_ANY_THROW(initDebugLog(false, false));
        EXPECT_EQ(nullptr, LogFacade::instance());
        sandbox.write("usr/local/orx/XRB/log4cpp.properties", saved);
        initDebugLog(false, false);
        logMessage(LevelError, "after the retry");
        shutdownDebugLog();
    });
    EXPECT_EQ(1u, linesOf(sessionDir + "/migration.log").size());
}

} // namespace
