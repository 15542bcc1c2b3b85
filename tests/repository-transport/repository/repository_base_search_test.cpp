// Incremental base search over a repository whose listing and descriptor
// reads are canned: each case is a set of stored dumps, newest or oldest in
// any order, and the dump expected as the base (or none).
#include "repository-transport/repository/repository.h"
#include "tests/support/recording_log.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <map>

using namespace orlax;

namespace {

// The defaults describe a dump that the search accepts for prefix "d1", type "domain", object "d1"
// and GUID "G1", so a case spells out just the property it is about. The path is both what the
// listings return and the key under which the info is looked up, so it has to be unique within a
// case.
struct Dump {
    std::string path;           // descriptor (structured) or first volume (packed)
    bool good = true;           // validation status
    // Not the opposite of an increment: the increments in the table keep this true. Set to false,
    // it makes the search reject the dump as the vendor's.
    bool full = true;           // the info's full flag
    // Text rather than a bool, because the empty string is a case of its own: like "false", it
    // must rule the dump out.
    std::string content = "true";
    std::string version = "12.5.30";
    std::string guid = "G1";
    std::string objectName = "d1";
    // Stamps of the dumps an increment builds on, the full dump first: an increment on top of
    // another one has {"1201011230", "1201021230"}.
    std::list<std::string> related;
    std::string headerPath;     // fullName2 of a packed dump
};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a dump at the root such as
// "server_info_1201011230.xml" comes back whole.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// tRepository with its listing and info reads answered from `dumps`.
class CannedRepository : public tRepository {
public:
    // In the initializer the inner name is the parameter, which is moved into the member of the
    // same name. The base class still gets a real directory, although the reads the search makes
    // are overridden below.
    CannedRepository(const std::string& dir, std::vector<Dump> dumps)
        : tRepository(dir, "", "", false), dumps(std::move(dumps)) {}

    // Ignores the arguments and returns the whole table in its own order, so leaving out foreign
    // names and finding the newest dump is up to the search under test.
    std::list<FileInfo> FindObjectDumpDirs(const std::string&, const std::string&, const std::string&,
                                           std::vector<std::string>&, bool*) override
    {
        std::list<FileInfo> files;
        for (const Dump& dump : dumps)
            files.push_back(File(dump.path));
        return files;
    }
    // The packed counterpart, which also insists that the search asks for the root without a
    // pattern. Each dump becomes a group of two volumes, for example "a.tar" and "a.tar1".
    std::list<ArchiveGroup> ListDumpFiles(const std::string& dir, const std::string& pattern, uint64_t*) override
    {
        EXPECT_EQ("", dir);
        EXPECT_EQ("", pattern);
        std::list<ArchiveGroup> groups;
        for (const Dump& dump : dumps)
            groups.push_back(ArchiveGroup{File(dump.path), File(dump.path + "1")});
        return groups;
    }
    BackupInfo GetBackupInfo(const std::string& descriptor, bool checkSignature) override
    {
        EXPECT_FALSE(checkSignature);
        return Info(descriptor);
    }
    // The flags say that the descriptor is still inside the archive and that the header has been
    // read. Two volumes are the number ListDumpFiles puts in a group, so a search that passed on
    // just the first volume would fail here.
    BackupInfo GetPackedBackupInfoFromFile(const std::string& archive, bool descriptorNotExtracted,
                                           bool headerNotRead, const std::list<FileInfo>& volumes) override
    {
        EXPECT_TRUE(descriptorNotExtracted);
        EXPECT_FALSE(headerNotRead);
        EXPECT_EQ(2u, volumes.size());
        return Info(archive);
    }

