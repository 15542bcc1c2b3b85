// The per-dump metadata store: props, items, the GUID index, the lookups by
// prefix and label and the import checks, on a local directory and on FTP.
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <fstream>
#include <map>
#include <cstdlib>
#include <ctime>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::StorageKind;
using xrbtest::TestStorage;

namespace {

// Both paths belong to one dump: its metadata lies in ".discovered" beside the descriptor, in a
// directory named like the descriptor without ".xml". kItems ends in a slash, so a test appends an
// item's name directly. The two constants must change together.
const std::string kDescriptor = "clients/c1/c1_info_1201010101.xml";
const std::string kItems = "clients/c1/.discovered/c1_info_1201010101/";

// Runs each test once per storage kind, on a fixture of its own. The order of the members matters:
// repo is taken from storage and store from repo, so storage has to be built before both and
// outlives both references.
class StoreOnStorage : public ::testing::TestWithParam<StorageKind> {
protected:
    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log{LevelDebug};
    TestStorage storage{GetParam()};
    tRepository& repo = storage.repo();
    DiscoveredManager& store = repo.GetDiscoveredManager();

    // The dump whose metadata the tests write lies in its object directory.
    void SetUp() override { storage.write(kDescriptor, "<migration-dump/>"); }
};

// Gives every written property a value of its own, so a mixed-up field shows in the props text.
// ignoredByUser stays empty and so adds no line. The GUID has the 8-4-4-4-12 form that the index
// reader accepts.
DiscoveredProps FullClientProps()
{
    DiscoveredProps props;
    props.owner = "OWNER-GUID";
    props.ownertype = "reseller";
    props.GUID = "11111111-2222-3333-4444-555555555555";
    props.objectid = "c1";
    props.size = 123;
    props.full = true;
    return props;
}

} // namespace

// Without this instantiation the TEST_P bodies would have no storage to run on.
INSTANTIATE_TEST_SUITE_P(Storage, StoreOnStorage, xrbtest::allStorages(), xrbtest::storageName);

// ---- props ---------------------------------------------------------------------

TEST_P(StoreOnStorage, PropsAreSortedLinesWithoutFinalLineEndAndRewriteIdentically)
{
    // The object's directory and the dump's name are passed apart; together they lead to the
    // metadata directory in kItems.
    repo.CreateDiscovered("clients/c1", "c1_info_1201010101", FullClientProps());
    // Lines sort by byte value: the capitals of "GUID" come before all lower-case keys, and
    // "owner_" comes before "ownertype" because '_' is smaller than 't'.
    const std::string expected = "GUID_11111111-2222-3333-4444-555555555555\n"
                                 "dump_full\n"
                                 "objectid_c1\n"
                                 "owner_OWNER-GUID\n"
                                 "ownertype_reseller\n"
                                 "size_123";
    EXPECT_EQ(expected, storage.read(kItems + "props"));
    // A second write of the same values replaces the file; appended lines would show as duplicates
    // here.
    store.WriteProps("clients/c1", "c1_info_1201010101", FullClientProps());
    EXPECT_EQ(expected, storage.read(kItems + "props"));
    EXPECT_TRUE(log.has(": Create discovered c1_info_1201010101 at path clients/c1")) << log.all();

    // The rewrite has to drop "dump_full" when it writes "dump_part". A negative size is kept as
    // it is, and each ignoring user gets one line.
    DiscoveredProps part = FullClientProps();
    part.full = false;
    part.size = -5;
    part.ignoredByUser = {"U2", "U1"};
    store.WriteProps("clients/c1", "c1_info_1201010101", part);
    EXPECT_EQ("GUID_11111111-2222-3333-4444-555555555555\n"
              "dump_part\n"
              "ignored_by_user_U1\n"
              "ignored_by_user_U2\n"
              "objectid_c1\n"
              "owner_OWNER-GUID\n"
              "ownertype_reseller\n"
              "size_-5",
              storage.read(kItems + "props"));

    // The reader takes the descriptor's path and finds the metadata directory from it. Reading
    // back every field shows that the written lines lose nothing, the sign of the size included.
    const DiscoveredItems items = store.GetDiscoveredItems(kDescriptor);
    EXPECT_EQ("OWNER-GUID", items.props.owner);
    EXPECT_EQ("reseller", items.props.ownertype);
    EXPECT_EQ("c1", items.props.objectid);
    EXPECT_EQ(-5, items.props.size);
    EXPECT_FALSE(items.props.full);
    EXPECT_EQ((std::set<std::string>{"U1", "U2"}), items.props.ignoredByUser);
}

