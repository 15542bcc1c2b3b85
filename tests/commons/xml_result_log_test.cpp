/*
 * Checks the result file that a log leaves in the session directory: its overall status, its
 * messages inside nested objects, and the numbered names of earlier results. The log is used
 * directly as an XmlLog or through the LogFacade that exists between initXmlLog and
 * shutdownXmlLog. The file is read only after the log was destroyed, shut down or saved.
 */
#include "commons/product_paths.h"
#include "commons/xml_result_log.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

using namespace orlax;

namespace {

// Gives the name of the message or its text, in which %1% takes the value passed with the %
// operator.
const char* Problem(bool name) { return name ? "Problem" : "problem %1%"; }

// A session in a scratch directory for each test.
class XmlResultLogTest : public ::testing::Test {
protected:
    void SetUp() override { createSession(dir.path()); }
    void TearDown() override { destroySession(); }
    std::string saved(const std::string& name = "migration.result") { return xrbtest::readFile(dir / name); }
    // As a member it is created before SetUp and removed after TearDown, so the directory outlives
    // the session in it.
    xrbtest::ScratchDir dir;
};

} // namespace

TEST_F(XmlResultLogTest, StatusRules)
{
    struct Case {
        std::vector<int> severities; // 0 = setStatus(10)
        std::string status;
    };
    // The highest severity decides: 30 between two 20s still gives "warnings", and a later 20 does
    // not lower a 40. A log that got neither a message nor a status ends as "error".
    const std::vector<Case> cases = {
        {{}, "error"},
        {{20, 30, 20}, "warnings"},
        {{0}, "success"},
        {{0, 20}, "info"},
        {{40, 20}, "error"},
    };
    for (const auto& c : cases) {
        {
            // The inner block ends the log, and with it the file is written before it is read.
            XmlLog log("");
            for (int s : c.severities) {
                if (s == 0)
                    log.setStatus(10);
                else
                    log.addMessage(s, XRB_EXC(Problem) % s);
            }
        }
        EXPECT_NE(std::string::npos, saved().find("<execution-result status=\"" + c.status + "\"")) << saved();
        boost::filesystem::remove(dir / "migration.result");
    }
}

TEST_F(XmlResultLogTest, EarlierResultsAreKept)
{
    { XmlLog first(""); }
    { XmlLog second(""); }
    { XmlLog third(""); }
    EXPECT_TRUE(boost::filesystem::exists(dir / "migration.result"));
    EXPECT_TRUE(boost::filesystem::exists(dir / "migration.result.1"));
    EXPECT_TRUE(boost::filesystem::exists(dir / "migration.result.2"));
}

TEST_F(XmlResultLogTest, ObjectsAndMessages)
{
    initXmlLog("r.xml");
    LogFacade* facade = LogFacade::instance();
    ASSERT_NE(nullptr, facade);
    ObjectPath path = {{"a", "t"}, {"b", "u"}};
    facade->logException(LevelWarning, path, XRB_EXC(Problem) % "one");
    facade->logException(LevelWarning, path, XRB_EXC(Problem) % "two");
    facade->log(LevelInfo, "100% plain text");
    {
        ActionScopeLogger empty("nothing", 0);
    }
    shutdownXmlLog();
    EXPECT_EQ(nullptr, LogFacade::instance());

    std::string xml = saved("r.xml");
    EXPECT_NE(std::string::npos, xml.find("status=\"warnings\"")) << xml;
    size_t outer = xml.find("<object name=\"a\" type=\"t\">");
    size_t inner = xml.find("<object name=\"b\" type=\"u\">");
    ASSERT_NE(std::string::npos, outer) << xml;
    ASSERT_NE(std::string::npos, inner) << xml;
    // The first and the last match are the same, so the second message went into the existing
    // object.
    EXPECT_EQ(xml.rfind("<object name=\"a\""), outer) << "created once";
    EXPECT_LT(inner, xml.find("problem one"));
    EXPECT_LT(xml.find("problem one"), xml.find("problem two"));
    EXPECT_NE(std::string::npos, xml.find("code=\"\"")) << "a log text has no tag name";
    EXPECT_NE(std::string::npos, xml.find("<description>100% plain text</description>"));
    EXPECT_EQ(std::string::npos, xml.find("nothing")) << "an empty object leaves no trace";
}

TEST_F(XmlResultLogTest, NestedObjectPath)
{
    XmlLog log("");
    log.beginObject("dom", "domain");
    log.beginObject("mail", "mailbox");
    EXPECT_EQ((ObjectPath{{"dom", "domain"}, {"mail", "mailbox"}}), log.getObjectPath());
    log.addMessage(XRB_EXC(Problem) % "x");
    log.endObject();
    log.endObject();
    EXPECT_TRUE(log.getObjectPath().empty());
    // The log is still alive here, so it has to be saved explicitly before the file is read.
    log.save();
    // A message added without a severity counts as a warning.
    EXPECT_NE(std::string::npos, saved().find("severity=\"warning\""));
}
