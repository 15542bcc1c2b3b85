// The commands of the built binary against pure-ftpd with its stock
// settings, plain and with explicit TLS: export, listing, information, the
// storage self-test, import back and deletion of an exported dump, and reads
// of a packed dump that end before its end.
#include "tests/repository-transport/transport/system_ftp_commands.h"
#include "tests/support/pure_ftpd_server.h"

#include <memory>
#include <string>

using namespace xrbtest;

namespace {

class PureFtpdAvailable : public SystemFtpCommands {
protected:
    void SetUp() override
    {
        std::string why;
        if (!PureFtpdServer::available(&why))
            GTEST_SKIP() << why;
        SystemFtpCommands::SetUp();
    }
};

class PureFtpdCommands : public PureFtpdAvailable, public ::testing::WithParamInterface<bool> {};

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

// pure-ftpd ends every listing at 10,000 entries.  Beside more files than
// that, the commands that name what they look for work, and a command that
// needs the whole listing fails as a transport failure that says why.
class CrowdedPureFtpd : public PureFtpdAvailable {
protected:
    void SetUp() override
    {
        PureFtpdAvailable::SetUp();
        if (IsSkipped())
            return;
        server.reset(new PureFtpdServer(false));
        dump = makeDump("a.test", "2401011200", 300 * 1024);
        volumes = exportTo(*server, dump, "exports/new", "200000");
        ASSERT_GE(volumes.size(), 2u);
        archive = boost::filesystem::path(volumes[0]).filename().string();
        const std::string crowded = server->root() + "/exports/new";
        for (int i = 0; i < 12000; ++i)
            writeAt(crowded, "other-" + std::to_string(i) + ".bin", "");
        server->giveToAccount(crowded);
        dir = storage(*server, "exports/new");
    }
    RunResult command(std::vector<std::string> args)
    {
        args.push_back("--use-ftp-passive-mode");
        return run(*server, args);
    }
    // A transport failure that says the listing was cut short.
    static void expectCutShort(const RunResult& r)
    {
        EXPECT_EQ(126, r.exitCode) << r.out << r.err;
        EXPECT_EQ("Transport error: unable to list directory: Curl error: the server truncated the listing: 226 "
                  "Output truncated to 10000 matches\n",
                  r.out + r.err);
    }

    std::unique_ptr<PureFtpdServer> server;
    std::string dump, archive, dir;
    std::vector<std::string> volumes;
};

TEST_F(CrowdedPureFtpd, InformationSelfTestAndImportFindWhatTheyName)
{
    const std::map<std::string, std::string> original = dumpFiles("a.test");
    const RunResult info =
        command({"--get-ftp-dump-info", "--dump-storage=" + dir, "--dump-file-specification=" + archive});
    EXPECT_EQ(0, info.exitCode) << info.out << info.err;
    EXPECT_NE(std::string::npos, info.out.find("Domain a.test")) << info.out;

    const RunResult checked = command({"--check-repository", "--dump-storage=" + dir});
    EXPECT_EQ(0, checked.exitCode) << checked.out << checked.err;

    boost::filesystem::remove_all(box.dumpsDir() + "/domains/a.test");
    const RunResult imported = command({"--import-file-as-dump", "--check-sign",
                                        "--dump-file-specification=" + storage(*server, "exports/new/" + archive)});
    EXPECT_EQ(0, imported.exitCode) << imported.out << imported.err;
    EXPECT_TRUE(dumpFiles("a.test") == original);

    // Every dump of the directory is wanted.
    expectCutShort(command({"--get-ftp-dump-list", "--dump-storage=" + dir}));
}

TEST_F(CrowdedPureFtpd, ExportsGoBesideThemAndDeletionsRefuseToGuess)
{
    // Another dump beside them, and the first one again over its earlier
    // archive.
    const std::vector<std::string> more = exportTo(*server, makeDump("b.test", "2401021200", 300 * 1024),
                                                   "exports/new", "200000");
    ASSERT_GE(more.size(), 2u);
    const std::string otherArchive = boost::filesystem::path(more[0]).filename().string();
    const RunResult otherInfo =
        command({"--get-ftp-dump-info", "--dump-storage=" + dir, "--dump-file-specification=" + otherArchive});
    EXPECT_EQ(0, otherInfo.exitCode) << otherInfo.out << otherInfo.err;
    EXPECT_NE(std::string::npos, otherInfo.out.find("Domain b.test")) << otherInfo.out;
    EXPECT_EQ(volumes, exportTo(*server, dump, "exports/new", "200000"));

    // A deletion takes the increments of the dump, and a rotation every
    // dump of its name: neither can be told from a part of the listing.
    expectCutShort(
        command({"--delete-exported-dump", "--dump-storage=" + dir, "--dump-file-specification=" + archive}));
    expectCutShort(command({"--rotate-dump", "--dump-storage=" + dir, "--dump-specification=" + archive,
                            "--dump-rotation=1"}));
    EXPECT_EQ(12000u + volumes.size() + more.size(), regularFilesUnder(server->root()).size());
}
