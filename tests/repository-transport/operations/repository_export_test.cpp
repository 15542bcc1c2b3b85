// The export's write path (the streamed archive cut into volumes while it is
// digested), copies of packed dumps between repositories and the
// re-encryption map, on a local directory and on an FTP server.
#include "commons/product_paths.h"
#include "repository-transport/repository/repository.h"
#include "repository-transport/transport/local_transport.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"

#include <openssl/evp.h>

#include <numeric>

using namespace orlax;
namespace fs = boost::filesystem;
using xrbtest::StorageKind;

namespace {

// Deterministic bytes that do not repeat with any short period.
std::string Bytes(size_t count, unsigned seed = 1)
{
    std::string data(count, '\0');
    unsigned value = seed;
    for (char& c : data) {
        // Unsigned arithmetic wraps modulo 2^32 without undefined behaviour, so the same seed
        // gives the same bytes on every run.
        value = value * 1103515245u + 12345u;
        // The byte is taken from bits 16 to 23, because the low bits of such a generator repeat
        // quickly: its lowest eight bits come round again after at most 256 steps.
        c = static_cast<char>(value >> 16);
    }
    return data;
}

// Returns the raw 20 digest bytes, not hexadecimal text, so the result compares directly with what
// DigestOf reads from the context.
std::string Sha1(const std::string& data)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), value, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(value), length);
}

std::string DigestOf(const ArchiveWriteContext& context)
{
    return std::string(reinterpret_cast<const char*>(context.digest.getValue()), context.digest.size());
}

// A session directory for the test's life.
class SessionScope {
public:
    // dir is a member, so it is already built when this body runs and is destroyed after the
    // destructor's body. The session therefore starts and ends while its directory exists.
    SessionScope() { createSession(dir.path()); }
    ~SessionScope() { destroySession(); }
    xrbtest::ScratchDir dir;
};

} // namespace

// ---- CreateArchiveCallback ---------------------------------------------------

using ArchiveCallbackTest = xrbtest::RepositoryStorageTest;

// Feeds one stream to the callback in chunks and compares the volumes, their recorded sizes and
// the digest with the stream. Take chunks of 700, 700, 700 and 400 with a split of 1000: the
// second chunk puts 300 bytes at the end of the first volume and 400 into the next, the third adds
// 600 there and starts the last one with 100, and the fourth brings that to 500.
TEST_P(ArchiveCallbackTest, CutsTheStreamIntoVolumesOfTheSplitSizeAndDigestsItWhole)
{
    struct Case {
        // Zero and a negative size both mean that the stream is not cut: 10000 bytes stay in one
        // volume.
        xrbrepo_int64_t split;
        std::vector<size_t> chunks;
        std::vector<long> sizes;
    };
    const std::vector<Case> cases = {
        {1000, {2500}, {1000, 1000, 500}},                // one chunk over two boundaries
        {1000, {700, 700, 700, 400}, {1000, 1000, 500}},  // chunks crossing a boundary
        {1000, {1000, 1000, 500}, {1000, 1000, 500}},     // chunks ending on boundaries
        {1000, {2000}, {1000, 1000}},                     // no empty volume after the last byte
        {0, {4096, 4096, 1808}, {10000}},
        {-1, {4096, 4096, 1808}, {10000}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(number));
        // Each case has its own archive name, so the volumes of one case can't satisfy or upset
        // the existence checks of the next. The increment comes before the seed is used below:
        // case 0 writes case0.tar with seed 1.
        const std::string archive = "case" + std::to_string(number++) + ".tar";
        const std::string data = Bytes(std::accumulate(c.chunks.begin(), c.chunks.end(), size_t(0)), number);

        ArchiveWriteContext context;
        context.repository = repo.get();
        context.archiveName = archive;
        context.splitSize = c.split;
        size_t at = 0;
        for (size_t chunk : c.chunks) {
            // data is const and the callback is handed a writable buffer, so each chunk goes in as
            // a copy. The callback must report the full chunk as taken even when it spread it over
            // two or three volumes.
            std::string copy = data.substr(at, chunk);
            EXPECT_EQ(chunk, tRepository::CreateArchiveCallback(&copy[0], chunk, &context));
            at += chunk;
        }
        // Nothing in the calls above marks the last chunk, so the volume it went to is closed
        // here, before the stored files are read back.
        repo->GetTransport().CloseFile();

        std::vector<std::string> names;
        // The first volume bears the plain archive name and the later ones add their index:
        // case0.tar, case0.tar1, case0.tar2.
        for (size_t i = 0; i < c.sizes.size(); ++i)
            names.push_back(i == 0 ? archive : archive + std::to_string(i));
        EXPECT_EQ(names, context.volumeNames);
        EXPECT_EQ(c.sizes, context.volumeSizes);
        std::string stored;
        for (const std::string& name : names)
            stored += storage->read(name);
        // Compared as a condition, so that a mismatch doesn't print thousands of binary bytes.
        EXPECT_TRUE(stored == data) << "stored bytes differ from the stream";
        // The count of volumes is also the suffix the next one would have. For 2000 bytes split at
        // 1000 this looks for case3.tar2, the empty third volume that must not be there.
        EXPECT_FALSE(storage->exists(archive + std::to_string(names.size())));
        // The digest runs over the whole stream and takes no notice of the volume boundaries.
        EXPECT_EQ(Sha1(data), DigestOf(context));
        EXPECT_FALSE(context.firstFailure != nullptr);
    }
}

