/*
 * Checks the line editor, its lock files, and the text, directory and file helpers against real
 * files in temporary trees. The editor's ordinary behaviour is a table of before and after
 * contents run through one parameterised test. Separate tests then look at what a plain comparison
 * of contents misses: the lock's name, links placed in the way, and the mode and owner of the
 * edited file. Steps that change owners to a foreign id or watch opens run only as root.
 */
#include "commons/syslib/file_text_services.h"

#include "tests/support/captured_streams.h"
#include "tests/support/open_watch.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

using xrbtest::readFile;

namespace {

// One row of the editing table. It holds pointers and no text of its own, so the strings must
// outlive the test run.
struct FileStrCase {
    const char* name;
    const char* before;  // null: the file is missing
    // Given without the closing null pointer, which the test adds before the call.
    std::vector<const char*> lines;
    int operation;
    // Read together with operation: the place for an added line, the part of the line to compare
    // for FILE_STR_REMOVE_MATCH, and 0 for exact removal.
    int kind;
    // 0 when the edit succeeded, 1 when it was refused, as for a missing file that is to be
    // prepended to.
    int result;
    const char* after;   // null: the file stays missing
};

// Names the case in test listings (the default prints its bytes).
void PrintTo(const FileStrCase& c, std::ostream* os) { *os << c.name; }

// googletest builds a new fixture for each case, so a file left by one row cannot be seen by the
// next.
class FileStr : public ::testing::TestWithParam<FileStrCase> {
protected:
    xrbtest::Sandbox sandbox_;
};

TEST_P(FileStr, EditsLinesUnderTheLock)
{
    const FileStrCase& c = GetParam();
    std::string path = sandbox_.path("etc/list");
    if (c.before)
        sandbox_.write("etc/list", c.before);
    // The parameter is const and shared, so the terminator goes onto a copy.
    std::vector<const char*> lines = c.lines;
    lines.push_back(nullptr);
    {
        // Swallows the messages of rows that are meant to fail, and ends before the file checks
        // below.
        xrbtest::CapturedStreams quiet;
        EXPECT_EQ(c.result, file_str(path.c_str(), lines.data(), c.operation, c.kind));
    }
    if (c.after)
        EXPECT_EQ(c.after, readFile(path));
    else
        EXPECT_NE(0, access(path.c_str(), F_OK));
    // Checked for failing rows too: a refused edit must not leave its copy behind either.
    EXPECT_NE(0, access((path + ".tmp").c_str(), F_OK)) << "temporary copy left behind";
}

// 4094 + 4 + 1 = 4099 bytes. These are named constants because the table keeps their c_str()
// pointers, and a temporary string would be gone before the test runs.
const std::string kLongLine = std::string(4094, 'a') + "bbbb\n";
const std::string kLongLineHead = std::string(4094, 'a');
const std::string kShortThenLong = "x\n" + kLongLine;

// A given line may end in a newline or not: "alice" and "bob\n" both become one full line. Exact
// removal of "alice\n" also takes a last "alice" without a newline, but leaves "alicex". With
// several texts one match is enough: "a" removes a1 and ab, "2" removes b2, and c3 and zz stay.
// The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileStr,
    ::testing::Values(
        FileStrCase{"AppendCreatesMissingFile", nullptr, {"alice", "bob\n"}, FILE_STR_ADD, FILE_STR_APPEND, 0,
                    "alice\nbob\n"},
        FileStrCase{"AppendAddsAtEnd", "root\n", {"alice"}, FILE_STR_ADD, FILE_STR_APPEND, 0, "root\nalice\n"},
        FileStrCase{"PrependToMissingFails", nullptr, {"alice"}, FILE_STR_ADD, FILE_STR_PREPEND, 1, nullptr},
        FileStrCase{"PrependPutsLinesFirst", "root\nbin\n", {"alice", "bob\n"}, FILE_STR_ADD, FILE_STR_PREPEND, 0,
                    "alice\nbob\nroot\nbin\n"},
        FileStrCase{"RemoveFromMissingFails", nullptr, {"alice"}, FILE_STR_REMOVE, 0, 1, nullptr},
        FileStrCase{"RemoveExactLinesOnly", "alice\nalicex\nbob\nalice", {"alice\n"}, FILE_STR_REMOVE, 0, 0,
                    "alicex\nbob\n"},
        FileStrCase{"RemoveBeginning", "alice\nbob\nxalice\n", {"ali"}, FILE_STR_REMOVE_MATCH, FILE_STR_BEGINS, 0,
                    "bob\nxalice\n"},
        FileStrCase{"RemoveEnding", "alice\nbob\nxalice\n", {"ice"}, FILE_STR_REMOVE_MATCH, FILE_STR_ENDS, 0,
                    "bob\n"},
        FileStrCase{"RemoveContainingEitherText", "a1\nb2\nc3\nab\nzz\n", {"a", "2"}, FILE_STR_REMOVE_MATCH,
                    FILE_STR_CONTAINS, 0, "c3\nzz\n"},
        // A line longer than any read buffer is one line: a given line equal
        // to its first 4094 characters must not cut it in two.
        FileStrCase{"LongLineIsNeverSplit", kLongLine.c_str(), {kLongLineHead.c_str()}, FILE_STR_REMOVE, 0,
                    0, kLongLine.c_str()},
        FileStrCase{"LongLineMatchedWhole", kShortThenLong.c_str(), {"bbbb"}, FILE_STR_REMOVE_MATCH,
                    FILE_STR_ENDS, 0, "x\n"}),
    [](const ::testing::TestParamInfo<FileStrCase>& info) { return info.param.name; });

