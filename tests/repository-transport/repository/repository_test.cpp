// The repository object: its factories, its file operations and its file
// journal, on a local directory and on a real FTP server alike.
#include "repository-transport/repository/files_transaction.h"
#include "repository-transport/repository/repository.h"
#include "commons/string_utils.h"
#include "repository-transport/transport/ftp_transport.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ended_child.h"
#include "tests/support/exception_text.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <sys/un.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::StorageKind;
using xrbtest::TestStorage;

namespace fs = boost::filesystem;

namespace {

class RepositoryOnStorage : public ::testing::TestWithParam<StorageKind> {
protected:
    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log{LevelDebug};
    TestStorage storage{GetParam()};
    tRepository& repo = storage.repo();
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Storage, RepositoryOnStorage, xrbtest::allStorages(), xrbtest::storageName);

// ---- factories ---------------------------------------------------------------

TEST_P(RepositoryOnStorage, FactoryLogsItsNameWithoutCredentialsAndInitializes)
{
    log.clear();
    std::string storageString = storage.storage();
    if (GetParam() == StorageKind::Ftp) {
        // A password written into the storage string is dropped, never used.
        storageString = storage.storageWithUser();
        storageString.insert(storageString.find('@'), ":leaked-pw");
    }
    std::unique_ptr<tRepository> r(CreateRepository(storageString, storage.password(), true));
    // An FTP URL is rebuilt without its credentials (and without a lone "/").
    const std::string logName = "Repository '" + GetUrlWithoutCredentials(storage.storage()) + "'";
    EXPECT_EQ(logName, r->GetLogName());
    EXPECT_TRUE(log.hasLine(logName + ": Initializing...")) << log.all();
    EXPECT_TRUE(log.hasLine(logName + ": Initialized")) << log.all();
    EXPECT_EQ(GetParam() == StorageKind::Local, r->IsLocal());

    // The login works, and neither the user nor the password shows anywhere.
    r->PutInfo("probe", "x");
    EXPECT_EQ("x", r->GetInfo("probe"));
    EXPECT_FALSE(log.has("leaked-pw")) << log.all();
    EXPECT_FALSE(log.has("tester@")) << log.all();
    EXPECT_EQ(std::string::npos, r->GetUrl().find('@'));
}

TEST(RepositoryFactories, RootAndLogNameOfLocalAndDefaultRepositories)
{
    xrbtest::Sandbox sandbox;
    // A trailing '/' leaves the root, the log name keeps the text unchanged.
    std::unique_ptr<tRepository> withSlash(CreateLocalRepository(sandbox.dumpsDir() + "/"));
    EXPECT_EQ(sandbox.dumpsDir(), withSlash->GetUrl());
    EXPECT_EQ("Repository '" + sandbox.dumpsDir() + "/'", withSlash->GetLogName());
    EXPECT_EQ(sandbox.dumpsDir(), withSlash->GetLocalWorkDir());

    std::unique_ptr<tRepository> byDefault(CreateDefaultLocalRepository());
    EXPECT_EQ(sandbox.dumpsDir(), byDefault->GetUrl());

    std::unique_ptr<tRepository> prefixed(CreateLocalRepository("local:" + sandbox.dumpsDir()));
    EXPECT_EQ(sandbox.dumpsDir(), prefixed->GetUrl());
    EXPECT_TRUE(prefixed->IsLocal());

    // The error-report flag starts off and only EnableErrorReports sets it.
    EXPECT_FALSE(byDefault->IsErrorReportsEnabled());
    byDefault->EnableErrorReports();
    EXPECT_TRUE(byDefault->IsErrorReportsEnabled());
    EXPECT_EQ("", byDefault->GetOperationName());
}

TEST(RepositoryFactories, FtpUrlIsCleanedEvenWhenHandedToTheConstructor)
{
    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log;
    tRepository r("ftp://bob:pw@192.0.2.1:2121/dumps/", "bob", "pw", true);
    EXPECT_EQ("Repository 'ftp://192.0.2.1:2121/dumps/'", r.GetLogName());
    EXPECT_EQ(std::string::npos, r.GetUrl().find("pw"));
    EXPECT_FALSE(log.has(":pw@")) << log.all();
    EXPECT_FALSE(r.IsLocal());
}

TEST(RepositoryFactories, JoinPathAndSetBackupInfoPath)
{
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
    EXPECT_EQ("domains/a.test/x.xml", r->JoinPath({"domains/", "/a.test/", "/x.xml"}));
    BackupInfo info;
    SetBackupInfoPath("clients/c1/backup_info_1201010101.xml", info);
    EXPECT_EQ("backup_info_1201010101.xml", info.name);
    EXPECT_EQ("clients/c1/backup_info_1201010101.xml", info.fullName);
}

// ---- file operations ------------------------------------------------------

TEST_P(RepositoryOnStorage, InfoRoundTripsEmptyAndExactlyOneBufferAndMore)
{
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(10240), std::size_t(10241),
                             std::size_t(30000)}) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>(i * 7 + 3);
        const std::string path = "d/info_" + std::to_string(size);
        repo.PutInfo(path, text);
        EXPECT_EQ(text, storage.read(path)) << size;
        EXPECT_EQ(text, repo.GetInfo(path)) << size;
    }
    EXPECT_TRUE(log.has(": Put info to d/info_0")) << log.all();
    EXPECT_TRUE(log.has(": Get info from d/info_0")) << log.all();
    // A rewrite replaces the file whole.
    repo.PutInfo("d/info_30000", "short");
    EXPECT_EQ("short", storage.read("d/info_30000"));
}

