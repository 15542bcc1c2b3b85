// The incremental index: parsing and writing its lines, the merge of a
// listing with the previous index, and whole get-diff runs in a repository,
// including runs that fail and must leave no output behind.
#include "commons/bounded_line_reader.h"
#include "repository-transport/content/incremental_diff.h"

#include "commons/exec_cmd.h"
#include "repository-transport/archive/gzip_streams.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"
#include "tests/support/recording_log.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/resource.h>

using namespace orlax;

namespace {

// The three stamps ascend in time and in byte order, and each has the ten digits an archive ID
// needs. In most cases kOld and kMid are the archives a file was packed in earlier, and kNew is
// the ID of the run under test.
const std::string kOld = "1201011230";
const std::string kMid = "1201031230";
const std::string kNew = "1201051230";

// A listing line: path, type, size, time, then owner, group and mode.
std::string L(const std::string& path, const std::string& size = "10", const std::string& mtime = "100",
              const std::string& type = "f", const std::string& mode = "0644", const std::string& owner = "web",
              const std::string& group = "psacln")
{
    // The parameter order is not the column order: type follows size and time among the parameters
    // but is the second column, and mode comes before owner and group. L("a", "10", "100", "d")
    // gives the columns a, d, 10, 100, web, psacln, 0644.
    return path + "\t" + type + "\t" + size + "\t" + mtime + "\t" + owner + "\t" + group + "\t" + mode + "\n";
}

// An index line: archive, path, type, size, time, owner, group, mode.
std::string I(const std::string& archive, const std::string& path, const std::string& size = "10",
              const std::string& mtime = "100", const std::string& type = "f", const std::string& mode = "0644",
              const std::string& owner = "web", const std::string& group = "psacln")
{
    // After the archive, the parameters and defaults match those of L, so I(id, x) is the index
    // line expected for the listing line L(x) once it is filed under id. Changing a default in one
    // helper but not the other would make every unchanged file look changed.
    return archive + "\t" + path + "\t" + type + "\t" + size + "\t" + mtime + "\t" + owner + "\t" + group + "\t" +
           mode + "\n";
}

struct DiffResult {
    std::string index;
    std::string changes;
    // Holds the archives that the kept files still live in. As a set it is sorted and free of
    // duplicates, so two files from one archive give a single entry.
    std::set<std::string> dependencies;
};

// An empty lastIndex stands for a run without a previous index. Exceptions from CalculateDiff pass
// through to the caller; no test relies on a partly filled result.
DiffResult runDiff(const std::string& listing, const std::string& lastIndex, const std::string& id = kNew)
{
    std::istringstream listingIn(listing);
    std::istringstream indexIn(lastIndex);
    std::ostringstream indexOut;
    std::ostringstream changesOut;
    DiffResult result;
    IncrementalDiff::CalculateDiff(id, listingIn, indexIn, indexOut, changesOut, result.dependencies);
    result.index = indexOut.str();
    result.changes = changesOut.str();
    return result;
}

// ---------------------------------------------------------------- merge rules

struct DiffCase {
    // Becomes the last part of the test's name, so it must be unique within the list and consist
    // of letters and digits, as googletest demands of parameter names.
    const char* label;
    std::string listing;
    std::string lastIndex;
    // The full text of the expected index, so the order of lines, the archive of each file and the
    // final line feed are all compared, not just which files are present.
    std::string newIndex;
    std::string changes;
    std::set<std::string> dependencies;
};
// googletest finds this overload by argument-dependent lookup and prints the label when a case
// fails; without it the struct would be shown as raw bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.label; }

class DiffRules : public ::testing::TestWithParam<DiffCase> {};

// A file whose compared fields match the previous index keeps its old archive ID, stays out of the
// changes and adds that ID to the dependencies. A new or altered file is filed under kNew and its
// path goes to the changes. Example: with b of size 7 indexed under kMid and listed again with
// size 7, the line stays under kMid, the changes stay empty and kMid is a dependency.
TEST_P(DiffRules, NewIndexChangesAndDependencies)
{
    // Has to exist before the run, because the log line checked at the end is written while the
    // diff is calculated.
    xrbtest::CapturedLog log;
    const DiffCase& c = GetParam();
    DiffResult r = runDiff(c.listing, c.lastIndex);
    EXPECT_EQ(r.index, c.newIndex);
    EXPECT_EQ(r.changes, c.changes);
    EXPECT_EQ(r.dependencies, c.dependencies);
    EXPECT_TRUE(log.hasLine("Calculate list of files to pack"));
}

// Some results follow from less obvious rules. A differing type alone does not repack a file, yet
// the new index takes the listed type. An index size that is not a number counts as 0, so a listed
// size of 0 matches and 5 does not. A listed size of -1 wraps to 18446744073709551615, which read
// back from an index does not fit a signed number and becomes 0, so that file is packed again. An
// unusable index line costs the file it is compared with its match, but the next file is matched
// as usual.
INSTANTIATE_TEST_SUITE_P(
    IncrementalDiff, DiffRules,
    ::testing::Values(
        DiffCase{"NoPreviousIndex", L("a") + L("b"), "", I(kNew, "a") + I(kNew, "b"), "a\nb\n", {}},
        DiffCase{"UnchangedKeepsItsId", L("a") + L("b", "7"), I(kOld, "a") + I(kMid, "b", "7"),
                 I(kOld, "a") + I(kMid, "b", "7"), "", {kOld, kMid}},
        DiffCase{"OnlyTheTypeDiffers", L("a", "10", "100", "d"), I(kOld, "a", "10", "100", "f"),
                 I(kOld, "a", "10", "100", "d"), "", {kOld}},
        DiffCase{"SizeDiffers", L("a", "11"), I(kOld, "a"), I(kNew, "a", "11"), "a\n", {}},
        DiffCase{"TimeDiffers", L("a", "10", "101"), I(kOld, "a"), I(kNew, "a", "10", "101"), "a\n", {}},
        DiffCase{"ModeDiffers", L("a", "10", "100", "f", "0600"), I(kOld, "a"),
                 I(kNew, "a", "10", "100", "f", "0600"), "a\n", {}},
        DiffCase{"OwnerDiffers", L("a", "10", "100", "f", "0644", "root"), I(kOld, "a"),
                 I(kNew, "a", "10", "100", "f", "0644", "root"), "a\n", {}},
        DiffCase{"GroupDiffers", L("a", "10", "100", "f", "0644", "web", "root"), I(kOld, "a"),
                 I(kNew, "a", "10", "100", "f", "0644", "web", "root"), "a\n", {}},
        DiffCase{"RemovedFilesAreInNeitherOutput", L("b"), I(kOld, "a") + I(kOld, "b") + I(kOld, "c"),
                 I(kOld, "b"), "", {kOld}},
        DiffCase{"NewFilesBetweenIndexedOnes", L("a") + L("b") + L("c"), I(kOld, "a") + I(kOld, "c"),
                 I(kOld, "a") + I(kNew, "b") + I(kOld, "c"), "b\n", {kOld}},
        DiffCase{"ListingWithoutLastLineFeed", L("a") + "c\tf\t10\t100\tweb\tpsacln\t0644",
                 I(kOld, "a") + I(kOld, "b") + I(kOld, "c"), I(kOld, "a") + I(kOld, "c"), "", {kOld}},
        DiffCase{"LastLineWithoutLineFeedAfterDroppedEntries", "c\tf\t10\t100\tweb\tpsacln\t0644",
                 I(kOld, "a") + I(kOld, "b") + I(kOld, "c"), I(kOld, "c"), "", {kOld}},
        DiffCase{"EmptyAndBrokenListingLinesAreLeftOut",
                 "\n" + L("a") + "b\tf\t10\t100\tweb\tpsacln\n" + L("c", "10", "100", "ff") + L("d", "x") +
                     L("e", "10", "1e3") + "\tf\t1\t1\tweb\tpsacln\t0644\n" + L("f"),
                 I(kOld, "a"), I(kOld, "a") + I(kNew, "f"), "f\n", {kOld}},
        DiffCase{"ListingFieldsAfterTheSeventhAreIgnored", "a\tf\t10\t100\tweb\tpsacln\t0644\textra\tmore\n",
                 I(kOld, "a"), I(kOld, "a"), "", {kOld}},
        DiffCase{"IndexLineWithNineFieldsMakesTheFileNew", L("a") + L("b"),
                 I(kOld, "a") + kOld + "\tb\tf\t10\t100\tweb\tpsacln\t0644\tx\n",
                 I(kOld, "a") + I(kNew, "b"), "b\n", {kOld}},
        DiffCase{"IndexSizeNotANumberCountsAsZero", L("a", "0") + L("b", "5"),
                 I(kOld, "a", "zero") + I(kOld, "b", "five"), I(kOld, "a", "0") + I(kNew, "b", "5"), "b\n",
                 {kOld}},
        DiffCase{"EmptyIndexLineMakesTheComparedFileNew", L("b") + L("c"),
                 I(kOld, "a") + "\n" + I(kOld, "b") + I(kOld, "c"), I(kNew, "b") + I(kOld, "c"), "b\n", {kOld}},
        DiffCase{"NegativeTimesAndSizes", L("a", "10", "-5") + L("b", "-1"),
                 I(kOld, "a", "10", "-5") + I(kOld, "b", "18446744073709551615"),
                 I(kOld, "a", "10", "-5") + I(kNew, "b", "18446744073709551615"), "b\n", {kOld}},
        DiffCase{"PathsCompareAsUnsignedBytes", L("a") + L("z") + L("\xc3\xa9"),
                 I(kOld, "a") + I(kOld, "z") + I(kMid, "\xc3\xa9"), I(kOld, "a") + I(kOld, "z") + I(kMid, "\xc3\xa9"),
                 "", {kOld, kMid}},
        DiffCase{"ThePrefixOfAPathComesFirst", L("a") + L("a.b") + L("a/b"),
                 I(kOld, "a") + I(kOld, "a.b") + I(kOld, "a/b"), I(kOld, "a") + I(kOld, "a.b") + I(kOld, "a/b"),
                 "", {kOld}},
        DiffCase{"TheNewIdIsNoDependency", L("a") + L("b"), I(kNew, "a") + I(kOld, "b"),
                 I(kNew, "a") + I(kOld, "b"), "", {kOld}},
        DiffCase{"EmptyListing", "", I(kOld, "a"), "", "", {}}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.label); });

