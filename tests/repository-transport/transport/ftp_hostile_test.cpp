// The FTP transport against servers that stall, send without end, keep half
// of an upload, refuse uploads or allow one connection per address.
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/test_ca.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/transport_checks.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::FtpServer;
using xrbtest::FtpServerOptions;
using xrbtest::expectTransportError;

namespace fs = boost::filesystem;

namespace {

// The no-progress time of the connections made while it lives.
class NoProgressSeconds {
public:
    explicit NoProgressSeconds(const char* seconds) { setenv(tFtpConnection::kNoProgressVariable, seconds, 1); }
    ~NoProgressSeconds() { unsetenv(tFtpConnection::kNoProgressVariable); }
};

std::unique_ptr<tRepositoryTransport> Connect(const FtpServer& server, bool passive = true)
{
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url("repo")));
    t->InitCredentials(server.options().user, server.options().password, passive, 0);
    return t;
}

class FtpHostile : public ::testing::Test {
protected:
    void SetUp() override { tRepositoryFtp::ClearListingCache(); }
    std::unique_ptr<FtpServer> Start(FtpServerOptions options)
    {
        std::unique_ptr<FtpServer> server(new FtpServer(options));
        fs::create_directories(server->root() + "/repo");
        return server;
    }
    double SecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    xrbtest::Sandbox sandbox;
};

} // namespace

// A server that answers 150 and then goes silent ends as a time-out after
// the no-progress time, for a listing, a download and a streamed read.
TEST_F(FtpHostile, SilentTransferEndsAfterTheNoProgressTime)
{
    NoProgressSeconds limit("2");
    FtpServerOptions options;
    options.stallAfter150 = true;
    auto server = Start(options);
    xrbtest::ScratchDir local;
    std::ofstream(server->root() + "/repo/f.bin") << "content";
    auto t = Connect(*server);
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"listing", [&] {
             std::list<FileInfo> entries;
             t->ListDirEx("", entries, false);
         }},
        {"download", [&] { t->GetLocalFile("f.bin", local.path()); }},
        {"streamed read",
         [&] {
             char buffer[16];
             t->OpenFile("f.bin", false, 0);
             t->ReadFile(buffer, sizeof buffer);
         }},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        try {
            c.run();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const TransportException& e) {
            EXPECT_EQ(OtherError, e.kind) << c.what;
            text = e.what();
        } catch (const CurlException& e) {
            EXPECT_EQ(28, e.GetCode()) << c.what;
            text = e.what();
        }
        EXPECT_NE(std::string::npos, text.find("moved for 2 seconds")) << c.what << ": " << text;
        EXPECT_LT(SecondsSince(start), 15.0) << c.what;
        t->CloseFile();
    }
    EXPECT_FALSE(fs::exists(local.path() + "/f.bin"));
}

// A server that keeps half of each upload and answers 226: the streamed and
// the whole-file upload both fail with the sizes, never as a success.
TEST_F(FtpHostile, AnUploadStoredShortIsAnError)
{
    FtpServerOptions options;
    options.keepHalf = true;
    auto server = Start(options);
    auto t = Connect(*server);
    xrbtest::ScratchDir local;
    const std::string content(300000, 'x');
    const std::string source = local.write("source.bin", content);
    try {
        t->PutFile(source, "whole.bin");
        ADD_FAILURE() << "whole-file upload passed";
    } catch (const TransportException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("stored 150000 of the 300000 bytes")) << e.what();
    }
    try {
        ASSERT_TRUE(t->OpenFile("streamed.bin", true, 0));
        std::string chunk = content;
        t->WriteFile(&chunk[0], chunk.size());
        t->CloseFile();
        ADD_FAILURE() << "streamed upload passed";
    } catch (const TransportException& e) {
        // Like the whole-file upload's: a transport failure with its libcurl code.
        EXPECT_EQ(18, e.curlCode);
        EXPECT_NE(std::string::npos, std::string(e.what()).find("stored 150000 of the 300000 bytes")) << e.what();
    }
}

// Active mode, the default, over TLS: where libcurl cannot do it, the
// connection goes passive and says so once, instead of hanging after 150.
TEST_F(FtpHostile, ActiveModeOverTlsFallsBackToPassiveWhereLibcurlCannotDoIt)
{
    NoProgressSeconds limit("3"); // a hang ends as a failure
    xrbtest::installTestCa();
    FtpServerOptions options;
    options.tls = xrbtest::FtpTls::Explicit;
    auto server = Start(options);
    std::ofstream(server->root() + "/repo/f.bin") << "content";
    xrbtest::CapturedLog log(LevelWarning);
    auto t = Connect(*server, false);
    for (int i = 0; i < 2; ++i) {
        std::list<FileInfo> entries;
        t->ListDirEx("", entries, false);
        ASSERT_EQ(1u, entries.size());
    }
    const std::vector<std::string> commands = server->commands();
    const bool port = std::any_of(commands.begin(), commands.end(),
                                  [](const std::string& c) { return c.compare(0, 4, "PORT") == 0; });
    if (tFtpConnection::ActiveModeWorksOverTls()) {
        EXPECT_TRUE(port);
        return;
    }
    EXPECT_FALSE(port);
    size_t warnings = 0;
    for (const std::string& line : log.lines)
        warnings += line.find("cannot use FTP active mode over TLS") != std::string::npos;
    EXPECT_EQ(1u, warnings) << log.all();
}

