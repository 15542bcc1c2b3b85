/*
 * Checks both forms of CreateArchive: the one that writes an archive, whole or in volumes, to a
 * path, and the one that streams its bytes to a callback. A fixture builds a small source tree in
 * a scratch directory next to a sandbox that holds the tar to run, and a captured log shows which
 * commands were started. A test packs the tree and then lists the members or compares SHA-1 sums,
 * with the file form serving as the reference for volumes and streams. Failing packs go through a
 * helper that returns the exception's message, and several tests end by looking for leftover
 * temporary lists or child processes.
 */
#include "repository-transport/archive/archive_create.h"

#include "commons/exceptions.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/dump_naming.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/throwaway_user.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;
using namespace archivetest;
namespace fs = boost::filesystem;

namespace {

class CreateArchiveTest : public ::testing::Test {
protected:
    // Packing "a.txt" and "sub" from this tree gives four members: a.txt, sub/, sub/b.txt and
    // sub/skip. Several tests compare with that exact list, so a file added here changes what they
    // must expect.
    void SetUp() override
    {
        source = scratch / "src";
        writeBytes(source + "/a.txt", "alpha\n");
        writeBytes(source + "/sub/b.txt", "beta\n");
        writeBytes(source + "/sub/skip", "skipped\n");
    }

    std::string path(const std::string& name) const { return scratch / name; }

    // Sets compression to 0 explicitly, so the result is a plain tar whose bytes can be cut,
    // joined and searched. An empty list of names is a real case: it suits a source that is a
    // single file, and for a directory it makes tar fail.
    PackSettings plain(std::vector<std::string> names = {"a.txt", "sub"}) const
    {
        PackSettings settings;
        settings.names = names;
        settings.compression = 0;
        return settings;
    }

    // Temporary lists of the archive code left in the temporary directory.
    std::vector<std::string> leftovers() const { return entriesWithPrefix(sandbox.tmpDir(), kRepoTransportTmpPrefix); }

    // Files of the scratch directory whose names begin with `prefix`, sorted.
    std::vector<std::string> filesLike(const std::string& prefix) const
    {
        std::vector<std::string> found = entriesWithPrefix(scratch.path(), prefix);
        std::sort(found.begin(), found.end());
        return found;
    }

    // Members are destroyed in reverse order of declaration: the log capture goes first, then the
    // scratch directory, then the sandbox.
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    xrbtest::CapturedLog log;
    std::string source;
};

// The message of the RepositoryException `action` raises ("" and a failure when none).
template <class F>
std::string packError(F action)
{
    try {
        action();
    } catch (const RepositoryException& e) {
        // Pack failures are expected to carry code 0. An exception of another type is not caught
        // here and fails the test by itself.
        EXPECT_EQ(0, e.code);
        return e.what();
    }
    // ADD_FAILURE lets the function go on, so it can still return a value. The empty string then
    // also fails the caller's checks on the message text.
    ADD_FAILURE() << "no RepositoryException";
    return std::string();
}

// Tar lists the entries of a directory in the order the file system gives them, which a test
// cannot foresee. Sorting by bytes makes the list comparable, with "sub/" before "sub/b.txt".
std::vector<std::string> sortedMembers(const std::vector<std::string>& volumes)
{
    std::vector<std::string> names = members(volumes);
    std::sort(names.begin(), names.end());
    return names;
}

// Gathers what a streamed pack hands over. The count and the largest size let a test check how the
// bytes were cut into chunks, not just what they were.
struct Collected {
    std::string bytes;
    size_t chunks = 0;
    size_t largest = 0;
};

// Copies the bytes during the call, so nothing here depends on the buffer after the return. It
// returns the full count because it keeps every byte it was given.
size_t collect(char* bytes, size_t count, void* data)
{
    Collected* collected = static_cast<Collected*>(data);
    collected->bytes.append(bytes, count);
    ++collected->chunks;
    collected->largest = std::max(collected->largest, count);
    return count;
}

} // namespace

