// Dump listing on a local directory and on an FTP server: which dumps of an
// object are found, how dumps of other objects and dumps inside other dumps
// are told apart, which packed dumps a directory offers, and the orderings
// and selections the rotation builds on.
#include "tests/repository-transport/repository_storage.h"
#include "tests/repository-transport/repository/dump_fixtures.h"
#include "tests/support/recording_log.h"
#include "tests/support/standins.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::StorageKind;

namespace {

// The two GUIDs differ in their last four digits alone, so a comparison that stopped short would
// take the dumps of one object for those of the other.
const std::string kGuid = "66666666-7777-8888-9999-000000000000";
const std::string kOtherGuid = "66666666-7777-8888-9999-00000000aaaa";

// Keeps the order of the listing, so a comparison with its result checks the order of the dumps as
// well as which ones are there.
std::vector<std::string> FullNames(const std::list<BackupInfo>& dumps)
{
    std::vector<std::string> names;
    for (const BackupInfo& info : dumps)
        names.push_back(info.fullName);
    return names;
}

// The helpers write straight below root(), while the checks go through repo. On a remote storage
// the repository is thus not told about a file that a test adds or changes between two listings.
class RepositoryListingTest : public xrbtest::RepositoryStorageTest {
protected:
    // A dump of object (guid, objectId) at rel with its props.
    void dump(const std::string& rel, const std::string& guid, const std::string& objectId,
              const std::string& type = "domain")
    {
        // The descriptor and the props get the same guid and objectId, so the two records agree.
        // The name and the directory come from rel alone, which lets a test put a dump of one
        // object into another object's directory.
        xrbtest::DumpFixture(root()).descriptor(rel, type, guid, objectId).props(rel, guid, objectId);
    }
    // The file is empty, as the pair is in its name, for example .discovered/GUID_example.com. It
    // lies in the .discovered directory of the root, not in the one beside the dumps.
    void index(const std::string& guid, const std::string& objectId) { write(".discovered/" + guid + "_" + objectId, ""); }
    std::vector<std::string> list(const std::string& type, const std::string& guid, const std::string& name,
                                  bool lightweight = true)
    {
        return FullNames(repo->ListBackups(type, guid, name, lightweight));
    }
    void objectExists(const std::string& line) { sandbox.write("usr/local/orx/standin/objprobe.objects", line + "\n"); }
    // One inner vector holds the arguments of one run of the probe. The runs add up over a test,
    // so a test that lists more than once has to compare counts.
    std::vector<std::vector<std::string>> probeCalls() const { return xrbtest::Standins(sandbox).calls("objprobe"); }
};

} // namespace

TEST_P(RepositoryListingTest, DumpOfAnotherGuidIsOfferedOnlyWhenItsObjectIsGone)
{
    index(kGuid, "example.com");
    // All three dumps share the directory and the object name example.com, so nothing but the GUID
    // tells p and q, of the other object, from r.
    dump("domains/example.com/p_info_2401011200.xml", kOtherGuid, "example.com");
    dump("domains/example.com/q_info_2401021200.xml", kOtherGuid, "example.com");
    dump("domains/example.com/r_info_2401031200.xml", kGuid, "example.com");
    const std::vector<std::string> all = {"domains/example.com/p_info_2401011200.xml",
                                          "domains/example.com/q_info_2401021200.xml",
                                          "domains/example.com/r_info_2401031200.xml"};

    // The probe prints "false": both dumps stay, and it ran once for the GUID.
    EXPECT_EQ(all, list("domain", kGuid, "example.com"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"--check-domain-exists", kOtherGuid}}), probeCalls());

    // A probe that fails prints nothing "true": they stay as well.
    xrbtest::Standins(sandbox).fail("objprobe", "3");
    EXPECT_EQ(all, list("domain", kGuid, "example.com"));

    xrbtest::Standins(sandbox).fail("objprobe", "");
    // The probe now knows the other GUID as a living domain, so p and q belong to it and r, which
    // is all[2], is what remains.
    objectExists("domain " + kOtherGuid);
    EXPECT_EQ(std::vector<std::string>{all[2]}, list("domain", kGuid, "example.com"));

    // "any" never offers another object's dump and never asks the probe.
    const size_t calls = probeCalls().size();
    EXPECT_EQ(std::vector<std::string>{all[2]}, list("any", kGuid, "example.com"));
    // Earlier listings have already run the probe, so the count is compared with the one taken
    // just before instead of with zero.
    EXPECT_EQ(calls, probeCalls().size());
}

