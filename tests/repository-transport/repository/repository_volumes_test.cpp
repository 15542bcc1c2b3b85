// Archive volumes and increments lookup, on a local directory and on an FTP
// server through the same factories.
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/recording_log.h"

using namespace orlax;
namespace fs = boost::filesystem;
using RepositoryVolumesTest = xrbtest::RepositoryStorageTest;
using xrbtest::StorageKind;

namespace {

std::vector<std::vector<std::string>> Names(const std::list<ArchiveGroup>& groups)
{
    std::vector<std::vector<std::string>> names;
    for (const ArchiveGroup& group : groups) {
        names.emplace_back();
        for (const FileInfo& volume : group)
            names.back().push_back(volume.name);
    }
    return names;
}

std::vector<std::string> Names(const std::list<FileInfo>& volumes)
{
    std::vector<std::string> names;
    for (const FileInfo& volume : volumes)
        names.push_back(volume.name);
    return names;
}

std::vector<std::string> Vector(const std::list<std::string>& list) { return {list.begin(), list.end()}; }

} // namespace

TEST_P(RepositoryVolumesTest, VolumesAreGroupedBehindTheirArchiveInNumberOrder)
{
    for (const char* name : {"a.tar10", "a.tar2", "notes.txt", "a.tar", "b_1201011230.tar", "a.tar1"})
        write(std::string("dir/") + name, std::string(100, 'v'));
    fs::create_directories(root() + "/dir/a.tar3"); // a directory is never a volume

    const std::vector<std::vector<std::string>> expected = {
        {"a.tar", "a.tar1", "a.tar2", "a.tar10"}, {"b_1201011230.tar"}, {"notes.txt"}};
    EXPECT_EQ(expected, Names(repo->GroupDumpVolumes("dir")));

    const std::list<FileInfo> volumes = repo->GetDumpVolumes("dir/a.tar");
    EXPECT_EQ(expected[0], Names(volumes));
    for (const FileInfo& volume : volumes) {
        EXPECT_EQ(100, volume.size) << volume.name;
        EXPECT_EQ("dir/" + volume.name, volume.path);
    }
    EXPECT_TRUE(repo->GetDumpVolumes("dir/c.tar").empty());
    EXPECT_TRUE(repo->GetDumpVolumes("dir/a.tar1").empty()); // a volume is not an archive of its own
}

TEST_P(RepositoryVolumesTest, UnlistableDirectoryCountsAsEmpty)
{
    xrbtest::CapturedLog log;
    EXPECT_TRUE(repo->GroupDumpVolumes("missing").empty());
    EXPECT_TRUE(repo->GetDumpVolumes("missing/a.tar").empty());
    EXPECT_TRUE(repo->FindIncrementalBackups("missing", "c1", "1201011230").empty());
    EXPECT_TRUE(log.has("Unable to list dir 'missing': '")) << log.all();
    EXPECT_TRUE(repo->FindPackedIncrementalBackups("missing", "c1", "1201011230").empty());
}

TEST_P(RepositoryVolumesTest, IncrementsOfAFullDumpFullDumpFirst)
{
    for (const char* name : {"c1_info_1201031230.xml", "c1_info_1201011230_1201021230.xml", "c2_info_1201011230.xml",
                             "c1_info_1201011230.xml", "c1_info_1201011230.txt", "c10_info_1201011230.xml"})
        write(std::string("clients/c1/") + name);
    fs::create_directories(root() + "/clients/c1/c1_info_1201011230_1201041230.xml");

    xrbtest::CapturedLog log;
    EXPECT_EQ((std::vector<std::string>{"c1_info_1201011230.xml", "c1_info_1201011230_1201021230.xml"}),
              Vector(repo->FindIncrementalBackups("clients/c1", "c1", "1201011230")));
    EXPECT_TRUE(log.hasLine(
        "Find incremental backups in 'clients/c1' for prefix 'c1' and base version 1201011230"))
        << log.all();
}

// Each packed dump is taken once, by its first volume, from the directory
// that holds it; the repository root knows nothing of a client's increments.
TEST_P(RepositoryVolumesTest, PackedIncrementsAreFoundInTheDumpsOwnDirectory)
{
    for (const char* name : {"c1_1201011230.tar", "c1_1201011230.tar1", "c1_1201011230.tar2",
                             "c1_1201011230_1201021230.tar", "c1_1201011230_1201021230.tar1", "c1_1201031230.tar",
                             "c2_1201011230.tar", "c1_info_1201011230.xml", "c1_1201011230.txt"})
        write(std::string("clients/c1/") + name);

    xrbtest::CapturedLog log;
    const std::vector<std::string> expected = {"c1_1201011230.tar", "c1_1201011230_1201021230.tar"};
    EXPECT_EQ(expected, Vector(repo->FindPackedIncrementalBackups("clients/c1", "c1", "1201011230")));
    EXPECT_TRUE(log.hasLine(
        "Find packed incremental backups in 'clients/c1' for prefix 'c1' and base version 1201011230"))
        << log.all();
    EXPECT_TRUE(repo->FindPackedIncrementalBackups("", "c1", "1201011230").empty());
}

INSTANTIATE_TEST_SUITE_P(Storages, RepositoryVolumesTest, xrbtest::allStorages(), xrbtest::storageName);
