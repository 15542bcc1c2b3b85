// The commands of the built binary against proftpd, plain and with explicit
// TLS: export, listing, information, import back and deletion of an exported
// dump; an export of several MiB to a server that speaks TLS 1.3 only; and a
// server that lets one connection in per address.
#include "tests/repository-transport/transport/system_ftp_commands.h"
#include "tests/support/proftpd_server.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

class ProftpdCommands : public SystemFtpCommands {
protected:
    void SetUp() override
    {
        std::string why;
        if (!ProftpdServer::available(&why))
            GTEST_SKIP() << why;
        SystemFtpCommands::SetUp();
    }

    // How many commands the server received that start with prefix.
    static size_t received(const ProftpdServer& server, const std::string& prefix)
    {
        const std::vector<std::string> commands = server.commands();
        return std::count_if(commands.begin(), commands.end(),
                             [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; });
    }
};

struct Mode {
    const char* name;
    bool tls;
    bool passive;
    bool tls13Only;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class ProftpdModes : public ProftpdCommands, public ::testing::WithParamInterface<Mode> {};

} // namespace

// The round trip of a dump with the server's stock TLS settings (with
// TLS 1.3 only, too), in passive and active mode.
TEST_P(ProftpdModes, ExportListInfoImportAndDeleteAnExportedDump)
{
    ProftpdOptions options;
    options.tls = GetParam().tls;
    if (GetParam().tls13Only)
        options.tlsProtocol = "TLSv1.3";
    ProftpdServer server(options);
    const bool passive = GetParam().passive;
    exportListInfoImportAndDelete(server, passive);

    // Every data connection went the mode's way.
    EXPECT_EQ(0u, received(server, passive ? "PORT" : "PASV"));
    EXPECT_LT(0u, received(server, passive ? "PASV" : "PORT"));
}

INSTANTIATE_TEST_SUITE_P(Proftpd, ProftpdModes,
                         ::testing::Values(Mode{"Passive", false, true, false}, Mode{"Active", false, false, false},
                                           Mode{"ExplicitTlsPassive", true, true, false},
                                           Mode{"Tls13OnlyPassive", true, true, true}),
                         [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

// A server that speaks TLS 1.3 and nothing older: an export of several MiB
// in volumes arrives whole (its signature covers every byte of every volume
// and the import checks it), a file uploaded as it is arrives byte for byte,
// and the storage lists the dump and imports it back.
TEST_F(ProftpdCommands, UploadsToATls13OnlyServerArriveWhole)
{
    ProftpdOptions options;
    options.tls = true;
    options.tlsProtocol = "TLSv1.3";
    ProftpdServer server(options);
    const size_t kVolume = 2 << 20;
    const std::string dump = makeDump("a.test", "2401011200", 7 << 20);
    const std::map<std::string, std::string> original = dumpFiles("a.test");

    const std::vector<std::string> volumes = exportTo(server, dump, "exports", std::to_string(kVolume));
    ASSERT_GE(volumes.size(), 4u);
    for (size_t i = 0; i + 1 < volumes.size(); ++i)
        EXPECT_EQ(kVolume, fs::file_size(server.root() + "/exports" + volumes[i])) << volumes[i];
    const std::string archive = fs::path(volumes[0]).filename().string();

    const std::string file = writeAt(box.path("upload"), "big.bin", archivetest::randomBytes(5 << 20, 11));
    const RunResult uploaded =
        run(server, {"--upload-file", "--file-from=" + file, "--file-to=" + storage(server, "files/big.bin"),
                     "--use-ftp-passive-mode"});
    EXPECT_EQ(0, uploaded.exitCode) << uploaded.out << server.log();
    EXPECT_TRUE(readFile(server.root() + "/files/big.bin") == readFile(file));

    const RunResult listed =
        run(server, {"--get-ftp-dump-list", "--dump-storage=" + storage(server, "exports"), "--use-ftp-passive-mode"});
    EXPECT_EQ(0, listed.exitCode) << listed.out << server.log();
    EXPECT_NE(std::string::npos, listed.out.find("\"" + archive + "\"")) << listed.out;

    fs::remove_all(box.dumpsDir() + "/domains/a.test");
    const RunResult imported =
        run(server, {"--import-file-as-dump", "--check-sign", "--use-ftp-passive-mode",
                     "--dump-file-specification=" + storage(server, "exports/" + archive)});
    EXPECT_EQ(0, imported.exitCode) << imported.out << server.log();
    EXPECT_TRUE(dumpFiles("a.test") == original);
}

// One connection per address: the dumps are exported one by one, the packed
// listing shows every one of them, and a deletion removes one and keeps the
// others.
class ProftpdConnectionLimit : public ProftpdCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(ProftpdConnectionLimit, ListingAndDeletionWithinALimitOfOne)
{
    const bool tls = GetParam();
    ProftpdOptions options;
    options.tls = tls;
    options.maxClientsPerHost = 1;
    ProftpdServer server(options);
    const int kDumps = 4;
    std::vector<std::string> archives;
    for (int i = 1; i <= kDumps; ++i) {
        const std::string dump = makeDump("a.test", "24010112" + std::to_string(10 + i), 200 * 1024);
        const std::vector<std::string> volumes = exportTo(server, dump, "packed", "1000000000");
        ASSERT_EQ(1u, volumes.size());
        archives.push_back(fs::path(volumes[0]).filename().string());
    }
    const std::vector<std::string> list = {"--get-ftp-dump-list",
                                           "--dump-storage=" + storage(server, "packed"),
                                           "--use-ftp-passive-mode"};
    const size_t loginsBefore = received(server, "USER ");
    const RunResult listed = run(server, list);
    EXPECT_EQ(0, listed.exitCode) << listed.out << server.log();
    // Over TLS this server may answer 426 to a read ended early, and
    // libcurl then drops the control connection: the next read logs in
    // again, which a limit of one lets through once the old session is
    // gone.  Plain FTP keeps the one login.
    if (!tls) {
        EXPECT_EQ(loginsBefore + 1, received(server, "USER "));
    }
    for (const std::string& archive : archives)
        EXPECT_NE(std::string::npos, listed.out.find("\"" + archive + "\"")) << archive << listed.out;

    const RunResult deleted =
        run(server, {"--delete-exported-dump", "--dump-storage=" + storage(server, "packed"),
                     "--dump-file-specification=" + archives[2], "--use-ftp-passive-mode"});
    EXPECT_EQ(0, deleted.exitCode) << deleted.out << server.log();
    EXPECT_FALSE(fs::exists(server.root() + "/packed/" + archives[2]));
    const RunResult after = run(server, list);
    EXPECT_EQ(0, after.exitCode) << after.out << server.log();
    for (size_t i = 0; i < archives.size(); ++i) {
        EXPECT_EQ(i != 2, fs::exists(server.root() + "/packed/" + archives[i])) << archives[i];
        EXPECT_EQ(i != 2, after.out.find("\"" + archives[i] + "\"") != std::string::npos) << archives[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Proftpd, ProftpdConnectionLimit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ExplicitTls" : "Plain"; });
