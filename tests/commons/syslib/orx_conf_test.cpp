/*
 * Checks the configuration reader from line parsing up to lookups with defaults, then the console
 * and report output. The fixture points XRB_SYSROOT at a scratch tree and swaps the log hook for a
 * recorder, so messages land in the shared g_logged. Parser tests load a separate file into a
 * table that they free; lookup tests write orx.conf and go through the table the reader keeps.
 * Once a load has succeeded, orxConfReset must run before a changed file shows.
 */
#include "commons/syslib/orx_conf.h"
#include "tests/support/captured_streams.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Logged {
    int level;
    std::string text;
};
// Global because the hook is a plain function pointer and cannot reach the fixture; SetUp empties
// it for each test of the fixture.
std::vector<Logged> g_logged;

void recordLog(int level, const char* format, ...)
{
    char buffer[8192];
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut, still with its terminating zero.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    g_logged.push_back({level, buffer});
}

// A private configuration tree under XRB_SYSROOT, a fresh reader and a hook
// that records what the reader reports.
class OrxConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XRB_SYSROOT", dir_.path().c_str(), 1);
        orxConfReset();
        g_logged.clear();
        previousHook_ = orlax_log;
        orlax_log = recordLog;
    }
    void TearDown() override
    {
        orlax_log = previousHook_;
        // Drops the table read from the scratch tree, so that a later test does not get its
        // values.
        orxConfReset();
        unsetenv("XRB_SYSROOT");
    }
    void writeConf(const std::string& text) { dir_.write("etc/orx/orx.conf", text); }

    // Parses `text` on its own and returns the table as a map.
    std::map<std::string, std::string> parse(const std::string& text)
    {
        std::string path = dir_.write("parsed.conf", text);
        orx_conf_table table = {};
        // EXPECT rather than ASSERT: the fatal form works only in functions returning void.
        EXPECT_EQ(0, orxConfParseFile(path.c_str(), &table));
        std::map<std::string, std::string> out;
        for (unsigned long i = 0; i < table.count; ++i)
            out[table.entries[i].name] = table.entries[i].value;
        // The map holds its own copies of names and values, so the table can be freed before
        // returning.
        orxConfFreeTable(&table);
        return out;
    }

    xrbtest::ScratchDir dir_;
    orlax_log_fn previousHook_ = nullptr;
};

TEST_F(OrxConf, LineRules)
{
    // A value starts after the white space behind the name and ends at '#' or the line end, less
    // trailing white space. Spaces within it stay: "  DUMP_D  /var/tmp x" gives "/var/tmp x".
    struct Case {
        const char* text;
        const char* expected;  // value of DUMP_D, or null when none is set
    } cases[] = {
        {"DUMP_D /srv/dumps   # local dumps\n", "/srv/dumps"},
        {"DUMP_D\t/srv/dumps\n", "/srv/dumps"},
        {"  DUMP_D  /var/tmp x\n", "/var/tmp x"},
        {"DUMP_D /var/tmp \r\n", "/var/tmp"},
        {"DUMP_D /srv#x\n", "/srv"},
        {"DUMP_D /last/line", "/last/line"},
        {"DUMP_D=/srv/dumps\n", nullptr},
        {"DUMP_D\n", nullptr},
        {"DUMP_D", nullptr},
        {"DUMP_D # only a comment\n", nullptr},
        {"# DUMP_D /commented\n", nullptr},
        {"   \n\t\n", nullptr},
        {"dump_d /lower\n", nullptr},
        // Bytes from 0x80 up are neither white space nor name characters.
        {"DUMP_D\xa0/srv\n", nullptr},
    };
    for (const Case& c : cases) {
        // Looks at the parsed table, since a lookup would answer with the default where the line
        // set nothing.
        auto table = parse(c.text);
        auto it = table.find("DUMP_D");
        if (c.expected) {
            ASSERT_NE(table.end(), it) << c.text;
            EXPECT_EQ(c.expected, it->second) << c.text;
        } else {
            EXPECT_EQ(table.end(), it) << c.text;
        }
    }
}