TEST_P(RepositoryListingTest, OnlyGuidShapedValuesReachTheObjectProbe)
{
    index(kGuid, "example.com");
    // Both values start with a dash: passed on to the probe, they would read as options and not as
    // the value to look up.
    dump("domains/example.com/p_info_2401011200.xml", "--check-client-exists", "example.com");
    dump("domains/example.com/q_info_2401021200.xml", "-rf", "example.com");

    // Not a GUID: no object of the panel has it, so the dumps are offered.
    EXPECT_EQ((std::vector<std::string>{"domains/example.com/p_info_2401011200.xml",
                                        "domains/example.com/q_info_2401021200.xml"}),
              list("domain", kGuid, "example.com"));
    EXPECT_TRUE(probeCalls().empty());
}

TEST_P(RepositoryListingTest, ServerListingReadsOnlyDescriptorNamesOfTheRoot)
{
    index(kGuid, "example.com");
    dump("backup_info_2401011200.xml", "00000000-0000-0000-0000-000000000001", "admin", "admin");
    // From here on every file is something the server listing has to leave out: a packed dump of
    // the same stamp, a file that is no dump, a server dump one directory down and a domain's dump
    // in its usual place.
    write("backup_info_2401011200.tar", "packed");
    write("notes.txt", "n");
    dump("sub/backup_info_2401021200.xml", "00000000-0000-0000-0000-000000000001", "admin", "admin");
    dump("domains/example.com/p_info_2401011200.xml", kGuid, "example.com");

    const std::list<BackupInfo> dumps = repo->ListBackups("server", "", "", true);
    EXPECT_EQ(std::vector<std::string>{"backup_info_2401011200.xml"}, FullNames(dumps));
    // The descriptor was written with the type "admin", yet the dump is reported under the type
    // that was asked for.
    EXPECT_EQ("server", dumps.front().objectType);
    EXPECT_EQ("2401011200", dumps.front().GetCreationDate());
}

TEST(RepositoryListingFtp, ServerListingListsNoSubdirectory)
{
    xrbtest::Sandbox sandbox;
    // The cache is cleared through the class and not through a repository, so what it holds can
    // outlast the repository that filled it. Starting empty makes this listing go to the server,
    // whose commands are checked below.
    tRepositoryFtp::ClearListingCache();
    xrbtest::FtpServer server;
    xrbtest::DumpFixture(server.root())
        .descriptor("backup_info_2401011200.xml", "admin", "00000000-0000-0000-0000-000000000001", "admin")
        .descriptor("sub/deeper/backup_info_2401021200.xml", "admin", "00000000-0000-0000-0000-000000000001", "admin");
    std::unique_ptr<tRepository> repo(CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()),
                                                       "secret", true));
    EXPECT_EQ(std::vector<std::string>{"backup_info_2401011200.xml"}, FullNames(repo->ListBackups("server", "", "", true)));
    // The result alone could hide a directory that was read and then filtered out. Any command
    // that enters or lists sub/deeper has to name "sub" first, so looking for that word catches
    // it.
    for (const std::string& command : server.commands())
        EXPECT_EQ(std::string::npos, command.find("sub")) << command;
}

