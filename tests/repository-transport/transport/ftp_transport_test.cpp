// The FTP transport against a real FTP server on 127.0.0.1.
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/transport_checks.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace orlax;
using xrbtest::FtpServer;
using xrbtest::FtpServerOptions;
using xrbtest::expectTransportError;

namespace fs = boost::filesystem;

namespace {

std::unique_ptr<tRepositoryTransport> Connect(const FtpServer& server, bool passive = true,
                                              const std::string& password = "secret")
{
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url("repo")));
    t->InitCredentials(server.options().user, password, passive, 30);
    return t;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

bool Contains(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

class FtpTransportTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        tRepositoryFtp::ClearListingCache();
        server.reset(new FtpServer());
        fs::create_directories(server->root() + "/repo");
    }
    std::string remote(const std::string& rel) const { return server->root() + "/repo/" + rel; }

    xrbtest::Sandbox sandbox;
    std::unique_ptr<FtpServer> server;
};

} // namespace

// The same operations in passive and in active mode (active mode only on
// plain FTP: this libcurl cannot do it over TLS).
TEST_P(FtpTransportTest, FilesAndDirectories)
{
    auto t = Connect(*server, GetParam());
    xrbtest::ScratchDir local;
    const std::string content(100000, 'x');
    const std::string source = local.write("source.bin", content + "tail");

    t->PutFile(source, "a/b/file one.bin"); // missing parents are created; blank in the name
    EXPECT_EQ(xrbtest::readFile(remote("a/b/file one.bin")), content + "tail");
    EXPECT_TRUE(t->IsExist("a/b/file one.bin"));
    EXPECT_FALSE(t->IsExist("a/b/missing"));
    EXPECT_FALSE(t->IsExist("a/b")); // a directory is no file
    EXPECT_TRUE(t->IsDirExist("a/b"));
    EXPECT_FALSE(t->IsDirExist("a/nothing"));
    EXPECT_EQ(t->GetFileSize("a/b/file one.bin"), static_cast<int64_t>(content.size() + 4));

    t->CreateDir("a/c");
    t->CreateDir("a/c"); // existing: no error
    EXPECT_TRUE(fs::is_directory(remote("a/c")));
    t->CreateDirRecursive("x/y/z");
    EXPECT_TRUE(fs::is_directory(remote("x/y/z")));

    std::vector<std::string> names;
    t->ListDir("a", names);
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"b", "c"}));

    std::list<FileInfo> entries;
    t->ListDirEx("a/b", entries, false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().name, "file one.bin");
    EXPECT_EQ(entries.front().path, "a/b/file one.bin");
    EXPECT_EQ(entries.front().size, static_cast<int64_t>(content.size() + 4));
    EXPECT_FALSE(entries.front().isDir);
    EXPECT_FALSE(entries.front().date.GetCreationDate().empty());

    std::unique_ptr<irepostream> in(t->GetFile("a/b/file one.bin", 100000));
    ASSERT_TRUE(in->IsOpen());
    std::stringstream got;
    got << in->rdbuf();
    EXPECT_EQ(got.str(), "tail");
    in->Close();

    std::unique_ptr<orepostream> out(t->PutFile("a/streamed.txt"));
    ASSERT_TRUE(out->IsOpen());
    *out << "through a stream";
    out->Close();
    EXPECT_FALSE(out->fail());
    EXPECT_EQ(xrbtest::readFile(remote("a/streamed.txt")), "through a stream");

    t->Delete("a/streamed.txt");
    EXPECT_FALSE(fs::exists(remote("a/streamed.txt")));
    t->DeleteDir("a");
    EXPECT_FALSE(fs::exists(remote("a")));
    // libcurl reports a directory it cannot change into as access denied.
    EXPECT_EQ(expectTransportError([&] { t->ListDir("a", names); }).kind, AccessDenied);
    EXPECT_EQ(Contains(server->commands(), "PORT "), !GetParam());
    EXPECT_EQ(Contains(server->commands(), "PASV"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpTransportTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Passive" : "Active"; });

TEST(FtpTransport, MissingFilesAreAbsentAndRefusedCommandsAreErrors)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    fs::create_directories(server.root() + "/repo/dir");
    auto t = Connect(server);

    // A file that is not there: absent for the existence test, kind 1 for
    // a download and for a deletion (callers ignore a missing file there).
    EXPECT_FALSE(t->IsExist("nothing.xml"));
    EXPECT_EQ(expectTransportError([&] { t->GetLocalFile("nothing.xml"); }).kind, NotFound);
    TransportException e = expectTransportError([&] { t->GetFile("nothing.xml"); });
    EXPECT_EQ(e.kind, NotFound);
    EXPECT_NE(std::string(e.what()).find("unable to read file nothing.xml: "), std::string::npos) << e.what();
    TransportException del = expectTransportError([&] { t->Delete("dir/nothing.xml"); });
    EXPECT_EQ(del.kind, NotFound) << del.what();
    EXPECT_NE(std::string(del.what()).find("unable to delete file dir/nothing.xml: Curl error: "), std::string::npos) << del.what();
    EXPECT_TRUE(Contains(server.commands(), "DELE nothing.xml"));

    // DELE and RMD reach the server.
    xrbtest::ScratchDir local;
    t->PutFile(local.write("f", "1"), "dir/f");
    t->DeleteDir("dir");
    EXPECT_TRUE(Contains(server.commands(), "DELE f"));
    EXPECT_TRUE(Contains(server.commands(), "RMD dir"));
    EXPECT_FALSE(fs::exists(server.root() + "/repo/dir"));
}

// Deletions are sent as commands of their own, not after a listing that the
// server may refuse, and a refused one is an error that is not "missing".
TEST(FtpTransport, DeletionsAreSentAndRefusalsSeen)
{
    xrbtest::Sandbox sandbox;
    {
        FtpServerOptions noListing;
        noListing.permissions = "edw"; // may change directory, delete and store, never list
        FtpServer server(noListing);
        fs::create_directories(server.root() + "/repo/d/sub");
        std::ofstream(server.root() + "/repo/d/f.tar") << "f";
        auto t = Connect(server);
        t->Delete("d/f.tar");
        EXPECT_FALSE(fs::exists(server.root() + "/repo/d/f.tar"));
        tFtpConnection c(true, 30);
        c.Init(server.url("repo/d/sub/"), "tester", "secret");
        c.DeleteDir();
        EXPECT_FALSE(fs::exists(server.root() + "/repo/d/sub"));
    }
    FtpServerOptions noDeleting;
    noDeleting.permissions = "elrw";
    FtpServer server(noDeleting);
    fs::create_directories(server.root() + "/repo/d/empty");
    std::ofstream(server.root() + "/repo/d/f.tar") << "f";
    auto t = Connect(server);
    TransportException file = expectTransportError([&] { t->Delete("d/f.tar"); });
    EXPECT_EQ(file.kind, OtherError) << file.what();
    EXPECT_TRUE(fs::exists(server.root() + "/repo/d/f.tar"));
    TransportException dir = expectTransportError([&] { t->DeleteDir("d/empty"); });
    EXPECT_EQ(dir.kind, OtherError) << dir.what();
    EXPECT_NE(std::string(dir.what()).find("unable to delete directory: "), std::string::npos) << dir.what();
    EXPECT_TRUE(fs::is_directory(server.root() + "/repo/d/empty"));
}

// RNTO names the new file in the source's directory: a target anywhere else,
// or a name the server could read as more than one name or as a second
// command, is refused before anything is sent.
TEST(FtpTransport, RenameStaysInTheSourceDirectory)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    fs::create_directories(server.root() + "/repo/d");
    fs::create_directories(server.root() + "/repo/e");
    std::ofstream(server.root() + "/repo/d/a.tar") << "a";
    std::ofstream(server.root() + "/repo/d/keep") << "k";
    auto t = Connect(server);
    for (const char* target : {"d/../a.tar", "e/a.tar", "a.tar", "d/sub/a.tar", "d/", "d/..", "d/-a.tar",
                               "d/b.tar\r\nDELE keep", "d/b\\c.tar"}) {
        const std::string to(target);
        SCOPED_TRACE(to);
        TransportException e = expectTransportError([&] { t->Rename("d/a.tar", to); });
        EXPECT_EQ(e.kind, LocalError) << e.what();
    }
    for (const std::string& command : server.commands())
        EXPECT_NE(command.compare(0, 2, "RN"), 0) << command;
    EXPECT_TRUE(fs::exists(server.root() + "/repo/d/a.tar"));
    EXPECT_TRUE(fs::exists(server.root() + "/repo/d/keep"));

    t->Rename("d/a.tar", "/d/b.tar");
    EXPECT_FALSE(fs::exists(server.root() + "/repo/d/a.tar"));
    EXPECT_TRUE(fs::exists(server.root() + "/repo/d/b.tar"));
    EXPECT_TRUE(fs::exists(server.root() + "/repo/d/keep"));
}