TEST_P(StoreOnStorage, FullOrPartFromPropsAndFromItemsOfTheOlderLayout)
{
    // Nothing stored at all: a full dump.
    EXPECT_TRUE(store.GetDiscoveredItems(kDescriptor).props.full);

    // Only the old part item: a part dump, until MarkDumpFull.
    storage.write(kItems + "dump_part", "");
    // In the older layout each property is an empty file whose name holds key and value, here key
    // "GUID" and value "G-OLD".
    storage.write(kItems + "GUID_G-OLD", "");
    storage.write(kItems + "objectid_old", "");
    DiscoveredItems items = store.GetDiscoveredItems(kDescriptor);
    EXPECT_FALSE(items.props.full);
    EXPECT_EQ("G-OLD", items.props.GUID);
    // Marking the dump full removes the old "dump_part" item and writes a props file that takes
    // over what the old items said, such as the GUID. The other old items stay, which the objectid
    // check further down relies on.
    store.MarkDumpFull(kDescriptor);
    EXPECT_FALSE(storage.exists(kItems + "dump_part"));
    EXPECT_NE(std::string::npos, storage.read(kItems + "props").find("dump_full"));
    EXPECT_NE(std::string::npos, storage.read(kItems + "props").find("GUID_G-OLD"));
    EXPECT_TRUE(store.GetDiscoveredItems(kDescriptor).props.full);

    // Props lines win over the old items.
    storage.write(kItems + "props", "GUID_G-NEW\ndump_part");
    // The two layouts are merged key by key: GUID is in both and comes from props, while objectid
    // is missing from the new props and still comes from the old item "objectid_old".
    items = store.GetDiscoveredItems(kDescriptor);
    EXPECT_EQ("G-NEW", items.props.GUID);
    EXPECT_EQ("old", items.props.objectid);
    EXPECT_FALSE(items.props.full);
}

TEST_P(StoreOnStorage, DamagedOrUnreadablePropsAreAnErrorNotAFullDump)
{
    // The damage is an empty file, a line without an underscore, and a line whose key is empty.
    // Reading has to fail, because a dump without a dump line counts as full, and a part dump
    // would then pass for a full one.
    for (const std::string& damaged : {std::string(""), std::string("dump_part\ngarbage"), std::string("_x")}) {
        storage.write(kItems + "props", damaged);
        const std::string text = messageOf([&] { store.GetDiscoveredItems(kDescriptor); });
        EXPECT_NE(std::string::npos, text.find("is damaged")) << "'" << damaged << "': " << text;
    }
    // A props entry that cannot be read as a file.
    boost::filesystem::remove(storage.dir() + "/" + kItems + "props");
    // A directory takes the place of the file, so the entry exists but has no text to read. The
    // file is removed first because a directory cannot be created over it.
    boost::filesystem::create_directories(storage.dir() + "/" + kItems + "props");
    EXPECT_ANY_THROW(store.GetDiscoveredItems(kDescriptor));
    // Hiding such a dump from an owner fails too, instead of writing props
    // that would make it look full.
    boost::filesystem::remove(storage.dir() + "/" + kItems + "props");
    // The doubled line end leaves an empty line, which has no key and makes the props damaged,
    // although "dump_part" itself is readable.
    storage.write(kItems + "props", "dump_part\n\n");
    EXPECT_ANY_THROW(store.SetIgnoredByUser(kDescriptor, "U1"));
    // The failure has to come before anything is written, so the file keeps its exact bytes.
    EXPECT_EQ("dump_part\n\n", storage.read(kItems + "props"));
}

TEST_P(StoreOnStorage, SetIgnoredByUserKeepsEveryOtherLine)
{
    // "zzz_unknown" is a key the store has no field for. The change must therefore work on the
    // file's lines: a rewrite from the parsed fields would lose it. The new line goes to its
    // sorted place, between "dump_part" and "size_7".
    storage.write(kItems + "props", "dump_part\nsize_7\nzzz_unknown");
    store.SetIgnoredByUser(kDescriptor, "U9");
    EXPECT_EQ("dump_part\nignored_by_user_U9\nsize_7\nzzz_unknown", storage.read(kItems + "props"));
}