class FileStrSafety : public ::testing::Test {
protected:
    xrbtest::Sandbox sandbox_;
};

TEST_F(FileStrSafety, LockPathIsTheMd5OfThePathUnderTheLockDirectory)
{
    std::string path = sandbox_.path("etc/ftpusers");
    std::string digest;
    {
        // The digest comes from the md5sum tool, so the expected value does not depend on the code
        // being tested. printf %s adds no newline, which would change the digest.
        std::string cmd = "printf %s '" + path + "' | md5sum";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[64] = {0};
        ASSERT_NE(nullptr, fgets(buf, sizeof buf, p));
        pclose(p);
        // md5sum prints 32 hexadecimal digits first, then the name of its input.
        digest.assign(buf, 32);
    }
    locked_file* lock = open_locked(path.c_str(), 1);
    ASSERT_NE(nullptr, lock);
    // A held lock has a positive descriptor. A busy one still returns an object, with fd 0, so a
    // caller has to look at fd and not just for null.
    EXPECT_GT(lock->fd, 0);
    EXPECT_EQ(sandbox_.path("var/lock/files/") + digest, lock->path);

    // A second taker that will not wait is told the lock is busy.
    locked_file* busy = open_locked_nowait(path.c_str(), 1);
    ASSERT_NE(nullptr, busy);
    EXPECT_EQ(0, busy->fd);
    // The busy object has to be released like any other. Releasing it counts as success, while
    // releasing null gives -1.
    EXPECT_EQ(0, release_locked_file(busy));
    EXPECT_EQ(0, release_locked_file(lock));
    EXPECT_EQ(-1, release_locked_file(nullptr));
}

TEST_F(FileStrSafety, PlantedLinksAreNeverWrittenThrough)
{
    std::string path = sandbox_.write("etc/ftpusers", "root\nalice\n", 0640);
    std::string victim = sandbox_.write("victim", "precious\n");
    // A link in place of the temporary copy.
    ASSERT_EQ(0, symlink(victim.c_str(), (path + ".tmp").c_str()));
    // The edit still succeeds here: the link standing at the temporary name is got out of the way,
    // not written through and not treated as an error.
    EXPECT_EQ(0, file_str_one(path.c_str(), "alice", FILE_STR_REMOVE, 0));
    EXPECT_EQ("root\n", readFile(path));
    EXPECT_EQ("precious\n", readFile(victim));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The new content passes through a temporary copy, so the mode of the original has to be
    // carried over to it.
    EXPECT_EQ(0640u, st.st_mode & 07777) << "mode of the edited file changed";

    // A link in place of the lock file: the edit is refused, the target untouched.
    char* lockPath = lock_path_of(path.c_str());
    // The lock file outlives its release, and symlink fails with EEXIST while the name is taken.
    unlink(lockPath);  // left by the edit above
    ASSERT_EQ(0, symlink(victim.c_str(), lockPath));
    // The path returned by lock_path_of belongs to the caller.
    free(lockPath);
    xrbtest::CapturedStreams captured;
    EXPECT_EQ(1, file_str_one(path.c_str(), "bob", FILE_STR_ADD, FILE_STR_APPEND));
    EXPECT_EQ("precious\n", readFile(victim));
    EXPECT_EQ("root\n", readFile(path));
    EXPECT_NE(std::string::npos, captured.out().find("Error occurred while locking the file"));
}