// A null pointer with length zero must be accepted: no volume is opened or recorded, and the
// digest stays that of empty input.
TEST_P(ArchiveCallbackTest, EmptyChunkOpensNothing)
{
    ArchiveWriteContext context;
    context.repository = repo.get();
    context.archiveName = "a.tar";
    context.splitSize = 1000;
    EXPECT_EQ(0u, tRepository::CreateArchiveCallback(nullptr, 0, &context));
    EXPECT_TRUE(context.volumeNames.empty());
    EXPECT_EQ(Sha1(""), DigestOf(context));
    EXPECT_FALSE(storage->exists("a.tar"));
}

TEST_P(ArchiveCallbackTest, RefusedFirstWriteNamesTheSessionLog)
{
    repo->counting.shortWriteAfter(0);
    std::string data = Bytes(3000);
    for (bool withSession : {true, false}) {
        SCOPED_TRACE(withSession ? "with a session" : "without a session");
        // The scope ends with each round of the loop, so the second round really runs without a
        // session.
        std::unique_ptr<SessionScope> session(withSession ? new SessionScope : nullptr);
        ArchiveWriteContext context;
        context.repository = repo.get();
        context.archiveName = "a.tar";
        context.splitSize = 1000;
        const std::string message =
            xrbtest::messageOf([&] { tRepository::CreateArchiveCallback(&data[0], data.size(), &context); });
        // Both rounds write to the same name, so whatever the refused write left open is closed
        // before the next round.
        repo->GetTransport().CloseFile();
        // With a session the text ends in the log's path in brackets; without one it stops after
        // "log file " with its trailing space. getSession() is reached only in the first case,
        // where a session exists.
        const std::string expected =
            "Repository error: Unable to save data to an archive. Check whether the target directory is accessible "
            "for writing. For more information, see the log file " +
            (withSession ? "(" + getSession()->getLogFile() + ")" : std::string());
        EXPECT_EQ(expected, message);
        ASSERT_TRUE(context.firstFailure != nullptr);
        // The context keeps the exception itself, so a caller that gets control back later can
        // raise it again with the same text.
        EXPECT_EQ(expected, xrbtest::messageOf([&] { std::rethrow_exception(context.firstFailure); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, ArchiveCallbackTest, xrbtest::allStorages(), xrbtest::storageName);

// The open fails because the directory "missing" does not exist. A volume's name is recorded only
// once it is open, so the list stays empty, while the failure is kept in the context just as a
// refused write is.
TEST(ArchiveCallback, VolumeThatCannotBeOpenedIsNamed)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(dir.path()));
    ArchiveWriteContext context;
    context.repository = repo.get();
    context.archiveName = "missing/a.tar";
    context.splitSize = -1;
    std::string data = Bytes(10);
    EXPECT_EQ("Repository error: Unable to open file missing/a.tar for writing on destination filesystem",
              xrbtest::messageOf([&] { tRepository::CreateArchiveCallback(&data[0], data.size(), &context); }));
    EXPECT_TRUE(context.firstFailure != nullptr);
    EXPECT_TRUE(context.volumeNames.empty());
}

// ---- PackedExportToRepo and PackedExport -------------------------------------

// The source is a local repository holding a split packed dump; the
// destination is the storage of the parameter.
class PackedExportTest : public xrbtest::RepositoryStorageTest {
protected:
    // Writes three volumes of 25000, 18000 and 11000 bytes, each from its own seed. A volume left
    // out, repeated or put in the wrong order therefore changes both the bytes and, in the first
    // two cases, the length of a joined copy.
    void SetUp() override
    {
        RepositoryStorageTest::SetUp();
        source.reset(new xrbtest::CountingRepository(sourceDir.path(), "", ""));
        for (int i = 0; i < 3; ++i) {
            volumes[i] = Bytes(25000 - 7000 * i, 10 + i);
            sourceDir.write(i == 0 ? "dumps/a.tar" : "dumps/a.tar" + std::to_string(i), volumes[i]);
        }
    }
    // source was made after the base class had set up, so it is released before the base class
    // tears down.
    void TearDown() override
    {
        source.reset();
        RepositoryStorageTest::TearDown();
    }
    // Nothing of a copy under the destination's name or a temporary one.
    void ExpectNoCopy(const std::string& name)
    {
        EXPECT_FALSE(storage->exists(name));
        // Looks at the top level of the destination only, which is enough for a copy whose name
        // has no directory part.
        for (fs::directory_iterator it(root()), end; it != end; ++it)
            EXPECT_EQ(std::string::npos, it->path().filename().string().find(".part")) << it->path();
        const std::string work = repo->GetLocalWorkDir(); // FTP: where the copy is made before it is sent
        // A missing work directory holds no leftovers, and iterating over it would raise, so it
        // ends the check here.
        if (GetParam() == StorageKind::Local || !fs::exists(work))
            return;
        // Directories may remain after a failed copy; a regular file may not.
        for (fs::recursive_directory_iterator it(work), end; it != end; ++it)
            EXPECT_FALSE(fs::is_regular_file(it->path())) << it->path();
    }

    xrbtest::ScratchDir sourceDir;
    std::unique_ptr<xrbtest::CountingRepository> source;
    std::string volumes[3];
};

TEST_P(PackedExportTest, JoinedCopyHoldsEveryVolumeInOrderUnjoinedOnlyTheFirst)
{
    source->PackedExportToRepo("dumps/a.tar", *repo, "joined.tar", true);
    EXPECT_TRUE(storage->read("joined.tar") == volumes[0] + volumes[1] + volumes[2]);

    // sub/dir does not exist yet, so the copy has to create it. The joined copy made before must
    // still have all its 54000 bytes afterwards.
    source->PackedExportToRepo("dumps/a.tar", *repo, "sub/dir/first.tar", false);
    EXPECT_TRUE(storage->read("sub/dir/first.tar") == volumes[0]);
    EXPECT_EQ(volumes[0].size() + volumes[1].size() + volumes[2].size(), fs::file_size(root() + "/joined.tar"));
}

TEST_P(PackedExportTest, EmptyPathsAreRefusedBeforeAnythingIsOpened)
{
    EXPECT_EQ("Repository error: path to exporting file is empty",
              xrbtest::messageOf([&] { source->PackedExportToRepo("", *repo, "x.tar", true); }));
    EXPECT_EQ("Repository error: destination path path is empty",
              xrbtest::messageOf([&] { source->PackedExportToRepo("dumps/a.tar", *repo, "", true); }));
    // The counter shows that the refusal came before the source was read, not after a fetch whose
    // result was dropped.
    EXPECT_EQ(0, source->counting.wholeFileFetches);
}

TEST_P(PackedExportTest, FailedCopyLeavesNoFileAndKeepsAnOlderOne)
{
    write("kept.tar", "older copy");
    // 10000 lies below the smallest volume, 11000 bytes, so the error strikes whichever volume is
    // read. It stays set for the second copy below too.
    source->counting.readErrorAt(10000); // inside each volume's read
    const std::string message =
        xrbtest::messageOf([&] { source->PackedExportToRepo("dumps/a.tar", *repo, "kept.tar", true); });
    EXPECT_EQ("Repository error: unable to export file: Input stream error", message);
    EXPECT_TRUE(storage->read("kept.tar") == "older copy");

    const std::string again =
        xrbtest::messageOf([&] { source->PackedExportToRepo("dumps/a.tar", *repo, "new.tar", true); });
    // The same text for another destination shows that the message does not depend on whether an
    // older file was there.
    EXPECT_EQ(message, again);
    ExpectNoCopy("new.tar");
}

// A copy made over an earlier archive of the name that had more volumes:
// the earlier volumes go, so the name leads the copy alone; files whose
// names only look like volumes of it, and another archive's, stay.  root
// is where the destination's files lie.
namespace {
void ExpectCopyOverAnEarlierSplitArchiveLeavesNoStaleVolume(tRepository& source, tRepository& destination,
                                                           const std::string& root, const std::string volumes[3])
{
    // Each name misses the pattern "archive name plus digits" in one way: a suffix that is not a
    // number, a letter before the digit, another archive, and the right name in another directory.
    const std::vector<std::string> bystanders = {"out/copy.tar.bak", "out/copy.tarx1", "out/other.tar1",
                                                 "copy.tar1"};
    for (const std::string& rel : bystanders)
        xrbtest::writeAt(root, rel, "bystander " + rel);
    for (const bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined" : "first volume");
        // The earlier volumes are written anew for each round. The numbers jump from 2 to 12, so a
        // removal that stopped at the first missing number would leave copy.tar12 behind.
        for (const char* rel : {"out/copy.tar", "out/copy.tar1", "out/copy.tar2", "out/copy.tar12"})
            xrbtest::writeAt(root, rel, "earlier volume");
        source.PackedExportToRepo("dumps/a.tar", destination, "out/copy.tar", joined);
        EXPECT_TRUE(xrbtest::readFile(root + "/out/copy.tar") ==
                    (joined ? volumes[0] + volumes[1] + volumes[2] : volumes[0]));
        for (const char* rel : {"out/copy.tar1", "out/copy.tar2", "out/copy.tar12"})
            EXPECT_FALSE(fs::exists(root + "/" + rel)) << rel;
        // The bystanders were written once, before the loop, so they must survive both the joined
        // and the unjoined copy.
        for (const std::string& rel : bystanders)
            EXPECT_EQ("bystander " + rel, xrbtest::readFile(root + "/" + rel));
    }
}
} // namespace

TEST_P(PackedExportTest, CopyOverAnEarlierSplitArchiveLeavesNoStaleVolume)
{
    ExpectCopyOverAnEarlierSplitArchiveLeavesNoStaleVolume(*source, *repo, root(), volumes);
}

// The same into a plain local repository, whose copy is renamed into place
// in the directory rather than uploaded.
TEST_P(PackedExportTest, CopyIntoAPlainLocalDirectoryLeavesNoStaleVolume)
{
    if (GetParam() != StorageKind::Local)
        GTEST_SKIP() << "a local directory only";
    std::unique_ptr<tRepository> local(CreateRepository(root(), "", false));
    // Makes sure that this repository uses the local transport; otherwise the test would pass
    // without going through the rename.
    ASSERT_TRUE(dynamic_cast<tRepositoryLocal*>(&local->GetTransport()));
    ExpectCopyOverAnEarlierSplitArchiveLeavesNoStaleVolume(*source, *local, root(), volumes);
}

TEST_P(PackedExportTest, MissingArchiveAndEscapingTargetAreRefused)
{
    EXPECT_EQ("Repository error: file 'dumps/b.tar' does not exists",
              xrbtest::messageOf([&] { source->PackedExportToRepo("dumps/b.tar", *repo, "b.tar", true); }));
    EXPECT_EQ("Transport error: path '../outside.tar' leads out of the repository root",
              xrbtest::messageOf([&] { source->PackedExportToRepo("dumps/a.tar", *repo, "../outside.tar", true); }));
    // The path would have landed one level above the root, so the check looks there and not in the
    // storage.
    EXPECT_FALSE(fs::exists(fs::path(root()).parent_path() / "outside.tar"));
}

INSTANTIATE_TEST_SUITE_P(Storage, PackedExportTest, xrbtest::allStorages(), xrbtest::storageName);

TEST(PackedExport, CopiesToTheStorageStringWithoutShowingItsPassword)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir sourceDir;
    sourceDir.write("a.tar", "volume 0");
    sourceDir.write("a.tar1", "volume 1");
    std::unique_ptr<tRepository> source(CreateLocalRepository(sourceDir.path()));
    xrbtest::FtpServer server;
    const std::string url = server.url();
    const std::string withSecret = url.substr(0, 6) + "tester:secret@" + url.substr(6);

    // Capturing starts before the first export, so the check at the end covers the log of both the
    // copy that works and the one that fails.
    xrbtest::CapturedLog log;
    source->PackedExport("a.tar", withSecret + "/copy.tar", "secret", true, true);
    EXPECT_EQ("volume 0volume 1", xrbtest::readFile(server.root() + "/copy.tar"));

    server.stop(); // nothing listens any more
    const std::string message = xrbtest::messageOf([&] { source->PackedExport("a.tar", withSecret + "/x.tar", "secret", true, true); });
    // messageOf returns this text when nothing was raised. Without this line an export that
    // wrongly succeeded would pass the password check below.
    EXPECT_NE("<no exception>", message);
    EXPECT_EQ(std::string::npos, message.find("secret")) << message;
    EXPECT_FALSE(log.has("secret")) << log.all();
}

// ---- the re-encryption tool --------------------------------------------------

TEST(ReEncryptionMap, ListsOnlyDescriptorsRelativeToTheSourceDirectory)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    const std::string map = dir / "map.xml";
    // Two of the four names are descriptors and reach the map. The content archive and the
    // .discovered entry are left out, though both carry the same timestamp. Directories in front
    // of a descriptor's name are kept.
    WriteDumpFilesMap(map,
                      {"backup_info_2401011200.xml", "backup_sites_2401011200.tgz",
                       "domains/a.test/backup_info_2401011200.xml", ".discovered/backup_2401011200"},
                      "/staging/dir");
    EXPECT_EQ("<?xml version=\"1.0\"?>\n"
              "<dump-files source-directory=\"/staging/dir\"><file>backup_info_2401011200.xml</file>"
              "<file>domains/a.test/backup_info_2401011200.xml</file></dump-files>\n",
              xrbtest::readFile(map));
}

TEST(ReEncryptionMap, ToolLiesUnderTheProductRoot)
{
    xrbtest::Sandbox sandbox;
    // The command line is only put together and compared here; the tool is not run.
    tLogExecCmd command = MakeBackupEncryptCmd();
    command.addArg("--decrypt-by-orlax");
    EXPECT_EQ(sandbox.productRoot() + "/admin/sbin/dumpcloak --decrypt-by-orlax", command.getCommandLine());
}
