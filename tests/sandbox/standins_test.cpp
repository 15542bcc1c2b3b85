// The sandbox stand-ins of the panel's tools behave as their callers expect.
#include "commons/exec_cmd.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>

using namespace orlax;
using xrbtest::readFile;

namespace {

typedef std::vector<std::string> Args;

class StandinsTest : public ::testing::Test {
protected:
    // Runs a tool of the product root; its exit status (-1 for a signal).
    int run(const std::string& rel, const Args& args, std::string* out = nullptr)
    {
        ExecCmd command(sandbox.productRoot() + "/" + rel);
        for (const std::string& arg : args)
            command.addArg(arg);
        const int status = command.executeNoThrow();
        if (out)
            *out = command.getStdout();
        return status;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
};

struct ProbeCase {
    Args args;
    int status;
    const char* out;
};

TEST_F(StandinsTest, ObjectProbeAnswersFromItsListOfObjects)
{
    sandbox.write("usr/local/orx/standin/objprobe.objects", "domain 6666\nclient 1111\n");
    const ProbeCase cases[] = {
        {{"--check-domain-exists", "6666"}, 0, "true\n"},
        {{"--check-client-exists", "1111"}, 0, "true\n"},
        {{"--check-client-exists", "6666"}, 0, "false\n"},
        {{"--check-reseller-exists", "666"}, 0, "false\n"},
        {{"--check-server-exists", "6666"}, 2, ""},
        {{"--check-domain-exists"}, 2, ""},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out;
        EXPECT_EQ(c.status, run("admin/bin/objprobe", c.args, &out));
        EXPECT_EQ(c.out, out);
    }
    EXPECT_EQ(6u, standins.calls("objprobe").size());
    EXPECT_EQ((Args{"--check-domain-exists", "6666"}), standins.calls("objprobe")[0]);
}

TEST_F(StandinsTest, ReEncryptionToolRecordsEachMap)
{
    const std::string map = sandbox.write("map.xml", "<dump-files source-directory=\"/d\"><file>a.xml</file></dump-files>\n");
    EXPECT_EQ(0, run("admin/sbin/dumpcloak", {"--decrypt-by-orlax", "-backup-files-map", map}));
    EXPECT_EQ(0, run("admin/sbin/dumpcloak", {"--encrypt-by-orlax", "-backup-files-map", map, "-allow-reset-passwords"}));
    EXPECT_EQ(2, run("admin/sbin/dumpcloak", {"--decrypt-by-orlax", "-backup-files-map", map, "-allow-reset-passwords"}));
    EXPECT_EQ(2, run("admin/sbin/dumpcloak", {"--encrypt-by-orlax", "--backup-files-map", map}));
    EXPECT_EQ(2, run("admin/sbin/dumpcloak", {"--encrypt-by-orlax", "-backup-files-map", sandbox.path("none.xml")}));
    EXPECT_EQ(readFile(map) + "--\n" + readFile(map) + "--\n", standins.file("dumpcloak.maps"));
}

TEST_F(StandinsTest, EveryToolFailsOnDemand)
{
    const std::string map = sandbox.write("map.xml", "<dump-files/>\n");
    const std::pair<std::string, Args> tools[] = {
        {"admin/sbin/dumpcloak", {"--encrypt-by-orlax", "-backup-files-map", map}},
        {"admin/bin/objprobe", {"--check-domain-exists", "1"}},
        {"admin/bin/faultcourier", {"xrb"}},
        {"admin/sbin/schemacheck", {"--validate-xml", "--xml-file=" + map, "--xsd-file=" + map}},
        {"admin/sbin/dumpseal", {"--get-certificate"}},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.first);
        const std::string name = tool.first.substr(tool.first.rfind('/') + 1);
        standins.fail(name, "7");
        EXPECT_EQ(7, run(tool.first, tool.second));
        standins.fail(name, "SEGV");
        EXPECT_EQ(-1, run(tool.first, tool.second));
        EXPECT_EQ(2u, standins.calls(name).size());
    }
    EXPECT_TRUE(standins.reports().empty());
    EXPECT_EQ("", standins.file("dumpcloak.maps"));
}

} // namespace
