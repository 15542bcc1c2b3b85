#include "commons/temp_files.h"

#include "commons/log_facade.h"
#include "commons/params.h"
#include "commons/process_liveness.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/ended_child.h"
#include "tests/support/open_watch.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <set>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

// A facade at level 4 that records every line, and DUMP_TMP_D pointing at a
// private directory.
class TempFilesTest : public ::testing::Test {
protected:
    void SetUp() override { params.setParam("DUMP_TMP_D", scratch.path()); }

    static mode_t modeOf(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    xrbtest::ScratchDir scratch;
    TestParamStrategy params;
    ScopedParamSource scope{params};
    xrbtest::CapturedLog log;
};

std::string templateOf(const std::string& dir, const std::string& prefix)
{
    return buildTempTemplate(dir, prefix).data();
}

TEST_F(TempFilesTest, TemplateDirectory)
{
    EXPECT_EQ("/d/p.XXXXXX", templateOf("/d", "p."));
    EXPECT_EQ("/d/p.XXXXXX", templateOf("/d/", "p."));
    EXPECT_EQ(scratch.path() + "/p.XXXXXX", templateOf("", "p."));
    params.setParam("DUMP_TMP_D", scratch.path() + "/");
    EXPECT_EQ(scratch.path() + "/p.XXXXXX", templateOf("", "p."));
    params.setParam("DUMP_TMP_D", "");
    EXPECT_EQ("/p.XXXXXX", templateOf("", "p."));
    // Without a configured value the module's own tmp directory serves.
    params.removeParam("DUMP_TMP_D");
    params.setParam("PRODUCT_ROOT_D", "/opt/orx");
    EXPECT_EQ("/opt/orx/XRB/tmp/p.XXXXXX", templateOf("", "p."));

    std::string longDir(5000, 'd');
    EXPECT_EQ(longDir + "/pXXXXXX", templateOf(longDir, "p"));
}

TEST_F(TempFilesTest, MakeTempFileIsPrivateEmptyAndLogged)
{
    std::string path = MakeTempFile("dump.idx.");
    TempFileGuard guard(path);
    fs::path p(path);
    EXPECT_EQ(scratch.path(), p.parent_path().string());
    std::string name = p.filename().string();
    ASSERT_EQ(15u, name.size()) << name;
    EXPECT_EQ("dump.idx.", name.substr(0, 9));
    EXPECT_EQ(0u, fs::file_size(p));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(std::vector<std::string>{"Created temp file: " + path}, log.lines);
}

TEST_F(TempFilesTest, FilesAndDirectoriesAreUniqueAndPrivate)
{
    std::pair<std::string, int> a = XRB_getTempFile(scratch.path(), "f_");
    std::pair<std::string, int> b = XRB_getTempFile(scratch.path(), "f_");
    TempFileGuard ga(a.first, a.second), gb(b.first, b.second);
    EXPECT_NE(a.first, b.first);
    EXPECT_EQ(0600u, modeOf(a.first));
    EXPECT_EQ(3, write(a.second, "abc", 3)); // open for writing

    TempDirGuard d1(MakeTransportTempDir()), d2(MakeTempDir());
    EXPECT_NE(d1.path, d2.path);
    EXPECT_EQ(0700u, modeOf(d1.path));
    // The name carries the process mark: a later run tells a leftover of a
    // process that is gone from what a live one uses.
    EXPECT_EQ(scratch / ("repo_transport_tmp_" + OwnProcessMark() + "_"), d1.path.substr(0, d1.path.size() - 6));

    int dirFd = open(d1.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    std::pair<std::string, int> at = XRB_getTempFileAt(d1.path, dirFd, "at.");
    close(dirFd);
    close(at.second);
    ASSERT_EQ(9u, at.first.size());
    EXPECT_EQ("at.", at.first.substr(0, 3));
    EXPECT_EQ(std::string::npos, at.first.find('/'));
    EXPECT_EQ(0600u, modeOf(d1.path + "/" + at.first));
}

// The template is reported as the failed system call left it.
void expectTemplateError(const std::string& message, const std::string& kind, const std::string& dir,
                         const std::string& cause)
{
    std::string head = "Can not create temporary " + kind + " with the template '" + dir + "/p.";
    std::string tail = "': " + cause + ".";
    EXPECT_EQ(head.size() + 6 + tail.size(), message.size()) << message;
    EXPECT_EQ(0u, message.find(head)) << message;
    EXPECT_EQ(message.size() - tail.size(), message.rfind(tail)) << message;
}

// Whose a temporary name is, and whether that process is gone: a name of
// an ended process (a zombie too) or of a process id now reused by another
// is a leftover; a running process's, another host's and a name that names
// no process are not.
TEST(TempNames, ALeftoverIsANameOfAProcessThatIsGone)
{
    std::string zombieMark;
    const pid_t zombie = xrbtest::forkKilledChild([&](pid_t pid) { zombieMark = ProcessMark(pid); });
    ASSERT_GT(zombie, 0);
    ASSERT_FALSE(zombieMark.empty());
    const std::string own = OwnProcessMark();
    const std::string ownStart = own.substr(own.rfind('.') + 1);
    const std::string host = own.substr(0, 8);
    const std::string otherHost = host == "00000000" ? "11111111" : "00000000";
    const std::string zombieId = std::to_string(zombie);
    const std::string earlier = std::to_string(std::atoll(ownStart.c_str()) - 100);

    const struct {
        std::string name;
        std::string owner;
        pid_t pid;
        bool abandoned;
    } cases[] = {
        {"repo_transport_tmp_" + zombieMark + "_Ab12Cd", zombieMark, zombie, true},
        {"repo_transport_tmp_" + zombieId + "_Ab12Cd", zombieId, zombie, true},
        {"repo_transport_tmp_" + host + "." + std::to_string(getpid()) + "." + earlier + "_x", "", getpid(), true},
        {"repo_transport_tmp_" + own + "_Ab12Cd", own, getpid(), false},
        {"repo_transport_tmp_" + std::to_string(getpid()) + "_Ab12Cd", std::to_string(getpid()), getpid(), false},
        {"repo_transport_tmp_" + ProcessMark(getppid()) + "_Ab12Cd", ProcessMark(getppid()), getppid(), false},
        {"repo_transport_tmp_" + otherHost + "." + zombieId + "." + ownStart + "_x", "", zombie, false},
        {"repo_transport_tmp_" + zombieMark + "_", "", 0, false},
        {"repo_transport_tmp_notes.txt", "", 0, false},
        {"repo_transport_tmp_" + host + "." + zombieId + "_x", "", 0, false},
        {"repo_transport_tmp_" + host + "." + zombieId + ".-1_x", "", zombie, false},
        {"backup_" + zombieMark + "_x", "", 0, false},
        // The packed header and index keep their own prefixes, with a mark.
        {"dump.hdr." + zombieMark + "_Ab12Cd", zombieMark, zombie, true},
        {"dump.idx." + zombieMark + "_Ab12Cd", zombieMark, zombie, true},
        {"dump.idx." + own + "_Ab12Cd", own, getpid(), false},
        {"dump.hdr." + otherHost + "." + zombieId + "." + ownStart + "_x", "", zombie, false},
        {"dump.hdr." + zombieId + "_Ab12Cd", "", 0, false},
        {"dump.hdr.Ab12Cd", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.owner.empty())
            EXPECT_EQ(c.owner, TempNameOwner(c.name));
        EXPECT_EQ(c.pid, TempNamePid(c.name));
        EXPECT_EQ(c.abandoned, IsAbandonedTempName(c.name));
    }
    waitpid(zombie, nullptr, 0);
}

TEST_F(TempFilesTest, CreationFailuresNameTheTemplateAndTheCause)
{
    std::string missing = scratch / "missing";
    try {
        XRB_getTempFile(missing, "p.");
        ADD_FAILURE() << "no error";
    } catch (const Exc<&CantCreateTempFile>& e) {
        expectTemplateError(e.what(), "file", missing, "No such file or directory");
    }
    try {
        XRB_makeTempFileDirectory(missing, "p.");
        ADD_FAILURE() << "no error";
    } catch (const Exc<&CantCreateTempDir>& e) {
        expectTemplateError(e.what(), "dir", missing, "No such file or directory");
    }
    try {
        XRB_getTempFileAt(missing, -1, "p.");
        ADD_FAILURE() << "no error";
    } catch (const Exc<&CantCreateTempFile>& e) {
        expectTemplateError(e.what(), "file", missing, "Bad file descriptor");
    }
}

TEST_F(TempFilesTest, GuardsRemoveWhatTheyOwnOnce)
{
    std::pair<std::string, int> first = XRB_getTempFile("", "g_");
    std::string dir = MakeTempDir();
    {
        std::vector<TempFileGuard> files;
        std::vector<TempDirGuard> dirs;
        {
            TempFileGuard guard(first.first, first.second);
            files.push_back(std::move(guard));
            EXPECT_EQ("", guard.path);
            EXPECT_EQ(-1, guard.fd);
        }
        EXPECT_TRUE(exists(first.first));
        // Growing the vector relocates the guards without releasing anything.
        for (int i = 0; i < 20; ++i)
            files.emplace_back(getTempFileName("", "g_"));
        EXPECT_TRUE(exists(first.first));

        scratch.write(fs::path(dir).filename().string() + "/sub/file", "x");
        dirs.emplace_back(dir);
        TempDirGuard moved(std::move(dirs.back()));
        dirs.pop_back();
        EXPECT_TRUE(exists(dir));
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(exists(first.first));
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    EXPECT_EQ(-1, fcntl(first.second, F_GETFD)) << "descriptor left open";

    // Move assignment releases what the target held before.
    std::string a = getTempFileName("", "a_"), b = getTempFileName("", "b_");
    TempFileGuard ga(a), gb(b);
    ga = std::move(gb);
    EXPECT_FALSE(exists(a));
    EXPECT_TRUE(exists(b));
    EXPECT_EQ(b, ga.path);
}

TEST_F(TempFilesTest, RemovalFailuresAreLoggedNotThrown)
{
    log.clear();
    { TempFileGuard gone(scratch / "never-existed"); }
    { TempDirGuard gone(scratch / "never-existed-dir"); }
    EXPECT_TRUE(log.lines.empty());

    // A file guard does not remove a directory with contents.
    scratch.write("full/file", "x");
    { TempFileGuard wrong(scratch / "full"); }
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(0u, log.lines[0].find("Unable to delete file '" + (scratch / "full") + "': ")) << log.lines[0];
    EXPECT_TRUE(exists(scratch / "full/file"));
}

TEST_F(TempFilesTest, WriteLinesToTempFile)
{
    std::string path = WriteLinesToTempFile({"a b", "", "-c"});
    TempFileGuard guard(path);
    EXPECT_EQ("a b\n\n-c\n", xrbtest::readFile(path));
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ(0u, fs::path(path).filename().string().find("repo_transport_tmp_"));

    TempFileGuard empty(WriteLinesToTempFile({}));
    EXPECT_EQ(0u, fs::file_size(empty.path));
}

TEST_F(TempFilesTest, TmpFileStreamWithSuffix)
{
    std::string plain, suffixed;
    {
        XRBTmpFile file(scratch.path(), "x.", true, "xml");
        suffixed = file.getPath();
        plain = suffixed.substr(0, suffixed.size() - 4);
        EXPECT_EQ(".xml", suffixed.substr(suffixed.size() - 4));
        file << "<a/>";
        EXPECT_EQ("<a/>", xrbtest::readFile(suffixed)); // flushed at once
        EXPECT_EQ(0600u, modeOf(suffixed));
        EXPECT_TRUE(exists(plain));
    }
    EXPECT_FALSE(exists(suffixed));
    EXPECT_TRUE(exists(plain));

    std::string kept;
    {
        XRBTmpFile file(scratch.path(), "y.", false);
        kept = file.getPath();
    }
    EXPECT_TRUE(exists(kept));
}

// Only the bare name is unique: a link planted at the suffixed name the
// moment the bare file appears is refused, not written through, whether it
// leads to an existing file or to none, and the bare file goes again.
TEST_F(TempFilesTest, TmpFileStreamNeverWritesThroughAPlantedLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "watching opens needs root";
    const std::string victim = scratch.write("victim", "keep");
    const std::string dir = scratch / "tmp";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    for (const std::string& target : {victim, scratch / "made-through-link"}) {
        std::atomic<int> planted{0};
        std::string link;
        {
            xrbtest::OpenWatch watch(dir, [&](const std::string& path, int) {
                // The bare file, while mkstemp makes it.
                if (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") != 0 && planted == 0) {
                    link = path + ".xml";
                    planted = symlink(target.c_str(), link.c_str()) == 0 ? 1 : -1;
                }
            });
            if (!watch.ok())
                GTEST_SKIP() << "cannot watch opens here: " << watch.error();
            EXPECT_THROW(XRBTmpFile(dir, "x.", true, "xml"), Exc<&CantCreateTempFile>) << target;
        }
        ASSERT_EQ(1, planted.load()) << "the link was not planted";
        EXPECT_EQ("keep", xrbtest::readFile(victim));
        EXPECT_FALSE(exists(scratch / "made-through-link"));
        // Only the planted link is left in the directory.
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir))
            left.insert(entry.path().string());
        EXPECT_EQ(std::set<std::string>{link}, left);
        unlink(link.c_str());
    }
}

// A held directory swapped for a link to another directory after it was
// made: what is written through its held path lands in the directory made,
// never where the link leads, and its removal leaves that place alone.
TEST_F(TempFilesTest, HeldDirectoryIsReachedByItsDescriptorAlone)
{
    const std::string parent = scratch / "run";
    const std::string outside = scratch / "outside";
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    const std::string canary = scratch.write("outside/canary", "keep");
    auto put = [](const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    };
    std::string made, moved;
    {
        HeldTempDir held(parent, "staging_");
        EXPECT_EQ(0u, held.Path().find(parent + "/staging_")) << held.Path();
        EXPECT_EQ(0700u, modeOf(held.Path()));
        made = held.Path();
        moved = made + ".moved";
        ASSERT_EQ(0, rename(held.Path().c_str(), moved.c_str()));
        ASSERT_EQ(0, symlink(outside.c_str(), held.Path().c_str()));

        put(held.HeldPath() + "/file", "staged");
        ASSERT_EQ(0, mkdir((held.HeldPath() + "/sub").c_str(), 0700));
        put(held.HeldPath() + "/sub/canary", "staged");
        EXPECT_EQ("staged", xrbtest::readFile(moved + "/file"));
        EXPECT_EQ("staged", xrbtest::readFile(moved + "/sub/canary"));
        EXPECT_FALSE(exists(outside + "/file"));

        // Moved into another guard, it stays held.
        HeldTempDir taken(std::move(held));
        EXPECT_TRUE(held.HeldPath().empty());
        EXPECT_EQ("staged", xrbtest::readFile(taken.HeldPath() + "/file"));
    }
    // What was in it is gone; the link at its name is not its own and stays,
    // and nothing where it leads is touched.
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_TRUE(fs::is_symlink(made));
    EXPECT_EQ("keep", xrbtest::readFile(canary));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(outside), fs::directory_iterator()));

    // Not swapped, it goes with everything in it.
    std::string path;
    {
        HeldTempDir held(parent, "staging_");
        path = held.Path();
        put(held.HeldPath() + "/file", "x");
    }
    EXPECT_FALSE(exists(path));
}

