/*
 * Checks the text log from start to stop: which lines reach the session's migration.log, a custom
 * log or a further appender, and with which bytes. A test prepares the environment and
 * log4cpp.properties in the parent, then inFreshProcess forks a child that creates the session,
 * starts the log, writes lines and stops it. Memory changed in the child is lost to the parent, so
 * results come back through the exit status and the files on disk. Those files outlive a scenario,
 * so a test that reads them after several scenarios either removes them in between or adds up the
 * lines.
 */
#include "commons/text_log.h"

#include "commons/product_paths.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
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
    // Text still buffered here would be copied by the fork and printed twice, once by each
    // process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        orxConfReset();
        // A fatal assertion returns from the body alone, so the child still reaches the flush and
        // the exit status below.
        body();
        fflush(stdout);
        // _exit skips the exit handlers and destructors inherited from the parent, so the child
        // does not tear down the sandbox that the parent still uses. It does not flush stdio
        // either, hence the flush before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child ended by a signal has no exit status, so this has to hold before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << "the scenario crashed";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "see the failures reported above";
}

// Names of the appenders attached to the root category, as a set so that comparisons do not depend
// on the order of attachment.
std::set<std::string> rootAppenders()
{
    std::set<std::string> names;
    for (log4cpp::Appender* a : log4cpp::Category::getRoot().getAllAppenders())
        names.insert(a->getName());
    return names;
}

// Splits a file at its newlines. Text after the last newline is dropped, so "a\nb" gives just "a"
// and a line without its end is not counted; an empty line gives an empty string.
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
    // The size test comes first because the unsigned subtraction would wrap around for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The sandbox (with the shipped log4cpp.properties) and a session directory
// that does not exist yet.
class TextLogTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process and is inherited by the forked children, so a
    // value set outside or by an earlier test would add an appender to the expected ones.
    void SetUp() override { unsetenv("CUSTOM_LOG"); }
    void TearDown() override { unsetenv("CUSTOM_LOG"); }
    void batchedLinesOfPattern(const std::string& customPattern);

    xrbtest::Sandbox sandbox;
    // Members are initialised in the order of declaration, so this has to stay below sandbox,
    // whose path it uses.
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
        // Above the facade's level, LevelVerbose, so this line is dropped: five calls leave the
        // four lines counted below.
        facade->log(LevelDebug, "line %1%", 4);
        EXPECT_EQ(std::set<std::string>{"A1"}, rootAppenders());
        // The variables were only lent to the configurator.
        EXPECT_EQ(nullptr, getenv("LOG_FILE_NAME"));
        EXPECT_EQ(nullptr, getenv("CUSTOM_LOG_FILE_NAME"));
        shutdownDebugLog();
        EXPECT_EQ(nullptr, LogFacade::instance());
        // With no facade left the call must neither crash nor add a line; the count of four covers
        // that too.
        logMessage(LevelError, "after the stop");
        destroySession();
    });

    std::vector<std::string> lines = linesOf(sessionDir + "/migration.log");
    ASSERT_EQ(4u, lines.size());
    EXPECT_TRUE(endsWith(lines[0], "[ERROR] line 0")) << lines[0];
    // Warning, info and verbose lines all carry the priority INFO in the file; of the four, just
    // the error line differs.
    EXPECT_TRUE(endsWith(lines[1], "[INFO] line 1")) << lines[1];
    EXPECT_TRUE(endsWith(lines[2], "[INFO] line 2")) << lines[2];
    EXPECT_TRUE(endsWith(lines[3], "[INFO] line 3")) << lines[3];
}

// The first two fields are the options passed in; the others are what is expected of the probe,
// the facade and the root category.
struct Options {
    bool verbose;
    bool debug;
    bool isVerbose;
    int level;
    std::set<std::string> appenders;
};

TEST_F(TextLogTest, VerboseAndDebugOptions)
{
    // Debug outranks verbose: with both set, the level is LevelDebug and isVerbose is false. "A2"
    // is expected just in the rows with debug, and the level without debug is LevelVerbose whether
    // or not verbose is set.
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
            // Verbose is masked by debug before it is passed, so the row with both options builds
            // the probe with false and true.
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
    // Set before the fork, so that the child inherits it when it starts the log.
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
    // Both scenarios append to the same session log, one line each.
    EXPECT_EQ(2u, linesOf(sessionDir + "/migration.log").size());
}