TEST(DiscoveredSize, ParsedWithBlanksAroundAndAfterTheSignElseZeroWithALogLine)
{
    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(sandbox.dumpsDir()));
    // Blanks may stand around the sign and the number but not inside it, so "1 2" fails. The
    // lowest int64 value must parse although its magnitude is one above INT64_MAX;
    // 9223372036854775808 without a sign overflows and gives 0. Since a failure also reads as 0,
    // the flag tells whether a log line is due.
    const struct {
        std::string text;
        int64_t size;
        bool parsed;
    } cases[] = {
        {"42", 42, true},
        {" \t+ 42 \r\n", 42, true},
        {"- 7", -7, true},
        {"9223372036854775807", INT64_MAX, true},
        {"-9223372036854775808", INT64_MIN, true},
        {"9223372036854775808", 0, false},
        {"12a", 0, false},
        {"", 0, false},
        {"+", 0, false},
        {"1 2", 0, false},
    };
    for (const auto& c : cases) {
        // Each case must be judged by its own log lines, not by those of the case before.
        log.clear();
        xrbtest::ScratchDir unused;
        const std::string props = sandbox.dumpsDir() + "/" + kItems + "props";
        boost::filesystem::create_directories(boost::filesystem::path(props).parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the store reads it. For the text ending in "\r\n", the line feed ends
        // the props line and the carriage return stays as a trailing blank.
        std::ofstream(props, std::ios::trunc) << "size_" << c.text;
        EXPECT_EQ(c.size, repo->GetDiscoveredManager().GetDiscoveredItems(kDescriptor).props.size) << c.text;
        // The log line has to appear exactly when the text is no size, so a parsed size must leave
        // no such message.
        EXPECT_EQ(!c.parsed, log.has("Unable to parse size of dump '" + c.text + "'")) << c.text;
    }
}

// ---- items -----------------------------------------------------------------------

TEST_P(StoreOnStorage, StatusAndResultItems)
{
    // A status is a file named "status_" plus the status, with the text as its content. The file's
    // existence is what counts: SIGN-ERROR has an empty text and is still listed among the
    // statuses.
    store.AddStatusItem(kDescriptor, "CONTENT-ERROR", "missing file x");
    store.AddStatusItem(kDescriptor, "SIGN-ERROR", "");
    store.CreateDumpItem(kDescriptor, "dumpresult", "warnings", "two warnings");
    EXPECT_EQ("missing file x", storage.read(kItems + "status_CONTENT-ERROR"));
    EXPECT_EQ("missing file x", store.ReadStatusText(kDescriptor, "CONTENT-ERROR"));
    EXPECT_EQ("", store.ReadStatusText(kDescriptor, "SIGN-ERROR"));
    const DiscoveredItems items = store.GetDiscoveredItems(kDescriptor);
    EXPECT_EQ((std::set<std::string>{"CONTENT-ERROR", "SIGN-ERROR"}), items.statuses);
    EXPECT_EQ("warnings", items.dumpResult);
    EXPECT_EQ("two warnings", store.ReadDumpResult(kDescriptor, "warnings"));
    EXPECT_TRUE(log.has(": Create item 'status_CONTENT-ERROR' for discovered 'c1_info_1201010101' at path "
                        "clients/c1"))
        << log.all();

    // A missing result item is an empty text without a log line.
    log.clear();
    EXPECT_EQ("", store.ReadDumpResult(kDescriptor, "error"));
    EXPECT_FALSE(log.has("Unable to read dump result file")) << log.all();

    // The paths are sorted because the check should not depend on the order in which a storage
    // lists them. No props were written in this test, so the three items are all there is.
    std::vector<std::string> files = store.GetDiscoveredFiles(kDescriptor);
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{kItems + "dumpresult_warnings", kItems + "status_CONTENT-ERROR",
                                        kItems + "status_SIGN-ERROR"}),
              files);
    // The path comes without a final slash, hence the shortened kItems. For a descriptor at the
    // top level it starts with ".discovered" itself, with no leading slash.
    EXPECT_EQ(kItems.substr(0, kItems.size() - 1), repo.GetDiscoveredPath(kDescriptor));
    EXPECT_EQ(".discovered/x_info_1", repo.GetDiscoveredPath("x_info_1.xml"));
}