TEST_P(RepositoryListingTest, DumpsInsideAnotherDumpFoldAwayOnlyWithoutAType)
{
    const std::string admin = "00000000-0000-0000-0000-000000000001";
    index(admin, "admin");
    index("11111111-2222-3333-4444-555555555555", "john");
    index("11111111-2222-3333-4444-000000000000", "jo");
    index(kGuid, "example.com");
    // One server run: the client's dump lies inside the server's.
    dump("backup_info_2401011200.xml", admin, "admin", "admin");
    // It has the prefix "backup" and the stamp 2401011200 of the server dump and lies in a
    // directory below it, which together make it a part of that dump.
    dump("clients/john/backup_john_info_2401011200.xml", "11111111-2222-3333-4444-555555555555", "john", "client");
    // Two clients of one run whose names share a beginning: siblings.
    dump("clients/jo/run_jo_info_2401021200.xml", "11111111-2222-3333-4444-000000000000", "jo", "client");
    // As text, "clients/john" begins with "clients/jo". A test for "lies inside" that compared
    // paths without the separating slash would fold this dump into jo's.
    dump("clients/john/run_john_info_2401021200.xml", "11111111-2222-3333-4444-555555555555", "john", "client");
    // A domain's own dump of the server run's stamp.
    dump("domains/example.com/backup_example.com_info_2401011200.xml", kGuid, "example.com");

    // Two of the five dumps are missing, john's and the domain's of the stamp 2401011200, both
    // folded into the server dump. The two of 2401021200 stay, as no dump of that run lies above
    // them.
    EXPECT_EQ((std::vector<std::string>{"backup_info_2401011200.xml", "clients/jo/run_jo_info_2401021200.xml",
                                        "clients/john/run_john_info_2401021200.xml"}),
              list("", "", ""));
    // "any" lists every one of them.
    EXPECT_EQ((std::vector<std::string>{"backup_info_2401011200.xml", "clients/jo/run_jo_info_2401021200.xml",
                                        "clients/john/backup_john_info_2401011200.xml",
                                        "clients/john/run_john_info_2401021200.xml",
                                        "domains/example.com/backup_example.com_info_2401011200.xml"}),
              list("any", "", ""));
}

TEST_P(RepositoryListingTest, MalformedDescriptorNameIsDroppedOnlyWithoutAType)
{
    index(kGuid, "example.com");
    // The stamp has one digit where the other names have ten, while the descriptor and the props
    // are as sound as those of the next dump. The name is therefore the one thing that can get it
    // dropped.
    dump("domains/example.com/a_info_1.xml", kGuid, "example.com");
    dump("domains/example.com/p_info_2401011200.xml", kGuid, "example.com");

    xrbtest::CapturedLog log;
    EXPECT_EQ(std::vector<std::string>{"domains/example.com/p_info_2401011200.xml"}, list("", kGuid, "example.com"));
    EXPECT_TRUE(log.hasLine("dump name is malformed")) << log.all();
    const std::vector<std::string> both = {"domains/example.com/a_info_1.xml",
                                           "domains/example.com/p_info_2401011200.xml"};
    EXPECT_EQ(both, list("domain", kGuid, "example.com"));
    EXPECT_EQ(both, list("any", kGuid, "example.com"));
}

TEST_P(RepositoryListingTest, OneBrokenDumpNeverHidesTheOthers)
{
    index(kGuid, "example.com");
    dump("domains/example.com/good_info_2401011200.xml", kGuid, "example.com");
    dump("domains/example.com/badxml_info_2401021200.xml", kGuid, "example.com");
    // Overwrites the descriptor just written with XML that breaks off inside the first tag. The
    // props of this dump stay intact, so the descriptor alone is at fault.
    write("domains/example.com/badxml_info_2401021200.xml", "<migration-dump dump-version=");
    dump("domains/example.com/badprops_info_2401031200.xml", kGuid, "example.com");
    boost::filesystem::remove(root() + "/domains/example.com/.discovered/badprops_info_2401031200/props");
    // Writing props/x turns props into a directory, so the record is there but cannot be read as a
    // file. With the removal alone it would merely be missing, which is another case.
    write("domains/example.com/.discovered/badprops_info_2401031200/props/x", "a directory where props should be");

    xrbtest::CapturedLog log;
    const std::list<BackupInfo> dumps = repo->ListBackups("domain", kGuid, "example.com", false);
    // The dump whose store record cannot be read is left out with a log
    // line; whatever becomes of the broken descriptor, the good dump stays.
    const std::vector<std::string> names = FullNames(dumps);
    // The names are searched instead of compared as a whole, because the test leaves open whether
    // the dump with the broken XML is listed.
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "domains/example.com/badprops_info_2401031200.xml"));
    EXPECT_TRUE(log.has("badprops_info_2401031200")) << log.all();
    // Has to be an ASSERT: back() on an empty list below would be undefined behaviour, and an
    // EXPECT would let the test run on into it.
    ASSERT_FALSE(dumps.empty());
    // The good dump has the oldest stamp and still comes last, since "good" sorts after "badxml".
    // It is therefore at the back whether or not the other one is listed.
    EXPECT_EQ("domains/example.com/good_info_2401011200.xml", dumps.back().fullName);
    EXPECT_TRUE(IsBackupStatusOk(dumps.back().validationResults));
}

