// Unpacking and archive access: archives in a local or FTP repository are
// extracted, listed and walked by real tar on local copies of their volumes.
#include "commons/exec_cmd.h"
#include "repository-transport/archive/archive_extract.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"

#include <algorithm>

using namespace orlax;
namespace fs = boost::filesystem;
using RepositoryUnpackTest = xrbtest::RepositoryStorageTest;
using xrbtest::StorageKind;
using xrbtest::readFile;

namespace {

// A three-volume archive of a small dump tree at dir/name in the test's
// storage; returns the volume paths, first volume first.
std::vector<std::string> MakeVolumes(const std::string& root, const std::string& dir,
                                     const std::string& name, const xrbtest::ScratchDir& tree)
{
    tree.write("c1_info_1201011230.xml", "<migration-dump/>");
    tree.write("c1_web_1201011230.tgz", std::string(3000, 'w'));
    tree.write("sub/file.txt", "text");
    const std::string archive = root + "/" + dir + "/" + name;
    fs::create_directories(root + "/" + dir);
    xrbtest::makeTar(archive, tree.path(), {"c1_info_1201011230.xml", "c1_web_1201011230.tgz", "sub"});
    // Rounding the volume size up keeps the count at three: 10240 bytes give (10240 + 2) / 3 =
    // 3414, so 3414, 3414 and 3412. Plain division would give 3413 and leave one byte over for a
    // fourth volume.
    const int count = xrbtest::splitVolumes(archive, (fs::file_size(archive) + 2) / 3);
    EXPECT_EQ(3, count);
    // The volumes were written straight to disk, so a listing cached earlier in this process could
    // hide them from an FTP repository.
    tRepositoryFtp::ClearListingCache();
    // The first volume keeps the archive's own name and the next ones append a digit: x.tar,
    // x.tar1, x.tar2. The paths are relative to the storage root, as the repository calls expect.
    return {dir + "/" + name, dir + "/" + name + "1", dir + "/" + name + "2"};
}

// Sorts its own copy, so a test can compare extracted names whatever order they were reported in.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST_P(RepositoryUnpackTest, VolumesAreExtractedInOrderIntoAMissingDirectoryAndJournaledWithTheirFullPaths)
{
    xrbtest::ScratchDir tree;
    const std::vector<std::string> volumes = MakeVolumes(root(), "packed", "c1_1201011230.tar", tree);
    xrbtest::ScratchDir destinationRoot;
    std::unique_ptr<tRepository> destination(CreateLocalRepository(destinationRoot.path()));

    xrbtest::CapturedLog log;
    // The transaction has to be open before the extraction, because the rollback below is expected
    // to undo what was written in between.
    destination->BeginTransaction();
    // The list starts with a stray entry; the exact comparison below then shows that the call
    // replaces the contents instead of appending to them.
    std::vector<std::string> extracted{"dropped"};
    repo->UnpackToRepo(volumes, *destination, "clients/c1/new", &extracted, UnpackSettings());
    EXPECT_TRUE(log.hasLine(repo->GetLogName() + ": Unpack from " + volumes[0] + ", " + volumes[1] +
                            ", " + volumes[2] + " to " + destinationRoot.path() + "/clients/c1/new"))
        << log.all();

    const std::string out = destinationRoot.path() + "/clients/c1/new/";
    EXPECT_EQ("<migration-dump/>", readFile(out + "c1_info_1201011230.xml"));
    EXPECT_EQ(std::string(3000, 'w'), readFile(out + "c1_web_1201011230.tgz"));
    EXPECT_EQ("text", readFile(out + "sub/file.txt"));
    // Directories are reported too, with a trailing slash, so "sub/" stands beside the file in it.
    EXPECT_EQ((std::vector<std::string>{"c1_info_1201011230.xml", "c1_web_1201011230.tgz", "sub/", "sub/file.txt"}),
              Sorted(extracted));

    // The rollback finds the files where they were extracted, not at the root.
    xrbtest::writeAt(destinationRoot.path(), "c1_info_1201011230.xml", "same name at the root");
    destination->RollbackTransaction();
    EXPECT_FALSE(fs::exists(out + "c1_info_1201011230.xml"));
    EXPECT_FALSE(fs::exists(out + "c1_web_1201011230.tgz"));
    EXPECT_FALSE(fs::exists(out + "sub/file.txt"));
    EXPECT_EQ("same name at the root", readFile(destinationRoot.path() + "/c1_info_1201011230.xml"));
}

TEST_P(RepositoryUnpackTest, ExtractionIntoAnFtpRepositoryReachesTheServer)
{
    xrbtest::ScratchDir tree;
    const std::vector<std::string> volumes = MakeVolumes(root(), "packed", "c1_1201011230.tar", tree);
    // The target is a second server, separate from the storage under test, so the archive travels
    // from local to FTP in one run and from FTP to FTP in the other.
    xrbtest::FtpServer target;
    // Only the repository's base directory is prepared; clients/c1 is left for the extraction to
    // create.
    fs::create_directories(target.root() + "/dumps");
    std::unique_ptr<tRepository> destination(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(target.port()) + "/dumps", "secret", true));
    std::vector<std::string> extracted;
    repo->UnpackToRepo(volumes, *destination, "clients/c1", &extracted, UnpackSettings());
    // Read from the server's own directory on disk, not through the repository, so the check
    // proves that the upload arrived.
    EXPECT_EQ("text", readFile(target.root() + "/dumps/clients/c1/sub/file.txt"));
    EXPECT_EQ(std::string(3000, 'w'), readFile(target.root() + "/dumps/clients/c1/c1_web_1201011230.tgz"));
}