TEST_F(CreateArchiveTest, OneArchiveWithItsSize)
{
    // Zero and a negative size both mean no splitting. The second round writes to the path where
    // the first round's archive still lies, so packing over an existing file is covered too.
    for (int64_t splitSize : {int64_t(0), int64_t(-1)}) {
        PackSettings settings = plain();
        settings.splitSize = splitSize;
        std::vector<std::string> volumes;
        std::vector<int64_t> sizes;
        CreateArchive(source, path("a.tar"), settings, UserInfo(), &volumes, &sizes);
        EXPECT_EQ(std::vector<std::string>{path("a.tar")}, volumes);
        ASSERT_EQ(1u, sizes.size());
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(path("a.tar"))), sizes[0]);
        EXPECT_EQ((std::vector<std::string>{"a.txt", "sub/", "sub/b.txt", "sub/skip"}), sortedMembers(volumes));
    }
    // A file source is itself the one member.
    CreateArchive(source + "/a.txt", path("f.tar"), plain({}), UserInfo(), nullptr, nullptr);
    // The two null pointers show that a caller may leave out the lists of volumes and sizes.
    EXPECT_EQ(1u, members({path("f.tar")}).size());
}

TEST_F(CreateArchiveTest, VolumesAreRenamedInOrder)
{
    // The names stand in the byte order that filesLike returns, so a.tar10 comes before a.tar2. A
    // file of 700000 bytes cut at 65536 needs eleven volumes: ten hold 655360 bytes, and the
    // eleventh takes the rest with tar's headers and padding.
    struct Row {
        size_t fileSize;
        int64_t splitSize;
        std::vector<std::string> names;
    } rows[] = {
        {2621440, 1048576, {"a.tar", "a.tar1", "a.tar2"}},
        {700000, 65536, {"a.tar", "a.tar1", "a.tar10", "a.tar2", "a.tar3", "a.tar4", "a.tar5", "a.tar6", "a.tar7",
                         "a.tar8", "a.tar9"}},
    };
    for (const Row& row : rows) {
        writeBytes(source + "/big.bin", randomBytes(row.fileSize, 7));
        PackSettings settings = plain({"big.bin", "a.txt"});
        // The unsplit reference is made from the same settings before splitSize is set, so the
        // split size is the one difference between the two packs. Its name does not begin with
        // "a.tar", which keeps it out of the filesLike result below.
        CreateArchive(source, path("whole.tar"), settings, UserInfo(), nullptr, nullptr);

        settings.splitSize = row.splitSize;
        std::vector<std::string> volumes;
        std::vector<int64_t> sizes;
        CreateArchive(source, path("a.tar"), settings, UserInfo(), &volumes, &sizes);

        EXPECT_EQ(row.names, filesLike("a.tar"));
        ASSERT_EQ(row.names.size(), volumes.size());
        std::string joined;
        for (size_t i = 0; i < volumes.size(); ++i) {
            // The returned list is in volume order, not name order: the first volume has the bare
            // path, and volume i has i appended, so a.tar10 is the last of eleven.
            EXPECT_EQ(path("a.tar") + (i ? std::to_string(i) : ""), volumes[i]);
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(volumes[i])), sizes[i]);
            // Each volume but the last must be filled to exactly the split size; the last may be
            // shorter.
            if (i + 1 < volumes.size()) {
                EXPECT_EQ(row.splitSize, sizes[i]);
            }
            joined += readBytes(volumes[i]);
        }
        // The volumes are the very archive the file form writes, cut.
        EXPECT_EQ(sha1(readBytes(path("whole.tar"))), sha1(joined));
        // Clears the volumes away so that filesLike finds only the next row's files.
        for (const std::string& volume : volumes)
            fs::remove(volume);
    }
}