    std::vector<std::string> read; // paths whose info was read, in order

private:
    // Fills in name and path alone, so the search can tell a dump's age from nothing but the
    // stamps in its name.
    static FileInfo File(const std::string& path)
    {
        FileInfo file;
        file.name = BaseName(path);
        file.path = path;
        return file;
    }
    // Serves both kinds of dump. A path that is not in the table fails the test, but ADD_FAILURE
    // does not leave the function, hence the empty info returned at the end.
    BackupInfo Info(const std::string& path)
    {
        // Recorded before the lookup, so the list shows each attempt to read, including one for an
        // unknown path.
        read.push_back(path);
        for (const Dump& dump : dumps) {
            if (dump.path != path)
                continue;
            BackupInfo info;
            SetBackupInfoPath(path, info);
            // Assigned after SetBackupInfoPath, so the canned header path stands whatever that
            // call stored here.
            info.fullName2 = dump.headerPath;
            info.isFull = dump.full;
            info.contentIncluded = dump.content;
            info.dumpOriginalVersion = dump.version;
            info.objectGuid = dump.guid;
            info.objectName = dump.objectName;
            info.relatedDumps = dump.related;
            if (!dump.good)
                info.validationResults = {ValidationResult(BackupStatus::CONTENT_ERROR, {}, "bad")};
            return info;
        }
        ADD_FAILURE() << "no such dump " << path;
        return BackupInfo();
    }