// A status or result text is read up to its bound, cut before a character
// the bound splits; on a local storage an item that is a link is never
// followed: a status names a damaged item, a result reads as none.
TEST_P(StoreOnStorage, ItemTextsAreReadToTheirBoundAsTheFilesTheyAre)
{
    // The character after head takes two bytes, C3 and A9. Head fills the bound less one, so C3 is
    // the last byte inside and A9 the first outside. Keeping C3 alone would leave half a
    // character, so the text read ends with head.
    const std::string head(kMaxItemTextBytes - 1, 'w');
    storage.write(kItems + "dumpresult_warnings", head + "\xC3\xA9 and more");
    const std::string shown = store.ReadDumpResult(kDescriptor, "warnings");
    EXPECT_EQ(head.size(), shown.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two very long strings.
    EXPECT_TRUE(shown == head);
    EXPECT_TRUE(log.has("Dump item " + kItems + "dumpresult_warnings holds more than " +
                        std::to_string(kMaxItemTextBytes) + " bytes: only its first " +
                        std::to_string(kMaxItemTextBytes) + " bytes are read"))
        << log.all().substr(0, 2000);
    // A text of exactly the bound is read whole; the cut begins one byte later.
    storage.write(kItems + "dumpresult_warnings", head + "w");
    EXPECT_EQ(head + "w", store.ReadDumpResult(kDescriptor, "warnings"));

    // The links below are made directly in the storage's directory, and their rules hold for the
    // local storage only.
    if (GetParam() != StorageKind::Local)
        return;
    // The target is readable and lies outside the dumps, so its text would show up in a result if
    // a link were followed.
    const std::string outside = sandbox.write("outside", "LINKED TEXT");
    for (const std::string item : {"status_OK", "dumpresult_error"})
        boost::filesystem::create_symlink(outside, storage.dir() + "/" + kItems + item);
    EXPECT_EQ("Repository error: Dump item " + kItems + "status_OK is damaged: it is no regular file",
              messageOf([&] { store.ReadStatusText(kDescriptor, "OK"); }));
    EXPECT_EQ("", store.ReadDumpResult(kDescriptor, "error"));
}

TEST_P(StoreOnStorage, SearchAndListItemsByPrefixAndLabel)
{
    // This dump has the same label as the one searched for, so only the prefix "c1" can keep it
    // out of the results.
    storage.write("clients/c1/.discovered/other_info_1201010101/props", "dump_full");
    storage.write(kItems + "status_OK", "");
    storage.write(kItems + "props", "dump_full");
    std::string found;
    // The fourth argument is put before the name found, so the caller gets "base/" plus the
    // directory's name, not the path that was searched.
    EXPECT_TRUE(store.SearchDiscovered("clients/c1/.discovered", "c1", "1201010101", "base", found));
    EXPECT_EQ("base/c1_info_1201010101", found);
    EXPECT_FALSE(store.SearchDiscovered("clients/c1/.discovered", "c2", "1201010101", "base", found));
    // A search without a match leaves the output string as it was; callers have to go by the
    // return value. A directory that does not exist is also just no match and does not throw.
    EXPECT_EQ("base/c1_info_1201010101", found);
    EXPECT_FALSE(store.SearchDiscovered("no/such/dir", "", "1201010101", "", found));

    std::vector<std::string> paths;
    // Unlike the search, this gives the items inside the matching directory, each below the given
    // base "b".
    store.ListDumpItemPaths("clients/c1/.discovered", "c1", "1201010101", "b", paths);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"b/c1_info_1201010101/props", "b/c1_info_1201010101/status_OK"}), paths);
}

// ---- GUID index ------------------------------------------------------------------

