// Storages that refuse a connection or have no room, through the built
// binary: a server that allows one connection per address and refuses the
// next one at its greeting until it has let the previous one go is waited
// out, and named in its own words when it goes on refusing; a full disk is
// reported as such, with one exit code for an export and a copy, and is not
// sent again as if the connection had dropped.
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sample_dumps.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const char kArchive[] = "backup_2401011200.tgz";
const char kRefusal[] = "421 There are too many connections from your internet address.";

size_t Count(const std::vector<std::string>& commands, const std::string& verb)
{
    size_t count = 0;
    for (const std::string& command : commands)
        count += command.compare(0, verb.size() + 1, verb + " ") == 0;
    return count;
}

class StorageRefusals : public ::testing::Test {
protected:
    void SetUp() override
    {
        xrbtest::copySampleDumps(box);
        env = {{"DUMP_STORAGE_PASSWD", "secret"},
               {"DUMP_STORAGE_PASSWD_SRC", "secret"},
               {"DUMP_STORAGE_PASSWD_DST", "secret"}};
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return xrbtest::runXrbRas(args, env);
    }

    // The sample dump exported whole into a local directory; its path.
    std::string localArchive()
    {
        const xrbtest::RunResult exported =
            run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                 "--dump-file-specification=" + exchange.path() + "/"});
        EXPECT_EQ(0, exported.exitCode) << exported.out << exported.err;
        return exchange / kArchive;
    }

    std::vector<std::string> exportTo(const std::string& url)
    {
        return {"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                "--dump-file-specification=" + url + "/"};
    }

    xrbtest::Sandbox box;
    xrbtest::ScratchDir exchange;
    std::map<std::string, std::string> env;
};

} // namespace

// A few refused greetings are waited out; a server that goes on refusing is
// named in its own words, not as a stalled transfer.
TEST_F(StorageRefusals, ARefusedGreetingIsWaitedOutAndNamedWhenItPersists)
{
    const std::string archive = localArchive();
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "--export-file-as-file" : "--export-dump-as-file");
        xrbtest::FtpServerOptions options;
        options.refusedGreetings = 2;
        xrbtest::FtpServer server(options);
        const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port());
        const xrbtest::RunResult r = copy ? run({"--export-file-as-file", "--file-from=" + archive,
                                                 "--file-to=" + url + "/" + kArchive})
                                          : run(exportTo(url));
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        // An export signs anew; a copy is the archive itself.
        if (copy)
            EXPECT_EQ(xrbtest::readFile(archive), xrbtest::readFile(server.root() + "/" + kArchive));
        else
            EXPECT_TRUE(fs::exists(server.root() + "/" + kArchive));
    }

    xrbtest::FtpServerOptions options;
    options.refusedGreetings = 1000;
    xrbtest::FtpServer server(options);
    const xrbtest::RunResult r = run(exportTo("ftp://tester@127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(126, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find(std::string("The FTP server refused the connection: ") + kRefusal))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("bytes a second")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Timeout")) << r.out;
    EXPECT_TRUE(xrbtest::namesIn(server.root()).empty());
}

// vsftpd with one connection per address: a copy from it onto it closes the
// source's connection and opens the destination's at once, often before
// vsftpd has let the first one go.  Several copies in a row all succeed.
TEST_F(StorageRefusals, CopiesOnAServerOfOneConnectionPerAddressSucceedOneAfterAnother)
{
    if (!xrbtest::VsftpdServer::available())
        GTEST_SKIP() << "vsftpd needs root and /usr/sbin/vsftpd";
    const std::string archive = localArchive();
    xrbtest::VsftpdServer server(false, std::string(), "max_per_ip=1\n");
    fs::copy_file(archive, server.root() + "/" + kArchive);
    server.giveToAccount(server.root() + "/" + kArchive);
    env["DUMP_STORAGE_PASSWD_SRC"] = env["DUMP_STORAGE_PASSWD_DST"] = server.password();
    const std::string url = "ftp://" + server.user() + "@127.0.0.1:" + std::to_string(server.port());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("copy " + std::to_string(round));
        const std::string name = "copy" + std::to_string(round) + ".tgz";
        const xrbtest::RunResult r =
            run({"--export-file-as-file", "--file-from=" + url + "/" + kArchive, "--file-to=" + url + "/" + name});
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_EQ(xrbtest::readFile(archive), xrbtest::readFile(server.root() + "/" + name));
    }
}

// A server whose disk fills during the upload, in the replies servers give:
// an export and a copy both exit 126 with the server's words, send nothing
// again, and leave nothing of the archive.
TEST_F(StorageRefusals, AFullDiskIsReportedAsSuchAndNotSentAgain)
{
    const std::string archive = localArchive();
    struct Row {
        const char* reply;
        const char* said;
    };
    for (const Row& row : {Row{"452 Insufficient storage space.", "Not enough space on the FTP server: "},
                           Row{"552 Exceeded storage allocation.", "Not enough space on the FTP server: "},
                           Row{"451 Error during write to file: No space left on device",
                               "Not enough space on the FTP server: "},
                           Row{"451 Failure writing to local file.", "The FTP server could not store the upload: "}}) {
        for (const bool copy : {false, true}) {
            SCOPED_TRACE(std::string(row.reply) + (copy ? ", --export-file-as-file" : ", --export-dump-as-file"));
            xrbtest::FtpServerOptions options;
            options.diskRoom = 10000;
            options.diskFullReply = row.reply;
            xrbtest::FtpServer server(options);
            const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port());
            const xrbtest::RunResult r = copy ? run({"--export-file-as-file", "--file-from=" + archive,
                                                     "--file-to=" + url + "/" + kArchive})
                                              : run(exportTo(url));
            EXPECT_EQ(126, r.exitCode) << r.out << r.err;
            EXPECT_NE(std::string::npos, r.out.find(std::string(row.said) + row.reply)) << r.out;
            EXPECT_EQ(0u, Count(server.commands(), "APPE"));
            EXPECT_TRUE(xrbtest::namesIn(server.root()).empty());
        }
    }
}