TEST_F(OrxConf, MalformedLinesAreReportedAndSkipped)
{
    auto table = parse("A 1\nDUMP_D=/srv/dumps\nDUMP_D\nB 2\n# comment\n\nC");
    EXPECT_EQ((std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}), table);
    ASSERT_EQ(3u, g_logged.size());
    for (const Logged& l : g_logged)
        EXPECT_EQ(12, l.level);
    // The quoted line keeps its own line feed, hence the blank line before the explanation.
    EXPECT_EQ("Invalid variable definition DUMP_D=/srv/dumps\n\nExpected a space after variable name\n",
              g_logged[0].text);
    EXPECT_EQ("Invalid variable definition DUMP_D\n\nExpected a value", g_logged[1].text);
    // "C" ends the file without a line feed, so even the white space after the name is missing and
    // the complaint differs from that for "DUMP_D\n".
    EXPECT_EQ("Invalid variable definition C\nExpected a space after variable name\n", g_logged[2].text);
}

TEST_F(OrxConf, LaterLineWinsAndTableIsSorted)
{
    std::string text;
    for (int i = 0; i < 50; ++i)  // beyond the initial capacity
        text += "V" + std::to_string(49 - i) + " v\n";
    text += "PRODUCT_ROOT_D /first\nPRODUCT_ROOT_D /second\n";
    std::string path = dir_.write("many.conf", text);
    orx_conf_table table = {};
    ASSERT_EQ(0, orxConfParseFile(path.c_str(), &table));
    // 50 V names and one PRODUCT_ROOT_D: the repeated name takes a single entry.
    EXPECT_EQ(51u, table.count);
    EXPECT_TRUE(table.sorted);
    // Strictly less, so this rules out duplicates as well as disorder. The order is by bytes:
    // "V10" comes before "V2".
    for (unsigned long i = 1; i < table.count; ++i)
        EXPECT_LT(strcmp(table.entries[i - 1].name, table.entries[i].name), 0);
    orxConfFreeTable(&table);

    writeConf(text);
    EXPECT_STREQ("/second", orxConfGetByIndex(ORX_CONF_PRODUCT_ROOT_D));
}

TEST_F(OrxConf, FileValuesOverDefaults)
{
    writeConf("DUMP_D /srv/dumps\nHTTPD_VHOSTS_D /srv/www\n");
    EXPECT_STREQ("/srv/dumps", orxConfGetDefault("DUMP_D"));
    EXPECT_STREQ("/srv/www", orxConfGetByIndex(ORX_CONF_HTTPD_VHOSTS_D));
    // Not set in the file, so the default shows through beside the values that are.
    EXPECT_STREQ("/tmp", orxConfGetByIndex(ORX_CONF_DUMP_TMP_D));
    // Read once per process: a changed file is not seen until a reset.
    writeConf("DUMP_D /elsewhere\n");
    EXPECT_STREQ("/srv/dumps", orxConfGetByIndex(ORX_CONF_DUMP_D));
    orxConfReset();
    EXPECT_STREQ("/elsewhere", orxConfGetByIndex(ORX_CONF_DUMP_D));
}

TEST_F(OrxConf, MissingFileGivesDefaultsAndIsRetried)
{
    EXPECT_STREQ("/usr/local/orx", orxConfGetByIndex(ORX_CONF_PRODUCT_ROOT_D));
    EXPECT_STREQ("/var/lib/orx/dumps", orxConfGetDefault("DUMP_D"));
    ASSERT_FALSE(g_logged.empty());
    EXPECT_EQ(12, g_logged[0].level);
    // Position 0 means the message starts with this text; the reason that follows the colon is
    // left open.
    EXPECT_EQ(0u, g_logged[0].text.find("unable to open configuration file " + dir_.path() + "/etc/orx/orx.conf: "));
    // A failed load is not remembered.
    writeConf("DUMP_D /now/there\n");
    EXPECT_STREQ("/now/there", orxConfGetByIndex(ORX_CONF_DUMP_D));
}

