// What a dump's own files cost and give the commands that read them: a
// descriptor over its bounds (in bytes or in nodes), a result item of tens
// of megabytes, a status item of no status, and items that are symbolic
// links.  Each command gives the result a damaged dump gives it, at a
// resident size far below what the file holds; the largest sound shape (a
// server dump of 10,000 domains) still lists, checks, exports and imports.
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/measured_run.h"
#include "tests/support/sample_dumps.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace xrbtest;

namespace {

const long kResidentBoundKiB = RunBoundKiB(256 * 1024);
const char kMarker[] = "LINKED-TARGET-5c1e";
// The marker as a result text is shown: in base64.
const char kMarkerBase64[] = "TElOS0VELVRBUkdFVC01YzFl";

// The sample domain dump the rows damage, and its metadata directory.
const char kDomainDir[] = "domains/example.com";
const char kDescriptor[] = "domains/example.com/backup_example.com_info_2401021200.xml";
const char kItems[] = "domains/example.com/.discovered/backup_example.com_info_2401021200";

// A domain descriptor with extra text in its description and extra markup
// inside its object element.
std::string Descriptor(const std::string& description, const std::string& inside)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
           "  <dump-info>\n    <description>" + description + "</description>\n  </dump-info>\n"
           "  <domain guid=\"66666666-7777-8888-9999-000000000000\" name=\"example.com\">\n" + inside +
           "    <cid type=\"vhost\">\n"
           "      <content-file>backup_example.com_vhost_2401021200.tgz</content-file>\n"
           "    </cid>\n"
           "  </domain>\n"
           "</migration-dump>\n";
}

// Over the size bound by its description (where the commands used to
// disagree).
std::string OverBytes() { return Descriptor(std::string(orlax::kMaxDescriptorBytes, 'd'), ""); }

// Over the node bound in content elements without content, far below the
// size bound: a document the schema takes, whose content check finds
// nothing missing.
std::string EmptyElements(size_t count)
{
    std::string text;
    text.reserve(count * 6);
    for (size_t i = 0; i < count; ++i)
        text += "<cid/>";
    return text;
}

enum class Command { List, Info, Check, Content, Export };

const char* NameOf(Command c)
{
    switch (c) {
    case Command::List: return "list";
    case Command::Info: return "info";
    case Command::Check: return "check";
    case Command::Content: return "content listing";
    case Command::Export: return "export";
    }
    return "";
}

// What a command must give: its exit code, a text its output holds and one
// it must not hold ("" for none).
struct Outcome {
    Command command;
    int exitCode;
    std::string holds;
    std::string lacks;
};

struct Row {
    const char* name;
    // Damages the dump in the dumps directory.
    std::function<void(const std::string& dumps)> damage;
    std::vector<Outcome> outcomes;
};

void Put(const std::string& path, const std::string& content)
{
    fs::remove(path);
    writeMaking(path, content);
}

// The item file of the sample dump replaced by a link to a file outside
// the repository holding line.
void LinkItem(const std::string& dumps, const std::string& item, const std::string& line)
{
    const std::string target = dumps + "/../outside-" + item;
    writeMaking(target, line);
    fs::remove(dumps + "/" + kItems + "/" + item);
    fs::create_symlink(target, dumps + "/" + kItems + "/" + item);
}

class DumpFileBounds : public ::testing::Test {
protected:
    MeasuredRun Run(Command command)
    {
        const std::string session = "--session-path=" + box.path("session");
        std::vector<std::string> args;
        switch (command) {
        case Command::List:
            args = {session, "--get-dump-list"};
            break;
        case Command::Info:
            args = {session, "--get-dump-info", std::string("--dump-file-specification=") + kDescriptor};
            break;
        case Command::Check:
            args = {session, "--check-dump", "--dump-file-specification=" + box.dumpsDir() + "/" + kDescriptor};
            break;
        case Command::Content:
            args = {session, "--get-dump-content-list", "--content-type=site",
                    std::string("--dump-file-specification=") + kDescriptor};
            break;
        case Command::Export:
            fs::remove_all(out / "exported");
            fs::create_directories(out / "exported");
            args = {session, "--export-dump-as-file", std::string("--dump-specification=") + kDescriptor,
                    "--dump-file-specification=" + (out / "exported") + "/"};
            break;
        }
        return RunMeasured(args, out / "stdout");
    }

    std::string log() const
    {
        const std::string path = box.path("session/migration.log");
        return fs::exists(path) ? readFile(path) : std::string();
    }

    Sandbox box;
    ScratchDir out;
};

} // namespace

