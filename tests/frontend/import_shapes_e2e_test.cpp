// Every shape of dump the panel writes, exported by the built binary and
// imported again, into an empty repository and beside dumps already there,
// on a machine without the locale the tools are given; and the near-misses
// of those shapes (look-alike names, other cuts, other spellings, temporary
// names, a case variant of a present dump's name), each refused as a dump
// of a wrong format with every earlier file kept byte for byte.
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/env_scope.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const std::string kU = "\xc3\xbc"; // u with diaeresis

// The locale variables of one run; a null value unsets the variable.
struct Locale {
    const char* what;
    const char* lang;
    const char* all;
};

// None of them is en_US.UTF-8, which this machine lacks like a minimal system.
const Locale kLocales[] = {
    {"LANG and LC_ALL unset", nullptr, nullptr},
    {"LANG=C", "C", nullptr},
    {"LC_ALL=C.UTF-8", nullptr, "C.UTF-8"},
    {"LANG naming a locale not installed", "xx_NO.SUCH", nullptr},
    {"LANG=en_US.UTF-8, not installed", "en_US.UTF-8", nullptr},
};

// One dump as the panel lays it out: its descriptor "<files>_info_<stamp>.xml"
// in its object directory, a content file, its props and the GUID index entry.
struct PanelDump {
    const char* what;
    std::string dir;     // in the panel's repository; "" for the server
    std::string element; // "admin", "reseller", "client", "domain"
    std::string name;    // the object's name in the descriptor
    std::string guid;
    std::string id;    // the object id of its props and directory
    std::string files; // the file names' part before the stamps
    std::string stamp; // "<stamp 1>" or "<stamp 1>_<stamp 2>"
    std::string size;  // of its props
    std::string placed; // the directory an import places it in
    std::string splitSize;

    std::string descriptorName() const { return files + "_info_" + stamp + ".xml"; }
    std::string contentName() const { return "content/" + files + "_vhost_" + stamp + ".tgz"; }
    std::string propsPath() const { return ".discovered/" + files + "_info_" + stamp + "/props"; }
    std::string placedDescriptor() const { return placed.empty() ? descriptorName() : placed + "/" + descriptorName(); }
    std::string type() const { return element == "admin" ? "server" : element; }
};

std::string Descriptor(const PanelDump& dump, const std::string& children = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
           "  <dump-info>\n    <description>" + std::string(dump.what) + "</description>\n  </dump-info>\n"
           "  <" + dump.element + " guid=\"" + dump.guid + "\" name=\"" + dump.name + "\">\n"
           "    <cid path=\"content\" type=\"vhost\">\n"
           "      <content-file>" + dump.files + "_vhost_" + dump.stamp + ".tgz</content-file>\n"
           "    </cid>\n" + children +
           "  </" + dump.element + ">\n"
           "</migration-dump>\n";
}

// Writes dump into the repository root as the panel does.
void WritePanelDump(const std::string& root, const PanelDump& dump, const std::string& children = "")
{
    const std::string dir = dump.dir.empty() ? root : root + "/" + dump.dir;
    writeAt(dir, dump.descriptorName(), Descriptor(dump, children));
    writeAt(dir, dump.contentName(), "content of " + dump.id + " " + dump.stamp);
    writeAt(dir, dump.propsPath(),
            "GUID_" + dump.guid + "\ndump_full\nobjectid_" + dump.id + "\nowner_\nownertype_\nsize_" + dump.size);
    writeAt(root, ".discovered/" + dump.guid + "_" + dump.id, "");
}

const char kGuid[] = "6b1e2c3d-0a1b-4c2d-8e3f-0123456789ab";

std::string Guid(int n)
{
    return "6b1e2c3d-0a1b-4c2d-8e3f-0000000000" + std::to_string(10 + n);
}

// 36 characters whose ASCII form has 58: the panel cuts that form.
const std::string kLongIdn = kU + "ber\xc3\xa4lles.b" + kU + "cher-m" + kU + "ller.k\xc3\xb6ln.example";
const std::string kLongIdnAscii = "xn--berlles-7wa6s.xn--bcher-mller-thbg.xn--kln-sna.example";
const std::string kLongDomain = std::string(46, 'l') + ".example"; // 54 characters
const std::string kLongClient = "customer-with-a-long-login"; // 26 characters