    std::vector<Dump> dumps;
};

Dump D(const std::string& path) { Dump d; d.path = path; return d; }
// The change is applied to a dump that already has the defaults, so a lambda names only what
// differs.
template <class F>
Dump D(const std::string& path, F change) { Dump d = D(path); change(d); return d; }

// The cases are brace lists filled in member order: one that sets the last member must first
// repeat prefix, type, object name and flag, even where they equal the defaults.
struct Case {
    const char* title;
    std::vector<Dump> dumps;
    std::string expected; // path of the base, "" for none
    std::string prefix = "d1";
    std::string type = "domain";
    std::string objectName = "d1";
    bool structured = true;
    // Text to be found somewhere in the log; null skips the check.
    const char* logged = nullptr;
};

const std::string kDir = "domains/d1/";

std::vector<Case> Cases()
{
    const auto bad = [](Dump& d) { d.good = false; };
    // Dumps that must not count as candidates are mostly newer and bad. A bad full dump ends the
    // search, so if "d2_info_1209011230.xml" were wrongly taken for prefix "d1", no base would be
    // found and the case would fail, where a good decoy could fail only by being chosen.
    std::vector<Case> cases = {
        {"newest full dump with a bad status ends the search",
         {D(kDir + "d1_info_1201011230.xml"), D(kDir + "d1_info_1202011230.xml", bad)}, "",
         "d1", "domain", "d1", true, "  the dump has errors, which are incompatible with incremental backup"},
        {"bad increment is passed over",
         {D(kDir + "d1_info_1201011230.xml"),
          D(kDir + "d1_info_1201011230_1201021230.xml", [&](Dump& d) { bad(d); d.related = {"1201011230"}; })},
         kDir + "d1_info_1201011230.xml"},
        {"good increment with its chain present is the base",
         {D(kDir + "d1_info_1201011230.xml"),
          D(kDir + "d1_info_1201011230_1201021230.xml", [](Dump& d) { d.related = {"1201011230"}; }),
          D(kDir + "d1_info_1201011230_1201031230.xml",
            [](Dump& d) { d.related = {"1201011230", "1201021230"}; })},
         kDir + "d1_info_1201011230_1201031230.xml"},
        {"increment whose full dump is gone: integrity constraint, no further look",
         {D(kDir + "d1_info_1112011230.xml"),
          D(kDir + "d1_info_1201011230_1201021230.xml", [](Dump& d) { d.related = {"1201011230"}; })},
         "", "d1", "domain", "d1", true, "related dump with ID '1201011230' does not found"},
        {"a related dump of another object's prefix does not count",
         {D(kDir + "d10_info_1201011230.xml"),
          D(kDir + "d1_info_1201011230_1201021230.xml", [](Dump& d) { d.related = {"1201011230"}; })},
         "", "d1", "domain", "d1", true, "integrity constraint"},
        {"version 12.0 is never a base, 12.1 is",
         {D(kDir + "d1_info_1201011230.xml", [](Dump& d) { d.version = "12.1"; }),
          D(kDir + "d1_info_1202011230.xml", [](Dump& d) { d.version = "12.0.18"; })},
         kDir + "d1_info_1201011230.xml", "d1", "domain", "d1", true, "the dump has version '12.0.18'"},
        {"an empty version is never a base",
         {D(kDir + "d1_info_1202011230.xml", [](Dump& d) { d.version = ""; })}, ""},
        {"content not included, false or empty",
         {D(kDir + "d1_info_1201011230.xml", [](Dump& d) { d.content = ""; }),
          D(kDir + "d1_info_1202011230.xml", [](Dump& d) { d.content = "false"; })},
         "", "d1", "domain", "d1", true, "  the dump is a configuration only dump"},
        {"a dump not marked full belongs to the vendor",
         {D(kDir + "d1_info_1201011230.xml", [](Dump& d) { d.full = false; })}, "",
         "d1", "domain", "d1", true, "the dump belongs to vendor"},
        {"another GUID or object name is passed over",
         {D(kDir + "d1_info_1201011230.xml"), D(kDir + "d1_info_1202011230.xml", [](Dump& d) { d.guid = "G2"; }),
          D(kDir + "d1_info_1203011230.xml", [](Dump& d) { d.objectName = "d2"; })},
         kDir + "d1_info_1201011230.xml", "d1", "domain", "d1", true,
         "  the dump object GUID 'G2' does not match requested GUID 'G1'"},
        {"names of other prefixes and malformed names are not candidates",
         {D(kDir + "d1_info_1201011230.xml"), D(kDir + "d2_info_1209011230.xml", bad),
          D(kDir + "d1_info_120901123.xml", bad), D(kDir + "d1_info_1209011230.xml.bak", bad)},
         kDir + "d1_info_1201011230.xml"},
        {"the prefix is literal: '.' and '+' match only themselves",
         {D(kDir + "d.1+_info_1201011230.xml"), D(kDir + "dx1_info_1209011230.xml", bad),
          D(kDir + "d.11_info_1209011230.xml", bad)},
         kDir + "d.1+_info_1201011230.xml", "d.1+"},
        {"empty prefix accepts any prefix without '_'",
         {D(kDir + "a_b_info_1209011230.xml", bad), D(kDir + "xyz_info_1201011230.xml")},
         kDir + "xyz_info_1201011230.xml", ""},
        {"a descriptor outside a group directory does not match the path pattern",
         {D("d1_info_1201011230.xml")}, "", "d1", "domain", "d1", true, "  dump path does not match the pattern"},
        {"server dump at the root",
         {D("server_info_1201011230.xml", [](Dump& d) { d.objectName = "admin"; d.guid = "other"; })},
         "server_info_1201011230.xml", "server", "server", ""},
        {"server dump in a subdirectory does not match the server path pattern",
         {D("sub/server_info_1201011230.xml", [](Dump& d) { d.objectName = "admin"; })}, "", "server", "server",
         "", true, "dump path does not match the pattern [^/\\\\]+_info_[^/\\\\]+\\.xml"},
    };

    // Packed dumps at the root: the dump path comes from the header.
    const std::string name50 = std::string(46, 'x') + ".com";
    // 46 letters and ".com" make 50 characters; the cut falls within the letters, so the archive
    // name shows 43 of them and nothing of ".com".
    const std::string cut43 = name50.substr(0, 43);
    // The search gets the full 50-character name while the archive carries the cut one. The
    // descriptor name in the header starts with "x", not "d1", and the dump is still the expected
    // base, so the prefix is matched against the archive's name.
    Case packed{"packed: a 50-character domain name shows only its first 43 characters",
                {D("d1_" + cut43 + "_1201011230.tar",
                   [&](Dump& d) { d.objectName = name50; d.headerPath = "domains/" + name50 + "/x_info_1201011230.xml"; }),
                 // newer and bad, but its name lacks the 43 characters: not a candidate
                 D("d1_" + std::string(42, 'x') + "_1202011230.tar",
                   [&](Dump& d) {
                       // The same object as requested, so the 42 letters in the file name are all
                       // that keeps this dump out. Were it accepted, its bad status would end the
                       // search without a base.
                       d.objectName = name50;
                       d.good = false;
                       d.headerPath = "domains/" + name50 + "/x_info_1202011230.xml";
                   })},
                "d1_" + cut43 + "_1201011230.tar", "d1", "domain", name50, false};
    cases.push_back(packed);
    Case packedInc{"packed: increment with its full dump present; a '.tgz' is no candidate",
                   {D("d1_d1_1201011230.tar", [](Dump& d) { d.headerPath = "domains/d1/d1_info_1201011230.xml"; }),
                    D("d1_d1_1201011230_1201021230.tar",
                      [](Dump& d) {
                          // The stamp of the full dump, which the search has to find in the name
                          // of the archive "d1_d1_1201011230.tar".
                          d.related = {"1201011230"};
                          d.headerPath = "domains/d1/d1_info_1201011230_1201021230.xml";
                      }),
                    D("d1_d1_1201011230_1201031230.tgz", bad)},
                   "d1_d1_1201011230_1201021230.tar", "d1", "domain", "d1", false};
    cases.push_back(packedInc);
    return cases;
}

} // namespace

