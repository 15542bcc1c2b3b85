/*
 * Checks make_dir, the small file helpers, the copying functions and checkLocale against the real
 * file system. The MakeDir cases compare owners, so they run as root with a fixed umask and are
 * skipped otherwise. Files are made in a ScratchDir and read back afterwards by lstat or by
 * content, so what counts is the state left on disk. Failures are checked by exception type or
 * code together with the text of what(). The locale cases change the environment and the process
 * locale, so they run in a child that reports through its standard error and exit code.
 */
#include "commons/fs_utils.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "tests/support/file_owners.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::lstatOf;
namespace fs = boost::filesystem;

namespace {

// Gives the make_dir tests a target owner other than root. Entries the test makes itself belong to
// uid 0, so the owner alone tells whether make_dir touched an entry.
class MakeDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "owner changes need root";
        ASSERT_NE(nullptr, getpwnam("orxadm"));
        xrbtest::Account adm = xrbtest::orxadm();
        uid_ = adm.uid;
        gid_ = adm.gid;
        // umask() returns the former mask while setting the new one. With 022 in force the modes
        // asked for below lose no bits: 0750 & ~022 is still 0750, and 0755 stays 0755.
        umask_ = umask(022);
    }
    void TearDown() override { umask(umask_); }

    xrbtest::ScratchDir dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t umask_ = 0;
};

TEST_F(MakeDir, CreatesMissingParentsWithModeAndOwner)
{
    std::string a = dir_ / "a";
    // The first level exists beforehand with a mode and owner unlike those requested, so a change
    // to it would show at the end.
    ASSERT_EQ(0, mkdir(a.c_str(), 0700));
    make_dir(a + "/b/c", uid_, gid_, 0750);
    // Both levels were missing, and both must get the mode and owner, not just the last one.
    for (const std::string& made : {a + "/b", a + "/b/c"}) {
        struct stat st = lstatOf(made);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        EXPECT_EQ(0750u, st.st_mode & 07777) << made;
        EXPECT_EQ(uid_, st.st_uid) << made;
        EXPECT_EQ(gid_, st.st_gid) << made;
    }
    struct stat st = lstatOf(a);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    // The fs::path form with a trailing slash: the empty last element must not keep q from getting
    // its owner.
    make_dir(fs::path(dir_ / "p/q/"), uid_, gid_, 0700);
    EXPECT_EQ(uid_, lstatOf(dir_ / "p/q").st_uid);
}

TEST_F(MakeDir, RelativePathAndExistingEntriesAreLeftAlone)
{
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    make_dir(std::string("x/y"), uid_, gid_, 0755);
    // The working directory belongs to the whole process, so it is put back before the results are
    // checked through absolute paths.
    ASSERT_EQ(0, chdir(previous));
    EXPECT_EQ(uid_, lstatOf(dir_ / "x/y").st_uid);
    EXPECT_EQ(uid_, lstatOf(dir_ / "x").st_uid);

    std::string plain = dir_.write("plain", "text", 0600);
    // A regular file in the place of the directory raises nothing: the call returns, and the file
    // keeps its type and owner.
    make_dir(plain, uid_, gid_, 0755);
    EXPECT_TRUE(S_ISREG(lstatOf(plain).st_mode));
    EXPECT_EQ(0u, lstatOf(plain).st_uid);
}

TEST_F(MakeDir, ExistingLinksAreLeftAlone)
{
    // A link counts as existing, whatever it points at: neither it nor its
    // target changes owner.
    std::string victim = dir_.write("victim", "secret", 0600);
    std::string linked = dir_ / "linked";
    ASSERT_EQ(0, symlink(victim.c_str(), linked.c_str()));
    make_dir(linked, uid_, gid_, 0755);
    std::string dangling = dir_ / "dangling";
    ASSERT_EQ(0, symlink((dir_ / "nowhere").c_str(), dangling.c_str()));
    // An existence test that follows links would take this path for a missing one, since its
    // target does not exist. The call must still return without an exception.
    make_dir(dangling, uid_, gid_, 0755);
    // lstat reads the link itself, so a changed owner would be seen on the link as well as on the
    // file behind it.
    EXPECT_EQ(0u, lstatOf(victim).st_uid);
    EXPECT_EQ(0u, lstatOf(linked).st_uid);
    EXPECT_EQ(0u, lstatOf(dangling).st_uid);
}

