/*
 * Checks which lines the log facade lets through, how it formats them and how it renders
 * exceptions. The fixture's CapturedLog keeps the text and priority of the lines that pass the
 * level, in order, and the tests compare those lists. The formatting test runs the same arguments
 * through boost::format and through logMessage and requires equal results, refusals included. The
 * last two tests use no fixture, and the lifecycle test relies on no facade being alive when it
 * starts.
 */
#include "commons/log_facade.h"

#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <locale>
#include <ostream>
#include <string_view>

using namespace orlax;

namespace {

// Starts the facade with a recording text log at level 3, as the text log does.
class LogFacadeTest : public ::testing::Test {
protected:
    xrbtest::CapturedLog log{LevelVerbose};
};

// The shape Exc expects of its template argument: true gives the exception's name, false its
// message format. Exc<&Outer> % "x" thus reads "outer x".
const char* Outer(bool name) { return name ? "Outer" : "outer %1%"; }

} // namespace

TEST_F(LogFacadeTest, LevelsAndPriorities)
{
    LogFacade* f = LogFacade::instance();
    f->error("e");
    f->warning("w");
    f->verbose("v");
    // Debug lies above the fixture's verbose level, so this line is dropped and four of the five
    // remain.
    f->debug("d");
    // A text passed without arguments is not a format, so its bare '%' survives.
    f->info("100% plain");
    EXPECT_EQ((std::vector<std::string>{"e", "w", "v", "100% plain"}), log.lines);
    EXPECT_EQ((std::vector<std::string>{"ERROR", "INFO", "INFO", "INFO"}), log.priorities);
}

TEST_F(LogFacadeTest, FormattedLinesAndFormatErrors)
{
    LogFacade* f = LogFacade::instance();
    f->log(LevelVerbose, "a %1% b %2%", std::string("x"), 7);
    // A wrong number of arguments does not throw out of the logger: the line becomes the reason,
    // ": " and the format.
    f->log(LevelVerbose, "two %1% %2%", "only");
    f->log(LevelVerbose, "%1%", "a", "b");
    ASSERT_EQ(3u, log.lines.size());
    EXPECT_EQ("a x b 7", log.lines[0]);
    const std::string& tooFew = log.lines[1];
    // ": two %1% %2%" has 13 characters, and the size check below proves that a reason stands in
    // front of it.
    EXPECT_EQ(": two %1% %2%", tooFew.substr(tooFew.size() - 13)) << tooFew;
    EXPECT_GT(tooFew.size(), 13u);
    const std::string& tooMany = log.lines[2];
    EXPECT_EQ(": %1%", tooMany.substr(tooMany.size() - 5)) << tooMany;
    EXPECT_EQ(std::string::npos, tooMany.find("a: ")) << "arguments are not shown";
}

namespace {

// What a line logged with these arguments read when every line was made by
// boost::format: its text, or the refusal and the format.
template <class... Args>
std::string boostLine(const std::string& format, const Args&... args)
{
    try {
        // Parsing, feeding and str() can each throw, so all three are inside the try. The braced
        // list is evaluated left to right, so the first argument fills %1%.
        boost::format f(format);
        (void)std::initializer_list<int>{(f % args, 0)...};
        return f.str();
    } catch (const boost::io::format_error& e) {
        // The format goes in as an argument, so its own percent signs are not parsed again.
        return (boost::format("%1%: %2%") % e.what() % format).str();
    }
}

// A type that can only be printed through its operator<<: Streamed{4} reads "<4>".
struct Streamed {
    int value;
};
std::ostream& operator<<(std::ostream& out, const Streamed& s) { return out << "<" << s.value << ">"; }

// Groups thousands, as a national locale may.
struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The byte value 3, not the character '3': groups of three digits, so 1234567 becomes
    // 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

} // namespace