// The temporary copy of a private file is private from its first moment:
// its mode is looked at while the open that creates it is still under way.
TEST_F(FileStrSafety, TemporaryCopyIsNeverWiderThanTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "watching opens needs root";
    std::string path = sandbox_.write("etc/private", "root\nalice\nbob\n", 0600);
    // The callback uses both of these by reference. They are declared before the watch so that
    // they are destroyed after it, and the mutex covers the callback and the check at the end.
    std::mutex mutex;
    std::vector<mode_t> seen;
    xrbtest::OpenWatch watch(sandbox_.path("etc"), [&](const std::string& opened, int fd) {
        struct stat st;
        // Opens of other names in the directory, the edited file among them, are ignored. fstat
        // examines the very file being opened, whatever happens to its name meanwhile.
        if (opened == path + ".tmp" && fstat(fd, &st) == 0) {
            std::lock_guard<std::mutex> hold(mutex);
            seen.push_back(st.st_mode & 07777);
        }
    });
    if (!watch.ok())
        GTEST_SKIP() << "cannot watch opens here: " << watch.error();
    mode_t oldMask = umask(0);  // a wider creation mode would show in full
    // Three edits, each making one temporary copy. The content goes from root, alice, bob to
    // carol, root, alice, bob; then alice is removed; then "b" takes bob, leaving carol and root.
    EXPECT_EQ(0, file_str_one(path.c_str(), "carol", FILE_STR_ADD, FILE_STR_PREPEND));
    EXPECT_EQ(0, file_str_one(path.c_str(), "alice", FILE_STR_REMOVE, 0));
    EXPECT_EQ(0, file_str_one(path.c_str(), "b", FILE_STR_REMOVE_MATCH, FILE_STR_BEGINS));
    // The mask belongs to the whole process, so later tests would inherit 0.
    umask(oldMask);
    EXPECT_EQ("carol\nroot\n", readFile(path));
    std::lock_guard<std::mutex> hold(mutex);
    // Without the exact count, a watch that saw nothing would let the loop below pass without
    // checking a single mode.
    ASSERT_EQ(3u, seen.size());
    // Picks out the bits beyond the owner's read and write: 0600 or 0400 leaves 0, while 0640
    // leaves 040 and fails.
    for (mode_t mode : seen)
        EXPECT_EQ(0u, mode & ~0600u) << std::oct << "temporary copy created with mode 0" << mode;
}

