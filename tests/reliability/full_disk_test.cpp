// A full file system where the utility writes: a small tmpfs mounted for the
// test (as root; skipped otherwise) receives the outputs of the incremental
// diff and the members of an archive being unpacked into a repository.  The
// run fails with a clear error and the files there are as they were before.
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <map>
#include <sys/mount.h>
#include <unistd.h>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

// Regular files below dir with their contents, directories as "<dir>".
std::map<std::string, std::string> Files(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            files[fs::relative(it->path(), dir).string()] = xrbtest::readFile(it->path().string());
    return files;
}

// A 64 KiB tmpfs on a scratch directory, unmounted with the object.
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
        if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted && ::umount(disk.path().c_str()) != 0)
            ::umount2(disk.path().c_str(), MNT_DETACH);
    }

    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir disk;
    xrbtest::ScratchDir work;
    bool mounted = false;
};

} // namespace

TEST_F(FullDiskTest, DiffOutputsAreLeftAsTheyWere)
{
    std::string listing;
    for (int i = 0; i < 5000; ++i)
        listing += "httpdocs/file-" + std::to_string(100000 + i) + "\tf\t" + std::to_string(i) +
                   "\t1700000000\troot\troot\t0644\n";
    const std::string listingFile = work.write("listing", listing);
    const std::string changes = xrbtest::writeAt(disk.path(), "changes", "old changes\n");
    const std::string index = xrbtest::writeAt(disk.path(), "index.gz", "old index");
    const auto before = Files(disk.path());

    std::unique_ptr<tRepository> repository(CreateLocalRepository(work.path()));
    std::set<std::string> dependencies;
    const std::string message = xrbtest::messageOf([&] {
        CalculateIncrementalDiff(*repository, listingFile.c_str(), "", "", "clients/c1/c1_web_1201011230.tgz",
                                 changes.c_str(), index.c_str(), dependencies);
    });
    EXPECT_NE(std::string::npos, message.find("Unable to calculate incremental diff")) << message;
    EXPECT_EQ(before, Files(disk.path()));
}

TEST_F(FullDiskTest, UnpackIntoARepositoryIsRolledBack)
{
    xrbtest::ScratchDir tree;
    tree.write("c1_info_1201011230.xml", "<migration-dump/>");
    tree.write("c1_web_1201011230.tgz", archivetest::randomBytes(200 * 1024, 3));
    tree.write("z_last.txt", "last");
    std::unique_ptr<tRepository> source(CreateLocalRepository(work.path()));
    xrbtest::makeTar(work.path() + "/dump.tar", tree.path(),
                     {"c1_info_1201011230.xml", "c1_web_1201011230.tgz", "z_last.txt"});
    xrbtest::writeAt(disk.path(), "clients/c1/kept.xml", "<kept/>");
    const auto before = Files(disk.path());
    const auto sourceBefore = Files(work.path());

    std::unique_ptr<tRepository> destination(CreateLocalRepository(disk.path()));
    destination->BeginTransaction();
    const std::string message =
        xrbtest::messageOf([&] { source->UnpackFileToRepo("dump.tar", *destination, "clients/c1", nullptr); });
    destination->RollbackTransaction();
    EXPECT_NE("<no exception>", message);
    EXPECT_EQ(before, Files(disk.path()));
    EXPECT_EQ(sourceBefore, Files(work.path()));
}

TEST_F(FullDiskTest, FilesArePutFromAnotherFileSystemOrNotAtAll)
{
    std::unique_ptr<tRepository> repository(CreateLocalRepository(disk.path()));
    tRepositoryTransport& transport = repository->GetTransport();
    const std::string small = work.write("index", archivetest::randomBytes(10000, 5));
    transport.PutFile(small, "domains/a.test/index");
    EXPECT_EQ(xrbtest::readFile(small), xrbtest::readFile(disk.path() + "/domains/a.test/index"));

    // Too large for the disk: no part of it stays, under its name or another.
    const auto before = Files(disk.path());
    const std::string large = work.write("large", archivetest::randomBytes(100 * 1024, 6));
    EXPECT_NE("<no exception>", xrbtest::messageOf([&] { transport.PutFile(large, "domains/a.test/large"); }));
    EXPECT_EQ(before, Files(disk.path()));
}
