// An import writes the files of the dump it imports, never those of a dump
// already in the repository, and a rollback puts back what it replaced.
// The panel's own tools rewrite a dump's files after an import: the
// re-encryption tool its descriptors, the check its metadata.  A later
// import that brings the same files again (an increment carrying its full
// dump's descriptor, a server dump after one of its clients' part dumps)
// goes through and leaves them as they are; a copy the repository cache
// mirrored gives way to the dump it stands for.
#include "commons/file_guards.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/repository/repository.h"
#include "repository-transport/repository/repository_cache.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

using namespace orlax;
using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kFull[] = "2401011200";
const char kIncrement[] = "2401011200_2401021200";
const char kGuid[] = "00000000-0000-0000-0000-0000000000aa";

class ImportReplacement : public ::testing::Test {
protected:
    // Imports as the front end does: under the journal, checked after, and
    // committed; with rollBack the journal is rolled back instead, as after
    // a failure that follows the import.  Returns "code N", "check N" when
    // the check finds a status other than OK and SIGN-ERROR, or the text of
    // what was raised.
    // beforeEnd runs just before the journal ends.
    std::string import(const std::string& archive, bool rollBack = false,
                       const std::function<void()>& beforeEnd = [] {})
    {
        std::unique_ptr<tRepository> source(CreateLocalRepository(sourceDir.path()));
        std::unique_ptr<tRepository> target(CreateLocalRepository(sandbox.dumpsDir()));
        target->BeginTransaction();
        try {
            const DumpImportResult result = target->ImportFromRepo(*source, archive, "", "", false, true, false);
            std::string outcome = "code " + std::to_string(result.code);
            if (result.code == DumpImportResult::Imported)
                for (const ValidationResult& checked : target->CheckImported(result.path, ""))
                    if (checked.status != BackupStatus::OK && checked.status != BackupStatus::SIGN_ERROR)
                        outcome = "check " + checked.message;
            beforeEnd();
            if (rollBack)
                target->RollbackTransaction();
            else
                target->CommitTransaction();
            return outcome;
        } catch (const std::exception& e) {
            target->RollbackTransaction();
            return e.what();
        }
    }
    // Packs files (signed) as archive in the source directory.
    void pack(const std::string& archive, const DumpFiles& files) { PackDump(work, sourceDir / archive, files, true); }
    std::string dumps(const std::string& rel) const { return readFile(sandbox.dumpsDir() + "/" + rel); }
    // A rolled-back import leaves the dumps directory as it was, byte for
    // byte; so does an import refused before it placed anything.
    void expectRollbackRestores(const std::string& archive)
    {
        const TreeListing before = ListTree(sandbox.dumpsDir());
        EXPECT_EQ("code 0", import(archive, true));
        EXPECT_EQ("", TreeDifference(before, ListTree(sandbox.dumpsDir())));
    }

    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir sourceDir;
    ScratchDir work;
};