TEST_P(RepositoryListingTest, FullListingReadsDescriptorsAndValidates)
{
    index(kGuid, "example.com");
    dump("domains/example.com/p_info_2401011200.xml", kGuid, "example.com");
    dump("domains/example.com/p_info_2401011200_2401021200.xml", kGuid, "example.com");

    const std::list<BackupInfo> dumps = repo->ListBackups("domain", kGuid, "example.com", false);
    ASSERT_EQ(2u, dumps.size());
    // The increment is the last one because '.' sorts before '_', which puts p_info_2401011200.xml
    // ahead of p_info_2401011200_2401021200.xml.
    const BackupInfo& increment = dumps.back();
    EXPECT_EQ("example.com", increment.objectName);
    EXPECT_EQ("panel", increment.dumpFormat);
    EXPECT_TRUE(increment.isIncremental);
    EXPECT_EQ("domains/example.com/p_info_2401011200.xml", increment.incrementBaseFullName);
    EXPECT_TRUE(IsBackupStatusOk(increment.validationResults));
    // This looks at the stored status of the full dump, as the checks above covered the increment.
    EXPECT_TRUE(storage->exists("domains/example.com/.discovered/p_info_2401011200/status_OK"));
}

TEST_P(RepositoryListingTest, LightweightListingLinksIncrementsToTheirBases)
{
    index(kGuid, "example.com");
    dump("domains/example.com/p_info_2401011200.xml", kGuid, "example.com");
    dump("domains/example.com/p_info_2401011200_2401021200.xml", kGuid, "example.com");
    // Shaped like an increment by its two stamps, but there is no q_info_2401011200.xml that it
    // could build on.
    dump("domains/example.com/q_info_2401011200_2401021200.xml", kGuid, "example.com");

    const std::list<BackupInfo> dumps = repo->ListBackups("domain", kGuid, "example.com", true);
    ASSERT_EQ(3u, dumps.size());
    auto it = dumps.begin();
    EXPECT_FALSE(it->isIncremental);
    ++it;
    EXPECT_EQ("domains/example.com/p_info_2401011200.xml", it->incrementBaseFullName);
    EXPECT_TRUE(it->isIncremental);
    ++it;
    // No base of its own: the next name up is taken, as the listing is sorted.
    EXPECT_EQ("domains/example.com/q_info_2401011200_2401021200.xml", it->incrementBaseFullName);
    EXPECT_FALSE(it->isIncremental);
    // The size is tested first, so that an empty vector fails the check instead of being indexed.
    EXPECT_TRUE(it->validationResults.size() == 1 && it->validationResults[0].status == BackupStatus::OK);
}