TEST(FsUtils, RegularFileTest)
{
    xrbtest::ScratchDir dir;
    std::string plain = dir.write("plain", "x");
    std::string linked = dir / "linked";
    ASSERT_EQ(0, symlink(plain.c_str(), linked.c_str()));
    EXPECT_TRUE(isRegularFile(plain.c_str()));
    // Links are followed here, unlike in make_dir: a link to a regular file counts as one.
    EXPECT_TRUE(isRegularFile(linked.c_str()));
    EXPECT_FALSE(isRegularFile(dir.path().c_str()));
    EXPECT_FALSE(isRegularFile((dir / "missing").c_str()));
    // An empty or null path is an ordinary "no", not an error.
    EXPECT_FALSE(isRegularFile(""));
    EXPECT_FALSE(isRegularFile(nullptr));
}

TEST(FsUtils, DigitsAndRandomTexts)
{
    for (char c : std::string("0123456789"))
        EXPECT_TRUE(IsDigit(c));
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, so they catch a range that is
    // off by one. The bytes from 0x80 up are negative where char is signed.
    for (char c : {' ', 'a', '/', ':', static_cast<char>(0x80), static_cast<char>(0xb2), static_cast<char>(0xff)})
        EXPECT_FALSE(IsDigit(c)) << static_cast<int>(static_cast<unsigned char>(c));

    std::string name = makeRandomName();
    EXPECT_EQ(7u, name.size());
    EXPECT_EQ(std::string::npos, name.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
    // The text is random, so one sample proves little. Length 3 is the tightest case: with a
    // digit, a capital and a small letter all required, there must be exactly one of each.
    for (int i = 0; i < 20; ++i) {
        std::string three = makeRandomMixedText(3);
        ASSERT_EQ(3u, three.size());
        EXPECT_EQ(1, std::count_if(three.begin(), three.end(), ::isdigit)) << three;
        EXPECT_EQ(1, std::count_if(three.begin(), three.end(), ::isupper)) << three;
        EXPECT_EQ(1, std::count_if(three.begin(), three.end(), ::islower)) << three;
    }
    // Zero and negative lengths give an empty text.
    EXPECT_EQ("", makeRandomMixedText(0));
    EXPECT_EQ("", makeRandomMixedText(-4));
}

TEST(FsUtils, FreeSpace)
{
    xrbtest::ScratchDir dir;
    EXPECT_GT(getFreeSpace(dir.path()), 0u);
    std::string missing = dir / "missing";
    try {
        // The message joins a fixed prefix, the path as passed and the system's text for ENOENT.
        getFreeSpace(missing.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const Exc<&CantStatFS>& e) {
        EXPECT_EQ("Cannot stat filesystem containing " + missing + ": No such file or directory",
                  std::string(e.what()));
    }
}

TEST(FsUtils, CopyFdToFd)
{
    xrbtest::ScratchDir dir;
    // 100003 bytes with a tail unlike the rest, so a copy that stops early or loses its last part
    // differs from the source.
    std::string content(100000, 'z');
    content += "end";
    std::string from = dir.write("from", content);
    int in = open(from.c_str(), O_RDONLY);
    int out = open((dir / "to").c_str(), O_WRONLY | O_CREAT, 0600);
    copyFdToFd(in, out);
    close(out);
    EXPECT_EQ(content, xrbtest::readFile(dir / "to"));
    try {
        // The first copy left the descriptor at the end of the file, so this call reads nothing,
        // never writes to -1 and must not throw. After the rewind there is data, and the write
        // fails with EBADF.
        copyFdToFd(in, -1);  // at its end: nothing to write
        lseek(in, 0, SEEK_SET);
        copyFdToFd(in, -1);
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(EBADF, e.code().value());
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to write data"));
    }
    try {
        // The source is read before anything is written, so a bad source is reported as a read
        // failure. find() returning 0 means that the message starts with this text.
        copyFdToFd(-1, in);
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Unable to read data"));
    }
    close(in);
}

TEST(FsUtils, CopyAndEmptyDirectoryTrees)
{
    xrbtest::ScratchDir dir;
    dir.write("src/top", "1");
    dir.write("src/sub/deep/file", "2");
    ASSERT_EQ(0, symlink("top", (dir / "src/link").c_str()));
    // The trailing slash on the source adds no level: src/top becomes dst/top, not dst/src/top.
    copyDirectoryRecursive(fs::path(dir / "src/"), dir / "dst");
    EXPECT_EQ("1", xrbtest::readFile(dir / "dst/top"));
    EXPECT_EQ("2", xrbtest::readFile(dir / "dst/sub/deep/file"));
    EXPECT_TRUE(fs::is_symlink(dir / "dst/link"));
    // The link is copied as a link with its relative target unchanged, so in the copy it leads to
    // dst/top.
    EXPECT_EQ("top", fs::read_symlink(dir / "dst/link").string());
    // The destination now exists, and copying onto it is refused rather than merged.
    EXPECT_THROW(copyDirectoryRecursive(fs::path(dir / "src"), dir / "dst"), fs::filesystem_error);

    // Only the contents go; the directory itself stays.
    removeDirectoryContents(dir / "dst");
    EXPECT_TRUE(fs::is_directory(dir / "dst"));
    EXPECT_TRUE(fs::is_empty(dir / "dst"));
}

// Writes the text log's lines to standard error, where a death test sees them.
class StderrLog : public DebugLog {
public:
    void logInfo(const std::string& t) override { fprintf(stderr, "log: %s\n", t.c_str()); }
    // Errors take the same path as other lines, so the expected output has one prefix for both.
    void logError(const std::string& t) override { logInfo(t); }
    bool isVerbose() const override { return true; }
    bool isDebug() const override { return false; }
};

// The locale check, each case in a child process: it changes the environment.
TEST(CheckLocale, UnusableLocaleSetsCForChildren)
{
    // The pattern is anchored at both ends, so the child may write just the log line and "ok". The
    // unset LC_ALL is shown as empty. stderr is unbuffered, so the text is out before _exit ends
    // the child without running destructors or exit handlers.
    EXPECT_EXIT(
        {
            StderrLog log;
            LogFacade::setCurrentDebugLog(&log);
            LogFacade::acquire()->setLevel(LevelVerbose);
            unsetenv("LC_ALL");
            setenv("LANG", "xx_NO.SUCH", 1);
            checkLocale();
            const char* all = getenv("LC_ALL");
            bool ok = all && std::string(all) == "C" && std::string(setlocale(LC_ALL, nullptr)) == "C";
            fprintf(stderr, ok ? "ok\n" : "bad\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^log: Locale in the environment variables is invalid \\(LC_ALL=, LANG=xx_NO\\.SUCH\\), "
        "fall back to 'C'\\.\nok\n$");
    // With a usable locale the variable stays as it was for child processes, while the process
    // itself ends up in "C". setlocale with a null locale only asks for the current one.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C.UTF-8", 1);
            checkLocale();
            bool ok = std::string(getenv("LC_ALL")) == "C.UTF-8" &&
                      std::string(setlocale(LC_ALL, nullptr)) == "C";
            fprintf(stderr, ok ? "ok\n" : "bad\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^ok\n$");
}

} // namespace
