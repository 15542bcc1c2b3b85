#include "repository-transport/signing/error_report.h"

#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <unistd.h>

using namespace orlax;

namespace {

typedef std::vector<std::string> Args;

const char kDisabled[] = "var/halvardyn/feedback-disabled";
const char kEnabled[] = "var/halvardyn/feedback-enabled";

class ErrorReportTest : public ::testing::Test {
protected:
    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
};

TEST_F(ErrorReportTest, TheReportIsOneDocumentWithEscapedTexts)
{
    EXPECT_EQ("<?xml version=\"1.0\"?>\n"
              "<error><module>repository-transport</module><operation>GetBackupInfo</operation>"
              "<step>Validation</step><message>x_info_2401011200.xml: Failed to load XML document. "
              "&lt;dump&gt; &amp; \"more\"</message></error>\n",
              ComposeErrorReport("GetBackupInfo", "Validation",
                                 "x_info_2401011200.xml: Failed to load XML document. <dump> & \"more\""));
    EXPECT_EQ("<?xml version=\"1.0\"?>\n"
              "<error><module>repository-transport</module><operation></operation><step></step>"
              "<message></message></error>\n",
              ComposeErrorReport("", "", ""));
}

TEST_F(ErrorReportTest, CredentialsInTheMessageNeverLeaveTheMachine)
{
    const std::string report =
        ComposeErrorReport("ImportFromRepo", "Validation", "Unable to read ftp://backup:s3cret@host/dumps/x.xml");
    EXPECT_EQ(std::string::npos, report.find("s3cret")) << report;
    EXPECT_NE(std::string::npos, report.find("ftp://backup:***@host/dumps/x.xml")) << report;
}

struct FlagCase {
    const char* title;
    bool disabled;
    const char* enabledKind; // "", "file", "dir", "link", "dangling"
    bool expected;
};

TEST_F(ErrorReportTest, FlagFilesDecideWhetherAReportIsSent)
{
    const FlagCase cases[] = {
        {"neither", false, "", false},
        {"only disabled", true, "", false},
        {"only enabled", false, "file", true},
        {"both", true, "file", false},
        {"enabled is a directory", false, "dir", true},
        {"enabled is a link to a file", false, "link", true},
        {"enabled is a dangling link", false, "dangling", false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.title);
        boost::filesystem::remove_all(sandbox.path(kDisabled));
        boost::filesystem::remove_all(sandbox.path(kEnabled));
        boost::filesystem::remove_all(sandbox.productRoot() + "/standin");
        if (c.disabled)
            sandbox.write(kDisabled, "");
        const std::string kind = c.enabledKind;
        if (kind == "file")
            sandbox.write(kEnabled, "");
        else if (kind == "dir")
            boost::filesystem::create_directories(sandbox.path(kEnabled));
        else if (kind == "link" || kind == "dangling")
            boost::filesystem::create_symlink(kind == "link" ? sandbox.confPath() : sandbox.path("nowhere"),
                                              sandbox.path(kEnabled));

        xrbtest::CapturedLog log;
        EXPECT_EQ(c.expected, IsFeedbackEnabled());
        SendFeedback("GetBackupInfo", "Validation", "broken");
        EXPECT_EQ(c.expected ? 1u : 0u, standins.calls("faultcourier").size());
        EXPECT_TRUE(log.hasLine(c.expected ? "Sending feedback" : "Feedback sending disabled")) << log.all();
    }
}

TEST_F(ErrorReportTest, OneRunOfTheToolWithTheReportOnItsInput)
{
    sandbox.write(kEnabled, "");
    setenv("DUMP_STORAGE_PASSWD", "storage-secret", 1);
    SendFeedback("GetBackupInfo", "Validation", "a < b");
    unsetenv("DUMP_STORAGE_PASSWD");

    EXPECT_EQ(std::vector<Args>{Args{"xrb"}}, standins.calls("faultcourier"));
    const std::vector<std::string> reports = standins.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(ComposeErrorReport("GetBackupInfo", "Validation", "a < b"), reports[0]);
    EXPECT_NE(std::string::npos, reports[0].find("<message>a &lt; b</message>"));

    const std::vector<Args> environments = standins.environments("faultcourier");
    ASSERT_EQ(1u, environments.size());
    EXPECT_EQ(environments[0].end(),
              std::find(environments[0].begin(), environments[0].end(), "DUMP_STORAGE_PASSWD"));
}

TEST_F(ErrorReportTest, AToolThatFailsDiesOrIsMissingChangesNothingForTheCaller)
{
    sandbox.write(kEnabled, "");
    for (const std::string failure : {"3", "KILL"}) {
        SCOPED_TRACE(failure);
        standins.fail("faultcourier", failure);
        EXPECT_NO_THROW(SendFeedback("GetBackupInfo", "Validation", "broken"));
    }
    EXPECT_EQ(2u, standins.calls("faultcourier").size());
    EXPECT_TRUE(standins.reports().empty());

    standins.remove("admin/bin/faultcourier");
    EXPECT_NO_THROW(SendFeedback("GetBackupInfo", "Validation", "broken"));
}

} // namespace
