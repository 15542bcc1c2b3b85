// The transfer, import and check commands: their rules as tables, and runs
// of the built binary in a sandbox against the dumps directory and a real
// FTP server.
#include "frontend/commands_transfer.h"
#include "frontend/exit_codes.h"
#include "frontend/repository_options.h"

#include "tests/support/exception_text.h"
#include "tests/support/ftp_server.h"
#include "commons/exec_cmd.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <map>

using namespace orlax;
using xrbtest::readFile;

namespace {

// Each table row is split by one call. The cut falls at the last slash after the host, and the
// directory keeps the scheme's letter case, the user and the port as typed, without a trailing
// slash.
TEST(UploadTarget, SchemeAtTheStartAndAFileNameAfterTheHost)
{
    const struct {
        const char* target;
        const char* directory;
        const char* fileName;
    } good[] = {
        {"ftps://host/a/b.tar", "ftps://host/a", "b.tar"},
        {"ftp://user@host:2121/b.tar", "ftp://user@host:2121", "b.tar"},
        {"FTPS://host/x", "FTPS://host", "x"},
        {"ftps://a/x", "ftps://a", "x"},
        {"Ftp://h/dir/sub/name_1201010101.tar", "Ftp://h/dir/sub", "name_1201010101.tar"},
    };
    for (const auto& c : good) {
        std::string directory, fileName;
        SplitUploadTarget(c.target, directory, fileName);
        EXPECT_EQ(c.directory, directory) << c.target;
        EXPECT_EQ(c.fileName, fileName) << c.target;
    }

    const char* const notFtp[] = {"/var/dumps/b.tar", "local:/x/ftp://h/b.tar", "sftp://h/b.tar", "http://h/b.tar", ""};
    for (const char* target : notFtp) {
        std::string directory, fileName;
        EXPECT_EQ("Invalid destination file path. URL to FTP or FTPS expected",
                  xrbtest::messageOf([&] { SplitUploadTarget(target, directory, fileName); }))
            << target;
    }
    const char* const noName[] = {"ftps://host", "ftps://host/", "ftp://host/a/", "ftp:///b.tar"};
    for (const char* target : noName) {
        std::string directory, fileName;
        const std::string message = xrbtest::messageOf([&] { SplitUploadTarget(target, directory, fileName); });
        // Only the start of the message is compared, so the text after it may change freely.
        EXPECT_EQ(0u, message.find("Invalid destination file path. No file name")) << target << ": " << message;
    }
}

// Result codes 1, 3, 5 and 6 map to 110 plus the code, so 5 gives 115. The other non-zero codes in
// the table fall back to 1.
TEST(ImportStatus, ResultCodesAndRefusalsMapToExitStatuses)
{
    const struct {
        int code;
        int status;
        bool check;
    } cases[] = {{0, 0, true}, {1, 111, false}, {3, 113, true}, {5, 115, true}, {6, 116, true},
                 {2, 1, false}, {8, 1, false}, {-1, 1, false}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unset fails
        // the row.
        bool check = !c.check;
        EXPECT_EQ(c.status, ImportExitStatus(c.code, &check)) << c.code;
        EXPECT_EQ(c.check, check) << c.code;
    }
    // Exceptions have a mapping of their own: 2 gives 112 here, while result code 2 above gives 1.
    EXPECT_EQ(112, ImportExceptionStatus(2));
    EXPECT_EQ(113, ImportExceptionStatus(3));
    EXPECT_EQ(1, ImportExceptionStatus(4));
}

class TransferRun : public ::testing::Test {
protected:
    std::string sessionArg() const { return "--session-path=" + box.path("session"); }
    // Runs the binary with the storage password variables of env (the
    // runner hands no password variable of this process to a child).
    xrbtest::RunResult run(const std::vector<std::string>& args)
    {
        orlax::ExecCmd cmd(XRB_BINARY);
        cmd.addArg(sessionArg());
        for (const std::string& arg : args)
            cmd.addArg(arg);
        for (const auto& var : env)
            cmd.setEnv(var.first, var.second);
        xrbtest::RunResult result;
        // The exit code comes back as a value, so a test can check a failing run. Output is
        // collected only after the run has ended.
        result.exitCode = cmd.executeNoThrow();
        result.out = cmd.getStdout();
        result.err = cmd.getStderr();
        return result;
    }

