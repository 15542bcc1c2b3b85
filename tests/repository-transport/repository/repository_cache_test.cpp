// The local cache of a remote domain, against a real FTP server and the
// sandbox's dumps directory.  The cache shares its directory with the
// domain's local dumps: those must come through every sync untouched.
#include "repository-transport/repository/repository_cache.h"

#include "commons/file_guards.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/transport/ftp_transport.h"
#include "tests/support/ended_child.h"
#include "tests/support/exception_text.h"
#include "tests/support/ftp_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

std::string Write(const std::string& root, const std::string& rel, const std::string& content)
{
    const fs::path path = fs::path(root) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << content;
    return path.string();
}


// A dump's descriptor and metadata directory in an object directory.
void AddDump(const std::string& objectDir, const std::string& name, const std::string& tag)
{
    Write(objectDir, name + ".xml", "<dump tag='" + tag + "'/>");
    Write(objectDir, ".discovered/" + name + "/props", "GUID_G1\nsize_10");
    Write(objectDir, ".discovered/" + name + "/status_OK", "");
}

class CacheTest : public ::testing::Test {
protected:
    CacheTest()
        : remote(CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/", "secret", true))
    {
        remoteDir = server.root() + "/domains/d1";
        localDir = sandbox.dumpsDir() + "/domains/d1";
        for (const char* name : {"d1_info_1201011230", "d1_info_1201011230_1201021230", "d1_info_1202011230"})
            AddDump(remoteDir, name, "remote");
    }

    void AddLocalDumps()
    {
        AddDump(localDir, "d1_info_1101011230", "local");
        AddDump(localDir, "d1_info_1101011230_1101021230", "local");
        Write(localDir, "d1_1101011230.tar", std::string(100, 'L'));
    }

    std::string RemoteMarker() const { return xrbtest::readFile(remoteDir + "/.discovered/modification_time"); }
    std::string CacheMarker() const { return xrbtest::readFile(localDir + "/.discovered/modification_time"); }

    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    std::unique_ptr<tRepository> remote;
    std::string remoteDir;
    std::string localDir;
};

const char* const kStamp = "2012-Jan-05 13:07:42";

} // namespace

TEST_F(CacheTest, CheckRefusesWhatCannotBeCached)
{
    std::unique_ptr<tRepository> localStorage(CreateLocalRepository(server.root()));
    RepositoryCache onLocal(*localStorage);
    EXPECT_EQ(2, onLocal.Check("domain", "d1"));
    EXPECT_EQ(2, onLocal.Check("domain", ".."));

    RepositoryCache cache(*remote);
    EXPECT_EQ(2, cache.Check("client", "c1"));
    EXPECT_EQ(2, cache.Check("reseller", "r1"));
    EXPECT_EQ(2, cache.Check("server", ""));
    EXPECT_EQ(2, cache.Check("domain", ""));
}