TEST(FtpTransport, FailuresByKind)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    fs::create_directories(server.root() + "/repo");
    std::vector<std::string> names;

    auto wrongPassword = Connect(server, true, "wrong");
    EXPECT_EQ(expectTransportError([&] { wrongPassword->ListDir("", names); }).kind, AccessDenied);

    const xrbtest::RefusingPort closedPort;
    std::unique_ptr<tRepositoryTransport> closed(
        GetRepositoryTransport("ftp://127.0.0.1:" + std::to_string(closedPort.port()) + "/repo"));
    closed->InitCredentials("tester", "secret", true, 30);
    EXPECT_EQ(expectTransportError([&] { closed->ListDir("", names); }).kind, ConnectFailed);

    std::unique_ptr<tRepositoryTransport> unknown(GetRepositoryTransport("ftp://no-such-host.invalid/repo"));
    unknown->InitCredentials("tester", "secret", true, 30);
    EXPECT_EQ(expectTransportError([&] { unknown->ListDir("", names); }).kind, HostNotResolved);

    // A path that climbs out of the root never reaches the server.
    auto t = Connect(server);
    EXPECT_EQ(expectTransportError([&] { t->ListDir("../..", names); }).kind, LocalError);
}

// MDTM on the one logged-in connection of the other requests; 0 for what
// the server has not or will not tell, a failure to reach it raised.
TEST(FtpTransport, ModificationTimesComeFromTheServer)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions noMdtm;
    noMdtm.refuseMdtm = true;
    for (FtpServerOptions options : {FtpServerOptions(), noMdtm}) {
        FtpServer server(options);
        fs::create_directories(server.root() + "/repo/d");
        std::ofstream(server.root() + "/repo/d/f.xml") << "<f/>";
        fs::last_write_time(server.root() + "/repo/d/f.xml", 1700000000);
        auto t = Connect(server);
        EXPECT_EQ(options.refuseMdtm ? 0 : 1700000000, t->ModificationTime("d/f.xml"));
        EXPECT_EQ(0, t->ModificationTime("d/none.xml"));
        EXPECT_EQ(0, t->ModificationTime("none/f.xml"));
        const std::vector<std::string> commands = server.commands();
        EXPECT_EQ(1, std::count_if(commands.begin(), commands.end(),
                                   [](const std::string& c) { return c.compare(0, 5, "USER ") == 0; }));
    }
    const xrbtest::RefusingPort closedPort;
    std::unique_ptr<tRepositoryTransport> closed(
        GetRepositoryTransport("ftp://127.0.0.1:" + std::to_string(closedPort.port()) + "/repo"));
    closed->InitCredentials("tester", "secret", true, 30);
    EXPECT_EQ(expectTransportError([&] { closed->ModificationTime("d/f.xml"); }).kind, ConnectFailed);
}