// Runs each case on a repository and a log of its own, so neither the reads nor the messages of
// one case can satisfy the next. The checks are non-fatal: a failing case does not hide those
// after it.
TEST(IncrementalBaseSearch, CasesOfTheTable)
{
    xrbtest::ScratchDir dir;
    for (const Case& c : Cases()) {
        // The cases share the same check lines, so the title is what tells which one failed.
        SCOPED_TRACE(c.title);
        CannedRepository repository(dir.path(), c.dumps);
        xrbtest::CapturedLog log;
        BackupInfo out;
        // A marker that shows whether a search without a result has left the caller's info alone.
        out.name = "untouched";
        // A server search passes an empty GUID and object name. The root server dump has GUID
        // "other" and object "admin" and is still expected as the base, so empty values must not
        // be compared.
        const bool found = FindIncrementalBase(repository, c.prefix, c.type, c.objectName,
                                               c.type == "server" ? "" : "G1", c.structured, &out);
        EXPECT_EQ(!c.expected.empty(), found) << log.all();
        if (found) {
            EXPECT_EQ(c.expected, out.fullName);
            // The message must be a whole line with the exact path, unlike the optional text
            // below, which may be part of a line.
            EXPECT_TRUE(log.hasLine("Base for incremental backup is '" + c.expected + "'")) << log.all();
        } else {
            EXPECT_EQ("untouched", out.name);
        }
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.all();
        }
    }
}

// The newest dump stands in the middle of the listing, so the search must order by stamp:
// 1203011230 comes first, is full and bad, and ends it although two good dumps are older.
TEST(IncrementalBaseSearch, BadFullDumpEndsTheSearchWithoutReadingOlderDumps)
{
    xrbtest::ScratchDir dir;
    CannedRepository repository(dir.path(), {D(kDir + "d1_info_1201011230.xml"),
                                             D(kDir + "d1_info_1203011230.xml", [](Dump& d) { d.good = false; }),
                                             D(kDir + "d1_info_1202011230.xml")});
    BackupInfo out;
    EXPECT_FALSE(FindIncrementalBase(repository, "d1", "domain", "d1", "G1", true, &out));
    // Comparing the whole list proves both that the newest dump was read once and that neither
    // older one was touched; the false result alone would not show that.
    EXPECT_EQ(std::vector<std::string>{kDir + "d1_info_1203011230.xml"}, repository.read);
}