TEST_F(CacheTest, NamesThatAreNotOnePathComponentAreRefusedAndNothingIsDeleted)
{
    AddLocalDumps();
    Write(sandbox.dumpsDir(), "domains/keep.xml", "k");
    const auto before = xrbtest::regularFilesUnder(sandbox.dumpsDir());
    RepositoryCache cache(*remote);
    for (const std::string& name : std::vector<std::string>{"..", "../x", "a/b", "a\\b", "-x", "a\nb", "."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(cache.Check("domain", name), RepositoryException);
        EXPECT_THROW(cache.Sync("domain", name, false), RepositoryException);
        EXPECT_THROW(cache.Touch("domain", name), RepositoryException);
    }
    EXPECT_EQ(before, xrbtest::regularFilesUnder(sandbox.dumpsDir()));
    EXPECT_TRUE(fs::exists(sandbox.dumpsDir()));
}

TEST_F(CacheTest, WithoutRemoteMarkerStaleUntilSyncWritesOne)
{
    RepositoryCache cache(*remote);
    EXPECT_EQ(1, cache.Check("domain", "d1"));
    EXPECT_EQ(1, cache.Check("domain", "d1"));
    cache.Sync("domain", "d1", false);
    EXPECT_FALSE(RemoteMarker().empty());
    EXPECT_EQ(RemoteMarker(), CacheMarker());
    EXPECT_EQ(0, cache.Check("domain", "d1"));
}

TEST_F(CacheTest, SyncMirrorsDescriptorsAndMetadataThenTouchMakesItStale)
{
    Write(remoteDir, ".discovered/modification_time", kStamp);
    Write(remoteDir, "d1_1202011230.tar", "archives are not cached");
    RepositoryCache cache(*remote);
    EXPECT_EQ(1, cache.Check("domain", "d1"));
    cache.Sync("domain", "d1", false);

    EXPECT_EQ(kStamp, RemoteMarker()) << "an existing marker is kept without update";
    EXPECT_EQ(kStamp, CacheMarker());
    EXPECT_EQ(0, cache.Check("domain", "d1"));
    for (const char* name : {"d1_info_1201011230", "d1_info_1201011230_1201021230", "d1_info_1202011230"}) {
        EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/" + name + ".xml"));
        EXPECT_EQ("GUID_G1\nsize_10", xrbtest::readFile(localDir + "/.discovered/" + name + "/props"));
        EXPECT_TRUE(fs::exists(localDir + "/.discovered/" + name + "/status_OK"));
    }
    EXPECT_FALSE(fs::exists(localDir + "/d1_1202011230.tar"));

    cache.Touch("domain", "d1");
    EXPECT_NE(kStamp, RemoteMarker());
    EXPECT_EQ(1, cache.Check("domain", "d1"));

    // With update the remote marker gets a new time even when one exists.
    Write(remoteDir, ".discovered/modification_time", kStamp);
    cache.Sync("domain", "d1", true);
    EXPECT_NE(kStamp, RemoteMarker());
    EXPECT_EQ(RemoteMarker(), CacheMarker());
}

TEST_F(CacheTest, ResyncReplacesMirroredDumpsWithTheRemoteOnesAndLeavesNoStaging)
{
    RepositoryCache cache(*remote);
    cache.Sync("domain", "d1", false);
    // The node's dump changed; the cache's copy gained a result of its own.
    Write(remoteDir, "d1_info_1202011230.xml", "<dump tag='changed'/>");
    Write(remoteDir, ".discovered/d1_info_1202011230/props", "GUID_G1\nsize_20");
    fs::remove(remoteDir + "/.discovered/d1_info_1202011230/status_OK");
    Write(localDir, ".discovered/d1_info_1202011230/status_CONTENT-ERROR", "");

    cache.Sync("domain", "d1", true);
    EXPECT_EQ("<dump tag='changed'/>", xrbtest::readFile(localDir + "/d1_info_1202011230.xml"));
    EXPECT_EQ((std::map<std::string, std::string>{{"props", "GUID_G1\nsize_20"}}),
              xrbtest::regularFilesUnder(localDir + "/.discovered/d1_info_1202011230"));
    EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/d1_info_1201011230.xml"));
    // Only lock files stay in the lock directory.
    for (fs::directory_iterator it(sandbox.dumpsDir() + "/domains/.lock"), end; it != end; ++it)
        EXPECT_TRUE(fs::is_regular_file(it->path())) << it->path();
}

TEST_F(CacheTest, TouchesWithinOneSecondWriteTheSameText)
{
    // Only the markers matter here: an empty domain keeps each round short.
    fs::remove_all(remoteDir);
    fs::create_directories(remoteDir + "/.discovered");
    RepositoryCache cache(*remote);
    bool sameSecond = false;
    for (int attempt = 0; attempt < 20 && !sameSecond; ++attempt) {
        const std::time_t start = std::time(nullptr);
        cache.Sync("domain", "d1", true);
        cache.Touch("domain", "d1");
        const int check = cache.Check("domain", "d1");
        sameSecond = std::time(nullptr) == start;
        if (sameSecond) {
            EXPECT_EQ(0, check);
        }
    }
    EXPECT_TRUE(sameSecond) << "no round fitted into one second";
}

TEST_F(CacheTest, CacheFilesAreOwnerOnlyAndTheMaskIsRestored)
{
    const mode_t previous = ::umask(022);
    RepositoryCache cache(*remote);
    cache.Sync("domain", "d1", false);
    EXPECT_EQ(022u, ::umask(previous));
    for (fs::recursive_directory_iterator it(localDir), end; it != end; ++it) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(it->path().c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 077) << it->path();
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(cache.GetLockFilePath("domain", "d1").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const struct passwd* user = ::getpwnam("orxadm");
    const struct group* group = ::getgrnam("orxadm");
    if (user && group) {
        EXPECT_EQ(user->pw_uid, st.st_uid);
        EXPECT_EQ(group->gr_gid, st.st_gid);
    }
    EXPECT_EQ(sandbox.dumpsDir() + "/domains/.lock/d1", cache.GetLockFilePath("domain", "d1"));
}

TEST_F(CacheTest, LocalDumpsOfTheDomainSurviveEverySync)
{
    AddLocalDumps();
    // A remote dump with a local dump's name: the local one stays as it is.
    AddDump(remoteDir, "d1_info_1101011230", "remote");
    const auto local = xrbtest::regularFilesUnder(localDir);

    RepositoryCache cache(*remote);
    for (int round = 0; round < 3; ++round) {
        cache.Touch("domain", "d1");
        cache.Sync("domain", "d1", false);
        const auto now = xrbtest::regularFilesUnder(localDir);
        for (const auto& file : local)
            EXPECT_EQ(file.second, now.at(file.first)) << file.first;
        EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/d1_info_1202011230.xml"));
    }

    // A dump deleted remotely leaves the cache; the local ones stay.
    fs::remove(remoteDir + "/d1_info_1202011230.xml");
    fs::remove_all(remoteDir + "/.discovered/d1_info_1202011230");
    cache.Sync("domain", "d1", true);
    EXPECT_FALSE(fs::exists(localDir + "/d1_info_1202011230.xml"));
    EXPECT_FALSE(fs::exists(localDir + "/.discovered/d1_info_1202011230"));
    const auto now = xrbtest::regularFilesUnder(localDir);
    for (const auto& file : local)
        EXPECT_EQ(file.second, now.at(file.first)) << file.first;
}

TEST_F(CacheTest, UnsafeOrIncompleteRemoteEntriesAreSkipped)
{
    AddLocalDumps();
    fs::create_directories(remoteDir + "/.discovered/-rf");
    fs::create_directories(remoteDir + "/.discovered/a\\b");
    fs::create_directories(remoteDir + "/.discovered/d1_info_1203011230"); // no descriptor
    fs::create_directories(remoteDir + "/.discovered/cached_dumps"); // the cache's own list file
    xrbtest::CapturedLog log;
    RepositoryCache cache(*remote);
    cache.Sync("domain", "d1", false);

    EXPECT_TRUE(log.has("Backup 'domains/d1/d1_info_1203011230.xml' is incomplete, skip it: ")) << log.all();
    EXPECT_FALSE(fs::exists(localDir + "/.discovered/d1_info_1203011230"));
    EXPECT_FALSE(fs::exists(localDir + "/.discovered/-rf"));
    EXPECT_FALSE(fs::exists(localDir + "/.discovered/a\\b"));
    EXPECT_TRUE(fs::is_regular_file(localDir + "/.discovered/cached_dumps"));
    EXPECT_EQ(0, cache.Check("domain", "d1"));
}

// Takes the lock's whole 15 seconds: the time-out is the behaviour under test.
TEST_F(CacheTest, SyncWithoutTheLockRefreshesButDoesNotMarkTheCacheCurrent)
{
    RepositoryCache cache(*remote);
    fs::create_directories(sandbox.dumpsDir() + "/domains/.lock");
    FileLock held(cache.GetLockFilePath("domain", "d1"), ::getuid(), ::getgid(), 0600);
    ASSERT_TRUE(held.tryLockExclusive());

    xrbtest::CapturedLog log;
    cache.Sync("domain", "d1", false);
    EXPECT_TRUE(log.has("timeout exceeded, skip locking.")) << log.all();
    EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/d1_info_1202011230.xml"));
    EXPECT_FALSE(fs::exists(localDir + "/.discovered/modification_time"));
    EXPECT_EQ(1, cache.Check("domain", "d1"));

    held.unlock();
    cache.Sync("domain", "d1", false);
    EXPECT_EQ(0, cache.Check("domain", "d1"));
}

// The node rewrites its marker in place (an FTP upload truncates, then
// writes): a process reading it meanwhile gets fewer bytes than the server
// announced.  Such a read is no sign of a missing or foreign domain.
TEST(CacheMarkerRewrite, AMarkerReadWhileItIsRewrittenIsReadAgain)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServerOptions options;
    options.shortReadName = "modification_time";
    options.shortReads = 2;
    xrbtest::FtpServer server(options);
    std::unique_ptr<tRepository> remote(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/", "secret", true));
    const std::string remoteDir = server.root() + "/domains/d1";
    const std::string localDir = sandbox.dumpsDir() + "/domains/d1";
    AddDump(remoteDir, "d1_info_1201011230", "remote");
    Write(remoteDir, ".discovered/modification_time", kStamp);
    Write(localDir, ".discovered/modification_time", kStamp);

    RepositoryCache cache(*remote);
    // The check: current, not "cannot be cached" (which lists the node
    // alone, without the domain's local dumps).
    EXPECT_EQ(0, cache.Check("domain", "d1"));

    // The sync: completes and marks the cache with the node's whole text.
    const std::string changed = "2012-Jan-06 08:00:00";
    Write(remoteDir, ".discovered/modification_time", changed);
    cache.Sync("domain", "d1", false);
    EXPECT_EQ(changed, xrbtest::readFile(remoteDir + "/.discovered/modification_time"));
    EXPECT_EQ(changed, xrbtest::readFile(localDir + "/.discovered/modification_time"));
    EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/d1_info_1201011230.xml"));
    EXPECT_EQ(0, cache.Check("domain", "d1"));
}

// What a killed sync left in the lock directory goes with the next sync
// (also under the name an older program gave it), also when the killed
// process is not reaped yet; the staging of a sync that still runs, here
// the test's parent or process 1, stays.
TEST_F(CacheTest, ASyncRemovesTheStagingAKilledSyncLeft)
{
    const std::string lockDir = sandbox.dumpsDir() + "/domains/.lock";
    std::string zombieMark;
    const pid_t zombie = xrbtest::forkKilledChild([&](pid_t pid) { zombieMark = ProcessMark(pid); });
    ASSERT_GT(zombie, 0);
    ASSERT_FALSE(zombieMark.empty());
    const std::string runningMark = ProcessMark(getppid());
    ASSERT_FALSE(runningMark.empty());
    const std::vector<std::string> left = {"sync_staging_999999999_a1b2c3", "repo_transport_tmp_d4e5f6",
                                           "sync_staging_" + std::to_string(zombie) + "_a2b3c4",
                                           "sync_staging_" + zombieMark + "_a3b4c5"};
    const std::vector<std::string> running = {"sync_staging_1_a7b8c9", "sync_staging_" + runningMark + "_a8b9c0"};
    for (const std::string& name : left)
        Write(lockDir, name + "/d1_info_1201011230.xml", "left");
    for (const std::string& name : running)
        Write(lockDir, name + "/d1_info_1201011230.xml", "running");
    RepositoryCache cache(*remote);
    cache.Sync("domain", "d1", false);
    waitpid(zombie, nullptr, 0);
    for (const std::string& name : left)
        EXPECT_FALSE(fs::exists(lockDir + "/" + name)) << name;
    for (const std::string& name : running)
        EXPECT_EQ("running", xrbtest::readFile(lockDir + "/" + name + "/d1_info_1201011230.xml")) << name;
    EXPECT_EQ("<dump tag='remote'/>", xrbtest::readFile(localDir + "/d1_info_1201011230.xml"));
}

// A metadata directory that lists two more directories in every directory,
// a tree within the depth bound, ends the sync at the bound on the
// directories one copy enters; the sync leaves no staging behind.
TEST(CacheSyncBreadth, AnEndlessMetadataTreeEndsTheSyncAtItsBound)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServerOptions options;
    options.hostileList = "binary-tree";
    xrbtest::FtpServer server(options);
    AddDump(server.root() + "/domains/d1", "d1_info_1201011230", "remote");
    std::unique_ptr<tRepository> remote(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/", "secret", true));
    dynamic_cast<tRepositoryFtp&>(remote->GetTransport()).treeDirLimit = 40;
    RepositoryCache cache(*remote);
    // The layout may leave the tree out; a walk into it stops at the bound.
    try {
        cache.Sync("domain", "d1", false);
    } catch (const TransportException& e) {
        EXPECT_EQ(OtherError, e.kind);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("more than 40 directories")) << e.what();
    }
    for (fs::directory_iterator it(sandbox.dumpsDir() + "/domains/.lock"), end; it != end; ++it)
        EXPECT_TRUE(fs::is_regular_file(it->path())) << it->path();
}

// Each mirrored dump is one walk of its metadata directory: the walks of one
// sync together enter at most the total bound of its repository, whatever
// the number of dumps the server lists; the sync leaves no staging behind.
TEST(CacheSyncBreadth, ManyDumpsEndTheSyncAtTheBoundOnAllItsWalks)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    for (int i = 0; i < 6; ++i)
        AddDump(server.root() + "/domains/d1", "d1_info_120101123" + std::to_string(i), "remote");
    std::unique_ptr<tRepository> remote(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/", "secret", true));
    dynamic_cast<tRepositoryFtp&>(remote->GetTransport()).treeDirTotalLimit = 4;
    RepositoryCache cache(*remote);
    try {
        cache.Sync("domain", "d1", false);
        ADD_FAILURE() << "the sync of six dumps went past a total bound of four directories";
    } catch (const TransportException& e) {
        EXPECT_EQ(OtherError, e.kind);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("more than 4 directories")) << e.what();
    }
    for (fs::directory_iterator it(sandbox.dumpsDir() + "/domains/.lock"), end; it != end; ++it)
        EXPECT_TRUE(fs::is_regular_file(it->path())) << it->path();
}
