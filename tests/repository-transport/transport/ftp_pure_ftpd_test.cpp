// The commands of the built binary against pure-ftpd with its stock
// settings, plain and with explicit TLS: export, listing, information, the
// storage self-test, import back and deletion of an exported dump.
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

INSTANTIATE_TEST_SUITE_P(PureFtpd, PureFtpdCommands, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ExplicitTls" : "Plain"; });