// A line as a log line shows it: without its line feed.
std::string bare(const std::string& line) { return line.substr(0, line.size() - 1); }

// The two inputs treat a bad size differently. In the listing it drops the line; in the index the
// entry survives with size 0, so the file is still known and merely likely to count as changed. A
// bad type drops the line in both.
TEST(IncrementalDiff, BrokenLinesAreLogged)
{
    xrbtest::CapturedLog log;
    const std::string badType = L("b", "10", "100", "ff");
    const std::string badSize = L("c", "x");
    const std::string sixFields = "d\tf\t1\t1\tweb\tpsacln\n";
    const std::string badIndexType = I(kOld, "a", "10", "100", "fff");
    const std::string badIndexSize = I(kOld, "b", "ten");
    const std::string nineFields = kOld + "\tc\tf\t1\t1\tw\tg\t0\t9\n";
    runDiff(badType + badSize + sixFields + L("x") + L("y") + L("z"), badIndexType + badIndexSize + nineFields);
    EXPECT_TRUE(log.hasLine("Skip broken listing line (Invalid file type): " + bare(badType))) << log.all();
    // The text in parentheses is what boost's bad_lexical_cast reports, so converting the number
    // by other means would change this log line.
    EXPECT_TRUE(log.hasLine("Skip broken listing line (bad lexical cast: source type value could not be "
                            "interpreted as target): " +
                            bare(badSize)))
        << log.all();
    EXPECT_TRUE(log.hasLine("Index contains line with unexpected data:\n" + bare(badIndexType) +
                            "\nInvalid file type\nThe file descrived in this line will be ignored. It may cause "
                            "that this file will be included in the later incremental backups"))
        << log.all();
    EXPECT_TRUE(log.hasLine("Invalid file size value (ten) found in the following index line:\n" +
                            bare(badIndexSize) +
                            "\nDefault file size (0) will be assigned to the file. It may cause that this file "
                            "will be included in the later incremental backups"))
        << log.all();
    // Six listing fields and nine index fields are left out without a word.
    EXPECT_FALSE(log.has(bare(sixFields))) << log.all();
    EXPECT_FALSE(log.has(bare(nineFields))) << log.all();
}

// A line longer than the bound of either input is passed over with one log
// line naming its input: the long listing line adds no file, the long index
// line matches none (its file counts as new).
TEST(IncrementalDiff, OverlongLinesAreSkipped)
{
    xrbtest::CapturedLog log;
    // The path alone fills the bound, and the other columns push the line past it. A run of b's
    // sorts after "b" and before "c", so the listing stays in path order, which the merge depends
    // on.
    const std::string longPath(BoundedLineReader::kMaxLineLength, 'b');
    DiffResult r = runDiff(L("a") + L("b") + L(longPath) + L("c"),
                           I(kOld, "a") + I(kOld, "b", "10", "100", "f", std::string(70000, '7')) + I(kOld, "c"));
    EXPECT_EQ(I(kOld, "a") + I(kNew, "b") + I(kOld, "c"), r.index);
    EXPECT_EQ("b\n", r.changes);
    // The listing's bound is 64 bytes below the index's, 65536 - 64 = 65472. That leaves room for
    // the archive ID and its TAB, which are put in front when a listing line becomes an index
    // line.
    EXPECT_TRUE(log.has("Line 3 of 'listing' is longer than 65472 bytes and is skipped")) << log.all();
    EXPECT_TRUE(log.has("Line 2 of 'previous index' is longer than 65536 bytes and is skipped")) << log.all();
}