TEST(FileStrOwner, OwnerAndModeArePutBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file another owner";
    xrbtest::Sandbox sandbox;
    // 0604 lets others read but not the group, a pattern that ordinary creation defaults do not
    // produce. The user and group numbers below differ, so swapping them would show.
    std::string path = sandbox.write("etc/list", "a\nb\n", 0604);
    ASSERT_EQ(0, chown(path.c_str(), 4321, 4322));
    ASSERT_EQ(0, file_str_one(path.c_str(), "z", FILE_STR_ADD, FILE_STR_PREPEND));
    ASSERT_EQ(0, file_str_one(path.c_str(), "a", FILE_STR_REMOVE, 0));
    EXPECT_EQ("z\nb\n", readFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(4322u, st.st_gid);
    EXPECT_EQ(0604u, st.st_mode & 07777);
}

// The size counts the terminator. In the first row "a--b" takes 4 characters, the next "--" would
// make 6, and no room would be left for the null. In the third row "ab-" plus "cdef" would need 7,
// so the tail is dropped whole. An empty pattern instead cuts at the character: "abc" with size 3
// becomes "ab".
TEST(TextFunctions, StrnReplace)
{
    struct Case {
        const char* source;
        const char* pattern;
        const char* replacement;
        size_t size;
        const char* expected;
    } cases[] = {
        {"aXbXc", "X", "--", 6, "a--b"},  // the next chunk would reach 6 characters
        {"aXbXc", "X", "--", 64, "a--b--c"},
        {"abXcdef", "X", "-", 6, "ab-"},  // the tail goes in whole or not at all
        {"aXb", "X", "", 10, "ab"},
        {"abc", "", "-", 3, "ab"},        // empty pattern: a bounded copy
        {"XX", "X", "yy", 16, "yyyy"},
    };
    for (const Case& c : cases) {
        char out[64];
        // Filled with a visible character so that a missing terminator shows up in the comparison.
        memset(out, '#', sizeof out);
        EXPECT_EQ(out, strn_replace(c.source, out, c.pattern, c.replacement, c.size));
        EXPECT_STREQ(c.expected, out) << c.source << " / " << c.pattern << " / " << c.size;
    }
    // A null destination gives null back.
    EXPECT_EQ(nullptr, strn_replace("a", nullptr, "a", "b", 4));
}

TEST(TextFunctions, SmallHelpers)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    // The result is the full source length, 5, whatever the size, so a result not below the size
    // means the text was cut. Size 1 leaves room for the terminator alone, and the next byte must
    // stay as it was.
    EXPECT_EQ(5u, copy_bounded(out, "hello", 1));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ('x', out[1]);
    EXPECT_EQ(5u, copy_bounded(out, "hello", 4));
    EXPECT_STREQ("hel", out);

    char hex[33];
    // The digest covers both parts joined, here "abc", and a null part counts as empty text. The
    // buffer needs 32 digits and a terminator.
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", md5_hex2("a", "bc", hex));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", md5_hex2(nullptr, "", hex));

    char text[] = " \t padded text \n";
    EXPECT_STREQ("padded text", trim(text));
    char dots[] = "a.b.c";
    EXPECT_STREQ("a_b_c", replace_char(dots, nullptr, '.', '_'));
    char* lower = lower_copy("MiXeD");
    EXPECT_STREQ("mixed", lower);
    // lower_copy and format_alloc return new memory that the caller frees.
    free(lower);
    char* formatted = format_alloc("%s-%d", "x", 42);
    EXPECT_STREQ("x-42", formatted);
    free(formatted);
    EXPECT_TRUE(is_empty_text(nullptr));
    EXPECT_TRUE(is_empty_text(""));
    // Blank is not empty: the text is not trimmed before the test.
    EXPECT_FALSE(is_empty_text(" "));
}

TEST(Directories, IsDirInside)
{
    xrbtest::ScratchDir dir;
    // "homework" begins with the same letters as "home", so comparing the paths as plain text
    // prefixes would wrongly place it inside.
    for (const char* d : {"home/u/www", "homework", "elsewhere"})
        ASSERT_EQ(0, system(("mkdir -p '" + dir / d + "'").c_str()));
    ASSERT_EQ(0, symlink((dir / "home/u").c_str(), (dir / "elsewhere/link").c_str()));
    ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), (dir / "home/away").c_str()));
    dir.write("home/file", "x");
    // Expected is 1 for a directory strictly below the container once links are resolved. The
    // container itself, a plain file and a missing path give 0, and so does "/" as the container.
    struct Case {
        std::string path;
        std::string container;
        int expected;
    } cases[] = {
        {dir / "home/u/www", dir / "home", 1},
        {dir / "home", dir / "home", 0},
        {dir / "homework", dir / "home", 0},
        {dir / "elsewhere/link", dir / "home", 1},  // its physical location counts
        {dir / "home/away", dir / "home", 0},       // a link out of the container
        {dir / "home/file", dir / "home", 0},
        {dir / "home/missing", dir / "home", 0},
        {dir.path(), "/", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, is_dir_inside(c.path.c_str(), c.container.c_str())) << c.path << " in " << c.container;
}