TEST_P(StoreOnStorage, IndexEntriesAreReadWhenTheirGuidHasTheGuidForm)
{
    // A storage without an index directory has an empty index; it is logged and is no error.
    EXPECT_TRUE(store.ReadIndexItems().empty());
    EXPECT_TRUE(log.has("directory '.discovered' at top level not found")) << log.all();

    // Registering a dump also creates its index entry, an empty file named GUID, underscore,
    // object id. All the information is in the name.
    repo.CreateDiscovered("clients/c1", "c1_info_1201010101", FullClientProps());
    EXPECT_TRUE(storage.exists(".discovered/11111111-2222-3333-4444-555555555555_c1"));
    EXPECT_EQ("", storage.read(".discovered/11111111-2222-3333-4444-555555555555_c1"));
    // The reader also accepts four groups of four digits, and a GUID in braces with mixed case.
    // Creating an entry does not check for this form, so the malformed names below do reach the
    // reader.
    store.CreateRepositoryIndex("0000-0000-0000-0000_srv");
    store.CreateRepositoryIndex("{AAAAAAAA-bbbb-CCCC-dddd-012345678901}_braced");
    store.CreateRepositoryIndex("not-a-guid_skipped");
    store.CreateRepositoryIndex("_no-guid");
    store.CreateRepositoryIndex("11111111-2222-3333-4444-555555555555_c1"); // exists: left alone
    // A name without an underscore cannot be split into GUID and object id. The directory made
    // next has a well-formed name, yet must not be read as an entry.
    storage.write(".discovered/noseparator", "");
    boost::filesystem::create_directories(storage.dir() + "/.discovered/22222222-2222-3333-4444-555555555555_dir");

    // Clearing the log here limits the checks below to what the reading itself reports.
    log.clear();
    std::map<std::string, std::string> read;
    for (const IndexItem& item : store.ReadIndexItems())
        read[item.objectId] = item.guid;
    EXPECT_EQ((std::map<std::string, std::string>{{"c1", "11111111-2222-3333-4444-555555555555"},
                                                  {"srv", "0000-0000-0000-0000"},
                                                  {"braced", "{AAAAAAAA-bbbb-CCCC-dddd-012345678901}"}}),
              read);
    // An entry with an empty GUID is reported as malformed, while one with text of the wrong form
    // is skipped without a line.
    EXPECT_TRUE(log.hasLine("index item 'no-guid' for guid '' is malformed")) << log.all();
    EXPECT_FALSE(log.has("not-a-guid")) << log.all();
}

TEST_P(StoreOnStorage, DiscoveredNamesOfAGuidAndOfCutNames)
{
    store.CreateRepositoryIndex("11111111-1111-1111-1111-111111111111_mine");
    // This entry has another GUID, but its object id ends in an underscore and a number, as the id
    // of a cut name does. It is returned only when the name asked for is long enough to have been
    // cut.
    store.CreateRepositoryIndex("22222222-2222-2222-2222-222222222222_cut-name_12");
    store.CreateRepositoryIndex("33333333-3333-3333-3333-333333333333_plain");
    // Starting with true proves that the call clears the flag instead of leaving it alone.
    bool cut = true;
    EXPECT_EQ(std::vector<std::string>{"mine"},
              store.GetDiscoveredNames("11111111-1111-1111-1111-111111111111", std::string(25, 'n'), "client", &cut));
    EXPECT_FALSE(cut);
    // A client name of 25 characters is not taken as cut, one of 26 is. From there on
    // "cut-name_12" joins the match by GUID, while "plain" stays out because it lacks the number
    // at its end.
    EXPECT_EQ((std::vector<std::string>{"cut-name_12", "mine"}),
              [&] {
                  auto v = store.GetDiscoveredNames("11111111-1111-1111-1111-111111111111", std::string(26, 'n'),
                                                    "client", &cut);
                  std::sort(v.begin(), v.end());
                  return v;
              }());
    EXPECT_TRUE(cut);
    // Domains have the longer limit.
    EXPECT_EQ(std::vector<std::string>{"mine"},
              store.GetDiscoveredNames("11111111-1111-1111-1111-111111111111", std::string(47, 'n'), "domain", &cut));
    EXPECT_FALSE(cut);
    log.clear();
    // An unknown GUID gives an empty list and a log line. An empty GUID does not filter at all, so
    // the next call returns all three entries.
    EXPECT_TRUE(store.GetDiscoveredNames("44444444-4444-4444-4444-444444444444", "x", "domain", &cut).empty());
    EXPECT_TRUE(log.hasLine("index item for guid '44444444-4444-4444-4444-444444444444' not found")) << log.all();
    EXPECT_EQ(3u, store.GetDiscoveredNames("", "x", "domain", &cut).size());
}