// Every listing line taken makes an index line the next diff reads back:
// the longest taken is unchanged in the next diff, not new again, and a
// line too long to leave room for the archive ID is not taken at all.
// (Compared without printing: the texts are 64 KiB long.)
TEST(IncrementalDiff, EveryListedFileIsMatchedByTheNextDiff)
{
    // Bytes a line needs besides its path, without the line feed. With the defaults of L that is
    // 25: the six other values take 19 and the six TABs 6.
    const size_t fields = L("").size() - 1;
    // Makes a listing line exactly as long as the listing's bound, so it is still taken. Its index
    // line is 11 bytes longer, ten digits and a TAB, which fits the 64 bytes held back.
    const std::string longest(BoundedLineReader::kMaxLineLength - 64 - fields, 'p');
    // This line would fit the index's bound by itself but is 64 bytes over the listing's. If it
    // were taken, its index line would be too long to read back, and the file would be packed
    // again in every run.
    const std::string tooLong(BoundedLineReader::kMaxLineLength - fields, 'q');
    const std::string listing = L(longest) + L(tooLong);
    const DiffResult first = runDiff(listing, "", kMid);
    EXPECT_TRUE(longest + "\n" == first.changes);
    // Runs under kNew while the first index was made under kMid. The two indexes can be equal only
    // if the long line was read back and matched; otherwise it would now carry kNew.
    const DiffResult second = runDiff(listing, first.index);
    EXPECT_TRUE(second.changes.empty());
    EXPECT_TRUE(first.index == second.index);
}

// ---------------------------------------------------------------- line parsing