std::vector<PanelDump> PanelShapes()
{
    return {
        {"reseller", "resellers/r1", "reseller", "r1", Guid(1), "r1", "backup", "2401011200", "4096", "resellers/r1", ""},
        {"client nested under its reseller", "resellers/r1/clients/c1", "client", "c1", Guid(2), "c1", "backup",
         "2401011201", "4096", "clients/c1", ""},
        {"client with a cut name", "clients/" + kLongClient.substr(0, 21) + "_1", "client", kLongClient, Guid(3),
         kLongClient.substr(0, 21) + "_1", "backup", "2401011202", "4096", "clients/" + kLongClient.substr(0, 21) + "_1",
         ""},
        {"domain nested under its client", "resellers/r1/clients/c1/domains/d1.test", "domain", "d1.test", Guid(4),
         "d1.test", "backup", "2401011203", "4096", "domains/d1.test", ""},
        {"domain with a cut name", "domains/" + kLongDomain.substr(0, 43) + "_1", "domain", kLongDomain, Guid(5),
         kLongDomain.substr(0, 43) + "_1", "backup", "2401011204", "4096",
         "domains/" + kLongDomain.substr(0, 43) + "_1", ""},
        {"IDN domain", "domains/xn--bcher-kva.example", "domain", "b" + kU + "cher.example", Guid(6),
         "xn--bcher-kva.example", "backup", "2401011205", "4096", "domains/xn--bcher-kva.example", ""},
        {"IDN domain with its name in its file names", "domains/xn--mller-kva.example", "domain",
         "m" + kU + "ller.example", Guid(7), "xn--mller-kva.example", "backup_m" + kU + "ller.example", "2401011206",
         "4096", "domains/xn--mller-kva.example", ""},
        {"long IDN domain with its ASCII form cut", "domains/" + kLongIdnAscii.substr(0, 43) + "_1", "domain", kLongIdn,
         Guid(8), kLongIdnAscii.substr(0, 43) + "_1", "backup", "2401011207", "4096",
         "domains/" + kLongIdnAscii.substr(0, 43) + "_1", ""},
        {"domain in mixed case", "domains/mixed-case.example", "domain", "Mixed-Case.Example", Guid(9),
         "mixed-case.example", "backup", "2401011208", "4096", "domains/mixed-case.example", ""},
        {"GUID in braces and upper case", "domains/braces.example", "domain", "braces.example",
         "{6B1E2C3D-0A1B-4C2D-8E3F-0123456789AB}", "braces.example", "backup", "2401011209", "4096",
         "domains/braces.example", ""},
        {"size not learnt", "domains/nosize.example", "domain", "nosize.example", Guid(10), "nosize.example", "backup",
         "2401011210", "-1", "domains/nosize.example", ""},
        {"split into volumes", "domains/split.example", "domain", "split.example", Guid(11), "split.example",
         "backup", "2401011211", "4096", "domains/split.example", "1024"},
        {"full dump of an increment", "domains/inc.example", "domain", "inc.example", Guid(12), "inc.example",
         "backup", "2401011212", "4096", "domains/inc.example", ""},
        {"increment", "domains/inc.example", "domain", "inc.example", Guid(12), "inc.example", "backup",
         "2401011212_2401021212", "4096", "domains/inc.example", "512"},
    };
}

class ImportShapes : public ::testing::Test {
protected:
    RunResult run(const Locale& locale, const std::vector<std::string>& args)
    {
        const xrbtest::EnvScope scope({{"LANG", locale.lang}, {"LC_ALL", locale.all}});
        std::vector<std::string> all{"--session-path=" + sandbox.path("session")};
        all.insert(all.end(), args.begin(), args.end());
        return runXrbRas(all);
    }

    // Exports the dump; the path of its first volume.
    std::string exportDump(const Locale& locale, const PanelDump& dump, const std::string& name)
    {
        const std::string target = exchange / name;
        fs::create_directories(target);
        std::vector<std::string> args{"--export-dump-as-file",
                                      "--dump-specification=" + (dump.dir.empty() ? "" : dump.dir + "/") +
                                          dump.descriptorName(),
                                      "--dump-file-specification=" + target + "/"};
        if (!dump.splitSize.empty())
            args.push_back("--split-size=" + dump.splitSize);
        const RunResult exported = run(locale, args);
        EXPECT_EQ(0, exported.exitCode) << dump.what << ": " << exported.out << exported.err;
        std::vector<std::string> printed;
        boost::split(printed, boost::trim_copy(exported.out), boost::is_any_of("\n"));
        return target + "/" + fs::path(printed.front()).filename().string();
    }

    RunResult importDump(const Locale& locale, const std::string& archive)
    {
        return run(locale, {"--import-file-as-dump", "--dump-file-specification=" + archive});
    }

