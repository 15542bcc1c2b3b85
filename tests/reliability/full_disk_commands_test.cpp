// A full file system under the transfer commands of the built binary: a
// small tmpfs (mounted for the test as root; skipped otherwise) holds the
// temporary directory where an export stages the dump, the local directory
// an export writes its volumes into, or the dumps directory an import
// unpacks into.  Each run either gives a whole dump or fails with a clear
// line and a non-zero exit, leaving no volume, no half-written dump and no
// staging behind, the source as it was and the target listing (path, size,
// digest) as before.
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tmpfs.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kDump[] = "domains/a.test/backup_info_2401011200.xml";
const size_t kContentSize = 200 * 1024;

class FullDiskCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        writeAt(box.dumpsDir(), kDump, DomainDescriptor("a.test", ""));
        writeAt(box.dumpsDir(), "domains/a.test/content/backup_vhost_2401011200.tgz",
                archivetest::randomBytes(kContentSize, 7));
        writeAt(box.dumpsDir(), "domains/a.test/.discovered/backup_info_2401011200/props",
                "GUID_d-a\ndump_full\nobjectid_a.test\nowner_\nownertype_\nsize_204800");
    }

    RunResult run(const std::vector<std::string>& args)
    {
        fs::remove(sessionLog());
        std::vector<std::string> all{"--session-path=" + box.path("session")};
        all.insert(all.end(), args.begin(), args.end());
        return runXrbRasWithin(120, all, {});
    }
    RunResult exportTo(const std::string& dir, const std::string& splitSize = "")
    {
        std::vector<std::string> args{"--export-dump-as-file", std::string("--dump-specification=") + kDump,
                                      "--dump-file-specification=" + dir + "/"};
        if (!splitSize.empty())
            args.push_back("--split-size=" + splitSize);
        return run(args);
    }
    // The sound export into a directory of its own: builds the dump's
    // content index first, so later runs change nothing in the source.
    std::vector<std::string> soundExport(const std::string& dir, const std::string& splitSize = "")
    {
        const RunResult r = exportTo(dir, splitSize);
        EXPECT_EQ(0, r.exitCode) << r.out;
        std::vector<std::string> names;
        boost::split(names, boost::trim_copy(r.out), boost::is_any_of("\n"));
        return names;
    }
    // A failed run exits non-zero and says what failed on its first line
    // (an archive error goes on with the lines tar printed); no volume name
    // is printed as if it had been made.
    void expectClearFailure(const RunResult& r, const std::string& what) const
    {
        EXPECT_NE(0, r.exitCode) << what << r.out;
        EXPECT_NE(kTimedOut, r.exitCode) << what;
        EXPECT_TRUE(boost::regex_search(r.out.substr(0, r.out.find('\n')),
                                        boost::regex("([Ee]rror|[Uu]nable|[Cc]an ?not)")))
            << what << r.out;
        EXPECT_FALSE(boost::regex_search(r.out, boost::regex("^/[^ :\\n]*$"))) << what << r.out;
        // Directories are named by their paths, never by a descriptor's.
        const boost::regex descriptorPath("/proc/([0-9]+|self)/fd/[0-9]");
        EXPECT_FALSE(boost::regex_search(r.out + r.err, descriptorPath)) << what << r.out << r.err;
        EXPECT_FALSE(boost::regex_search(readFile(sessionLog()), descriptorPath)) << what;
    }
    std::string sessionLog() const { return box.path("session/migration.log"); }
    // The dump's files below dir: its metadata and the packed dump's
    // header members aside.
    static TreeListing DumpFiles(const std::string& dir)
    {
        TreeListing files = ListTree(dir);
        for (auto it = files.begin(); it != files.end();) {
            const bool aside = it->first.compare(0, 11, ".discovered") == 0 || it->first.compare(0, 5, "dump-") == 0;
            it = aside ? files.erase(it) : std::next(it);
        }
        return files;
    }

    Sandbox box;
    ScratchDir disk;
    ScratchDir exchange;
};

} // namespace

// The volumes go to a local directory too small for them: whatever was
// written is removed, the files already there stay byte for byte.
TEST_F(FullDiskCommands, ExportIntoAFullDirectoryLeavesNoVolume)
{
    soundExport(exchange.path());
    const TreeListing source = ListTree(box.dumpsDir());
    const TreeListing temporary = ListTree(box.tmpDir());
    for (const char* split : {"", "16384"}) {
        const std::string what = std::string("split size '") + split + "': ";
        Tmpfs tmpfs(disk.path(), "64k");
        ASSERT_TRUE(tmpfs.mounted());
        writeAt(disk.path(), "kept/backup_old_2301011200.tar", "an older export");
        const TreeListing before = ListTree(disk.path());

        const RunResult r = exportTo(disk.path(), split);
        expectClearFailure(r, what);
        // The fixed line on standard output, the cause in the log.
        EXPECT_EQ(0u, r.out.find("Repository error: Unable to save data to an archive.")) << what << r.out;
        const std::string log = readFile(sessionLog());
        EXPECT_NE(std::string::npos, log.find("No space left on device")) << what << log;
        EXPECT_EQ(std::string::npos, log.find("Input/output error")) << what << log;
        EXPECT_EQ(before, ListTree(disk.path())) << what;
        EXPECT_EQ(source, ListTree(box.dumpsDir())) << what;
        EXPECT_EQ(temporary, ListTree(box.tmpDir())) << what;
        std::cout << "[ outcome  ] export, destination full, " << what << "exit " << r.exitCode << ": " << r.out;
    }
}