TEST(IncrementalDiff, ParseListingLine)
{
    // Covers a space in the path, a negative size and time, and an eighth field, which a listing
    // line may have and which is dropped.
    IndexEntry e = IncrementalDiff::ParseListingLine("dir/a b\tl\t-3\t-1700000000\tu\tg\t0777\tignored");
    EXPECT_EQ(e.path, "dir/a b");
    EXPECT_EQ(e.type, 'l');
    // Sizes are unsigned, so a leading minus wraps around instead of being refused: -3 is held as
    // 18446744073709551613. Times are signed and keep their value.
    EXPECT_EQ(e.size, static_cast<uint64_t>(-3));
    EXPECT_EQ(e.mtime, -1700000000);
    EXPECT_EQ(e.owner, "u");
    EXPECT_EQ(e.group, "g");
    EXPECT_EQ(e.mode, "0777");
    // The listing has no archive column. The ID is known only once the merge has decided whether
    // the file is kept or packed anew.
    EXPECT_EQ(e.archive, "");

    // In order: one field too few, a type of two characters, an empty type, a letter after the
    // size, an empty time, a space before the size, two signs, a size beyond 64 bits, and an empty
    // path. Each gives an empty entry rather than an exception, so one bad line does not end the
    // run.
    for (const char* bad : {"a\tf\t1\t1\tu\tg", "a\tfx\t1\t1\tu\tg\t0", "a\t\t1\t1\tu\tg\t0", "a\tf\t1x\t1\tu\tg\t0",
                            "a\tf\t1\t\tu\tg\t0", "a\tf\t 1\t1\tu\tg\t0", "a\tf\t+-1\t1\tu\tg\t0",
                            "a\tf\t99999999999999999999\t1\tu\tg\t0", "\tf\t1\t1\tu\tg\t0"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(IncrementalDiff::ParseListingLine(bad).IsEmpty());
    }
    // A single sign is accepted in front of a number, a plus as well as a minus, and -0 is a valid
    // time.
    EXPECT_EQ(IncrementalDiff::ParseListingLine("a\tf\t+7\t-0\tu\tg\t0").size, 7u);
}

TEST(IncrementalDiff, ParseIndexLine)
{
    xrbtest::CapturedLog log;
    IndexEntry e = IncrementalDiff::ParseIndexLine(kOld + "\tp\td\t12\t-4\tu\tg\t0755");
    EXPECT_EQ(e.archive, kOld);
    EXPECT_EQ(e.path, "p");
    EXPECT_EQ(e.type, 'd');
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.mtime, -4);
    EXPECT_EQ(e.owner, "u");
    EXPECT_EQ(e.group, "g");
    EXPECT_EQ(e.mode, "0755");

    // A time that is not a number becomes the current time; the size stays.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    e = IncrementalDiff::ParseIndexLine(kOld + "\tp\tf\t12\tnoon\tu\tg\t0755");
    EXPECT_EQ(e.size, 12u);
    // The clock is read on both sides of the call because a second may pass in between; a
    // comparison with one reading would fail now and then.
    EXPECT_GE(e.mtime, before);
    EXPECT_LE(e.mtime, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_TRUE(log.hasLine("Invalid file modification time value (noon) found in the following index line:\n" +
                            kOld + "\tp\tf\t12\tnoon\tu\tg\t0755\nDefault modification time (current time) will "
                                   "be assigned to the file. It may cause that this file will be included in the "
                                   "later incremental backups"))
        << log.all();

    // A size that does not fit a signed number becomes 0, the time stays.
    e = IncrementalDiff::ParseIndexLine(kOld + "\tp\tf\t18446744073709551615\t9\tu\tg\t0755");
    // The value is what a listed size of -1 turns into when the index is written. It fits the
    // unsigned field but not the signed number the index parser reads, so it is replaced just as a
    // text that is no number would be.
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.mtime, 9);

    // Seven fields, nine fields (the trailing TAB opens an empty ninth), an empty type, an empty
    // path and an empty line. Unlike in the listing, extra fields are not ignored here: an index
    // line has exactly eight.
    for (const std::string& bad : {kOld + "\tp\tf\t1\t1\tu\tg", kOld + "\tp\tf\t1\t1\tu\tg\t0\t",
                                   kOld + "\tp\t\t1\t1\tu\tg\t0", kOld + "\t\tf\t1\t1\tu\tg\t0", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(IncrementalDiff::ParseIndexLine(bad).IsEmpty());
    }
    // An archive ID is a dump's stamp, ten digits: anything else is a bad
    // line, with the log line of one.
    for (const std::string& id : {std::string(), std::string("120101123"), std::string("12010112300"),
                                  std::string("120101123a"), std::string(" 201011230"), std::string(65000, '7')}) {
        // Cut to 20 characters because the last ID is 65000 bytes long and would otherwise be
        // printed whole with a failure.
        SCOPED_TRACE(id.substr(0, 20));
        // The IDs tried are empty, nine digits, eleven digits, nine digits and a letter, a space
        // and nine digits, and a very long run of digits. The rest of the line is valid, so the ID
        // alone causes the refusal.
        EXPECT_TRUE(IncrementalDiff::ParseIndexLine(id + "\tp\tf\t1\t1\tu\tg\t0").IsEmpty());
    }
    EXPECT_TRUE(log.has("Invalid archive ID")) << log.all();
}

// Every distinct archive ID is kept once; past the bound on their number an
// unchanged file kept in yet another archive is packed again, with one log
// line naming the index.
TEST(IncrementalDiff, ArchiveIdsAreBoundedInNumber)
{
    const int kIds = 100000;
    // Three files more than the bound on archive IDs. Files 0 and 1 share an archive, so files 0
    // to 100000 use up exactly 100000 IDs, and files 100001 and 100002 are the two that go past
    // the bound.
    const int kFiles = kIds + 3;
    std::string listing, index, changes;
    for (int i = 0; i < kFiles; ++i) {
        char path[16];
        // Six digits with leading zeros keep the byte order of the names equal to their numeric
        // order. Without the zeros f10 would sort before f2 and the merge would see unsorted
        // input.
        std::snprintf(path, sizeof path, "f%06d", i);
        listing += L(path);
        // The first two files share their archive: both are kept.
        index += I(std::to_string(1000000000 + (i == 1 ? 0 : i)), path);
        // These files are unchanged and present in the index, yet are expected in the changes:
        // their archive can no longer be recorded as a dependency, so they have to be packed into
        // the new one.
        if (i > kIds)
            changes += std::string(path) + "\n";
    }
    xrbtest::CapturedLog log;
    std::istringstream listingIn(listing), indexIn(index);
    std::ostringstream indexOut, changesOut;
    std::set<std::string> dependencies;
    // The two extra arguments name the inputs in log messages; the name given for the index is
    // looked for below.
    IncrementalDiff::CalculateDiff(kNew, listingIn, indexIn, indexOut, changesOut, dependencies, "listing", "cid_web");
    EXPECT_EQ(size_t(kIds), dependencies.size());
    // The two files packed again are filed under kNew, but the archive being made does not depend
    // on itself.
    EXPECT_EQ(0u, dependencies.count(kNew));
    EXPECT_TRUE(changesOut.str() == changes) << changesOut.str().substr(0, 200);
    const std::string logged = log.all();
    const std::string tooMany = "Index 'cid_web' names more than 100000 archives";
    EXPECT_NE(std::string::npos, logged.find(tooMany)) << logged.substr(0, 500);
    // Two files pass the bound, so a message for each would show up twice. The first and the last
    // occurrence being at the same place means there is just one.
    EXPECT_EQ(logged.find(tooMany), logged.rfind(tooMany)) << "logged once";
}

TEST(IncrementalDiff, ReadIndexEntryStopsAtTheEnd)
{
    // The last piece is cut after 20 bytes, inside the time column. It has five fields and no line
    // feed, as an index broken off in mid-line would.
    std::istringstream in(I(kOld, "a") + "\n" + "broken\n" + I(kOld, "b").substr(0, 20));
    EXPECT_EQ(IncrementalDiff::ReadIndexEntry(in).path, "a");
    EXPECT_TRUE(IncrementalDiff::ReadIndexEntry(in).IsEmpty()); // empty line
    EXPECT_TRUE(IncrementalDiff::ReadIndexEntry(in).IsEmpty()); // too few fields
    EXPECT_TRUE(IncrementalDiff::ReadIndexEntry(in).IsEmpty()); // last piece, no line feed
    // A bad line and the end of input both give an empty entry, so the entry alone does not tell a
    // caller whether to go on reading; the state of the stream has to answer that.
    EXPECT_TRUE(IncrementalDiff::ReadIndexEntry(in).IsEmpty()); // end
}

TEST(IncrementalDiff, EntryDiffersIgnoresTypeAndArchive)
{
    // Both entries start out identical, so any difference reported later comes from the field set
    // by the test.
    IndexEntry a = IncrementalDiff::ParseIndexLine(kOld + "\tp\tf\t1\t2\tu\tg\t0644");
    IndexEntry b = a;
    b.type = 'd';
    b.archive = kNew;
    // The path is not compared either. The comparison is about the attributes of a file, and the
    // merge has already paired the two entries by path.
    b.path = "other";
    EXPECT_FALSE(IncrementalDiff::EntryDiffers(a, b));
    for (int field = 0; field < 5; ++field) {
        // A fresh copy each time, so that exactly one field differs and a field dropped from the
        // comparison is caught by its own number in the failure text.
        IndexEntry c = a;
        switch (field) {
        case 0: c.size = 2; break;
        case 1: c.mtime = 3; break;
        case 2: c.owner = "v"; break;
        case 3: c.group = "h"; break;
        case 4: c.mode = "0600"; break;
        }
        EXPECT_TRUE(IncrementalDiff::EntryDiffers(a, c)) << field;
    }
}

// ---------------------------------------------------------------- names in index lines

// Every byte but TAB and line feed is carried as it is, both ways.
TEST(IncrementalDiff, NamesAreWrittenAndReadByteForByte)
{
    // The backslash names hold real backslashes and digits, so a reader that decoded them as
    // escapes would turn the first into a TAB. The name with a zero byte is given its length, 6,
    // because building it from a plain C string would stop after "nul".
    const std::string names[] = {"plain/name.txt", "a\rb",          "a\\011b",     "a\\134",     "C:\\new\\table",
                                 "tail\\",         "\x1b[31m\x01\x7f", "\xc3\xa9t\xc3\xa9", "cr at end\r", std::string("nul\0in", 6)};
    for (const std::string& name : names) {
        SCOPED_TRACE(LoggableName(name));
        IndexEntry e;
        e.archive = kOld;
        e.path = name;
        e.type = 'f';
        e.size = 5;
        e.mtime = -7;
        // The name is also put into owner and group, so these columns are held to the same
        // byte-for-byte rule as the path.
        e.owner = name + "o";
        e.group = "g" + name;
        e.mode = "0644";
        std::ostringstream out;
        EXPECT_TRUE(IncrementalDiff::WriteIndexLine(out, e));
        EXPECT_EQ(out.str(), kOld + "\t" + name + "\tf\t5\t-7\t" + name + "o\tg" + name + "\t0644\n");

        // The parser takes a line without its line feed, as a line reader would hand it over.
        const std::string line = out.str().substr(0, out.str().size() - 1);
        IndexEntry back = IncrementalDiff::ParseIndexLine(line);
        EXPECT_EQ(back.archive, e.archive);
        EXPECT_EQ(back.path, e.path);
        EXPECT_EQ(back.owner, e.owner);
        EXPECT_EQ(back.group, e.group);
    }
}

TEST(IncrementalDiff, AnEntryTheFormatCannotCarryIsLeftOutWithALogLine)
{
    struct {
        const char* label;
        IndexEntry entry;
    } rows[] = {
        {"TAB in the path", IncrementalDiff::ParseListingLine("x\tf\t1\t1\tu\tg\t0644")},
        {"line feed in the path", IncrementalDiff::ParseListingLine("x\tf\t1\t1\tu\tg\t0644")},
        {"TAB in the owner", IncrementalDiff::ParseListingLine("ok\tf\t1\t1\tu\tg\t0644")},
        {"line feed in the mode", IncrementalDiff::ParseListingLine("ok\tf\t1\t1\tu\tg\t0644")},
        {"line feed as the type", IncrementalDiff::ParseListingLine("ok\tf\t1\t1\tu\tg\t0644")},
    };
    // The bad bytes are set after parsing because no parsed line can hold them: a TAB would split
    // the field and a line feed would end the line.
    rows[0].entry.path = "a\tb";
    rows[1].entry.path = "a\nb";
    rows[2].entry.owner = "we\tb";
    rows[3].entry.mode = "0644\n";
    rows[4].entry.type = '\n';
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        xrbtest::CapturedLog log;
        std::ostringstream out;
        EXPECT_FALSE(IncrementalDiff::WriteIndexLine(out, row.entry));
        // The entry has to be checked before the first byte goes out. A half-written line would
        // run into the next one and spoil that entry too.
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(log.has("File '" + LoggableName(row.entry.path) + "' is left out of the index")) << log.all();
    }
    // TAB, line feed and carriage return are shown as two-character escapes and the escape byte as
    // a question mark, so a file name cannot break the log line it appears in.
    EXPECT_EQ(LoggableName("a\tb\nc\rd\x1b"), "a\\tb\\nc\\rd?");
}