TEST_P(RepositoryListingTest, PackedDumpsOfADirectoryAndTheSkippedCount)
{
    // a.tar and its numbered volumes carry no stamp, so they do not follow the naming rule for
    // dumps; b_1201011230.tar does.
    for (const char* name : {"a.tar", "a.tar1", "a.tar2", "a.tar10", "b_1201011230.tar", "notes.txt"})
        write(std::string("dir/") + name, std::string(10, 'v'));
    uint64_t skipped = 0;
    std::list<ArchiveGroup> groups = repo->ListDumpFiles("dir", "", &skipped);
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ("b_1201011230.tar", groups.front().front().name);
    // a.tar and its three later volumes count as one skipped entry and notes.txt as the second, so
    // six files give one dump and a count of 2.
    EXPECT_EQ(2, skipped);
    // The counter is optional: with a null pointer the same dump is returned and nothing is
    // counted.
    EXPECT_EQ(1u, repo->ListDumpFiles("dir", "", nullptr).size());

    write("dir/b_1201011230.tar1", "v");
    write("dir/c_1201011230.tar", "v");
    write("dir/b_notes.txt", "v");
    // The three files were written past the repository, so an FTP listing of "dir" cached by the
    // calls above would not show them.
    tRepositoryFtp::ClearListingCache();
    // The directory now has five entries: the a.tar volumes, the b dump with its two volumes, the
    // c dump, notes.txt and b_notes.txt. Kept and skipped add up to 5 in every row. The pattern
    // b_.* fits b_notes.txt as well, but that name is no dump name, so one is kept and four are
    // skipped.
    const struct {
        // Patterns follow the basic regular expression syntax, where braces and parentheses are
        // special with a backslash before them and a plain '|' stands for itself.
        const char* pattern;
        std::vector<std::string> kept;
        uint64_t skipped;
    } cases[] = {
        {"b_.*", {"b_1201011230.tar"}, 4},
        {"[bc]_[0-9]\\{10\\}\\.tar", {"b_1201011230.tar", "c_1201011230.tar"}, 3},
        {"c.*|b.*", {}, 5},        // '|' is an ordinary character here
        {"notes.*|.*", {}, 5},     // a pattern never widens the naming rule
        {"a\\.tar", {}, 5},
    };
    for (const auto& c : cases) {
        // Reset for every row, so that a count left by the row before cannot make this one pass.
        skipped = 0;
        std::vector<std::string> kept;
        for (const ArchiveGroup& group : repo->ListDumpFiles("dir", c.pattern, &skipped))
            kept.push_back(group.front().name);
        EXPECT_EQ(c.kept, kept) << c.pattern;
        EXPECT_EQ(c.skipped, skipped) << c.pattern;
    }

    try {
        // The pattern is b_\( once the C++ escape is undone: it opens a group that is never
        // closed, so it cannot be compiled.
        repo->ListDumpFiles("dir", "b_\\(", nullptr);
        FAIL() << "a broken pattern is an error";
    } catch (const RepositoryException& e) {
        // The message has to quote the pattern as it was given, so that the user can see which one
        // was refused.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid dump name pattern 'b_\\('")) << e.what();
    }
}

TEST_P(RepositoryListingTest, PackedListingReadsNamesAndSizesOnlyInLightweightMode)
{
    // Two volumes of one full dump and then an increment on it. The different sizes show which
    // files went into a sum.
    write("x_2401011200.tar", std::string(100, 'v'));
    write("x_2401011200.tar1", std::string(7, 'v'));
    write("x_2401011200_2401021200.tar", std::string(5, 'v'));
    write("readme.txt", "r");
    uint64_t skipped = 0;
    const std::list<BackupInfo> dumps = repo->ListPackedBackups("", "", true, "", "", "", &skipped);
    EXPECT_EQ(1, skipped);
    ASSERT_EQ(2u, dumps.size());
    EXPECT_EQ("x_2401011200.tar", dumps.front().fullName);
    // The size covers the whole dump: 100 bytes of the first volume and 7 of the second. The 5
    // bytes of the increment belong to its own entry.
    EXPECT_EQ(107, dumps.front().size);
    EXPECT_EQ(2u, dumps.front().volumes.size());
    EXPECT_EQ("x_2401011200.tar", dumps.back().incrementBaseFullName);
    EXPECT_TRUE(dumps.back().isIncremental);
    // An increment is dated by its second stamp, the time it was made itself; the first one names
    // its base.
    EXPECT_EQ("2401021200", dumps.back().GetCreationDate());

    // Object filters: a dump read from its names has no object.
    xrbtest::CapturedLog log;
    // The fourth argument filters by type, the fifth by object name and the sixth by GUID. Each
    // call sets one of them, so the log line shows which filter dropped the dumps.
    EXPECT_TRUE(repo->ListPackedBackups("", "", true, "", "example.com", "", nullptr).empty());
    EXPECT_TRUE(log.hasLine("Dump object name '' does not match object name 'example.com', skip.")) << log.all();
    EXPECT_TRUE(repo->ListPackedBackups("", "", true, "domain", "", "", nullptr).empty());
    EXPECT_TRUE(log.hasLine("Dump type '' does not match object type 'domain', skip.")) << log.all();
    EXPECT_TRUE(repo->ListPackedBackups("", "", true, "", "", kGuid, nullptr).empty());
    EXPECT_TRUE(log.hasLine("Dump object guid '' does not match object guid '" + kGuid + "', skip.")) << log.all();
}

