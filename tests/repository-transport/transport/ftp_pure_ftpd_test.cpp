// The commands of the built binary against pure-ftpd with its stock
// settings, plain and with explicit TLS: export, listing, information, the
// storage self-test, import back and deletion of an exported dump, and reads
// of a packed dump that end before its end.
#include "tests/repository-transport/transport/system_ftp_commands.h"
#include "tests/support/pure_ftpd_server.h"

#include <string>

using namespace xrbtest;

namespace {

class PureFtpdCommands : public SystemFtpCommands, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!PureFtpdServer::available(&why))
            GTEST_SKIP() << why;
        SystemFtpCommands::SetUp();
    }
};

} // namespace

TEST_P(PureFtpdCommands, ExportListInfoImportAndDeleteAnExportedDump)
{
    PureFtpdServer server(GetParam());
    exportListInfoImportAndDelete(server);
}

// The information command reads the head of the packed dump and closes the
// read long before its end; the server is never waited for after that.
TEST_P(PureFtpdCommands, ReadsEndedEarlyDoNotWaitForTheServer)
{
    PureFtpdServer server(GetParam());
    noProgressSeconds = std::to_string(10 * kRunSeconds);
    const std::string dump = makeDump("a.test", "2401011200", 4 << 20);
    const std::vector<std::string> volumes = exportTo(server, dump, "exports", "1000000000");
    ASSERT_EQ(1u, volumes.size());
    const std::string archive = volumes[0].substr(volumes[0].rfind('/') + 1);
    for (int i = 0; i < 7; ++i) {
        const RunResult info = run(server, {"--get-ftp-dump-info", "--dump-storage=" + storage(server, "exports"),
                                            "--dump-file-specification=" + archive, "--use-ftp-passive-mode"});
        ASSERT_EQ(0, info.exitCode) << "run " << i << ": " << info.out << info.err << server.log();
        EXPECT_NE(std::string::npos, info.out.find("Domain a.test")) << info.out;
    }
}

INSTANTIATE_TEST_SUITE_P(PureFtpd, PureFtpdCommands, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ExplicitTls" : "Plain"; });