// Every command that reads the damaged file, each row in a fresh copy of
// the sample repository.
TEST_F(DumpFileBounds, EachCommandGivesTheDamagedDumpsResultInBoundedMemory)
{
    // A damaged descriptor: the listing and the info show the dump as such,
    // every other command stops at it.
    const auto damaged = [](const std::string& bound) {
        const std::string why = "is damaged: it holds more than " + bound;
        return std::vector<Outcome>{{Command::List, 0, why, ""},
                                    {Command::Info, 0, why, ""},
                                    {Command::Check, 152, why, ""},
                                    {Command::Content, 152, why, ""},
                                    {Command::Export, 152, why, ""}};
    };
    const std::string resultBytes(40u << 20, 'r');
    // The content listing stops at it even where an index of it was stored.
    const auto planted = [](const std::string& dumps, const std::string& descriptor) {
        Put(dumps + "/" + kDescriptor, descriptor);
        Put(dumps + "/" + kItems + "/object_index", "site\texample.com\n");
    };
    const Row rows[] = {
        {"descriptor over the size bound",
         [&](const std::string& dumps) { planted(dumps, OverBytes()); },
         damaged(std::to_string(orlax::kMaxDescriptorBytes) + " bytes")},
        {"descriptor over the node bound",
         [&](const std::string& dumps) {
             planted(dumps, Descriptor("nodes", EmptyElements(orlax::kMaxDescriptorNodes + 1)));
         },
         damaged(std::to_string(orlax::kMaxDescriptorNodes) + " nodes")},
        {"result item of 40 MB",
         [&](const std::string& dumps) { Put(dumps + "/" + kItems + "/dumpresult_finished", resultBytes); },
         {{Command::List, 0, "", ""}, {Command::Info, 0, "", ""}, {Command::Export, 0, "", ""}}},
        {"status item of no status",
         [](const std::string& dumps) { Put(dumps + "/" + kItems + "/status_X1", "x"); },
         {{Command::Check, 152, "Status item 'status_X1'", ""}, {Command::List, 0, "example.com", ""}}},
        {"props item that is a link",
         [](const std::string& dumps) { LinkItem(dumps, "props", std::string("GUID_") + kMarker); },
         {{Command::List, 0, "", kMarker}, {Command::Info, 1, "is damaged: it is no regular file", kMarker}}},
        {"status item that is a link",
         [](const std::string& dumps) { LinkItem(dumps, "status_OK", kMarker); },
         {{Command::Info, 0, "", kMarker}, {Command::List, 0, "", kMarker}}},
        {"result item that is a link",
         [](const std::string& dumps) { LinkItem(dumps, "dumpresult_finished", kMarker); },
         {{Command::Info, 0, "", kMarkerBase64}, {Command::Export, 1, "symbolic link", ""}}},
    };
    for (const Row& row : rows) {
        fs::remove_all(box.dumpsDir());
        fs::remove_all(box.path("session"));
        copySampleDumps(box);
        row.damage(box.dumpsDir());
        for (const Outcome& expected : row.outcomes) {
            SCOPED_TRACE(std::string(row.name) + ", " + NameOf(expected.command));
            const MeasuredRun r = Run(expected.command);
            EXPECT_EQ(expected.exitCode, r.exitCode) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
            EXPECT_LT(r.peakKiB, kResidentBoundKiB);
            const std::string shown = r.out + r.err;
            if (!expected.holds.empty()) {
                EXPECT_NE(std::string::npos, shown.find(expected.holds)) << shown.substr(0, 2000);
            }
            if (!expected.lacks.empty()) {
                EXPECT_EQ(std::string::npos, shown.find(expected.lacks)) << shown.substr(0, 2000);
                EXPECT_EQ(std::string::npos, log().find(expected.lacks));
            }
            // A result item is shown (in base64) up to its bound, never whole.
            if (row.name == std::string("result item of 40 MB") && expected.command == Command::Info) {
                const uintmax_t printed = fs::file_size(out / "stdout");
                EXPECT_GT(printed, orlax::kMaxItemTextBytes / 3 * 4);
                EXPECT_LT(printed, orlax::kMaxItemTextBytes / 3 * 4 + (1u << 20));
            }
        }
    }
}