// Later volumes whose first volume is gone (an export or a deletion of the
// name under way, or stopped) are no dumps, and are counted; the
// repository's temporary names are neither dumps nor counted.
TEST_P(RepositoryListingTest, PackedListingOffersOnlyWholeDumps)
{
    const std::string orphan = "backup_example.com_2401021200.tar";
    // The name without a number is never written, so no first volume exists. The two-digit 11
    // checks that the whole number is taken off the name, not just its last digit.
    for (const std::string& name : {orphan + "1", orphan + "2", orphan + "11"})
        write(name, "a later volume");
    write("y_2401011200.tgz", std::string(10, 'v'));
    write("y_2401011200.tgz1", std::string(3, 'v'));
    // This file and the next three are the temporary names. Three of them contain the name of the
    // sound dump y_2401011200.tgz, so a loose match would add them to it as volumes or count them
    // as skipped.
    write(".y_2401011200.tgz.part.1a2b3c4d.123.1700000000-", "a part file");
    write(".y_2401011200.tgz.part.1a2b3c4d.123.1700000000-1", "a part file");
    write(".y_2401011200.tgz.deleting.1a2b3c4d.123.1700000000", "volumes");
    write("repo_transport_tmp_1a2b3c4d.123.1700000000_q1w2e3", "a file written whole");
    write("notes.txt", "n");

    // The full listing opens the archives, the lightweight one goes by names; both have to reach
    // the same dumps and the same count.
    for (const bool lightweight : {true, false}) {
        uint64_t skipped = 0;
        const std::list<BackupInfo> dumps = repo->ListPackedBackups("", "", lightweight, "", "", "", &skipped);
        EXPECT_EQ(std::vector<std::string>{"y_2401011200.tgz"}, FullNames(dumps));
        // Volumes without a first one are counted singly, unlike a group that has one: three here,
        // and notes.txt makes four.
        EXPECT_EQ(4u, skipped) << "three later volumes and notes.txt";
    }
    // Nor are they a chain's increments.
    EXPECT_TRUE(repo->FindPackedIncrementalBackups("", "backup_example.com", "2401021200").empty());
}

// A run directory of an import or an export holds copies of dumps on their
// way: no listing, disk usage, search for included dumps nor collection of a
// dump's files finds them.
TEST_P(RepositoryListingTest, RunDirectoriesAreNoPartOfTheRepository)
{
    const std::string admin = "00000000-0000-0000-0000-000000000001";
    index(admin, "admin");
    index(kGuid, "example.com");
    dump("backup_info_2401011200.xml", admin, "admin", "admin");
    // Stamped a day after the server dump, so this one is no part of it. The copies made below
    // with the stamp 2401011200 would be, if the search for included dumps looked into the run
    // directories.
    const std::string domainDump = "domains/example.com/backup_example.com_info_2401021200.xml";
    dump(domainDump, kGuid, "example.com");
    // Two forms of run directory, one with a staging level below it. What they share is the
    // beginning repo_transport_tmp_.
    for (const std::string run : {"repo_transport_tmp_1a2b3c4d.123.1700000000_q1w2e3/staging_a1s2d3/",
                                  "repo_transport_tmp_4242_z9x8c7/"}) {
        dump(run + domainDump, kGuid, "example.com");
        dump(run + "domains/example.com/backup_example.com_info_2401011200.xml", kGuid, "example.com");
        // Carries the prefix and the stamp of the server dump, so collecting the files of that
        // dump would pick it up if run directories were searched.
        write(run + "domains/example.com/backup_vhost_2401011200.tgz");
    }

    for (const char* type : {"", "any", "domain"})
        EXPECT_EQ(std::vector<std::string>{domainDump}, list(type, kGuid, "example.com")) << type;
    EXPECT_EQ(std::vector<std::string>{domainDump}, list("domain", kGuid, "example.com", false));
    // The size of the one real domain dump. The copies have props of the same object too, and each
    // one counted would raise the sum.
    EXPECT_EQ(1024, repo->GetDumpsDiskUsage("domain", kGuid, "", false));

    std::vector<std::string> files;
    repo->CollectDumpFiles("", "backup", "2401011200", "", files, false);
    // Sorted before the comparison because the order in which a directory is read is not part of
    // what is checked.
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{".discovered/backup_info_2401011200/props", "backup_info_2401011200.xml"}),
              files);
    EXPECT_TRUE(repo->GetAllChildBackups("backup_info_2401011200.xml").empty());
}