// What log4cpp's own pattern layout writes for the line's message at
// priority, in the second the line's date names.
std::string patternLayoutLine(const std::string& line, log4cpp::Priority::Value priority,
                              const std::string& message, const std::string& pattern)
{
    struct std::tm local = {};
    // A date such as "2001-02-03 04:05:06" takes 19 characters. Without one, the returned text
    // cannot match the file, and the failed comparison shows what stood there.
    if (line.size() < 19 || !strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local))
        return "no date in: " + line;
    // Lets mktime work out whether daylight saving applies. The zero from the initialisation would
    // mean that it does not, and put summer dates off by the time shift.
    local.tm_isdst = -1;
    // The first argument is the category name, which %c prints; it has to equal the category the
    // log writes under.
    log4cpp::LoggingEvent event("p.log", message, "", priority);
    event.timeStamp = log4cpp::TimeStamp(static_cast<unsigned>(std::mktime(&local)), 0);
    log4cpp::PatternLayout layout;
    layout.setConversionPattern(pattern);
    return layout.format(event);
}

// Lines logged inside and outside batches, with errors among them, reach
// both files in the order they were logged and with the bytes log4cpp's
// pattern layout writes; a batch's lines are all there once it ends.  The
// custom log has the shipped pattern or another one, which log4cpp formats.
TEST_F(TextLogTest, BatchedLinesAreTheBytesOfThePatternInTheirOrder)
{
    const std::string shipped = "%d{%Y-%m-%d %H:%M:%S} [%p] %m%n";
    for (const std::string& pattern : {std::string("%d{%Y-%m-%d %H:%M:%S} <%p> %m (%c)%n"), shipped}) {
        SCOPED_TRACE(pattern);
        batchedLinesOfPattern(pattern);
        // The next pass compares whole files, so lines of this one must not remain in either log.
        std::remove((sessionDir + "/migration.log").c_str());
        std::remove(sandbox.path("custom.log").c_str());
    }
}

void TextLogTest::batchedLinesOfPattern(const std::string& other)
{
    const std::string custom = sandbox.path("custom.log");
    setenv("CUSTOM_LOG", custom.c_str(), 1);
    const std::string properties = sandbox.productRoot() + "/XRB/log4cpp.properties";
    std::string text = xrbtest::readFile(properties);
    const std::string plain = "log4cpp.appender.CUSTOMLOG.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S} [%p] %m%n";
    // Checked before anything is written: a failure leaves the properties as they were, and
    // replace would throw if the text were not found.
    ASSERT_NE(std::string::npos, text.find(plain));
    const std::string saved = text;
    text.replace(text.find(plain), plain.size(), "log4cpp.appender.CUSTOMLOG.layout.ConversionPattern=" + other);
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before the child reads it.
    std::ofstream(properties, std::ios::binary | std::ios::trunc) << text;

    struct Logged {
        log4cpp::Priority::Value priority;
        std::string message;
    };
    // The messages cover a percent sign, which must not be taken for formatting, a newline within
    // a message, and one of 70000 characters. The index in this list is the order in which the
    // child logs them.
    const std::vector<Logged> logged = {
        {log4cpp::Priority::INFO, "before 100% of it"},
        {log4cpp::Priority::INFO, "in a batch"},
        {log4cpp::Priority::INFO, "in a nested batch"},
        {log4cpp::Priority::ERROR, "an error amid the batch"},
        {log4cpp::Priority::INFO, "two\nlines"},
        {log4cpp::Priority::INFO, std::string(70000, 'x')},
        {log4cpp::Priority::INFO, "last of the batch"},
        {log4cpp::Priority::INFO, "after"},
    };
    inFreshProcess([&] {
        createSession(sessionDir);
        initDebugLog(false, false);
        logMessage(LevelInfo, logged[0].message);
        {
            ScopedLogBatch batch;
            logMessage(LevelVerbose, logged[1].message);
            {
                ScopedLogBatch nested;
                logMessage(LevelVerbose, logged[2].message);
            }
            logMessage(LevelError, logged[3].message);
            logMessage(LevelVerbose, logged[4].message);
            logMessage(LevelVerbose, logged[5].message);
            logMessage(LevelVerbose, logged[6].message);
        }
        // The batch's end wrote its lines, not a later line nor the log's stop.
        const std::string written = xrbtest::readFile(sessionDir + "/migration.log");
        EXPECT_NE(std::string::npos, written.find(logged[6].message + "\n"));
        logMessage(LevelInfo, logged[7].message);
        shutdownDebugLog();
    });

    for (const auto& file : {std::make_pair(sessionDir + "/migration.log", std::string("%d{%Y-%m-%d %H:%M:%S} [%p] %m%n")),
                             std::make_pair(custom, other)}) {
        const std::string written = xrbtest::readFile(file.first);
        std::string expected;
        std::size_t at = 0;
        for (const Logged& line : logged) {
            // The date comes from the written line itself, so the comparison does not depend on
            // when the child ran. The length expected so far is where the next line starts: with
            // the shipped pattern the first line takes 19 + 1 + 6 + 1 + 17 + 1 = 45 bytes, so the
            // second is read from 45.
            expected += patternLayoutLine(written.substr(at), line.priority, line.message, file.second);
            at = expected.size();
        }
        EXPECT_EQ(expected, written) << file.first;
    }
    // The next pass searches for the shipped pattern again and would fail on the replaced one.
    std::ofstream(properties, std::ios::binary | std::ios::trunc) << saved;
}

