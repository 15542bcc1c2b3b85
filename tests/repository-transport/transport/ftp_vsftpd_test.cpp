// Interoperability with vsftpd, plain and with explicit TLS in its stock
// settings (data connections must resume the control connection's TLS
// session; its default ciphers leave TLS 1.3 only): the transport, and the
// commands of the built binary.
#include "repository-transport/transport/transport_factory.h"
#include "tests/repository-transport/transport/system_ftp_commands.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>

#include <pwd.h>
#include <unistd.h>

using namespace orlax;

namespace fs = boost::filesystem;

// A vsftpd, plain or with explicit TLS, and a transport at its "repo".
class FtpVsftpd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!xrbtest::VsftpdServer::available())
            GTEST_SKIP() << "vsftpd is not installed or we are not root";
        xrbtest::installTestCa();
        serverHolder.reset(new xrbtest::VsftpdServer(GetParam()));
        t.reset(GetRepositoryTransport(server().url("repo")));
        t->InitCredentials(server().user(), server().password(), true, 30);
    }
    xrbtest::VsftpdServer& server() { return *serverHolder; }

    xrbtest::Sandbox sandbox;
    std::unique_ptr<xrbtest::VsftpdServer> serverHolder;
    std::unique_ptr<tRepositoryTransport> t;
};

TEST_P(FtpVsftpd, RepositoryOperations)
{
    xrbtest::ScratchDir local;
    std::mt19937 gen(7);
    std::string content(3000000, '\0');
    for (char& c : content)
        c = static_cast<char>(gen());

    t->CreateDirRecursive("a/b");
    EXPECT_TRUE(t->IsDirExist("a/b"));
    t->PutFile(local.write("src", content), "a/b/x.tar");
    EXPECT_TRUE(t->IsExist("a/b/x.tar"));
    EXPECT_FALSE(t->IsExist("a/b/none.tar"));
    EXPECT_EQ(t->GetFileSize("a/b/x.tar"), static_cast<int64_t>(content.size()));
    std::vector<std::string> names;
    t->ListDir("a", names);
    EXPECT_EQ(names, std::vector<std::string>{"b"});
    EXPECT_TRUE(xrbtest::readFile(t->GetLocalFile("a/b/x.tar")) == content);

    ASSERT_TRUE(t->OpenFile("a/b/s.tar", true, 0));
    for (size_t pos = 0; pos < content.size(); pos += 65536) {
        std::string chunk = content.substr(pos, 65536);
        ASSERT_EQ(t->WriteFile(&chunk[0], chunk.size()), chunk.size());
    }
    t->CloseFile();
    ASSERT_TRUE(t->OpenFile("a/b/s.tar", false, 0));
    std::string back;
    std::vector<char> buffer(100000);
    for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
        back.append(buffer.data(), n);
    t->CloseFile();
    EXPECT_TRUE(back == content);

    t->Delete("a/b/x.tar");
    EXPECT_FALSE(t->IsExist("a/b/x.tar"));
    t->DeleteDir("a");
    EXPECT_FALSE(fs::exists(server().root() + "/repo/a"));
}

// A streamed upload as the first request of a connection: over TLS it meets
// the refused TLS 1.2 handshake itself, goes on with TLS 1.3 allowed, and
// the data connections that follow still resume a session vsftpd accepts.
TEST_P(FtpVsftpd, AStreamedUploadCanBeTheFirstRequest)
{
    std::mt19937 gen(11);
    std::string content(700000, '\0');
    for (char& c : content)
        c = static_cast<char>(gen());
    // The directory is made here, not through the transport: its first
    // request is the upload.
    const std::string repo = server().root() + "/repo";
    fs::create_directories(repo);
    const struct passwd* account = getpwnam(server().user().c_str());
    ASSERT_TRUE(account && ::chown(repo.c_str(), account->pw_uid, account->pw_gid) == 0);
    for (const char* name : {"first.tar", "second.tar"}) {
        ASSERT_TRUE(t->OpenFile(name, true, 0));
        for (size_t pos = 0; pos < content.size(); pos += 65536) {
            std::string chunk = content.substr(pos, 65536);
            ASSERT_EQ(t->WriteFile(&chunk[0], chunk.size()), chunk.size());
        }
        t->CloseFile();
    }
    for (const char* name : {"first.tar", "second.tar"})
        EXPECT_TRUE(xrbtest::readFile(t->GetLocalFile(name)) == content) << name;
}

// Exact modification times, and a directory that cannot be entered told
// from one that is not there.
TEST_P(FtpVsftpd, ModificationTimesAndRefusedDirectories)
{
    const std::string repo = server().root() + "/repo";
    fs::create_directories(repo + "/locked");
    fs::permissions(repo + "/locked", fs::no_perms);
    std::ofstream(repo + "/f.xml") << "<f/>";
    fs::last_write_time(repo + "/f.xml", 1700000000);

    EXPECT_EQ(1700000000, t->ModificationTime("f.xml"));
    EXPECT_EQ(0, t->ModificationTime("none.xml"));
    std::vector<std::string> names;
    EXPECT_FALSE(ListDirIfPresent(*t, "absent", names));
    try {
        ListDirIfPresent(*t, "locked", names);
        ADD_FAILURE() << "a refused directory listed";
    } catch (const TransportException& e) {
        EXPECT_EQ(AccessDenied, e.kind) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, FtpVsftpd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ExplicitTls" : "Plain"; });

class VsftpdCommands : public xrbtest::SystemFtpCommands, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        if (!xrbtest::VsftpdServer::available())
            GTEST_SKIP() << "vsftpd is not installed or we are not root";
        SystemFtpCommands::SetUp();
    }
};

TEST_P(VsftpdCommands, ExportListInfoImportAndDeleteAnExportedDump)
{
    xrbtest::VsftpdServer server(GetParam());
    exportListInfoImportAndDelete(server);
}

INSTANTIATE_TEST_SUITE_P(Tls, VsftpdCommands, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ExplicitTls" : "Plain"; });