TEST_P(RepositoryListingTest, CollectDumpFilesGathersOneDumpBelowADirectory)
{
    write("d/p_info_2401011200.xml");
    write("d/p_user-data_2401011200.tgz");
    // The stamp asked for is the first of the two here, but the file belongs to the increment, so
    // it must not be collected with the full dump.
    write("d/p_info_2401011200_2401021200.xml");
    write("d/q_info_2401011200.xml");
    write("d/.discovered/p_info_2401011200/props");
    write("d/.discovered/p_info_2401011200/status_OK");
    write("d/.discovered/q_info_2401011200/props");
    // Lies two directories down and has "c1" between prefix and stamp, as a part of the same run
    // does, so it belongs to the dump.
    write("d/clients/c1/p_c1_info_2401011200.xml");

    std::vector<std::string> files;
    repo->CollectDumpFiles("d", "p", "2401011200", "", files, false);
    std::sort(files.begin(), files.end());
    // The names are relative to the directory that was searched: "d/" is gone from all of them.
    EXPECT_EQ((std::vector<std::string>{".discovered/p_info_2401011200/props", ".discovered/p_info_2401011200/status_OK",
                                        "clients/c1/p_c1_info_2401011200.xml", "p_info_2401011200.xml",
                                        "p_user-data_2401011200.tgz"}),
              files);

    files.clear();
    // The fourth argument is put before every name, so d/p_info_2401011200.xml comes back as
    // base/p_info_2401011200.xml. The last one set to true leaves out the content archive.
    repo->CollectDumpFiles("d", "p", "2401011200", "base", files, true);
    EXPECT_EQ(std::find(files.begin(), files.end(), "base/p_user-data_2401011200.tgz"), files.end());
    // Without this check the one above would also pass on an empty result.
    EXPECT_NE(std::find(files.begin(), files.end(), "base/p_info_2401011200.xml"), files.end());
}

// Entries that are neither plain files nor plain directories count as what
// they lead to: a link to a file is one of the dump's files, a link to a
// directory is searched, a dangling link is no file, and a pipe is one.
TEST_P(RepositoryListingTest, CollectDumpFilesTakesLinksAndSpecialEntriesAsWhatTheyAre)
{
    if (GetParam() == xrbtest::StorageKind::Ftp)
        GTEST_SKIP() << "links and pipes are made on a local directory";
    write("d/p_info_2401011200.xml");
    write("elsewhere/p_user-data_2401011200.tgz");
    write("elsewhere/sub/p_c1_info_2401011200.xml");
    const std::string d = root() + "/d/";
    // A link's target is resolved from the directory of the link, hence the "../". Link and target
    // have different names, so the result shows that the name of the link is the one collected.
    ASSERT_EQ(0, symlink("../elsewhere/p_user-data_2401011200.tgz", (d + "p_files_2401011200.tgz").c_str()));
    ASSERT_EQ(0, symlink("../elsewhere/sub", (d + "linked").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (d + "p_gone_2401011200.tgz").c_str()));
    // Opening a pipe for reading waits until someone writes to it, and nobody does here. The
    // collection has to judge the entry without opening it, or the test would hang.
    ASSERT_EQ(0, mkfifo((d + "p_pipe_2401011200.tgz").c_str(), 0600));

    std::vector<std::string> files;
    repo->CollectDumpFiles("d", "p", "2401011200", "", files, false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"linked/p_c1_info_2401011200.xml", "p_files_2401011200.tgz",
                                        "p_info_2401011200.xml", "p_pipe_2401011200.tgz"}),
              files);
}