TEST_F(CreateArchiveTest, CompressionAndExcludesShapeTheCommand)
{
    // Each row is judged twice, by the archive that comes out and by the options in the logged
    // command, so an option that is passed without effect, or an effect without its option, is
    // noticed.
    struct Row {
        int compression;
        std::vector<std::string> excludes;
        bool gzipped;
        std::vector<std::string> members;
    } rows[] = {
        {1, {}, true, {"a.txt", "sub/", "sub/b.txt", "sub/skip"}},
        {0, {}, false, {"a.txt", "sub/", "sub/b.txt", "sub/skip"}},
        {0, {"sub/skip"}, false, {"a.txt", "sub/", "sub/b.txt"}},
    };
    for (const Row& row : rows) {
        // The log gathers over the whole test. Without this, the "--gzip" of the first row would
        // still be found in the second, which expects none.
        log.clear();
        PackSettings settings = plain();
        settings.compression = row.compression;
        settings.excludes = row.excludes;
        CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
        EXPECT_EQ(row.gzipped, IsGzipped(path("a.tar")));
        EXPECT_EQ(row.gzipped, log.has("--gzip"));
        EXPECT_EQ(!row.excludes.empty(), log.has("--anchored"));
        EXPECT_EQ(!row.excludes.empty(), log.has("--exclude-from"));
        EXPECT_EQ(row.members, sortedMembers({path("a.tar")}));
    }
}

TEST_F(CreateArchiveTest, PathsReachTarUnharmed)
{
    // These names hold a quote, a blank, a dollar sign, backquotes and a semicolon, all of which a
    // shell would act on. They are used in the source directory, the member and the archive path
    // at once.
    for (const std::string& name : std::vector<std::string>{"it's", "a space", "d$HOME", "`x`;$(y)"}) {
        std::string dir = path(name + " src");
        writeBytes(dir + "/" + name + ".txt", "x");
        // The second value, 1 MiB, takes the splitting path, but the archive is far smaller. It
        // therefore fits in one volume, which has the plain archive name, and both rounds expect
        // the same result.
        for (int64_t splitSize : {int64_t(0), int64_t(1) << 20}) {
            PackSettings settings = plain({name + ".txt"});
            settings.splitSize = splitSize;
            std::string archive = path(name + ".tar");
            std::vector<std::string> volumes;
            CreateArchive(dir, archive, settings, UserInfo(), &volumes, nullptr);
            ASSERT_EQ(std::vector<std::string>{archive}, volumes) << name;
            EXPECT_EQ(std::vector<std::string>{name + ".txt"}, members(volumes)) << name;
            // Without this, an archive left by the unsplit round could pass for the result of the
            // split one.
            fs::remove(archive);
        }
    }
}

TEST_F(CreateArchiveTest, NamesListWithoutFinalLineEnd)
{
    // The list ends without a line end on purpose: whatever is put after it must not run together
    // with "a.txt" into one name.
    writeBytes(path("list"), "a.txt");
    PackSettings settings = plain({"a.txt"});
    settings.namesListFile = path("list");
    // The keys are given out of order, and the members come out by key: "1" before "2".
    settings.extraMembers = {{"2", "sub/skip"}, {"1", "sub/b.txt"}};
    CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
    // The names of the list file come first, then the extra members, then settings.names. The
    // repeated a.txt is kept as a second member.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "sub/b.txt", "sub/skip", "a.txt"}), members({path("a.tar")}));
    // The caller's list is only read: no line end has been added to it.
    EXPECT_EQ("a.txt", readBytes(path("list")));
}