// Only ftp and ftps: an sftp storage fails as an unsupported protocol before
// anything connects (libcurl would log in over SSH without a host key check).
TEST(FtpTransport, SftpStorageFailsWithoutConnecting)
{
    xrbtest::Sandbox sandbox;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::unique_ptr<tRepositoryTransport> sftp(
        GetRepositoryTransport("sftp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/repo"));
    sftp->InitCredentials("tester", "secret", true, 5);
    EXPECT_FALSE(sftp->IsDirExist(""));
    EXPECT_FALSE(sftp->IsExistNoThrow("x"));
    std::vector<std::string> names;
    TransportException e = expectTransportError([&] { sftp->ListDir("", names); });
    EXPECT_EQ(e.kind, OtherError);
    EXPECT_NE(std::string(e.what()).find("unable to list directory: Curl error: Unsupported protocol"),
              std::string::npos)
        << e.what();
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection to the sftp port was made";
    ::close(listener);
}

TEST(FtpTransport, ListingCacheIsPerServerAndUserAndDroppedOnChange)
{
    xrbtest::Sandbox sandbox;
    tRepositoryFtp::ClearListingCache();
    FtpServerOptions withTwoAccounts;
    withTwoAccounts.moreAccounts = {{"other", "secret2", "other-home"}};
    FtpServer first(withTwoAccounts);
    FtpServer second;
    xrbtest::ScratchDir local;
    fs::create_directories(first.root() + "/repo/d");
    fs::create_directories(first.root() + "/other-home/repo/d");
    fs::create_directories(second.root() + "/repo/d");
    local.write("one", "1");
    boost::filesystem::copy_file(local / "one", first.root() + "/repo/d/on-first");
    boost::filesystem::copy_file(local / "one", first.root() + "/other-home/repo/d/of-other");
    boost::filesystem::copy_file(local / "one", second.root() + "/repo/d/on-second");

    auto a = Connect(first);
    auto b = Connect(second);
    std::list<FileInfo> entries;
    a->ListDirEx("d", entries, true);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().name, "on-first");

    // The same path text on another server is another directory, and so is
    // the same URL for another account (paths start at the account's home).
    entries.clear();
    b->ListDirEx("d", entries, true);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().name, "on-second");
    std::unique_ptr<tRepositoryTransport> other(GetRepositoryTransport(first.url("repo")));
    other->InitCredentials("other", "secret2", true, 30);
    entries.clear();
    other->ListDirEx("d", entries, true);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().name, "of-other");

    // Cached: a file added behind the transport's back is not seen...
    boost::filesystem::copy_file(local / "one", first.root() + "/repo/d/behind");
    auto countLists = [&] {
        const std::vector<std::string> commands = first.commands();
        return std::count(commands.begin(), commands.end(), "LIST -a");
    };
    const auto lists = countLists();
    entries.clear();
    a->ListDirEx("d", entries, true);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(countLists(), lists);

    // ...but a change made through this process drops the directory's listing.
    a->PutFile(local / "one", "d/mine");
    EXPECT_EQ(a->GetFileSize("d/mine"), 1);
    entries.clear();
    a->ListDirEx("d", entries, true);
    EXPECT_EQ(entries.size(), 3u);
    a->Delete("d/mine");
    EXPECT_EQ(expectTransportError([&] { a->GetFileSize("d/mine"); }).kind, NotFound);
}