// Runs every TEST_P above once for each storage; the plain TEST cases are not repeated.
INSTANTIATE_TEST_SUITE_P(Storage, RepositoryListingTest, xrbtest::allStorages(), xrbtest::storageName);

// ---- orderings and selections (no storage needed) ---------------------------

namespace {

// Builds a dump in memory, with no file behind it. isFull is passed in, while isIncremental
// follows from a second stamp in the name, so a dump can be both, as an increment of a full dump
// is.
BackupInfo Dump(const std::string& fullName, bool full, std::vector<BackupStatus> statuses)
{
    BackupInfo info;
    info.fullName = fullName;
    info.isFull = full;
    ParseDumpTimestamps(fullName, info.firstStamp, info.secondStamp);
    info.isIncremental = !info.secondStamp.empty();
    // Drops whatever a new BackupInfo starts with, so that an empty list of statuses really means
    // a dump without any result.
    info.validationResults.clear();
    for (BackupStatus status : statuses)
        info.validationResults.push_back(ValidationResult(status, {}, ""));
    return info;
}

} // namespace

TEST(RepositoryOrdering, SortBackupsByEffectiveStamp)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(dir.path()));
    // The second stamp decides where there is one: the first dump counts as 2401030000, not as
    // 2401010000, and so moves from the front to the end.
    std::list<BackupInfo> dumps = {Dump("p_info_2401010000_2401030000.xml", true, {}),
                                   Dump("p_info_2401020000.xml", true, {}),
                                   Dump("p_info_2401010000.xml", true, {})};
    // Stamps are taken from the name when the info has none.
    BackupInfo unread;
    // Only the name is set, so the stamps are empty. 2401015000 read from the name puts it between
    // 2401010000 and 2401020000.
    unread.fullName = "q_info_2401015000.xml";
    dumps.push_back(unread);
    repo->SortBackups(dumps);
    EXPECT_EQ((std::vector<std::string>{"p_info_2401010000.xml", "q_info_2401015000.xml", "p_info_2401020000.xml",
                                        "p_info_2401010000_2401030000.xml"}),
              FullNames(dumps));
}

TEST(RepositoryOrdering, RemoveInvalidBackupsKeepsRestorableFullDumps)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(dir.path()));
    // Two of the six stay: a sign error does no harm beside an OK, and a dump without results has
    // nothing against it. The others go for a sign error without an OK, for being a part, for
    // being an increment and for a content error.
    std::list<BackupInfo> dumps = {
        Dump("signed_ok_2401010000.xml", true, {BackupStatus::SIGN_ERROR, BackupStatus::OK}),
        Dump("sign_error_2401010000.xml", true, {BackupStatus::SIGN_ERROR}),
        Dump("unvalidated_2401010000.xml", true, {}),
        Dump("part_2401010000.xml", false, {BackupStatus::OK}),
        Dump("increment_2401010000_2401020000.xml", true, {BackupStatus::OK}),
        Dump("content_2401010000.xml", true, {BackupStatus::CONTENT_ERROR, BackupStatus::PARTIAL}),
    };
    xrbtest::CapturedLog log;
    repo->RemoveInvalidBackups(dumps);
    EXPECT_EQ((std::vector<std::string>{"signed_ok_2401010000.xml", "unvalidated_2401010000.xml"}), FullNames(dumps));
    EXPECT_TRUE(log.has(": The backup: sign_error_2401010000.xml is not valid!")) << log.all();
    // A part is dropped for its kind and not for a fault, so the log must not call it invalid.
    EXPECT_FALSE(log.has("part_2401010000.xml")) << log.all();
}