// An archive whose descriptor is over a bound, or whose metadata holds a
// status item of no status, is a dump of the wrong format: refused before
// anything of it is placed.
TEST_F(DumpFileBounds, TheImportRefusesADamagedDumpBeforePlacingIt)
{
    // A dump of another domain beside which the import would place it.
    writeAt(box.dumpsDir(), "domains/a.test/backup_info_2401011200.xml", DomainDescriptor("a.test", ""));
    writeAt(box.dumpsDir(), "domains/a.test/.discovered/backup_info_2401011200/props",
            "GUID_d-a\ndump_full\nobjectid_a.test");
    const std::string props = "GUID_66666666-7777-8888-9999-000000000000\nobjectid_example.com";
    const struct {
        const char* name;
        std::string descriptor;
        std::string extraItem;
    } cases[] = {
        {"descriptor over the size bound", OverBytes(), ""},
        {"descriptor over the node bound", Descriptor("nodes", EmptyElements(orlax::kMaxDescriptorNodes + 1)), ""},
        {"status item of no status", Descriptor("sound", ""), "status_X1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DumpFiles files = {{"backup_info_2401021200.xml", c.descriptor},
                           {".discovered/backup_info_2401021200/props", props},
                           {"backup_example.com_vhost_2401021200.tgz", "vhost"}};
        if (!c.extraItem.empty())
            files.push_back({".discovered/backup_info_2401021200/" + c.extraItem, "x"});
        const std::string archive = PackDump(out, out / "dump.tar", files, false);
        ExpectImportRefusedAsWrongFormat(archive, box.dumpsDir(), out / "stdout", kResidentBoundKiB);
    }
}

// The panel's largest descriptor: a server dump of 10,000 domains, each
// with its content, stays within the bounds and works as before.
TEST_F(DumpFileBounds, AServerDumpOfTenThousandDomainsStillWorks)
{
    const std::string dumps = box.dumpsDir();
    std::string domains;
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "domain" + std::to_string(i) + ".example.com";
        domains += "    <domain guid=\"" + std::to_string(100000 + i) + "-aaaa-bbbb-cccc-000000000000\" name=\"" +
                   name + "\">\n      <cid path=\"content\" type=\"vhost\">\n"
                          "        <content-file>backup_vhost_2401011200.tgz</content-file>\n      </cid>\n"
                          "    </domain>\n";
    }
    const std::string descriptor =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
        "  <dump-info>\n    <description>Server</description>\n  </dump-info>\n"
        "  <admin guid=\"00000000-0000-0000-0000-000000000001\" name=\"root-admin\">\n" + domains +
        "  </admin>\n</migration-dump>\n";
    ASSERT_LT(descriptor.size(), orlax::kMaxDescriptorBytes / 2);
    writeAt(dumps, "backup_info_2401011200.xml", descriptor);
    writeAt(dumps, ".discovered/backup_info_2401011200/props",
            "GUID_00000000-0000-0000-0000-000000000001\ndump_full\nobjectid_admin");
    writeAt(dumps, "content/backup_vhost_2401011200.tgz", "vhost");
    writeAt(dumps, ".discovered/00000000-0000-0000-0000-000000000001_admin", "");

    const std::string session = "--session-path=" + box.path("session");
    const MeasuredRun listed = RunMeasured({session, "--get-dump-list"}, out / "list");
    EXPECT_EQ(0, listed.exitCode);
    EXPECT_NE(std::string::npos, listed.out.find("dump-status=\"OK\"")) << listed.out;
    EXPECT_LT(listed.peakKiB, kResidentBoundKiB);
    fs::remove_all(dumps + "/.discovered/backup_info_2401011200/status_OK");

    const MeasuredRun checked = RunMeasured(
        {session, "--check-dump", "--dump-file-specification=" + dumps + "/backup_info_2401011200.xml"}, out / "check");
    EXPECT_EQ(0, checked.exitCode) << checked.out;
    EXPECT_LT(checked.peakKiB, kResidentBoundKiB);

    fs::create_directories(out / "exported");
    const MeasuredRun exported =
        RunMeasured({session, "--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                     "--dump-file-specification=" + (out / "exported") + "/server.tar"},
                    out / "export");
    ASSERT_EQ(0, exported.exitCode) << exported.out;
    EXPECT_LT(exported.peakKiB, kResidentBoundKiB);

    // Into an empty repository.
    fs::remove_all(dumps);
    fs::create_directories(dumps);
    const MeasuredRun imported = RunMeasured(
        {session, "--import-file-as-dump", "--dump-file-specification=" + (out / "exported") + "/server.tar"},
        out / "import");
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    EXPECT_LT(imported.peakKiB, kResidentBoundKiB);
    EXPECT_EQ(descriptor, readFile(dumps + "/backup_info_2401011200.xml"));
}
