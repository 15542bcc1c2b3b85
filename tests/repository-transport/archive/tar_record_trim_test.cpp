#include "repository-transport/archive/tar_record_trim.h"

#include "repository-transport/archive/archive_stream_reader.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace orlax;
using namespace archivetest;
namespace fs = boost::filesystem;

namespace {

const size_t kRecord = kDefaultRecordBlocks * TAR_BLOCK_SIZE;
const size_t kLargeRecord = kLargeRecordBlocks * TAR_BLOCK_SIZE;

size_t append(char* bytes, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(bytes, count);
    return count;
}

// Equal bytes; else where they first differ (archives are too long to print).
::testing::AssertionResult sameBytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    const size_t at = static_cast<size_t>(
        std::mismatch(expected.begin(), expected.begin() + std::min(expected.size(), actual.size()), actual.begin())
            .first -
        expected.begin());
    return ::testing::AssertionFailure() << expected.size() << " bytes expected, " << actual.size()
                                         << " given; the first difference at byte " << at;
}

// The archive through a trim, count bytes at a time.
std::string trimmed(std::string archive, size_t count, bool* overran = nullptr)
{
    std::string out;
    TarRecordTrim trim(&append, &out);
    for (size_t at = 0; at < archive.size(); at += count)
        trim.Take(&archive[at], std::min(count, archive.size() - at));
    if (overran)
        *overran = trim.Overran();
    return out;
}

class TarRecordTrimTest : public ::testing::Test {
protected:
    // The archive the system's tar writes of names in the scratch directory,
    // with its default record or with blocking, when given.
    std::string tar(const std::string& names, size_t blocking = 0) const
    {
        return shell("tar --create --file - --directory " + quoted(scratch.path()) +
                     (blocking ? " --blocking-factor=" + std::to_string(blocking) : std::string()) +
                     (names.empty() ? std::string(" --files-from /dev/null") : " -- " + names));
    }

    void write(const std::string& name, const std::string& bytes) const { writeBytes(scratch / name, bytes); }

    xrbtest::ScratchDir scratch;
};

} // namespace

// The end block can fall anywhere in a record of either size, and the last
// member can end in zeros (only the headers tell where the archive ends):
// whatever the chunks, the bytes are those of the default record.
TEST_F(TarRecordTrimTest, GivesTheBytesOfTheDefaultRecord)
{
    struct Row {
        const char* what;
        std::string names;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // One member of n blocks of data ends at (1 + n) blocks; the end block
    // follows.
    auto blocks = [](size_t n) { return std::string(n * TAR_BLOCK_SIZE, 'x'); };
    const std::string longName = std::string(150, 'n') + ".bin";
    // Headers and end blocks inside a member's data are data: an archive
    // held as a file.
    write("i", randomBytes(700, 6));
    const std::string inner = tar("i");
    fs::remove(scratch / "i");
    const std::vector<Row> rows = {
        {"no member", "", {}},
        {"a few bytes", "a", {{"a", "alpha\n"}}},
        {"the second zero block ends a record", "a", {{"a", blocks(17)}}},
        {"the end block ends a record", "a", {{"a", blocks(18)}}},
        {"the end block begins a record", "a", {{"a", blocks(19)}}},
        {"the end block ends a large record", "a", {{"a", blocks(kLargeRecordBlocks - 2)}}},
        {"the end block begins a large record", "a", {{"a", blocks(kLargeRecordBlocks - 1)}}},
        {"the last member is zeros", "a z", {{"a", randomBytes(70000, 3)}, {"z", std::string(30000, '\0')}}},
        {"the last member is empty", "a e", {{"a", blocks(3)}, {"e", ""}}},
        {"a member that is an archive", "t a", {{"t", inner}, {"a", blocks(2)}}},
        {"a long name, a directory and many members",
         "d " + longName,
         {{longName, randomBytes(5000, 4)}, {"d/1", "1"}, {"d/2", std::string(513, '\0')}, {"d/3", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& file : row.files)
            write(file.first, file.second);
        const std::string expected = tar(row.names);
        const std::string large = tar(row.names, kLargeRecordBlocks);
        ASSERT_EQ(0u, expected.size() % kRecord);
        ASSERT_EQ(0u, large.size() % kLargeRecord);
        for (size_t count : {size_t(1), size_t(511), TAR_BLOCK_SIZE, size_t(4096), kLargeRecord})
            EXPECT_TRUE(sameBytes(expected, trimmed(large, count))) << count;
        fs::remove_all(scratch.path());
        fs::create_directories(scratch.path());
    }
}

// A header the trim cannot follow (here a damaged checksum) leaves every
// byte as it came, the large record's padding included.
TEST_F(TarRecordTrimTest, AnArchiveItCannotFollowPassesWhole)
{
    write("a", randomBytes(3000, 1));
    write("b", "beta\n");
    std::string large = tar("a b", kLargeRecordBlocks);
    // b's header follows a's header and six blocks of a's data.
    const size_t header = 7 * TAR_BLOCK_SIZE;
    ASSERT_STREQ("b", large.substr(header, 2).c_str());
    large[header + 148] ^= 1; // the checksum field
    bool overran = true;
    EXPECT_TRUE(sameBytes(large, trimmed(large, 4096, &overran)));
    EXPECT_FALSE(overran);
}

// Tar writes zeros only after its end block: a byte other than zero there,
// early in the padding or past the default record's end, is never passed on
// and is told.
TEST_F(TarRecordTrimTest, BytesAfterTheEndAreToldAndNotPassedOn)
{
    write("a", "alpha\n");
    const std::string large = tar("a", kLargeRecordBlocks);
    const std::string expected = tar("a");
    for (size_t at : {4 * TAR_BLOCK_SIZE, kRecord + 1, kLargeRecord - 1}) {
        std::string archive = large;
        archive[at] = 'x';
        bool overran = false;
        const std::string out = trimmed(archive, 4096, &overran);
        EXPECT_TRUE(overran) << at;
        EXPECT_EQ(std::string::npos, out.find('x')) << at;
        EXPECT_TRUE(sameBytes(expected.substr(0, out.size()), out)) << at;
    }
}