// A line goes where the configuration sends it, whether the category,
// an appender's threshold or a category's own appender decide.
TEST_F(TextLogTest, LinesGoWhereTheConfigurationSends)
{
    const std::string properties = sandbox.productRoot() + "/XRB/log4cpp.properties";
    const std::string shipped = xrbtest::readFile(properties);
    const std::string own = sessionDir + "/own.log";
    struct Case {
        const char* name;
        std::string more; // lines added to the shipped properties
        std::vector<std::string> session, ownLog;
    };
    const std::vector<std::string> both = {"[INFO] an info line", "[ERROR] an error line"};
    // The three restricting cases use different settings but have the same result, the error line
    // alone. In the last case additivity is off, so both lines go to the category's own file and
    // none to the session log.
    const std::vector<Case> cases = {
        {"as shipped", "", both, {}},
        {"threshold of the session log", "log4cpp.appender.A1.threshold=ERROR\n", {both[1]}, {}},
        {"priority of the category", "log4cpp.category.p.log=ERROR\n", {both[1]}, {}},
        {"priority of its parent", "log4cpp.category.p=ERROR\n", {both[1]}, {}},
        {"an appender of its own, not additive",
         "log4cpp.category.p.log=INFO, OWN\nlog4cpp.additivity.p.log=false\n"
         "log4cpp.appender.OWN=FileAppender\nlog4cpp.appender.OWN.fileName=" + own + "\n"
         "log4cpp.appender.OWN.layout=PatternLayout\n"
         "log4cpp.appender.OWN.layout.ConversionPattern=%d{%Y-%m-%d %H:%M:%S} [%p] %m%n\n",
         {}, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the shipped text, so the additions do not pile up.
        std::ofstream(properties, std::ios::binary | std::ios::trunc) << shipped << c.more;
        inFreshProcess([&] {
            createSession(sessionDir);
            initDebugLog(false, false);
            logMessage(LevelVerbose, "an info line");
            logMessage(LevelError, "an error line");
            shutdownDebugLog();
        });
        for (const auto& file : {std::make_pair(sessionDir + "/migration.log", c.session), std::make_pair(own, c.ownLog)}) {
            std::vector<std::string> lines = linesOf(file.first);
            // Fatal, because the loop below indexes the expected lines by the number of lines
            // read.
            ASSERT_EQ(file.second.size(), lines.size()) << file.first;
            for (std::size_t i = 0; i < lines.size(); ++i)
                EXPECT_TRUE(endsWith(lines[i], file.second[i])) << lines[i];
            std::remove(file.first.c_str());
        }
    }
    std::ofstream(properties, std::ios::binary | std::ios::trunc) << shipped;
}

TEST_F(TextLogTest, ConfiguredOncePerProcess)
{
    std::string properties = sandbox.productRoot() + "/XRB/log4cpp.properties";
    inFreshProcess([&] {
        createSession(sessionDir);
        // Started with debug so that "A2" gets attached; its presence after the second start, made
        // without debug, shows that the first configuration stays.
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
    // The failed start and the retry share one child on purpose: a failure must not count as the
    // one configuration of the process.
    inFreshProcess([&] {
        createSession(sessionDir);
        EXPECT_ANY_THROW(initDebugLog(false, false));
        EXPECT_EQ(nullptr, LogFacade::instance());
        // Has to name the same file that was unlinked through productRoot() above, or the retry
        // would find nothing to read.
        sandbox.write("usr/local/orx/XRB/log4cpp.properties", saved);
        initDebugLog(false, false);
        logMessage(LevelError, "after the retry");
        shutdownDebugLog();
    });
    EXPECT_EQ(1u, linesOf(sessionDir + "/migration.log").size());
}

} // namespace