// The temporary directory where the export stages the descriptors and
// builds the header and index, on a file system of its own, fills up at
// several points: the export either ends with a whole archive of the dump
// or fails and leaves nothing.
TEST_F(FullDiskCommands, ExportWhoseStagingRunsOutOfSpace)
{
    // First with room enough: a temporary directory on another file system
    // than the dumps directory is the usual case (the dump's content index
    // is built there too).
    Tmpfs tmpfs(box.tmpDir(), "256k");
    ASSERT_TRUE(tmpfs.mounted());
    ASSERT_EQ(1u, soundExport(exchange.path()).size());
    const TreeListing source = ListTree(box.dumpsDir());
    for (size_t leave : {0, 4096, 8192, 32768}) {
        const std::string what = "free room " + std::to_string(leave) + ": ";
        fs::remove(box.tmpDir() + "/filler");
        tmpfs.fillLeaving(leave);
        const TreeListing temporary = ListTree(box.tmpDir());
        ScratchDir target;

        const RunResult r = exportTo(target.path());
        if (r.exitCode == 0) {
            // A whole archive of the dump: the files unpack as the source's.
            const std::string archive = target.path() + boost::trim_copy(r.out);
            ScratchDir unpacked;
            ASSERT_EQ(0, std::system(("tar -xf '" + archive + "' -C '" + unpacked.path() + "' 2>/dev/null").c_str()))
                << what;
            EXPECT_EQ(DumpFiles(box.dumpsDir() + "/domains/a.test"), DumpFiles(unpacked.path())) << what;
        } else {
            expectClearFailure(r, what);
            // The cause is named, on the line or in the log.
            EXPECT_NE(std::string::npos, (r.out + readFile(sessionLog())).find("No space left on device"))
                << what << r.out;
            EXPECT_EQ(TreeListing(), ListTree(target.path())) << what;
        }
        EXPECT_EQ(source, ListTree(box.dumpsDir())) << what;
        EXPECT_EQ(temporary, ListTree(box.tmpDir())) << what;
        std::cout << "[ outcome  ] export, staging full, " << what << "exit " << r.exitCode << ": " << r.out;
    }
}

// The dumps directory fills while the import unpacks into it: the run fails,
// the journal takes back what arrived, the archive is untouched.
TEST_F(FullDiskCommands, ImportIntoAFullRepositoryIsRolledBack)
{
    const std::vector<std::string> volumes = soundExport(exchange.path(), "65536");
    ASSERT_GE(volumes.size(), 3u);
    ScratchDir sourceDump;
    fs::rename(box.dumpsDir() + "/domains/a.test", sourceDump.path() + "/a.test");
    const TreeListing archive = ListTree(exchange.path());
    const TreeListing temporary = ListTree(box.tmpDir());
    Tmpfs tmpfs(box.dumpsDir(), "512k");
    ASSERT_TRUE(tmpfs.mounted());
    writeAt(box.dumpsDir(), "domains/b.test/backup_info_2312011200.xml", DomainDescriptor("b.test", "", "2312011200"));
    writeAt(box.dumpsDir(), "domains/b.test/content/backup_vhost_2312011200.tgz", "b content");
    // With room enough the dump arrives whole, the archive on another file
    // system notwithstanding; then it goes again.
    const RunResult sound =
        run({"--import-file-as-dump", "--dump-file-specification=" + exchange.path() + volumes[0]});
    ASSERT_EQ(0, sound.exitCode) << sound.out;
    EXPECT_EQ(DumpFiles(sourceDump.path() + "/a.test"), DumpFiles(box.dumpsDir() + "/domains/a.test"));
    fs::remove_all(box.dumpsDir() + "/domains/a.test");
    for (size_t leave : {0, 65536, 196608}) {
        const std::string what = "free room " + std::to_string(leave) + ": ";
        fs::remove(box.dumpsDir() + "/filler");
        tmpfs.fillLeaving(leave);
        const TreeListing before = ListTree(box.dumpsDir());

        const RunResult r = run({"--import-file-as-dump", "--dump-file-specification=" + exchange.path() + volumes[0]});
        expectClearFailure(r, what);
        EXPECT_EQ(before, ListTree(box.dumpsDir())) << what;
        EXPECT_EQ(archive, ListTree(exchange.path())) << what;
        EXPECT_EQ(temporary, ListTree(box.tmpDir())) << what;
        std::cout << "[ outcome  ] import, repository full, " << what << "exit " << r.exitCode << ": " << r.out;
    }
}