    // An empty dumps directory; the old one, when kept, moves to keptAs.
    void emptyDumps(const std::string& keptAs = "")
    {
        if (keptAs.empty())
            fs::remove_all(sandbox.dumpsDir());
        else
            fs::rename(sandbox.dumpsDir(), keptAs);
        fs::create_directories(sandbox.dumpsDir());
    }

    Sandbox sandbox;
    ScratchDir exchange;
    ScratchDir work;
};

// Each shape is exported and imported under another of the locales, and
// again beside an older dump of its object and another object's dump of the
// same stamps, which keep every byte.
TEST_F(ImportShapes, EveryShapeThePanelWritesImportsBackInEveryLocale)
{
    const std::vector<PanelDump> shapes = PanelShapes();
    const std::string dumps = sandbox.dumpsDir();
    // A server dump with a domain dump of its own run nested below it.
    PanelDump server{"server with a nested domain", "", "admin", "admin", "00000000-0000-0000-0000-000000000001",
                     "admin", "backup", "2401011299", "-1", "", ""};
    PanelDump child{"domain of the server dump", "domains/child.example", "domain", "child.example", Guid(20),
                    "child.example", "backup", "2401011299", "-1", "domains/child.example", ""};
    WritePanelDump(dumps, server,
                   "    <domain guid=\"" + child.guid + "\" name=\"" + child.name + "\"/>\n");
    WritePanelDump(dumps, child);
    for (const PanelDump& dump : shapes)
        WritePanelDump(dumps, dump);
    std::vector<PanelDump> all{server};
    all.insert(all.end(), shapes.begin(), shapes.end());

    std::vector<std::string> archives;
    for (size_t i = 0; i < all.size(); ++i)
        archives.push_back(exportDump(kLocales[i % 5], all[i], "e" + std::to_string(i)));
    const std::string source = work / "source";
    emptyDumps(source);

    auto expectImported = [&](size_t i, const Locale& locale) {
        const PanelDump& dump = all[i];
        const RunResult imported = importDump(locale, archives[i]);
        EXPECT_EQ(0, imported.exitCode) << dump.what << ", " << locale.what << ": " << imported.out << imported.err;
        EXPECT_EQ(dump.placedDescriptor() + "\n", imported.out) << dump.what << ", " << locale.what;
        const std::string from = dump.dir.empty() ? source : source + "/" + dump.dir;
        const std::string to = dump.placed.empty() ? dumps : dumps + "/" + dump.placed;
        for (const std::string& file : {dump.descriptorName(), dump.contentName()})
            EXPECT_EQ(readFile(from + "/" + file), readFile(to + "/" + file)) << dump.what << ": " << file;
    };
    for (size_t i = 0; i < all.size(); ++i)
        expectImported(i, kLocales[(i + 1) % 5]);
    EXPECT_EQ(readFile(source + "/domains/child.example/" + child.descriptorName()),
              readFile(dumps + "/domains/child.example/" + child.descriptorName()));
    // The panel finds what came back by GUID and type.
    for (const PanelDump& dump : {all[5], all[8], all[9]}) {
        const RunResult listed = run(kLocales[0], {"--get-dump-list", "--type=" + dump.type(), "--guid=" + dump.guid});
        EXPECT_NE(std::string::npos, listed.out.find("fullname=\"" + dump.placedDescriptor() + "\"")) << dump.what
                                                                                                  << listed.out;
    }

    // Beside an older dump of each object and a bystander of the same stamps.
    emptyDumps();
    for (const PanelDump& dump : all) {
        PanelDump older = dump;
        older.dir = dump.placed;
        older.stamp = "2312011200";
        WritePanelDump(dumps, older);
    }
    for (const PanelDump& dump : all) {
        PanelDump bystander{"bystander", "domains/bystander.example", "domain", "bystander.example", Guid(30),
                            "bystander.example", "backup", dump.stamp, "4096", "", ""};
        WritePanelDump(dumps, bystander);
    }
    const TreeListing before = ListTree(dumps);
    for (size_t i = 0; i < all.size(); ++i)
        expectImported(i, kLocales[(i + 2) % 5]);
    const std::string difference = TreeDifference(before, ListTree(dumps));
    EXPECT_EQ(std::string::npos, difference.find("\n-")) << difference;
    EXPECT_NE('-', difference.empty() ? '+' : difference[0]) << difference;
}