// The cached listings hold a bounded memory together: of two listings of
// long names, each of 8 MiB and kept whole on its own, the second pushes the
// first out, which is then read from the server again.
TEST(FtpTransport, CachedListingsTogetherStayWithinTheirMemoryBound)
{
    xrbtest::Sandbox sandbox;
    tRepositoryFtp::ClearListingCache();
    FtpServerOptions options;
    options.hostileList = "half-padded";
    FtpServer server(options);
    fs::create_directories(server.root() + "/repo/a");
    fs::create_directories(server.root() + "/repo/b");
    auto transport = Connect(server);
    auto countLists = [&] {
        const std::vector<std::string> commands = server.commands();
        return std::count(commands.begin(), commands.end(), "LIST -a");
    };
    std::list<FileInfo> entries;
    for (const char* dir : {"a", "a", "b", "a"}) {
        entries.clear();
        transport->ListDirEx(dir, entries, true);
        EXPECT_GT(entries.size(), 7000u);
    }
    EXPECT_EQ(3, countLists());
    tRepositoryFtp::ClearListingCache();
}

TEST(FtpTransport, ChangesDropCachedListingsWhicheverTransportCachedThem)
{
    xrbtest::Sandbox sandbox;
    tRepositoryFtp::ClearListingCache();
    FtpServer server;
    fs::create_directories(server.root() + "/repo/d");
    xrbtest::ScratchDir local;
    auto outer = Connect(server);
    std::unique_ptr<tRepositoryTransport> inner(GetRepositoryTransport(server.url("repo/d")));
    inner->InitCredentials("tester", "secret", true, 30);

    // Nested roots on one server: a change through one transport drops the
    // listing the other one cached of the same directory.
    std::list<FileInfo> entries;
    outer->ListDirEx("d", entries, true);
    EXPECT_TRUE(entries.empty());
    inner->PutFile(local.write("x", "1"), "new.bin");
    EXPECT_EQ(outer->GetFileSize("d/new.bin"), 1);
    EXPECT_EQ(inner->GetFileSize("new.bin"), 1);
    outer->Delete("d/new.bin");
    EXPECT_EQ(expectTransportError([&] { inner->GetFileSize("new.bin"); }).kind, NotFound);

    // A stream's file is seen once Close has stored it, even when the
    // directory was listed while the stream was being written.
    std::unique_ptr<orepostream> out(outer->PutFile("d/streamed.bin"));
    ASSERT_TRUE(out->IsOpen());
    *out << "12345";
    entries.clear();
    outer->ListDirEx("d", entries, true);
    EXPECT_TRUE(entries.empty());
    out->Close();
    ASSERT_FALSE(out->fail());
    EXPECT_EQ(outer->GetFileSize("d/streamed.bin"), 5);
    EXPECT_TRUE(outer->IsExist("d/streamed.bin"));
}