// An index stored in the plain format, names with backslash sequences and
// carriage returns included, is matched file by file in the next run.
TEST(IncrementalDiff, AStoredIndexReadsBackAsWritten)
{
    // The names are in byte order as stored. Only z differs from the listing below, with size 10
    // here and 11 there, so it is the one file expected under kNew.
    const std::string stored = I(kOld, "a\\011b") + I(kOld, "c\rd") + I(kMid, "e\\134") + I(kMid, "z");
    const std::string listing = L("a\\011b") + L("c\rd") + L("e\\134") + L("z", "11");
    DiffResult r = runDiff(listing, stored);
    EXPECT_EQ(r.index, I(kOld, "a\\011b") + I(kOld, "c\rd") + I(kMid, "e\\134") + I(kNew, "z", "11"));
    EXPECT_EQ(r.changes, "z\n");
    EXPECT_EQ(r.dependencies, (std::set<std::string>{kOld, kMid}));

    // And the index just written serves the run after it the same way.
    DiffResult next = runDiff(listing, r.index, "1201071230");
    // Nothing changed between the runs, so the ID of the second one shows up nowhere, and the
    // lines filed under kNew by the first are kept as they are.
    EXPECT_EQ(next.index, r.index);
    EXPECT_EQ(next.changes, "");
}

// ---------------------------------------------------------------- streams that fail

const size_t kNever = std::string::npos;

// Hands out the text; with failAt, only that many bytes, then it fails as a
// read error does.
class FailingReadBuffer : public std::streambuf {
public:
    // With kNever, substr takes the whole text and the buffer ends in a normal end of file. Any
    // other failAt keeps that many bytes and makes the read after them fail.
    FailingReadBuffer(const std::string& text, size_t failAt) : text_(text.substr(0, failAt)), fails_(failAt != kNever)
    {
        // The get area points into text_, so the string must stay unchanged for the life of the
        // buffer. For an empty text the address is still valid and the first read goes straight to
        // underflow.
        char* p = &text_[0];
        setg(p, p, p + text_.size());
    }

protected:
    // Called once the get area is used up. A std::istream catches the exception and sets its
    // badbit, while eof leads to the end-of-file state. That is the difference between a read
    // error and a short input that the diff has to notice.
    int_type underflow() override
    {
        if (fails_)
            throw std::ios_base::failure("read error");
        return traits_type::eof();
    }

private:
    std::string text_;
    bool fails_;
};

// Takes `room` bytes, then refuses every further byte.
class FullWriteBuffer : public std::streambuf {
public:
    explicit FullWriteBuffer(size_t room) : room_(room) {}

protected:
    // Reporting fewer bytes than asked for makes the stream set its badbit. With room for 3 more
    // bytes a write of 10 returns 3, and every later write of a non-empty text returns 0.
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        const size_t taken = std::min(static_cast<size_t>(n), room_);
        room_ -= taken;
        return static_cast<std::streamsize>(taken);
    }
    // Single characters come through here, since no put area is set up. They draw on the same room
    // as the block writes, and not_eof makes sure that an accepted byte is not mistaken for a
    // refusal.
    int_type overflow(int_type c) override
    {
        if (room_ == 0)
            return traits_type::eof();
        --room_;
        return traits_type::not_eof(c);
    }

private:
    size_t room_;
};

std::string numberedName(int i)
{
    char name[32];
    snprintf(name, sizeof name, "f%06d", i);
    return name;
}