TEST_P(StoreOnStorage, IndexFromImportedFilesTakesTheSmallestPropsValues)
{
    // The smaller GUID stands second in the file, so taking the first line would give the wrong
    // entry. The second dump has the older layout with one file per property, and the third has a
    // GUID but no object id.
    storage.write("in/d1/.discovered/d1_info_1201010101/props",
                  "GUID_bbbbbbbb-0000-0000-0000-000000000000\nGUID_aaaaaaaa-0000-0000-0000-000000000000\n"
                  "objectid_d1");
    storage.write("in/d2/.discovered/d2_info_1201010101/GUID_cccccccc-0000-0000-0000-000000000000", "");
    storage.write("in/d2/.discovered/d2_info_1201010101/objectid_d2", "");
    storage.write("in/d3/.discovered/d3_info_1201010101/GUID_dddddddd-0000-0000-0000-000000000000", "");
    // The paths are relative to the first argument. "d1/content/file" lies outside any
    // ".discovered" directory and was never written, so it has to be passed over without being
    // opened.
    store.CreateRepositoryIndexFromImported(
        "in", {"d1/.discovered/d1_info_1201010101/props", "d2/.discovered/d2_info_1201010101/GUID_cccccccc-0000-0000-0000-000000000000",
               "d2/.discovered/d2_info_1201010101/objectid_d2",
               "d3/.discovered/d3_info_1201010101/GUID_dddddddd-0000-0000-0000-000000000000", "d1/content/file"});
    EXPECT_TRUE(storage.exists(".discovered/aaaaaaaa-0000-0000-0000-000000000000_d1"));
    EXPECT_TRUE(storage.exists(".discovered/cccccccc-0000-0000-0000-000000000000_d2"));
    EXPECT_TRUE(log.has("Object id for object guid 'dddddddd-0000-0000-0000-000000000000' not found. Skipping."))
        << log.all();
}

TEST_P(StoreOnStorage, IndexEntriesMadeUnderTheJournalGoWithItsRollback)
{
    // The entry is the first of the index, so the journal must also undo the creation of the
    // ".discovered" directory.
    repo.BeginTransaction();
    store.CreateRepositoryIndex("aaaaaaaa-0000-0000-0000-000000000000_new");
    repo.RollbackTransaction();
    EXPECT_FALSE(storage.exists(".discovered"));

    // This entry exists before the transaction. Creating it again changes nothing, so the rollback
    // must not count it as its own; only the new entry may go.
    storage.write(".discovered/bbbbbbbb-0000-0000-0000-000000000000_kept", "");
    repo.BeginTransaction();
    store.CreateRepositoryIndex("bbbbbbbb-0000-0000-0000-000000000000_kept");
    store.CreateRepositoryIndex("aaaaaaaa-0000-0000-0000-000000000000_new");
    repo.RollbackTransaction();
    EXPECT_TRUE(storage.exists(".discovered/bbbbbbbb-0000-0000-0000-000000000000_kept"));
    EXPECT_FALSE(storage.exists(".discovered/aaaaaaaa-0000-0000-0000-000000000000_new"));
}

TEST_P(StoreOnStorage, NamesThatWouldLeaveTheIndexDirectoryAreRefused)
{
    // From props of an imported dump.
    for (const char* objectId : {"../../escape", "a/b", "-rf", "..", "x\ty"}) {
        // The object id becomes part of a file name in the index. A slash, a name of dots, a
        // leading dash or a control character is therefore refused, and the message has to start
        // with the expected text.
        storage.write("in/d/.discovered/d_info_1201010101/props",
                      std::string("GUID_aaaaaaaa-0000-0000-0000-000000000000\nobjectid_") + objectId);
        const std::string text = messageOf([&] {
            store.CreateRepositoryIndexFromImported("in", {"d/.discovered/d_info_1201010101/props"});
        });
        EXPECT_EQ(0u, text.find("Repository error: Invalid object id '")) << text;
    }
    // The GUID is the other half of the file name and is checked as well, even when the object id
    // is fine.
    storage.write("in/d/.discovered/d_info_1201010101/props", "GUID_../x\nobjectid_ok");
    EXPECT_NE(std::string::npos,
              messageOf([&] { store.CreateRepositoryIndexFromImported("in", {"d/.discovered/d_info_1201010101/props"}); })
                  .find("Invalid object GUID '../x'"));
    // From the props of a dump being registered.
    DiscoveredProps props = FullClientProps();
    // Appended to the GUID and its underscore, this id gives a path that climbs twice from below
    // ".discovered" and ends at "outside" in the storage's root. The checks look there and one
    // level higher.
    props.objectid = "../../../outside";
    EXPECT_ANY_THROW(repo.CreateDiscovered("clients/c1", "c1_info_1201010101", props));
    EXPECT_FALSE(storage.exists("outside"));
    EXPECT_FALSE(boost::filesystem::exists(storage.dir() + "/../outside"));
    EXPECT_FALSE(storage.exists(".discovered/in"));
}