// A server that speaks TLS 1.3 only: the TLS 1.2 handshake is refused, the
// connection offers TLS 1.3 and uploads arrive whole (checked by the stored
// size as well).
TEST_F(FtpHostile, UploadsToATls13OnlyServerArriveWhole)
{
    xrbtest::installTestCa();
    FtpServerOptions options;
    options.tls = xrbtest::FtpTls::Explicit;
    options.tls13Only = true;
    auto server = Start(options);
    auto t = Connect(*server);
    xrbtest::ScratchDir local;
    std::string content(5 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7919 >> 3);
    t->PutFile(local.write("source.bin", content), "whole.bin");
    ASSERT_TRUE(t->OpenFile("streamed.bin", true, 0));
    std::string chunk = content;
    for (size_t at = 0; at < chunk.size(); at += 65536)
        t->WriteFile(&chunk[at], std::min<size_t>(65536, chunk.size() - at));
    t->CloseFile();
    EXPECT_TRUE(xrbtest::readFile(server->root() + "/repo/whole.bin") == content);
    EXPECT_TRUE(xrbtest::readFile(server->root() + "/repo/streamed.bin") == content);
}

// A download into a local file is bounded by what the server announced and
// by the free space: 10 TB announced fails before a byte is written, an
// endless transfer of a file announced small fails once it passes the size;
// neither leaves a file behind.
TEST_F(FtpHostile, ADownloadCannotFillTheDisk)
{
    struct Case {
        int64_t announced;
        const char* text;
    } cases[] = {
        {int64_t(10) << 40, "Not enough free disk space to download"},
        {100000, "Transferred a partial file"}, // libcurl stops at the announced size
    };
    for (const Case& c : cases) {
        FtpServerOptions options;
        options.hugeSize = c.announced;
        auto server = Start(options);
        std::ofstream(server->root() + "/repo/big.tar") << "x";
        auto t = Connect(*server);
        xrbtest::ScratchDir local;
        TransportException e = expectTransportError([&] { t->GetLocalFile("big.tar", local.path()); });
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        EXPECT_TRUE(fs::is_empty(local.path())) << c.announced;
    }
}

// A download into a local file that cannot be written fails as a local
// write failure, not as a transfer failure, whether the bytes arrive in
// large plain reads (written straight from libcurl's buffer) or in TLS
// records (gathered first).
TEST_F(FtpHostile, ADownloadIntoAFileThatCannotBeWrittenIsALocalFailure)
{
    xrbtest::installTestCa();
    for (xrbtest::FtpTls tls : {xrbtest::FtpTls::None, xrbtest::FtpTls::Explicit}) {
        FtpServerOptions options;
        options.tls = tls;
        auto server = Start(options);
        std::ofstream(server->root() + "/repo/x.tar") << std::string(3 << 20, 'x');
        auto t = Connect(*server);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        EXPECT_THROW(t->AppendTo("x.tar", full), OutputStreamException) << static_cast<int>(tls);
        ::close(full);
    }
}

// A server that lists two more directories in every directory, a tree within
// the depth bound: a copy and a removal of a directory of the object tree
// stop at the bound on the directories one walk enters, and the next walk
// counts anew.
TEST_F(FtpHostile, TreeWalksStopAtTheirDirectoryBound)
{
    FtpServerOptions options;
    options.hostileList = "binary-tree";
    auto server = Start(options);
    fs::create_directories(server->root() + "/repo/domains/d1");
    xrbtest::ScratchDir local;
    auto t = Connect(*server);
    dynamic_cast<tRepositoryFtp&>(*t).treeDirLimit = 30;
    for (int round = 0; round < 2; ++round) {
        const struct {
            const char* what;
            std::function<void()> walk;
        } walks[] = {
            {"copy", [&] { t->GetLocalDirFiles("domains/d1", std::vector<std::string>(), local.path()); }},
            {"removal", [&] { t->DeleteDir("domains/d1"); }},
        };
        for (const auto& w : walks) {
            SCOPED_TRACE(std::string(w.what) + " round " + std::to_string(round));
            const TransportException e = expectTransportError(w.walk);
            EXPECT_EQ(OtherError, e.kind);
            EXPECT_NE(std::string::npos, std::string(e.what()).find("it would enter more than 30 directories"))
                << e.what();
        }
    }
}