TEST_P(RepositoryUnpackTest, FileToDirExtractsIntoTheDirectoryItself)
{
    xrbtest::ScratchDir tree;
    tree.write("a.xml", "a");
    xrbtest::makeTar(root() + "/one.tar", tree.path(), {"a.xml"});
    xrbtest::ScratchDir target;
    std::vector<std::string> extracted;
    // Neither "deeper" nor "dir" exists yet, so the call has to create both levels.
    repo->UnpackFileToDir("one.tar", target.path() + "/deeper/dir", &extracted);
    EXPECT_EQ("a", readFile(target.path() + "/deeper/dir/a.xml"));
    EXPECT_EQ((std::vector<std::string>{"a.xml"}), extracted);
    // A null list is allowed when the caller does not want the names. This time the target
    // directory already exists and is not empty.
    repo->UnpackFileToDir("one.tar", target.path(), nullptr);
    EXPECT_EQ("a", readFile(target.path() + "/a.xml"));
}

TEST_P(RepositoryUnpackTest, MissingVolumeRaisesNotFoundAndExtractsNothing)
{
    xrbtest::ScratchDir target;
    // A plain EXPECT_THROW could not look at the exception's kind, hence the try block;
    // ADD_FAILURE covers a call that returns normally.
    try {
        repo->UnpackToDir({"missing.tar"}, target.path(), nullptr, UnpackSettings());
        ADD_FAILURE() << "no exception";
    } catch (const TransportException& e) {
        EXPECT_EQ(NotFound, e.kind) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(target.path()));
}

// An archive from another server never writes outside its destination.
TEST_P(RepositoryUnpackTest, HostileArchiveIsRefusedBeforeAnythingIsExtracted)
{
    xrbtest::ScratchDir tree;
    tree.write("good.txt", "good");
    const std::string archive = root() + "/evil.tar";
    // The script stores the member name "../escaped.txt" just as given. The harmless good.txt
    // comes first, so an extraction that stopped only at the second member would already have
    // written it.
    const std::string command = "/usr/bin/python3 -c \"import tarfile, sys; t = tarfile.open(sys.argv[1], 'w'); "
                                "t.add(sys.argv[2], 'good.txt'); t.add(sys.argv[2], '../escaped.txt'); t.close()\" '" +
                                archive + "' '" + tree.path() + "/good.txt'";
    // Stops the test if the archive could not be made; otherwise a missing file would also throw
    // below and the test would pass for the wrong reason.
    ASSERT_EQ(0, std::system(command.c_str()));
    tRepositoryFtp::ClearListingCache();
    xrbtest::ScratchDir target;
    // Extracting one level below the scratch directory makes "../escaped.txt" land at
    // target/escaped.txt, where the test can look for it and where it is cleaned up.
    const std::string into = target.path() + "/into";
    EXPECT_ANY_THROW(repo->UnpackFileToDir("evil.tar", into, nullptr));
    EXPECT_FALSE(fs::exists(target.path() + "/escaped.txt"));
    EXPECT_FALSE(fs::exists(into + "/good.txt"));
}