// A dump that is almost one of those shapes, beside the objects it would
// pass for, is refused before anything is placed.
TEST_F(ImportShapes, NearMissesAreRefusedAndEveryFileStays)
{
    const std::string dumps = sandbox.dumpsDir();
    const PanelDump shop{"client shop_2", "clients/shop_2", "client", "shop-" + std::string(23, 'x'), Guid(1),
                         "shop_2", "backup", "2401011200", "4096", "", ""};
    const PanelDump example{"domain example.com", "domains/example.com", "domain", "example.com", kGuid,
                            "example.com", "backup", "2401011200", "4096", "", ""};
    const PanelDump idn{"IDN domain", "domains/xn--bcher-kva.example", "domain", "b" + kU + "cher.example", Guid(2),
                        "xn--bcher-kva.example", "backup", "2401011200", "4096", "", ""};
    const PanelDump oldNamed{"domain with its name in its file names", "domains/named.example", "domain",
                             "named.example", Guid(3), "named.example", "backup_named.example", "2401011200", "4096",
                             "", ""};
    for (const PanelDump& present : {shop, example, idn, oldNamed})
        WritePanelDump(dumps, present);

    // The archive of a dump of the object name with the object id, laid out
    // as an export packs it, its header naming the id's directory.
    auto archive = [&](const PanelDump& dump, const std::string& extraName = "") {
        const std::string header = std::string(dump.type() == "client" ? "clients/" : "domains/") + dump.id + "/" +
                                   dump.descriptorName();
        DumpFiles files{{"dump-header",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header><dump-info name=\"" +
                             dump.descriptorName() + "\" fullname=\"" + header +
                             "\" isFull=\"true\" size=\"0\" dump-original-version=\"12.5\"/>"
                             "<content-index length=\"0\"/></dump-header>"},
                        {"dump-index", ""},
                        {dump.descriptorName(), Descriptor(dump)},
                        {dump.propsPath(), "GUID_" + dump.guid + "\ndump_full\nobjectid_" + dump.id},
                        {dump.contentName(), "hostile"}};
        if (!extraName.empty())
            files.push_back({extraName, "left behind"});
        return PackDump(work, exchange / "dump.tar", files, true);
    };
    auto like = [](PanelDump dump, const std::string& name, const std::string& id, const std::string& stamp) {
        dump.name = name;
        dump.id = id;
        dump.stamp = stamp;
        return dump;
    };
    const struct {
        const char* what;
        PanelDump dump;
        std::string extraName;
        const char* refusal;
    } cases[] = {
        {"another client's cut id for a long name of the same start",
         like(shop, "shop" + std::string(23, 'a'), "shop_2", "2401021200"), "", "Object id 'shop_2'"},
        {"full-width letter", like(example, "\xef\xbd\x85xample.com", "example.com", "2401021200"), "", "Object id"},
        {"ideographic full stop", like(example, "example\xe3\x80\x82" "com", "example.com", "2401021200"), "",
         "Object id"},
        {"soft hyphen", like(example, "exam\xc2\xad" "ple.com", "example.com", "2401021200"), "", "Object id"},
        {"upper-case id, same GUID and label", like(example, "example.com", "EXAMPLE.COM", "2401011200"), "",
         "another spelling"},
        {"upper-case ASCII form of an IDN", like(idn, idn.name, "XN--BCHER-KVA.example", "2401021200"), "",
         "another spelling"},
        {"Unicode form of a present IDN's id", like(idn, idn.name, idn.name, "2401021200"), "", "another spelling"},
        {"a run directory of an import", like(example, "example.com", "example.com", "2401021200"),
         "repo_transport_tmp_1_x/backup_vhost_2401021200.tgz", "temporary name"},
        {"a sync's staging directory", like(example, "example.com", "example.com", "2401021200"),
         "sync_staging_1/backup_vhost_2401021200.tgz", "temporary name"},
        {"a part file's name", like(example, "example.com", "example.com", "2401021200"),
         "content/.backup_vhost_2401021200.tgz.part.1_2/backup_vhost_2401021200.tgz", "temporary name"},
        {"case variant of a present dump's name",
         [&] {
             PanelDump variant = oldNamed;
             variant.files = "backup_Named.example";
             return variant;
         }(),
         "", "cannot be told from the dump"},
    };
    const TreeListing before = ListTree(dumps);
    for (const auto& c : cases) {
        const RunResult imported = importDump(kLocales[0], archive(c.dump, c.extraName));
        EXPECT_EQ(orlax::ExitCheckFailed, imported.exitCode) << c.what << ": " << imported.out << imported.err;
        // No result line: nothing was imported.
        EXPECT_EQ(std::string::npos, imported.out.find(".xml\n")) << c.what << ": " << imported.out;
        EXPECT_NE(std::string::npos, (imported.out + imported.err).find(c.refusal))
            << c.what << ": " << imported.out << imported.err;
        EXPECT_EQ("", TreeDifference(before, ListTree(dumps))) << c.what;
    }
}

} // namespace