TEST(Directories, FindEntryNocase)
{
    xrbtest::ScratchDir dir;
    dir.write("README", "x");
    ASSERT_EQ(0, mkdir((dir / "Docs").c_str(), 0755));
    // Serves as input and output: on success the entry's real spelling replaces the wanted name.
    // It is therefore filled again before each call.
    char name[64];

    strcpy(name, "readme");
    EXPECT_EQ(0, find_entry_nocase(dir.path().c_str(), name, 0, 0));
    EXPECT_STREQ("README", name);

    strcpy(name, "readme");
    EXPECT_EQ(0, find_entry_nocase(dir.path().c_str(), name, S_IFREG, 1));
    EXPECT_STREQ("README", name);

    strcpy(name, "DOCS");
    EXPECT_EQ(0, find_entry_nocase(dir.path().c_str(), name, S_IFDIR, 1));
    EXPECT_STREQ("Docs", name);

    strcpy(name, "docs");
    // Cleared first so that ENOENT must come from this call. "Docs" exists, but it is a directory
    // and a regular file was asked for, so the search fails and the name stays unchanged.
    errno = 0;
    EXPECT_EQ(-1, find_entry_nocase(dir.path().c_str(), name, S_IFREG, 1));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_STREQ("docs", name);

    strcpy(name, "nothing");
    EXPECT_EQ(-1, find_entry_nocase(dir.path().c_str(), name, 0, 0));
    EXPECT_EQ(ENOENT, errno);
}