TEST_F(CreateArchiveTest, NamesThatTarCouldTakeForOptionsOrPathsOutsideAreRefused)
{
    // Refused are names that begin with '-', absolute names and names with a ".." component. The
    // last entry hides an option behind a line end, which would become a line of its own in a list
    // file.
    for (const std::string& name : std::vector<std::string>{"--to-command=touch pwned", "-P", "/etc/hostname",
                                                           "sub/../../x", "..", "a.txt\n--to-command=touch pwned"}) {
        // A name can come in three ways: through settings.names, as an extra member, or as a line
        // of the caller's list file. Each one has to refuse it.
        for (int where = 0; where < 3; ++where) {
            PackSettings settings = plain({"a.txt"});
            if (where == 0)
                settings.names.push_back(name);
            else if (where == 1)
                settings.extraMembers["k"] = name;
            else {
                writeBytes(path("list"), "a.txt\n" + name + "\n");
                settings.namesListFile = path("list");
            }
            // Emptied so that the absence of "Executing utility" below proves that this very call
            // was refused before any command was started.
            log.clear();
            std::string message =
                packError([&] { CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr); });
            EXPECT_NE(std::string::npos, message.find("Unable to pack " + source + " to " + path("a.tar") +
                                                      ":\nrefused member name"))
                << message;
            EXPECT_FALSE(log.has("Executing utility")) << name;
            EXPECT_FALSE(fs::exists(path("a.tar")));
        }
    }
    std::string message = packError([&] {
        // A source path beginning with '-' could be read by tar as an option as well, and is
        // refused with a message of its own.
        CreateArchive("-rf", path("a.tar"), plain({}), UserInfo(), nullptr, nullptr);
    });
    EXPECT_EQ("Repository error: Unable to pack -rf to " + path("a.tar") + ":\nthe source path begins with '-'", message);
}

TEST_F(CreateArchiveTest, FailuresKeepTarsErrorsAndLeaveNothingBehind)
{
    // With 3 MiB ahead of the missing member and a split size of 1 MiB, volumes have been filled
    // by the time tar reports its error, so the last row tests that they are cleaned up.
    writeBytes(source + "/big.bin", randomBytes(3 << 20, 3));
    struct Row {
        const char* what;
        std::vector<std::string> names;
        int64_t splitSize;
        std::string stderrPart;
    } rows[] = {
        {"no member at all", {}, 0, "Cowardly refusing to create an empty archive"},
        {"missing member, one file", {"big.bin", "missing"}, 0, "missing: Cannot stat"},
        // tar fails after most of the archive went through split
        {"missing member, volumes", {"big.bin", "missing"}, 1 << 20, "missing: Cannot stat"},
    };
    for (const Row& row : rows) {
        PackSettings settings = plain(row.names);
        settings.splitSize = row.splitSize;
        std::string message =
            packError([&] { CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr); });
        EXPECT_EQ(0u, message.find("Repository error: Unable to pack " + source + " to " + path("a.tar") + ":\n"))
            << row.what << ": " << message;
        EXPECT_NE(std::string::npos, message.find(row.stderrPart)) << row.what << ": " << message;
        // The prefix covers the archive and its numbered volumes alike, so neither a partial file
        // nor a single volume may remain.
        EXPECT_EQ(std::vector<std::string>{}, filesLike("a.tar")) << row.what;
        EXPECT_EQ(std::vector<std::string>{}, leftovers()) << row.what;
    }
}