// tar prints control characters and backslashes in names escaped; the
// journal must hold the names as written, or a rollback misses the files.
TEST_P(RepositoryUnpackTest, MembersWithEscapedNamesAreRolledBack)
{
    // These names must match the list in the script below, which passes through three levels of
    // escaping.
    const std::vector<std::string> names{"tab\there.txt", "new\nline.txt", "back\\slash.txt", "plain.txt"};
    // The C++ literal, the shell's double quotes and Python each take a share of the backslashes.
    // The eight before "slash" become four in the command, two after the shell and one in the
    // member name. "\\t" reaches Python as \t, since the shell leaves a backslash before t alone.
    // The bare \n are real line breaks, which the for loop needs.
    const std::string command =
        "/usr/bin/python3 -c \"import tarfile, io, sys; t = tarfile.open(sys.argv[1], 'w')\n"
        "for n in ['tab\\there.txt', 'new\\nline.txt', 'back\\\\\\\\slash.txt', 'plain.txt']:\n"
        "    i = tarfile.TarInfo(n); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
        "t.close()\" '" + root() + "/odd.tar'";
    ASSERT_EQ(0, std::system(command.c_str()));
    tRepositoryFtp::ClearListingCache();

    xrbtest::ScratchDir destinationRoot;
    std::unique_ptr<tRepository> destination(CreateLocalRepository(destinationRoot.path()));
    destination->BeginTransaction();
    repo->UnpackFileToRepo("odd.tar", *destination, "clients/c1", nullptr);
    // Every name must be on disk first, or its absence after the rollback would prove nothing.
    for (const std::string& name : names)
        ASSERT_TRUE(fs::exists(destinationRoot.path() + "/clients/c1/" + name)) << name;
    destination->RollbackTransaction();
    for (const std::string& name : names)
        EXPECT_FALSE(fs::exists(destinationRoot.path() + "/clients/c1/" + name)) << name;
}

// Members tar wrote before it failed belong to the repository and go with
// the rollback; what lay there before stays.
TEST_P(RepositoryUnpackTest, MembersWrittenBeforeTarFailsAreRolledBack)
{
    xrbtest::ScratchDir tree;
    tree.write("a.txt", "a");
    tree.write("sub/b.txt", "b");
    // The order matters: a.txt is already extracted when tar reaches sub/b.txt and fails, because
    // "sub" is a regular file at the destination.
    xrbtest::makeTar(root() + "/two.tar", tree.path(), {"a.txt", "sub/b.txt"});
    tRepositoryFtp::ClearListingCache();

    xrbtest::ScratchDir destinationRoot;
    xrbtest::writeAt(destinationRoot.path(), "clients/c1/sub", "a file where tar wants a directory");
    std::unique_ptr<tRepository> destination(CreateLocalRepository(destinationRoot.path()));
    destination->BeginTransaction();
    EXPECT_THROW(repo->UnpackFileToRepo("two.tar", *destination, "clients/c1", nullptr), ArchiveException);
    // Confirms that the failed run did leave a member behind, so the rollback has something to
    // remove.
    ASSERT_EQ("a", readFile(destinationRoot.path() + "/clients/c1/a.txt"));
    destination->RollbackTransaction();
    EXPECT_FALSE(fs::exists(destinationRoot.path() + "/clients/c1/a.txt"));
    EXPECT_EQ("a file where tar wants a directory", readFile(destinationRoot.path() + "/clients/c1/sub"));
}