TEST(IncrementalDiff, AFailingStreamIsAnErrorNotAShortResult)
{
    std::string listing;
    std::string index;
    // Even-numbered files are in the index with the same size and odd ones are missing from it, so
    // a run without faults keeps 10000 files and packs 10000.
    for (int i = 0; i < 20000; ++i) {
        listing += L(numberedName(i), std::to_string(i));
        if (i % 2 == 0)
            index += I(kOld, numberedName(i), std::to_string(i));
    }
    // With a single listed file the merge has no more files to compare after the first index line.
    // A read error near the end of the index is noticed only if the rest of the index is read all
    // the same.
    const std::string shortListing = L(numberedName(0), "0");
    const std::string prefix = "Unable to calculate incremental diff: ";

    // Each row sets one fault and leaves the others at kNever. As the largest size_t it means no
    // read error for the inputs and, in effect, unlimited room for the outputs.
    struct Case {
        const char* label;
        std::string listing;
        size_t listingFailsAt, indexFailsAt, indexRoom, changesRoom;
        std::string message;
    } cases[] = {
        {"listing read error", listing, listing.size() / 2, kNever, kNever, kNever,
         prefix + "the listing could not be read to its end"},
        {"index read error mid-way", listing, kNever, index.size() / 2, kNever, kNever,
         prefix + "the previous index could not be read to its end"},
        {"index read error after the last listed file", shortListing, kNever, index.size() - 10, kNever, kNever,
         prefix + "the previous index could not be read to its end"},
        {"new index full", listing, kNever, kNever, 100000, kNever, prefix + "the new index could not be written"},
        {"changes full", listing, kNever, kNever, kNever, 1000, prefix + "the list of changes could not be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        xrbtest::CapturedLog log;
        // The buffers are declared before the streams that point to them and thus outlive them.
        // They are made anew for every row because reading and writing use them up.
        FailingReadBuffer listingBuffer(c.listing, c.listingFailsAt);
        FailingReadBuffer indexBuffer(index, c.indexFailsAt);
        std::istream listingIn(&listingBuffer);
        std::istream indexIn(&indexBuffer);
        FullWriteBuffer indexRoom(c.indexRoom);
        FullWriteBuffer changesRoom(c.changesRoom);
        std::ostream indexOut(&indexRoom);
        std::ostream changesOut(&changesRoom);
        std::set<std::string> dependencies;
        EXPECT_EQ(xrbtest::messageOf([&] {
                      IncrementalDiff::CalculateDiff(kNew, listingIn, indexIn, indexOut, changesOut, dependencies);
                  }),
                  c.message);
        EXPECT_TRUE(log.hasLine("Diff calculation interrupted because of exception " + c.message)) << log.all();
        // The set may already hold IDs gathered before the fault, so its whole content is not
        // compared; only the run's own ID must be absent.
        EXPECT_EQ(dependencies.count(kNew), 0u);
    }
    // Without a fault the same streams give a result.
    FailingReadBuffer listingBuffer(listing, kNever);
    FailingReadBuffer indexBuffer(index, kNever);
    std::istream listingIn(&listingBuffer);
    std::istream indexIn(&indexBuffer);
    std::ostringstream indexOut;
    std::ostringstream changesOut;
    std::set<std::string> dependencies;
    IncrementalDiff::CalculateDiff(kNew, listingIn, indexIn, indexOut, changesOut, dependencies);
    const std::string changes = changesOut.str();
    EXPECT_EQ(std::count(changes.begin(), changes.end(), '\n'), 10000);
    EXPECT_EQ(dependencies, std::set<std::string>{kOld});
}

TEST(IncrementalDiff, ADamagedGzipIndexIsAnError)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir / "cid_web";
    {
        boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
        *out << I(kOld, "a") << I(kOld, "b") << I(kOld, "c");
        // Closing writes out the remaining compressed data and the gzip trailer; the file is not
        // complete before that.
        out->Close();
    }
    const std::string whole = xrbtest::readFile(path);
    // The gzip trailer is 8 bytes, so with the last 4 gone all index lines can still be
    // decompressed and just the end check fails. The other cuts leave half the file and nothing at
    // all; an empty file is not a valid gzip stream and must not pass for an empty index.
    for (size_t cut : {whole.size() - 4, whole.size() / 2, size_t(0)}) {
        SCOPED_TRACE(cut);
        std::istringstream file(whole.substr(0, cut));
        boost::shared_ptr<std::istream> in = GunzipStream(file);
        std::istringstream listing(L("a"));
        std::ostringstream newIndex;
        std::ostringstream changes;
        std::set<std::string> dependencies;
        EXPECT_EQ(xrbtest::messageOf([&] {
                      IncrementalDiff::CalculateDiff(kNew, listing, *in, newIndex, changes, dependencies);
                  }),
                  "Unable to calculate incremental diff: the previous index could not be read to its end");
    }
}

// ---------------------------------------------------------------- dependencies file

TEST(IncrementalDiff, DependenciesFile)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir / "deps";
    // The IDs are given newest first but come out oldest first, one to a line, because the set
    // sorts them.
    WriteIncrementalDependencies(path.c_str(), {kMid, kOld});
    EXPECT_EQ(xrbtest::readFile(path), kOld + "\n" + kMid + "\n");
    // An empty set still creates the file, and replaces what an earlier run left in it. No
    // dependencies is thus an empty file, not a missing one.
    WriteIncrementalDependencies(path.c_str(), {});
    EXPECT_TRUE(boost::filesystem::exists(path));
    EXPECT_EQ(xrbtest::readFile(path), "");

    // A regular file used as a directory makes creating anything below it fail with "Not a
    // directory". Unlike missing permissions, that also works when the tests run as root.
    dir.write("file", "x");
    const std::string unwritable = dir / "file/deps";
    EXPECT_EQ(xrbtest::messageOf([&] { WriteIncrementalDependencies(unwritable.c_str(), {kOld}); }),
              "Unable to calculate incremental diff: unable to create file '" + unwritable + "': Not a directory");
}

// ---------------------------------------------------------------- whole runs in a repository

// Lowers the file size limit of this process for one scope: writes beyond it
// fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The signal has to be ignored before the limit drops. Its default action ends the
        // process, which would take the whole test run down instead of making one write fail.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        // Copies the old limits so that the hard limit stays as it was. If it were lowered too, a
        // process without privileges could not raise it again in the destructor.
        struct rlimit limit = previous_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // Undone in reverse order: the limit goes back up first, so that no write can raise the
        // signal between the two calls with the old handler in place.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    struct rlimit previous_;
    void (*previousHandler_)(int);
};

std::string gunzipWithTool(const std::string& path)
{
    // Decompressing with the gzip tool checks the written index against a separate implementation,
    // so an error shared by the project's own writer and reader would not cancel out.
    ExecCmd cmd("gzip");
    cmd.addArg("-dc");
    cmd.addArg(path);
    cmd.executeNoThrow();
    EXPECT_EQ(cmd.getExitCode(), 0) << path;
    return cmd.getStdout();
}

void writeGzip(const std::string& path, const std::string& text)
{
    // The directory of an index does not exist beforehand, neither in the repository fixture nor
    // in the second repository one test sets up.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
    *out << text;
    out->Close();
}

std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is read in no fixed order, so the names are sorted to be compared with a literal
    // list. Listing the whole directory also reveals leftover temporary files.
    std::sort(names.begin(), names.end());
    return names;
}

// A repository holding one full web backup of client c1 and two increments,
// each with its index; the listing and the outputs are local files in out/.
class GetDiffRun : public ::testing::TestWithParam<xrbtest::StorageKind> {
protected:
    GetDiffRun() : storage(GetParam())
    {
        for (const std::string& label : {kOld, kOld + "_1201021230", kOld + "_" + kMid})
            storage.write("clients/c1/c1_info_" + label + ".xml", "<dump/>");
        // The three indexes differ in b, which shows which one a run has used: the full one has it
        // with size 10 under kOld, the first increment lacks it, and the second has it with size
        // 20 under kMid.
        writeGzip(storage.dir() + "/" + indexOf(kOld), I(kOld, "a") + I(kOld, "b"));
        writeGzip(storage.dir() + "/" + indexOf(kOld + "_1201021230"), I(kOld, "a"));
        writeGzip(storage.dir() + "/" + indexOf(kOld + "_" + kMid), I(kOld, "a") + I(kMid, "b", "20") + I(kMid, "c"));
    }

    static std::string indexOf(const std::string& label)
    {
        return "clients/c1/.discovered/c1_info_" + label + "/cid_web";
    }