    xrbtest::Sandbox box;
    // Built from box, so it must stay declared after it.
    xrbtest::Standins standins{box};
    // Applies to every later run in the same test; empty until a test fills it.
    std::map<std::string, std::string> env;
};

TEST_F(TransferRun, UploadFilePutsTheFileUnderItsNameInTheDirectoryAfterTheHost)
{
    xrbtest::FtpServer server;
    boost::filesystem::create_directories(server.root() + "/a");
    const std::string file = box.write("upload/b.tar", "archive bytes");
    env["DUMP_STORAGE_PASSWD"] = "secret";
    // The upper-case scheme takes the case-insensitive match through the whole binary. The URL
    // carries only the user; the password comes from env.
    const std::string host = "FTP://tester@127.0.0.1:" + std::to_string(server.port());

    auto uploaded = run({"--upload-file", "--file-from=" + file, "--file-to=" + host + "/a/b.tar"});
    EXPECT_EQ(0, uploaded.exitCode) << uploaded.out;
    EXPECT_EQ("archive bytes", readFile(server.root() + "/a/b.tar"));

    // A local destination is refused before anything is created, so even the parent directory must
    // stay absent.
    auto local = run({"--upload-file", "--file-from=" + file, "--file-to=" + box.path("elsewhere/b.tar")});
    EXPECT_EQ(1, local.exitCode);
    EXPECT_EQ("Invalid destination file path. URL to FTP or FTPS expected\n", local.out);
    EXPECT_FALSE(boost::filesystem::exists(box.path("elsewhere")));

    auto noName = run({"--upload-file", "--file-from=" + file, "--file-to=" + host + "/a/"});
    EXPECT_EQ(1, noName.exitCode);
    EXPECT_EQ(0u, noName.out.find("Invalid destination file path. No file name")) << noName.out;

    auto noSource = run({"--upload-file", "--file-to=" + host + "/a/c.tar"});
    EXPECT_EQ(1, noSource.exitCode);
    EXPECT_EQ("Missing option file-from\n", noSource.out);
}

TEST_F(TransferRun, ConvertLocalDumpConvertsInPlaceAndFailsOnAFailedStep)
{
    const std::string dump = "clients/c1/c1_info_2401011200.xml";
    // The run must rewrite this same file: the comment inside the element is gone afterwards and
    // the rest is unchanged.
    box.write("var/lib/orx/dumps/" + dump, "<migration-dump><!-- lift-steps: 2 --></migration-dump>\n");
    auto converted = run({"--convert-local-dump", "--dump-storage=" + box.dumpsDir(), "--dump-specification=" + dump});
    EXPECT_EQ(0, converted.exitCode) << converted.out;
    EXPECT_EQ("", converted.out);
    EXPECT_EQ("<migration-dump></migration-dump>\n", readFile(box.dumpsDir() + "/" + dump));

    // Answers "true" to --can-convert and exits with 4 on any other call, so the failure comes
    // from the conversion step and not from the question before it.
    box.write("usr/local/orx/bin/legacy10-lift",
              "#!/bin/sh\n[ \"$1\" = --can-convert ] && { printf true; exit 0; }\nexit 4\n", 0755);
    auto failed = run({"--convert-local-dump", "--dump-storage=" + box.dumpsDir(), "--dump-specification=" + dump});
    EXPECT_NE(0, failed.exitCode) << failed.out;

    // The directory clients/c1 exists and only the file is missing, which has its own exit code.
    auto missing = run({"--convert-local-dump", "--dump-storage=" + box.dumpsDir(),
                        "--dump-specification=clients/c1/none_info_2401011200.xml"});
    EXPECT_EQ(ExitRepositoryNotFound, missing.exitCode) << missing.out;
    auto noStorage = run({"--convert-local-dump", "--dump-specification=" + dump});
    EXPECT_EQ("Missing option dump-storage\n", noStorage.out);
}

} // namespace