TEST(FtpTransport, LocalCopiesKeepTheirRepositoryPath)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    xrbtest::ScratchDir files;
    auto t = Connect(server);
    t->PutFile(files.write("1", "first"), "clients/c1/info.xml");
    t->PutFile(files.write("2", "second"), "clients/c2/info.xml");

    const std::string one = t->GetLocalFile("clients/c1/info.xml");
    const std::string two = t->GetLocalFile("clients/c2/info.xml");
    EXPECT_NE(one, two);
    EXPECT_EQ(xrbtest::readFile(one), "first");
    EXPECT_EQ(xrbtest::readFile(two), "second");
    EXPECT_EQ(one.compare(0, t->GetLocalWorkDir().size(), t->GetLocalWorkDir()), 0);

    // A broken download leaves nothing that a later call would take for a copy.
    FtpServerOptions broken;
    broken.dropDownloadAt = {1000};
    FtpServer cutting(broken);
    fs::create_directories(cutting.root() + "/repo");
    std::ofstream(cutting.root() + "/repo/big.bin") << std::string(3000000, 'b');
    auto c = Connect(cutting);
    EXPECT_THROW(c->GetLocalFile("big.bin"), TransportException);
    const std::string copy = c->GetLocalFile("big.bin");
    EXPECT_EQ(fs::file_size(copy), 3000000u);

    // A directory copy with a subset of its entries, and with all.
    t->PutFile(files.write("3", "third"), "d/sub/c.xml");
    t->PutFile(files.write("4", "a"), "d/a.xml");
    t->PutFile(files.write("5", "b"), "d/b.xml");
    xrbtest::ScratchDir into;
    const std::string some = t->GetLocalDirFiles("d", {"a.xml", "sub"}, into.path());
    EXPECT_EQ(xrbtest::readFile(some + "/a.xml"), "a");
    EXPECT_EQ(xrbtest::readFile(some + "/sub/c.xml"), "third");
    EXPECT_FALSE(fs::exists(some + "/b.xml"));
    {
        // Copies made before are used again, and the log says so.
        xrbtest::CapturedLog log(LevelDebug);
        EXPECT_EQ(t->GetLocalFile("clients/c1/info.xml"), one);
        EXPECT_EQ(t->GetLocalDirFiles("d", {"a.xml"}, into.path()), some);
        EXPECT_TRUE(log.hasLine("Local file '" + one + "' already exist")) << log.all();
        EXPECT_TRUE(log.hasLine("Local file '" + some + "/a.xml' already exist")) << log.all();
    }
    EXPECT_THROW(t->GetLocalDirFiles("d", {"../../etc"}, into.path()), TransportException);
}

TEST(FtpTransport, ServerNamesNeverLeaveTheWorkDirectory)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    fs::create_directories(server.root() + "/repo/d");
    std::ofstream(server.root() + "/repo/d/plain.xml") << "p";
    std::ofstream(server.root() + "/repo/d/back\\slash") << "b";
    auto t = Connect(server);
    std::vector<std::string> names;
    t->ListDir("d", names);
    EXPECT_EQ(names, std::vector<std::string>{"plain.xml"});
    xrbtest::ScratchDir into;
    const std::string copy = t->GetLocalDirFiles("d", {}, into.path());
    EXPECT_TRUE(fs::exists(copy + "/plain.xml"));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(into.path()), fs::recursive_directory_iterator()),
              2); // the copy of "d" and its plain.xml, nothing else
}

// A server whose every directory holds one more: the walks that copy or
// delete a tree give up at a depth no stored tree reaches.
TEST(FtpTransport, TreeWalksEndOnEndlessNesting)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.hostileList = "endless-nesting";
    FtpServer server(options);
    fs::create_directories(server.root() + "/repo/d");
    auto t = Connect(server);
    xrbtest::ScratchDir into;
    for (auto walk : std::vector<std::function<void()>>{[&] { t->GetLocalDirFiles("d", {}, into.path()); },
                                                         [&] { t->DeleteDir("d"); }}) {
        const TransportException e = expectTransportError(walk);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("deeper than 32 levels")) << e.what();
    }
    // Each listing made one more level: the walks stopped near 32.
    std::string deep = server.root() + "/repo/d";
    for (int i = 0; i < 36; ++i)
        deep += "/n";
    EXPECT_FALSE(fs::exists(deep));
}

