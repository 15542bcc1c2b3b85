// --export-dump-as-file of the built binary, end to end: the sample server
// dump of the sandbox's dumps directory exported to a local directory and to
// an FTP server, the volume names as the command prints them, the exit code,
// and the archive the volumes make.
#include "tests/repository-transport/operations/export_test_support.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>

using xrbtest::runXrbRas;
namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";

class ExportCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(box.dumpsDir());
        const std::string command = "cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return runXrbRas(args, env);
    }

    // The printed volume names, each checked to lie under root; the volumes
    // joined, in the printed order.
    static std::string joinPrinted(const std::string& root, const std::string& out, size_t* count)
    {
        std::string joined;
        *count = 0;
        std::string::size_type start = 0;
        for (std::string::size_type end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string name = out.substr(start, end - start);
            EXPECT_EQ('/', name[0]) << name;
            joined += xrbtest::readFile(root + name);
            ++*count;
        }
        return joined;
    }

    // The archive the volumes make holds the header, the index and the
    // dump's files, and its signature verifies.
    void expectPackedDump(const std::string& joined)
    {
        const xrbtest::SignedArchive archive = xrbtest::SplitSigned(joined);
        EXPECT_TRUE(xrbtest::VerifiedByOpenssl(box, archive));
        const std::vector<std::string> members = xrbtest::TarMembers(archive.archive);
        ASSERT_GE(members.size(), 3u);
        EXPECT_EQ("dump-header", members[0]);
        EXPECT_EQ("dump-index", members[1]);
        for (const std::string file :
             {"backup_info_2401011200.xml", "clients/john/backup_john_info_2401011200.xml",
              "clients/john/backup_john_user-data_2401011200.tgz"})
            EXPECT_NE(members.end(), std::find(members.begin(), members.end(), file)) << file;
    }

    xrbtest::Sandbox box;
    std::map<std::string, std::string> env; // for the runs only
};

} // namespace

TEST_F(ExportCommand, ToALocalDirectoryInVolumes)
{
    xrbtest::ScratchDir out;
    const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + out.path() + "/", "--split-size=4096"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("/backup_2401011200.tgz\n/backup_2401011200.tgz1\n")) << r.out;
    size_t count = 0;
    expectPackedDump(joinPrinted(out.path(), r.out, &count));
    EXPECT_GT(count, 2u);

    // A given file name, one volume.
    const xrbtest::RunResult named = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                          "--dump-file-specification=" + out.path() + "/server.tar"});
    ASSERT_EQ(0, named.exitCode) << named.out << named.err;
    EXPECT_EQ("/server.tar\n", named.out);
    expectPackedDump(xrbtest::readFile(out.path() + "/server.tar"));
}

TEST_F(ExportCommand, ToAnFtpServer)
{
    xrbtest::FtpServer server;
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + url, "--split-size=4096"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("/backup_2401011200.tgz\n/backup_2401011200.tgz1\n")) << r.out;
    size_t count = 0;
    expectPackedDump(joinPrinted(server.root(), r.out, &count));
    EXPECT_GT(count, 2u);

    // A refused login: the password is named nowhere, nothing is stored.
    env["DUMP_STORAGE_PASSWD"] = "wrong-password";
    const xrbtest::RunResult denied = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                           "--dump-file-specification=" + url + "other/"});
    EXPECT_NE(0, denied.exitCode);
    EXPECT_EQ(std::string::npos, (denied.out + denied.err).find("wrong-password")) << denied.out;
    EXPECT_FALSE(fs::exists(server.root() + "/other"));
}
