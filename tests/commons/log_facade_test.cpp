#include "commons/log_facade.h"

#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

using namespace orlax;

namespace {

// Starts the facade with a recording text log at level 3, as the text log does.
class LogFacadeTest : public ::testing::Test {
protected:
    xrbtest::CapturedLog log{LevelVerbose};
};

const char* Outer(bool name) { return name ? "Outer" : "outer %1%"; }

} // namespace

TEST_F(LogFacadeTest, LevelsAndPriorities)
{
    LogFacade* f = LogFacade::instance();
    f->error("e");
    f->warning("w");
    f->verbose("v");
    f->debug("d");
    f->info("100% plain");
    EXPECT_EQ((std::vector<std::string>{"e", "w", "v", "100% plain"}), log.lines);
    EXPECT_EQ((std::vector<std::string>{"ERROR", "INFO", "INFO", "INFO"}), log.priorities);
}

TEST_F(LogFacadeTest, FormattedLinesAndFormatErrors)
{
    LogFacade* f = LogFacade::instance();
    f->log(LevelVerbose, "a %1% b %2%", std::string("x"), 7);
    f->log(LevelVerbose, "two %1% %2%", "only");
    f->log(LevelVerbose, "%1%", "a", "b");
    ASSERT_EQ(3u, log.lines.size());
    EXPECT_EQ("a x b 7", log.lines[0]);
    const std::string& tooFew = log.lines[1];
    EXPECT_EQ(": two %1% %2%", tooFew.substr(tooFew.size() - 13)) << tooFew;
    EXPECT_GT(tooFew.size(), 13u);
    const std::string& tooMany = log.lines[2];
    EXPECT_EQ(": %1%", tooMany.substr(tooMany.size() - 5)) << tooMany;
    EXPECT_EQ(std::string::npos, tooMany.find("a: ")) << "arguments are not shown";
}

TEST_F(LogFacadeTest, ExceptionLevelsFollowSeverity)
{
    LogFacade* f = LogFacade::instance();
    auto e = XRB_EXC(Outer) % "x";
    f->logException(e);
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ("INFO", log.priorities[0]);
    f->logException(LevelError, e);
    EXPECT_EQ("ERROR", log.priorities[1]);
    f->logException(LevelDebug, e);
    EXPECT_EQ(2u, log.lines.size());

    EXPECT_EQ(0, LogFacade::severityToLevel(40));
    EXPECT_EQ(1, LogFacade::severityToLevel(30));
    EXPECT_EQ(2, LogFacade::severityToLevel(20));
    EXPECT_EQ(3, LogFacade::severityToLevel(10));
    EXPECT_EQ(40, LogFacade::levelToSeverity(0));
    EXPECT_EQ(30, LogFacade::levelToSeverity(1));
    EXPECT_EQ(20, LogFacade::levelToSeverity(3));
}

TEST(LogFacadeRender, OuterAndInnerBlocks)
{
    auto e = Exc<&Outer>("void f()", "./a.cpp", 12) % "x";
    e.setIncluded(Exc<&RepositoryError>("int g()", "./b.cpp", 34) % "y");
    std::string text = renderExceptionText(e);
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
    LogFacade::acquire();
    LogFacade::release();
    EXPECT_EQ(a, LogFacade::instance());
    LogFacade::release();
    EXPECT_EQ(nullptr, LogFacade::instance());
    LogFacade::release(); // no facade: nothing happens
}