// ---- import checks -----------------------------------------------------------------

TEST_P(StoreOnStorage, ImportedItemPathsAreCheckedAndStaleStatusesDropped)
{
    const std::string dir = "clients/c1/.discovered/c1_info_1201010101/";
    storage.write(dir + "status_CONTENT-ERROR", "x");
    storage.write(dir + "status_SIGN-ERROR", "x");
    // The item's path is accepted, and the file of the CONTENT-ERROR status is deleted on the way.
    // The SIGN-ERROR status is accepted in the same manner, but its file stays.
    EXPECT_TRUE(store.CheckImportedPathAndClearStatus(dir + "status_CONTENT-ERROR", "c1", "1201010101"));
    EXPECT_FALSE(storage.exists(dir + "status_CONTENT-ERROR"));
    EXPECT_TRUE(store.CheckImportedPathAndClearStatus(dir + "status_SIGN-ERROR", "c1", "1201010101"));
    EXPECT_TRUE(storage.exists(dir + "status_SIGN-ERROR"));

    // Written out with try and catch because the exception's code is checked along with its text.
    try {
        store.CheckImportedPathAndClearStatus(dir + "status_SIGN-ERROR", "c2", "1201010101");
        ADD_FAILURE();
    } catch (const RepositoryException& e) {
        EXPECT_EQ(2, e.code);
        EXPECT_EQ("Repository error: Dump has wrong format. Discovered dir 'c1_info_1201010101' does not match to "
                  "dump prefix 'c2'",
                  std::string(e.what()));
    }
    EXPECT_EQ("Repository error: Dump has wrong format. Discovered dir 'c1_info_1201010101' does not match to "
              "dump label '1301010101'",
              messageOf([&] { store.CheckImportedPathAndClearStatus(dir + "props", "c1", "1301010101"); }));
    // A path that does not run through a ".discovered" directory is no item: the answer is false,
    // without an exception, although the file's name looks like a status.
    EXPECT_FALSE(store.CheckImportedPathAndClearStatus("clients/c1/status_CONTENT-ERROR", "c1", "1201010101"));
    // A status item of no status is a dump of the wrong format, not a fault of the program.
    EXPECT_EQ("Repository error: Dump has wrong format. Status item 'status_BOGUS' of discovered dir "
              "'c1_info_1201010101' names no status of a dump",
              messageOf([&] { store.CheckImportedPathAndClearStatus(dir + "status_BOGUS", "c1", "1201010101"); }));
}

TEST(DiscoveredPaths, SplitDiscoveredPathAndSplitItemPath)
{
    std::string name, key, value;
    // Backslashes separate directories as slashes do. The item's name is split at its first
    // underscore only, so "GUID_a_b" gives the value "a_b", and "props", which has none, gives an
    // empty value.
    EXPECT_TRUE(DiscoveredManager::SplitDiscoveredPath("a\\.discovered\\n_info_1\\status_CONTENT-ERROR", name, key,
                                                       value));
    EXPECT_EQ("n_info_1", name);
    EXPECT_EQ("status", key);
    EXPECT_EQ("CONTENT-ERROR", value);
    EXPECT_TRUE(DiscoveredManager::SplitDiscoveredPath("x/.discovered/n/GUID_a_b", name, key, value));
    EXPECT_EQ("GUID", key);
    EXPECT_EQ("a_b", value);
    EXPECT_TRUE(DiscoveredManager::SplitDiscoveredPath("x/.discovered/n/props", name, key, value));
    EXPECT_EQ("props", key);
    EXPECT_EQ("", value);
    EXPECT_FALSE(DiscoveredManager::SplitDiscoveredPath(".discovered/n", name, key, value));
    EXPECT_FALSE(DiscoveredManager::SplitDiscoveredPath("a/other/n/props", name, key, value));

    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(sandbox.dumpsDir()));
    DiscoveredManager& store = repo->GetDiscoveredManager();
    std::string dirPart;
    // Here the wanted key is given and must match in full: "props2" is not "props", and
    // "x.discovered" is not the metadata directory. The directory part keeps its final slash.
    EXPECT_TRUE(store.SplitItemPath("d/.discovered/n/props", "props", dirPart, value));
    EXPECT_EQ("d/.discovered/n/", dirPart);
    EXPECT_TRUE(store.SplitItemPath("d/.discovered/n/GUID_g_1", "GUID", dirPart, value));
    EXPECT_EQ("d/.discovered/n/", dirPart);
    EXPECT_EQ("g_1", value);
    EXPECT_FALSE(store.SplitItemPath("d/x.discovered/n/props", "props", dirPart, value));
    EXPECT_FALSE(store.SplitItemPath("d/.discovered/n/props2", "props", dirPart, value));
    EXPECT_FALSE(store.SplitItemPath("d/n/props", "props", dirPart, value));
}