// A tmpfs of 64 KiB and few inodes in the test's own directory, so that the
// file system really fills up.  Needs root; skipped where mounting is refused.
class FullFileSystemTest : public TempFilesTest {
protected:
    void SetUp() override
    {
        TempFilesTest::SetUp();
        mountPoint = scratch / "small";
        ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(mountPoint.c_str(), MNT_DETACH);
        TempFilesTest::TearDown();
    }

    // Uses up every inode of the small file system.
    void exhaustInodes()
    {
        for (int i = 0; i < 1000; ++i) {
            std::string name = mountPoint + "/fill" + std::to_string(i);
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                ASSERT_EQ(ENOSPC, errno);
                return;
            }
            close(fd);
        }
        FAIL() << "inodes never ran out";
    }

    template <class F>
    std::string fatalMessage(F action)
    {
        try {
            try {
                action();
            } catch (const ExTraceableBase<ExDefault>& e) {
                ADD_FAILURE() << "caught as an ordinary error: " << e.what();
                return "";
            }
        } catch (const Exc<&NotEnoughSpaceAt, ExFatal>& e) {
            return e.what();
        }
        ADD_FAILURE() << "no error";
        return "";
    }

    std::string mountPoint;
    bool mounted = false;
};

TEST_F(FullFileSystemTest, CreationReportsNotEnoughSpace)
{
    exhaustInodes();
    std::string expected = "Selected filesystem at " + mountPoint +
                           " has only 0 bytes free, but 4096 bytes are needed for operation";
    EXPECT_EQ(expected, fatalMessage([&] { XRB_getTempFile(mountPoint, "p."); }));
    EXPECT_EQ(expected, fatalMessage([&] { XRB_makeTempFileDirectory(mountPoint, "p."); }));
    int dirFd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(expected, fatalMessage([&] { XRB_getTempFileAt(mountPoint, dirFd, "p."); }));
    close(dirFd);

    // The default directory is reported as the caller named it: not at all.
    params.setParam("DUMP_TMP_D", mountPoint);
    EXPECT_EQ("Selected filesystem at  has only 0 bytes free, but 4096 bytes are needed for operation",
              fatalMessage([&] { MakeTempFile("p."); }));
}

TEST_F(FullFileSystemTest, HalfWrittenListIsNeitherKeptNorReported)
{
    params.setParam("DUMP_TMP_D", mountPoint);
    std::vector<std::string> lines(2000, std::string(60, 'n'));
    std::string message = fatalMessage([&] { WriteLinesToTempFile(lines); });
    EXPECT_EQ(0u, message.find("Selected filesystem at " + mountPoint + " has only 0 bytes free"))
        << message;
    EXPECT_TRUE(fs::is_empty(mountPoint)) << "the partial list was left behind";
}

} // namespace