TEST_P(RepositoryOnStorage, PutInfoLeavesNoTemporaryFileBehind)
{
    repo.PutInfo("a/.discovered/n/props", "GUID_x");
    std::vector<std::string> names;
    for (fs::directory_iterator it(storage.dir() + "/a/.discovered/n"), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"props"}, names);
}

TEST(RepositoryFiles, LocalPutInfoReplacesAFileWholeNeverInPlace)
{
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
    r->PutInfo("d/props", "GUID_old\nsize_1");
    // A reader that opened the file before the rewrite still sees the whole
    // old text: the new text arrives under another name and is renamed over.
    std::ifstream reader(sandbox.dumpsDir() + "/d/props", std::ios::binary);
    r->PutInfo("d/props", "GUID_new");
    const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ("GUID_old\nsize_1", seen);
    EXPECT_EQ("GUID_new", xrbtest::readFile(sandbox.dumpsDir() + "/d/props"));
}

// On FTP an item is uploaded under a part file of this process and renamed
// over the item: while the upload runs, a reader finds the old item whole;
// a storage that refuses the rename (at all, or onto a file) gets the item
// in place; either way nothing but the item is left.  A part file a gone
// process left in the directory goes with the first write there; one of a
// running process stays.
TEST(RepositoryFiles, FtpPutInfoReplacesAnItemWhole)
{
    xrbtest::Sandbox sandbox;
    const std::string goneMark = xrbtest::goneProcessMark();
    const std::string runningMark = ProcessMark(getppid());
    ASSERT_FALSE(goneMark.empty());
    ASSERT_FALSE(runningMark.empty());
    const std::string dir = "d/.discovered/backup_info_2401010000";
    const std::string item = dir + "/status_OK";
    const std::string goneLeftover = ".status_OK.part." + goneMark + "-";
    const std::string runningLeftover = ".props.part." + runningMark + "-";
    const std::string newText(40000, 'n');

    struct Case {
        const char* what;
        std::function<void(xrbtest::FtpServerOptions&)> set;
        bool refused; // the rename over the item is refused
    } cases[] = {
        {"a server that renames", [](xrbtest::FtpServerOptions&) {}, false},
        {"no rename at all", [](xrbtest::FtpServerOptions& o) { o.refuseRename = true; }, true},
        {"no rename onto a file", [](xrbtest::FtpServerOptions& o) { o.refuseRenameOntoFile = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xrbtest::FtpServerOptions options;
        c.set(options);
        options.slowStorMs = 1500;
        xrbtest::FtpServer server(options);
        xrbtest::writeAt(server.root(), item, "old verdict");
        xrbtest::writeAt(server.root(), dir + "/" + goneLeftover, "half");
        xrbtest::writeAt(server.root(), dir + "/" + runningLeftover, "another run's");
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> repo(CreateRepository(server.storageWithUser(), options.password, true));

        std::thread writer([&] { repo->PutInfo(item, newText); });
        // While the upload waits, the item reads whole: the old text, or the
        // new one where the storage made the writer put it in place.
        bool sawPassing = false;
        for (int i = 0; i < 300 && !sawPassing; ++i) {
            for (fs::directory_iterator it(server.root() + "/" + dir), end; it != end; ++it) {
                const std::string name = it->path().filename().string();
                if (name.find(".status_OK.part.") == 0 && name != goneLeftover)
                    sawPassing = true;
            }
            if (sawPassing)
                EXPECT_EQ("old verdict", xrbtest::readFile(server.root() + "/" + item));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writer.join();
        EXPECT_TRUE(sawPassing) << "the item was not written under a passing name";

        const std::map<std::string, std::string> left{{runningLeftover, "another run's"}, {"status_OK", newText}};
        EXPECT_TRUE(left == xrbtest::regularFilesUnder(server.root() + "/" + dir));
        // A storage that refused a rename gets the next items in place, at once.
        EXPECT_EQ(c.refused, repo->GetTransport().RefusedRename());
        repo->PutInfo(dir + "/status_CONTENT-ERROR", "x");
        EXPECT_EQ("x", xrbtest::readFile(server.root() + "/" + dir + "/status_CONTENT-ERROR"));
        EXPECT_EQ(3u, xrbtest::regularFilesUnder(server.root() + "/" + dir).size());
    }
}

// An upload of an item that the storage stores only in part (its disk is
// full) leaves the item as it was, and no part file.
TEST(RepositoryFiles, FtpPutInfoThatFailsKeepsTheOldItem)
{
    xrbtest::Sandbox sandbox;
    const std::string item = "d/.discovered/n/props";
    xrbtest::FtpServerOptions options;
    options.diskRoom = 30000;
    xrbtest::FtpServer server(options);
    xrbtest::writeAt(server.root(), item, "GUID_old");
    tRepositoryFtp::ClearListingCache();
    std::unique_ptr<tRepository> repo(CreateRepository(server.storageWithUser(), options.password, true));
    EXPECT_ANY_THROW(repo->PutInfo(item, std::string(60000, 'n')));
    const std::map<std::string, std::string> kept{{"props", "GUID_old"}};
    EXPECT_TRUE(kept == xrbtest::regularFilesUnder(server.root() + "/d/.discovered/n"));
}

// A part file of props that a gone process left beside the items written.
// A storage that neither renames nor lets part files be removed keeps it;
// the items written into that directory then go in place, so no run adds a
// part file of its own.  One that another run removed between our listing
// and our removal (here the removal is carried out and its answer lost) is
// not one the storage keeps: the items still go through part files of
// their own, and no refused deletion is noted.
TEST(RepositoryFiles, FtpPutInfoGoesInPlaceOnlyWhereTheStorageKeepsAGoneRunsPartFile)
{
    xrbtest::Sandbox sandbox;
    const std::string goneMark = xrbtest::goneProcessMark();
    ASSERT_FALSE(goneMark.empty());
    const std::string dir = "d/.discovered/n";
    const std::string goneLeftover = ".props.part." + goneMark + "-";
    const struct {
        const char* what;
        std::function<void(xrbtest::FtpServerOptions&)> set;
        bool kept; // the storage keeps the gone process's part file
    } cases[] = {
        {"kept by the storage",
         [&](xrbtest::FtpServerOptions& o) {
             o.refuseRename = true;
             o.refuseDelete = {goneLeftover, ".props.part." + OwnProcessMark() + "-",
                               ".status_OK.part." + OwnProcessMark() + "-"};
         },
         true},
        {"removed meanwhile",
         [](xrbtest::FtpServerOptions& o) {
             o.lateCommand = "DELE";
             o.lateAt = 1;
             o.lateMs = 10;
             o.lateUnanswered = true;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xrbtest::FtpServerOptions options;
        c.set(options);
        xrbtest::FtpServer server(options);
        xrbtest::writeAt(server.root(), dir + "/" + goneLeftover, "half");
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> repo(CreateRepository(server.storageWithUser(), options.password, true));
        repo->PutInfo(dir + "/props", "GUID_x");
        repo->PutInfo(dir + "/status_OK", "");
        std::map<std::string, std::string> left{{"props", "GUID_x"}, {"status_OK", ""}};
        if (c.kept)
            left[goneLeftover] = "half";
        EXPECT_EQ(left, xrbtest::regularFilesUnder(server.root() + "/" + dir));
        EXPECT_EQ(c.kept, repo->GetTransport().RefusedDeletion());
        const std::vector<std::string> commands = server.commands();
        EXPECT_EQ(!c.kept, std::any_of(commands.begin(), commands.end(), [](const std::string& command) {
                      return command.rfind("RNTO ", 0) == 0;
                  })) << "renamed over the items";
    }
}

TEST_P(RepositoryOnStorage, GetAndPutCopyFilesBothWays)
{
    xrbtest::ScratchDir local;
    const std::string data(10240, 'z');
    const std::string source = local.write("src", data);
    repo.Put(source, "x/y/file");
    EXPECT_EQ(data, storage.read("x/y/file"));
    repo.Get("x/y/file", local / "copy");
    EXPECT_EQ(data, xrbtest::readFile(local / "copy"));

    storage.write("empty", "");
    local.write("was-full", "old content");
    repo.Get("empty", local / "was-full");
    EXPECT_TRUE(fs::exists(local / "was-full"));
    EXPECT_EQ("", xrbtest::readFile(local / "was-full"));
    EXPECT_TRUE(log.has(": Put file from " + source + " to x/y/file")) << log.all();
    EXPECT_TRUE(log.has(": Get file from x/y/file to " + local / "copy")) << log.all();
}

TEST_P(RepositoryOnStorage, MissingFilesRaiseStreamErrorsAndLeaveNoLocalFile)
{
    xrbtest::ScratchDir local;
    try {
        repo.Get("no/such/file", local / "out");
        FAIL() << "no exception";
    } catch (const Exc<&IRepository::StreamError>& e) {
        const std::string text = e.what();
        EXPECT_EQ(0u, text.find("Stream error: Transport error: ")) << text;
        EXPECT_NE(std::string::npos, text.find("no/such/file")) << text;
        EXPECT_EQ("IRepository::StreamError", e.getName());
    }
    EXPECT_FALSE(fs::exists(local / "out"));

    // GetInfo passes the transport's failure on unchanged.
    EXPECT_THROW(repo.GetInfo("no/such/file"), TransportException);

    // Put of a local file that is not there stores nothing.
    const std::string text = messageOf([&] { repo.Put(local / "absent", "p"); });
    EXPECT_NE("<no exception>", text);
    if (GetParam() == StorageKind::Local) {
        EXPECT_EQ(0u, text.find("Stream error: Transport error: ")) << text;
    }
    EXPECT_FALSE(storage.exists("p"));
}

TEST(RepositoryFiles, AFileThatCannotBeOpenedIsNamedInTheStreamError)
{
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
    // A socket exists and is no directory, but no one can open it.
    const std::string socketPath = sandbox.dumpsDir() + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ("Stream error: Unable to open sock", messageOf([&] { r->GetInfo("sock"); }));
    xrbtest::ScratchDir local;
    EXPECT_EQ("Stream error: Unable to open sock", messageOf([&] { r->Get("sock", local / "out"); }));
    EXPECT_FALSE(fs::exists(local / "out"));
    close(fd);
}

TEST_P(RepositoryOnStorage, GetIntoAnUncreatableLocalFileIsAPipeError)
{
    storage.write("f", "data");
    xrbtest::ScratchDir local;
    const std::string target = local / "no-dir/out";
    EXPECT_EQ("Unable to copy streams: f to " + target + ":\nOutput stream error",
              messageOf([&] { repo.Get("f", target); }));
}

TEST_P(RepositoryOnStorage, DirectoriesAreCreatedAndDeletedWithTheirTree)
{
    repo.CreateDir("one");
    EXPECT_TRUE(storage.isDir("one"));
    repo.CreateDirs("two/three/four");
    EXPECT_TRUE(storage.isDir("two/three/four"));
    storage.write("two/three/four/file", "x");
    repo.DeleteDir("two");
    EXPECT_FALSE(storage.exists("two"));
    EXPECT_TRUE(log.has(": Create dir one")) << log.all();
    EXPECT_TRUE(log.has(": Create dirs two/three/four")) << log.all();
    EXPECT_TRUE(log.has(": Delete dir two")) << log.all();
}

// ---- journal ------------------------------------------------------------------

TEST_P(RepositoryOnStorage, RollbackRemovesWhatTheTransactionCreatedAndPutsBackWhatItWroteOver)
{
    xrbtest::ScratchDir local;
    const std::string source = local.write("src", "new");
    storage.write("old/kept", "before");
    storage.write("old/replaced", "before");
    storage.write("old/put-over", "before");

    repo.BeginTransaction();
    EXPECT_TRUE(repo.IsTransactionStarted());
    repo.CreateDir("old");                 // existed: not recorded
    repo.CreateDirs("old");                // existed: not recorded
    repo.PutInfo("old/replaced", "after"); // existed: its bytes come back
    repo.Put(source, "old/put-over");      // existed: not recorded
    repo.PutInfo("old/new-info", "x");
    repo.Put(source, "old/new-file");
    repo.CreateDir("fresh");
    repo.PutInfo("fresh/inner", "x");
    // Made, then replaced by this transaction itself: its first bytes are
    // no earlier state to put back.
    repo.PutInfo("fresh/status", "first");
    repo.DeleteJournaled("fresh/status");
    repo.PutInfo("fresh/status", "second");
    repo.CreateDirs("deep/a/b");
    repo.RollbackTransaction();
    EXPECT_FALSE(repo.IsTransactionStarted());

    EXPECT_EQ("before", storage.read("old/kept"));
    EXPECT_EQ("before", storage.read("old/replaced"));
    EXPECT_TRUE(storage.exists("old/put-over"));
    EXPECT_FALSE(storage.exists("old/new-info"));
    EXPECT_FALSE(storage.exists("old/new-file"));
    EXPECT_FALSE(storage.exists("fresh"));
    EXPECT_FALSE(storage.exists("deep/a/b"));
}

TEST_P(RepositoryOnStorage, CommitKeepsEverythingAndIdleWritesAreNotRecorded)
{
    repo.PutInfo("before", "x"); // idle
    repo.BeginTransaction();
    repo.PutInfo("during", "x");
    repo.CommitTransaction();
    repo.PutInfo("after", "x");
    repo.BeginTransaction();
    repo.RollbackTransaction();
    EXPECT_TRUE(storage.exists("before"));
    EXPECT_TRUE(storage.exists("during"));
    EXPECT_TRUE(storage.exists("after"));
}

TEST_P(RepositoryOnStorage, RollbackLogsFailedDeletionsAndGoesOn)
{
    repo.BeginTransaction();
    repo.CreateDir("d");
    repo.PutInfo("d/f", "x");
    repo.CreateDir("d/sub"); // gone with d before its turn comes
    repo.RegisterFiles("", {"never-made"});
    repo.RollbackTransaction();
    EXPECT_FALSE(storage.exists("d"));
    EXPECT_FALSE(repo.IsTransactionStarted());
}

TEST_P(RepositoryOnStorage, RollbackRemovesRecordedDirectoriesOnlyWhenEmptyDeepestFirst)
{
    repo.BeginTransaction();
    repo.CreateDir("shared");
    repo.CreateDir("shared/own");
    repo.CreateDir("shared/own/deep");
    repo.PutInfo("shared/own/deep/f", "x");
    // Another writer's file below the outermost directory, made meanwhile.
    storage.write("shared/other", "not ours");
    repo.RollbackTransaction();
    EXPECT_FALSE(storage.exists("shared/own"));
    EXPECT_EQ("not ours", xrbtest::readFile(storage.dir() + "/shared/other"));
}

TEST(RepositoryJournal, WrongStatesRaiseTransactionErrors)
{
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
    EXPECT_EQ("Transaction error: transaction not started", messageOf([&] { r->CommitTransaction(); }));
    EXPECT_EQ("Transaction error: transaction not started", messageOf([&] { r->RollbackTransaction(); }));
    r->BeginTransaction();
    try {
        r->BeginTransaction();
        FAIL() << "no exception";
    } catch (const Exc<&tFilesTransaction::TransactionError>& e) {
        EXPECT_EQ("Transaction error: transaction already started", std::string(e.what()));
        EXPECT_EQ("tFilesTransaction::TransactionError", e.getName());
    }
    EXPECT_TRUE(r->IsTransactionStarted());
}

TEST(RepositoryJournal, RegisterFilesCutsAnExactPrefixAndKeepsDuplicates)
{
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
    r->BeginTransaction();
    r->RegisterFiles("/tmp/x", {"/tmp/x/a", "/tmp/xb", "other/c", "/tmp/x/a"});
    EXPECT_EQ((std::vector<std::string>{"/a", "b", "other/c", "/a"}), r->GetFilesTransaction().GetFiles());
    r->CommitTransaction();
    EXPECT_TRUE(r->GetFilesTransaction().GetFiles().empty());
}

TEST(RepositoryJournal, DeletingARepositoryMidTransactionKeepsItsFiles)
{
    xrbtest::Sandbox sandbox;
    {
        std::unique_ptr<tRepository> r(CreateLocalRepository(sandbox.dumpsDir()));
        r->BeginTransaction();
        r->CreateDir("made");
        r->PutInfo("made/file", "x");
    }
    EXPECT_TRUE(fs::exists(sandbox.dumpsDir() + "/made/file"));
}

// Another writer puts a file into a directory the journal made, right when
// the rollback turns to that directory: the file and its directory stay.
TEST_P(RepositoryOnStorage, RollbackKeepsWhatAnotherWriterPutInItsDirectories)
{
    class OtherWriter : public xrbtest::FaultyTransport {
    public:
        OtherWriter(tRepositoryTransport& inner, std::function<void()> write)
            : FaultyTransport(inner), write(std::move(write))
        {
        }
        // The other writer comes after whatever the rollback reads first.
        void ListDir(const std::string& path, std::vector<std::string>& names) override
        {
            FaultyTransport::ListDir(path, names);
            write();
        }
        bool DeleteDirIfEmpty(const std::string& path) override
        {
            write();
            return FaultyTransport::DeleteDirIfEmpty(path);
        }
        std::function<void()> write;
    };
    fs::create_directories(storage.dir() + "/old");
    OtherWriter transport(repo.GetTransport(), [&] { std::ofstream(storage.dir() + "/old/made/other") << "theirs"; });
    tFilesTransaction journal(transport);
    journal.Begin();
    repo.GetTransport().CreateDir("old/made");
    journal.AddDir("old/made");
    journal.Rollback();
    EXPECT_EQ("theirs", storage.read("old/made/other"));
}

TEST_P(RepositoryOnStorage, AFailedWriteIsNotRecordedSoRollbackKeepsWhatWasThere)
{
    // An empty directory where the file would go: the write fails, and the
    // rollback must not remove the directory that was there before.
    fs::create_directories(storage.dir() + "/taken");
    repo.BeginTransaction();
    EXPECT_ANY_THROW(repo.PutInfo("taken", "x"));
    repo.RollbackTransaction();
    EXPECT_TRUE(storage.isDir("taken"));
}
