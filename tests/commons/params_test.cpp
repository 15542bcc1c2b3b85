/*
 * Checks how GetParam finds a value in the panel configuration, in the built-in defaults and in
 * the in-memory test source. The Params fixture points XRB_SYSROOT at an empty tree, where a test
 * may write its own orx.conf before asking for values. The TestParams case switches the current
 * source, first by a guard and then by hand, and must leave the normal source in place for the
 * tests that follow.
 */
#include "commons/params.h"

#include "commons/exceptions.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace orlax;

namespace {

// XRB_SYSROOT at a private tree that holds only what a test writes.
class Params : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XRB_SYSROOT", dir_.path().c_str(), 1);
        // Comes after the change of XRB_SYSROOT, so that values read under another root are not
        // used.
        orxConfReset();
    }
    void TearDown() override
    {
        orxConfReset();
        unsetenv("XRB_SYSROOT");
    }
    void writeConf(const std::string& text) { dir_.write("etc/orx/orx.conf", text); }

    xrbtest::ScratchDir dir_;
};

TEST_F(Params, DefaultsWithoutFileAndNothingWritten)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ("/usr/local/orx", GetParam("PRODUCT_ROOT_D"));
    EXPECT_EQ("/var/lib/orx/dumps", GetParam("DUMP_D"));
    EXPECT_EQ("/tmp", GetParam("DUMP_TMP_D"));
    // A missing configuration file is no error: the defaults are used and nothing is reported.
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

TEST_F(Params, FileValuesCommentsAndLaterLines)
{
    // The rules at work: a later line for the same name wins, a '#' after the value starts a
    // comment and the blanks before it go, blanks inside a value stay, and names are
    // case-sensitive.
    writeConf("# panel configuration\n"
              "PRODUCT_ROOT_D /opt/first\n"
              "DUMP_D /srv/dumps   # local dumps\n"
              "DUMP_TMP_D  /var/tmp x\n"
              "dump_tmp_d /ignored\n"
              "PRODUCT_ROOT_D /opt/second\n");
    EXPECT_EQ("/opt/second", GetParam("PRODUCT_ROOT_D"));
    EXPECT_EQ("/srv/dumps", GetParam("DUMP_D"));
    EXPECT_EQ("/var/tmp x", GetParam("DUMP_TMP_D"));
}

TEST_F(Params, SandboxTreeIsRead)
{
    xrbtest::Sandbox box;
    // Params has already set its own tree, so the configuration must be reset for the sandbox's
    // file to be read.
    orxConfReset();
    EXPECT_EQ(box.productRoot(), GetParam("PRODUCT_ROOT_D"));
    EXPECT_EQ(box.dumpsDir(), GetParam("DUMP_D"));
    EXPECT_EQ(box.tmpDir(), GetParam("DUMP_TMP_D"));
}

TEST_F(Params, UnknownNameIsReportedAndRaised)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string message;
    try {
        GetParam("NO_SUCH_VARIABLE");
        ADD_FAILURE() << "no exception";
    } catch (const Exc<&ParamError>& e) {
        message = e.what();
        EXPECT_EQ("ParamError", e.getName());
    }
    // The same report goes to both streams, and it names the file with the sysroot in front.
    std::string report = "variable 'NO_SUCH_VARIABLE' was found neither in " + dir_.path() +
                         "/etc/orx/orx.conf, nor in compile-time defaults\n";
    EXPECT_EQ(report, ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(report, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("Can't get param NO_SUCH_VARIABLE: orxConfGetDefault() returned NULL", message);
}

TEST(TestParams, CurrentOnlyWhileGuarded)
{
    TestParamStrategy test;
    {
        ScopedParamSource guard(test);
        EXPECT_EQ(&test, &currentParamSource());
        EXPECT_EQ("./PRODUCT_ROOT_D", GetParam("PRODUCT_ROOT_D"));
        EXPECT_EQ("./PRODUCT_ROOT_D/DumpTempDir", GetParam("DumpTempDir"));
        EXPECT_EQ("./PRODUCT_ROOT_D/DUMP_TMP_D", GetParam("DUMP_TMP_D"));
        // DUMP_D has a default of its own; the other names asked for here yield the root followed
        // by the name.
        EXPECT_EQ("./PRODUCT_ROOT_D/Backup", GetParam("DUMP_D"));

        // Unlike values from the file, a value set here keeps its outer blanks.
        test.setParam("DUMP_D", "  /kept as is ");
        EXPECT_EQ("  /kept as is ", GetParam("DUMP_D"));
        test.removeParam("DUMP_D");
        // Removing an absent name is harmless. A removed name does not fall back to its default
        // but raises ParamError.
        test.removeParam("DUMP_D");
        try {
            GetParam("DUMP_D");
            ADD_FAILURE() << "no exception";
        } catch (const Exc<&ParamError>& e) {
            EXPECT_STREQ("Can't get param DUMP_D: no such test param", e.what());
        }
    }
    EXPECT_EQ(&orxParamStrategy(), &currentParamSource());

    // The setter returns the source it replaces, and a null pointer selects the normal one again.
    ParamSourceStrategy* previous = setParamSourceStrategy(&testParamStrategy());
    EXPECT_EQ(&orxParamStrategy(), previous);
    EXPECT_EQ("./PRODUCT_ROOT_D", GetParam("PRODUCT_ROOT_D"));
    setParamSourceStrategy(nullptr);
    EXPECT_EQ(&orxParamStrategy(), &currentParamSource());
}

} // namespace