    // Runs get-diff for the backup file relative to the repository.
    std::string run(const std::string& backupFile, const std::string& listing, const std::string& lastIncrement = "",
                    const std::string& lastIndexPath = "", const std::string& listingFile = "",
                    const std::string& changes = "", const std::string& index = "")
    {
        // A given listingFile takes precedence over the listing text, and no listing is then
        // written. The failure tests need this to pass a missing file or a directory, and to avoid
        // a write of their own under a file size limit.
        const std::string listingPath = listingFile.empty() ? out.write("listing", listing) : listingFile;
        const std::string changesPath = changes.empty() ? changesFile : changes;
        const std::string indexPath = index.empty() ? indexFile : index;
        return xrbtest::messageOf([&] {
            // The set is a member of the fixture, so it carries over from one run to the next
            // within a test; a test that makes several runs sets it itself or does not look at it.
            CalculateIncrementalDiff(storage.repo(), listingPath.c_str(), lastIndexPath, lastIncrement, backupFile,
                                     changesPath.c_str(), indexPath.c_str(), dependencies);
        });
    }

    xrbtest::Sandbox sandbox;
    xrbtest::TestStorage storage;
    xrbtest::ScratchDir out;
    // Members are initialized in the order of declaration, so the two output paths have to stand
    // after out, which they are built from.
    const std::string changesFile = out / "changes";
    const std::string indexFile = out / "index.gz";
    // Two stamps in the name make it an increment: the first, kOld, is that of the full backup,
    // and the second, kNew, is the ID new files are filed under.
    const std::string backup = "clients/c1/c1_web_1201011230_1201051230.tgz";
    std::set<std::string> dependencies;
};

INSTANTIATE_TEST_SUITE_P(Storage, GetDiffRun, xrbtest::allStorages(), xrbtest::storageName);

TEST_P(GetDiffRun, IncrementAgainstTheNewestEarlierIncrement)
{
    // No previous increment is named, so the newest one before kNew is used, that of kMid. It has
    // b with size 20 and c with size 10: b is kept under kMid, and c, now of size 5, is packed
    // again together with the unknown d.
    EXPECT_EQ(run(backup, L("a") + L("b", "20") + L("c", "5") + L("d")), "<no exception>");
    EXPECT_EQ(gunzipWithTool(indexFile), I(kOld, "a") + I(kMid, "b", "20") + I(kNew, "c", "5") + I(kNew, "d"));
    EXPECT_EQ(xrbtest::readFile(changesFile), "c\nd\n");
    EXPECT_EQ(dependencies, (std::set<std::string>{kOld, kMid}));
    EXPECT_EQ(entriesOf(out.path()), (std::vector<std::string>{"changes", "index.gz", "listing"}));
}

TEST_P(GetDiffRun, NamedPreviousIncrement)
{
    // The index of the named increment lists a alone, so b counts as new.
    EXPECT_EQ(run(backup, L("a") + L("b"), "c1_info_1201011230_1201021230.xml"), "<no exception>");
    EXPECT_EQ(gunzipWithTool(indexFile), I(kOld, "a") + I(kNew, "b"));
    EXPECT_EQ(xrbtest::readFile(changesFile), "b\n");
}

TEST_P(GetDiffRun, FullBackupMakesAFullIndexUnderItsOwnStamp)
{
    // A single stamp in the name means a full backup. The repository holds older indexes with a
    // and b, but none is consulted, and both files are packed under the backup's own stamp.
    EXPECT_EQ(run("clients/c1/c1_web_1201061230.tgz", L("a") + L("b")), "<no exception>");
    EXPECT_EQ(gunzipWithTool(indexFile), I("1201061230", "a") + I("1201061230", "b"));
    EXPECT_EQ(xrbtest::readFile(changesFile), "a\nb\n");
    EXPECT_TRUE(dependencies.empty());
}

TEST_P(GetDiffRun, PreviousIndexesInAnotherRepository)
{
    xrbtest::ScratchDir other;
    // This ID occurs nowhere in the fixture, so finding it in the new index shows that the line
    // came from the other repository. The index lies there at the same relative path as it would
    // in the first.
    writeGzip(other / indexOf(kOld + "_" + kMid), I("1111111111", "a"));
    EXPECT_EQ(run(backup, L("a"), "c1_info_1201011230_1201031230.xml", other.path()), "<no exception>");
    EXPECT_EQ(gunzipWithTool(indexFile), I("1111111111", "a"));
    EXPECT_EQ(dependencies, std::set<std::string>{"1111111111"});
}

TEST_P(GetDiffRun, MissingPreviousIndexMakesAFullIndex)
{
    xrbtest::CapturedLog log;
    // No increment with this stamp is in the repository. The run does not turn to another index,
    // although all three of the fixture's would match a: it packs everything.
    EXPECT_EQ(run(backup, L("a"), "c1_info_1201011230_1201041230.xml"), "<no exception>");
    EXPECT_EQ(gunzipWithTool(indexFile), I(kNew, "a"));
    EXPECT_EQ(xrbtest::readFile(changesFile), "a\n");
    EXPECT_TRUE(log.hasLine("Make full dump")) << log.all();
}

// A previous index that cannot be read to its end is no reason to fail the
// backup: it makes a full one, and says which index was unusable.
TEST_P(GetDiffRun, DamagedPreviousIndexMakesAFullIndex)
{
    const std::string previous = indexOf(kOld + "_" + kMid);
    const std::string good = storage.read(previous);
    const struct {
        const char* label;
        std::string bytes;
    } damaged[] = {
        {"not gzip", I(kOld, "a") + I(kMid, "b", "20")},
        {"gzip header, then garbage", "\x1f\x8b\x08 not really gzip"},
        {"cut short", good.substr(0, good.size() - 6)},
        {"trailing garbage", good + "garbage after the trailer"},
        {"empty", ""},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.label);
        xrbtest::CapturedLog log;
        // The run must leave the set as the caller passed it. IDs read from the index before the
        // damage was noticed must not end up in it, as the full backup depends on no other
        // archive.
        dependencies = {"stale"};
        out.write("changes", "earlier changes\n");
        storage.write(previous, c.bytes);
        // With the file cut short or followed by garbage, valid lines can be read before the
        // damage shows, and b with size 20 would match. Everything worked out from them has to be
        // thrown away, so all three files are expected under kNew.
        EXPECT_EQ(run(backup, L("a") + L("b", "20") + L("c")), "<no exception>");
        EXPECT_EQ(gunzipWithTool(indexFile), I(kNew, "a") + I(kNew, "b", "20") + I(kNew, "c"));
        EXPECT_EQ(xrbtest::readFile(changesFile), "a\nb\nc\n");
        EXPECT_EQ(dependencies, std::set<std::string>{"stale"});
        EXPECT_TRUE(log.hasLine("Unable to read last backup index file '" + previous + "'. Make full dump"))
            << log.all();
        EXPECT_EQ(entriesOf(out.path()), (std::vector<std::string>{"changes", "index.gz", "listing"}));
    }
}