TEST(DiscoveredTypes, CoverageAndTheImportTypeCheck)
{
    // The first type is covered when it equals the second or lies below it, in the order server,
    // client, domain. A type outside that order, such as "admin" or "any", is not covered.
    EXPECT_FALSE(DiscoveredManager::IsTypeCovered("server", "domain"));
    EXPECT_TRUE(DiscoveredManager::IsTypeCovered("domain", "client"));
    EXPECT_TRUE(DiscoveredManager::IsTypeCovered("client", "client"));
    EXPECT_FALSE(DiscoveredManager::IsTypeCovered("client", "domain"));
    EXPECT_FALSE(DiscoveredManager::IsTypeCovered("admin", "server"));
    EXPECT_FALSE(DiscoveredManager::IsTypeCovered("domain", "any"));
    try {
        DiscoveredManager::CheckObjectType("client", "domain");
        ADD_FAILURE();
    } catch (const ImportException& e) {
        EXPECT_EQ(2, e.code);
        EXPECT_EQ("Import error:  Dump does not match to type domain", std::string(e.what()));
    }
    EXPECT_NO_THROW(DiscoveredManager::CheckObjectType("domain", "server"));
}

TEST(DiscoveredTypes, NeedsValidationOnlyWithoutResultsOrASingleSignError)
{
    const ValidationResult sign(BackupStatus::SIGN_ERROR, {}, "");
    const ValidationResult content(BackupStatus::CONTENT_ERROR, {}, "");
    const ValidationResult ok(BackupStatus::OK, {}, "");
    // The whole list decides, not the presence of a signature error: one such error alone asks for
    // validation, but the same error next to another result does not.
    EXPECT_TRUE(DiscoveredManager::NeedsValidation({}));
    EXPECT_TRUE(DiscoveredManager::NeedsValidation({sign}));
    EXPECT_FALSE(DiscoveredManager::NeedsValidation({content}));
    EXPECT_FALSE(DiscoveredManager::NeedsValidation({sign, ok}));
}

// ---- modification marker -------------------------------------------------------------

TEST_P(StoreOnStorage, ModificationMarkerRoundTripsItsText)
{
    // The text is stored and returned unchanged in the object's own ".discovered" directory. An
    // object without a marker makes the read throw, so callers cannot mistake it for an empty
    // time.
    SetModificationTime(repo, "domains/a.test", "2012-Jan-05 13:07:42");
    EXPECT_EQ("2012-Jan-05 13:07:42", storage.read("domains/a.test/.discovered/modification_time"));
    EXPECT_EQ("2012-Jan-05 13:07:42", GetModificationTime(repo, "domains/a.test"));
    EXPECT_ANY_THROW(GetModificationTime(repo, "domains/b.test"));
}

TEST(ModificationTime, TextIsTheSimpleLocalTimeForm)
{
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer only tells whether TZ was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ("1970-Jan-01 00:00:00", ModificationTimeText(0));
    EXPECT_EQ("2012-Jan-05 13:07:42", ModificationTimeText(1325768862));
    // "EST5" is five hours behind UTC without daylight saving, so 13:07:42 becomes 08:07:42 for
    // the same second count. tzset makes the C library take over the changed variable.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ("2012-Jan-05 08:07:42", ModificationTimeText(1325768862));
    // The zone belongs to the whole process, so it is put back for later tests. An unset TZ has to
    // be unset again, since an empty value would mean UTC instead of the system's zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The current time differs on each run, so only the form of the text is checked, in the
    // restored zone.
    EXPECT_TRUE(boost::regex_match(ModificationTimeText(std::time(nullptr)),
                                   boost::regex(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}