TEST_F(CreateArchiveTest, NoTemporaryListOutlivesThePack)
{
    writeBytes(path("list"), "a.txt\n");
    // Names, a list file and excludes are combined so that the code has lists of its own to write
    // for tar, and so something to remove afterwards.
    PackSettings settings = plain({"sub"});
    settings.namesListFile = path("list");
    settings.excludes = {"sub/skip"};
    CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
    // A tar archive is made of 512-byte blocks, so here each block becomes a volume and the
    // splitting path is run many times over.
    settings.splitSize = 512;
    CreateArchive(source, path("v.tar"), settings, UserInfo(), nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
    // The caller's own list is no temporary file and must survive both packs.
    EXPECT_TRUE(fs::exists(path("list")));
}

TEST_F(CreateArchiveTest, StreamingHandsOverTheBytesTheFileFormWrites)
{
    writeBytes(source + "/big.bin", randomBytes(300000, 5));
    for (int compression : {0, 1}) {
        PackSettings settings = plain({"big.bin", "a.txt", "sub"});
        settings.compression = compression;
        CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
        Collected collected;
        CreateArchive(source, settings, UserInfo(), &collect, &collected);
        // The compressed stream has to match as well, gzip header included, so nothing in it may
        // depend on where the output goes.
        EXPECT_EQ(sha1(readBytes(path("a.tar"))), sha1(collected.bytes)) << compression;
        // The archive holds more than 300000 bytes, and with chunks of at most 4096 that takes at
        // least 74 calls. The random content keeps gzip from shrinking it below one chunk.
        EXPECT_GT(collected.chunks, 1u);
        EXPECT_LE(collected.largest, 4096u);
    }
    // A null data pointer still reaches the callback.
    static std::string noData;
    // A lambda without captures converts to the plain function pointer CreateArchive takes. It can
    // still reach noData, because that variable is static.
    auto toStatic = [](char* bytes, size_t count, void*) -> size_t {
        noData.append(bytes, count);
        return count;
    };
    CreateArchive(source, path("p.tar"), plain(), UserInfo(), nullptr, nullptr);
    CreateArchive(source, plain(), UserInfo(), toStatic, nullptr);
    EXPECT_EQ(sha1(readBytes(path("p.tar"))), sha1(noData));
}

// A caller that asks for larger chunks gets the same bytes in chunks of up to
// that size, never above the largest the reader holds.
TEST_F(CreateArchiveTest, StreamingInLargerChunksHandsOverTheSameBytes)
{
    // The checks below want the largest chunk to equal a given size, not just to stay under it, so
    // the archive must be big enough to fill at least one chunk of that size.
    writeBytes(source + "/big.bin", randomBytes(3 << 20, 7));
    PackSettings settings = plain({"big.bin", "a.txt", "sub"});
    CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
    const std::string expected = sha1(readBytes(path("a.tar")));
    // A request above kArchiveLargestChunk is cut down to it, and a request of 0 is treated as 1.
    struct Row {
        size_t asked;
        size_t largest;
    } rows[] = {
        {256 * 1024, 256 * 1024},
        {kArchiveLargestChunk, kArchiveLargestChunk},
        {4 * kArchiveLargestChunk, kArchiveLargestChunk},
        {0, 1},
    };
    for (const Row& row : rows) {
        if (row.asked == 0) {
            // One byte at a time still works, on a small archive.
            Collected collected;
            // A chunk size of one means a callback for each byte, hence an archive of just a.txt
            // in place of the 3 MiB one.
            CreateArchive(source, plain({"a.txt"}), UserInfo(), &collect, &collected, row.asked);
            CreateArchive(source, path("small.tar"), plain({"a.txt"}), UserInfo(), nullptr, nullptr);
            EXPECT_EQ(sha1(readBytes(path("small.tar"))), sha1(collected.bytes));
            EXPECT_EQ(1u, collected.largest);
            continue;
        }
        Collected collected;
        CreateArchive(source, settings, UserInfo(), &collect, &collected, row.asked);
        EXPECT_EQ(expected, sha1(collected.bytes)) << row.asked;
        EXPECT_EQ(row.largest, collected.largest) << row.asked;
    }
}

// Names may be read in an origin that holds the same paths: every name
// that need not be read in the source is read there, runs long and short,
// the rest (and the extra members) in the source, and the members keep the
// names' order.  Split so, the lists give the archive the source alone
// gives.
TEST_F(CreateArchiveTest, NamesAreReadInTheOriginButThoseOfTheSource)
{
    const std::string origin = scratch / "origin";
    // Read in order, the names form four stretches: first.xml in the source, 70 files in the
    // origin, second.xml in the source and 3 files in the origin. The two lengths cover a long run
    // and a short one.
    std::vector<std::string> names = {"first.xml"};
    for (int i = 0; i < 70; ++i)
        names.push_back("run/f" + std::to_string(i));
    names.push_back("second.xml");
    for (int i = 0; i < 3; ++i)
        names.push_back("short/g" + std::to_string(i));
    for (const std::string& name : names) {
        // Both trees hold the same paths with different text, so the bytes in the archive tell
        // where each member was read.
        writeBytes(source + "/" + name, "in source: " + name + "\n");
        writeBytes(origin + "/" + name, "in origin: " + name + "\n");
    }
    // The extra member exists in the origin too. Finding "alpha" in the archive later proves that
    // it was read in the source all the same.
    writeBytes(origin + "/a.txt", "in origin: a.txt\n");
    PackSettings settings = plain(names);
    settings.extraMembers = {{"header", "a.txt"}};
    settings.origin = origin;
    settings.readInSource = {"first.xml", "second.xml"};

    std::vector<std::string> volumes;
    CreateArchive(source, path("o.tar"), settings, UserInfo(), &volumes, nullptr);
    // Extra members precede the names in the archive.
    std::vector<std::string> expected = {"a.txt"};
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(expected, members(volumes));
    const std::string bytes = readBytes(path("o.tar"));
    EXPECT_NE(std::string::npos, bytes.find("alpha\n")); // a.txt of the source
    for (const std::string& name : names) {
        // The two .xml names are exactly those of readInSource, so the suffix decides which text
        // to expect. All names have more than four characters, so the subtraction cannot wrap
        // round.
        const bool inOrigin = name.compare(name.size() - 4, 4, ".xml") != 0;
        EXPECT_NE(std::string::npos, bytes.find((inOrigin ? "in origin: " : "in source: ") + name + "\n")) << name;
        EXPECT_EQ(std::string::npos, bytes.find((inOrigin ? "in source: " : "in origin: ") + name + "\n")) << name;
    }
    EXPECT_EQ(std::vector<std::string>{}, leftovers());

    // The origin the source itself: four lists, the bytes of one.  A relative
    // origin is not used.
    PackSettings single = settings;
    single.origin.clear();
    CreateArchive(source, path("single.tar"), single, UserInfo(), nullptr, nullptr);
    // The origin is now the source, so the stretches still go into separate lists but lead to the
    // same files. Any difference from the single-list archive would come from the splitting
    // itself.
    settings.origin = source;
    Collected collected;
    CreateArchive(source, settings, UserInfo(), &collect, &collected);
    EXPECT_EQ(sha1(readBytes(path("single.tar"))), sha1(collected.bytes));
    settings.origin = "origin";
    const fs::path before = fs::current_path();
    // From here the relative name "origin" leads to the real origin tree. Had it been used, the
    // archive would hold the "in origin" texts and its sum would differ.
    fs::current_path(scratch.path());
    CreateArchive(source, path("relative.tar"), settings, UserInfo(), nullptr, nullptr);
    // The current directory belongs to the whole process, so it is put back before anything else
    // runs.
    fs::current_path(before);
    EXPECT_EQ(sha1(readBytes(path("single.tar"))), sha1(readBytes(path("relative.tar"))));
}

// A streamed pack whose tar fails, at once or after most of the archive,
// ends with tar's errors: the reader does not wait for bytes that never
// come, and neither a temporary entry nor a child is left.
TEST_F(CreateArchiveTest, StreamedFailuresEndWithTarsErrors)
{
    writeBytes(source + "/big.bin", randomBytes(3 << 20, 3));
    struct Row {
        const char* what;
        std::string source;
        std::vector<std::string> names;
        std::string stderrPart;
    } rows[] = {
        {"no member at all", source, {}, "Cowardly refusing to create an empty archive"},
        {"missing source", path("absent"), {}, "absent: Cannot stat"},
        {"missing member after a large one", source, {"big.bin", "missing"}, "missing: Cannot stat"},
    };
    for (const Row& row : rows) {
        Collected collected;
        std::string message =
            packError([&] { CreateArchive(row.source, plain(row.names), UserInfo(), &collect, &collected); });
        // A streamed pack has no target path, so its message names the source alone.
        EXPECT_EQ(0u, message.find("Repository error: Unable to pack " + row.source + ":\n")) << row.what << ": "
                                                                                               << message;
        EXPECT_NE(std::string::npos, message.find(row.stderrPart)) << row.what << ": " << message;
        EXPECT_EQ(std::vector<std::string>{}, leftovers()) << row.what;
        errno = 0;
        // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one not
        // yet reaped. It returns -1 only when there is no child to wait for.
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << row.what << ": a child is left";
    }
}

// Tar writes only zeros after its archive's end block: bytes that follow
// fail the pack, and never reach the callback.
TEST_F(CreateArchiveTest, StreamedBytesAfterTheArchivesEndFailThePack)
{
    const std::string tar = sandbox.path("usr/lib64/orlax-9.0/hv-tar");
    fs::remove(tar);
    // The script runs the system's tar, leaves with its status if it fails, and otherwise appends
    // "extra" to the output. The version query is spared, so that its answer stays as tar gave it.
    sandbox.write("usr/lib64/orlax-9.0/hv-tar",
                  "#!/bin/sh\ntar \"$@\" || exit\n[ \"$1\" = --version ] || printf extra\n", 0755);
    Collected collected;
    const std::string message = packError([&] { CreateArchive(source, plain(), UserInfo(), &collect, &collected); });
    EXPECT_EQ(0u, message.find("Repository error: Unable to pack " + source +
                               ":\ntar wrote bytes after the end of the archive"))
        << message;
    // The bytes of the archive itself may have reached the callback before the failure; the
    // surplus may not.
    EXPECT_EQ(std::string::npos, collected.bytes.find("extra"));
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
}

TEST_F(CreateArchiveTest, CallbackFailureStopsThePackAndIsRaised)
{
    writeBytes(source + "/big.bin", randomBytes(1 << 20, 9));
    auto failing = [](char*, size_t, void* data) -> size_t {
        // The third call throws. An archive of 1 MiB would need hundreds of calls, so a count of
        // exactly 3 shows that none followed the exception.
        if (++*static_cast<int*>(data) == 3)
            throw std::runtime_error("destination full");
        return 4096;
    };
    int calls = 0;
    try {
        CreateArchive(source, plain({"big.bin"}), UserInfo(), failing, &calls);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("destination full", e.what());
    }
    EXPECT_EQ(3, calls);
}

// Tar's output is read ahead on another thread, but the callback runs on the
// caller's; a failing callback stops a tar with far more to write than the
// read-ahead holds, and tar is reaped before the failure is raised.
TEST_F(CreateArchiveTest, CallbackRunsOnTheCallersThreadAndItsFailureEndsTar)
{
    // Call 600 comes after at most 600 * 4096 = 2457600 bytes, so most of the 16 MiB is still
    // unread when the callback throws.
    writeBytes(source + "/big.bin", randomBytes(16 << 20, 11));
    struct Calls {
        // The initializer runs where the object is created, on the test's thread, and that is the
        // thread that calls CreateArchive.
        std::thread::id caller = std::this_thread::get_id();
        int count = 0;
        int elsewhere = 0;
    } calls;
    auto failing = [](char*, size_t count, void* data) -> size_t {
        Calls& calls = *static_cast<Calls*>(data);
        if (std::this_thread::get_id() != calls.caller)
            ++calls.elsewhere;
        if (++calls.count == 600)
            throw std::runtime_error("destination full");
        return count;
    };
    try {
        CreateArchive(source, plain({"big.bin"}), UserInfo(), failing, &calls);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("destination full", e.what());
    }
    EXPECT_EQ(600, calls.count);
    EXPECT_EQ(0, calls.elsewhere);
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "a child is left";
    // errno was zeroed before the call, so ECHILD must come from this waitpid and confirms that -1
    // meant "no children".
    EXPECT_EQ(ECHILD, errno);
}

// A tap sees every byte the callback gets, first and in order, on the
// thread that reads tar's output: the archive as the file form writes it,
// a large record's end trimmed, compressed or not.  A failing tap stops tar,
// its failure is raised, and the callback gets no byte after it.
TEST_F(CreateArchiveTest, TapSeesTheCallbacksBytesFirstOnTheReadingThread)
{
    writeBytes(source + "/big.bin", randomBytes(5 << 20, 13));
    // The tap fills this on the reading thread, while the test looks at it only after
    // CreateArchive has returned, so it needs no lock.
    struct Tapped {
        std::thread::id caller = std::this_thread::get_id();
        std::string bytes;
        int onCaller = 0;
        size_t failAfter = 0; // bytes; 0: never fails
    };
    auto tap = [](char* bytes, size_t count, void* data) -> size_t {
        Tapped& tapped = *static_cast<Tapped*>(data);
        if (std::this_thread::get_id() == tapped.caller)
            ++tapped.onCaller;
        tapped.bytes.append(bytes, count);
        // The bytes are added before the check, so the chunk that brings the total to the limit is
        // already in tapped.bytes when the tap throws.
        if (tapped.failAfter != 0 && tapped.bytes.size() >= tapped.failAfter)
            throw std::runtime_error("digest failed");
        return count;
    };
    for (int compression : {0, 1}) {
        PackSettings settings = plain({"big.bin", "a.txt", "sub"});
        settings.compression = compression;
        CreateArchive(source, path("a.tar"), settings, UserInfo(), nullptr, nullptr);
        Collected collected;
        Tapped tapped;
        CreateArchive(source, settings, UserInfo(), &collect, &collected, kArchiveLargestChunk, tap, &tapped);
        const std::string expected = sha1(readBytes(path("a.tar")));
        EXPECT_EQ(expected, sha1(tapped.bytes)) << compression;
        EXPECT_EQ(expected, sha1(collected.bytes)) << compression;
        EXPECT_EQ(0, tapped.onCaller) << compression;
    }

    Collected collected;
    Tapped tapped;
    tapped.failAfter = 2 * kArchiveLargestChunk;
    try {
        CreateArchive(source, plain({"big.bin"}), UserInfo(), &collect, &collected, kArchiveLargestChunk, tap,
                      &tapped);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("digest failed", e.what());
    }
    // The tap runs ahead of the callback. After its failure the callback may have received less,
    // but what it got must be a prefix of what the tap saw.
    EXPECT_LE(collected.bytes.size(), tapped.bytes.size());
    EXPECT_EQ(0, tapped.bytes.compare(0, collected.bytes.size(), collected.bytes));
    // Less than the big file alone was read, which shows that tar was stopped early and not
    // drained.
    EXPECT_LT(tapped.bytes.size(), size_t(5 << 20));
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "a child is left";
}

TEST_F(CreateArchiveTest, RunAsUserReadsTheListsMadeForIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    xrbtest::ThrowawayUser user{xrbtest::ThrowawayUserOptions()};
    ASSERT_TRUE(user.created());
    // The other user has to reach the source files and the sandbox's tar, which lie in trees made
    // by root.
    OpenTreesToOtherUsers(scratch.path(), sandbox.root());
    fs::create_directories(path("out"));
    // The output directory is given to the user, because tar creates the archive there as that
    // user.
    ASSERT_EQ(0, chown(path("out").c_str(), user.uid(), user.gid()));

    PackSettings settings = plain({"a.txt"});
    // The excludes make the code write a list file that a process of the other user has to be able
    // to read.
    settings.excludes = {"sub/skip"};
    std::vector<std::string> volumes;
    CreateArchive(source, path("out/a.tar"), settings, UserInfo(user.name(), ""), &volumes, nullptr);
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, members(volumes));
    struct stat st;
    ASSERT_EQ(0, stat(path("out/a.tar").c_str(), &st));
    // The archive's owner is the proof that tar ran as the user and not as root.
    EXPECT_EQ(user.uid(), st.st_uid);
    // Streamed, the user's tar writes to the pipe it was given.
    Collected collected;
    CreateArchive(source, settings, UserInfo(user.name(), ""), &collect, &collected);
    EXPECT_EQ(sha1(readBytes(path("out/a.tar"))), sha1(collected.bytes));
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
}
