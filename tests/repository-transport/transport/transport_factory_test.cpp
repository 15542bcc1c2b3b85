// Which transport a storage string selects, and the root it gets.
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

using namespace orlax;

namespace {

bool curlLoaded()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcurl.so") != std::string::npos)
            return true;
    return false;
}

} // namespace

// First in this file: no test before it in the process has used FTP.  A
// command that never uses FTP does not load libcurl (and the dozens of
// libraries it needs); the first FTP storage does, once it is given its
// account.
TEST(TransportFactory, LibcurlIsLoadedByTheFirstFtpStorageOnly)
{
    EXPECT_FALSE(curlLoaded());
    std::unique_ptr<tRepositoryTransport> local(GetRepositoryTransport("/var/dumps"));
    EXPECT_FALSE(curlLoaded());
    std::unique_ptr<tRepositoryTransport> ftp(GetRepositoryTransport("ftp://127.0.0.1/d"));
    EXPECT_FALSE(curlLoaded());
    // The account goes in before anything is asked of the server.
    dynamic_cast<tRepositoryFtp&>(*ftp).InitCredentials("user", "secret", true, 0);
    EXPECT_TRUE(curlLoaded());
}

TEST(TransportFactory, SchemeAtTheStartSelectsFtpEverythingElseIsLocal)
{
    struct Case {
        std::string storage;
        bool ftp;
        std::string root;
    };
    const Case cases[] = {
        {"FTP://host/d", true, "FTP://host/d"},
        {"Sftp://host/d", true, "Sftp://host/d"},
        {"ftps://host/d/", true, "ftps://host/d"},
        {"ftp:/host", false, "ftp:/host"},
        {"LOCAL:/x", false, "LOCAL:/x"},
        {"/var/dumps", false, "/var/dumps"},
        {"local:/var/dumps/", false, "/var/dumps"},
        {"local:/", false, ""},
        {"local:", false, ""},
        {"/var/dumps//", false, "/var/dumps/"},
        // The scheme counts only at the start of the whole text.
        {"/var/dumps\nftp://host/d", false, "/var/dumps\nftp://host/d"},
        {" ftp://host/d", false, " ftp://host/d"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(c.storage));
        EXPECT_EQ(dynamic_cast<tRepositoryFtp*>(t.get()) != nullptr, c.ftp) << c.storage;
        EXPECT_EQ(dynamic_cast<tRepositoryLocal*>(t.get()) != nullptr, !c.ftp) << c.storage;
        EXPECT_EQ(t->GetRoot(), c.root) << c.storage;
    }
}

TEST(TransportFactory, LogsTheStorageWithoutItsPassword)
{
    xrbtest::CapturedLog log(LevelDebug);
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport("ftp://user:secret@host/dumps"));
    EXPECT_TRUE(log.hasLine("Transport: Get repository transport ftp://user:***@host/dumps")) << log.all();
    EXPECT_FALSE(log.has("secret")) << log.all();
}