// The fallback is for the previous index alone: a listing or an output that
// fails still fails the run, with the damaged index as with a good one.
TEST_P(GetDiffRun, DamagedPreviousIndexDoesNotHideOtherFailures)
{
    storage.write(indexOf(kOld + "_" + kMid), "not gzip");
    out.write("blocker", "a file where a directory is expected");
    // rfind with position 0 looks at the start of the string alone, so a result of 0 means that
    // the message begins with this text.
    EXPECT_EQ(run(backup, "", "", "", out / "no-listing").rfind("Unable to calculate incremental diff: unable to open "
                                                                "listing file", 0),
              0u);
    EXPECT_EQ(run(backup, L("a"), "", "", "", out / "blocker/changes").rfind(
                  "Unable to calculate incremental diff: unable to create file", 0),
              0u);
    // The listing was written by the second run; the first was given a path instead. Neither the
    // changes nor an index is there, and no temporary file.
    EXPECT_EQ(entriesOf(out.path()), (std::vector<std::string>{"blocker", "listing"}));
}

TEST_P(GetDiffRun, ExistingOutputsAreReplaced)
{
    out.write("changes", "stale\n");
    out.write("index.gz", "stale");
    EXPECT_EQ(run(backup, L("a")), "<no exception>");
    // The one listed file is unchanged, so the changes must be an empty file. The earlier text has
    // to be gone, not kept because there was nothing to write.
    EXPECT_EQ(xrbtest::readFile(changesFile), "");
    EXPECT_EQ(gunzipWithTool(indexFile), I(kOld, "a"));
}

// Every failure raises, and neither output appears, nor anything beside them.
TEST_P(GetDiffRun, FailuresLeaveNoOutput)
{
    // A listing whose index compresses poorly, with its own previous index
    // (no changes), and one whose changes are long while its index compresses
    // well (every file new).
    std::string varied;
    std::string variedIndex;
    std::string longNames;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "file" + std::to_string(100000 + i);
        // The factors spread sizes and times so that neighbouring lines have little in common to
        // compress. The largest product, 4999 * 104729 = 523540271, still fits a 32-bit int.
        varied += L(name, std::to_string(i * 7919), std::to_string(i * 104729));
        variedIndex += I(kOld, name, std::to_string(i * 7919), std::to_string(i * 104729));
        longNames += L(std::string(200, 'n') + name);
    }
    writeGzip(out / "variedIndex", variedIndex);
    // The compressed bytes are taken from a temporary file, which is removed at once so that it
    // does not appear in the directory listings compared below.
    const std::string variedIndexBytes = xrbtest::readFile(out / "variedIndex");
    boost::filesystem::remove(out / "variedIndex");
    const std::string variedFile = out.write("listing", varied);
    const std::string longNamesFile = out.write("long-names", longNames);
    out.write("blocker", "a file where a directory is expected");
    const std::string prefix = "Unable to calculate incremental diff: ";

    // Empty strings in a row select the defaults of run. A directory given as the listing can be
    // opened on Linux but not read, so that row expects the message about reading. The rows with a
    // size limit check just the prefix, since the rest of the text is left open.
    struct Case {
        const char* label;
        std::string backup;
        std::string listing;
        std::string changes;
        std::string index;
        std::string previousIndex; // bytes of the previous index; "" keeps the fixture's
        rlim_t fileSizeLimit;      // 0: none
        std::string message;       // or its start
    } cases[] = {
        {"listing missing", backup, out / "no-listing", "", "", "", 0,
         prefix + "unable to open listing file '" + (out / "no-listing") + "': No such file or directory"},
        {"listing is a directory", backup, out.path(), "", "", "", 0,
         prefix + "the listing could not be read to its end"},
        {"changes directory is a file", backup, variedFile, out / "blocker/changes", "", "", 0,
         prefix + "unable to create file '" + (out / "blocker/changes") + "': Not a directory"},
        {"index directory is a file", backup, variedFile, "", out / "blocker/index.gz", "", 0,
         prefix + "unable to create file '" + (out / "blocker/index.gz") + "': Not a directory"},
        {"new index cannot be written to its end", backup, variedFile, "", "", variedIndexBytes, 4096, prefix},
        {"changes cannot be written to their end", backup, longNamesFile, "", "", "", 200000, prefix},
        {"backup name without a stamp", "clients/c1/c1_web.tgz", variedFile, "", "", "", 0,
         prefix + "backup file name 'c1_web.tgz' carries no dump stamp"},
    };
    const std::string previousIndex = indexOf(kOld + "_" + kMid);
    const std::string fixtureIndex = storage.read(previousIndex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both outputs exist before each run, and a failed run must leave them untouched.
        // Replacing one output and then failing on the other would leave a pair that does not
        // belong together.
        out.write("changes", "earlier changes\n");
        out.write("index.gz", "earlier index");
        // Restored for every row, as one row puts its own index in place. It happens before the
        // limit applies, since the limit would hit this write as well.
        storage.write(previousIndex, c.previousIndex.empty() ? fixtureIndex : c.previousIndex);
        std::string message;
        {
            // The limit holds for the whole process, so it is confined to the run itself; the
            // checks and writes of the test happen outside it. A row with 0 makes no object and
            // leaves the limit alone.
            std::unique_ptr<FileSizeLimit> limit(c.fileSizeLimit ? new FileSizeLimit(c.fileSizeLimit) : nullptr);
            message = run(c.backup, "", "", "", c.listing, c.changes, c.index);
        }
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(xrbtest::readFile(changesFile), "earlier changes\n");
        EXPECT_EQ(xrbtest::readFile(indexFile), "earlier index");
        // Nothing may be added either: a temporary file left beside the outputs would show up in
        // this list.
        EXPECT_EQ(entriesOf(out.path()),
                  (std::vector<std::string>{"blocker", "changes", "index.gz", "listing", "long-names"}));
    }
    // The same inputs without the faults give both outputs.
    storage.write(previousIndex, variedIndexBytes);
    // The listing matches its own index line for line, so no file is new: the changes are empty
    // and the new index equals the old one.
    EXPECT_EQ(run(backup, "", "", "", variedFile), "<no exception>");
    EXPECT_EQ(xrbtest::readFile(changesFile), "");
    EXPECT_EQ(gunzipWithTool(indexFile), variedIndex);
    storage.write(previousIndex, fixtureIndex);
    EXPECT_EQ(run(backup, "", "", "", longNamesFile), "<no exception>");
    // Each path is 200 letters plus a ten-character name, 210 bytes and a line feed. That makes
    // 5000 * 211 = 1055000 bytes in all, well over the limit of 200000 used for this listing
    // above.
    EXPECT_EQ(xrbtest::readFile(changesFile).size(), 5000u * 211);
}
} // namespace
