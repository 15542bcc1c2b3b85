// FTPS: explicit TLS on any port, implicit TLS on port 990, and a server
// whose certificate is not trusted.
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

using namespace orlax;
using xrbtest::FtpServer;
using xrbtest::FtpServerOptions;
using xrbtest::FtpTls;

namespace fs = boost::filesystem;

namespace {

// Put, list, size, get, delete and directory operations over TLS.
void ExerciseTransport(const FtpServer& server)
{
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url("repo")));
    t->InitCredentials("tester", "secret", true, 30);
    xrbtest::ScratchDir local;
    const std::string content(300000, 'z');
    t->PutFile(local.write("f", content), "d/file.bin");
    EXPECT_EQ(xrbtest::readFile(server.root() + "/repo/d/file.bin"), content);
    std::vector<std::string> names;
    t->ListDir("d", names);
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
    EXPECT_EQ(t->GetFileSize("d/file.bin"), static_cast<int64_t>(content.size()));
    EXPECT_EQ(xrbtest::readFile(t->GetLocalFile("d/file.bin")), content);

    ASSERT_TRUE(t->OpenFile("d/streamed.bin", true, 0));
    std::string chunk(65536, 'q');
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(t->WriteFile(&chunk[0], chunk.size()), chunk.size());
    t->CloseFile();
    EXPECT_EQ(fs::file_size(server.root() + "/repo/d/streamed.bin"), 20u * 65536);
    ASSERT_TRUE(t->OpenFile("d/streamed.bin", false, 0));
    std::vector<char> buffer(100000);
    size_t total = 0;
    for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
        total += n;
    t->CloseFile();
    EXPECT_EQ(total, 20u * 65536);

    t->Delete("d/file.bin");
    t->DeleteDir("d");
    EXPECT_FALSE(fs::exists(server.root() + "/repo/d"));
}

bool SawCommand(const FtpServer& server, const std::string& prefix)
{
    for (const std::string& command : server.commands())
        if (command.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

} // namespace

TEST(FtpTls, ExplicitTlsOnAnyPort)
{
    xrbtest::Sandbox sandbox;
    xrbtest::installTestCa();
    FtpServerOptions options;
    options.tls = FtpTls::Explicit;
    FtpServer server(options);
    fs::create_directories(server.root() + "/repo");
    ExerciseTransport(server);
    EXPECT_TRUE(SawCommand(server, "AUTH"));
    EXPECT_TRUE(SawCommand(server, "PROT P"));
}

// A busy server answers the transfer command before it ends its part of the
// data connection's TLS handshake: the client has sent what fits in the
// socket buffers and closed by then.  Whatever the server sends after that
// (under TLS 1.3 its session tickets) must not reset the connection (a reset
// drops the bytes still in flight, and the server answers 226 for the rest):
// both kinds of upload arrive whole at the first go, without an append.
class FtpTlsBusyServer : public ::testing::TestWithParam<bool> {};

TEST_P(FtpTlsBusyServer, UploadsArriveWholeAtTheFirstGo)
{
    xrbtest::Sandbox sandbox;
    xrbtest::installTestCa();
    FtpServerOptions options;
    options.tls = FtpTls::Explicit;
    options.lateTlsDataMs = 500;
    options.tls13Only = GetParam();
    FtpServer server(options);
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url()));
    t->InitCredentials("tester", "secret", true, 30);
    xrbtest::ScratchDir local;
    const std::string content(1300000, 'w');
    t->PutFile(local.write("f", content), "whole.bin");
    EXPECT_EQ(fs::file_size(server.root() + "/whole.bin"), content.size());

    ASSERT_TRUE(t->OpenFile("streamed.bin", true, 0));
    std::string chunk(65536, 's');
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(t->WriteFile(&chunk[0], chunk.size()), chunk.size());
    t->CloseFile();
    EXPECT_EQ(fs::file_size(server.root() + "/streamed.bin"), 20u * 65536);
    EXPECT_FALSE(SawCommand(server, "APPE"));
}

INSTANTIATE_TEST_SUITE_P(FtpTls, FtpTlsBusyServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls13Only" : "Tls12"; });

TEST(FtpTls, AnUntrustedCertificateStopsBeforeTheLogin)
{
    xrbtest::Sandbox sandbox;
    xrbtest::installTestCa();
    FtpServerOptions options;
    options.tls = FtpTls::Explicit;
    options.untrustedCertificate = true;
    FtpServer server(options);
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url()));
    t->InitCredentials("tester", "secret", true, 30);
    std::vector<std::string> names;
    try {
        t->ListDir("", names);
        ADD_FAILURE() << "listing over an unverified connection";
    } catch (const TransportException& e) {
        EXPECT_EQ(e.kind, OtherError) << e.what();
    }
    // No answer about the directory either: the failure, not "no directory".
    EXPECT_THROW(t->IsDirExist(""), TransportException);
    EXPECT_TRUE(SawCommand(server, "AUTH"));
    EXPECT_FALSE(SawCommand(server, "USER"));
    EXPECT_FALSE(SawCommand(server, "PASS"));
}

// Implicit TLS is chosen on port 990 only, so the test needs that port: it
// runs itself again inside a private network namespace where 990 is free.
TEST(FtpTls, ImplicitTlsOnPort990)
{
    if (std::getenv("XRB_FTP_IN_NETNS")) {
        xrbtest::Sandbox sandbox;
        xrbtest::installTestCa();
        FtpServerOptions options;
        options.tls = FtpTls::Implicit;
        options.port = 990;
        FtpServer server(options);
        fs::create_directories(server.root() + "/repo");
        ASSERT_EQ(server.url("repo"), "ftps://127.0.0.1:990/repo");
        ExerciseTransport(server);
        EXPECT_FALSE(SawCommand(server, "AUTH")); // TLS from the first byte
        EXPECT_TRUE(SawCommand(server, "PROT P"));
        return;
    }
    if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs root, unshare and ip for a private network namespace";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    xrbtest::ScratchDir scratch;
    const std::string command = std::string("XRB_FTP_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                                            "--gtest_filter=FtpTls.ImplicitTlsOnPort990' '") +
                                self + "' >'" + (scratch / "out.txt") + "' 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "inside the namespace:\n" << xrbtest::readFile(scratch / "out.txt");
}
