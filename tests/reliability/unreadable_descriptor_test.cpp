// Descriptors that are not XML at all, read by the dump info command: the
// dump is reported and stored WRONG-FORMAT, never OK, whatever version it
// would have claimed; a dump that is well-formed keeps its outcome.
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kDir[] = "domains/a.test/";
const char kName[] = "backup_info_2401011200";

const std::string kOld = "<?xml version=\"1.0\"?>\n<migration-dump dump-version=\"11.5\">"
                         "<domain guid=\"g\" name=\"a.test\"/></migration-dump>\n";

} // namespace

TEST(UnreadableDescriptor, IsWrongFormatAndStoredSo)
{
    const struct {
        const char* what;
        std::string descriptor;
        const char* status;
    } cases[] = {
        {"no XML at all", "garbage not xml\n", "WRONG-FORMAT"},
        {"binary bytes", std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + "tar or gzip", "WRONG-FORMAT"},
        {"empty file", "", "WRONG-FORMAT"},
        {"cut short after the version", kOld.substr(0, 60), "WRONG-FORMAT"},
        {"well-formed, older version (schema not checked)", kOld, "OK"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        box.write(std::string("var/lib/orx/dumps/") + kDir + kName + ".xml", c.descriptor);
        const RunResult r = runXrbRasWithin(
            60, {"--session-path=" + box.path("session"), "--get-dump-info",
                 std::string("--dump-file-specification=") + kDir + kName + ".xml"},
            {});
        EXPECT_EQ(0, r.exitCode) << c.what << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string("dump-status=\"") + c.status + "\"")) << c.what << ": " << r.out;
        // The outcome is the one stored, and the only one.
        const std::string store = box.dumpsDir() + "/" + kDir + ".discovered/" + kName;
        EXPECT_TRUE(fs::exists(store + "/status_" + c.status)) << c.what;
        EXPECT_EQ(std::string(c.status) != "OK", !fs::exists(store + "/status_OK")) << c.what;
    }
}

// A FIFO where a dump's descriptor is expected holds no listing up: that
// dump is left out, the others are listed.
TEST(UnreadableDescriptor, FifoInPlaceOfADescriptorHoldsNoListingUp)
{
    Sandbox box;
    const std::string dir = std::string("var/lib/orx/dumps/") + kDir;
    const char* const names[] = {"backup_info_2401011200", "backup_info_2401021200", "backup_info_2401031200"};
    for (const char* name : names) {
        box.write(dir + name + ".xml", kOld);
        box.write(dir + ".discovered/" + name + "/props", "dump_full\nobjectid_a.test");
        box.write(dir + ".discovered/" + name + "/status_OK", "");
    }
    fs::remove(box.path(dir + names[1] + ".xml"));
    ASSERT_EQ(0, mkfifo(box.path(dir + names[1] + ".xml").c_str(), 0644));

    const RunResult r = runXrbRasWithin(
        30, {"--session-path=" + box.path("session"), "--get-dump-list", "--type=domain", "--name=a.test"}, {});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(std::string(names[0]) + ".xml")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(std::string(names[1]) + ".xml")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(std::string(names[2]) + ".xml")) << r.out;
}