TEST_P(RepositoryUnpackTest, DestinationThatCannotBeMadeIsRefusedBeforeTarRuns)
{
    xrbtest::ScratchDir tree;
    tree.write("a.txt", "a");
    xrbtest::makeTar(root() + "/one.tar", tree.path(), {"a.txt"});
    tRepositoryFtp::ClearListingCache();

    xrbtest::ScratchDir top;
    // The repository sits one level below the scratch directory, so a path climbing out of it ends
    // up in "top", where the test can see it.
    const std::string destinationRoot = top.path() + "/repo";
    xrbtest::writeAt(destinationRoot, "blocked", "a file");
    std::unique_ptr<tRepository> destination(CreateLocalRepository(destinationRoot));
    // "blocked" is a regular file, so no directory can be made under it. The other two paths both
    // lead to top/outside: "clients/../../outside" goes down one level and up two.
    struct Case {
        const char* dir;
        std::string message; // expected within the error text
    } cases[] = {{"blocked/c1", " unable to create directory " + destinationRoot + "/blocked/c1"},
                 {"../outside", ""},
                 {"clients/../../outside", ""}};
    for (const Case& c : cases) {
        try {
            repo->UnpackFileToRepo("one.tar", *destination, c.dir, nullptr);
            ADD_FAILURE() << c.dir << ": no exception";
        } catch (const TransportException& e) {
            EXPECT_EQ(LocalError, e.kind) << c.dir;
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
        }
    }
    // The refusal must come before any directory is created, not only before the extraction.
    EXPECT_FALSE(fs::exists(top.path() + "/outside"));
    EXPECT_EQ("a file", readFile(destinationRoot + "/blocked"));
}

TEST_P(RepositoryUnpackTest, GetLocalFilesTellsWhetherTheCopiesAreTemporary)
{
    write("a/one.bin", "one");
    write("two.bin", "two");
    xrbtest::CapturedLog log;
    // Starts as the opposite of the expected answer, true for local storage and false otherwise,
    // so a call that never sets the flag fails the test.
    bool temporary = GetParam() == StorageKind::Local;
    const std::vector<std::string> local = repo->GetLocalFiles({"a/one.bin", "two.bin"}, &temporary);
    // Fatal on purpose: the lines below index both elements.
    ASSERT_EQ(2u, local.size());
    EXPECT_EQ("one", readFile(local[0]));
    EXPECT_EQ("two", readFile(local[1]));
    if (GetParam() == StorageKind::Local) {
        EXPECT_FALSE(temporary);
        // Local storage hands out the stored file itself, so a caller must check the flag before
        // deleting anything it was given.
        EXPECT_EQ(root() + "/a/one.bin", local[0]);
    } else {
        EXPECT_TRUE(temporary);
        EXPECT_NE(std::string::npos, local[0].find(repo->GetLocalWorkDir()));
    }
    const std::string name = repo->GetLogName();
    // The log lines are the same for both kinds of storage, even where the file was used in place.
    EXPECT_TRUE(log.hasLine(name + ": Getting local file a/one.bin")) << log.all();
    EXPECT_TRUE(log.hasLine(name + ": Downloaded " + local[1]));
    EXPECT_TRUE(log.hasLine(name + ": Downloading finished"));
}

TEST_P(RepositoryUnpackTest, ArchiveEntriesAreListedAcrossVolumes)
{
    xrbtest::ScratchDir tree;
    const std::vector<std::string> volumes = MakeVolumes(root(), "packed", "c1_1201011230.tar", tree);
    std::vector<std::string> seen;
    repo->ForEachArchiveEntry(
        volumes, [&](const ArchiveEntryProps& entry) { seen.push_back(entry.path + ":" + entry.type); },
        UnpackSettings());
    // Compared unsorted, so the entries must come in archive order. Here the directory is "sub"
    // with type d, without the trailing slash that the extraction list gives it.
    EXPECT_EQ((std::vector<std::string>{"c1_info_1201011230.xml:f", "c1_web_1201011230.tgz:f", "sub:d",
                                        "sub/file.txt:f"}),
              seen);
    EXPECT_TRUE(repo->getTarArchiveMeta(volumes) != nullptr);
}

// The tests above run only through this instantiation, once for each storage kind, with the kind's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(Storages, RepositoryUnpackTest, xrbtest::allStorages(), xrbtest::storageName);