// Every line reads as boost::format made it, for every kind of directive,
// argument and refusal; the common ones are only made faster.
TEST_F(LogFacadeTest, LinesReadAsBoostFormatMadeThem)
{
    std::vector<std::string> expected;
    // Adds one expected line and logs one, so the two lists pair up by index. A call that bypassed
    // this lambda would shift the pairs after it.
    const auto same = [&](const std::string& format, const auto&... args) {
        expected.push_back(boostLine(format, args...));
        logMessage(LevelVerbose, format, args...);
    };
    // The length is given because the text holds a NUL: 'a', NUL, '%', '1', '%' and 'b' make 6
    // bytes.
    const std::string withNul("a\0%1%b", 6);
    const char* none = nullptr;
    same("%1%: Get backup info from file %2%", std::string("Repository 'x'"), std::string("b.tar"));
    same("a %1% b %2%", "lit", 7);
    same("%2% before %1%", std::string_view("view"), 5u);
    same("%1%%1% repeated, %3% skips %2%", "r", "unused", "third");
    // "%%" stands for one percent sign, so this reads "100% of 3%".
    same("100%% of %1%%%", 3);
    same("%1% holds %%1%%", withNul);
    same("%10%-%1%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    // The smallest int and long long are written as a subtraction because their digits alone do
    // not fit the type before the minus is applied.
    same("ints %1% %2% %3% %4% %5% %6%", short(-3), -2147483647 - 1, 4294967295u, -9223372036854775807LL - 1,
         18446744073709551615ULL, std::size_t(0));
    same("others %1% %2% %3% %4% %5% %6%", 'c', true, 1.5, static_cast<signed char>(65), Streamed{4}, none);
    // Refused by boost::format: too few, too many, a bare '%' at the end.
    same("two %1% %2%", "only");
    same("%1%", "a", "b");
    same("no directive", 1);
    same("", "x");
    same("ends in %", "x");
    same("%1", "x");
    same("%1% and %s", "a", "b");
    // Other directives are boost::format's own.
    same("%s and %d", "x", 4);
    // Positional printf style with a width of 5: "x|   42|".
    same("%1$s|%2$5d|", "x", 42);
    same("%|1$5|", "x");
    same("%0% %01% %1 x", 1, 2);
    same("%05d%%", 42);
    same("%1234567%", "x");
    {
        // Digits grouped by the global locale: boost::format groups them too.
        const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
        // Both lines must be made while the grouping locale is global. The integer is grouped, the
        // string of digits is not.
        same("%1% and %2%", 1234567, std::string("1234567"));
        std::locale::global(saved);
    }
    ASSERT_EQ(expected.size(), log.lines.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], log.lines[i]) << "line " << i;
    EXPECT_EQ("1,234,567 and 1234567", expected.back());
    EXPECT_EQ(withNul, log.lines[5].substr(0, 6)) << "an argument's bytes are not read as a format";
}

TEST_F(LogFacadeTest, ExceptionLevelsFollowSeverity)
{
    LogFacade* f = LogFacade::instance();
    auto e = XRB_EXC(Outer) % "x";
    // Without an explicit level the exception's own severity decides, which gives INFO here.
    f->logException(e);
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ("INFO", log.priorities[0]);
    f->logException(LevelError, e);
    EXPECT_EQ("ERROR", log.priorities[1]);
    f->logException(LevelDebug, e);
    // The debug line was dropped, so the count stays at 2.
    EXPECT_EQ(2u, log.lines.size());

    EXPECT_EQ(0, LogFacade::severityToLevel(40));
    EXPECT_EQ(1, LogFacade::severityToLevel(30));
    EXPECT_EQ(2, LogFacade::severityToLevel(20));
    EXPECT_EQ(3, LogFacade::severityToLevel(10));
    EXPECT_EQ(40, LogFacade::levelToSeverity(0));
    EXPECT_EQ(30, LogFacade::levelToSeverity(1));
    // The two mappings are not inverses: severity 10 becomes level 3, but level 3 becomes severity
    // 20.
    EXPECT_EQ(20, LogFacade::levelToSeverity(3));
}

TEST(LogFacadeRender, OuterAndInnerBlocks)
{
    auto e = Exc<&Outer>("void f()", "./a.cpp", 12) % "x";
    e.setIncluded(Exc<&RepositoryError>("int g()", "./b.cpp", 34) % "y");
    std::string text = renderExceptionText(e);
    // The ids are not known beforehand, so they are read from the objects; the inner one is
    // reached through the outer exception.
    auto* inner = dynamic_cast<const Exc<&RepositoryError>*>(e.getIncluded());
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ("Outer[" + e.getId() + "]: outer x [./a.cpp:12]\nvoid f()\nInner exception:\nRepositoryError[" +
                  inner->getId() + "]: Repository error: y [./b.cpp:34]\nint g()",
              text);
}

TEST(LogFacadeLifecycle, SilentWithoutLogAndRefCounted)
{
    EXPECT_EQ(nullptr, LogFacade::instance());
    logMessage(LevelError, "dropped %1%", 1); // must not crash
    LogFacade* a = LogFacade::acquire();
    EXPECT_EQ(LevelInfo, a->getLevel());
    // The second acquire raises the count to 2, so the first release keeps the same facade and the
    // second one removes it.
    LogFacade::acquire();
    LogFacade::release();
    EXPECT_EQ(a, LogFacade::instance());
    LogFacade::release();
    EXPECT_EQ(nullptr, LogFacade::instance());
    LogFacade::release(); // no facade: nothing happens
}