TEST(Directories, TreeWalkersNeverFollowLinks)
{
    xrbtest::ScratchDir dir;
    std::string outside = dir.write("outside/keep", "keep", 0600);
    dir.write("tree/a/b/file", "x", 0600);
    dir.write("tree/top", "y", 0600);
    // One link leads to a directory and one to a file, both outside the tree. A walker that
    // followed either would reach the "keep" file.
    ASSERT_EQ(0, symlink((dir / "outside").c_str(), (dir / "tree/a/linkdir").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (dir / "tree/a/linkfile").c_str()));

    // Files get the first mode and directories the second, which keeps the execute bit needed to
    // enter them.
    chmod_tree((dir / "tree").c_str(), 0640, 0750, 1);
    struct stat st;
    ASSERT_EQ(0, stat((dir / "tree/a/b/file").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((dir / "tree/a/b").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "a link's target was changed";

    if (geteuid() == 0) {
        chown_tree((dir / "tree").c_str(), 4321, 4321, 1);
        ASSERT_EQ(0, stat((dir / "tree/a/b/file").c_str(), &st));
        EXPECT_EQ(4321u, st.st_uid);
        // The file was created by root, so it must still belong to user 0.
        ASSERT_EQ(0, stat(outside.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << "a link's target was given away";
    }

    // With 0 the tree is emptied and its top directory stays; with 1 the top goes as well. The
    // links are removed as entries, and what they point to keeps its content.
    EXPECT_EQ(0, remove_tree((dir / "tree").c_str(), 0));
    EXPECT_EQ(0, access((dir / "tree").c_str(), F_OK)) << "the top went without remove-top";
    EXPECT_NE(0, access((dir / "tree/a").c_str(), F_OK));
    EXPECT_EQ("keep", readFile(outside));
    EXPECT_EQ(0, remove_tree((dir / "tree").c_str(), 1));
    EXPECT_NE(0, access((dir / "tree").c_str(), F_OK));
    EXPECT_EQ(0, remove_tree((dir / "tree").c_str(), 1));  // missing: nothing to do
}

TEST(Directories, OwnerAndModeChangesNeverFollowALinkInPlace)
{
    xrbtest::ScratchDir dir;
    std::string target = dir.write("target", "secret", 0600);
    std::string entry = dir / "entry";
    ASSERT_EQ(0, symlink(target.c_str(), entry.c_str()));
    xrbtest::CapturedStreams quiet;

    // Root asks for a foreign owner, so that a followed link would show in the target's owner.
    // Other users cannot give files away and ask for their own id, which leaves the mode as the
    // telling sign.
    EXPECT_EQ(-1, set_owner_mode(entry.c_str(), geteuid() == 0 ? 4321 : geteuid(), getegid(), 0666));
    EXPECT_EQ(-1, make_dir_owned(entry.c_str(), geteuid(), getegid(), 0777));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "the link's target was changed";
    EXPECT_EQ(geteuid(), st.st_uid) << "the link's target was given away";

    ASSERT_EQ(0, mkdir((dir / "home").c_str(), 0700));
    EXPECT_EQ(0, set_owner_mode((dir / "home").c_str(), geteuid(), getegid(), 0751));
    ASSERT_EQ(0, stat((dir / "home").c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777);
    EXPECT_EQ(0, make_dir_owned((dir / "made").c_str(), geteuid(), getegid(), 0710));
    // The directory exists by now. The call still succeeds and applies the new mode, 0750 in place
    // of 0710.
    EXPECT_EQ(0, make_dir_owned((dir / "made").c_str(), geteuid(), getegid(), 0750));
    ASSERT_EQ(0, stat((dir / "made").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
}

TEST(Files, SmallOperations)
{
    xrbtest::ScratchDir dir;
    xrbtest::CapturedStreams captured;
    char buf[8];
    dir.write("first", "  one two \nsecond\n");
    // The limit applies to the trimmed text: the raw line is longer than the buffer, but "one two"
    // is 7 characters and fits with its terminator. The 8 characters of "12345678" do not, and the
    // call fails.
    EXPECT_EQ(0, read_first_line(buf, sizeof buf, (dir / "first").c_str()));
    EXPECT_STREQ("one two", buf);
    dir.write("empty", "");
    EXPECT_EQ(0, read_first_line(buf, sizeof buf, (dir / "empty").c_str()));
    // Compares all 8 bytes: for an empty file the whole buffer is zeroed, not just its first byte.
    EXPECT_EQ(std::string(sizeof buf, '\0'), std::string(buf, sizeof buf));
    dir.write("long", "12345678\n");
    EXPECT_EQ(-1, read_first_line(buf, sizeof buf, (dir / "long").c_str()));

    // A missing source counts as success, with nothing to move.
    EXPECT_EQ(0, rename_dir((dir / "nope").c_str(), (dir / "x").c_str()));
    ASSERT_EQ(0, mkdir((dir / "src").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir / "dst").c_str(), 0755));
    // The target is an empty directory, which plain rename would silently replace. rename_dir
    // refuses any such existing target directory.
    EXPECT_EQ(-1, rename_dir((dir / "src").c_str(), (dir / "dst").c_str()));
    EXPECT_EQ(0, rename_dir((dir / "src").c_str(), (dir / "moved").c_str()));

    EXPECT_EQ(0, make_dirs_owned((dir / "p/q/r").c_str(), geteuid(), getegid(), 0710));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "p/q/r").c_str(), &st));
    EXPECT_EQ(0710u, st.st_mode & 07777);
    // The mode also applies to a parent created on the way, not just to the last directory.
    ASSERT_EQ(0, stat((dir / "p").c_str(), &st));
    EXPECT_EQ(0710u, st.st_mode & 07777);

    // A named string keeps the pointer in the list valid; the temporary made by dir / "first"
    // would be gone after its statement.
    std::string keep = dir / "first";
    const char* paths[] = {"/no/such/a", keep.c_str(), nullptr};
    const char* found = nullptr;
    // The list ends with a null pointer. The missing first path is passed over, and found then
    // points to the second.
    EXPECT_EQ(1, first_existing_path(paths, &found));
    EXPECT_STREQ(keep.c_str(), found);
    const char* none[] = {"/no/such/a", nullptr};
    EXPECT_EQ(0, first_existing_path(none, &found));
    const std::string& out = captured.out();
    EXPECT_NE(std::string::npos, out.find("The buffer too short"));
    EXPECT_NE(std::string::npos, out.find("Directory rename error: target directory"));
}

} // namespace