DumpFiles DomainFull()
{
    return {{"backup_info_" + std::string(kFull) + ".xml", DomainDescriptor("a.test", "v1", kFull, kGuid)},
            {".discovered/backup_info_" + std::string(kFull) + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_a.test"},
            {"content/backup_vhost_" + std::string(kFull) + ".tgz", "full content"}};
}

// An increment's packed dump carries its full dump's descriptor as the full
// dump's export made it.
DumpFiles DomainIncrement()
{
    DumpFiles files = DomainFull();
    files.erase(files.begin() + 1, files.end());
    files.push_back({"backup_info_" + std::string(kIncrement) + ".xml", DomainDescriptor("a.test", "v1", kIncrement, kGuid)});
    files.push_back({".discovered/backup_info_" + std::string(kIncrement) + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_a.test"});
    files.push_back({"content/backup_vhost_" + std::string(kIncrement) + ".tgz", "increment content"});
    return files;
}

TEST_F(ImportReplacement, IncrementKeepsItsFullDumpsRewrittenDescriptor)
{
    pack("full.tar", DomainFull());
    pack("increment.tar", DomainIncrement());
    ASSERT_EQ("code 0", import("full.tar"));
    // The re-encryption tool rewrites the descriptor in place.
    const std::string full = "domains/a.test/backup_info_" + std::string(kFull) + ".xml";
    const std::string rewritten = DomainDescriptor("a.test", "rewritten by the tool", kFull, kGuid);
    writeAt(sandbox.dumpsDir(), full, rewritten);

    expectRollbackRestores("increment.tar");

    const TreeListing fullDump = ListTree(sandbox.dumpsDir());
    EXPECT_EQ("code 0", import("increment.tar"));
    EXPECT_EQ(rewritten, dumps(full));
    EXPECT_EQ("increment content", dumps("domains/a.test/content/backup_vhost_" + std::string(kIncrement) + ".tgz"));
    const std::string difference = TreeDifference(fullDump, ListTree(sandbox.dumpsDir()));
    EXPECT_EQ(std::string::npos, ("\n" + difference).find("\n-")) << difference;
    // Only the increment's own descriptor went to the re-encryption tool.
    const std::string maps = standins.file("dumpcloak.maps");
    EXPECT_EQ(3u, standins.calls("dumpcloak").size()); // the rolled-back import's call too
    const std::string earlier = maps.substr(0, maps.rfind("--"));
    const std::string last = earlier.substr(earlier.rfind("--") == std::string::npos ? 0 : earlier.rfind("--"));
    EXPECT_EQ(std::string::npos, last.find(">backup_info_" + std::string(kFull) + ".xml<")) << maps;
    EXPECT_NE(std::string::npos, last.find(">backup_info_" + std::string(kIncrement) + ".xml<")) << maps;
}

TEST_F(ImportReplacement, ServerDumpLeavesItsClientsPartDumpAsItIs)
{
    const std::string client = "clients/c1/";
    const std::string props = ".discovered/backup_info_" + std::string(kFull) + "/props";
    const DumpFiles clientFiles{{"backup_info_" + std::string(kFull) + ".xml", ClientDescriptor("c1")},
                                {props, "GUID_c-1\ndump_part\nobjectid_c1"}};
    pack("client.tar", clientFiles);
    DumpFiles server = ServerDump();
    server.erase(server.begin(), server.begin() + 2);
    for (const auto& file : clientFiles)
        server.push_back({client + file.first, file.second});
    pack("server.tar", server);

    ASSERT_EQ("code 0", import("client.tar"));
    // The check of the part dump marked it a full dump.
    EXPECT_NE(std::string::npos, dumps(client + props).find("dump_full")) << dumps(client + props);

    expectRollbackRestores("server.tar");

    const std::string checked = dumps(client + props);
    EXPECT_EQ("code 0", import("server.tar"));
    // The client's dump was there already: its metadata stays as it was.
    EXPECT_EQ(checked, dumps(client + props));
    EXPECT_EQ("settings", dumps("backup_settings_" + std::string(kFull) + ".tgz"));
}

// The utility's own export of a chain, whole and in volumes, imports again
// where the full dump is still there: the full dump stays as it is, the
// increment comes back.
TEST_F(ImportReplacement, OwnExportOfAChainImportsAgainBesideItsFullDump)
{
    pack("full.tar", DomainFull());
    pack("increment.tar", DomainIncrement());
    ASSERT_EQ("code 0", import("full.tar"));
    ASSERT_EQ("code 0", import("increment.tar"));
    const std::string increment = "domains/a.test/backup_info_" + std::string(kIncrement) + ".xml";
    for (const long splitSize : {0L, 1024L}) {
        const std::string name = "chain" + std::to_string(splitSize);
        {
            std::unique_ptr<tRepository> repository(CreateLocalRepository(sandbox.dumpsDir()));
            std::unique_ptr<tRepository> source(CreateLocalRepository(sourceDir.path()));
            repository->ExportToRepo(increment, *source, "", name, "tar", 0, splitSize, nullptr, nullptr, true);
            repository->DeleteBackupWithIncrements(increment, "", true);
        }
        ASSERT_EQ(splitSize > 0, fs::exists(sourceDir / (name + ".tar1"))) << splitSize;
        ASSERT_FALSE(fs::exists(sandbox.dumpsDir() + "/" + increment));
        const TreeListing fullDump = ListTree(sandbox.dumpsDir());

        EXPECT_EQ("code 0", import(name + ".tar")) << splitSize;
        EXPECT_EQ("increment content",
                  dumps("domains/a.test/content/backup_vhost_" + std::string(kIncrement) + ".tgz"));
        const std::string difference = TreeDifference(fullDump, ListTree(sandbox.dumpsDir()));
        EXPECT_EQ(std::string::npos, ("\n" + difference).find("\n-")) << difference;
    }
}

// The check drops the verdicts an archive brings and stores its own; a
// rollback after a failed check takes both away.
TEST_F(ImportReplacement, RollbackAfterAFailedCheckTakesTheArchivesVerdictsAway)
{
    DumpFiles files = DomainFull();
    files.push_back({".discovered/backup_info_" + std::string(kFull) + "/status_OK", ""});
    pack("full.tar", files);
    standins.fail("schemacheck", "11");
    const TreeListing before = ListTree(sandbox.dumpsDir());
    const std::string outcome = import("full.tar", true);
    EXPECT_NE("code 0", outcome);
    EXPECT_EQ("", TreeDifference(before, ListTree(sandbox.dumpsDir())));
}

TEST_F(ImportReplacement, OnlyRegularFilesOfTheDumpsNameAreReplaced)
{
    pack("full.tar", DomainFull());
    const std::string content = "domains/a.test/content/backup_vhost_" + std::string(kFull) + ".tgz";
    const std::string elsewhere = writeAt(work.path(), "elsewhere", "outside");
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a directory at a file's path", [&] { writeAt(sandbox.dumpsDir(), content + "/inside", "x"); }},
        {"a link at a file's path",
         [&] {
             fs::create_directories(fs::path(sandbox.dumpsDir() + "/" + content).parent_path());
             fs::create_symlink(elsewhere, sandbox.dumpsDir() + "/" + content);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(sandbox.dumpsDir());
        fs::create_directories(sandbox.dumpsDir());
        c.plant();
        const TreeListing before = ListTree(sandbox.dumpsDir());
        const std::string outcome = import("full.tar");
        EXPECT_NE(std::string::npos, outcome.find("would replace")) << c.what << ": " << outcome;
        EXPECT_EQ("", TreeDifference(before, ListTree(sandbox.dumpsDir()))) << c.what;
        EXPECT_EQ("outside", readFile(work / "elsewhere")) << c.what;
    }
}

// A remote-only dump of a.test on ftp, mirrored into the local cache; the
// remote repository.
std::unique_ptr<tRepository> MirrorRemoteDump(const FtpServer& ftp)
{
    for (const auto& file : DomainFull())
        writeAt(ftp.root() + "/domains/a.test", file.first, file.second);
    writeAt(ftp.root() + "/domains/a.test", ".discovered/backup_info_" + std::string(kFull) + "/status_OK", "");
    std::unique_ptr<tRepository> remote(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/", ftp.options().password, true));
    RepositoryCache(*remote).Sync("domain", "a.test", false);
    return remote;
}

TEST_F(ImportReplacement, MirroredCacheCopyGivesWayToTheImportedDump)
{
    FtpServer ftp;
    std::unique_ptr<tRepository> remote = MirrorRemoteDump(ftp);
    const std::string descriptor = "domains/a.test/backup_info_" + std::string(kFull) + ".xml";
    {
        std::unique_ptr<tRepository> local(CreateLocalRepository(sandbox.dumpsDir()));
        ASSERT_TRUE(local->IsHiddenMirroredCopy(descriptor));
    }
    pack("full.tar", DomainFull());

    // A rollback after the import returned puts the list of mirrored names
    // back while the import still holds the cache's lock, which it releases
    // only as its journal ends.
    const std::string cacheLock = sandbox.dumpsDir() + "/domains/.lock/a.test";
    auto cacheLockFree = [&] {
        const int fd = ::open(cacheLock.c_str(), O_RDONLY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    };
    bool heldToTheEnd = false;
    const TreeListing beforeImport = ListTree(sandbox.dumpsDir());
    EXPECT_EQ("code 0", import("full.tar", true, [&] { heldToTheEnd = !cacheLockFree(); }));
    EXPECT_TRUE(heldToTheEnd);
    EXPECT_TRUE(cacheLockFree());
    EXPECT_EQ("", TreeDifference(beforeImport, ListTree(sandbox.dumpsDir())));

    // While a sync holds the cache's lock, the import waits for it before
    // it reads the list of mirrored names: a sync would record the name
    // again and hide the imported dump.
    const std::string list = sandbox.dumpsDir() + "/domains/a.test/.discovered/cached_dumps";
    const std::string mirroredNames = readFile(list);
    {
        std::shared_ptr<FileLock> held = RepositoryCache(*remote).Lock("domain", "a.test");
        ASSERT_TRUE(held);
        std::future<std::string> importing = std::async(std::launch::async, [this] { return import("full.tar"); });
        EXPECT_EQ(std::future_status::timeout, importing.wait_for(std::chrono::seconds(4)));
        EXPECT_EQ(mirroredNames, readFile(list));
        held.reset();
        EXPECT_EQ("code 0", importing.get());
    }
    std::unique_ptr<tRepository> local(CreateLocalRepository(sandbox.dumpsDir()));
    EXPECT_FALSE(local->IsHiddenMirroredCopy(descriptor));
    EXPECT_EQ("full content", dumps("domains/a.test/content/backup_vhost_" + std::string(kFull) + ".tgz"));
    std::list<BackupInfo> listed = local->ListBackups("domain", kGuid, "a.test", true);
    ASSERT_EQ(1u, listed.size());
    // A later sync keeps the local dump as it is.
    const TreeListing imported = ListTree(sandbox.dumpsDir() + "/domains/a.test");
    RepositoryCache(*remote).Sync("domain", "a.test", true);
    TreeListing synced = ListTree(sandbox.dumpsDir() + "/domains/a.test");
    synced.erase(".discovered/modification_time");
    TreeListing expected = imported;
    expected.erase(".discovered/modification_time");
    EXPECT_EQ("", TreeDifference(expected, synced));
}

// A killed import that had rewritten the list of mirrored names has it put
// back by the next import only under the cache's lock: a sync that holds
// it meanwhile keeps the list it reads.
TEST_F(ImportReplacement, MirroredListOfAKilledImportIsPutBackUnderTheCacheLock)
{
    FtpServer ftp;
    std::unique_ptr<tRepository> remote = MirrorRemoteDump(ftp);
    const std::string list = "domains/a.test/.discovered/cached_dumps";
    const std::string mirroredNames = dumps(list);
    const pid_t killed = forkKilledChild([&](pid_t) {});
    waitpid(killed, nullptr, 0);
    // What the killed import left: its journal and the list without the name.
    const std::string run = "repo_transport_tmp_" + std::to_string(killed) + "_abcdef";
    writeAt(sandbox.dumpsDir(), run + "/journal",
            "key\tdomains/a.test\nreplace\t" + list + "\t" + run + "/backup/1\n");
    writeAt(sandbox.dumpsDir(), run + "/backup/1", mirroredNames);
    writeAt(sandbox.dumpsDir(), list, "");

    const std::string other = "2401031200";
    pack("other.tar", {{"backup_info_" + other + ".xml", DomainDescriptor("a.test", "v1", other, kGuid)},
                       {".discovered/backup_info_" + other + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_a.test"},
                       {"content/backup_vhost_" + other + ".tgz", "other content"}});
    {
        std::shared_ptr<FileLock> held = RepositoryCache(*remote).Lock("domain", "a.test");
        ASSERT_TRUE(held);
        std::future<std::string> importing = std::async(std::launch::async, [this] { return import("other.tar"); });
        EXPECT_EQ(std::future_status::timeout, importing.wait_for(std::chrono::seconds(4)));
        EXPECT_EQ("", dumps(list));
        held.reset();
        EXPECT_EQ("code 0", importing.get());
    }
    EXPECT_EQ(mirroredNames, dumps(list));
    EXPECT_FALSE(fs::exists(sandbox.dumpsDir() + "/" + run));
}

} // namespace