TEST(FtpTransport, ReceiveDirSendsTheTreeAndNoLinks)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    xrbtest::ScratchDir outside;
    outside.write("secret.txt", "not for the server");
    auto t = Connect(server);
    const std::string base = t->GetLocalWorkDir();
    fs::create_directories(base + "/d/s");
    std::ofstream(base + "/d/a.xml") << "a";
    std::ofstream(base + "/d/s/b.xml") << "b";
    fs::create_symlink(outside / "secret.txt", base + "/d/link.txt");
    fs::create_directory_symlink(outside.path(), base + "/d/linkdir");
    t->CreateDir("d");

    t->ReceiveDir("d");
    EXPECT_EQ(xrbtest::readFile(server.root() + "/repo/d/a.xml"), "a");
    EXPECT_EQ(xrbtest::readFile(server.root() + "/repo/d/s/b.xml"), "b");
    EXPECT_FALSE(fs::exists(server.root() + "/repo/d/link.txt"));
    EXPECT_FALSE(fs::exists(server.root() + "/repo/d/linkdir"));
    EXPECT_FALSE(fs::exists(base + "/d/a.xml"));
    EXPECT_FALSE(fs::exists(base + "/d/s"));

    try {
        t->ReceiveDir("//host/x");
        ADD_FAILURE() << "no PathIsAbsoluteError";
    } catch (const Exc<&tRepositoryTransport::PathIsAbsoluteError>& e) {
        EXPECT_STREQ(e.what(), "Path is absolute: //host/x");
    }
}

// What is sent is removed locally, as root: a starting path that passes
// through a link would send and remove files from anywhere.
TEST(FtpTransport, ReceiveDirRefusesAStartingPathThroughALink)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    fs::create_directories(server.root() + "/repo");
    xrbtest::ScratchDir outside;
    outside.write("victim/file.txt", "stays here");
    auto t = Connect(server);
    const std::string base = t->GetLocalWorkDir();
    fs::create_directory_symlink(outside / "victim", base + "/linked");
    fs::create_directories(base + "/real");
    fs::create_directory_symlink(outside.path(), base + "/real/up");

    for (const std::string path : {"linked", "/linked", "real/up/victim", "linked/"}) {
        TransportException e = expectTransportError([&] { t->ReceiveDir(path); });
        EXPECT_EQ(e.kind, LocalError) << path;
        EXPECT_NE(std::string(e.what()).find("unable to send directory to repository: "), std::string::npos)
            << e.what();
        EXPECT_EQ(xrbtest::readFile(outside / "victim/file.txt"), "stays here") << path;
    }
    EXPECT_TRUE(fs::is_empty(server.root() + "/repo"));
}

TEST(FtpTransport, PasswordsNeverReachTheLog)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.user = "backup";
    options.password = "Pa55:w0rd@x";
    FtpServer server(options);
    fs::create_directories(server.root() + "/repo");
    xrbtest::CapturedLog log(LevelDebug);
    {
        std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url("repo")));
        t->InitCredentials("backup", options.password, true, 30);
        std::vector<std::string> names;
        t->ListDir("", names); // a ':' and '@' in the password stay data
        EXPECT_TRUE(t->IsDirExist(""));
    }
    EXPECT_TRUE(log.hasLine("Transport: Init credentials for user 'backup'"));
    EXPECT_TRUE(log.hasLine("Curl output :")) << log.all();
    EXPECT_TRUE(log.has("USER backup")) << log.all();
    EXPECT_FALSE(log.has("PASS")) << log.all();
    EXPECT_FALSE(log.has("Pa55")) << log.all();
}

TEST(FtpTransport, ListsAServerThatPrintsWindowsLines)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.windowsList = true;
    FtpServer server(options);
    fs::create_directories(server.root() + "/repo/backup dir");
    std::ofstream(server.root() + "/repo/f.xml") << std::string(1234, 'w');
    auto t = Connect(server);
    std::list<FileInfo> entries;
    t->ListDirEx("", entries, false);
    ASSERT_EQ(entries.size(), 2u); // "." and ".." are not entries
    std::map<std::string, FileInfo> byName;
    for (const FileInfo& e : entries)
        byName[e.name] = e;
    EXPECT_TRUE(byName["backup dir"].isDir);
    EXPECT_EQ(byName["backup dir"].size, 0);
    EXPECT_FALSE(byName["f.xml"].isDir);
    EXPECT_EQ(byName["f.xml"].size, 1234);
    EXPECT_EQ(t->GetFileSize("f.xml"), 1234);
}