TEST_F(OrxConf, TableBoundsAndUnknownNames)
{
    // The closing marker can be read by index but not by name, while the opening one is found by
    // name.
    EXPECT_EQ(nullptr, orxConfGetDefault("_MAX_POSSIBLE_ORX_CONF_VAR_NAME"));
    EXPECT_STREQ("_MAX_POSSIBLE_ORX_CONF_VAR_VALUE", orxConfGetByIndex(ORX_CONF_MAX_POSSIBLE));
    EXPECT_STREQ("_MIN_POSSIBLE_ORX_CONF_VAR_VALUE", orxConfGetDefault("_MIN_POSSIBLE_ORX_CONF_VAR_NAME"));
    EXPECT_STREQ("/var/qmail/mailnames", orxConfGetByIndex(ORX_CONF_ORLAX_MAILNAMES_D));
    EXPECT_STREQ("/usr/lib/mailman", orxConfGetByIndex(ORX_CONF_MAILMAN_ROOT_D));
    EXPECT_STREQ("/var/www/vhosts", orxConfGetByIndex(ORX_CONF_HTTPD_VHOSTS_D));

    // Cleared first, so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(nullptr, orxConfGetByIndex(-1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, orxConfGetByIndex(ORX_CONF_VAR_COUNT));

    // Earlier lookups may have logged the absent file; the count below is for this miss alone.
    // Names are case-sensitive, so "dump_d" does not find DUMP_D.
    g_logged.clear();
    EXPECT_EQ(nullptr, orxConfGetDefault("dump_d"));
    ASSERT_EQ(1u, g_logged.size());
    EXPECT_EQ(3, g_logged[0].level);
    EXPECT_EQ("variable 'dump_d' was found neither in " + dir_.path() +
                  "/etc/orx/orx.conf, nor in compile-time defaults",
              g_logged[0].text);
}

// Threads that read their first settings at the same moment share one load
// of the file: every one of them gets the same value of the same table.
TEST_F(OrxConf, ThreadsReadingAtOnceShareOneLoad)
{
    // The filler lengthens the load and so the time in which threads can meet inside it.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "FILLER_" + std::to_string(i) + " value\n";
    writeConf(text + "DUMP_D /srv/dumps\n");
    for (int round = 0; round < 20; ++round) {
        // Safe to reset here because the threads of the round before have been joined.
        orxConfReset();
        const int kThreads = 6;
        std::atomic<int> waiting{kThreads};
        // Sized up front: each thread writes its own element, so the vector needs no lock.
        std::vector<const char*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread counts itself in and spins until the count is 0, so the lookups
                // start together; yielding lets the others arrive when cores are few.
                for (--waiting; waiting > 0;)
                    std::this_thread::yield();
                // Odd threads ask for DUMP_D first, even ones for PRODUCT_ROOT_D and then DUMP_D.
                // The first lookups differ, yet every slot ends up with DUMP_D.
                seen[t] = orxConfGetByIndex(t % 2 ? ORX_CONF_DUMP_D : ORX_CONF_PRODUCT_ROOT_D);
                if (t % 2 == 0)
                    seen[t] = orxConfGetByIndex(ORX_CONF_DUMP_D);
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const char* value : seen) {
            EXPECT_STREQ("/srv/dumps", value);
            // Compares addresses, not text: a second load could give an equal string elsewhere.
            EXPECT_EQ(seen[0], value) << "round " << round;
        }
    }
}

// Console and report output go to both streams.
TEST(ConsoleOutput, LogToConsoleHonoursTheMaximumLevel)
{
    xrbtest::CapturedStreams captured;
    // Level 7 is above the maximum in force and is dropped; 6 passes and gets a line feed.
    log_to_console(7, "hidden %d", 7);
    log_to_console(6, "shown %d", 6);
    EXPECT_EQ("shown 6\n", captured.out());
    EXPECT_EQ("shown 6\n", captured.err());
}

TEST(ConsoleOutput, ReportMessageAppendsTheSystemError)
{
    xrbtest::CapturedStreams captured;
    // A non-zero errno adds a "System error" line after the text; with 0 the text stands alone.
    errno = 2;
    EXPECT_EQ(0, report_message(0, 0, "x"));
    errno = 0;
    report_message(0, 0, "y");
    std::string expected = std::string("x\nSystem error 2: ") + strerror(2) + "\ny\n";
    EXPECT_EQ(expected, captured.out());
    EXPECT_EQ(expected, captured.err());
}

TEST(ConsoleOutput, ReportMessageKeepsLongTextsWhole)
{
    // Long enough to show a cut by a fixed buffer of a few thousand bytes.
    std::string longText(10000, 'a');
    xrbtest::CapturedStreams captured;
    errno = 0;
    report_message(0, 0, "%s", longText.c_str());
    EXPECT_EQ(longText + "\n", captured.out());
}

TEST(ReportMessage, NonZeroStatusEndsTheProcess)
{
    // The call runs in a child process, so its exit does not end the test program; the pattern is
    // matched against the child's stderr.
    EXPECT_EXIT(report_message(3, 0, "fatal %s", "thing"), ::testing::ExitedWithCode(3), "fatal thing");
}

} // namespace
