// Storage passwords never leave the process: every command runs end to end
// with the passwords of its storages set to one marker, once in the clear
// against a plain FTP server with the marker also written into the storage
// strings as "user:marker@", once in the panel's encrypted form against an
// FTPS server.  Afterwards the marker, as it is and base64- or URL-encoded,
// is nowhere: not in what the commands printed, not in the text logs or the
// session directory, not in the arguments or environment the stand-in tools
// were called with, not in any file left in the sandbox or on the server.
#include "commons/syslib/cipher.h"
#include "frontend/exit_codes.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// '!' and '*' are escaped in URLs, so the URL-encoded form differs.
const std::string kMarker = "Mq7!Zr4*Kt9wX";

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const std::string kDomainDump = "domains/example.com/backup_example.com_info_2401021200.xml";
const std::string kIncrement = "domains/example.com/backup_example.com_info_2401021200_2401031200.xml";
const std::string kPacked = "backup_example.com_2401021200.tar";
const std::string kDomainGuid = "66666666-7777-8888-9999-000000000000";
// Seconds a command may take before it counts as hanging.
const int kPatience = 20;

std::string base64(const std::string& bytes)
{
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += digits[(bits >> count) & 63];
        }
    }
    if (count > 0)
        text += digits[(bits << (6 - count)) & 63];
    return text;
}

// The texts that give the marker away: itself, its URL escape, and the
// base64 characters that depend on the marker alone at each of the three
// alignments it may have inside a longer encoded text.
std::vector<std::string> Disguises(const std::string& marker)
{
    std::vector<std::string> forms = {marker};
    std::string escaped;
    for (unsigned char c : marker) {
        static const char* const hex = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            escaped += static_cast<char>(c);
        else
            escaped += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    forms.push_back(escaped);
    for (size_t lead = 0; lead < 3; ++lead) {
        const std::string encoded = base64(std::string(lead, '\0') + marker);
        const size_t first = (8 * lead + 5) / 6;
        const size_t last = (8 * (lead + marker.size()) - 6) / 6; // inclusive
        forms.push_back(encoded.substr(first, last - first + 1));
    }
    return forms;
}

std::string copyTree(const std::string& from, const std::string& to)
{
    fs::create_directories(to);
    const std::string command = "cp -R '" + from + "/.' '" + to + "/'";
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    return to;
}

struct Variant {
    const char* name;
    xrbtest::FtpTls tls;
    bool encrypted;          // the variables hold the panel's encrypted form
    bool passwordInStorage;  // storage strings carry "user:marker@"
};

class Secrets : public ::testing::TestWithParam<Variant> {
protected:
    Secrets() : server(serverOptions()) {}

    static xrbtest::FtpServerOptions serverOptions()
    {
        xrbtest::FtpServerOptions options;
        options.tls = GetParam().tls;
        options.password = kMarker;
        return options;
    }

    void SetUp() override
    {
        if (GetParam().tls != xrbtest::FtpTls::None)
            xrbtest::installTestCa();
        copyTree(kSample, box.dumpsDir());
        copyTree(kSample, server.root() + "/repo");
        fs::create_directories(server.root() + "/packed");
        fs::create_directories(server.root() + "/check");
        const std::string tar = "tar --format=gnu -cf '" + server.root() + "/packed/" + kPacked + "' -C '" + kSample +
                                "' " + kDomainDump + " domains/example.com/backup_example.com_vhost_2401021200.tgz";
        ASSERT_EQ(0, std::system(tar.c_str()));
        box.write("usr/local/orx/standin/record-environment", "");
        box.write("upload/payload.bin", "payload\n");
        box.write("diff/listing", "a\tf\t10\t100\troot\troot\t0644\n");

        std::string password = kMarker;
        if (GetParam().encrypted) {
            ASSERT_TRUE(orlax::crypt_init_default(nullptr));
            char* encrypted = orlax::crypt_encrypt(kMarker.c_str());
            orlax::crypt_release_default();
            ASSERT_NE(nullptr, encrypted);
            password = encrypted;
            free(encrypted);
        }
        for (const char* variable : {"DUMP_STORAGE_PASSWD", "DUMP_STORAGE_PASSWD_SRC", "DUMP_STORAGE_PASSWD_DST"})
            env[variable] = password;
        env["CUSTOM_LOG"] = box.path("custom.log");
    }

    // The storage string of a directory on the server.
    std::string storage(const std::string& dir) const
    {
        const std::string scheme = GetParam().tls == xrbtest::FtpTls::None ? "ftp://" : "ftps://";
        const std::string login = GetParam().passwordInStorage ? "tester:" + kMarker + "@" : "tester@";
        return scheme + login + "127.0.0.1:" + std::to_string(server.port()) + "/" + dir;
    }

    // Where the exports of packed dumps go: they open their destination in
    // active mode, which does not work over TLS with this machine's libcurl,
    // so the TLS run exports into the sandbox.
    std::string exportTarget(const std::string& dir) const
    {
        return GetParam().tls == xrbtest::FtpTls::None ? storage(dir) : box.path(dir);
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--session-path=" + box.path("session"), "--verbose", "--debug"});
        // Active mode over TLS does not work with this machine's libcurl.
        if (GetParam().tls != xrbtest::FtpTls::None)
            args.push_back("--use-ftp-passive-mode");
        return xrbtest::runXrbRasWithin(kPatience, args, env);
    }

    xrbtest::Sandbox box;
    xrbtest::FtpServer server;
    std::map<std::string, std::string> env;
};

// Runs xrb-ras in box with a fresh session and custom log, as a panel that
// asks for every line would (--verbose --debug); what both logs hold is
// returned in *logs.
xrbtest::RunResult runLogged(const xrbtest::Sandbox& box, const std::vector<std::string>& command,
                             const std::map<std::string, std::string>& env, std::string* logs)
{
    fs::remove_all(box.path("session"));
    fs::remove(box.path("custom.log"));
    std::vector<std::string> args = {"--session-path=" + box.path("session"), "--verbose", "--debug"};
    args.insert(args.end(), command.begin(), command.end());
    std::map<std::string, std::string> withLog = env;
    withLog["CUSTOM_LOG"] = box.path("custom.log");
    const xrbtest::RunResult r = xrbtest::runXrbRasWithin(kPatience, args, withLog);
    *logs = xrbtest::readFile(box.path("session/migration.log")) + xrbtest::readFile(box.path("custom.log"));
    return r;
}

} // namespace

TEST_P(Secrets, NoCommandLetsTheStoragePasswordOut)
{
    const std::string dumps = box.dumpsDir();
    // Every command of the help page, those that write last.
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"--get-dump-list"},
        {"--get-dump-info", "--dump-file-specification=" + kDomainDump},
        {"--get-dump-info", "--dump-storage=" + storage("repo"), "--dump-file-specification=" + kIncrement},
        {"--get-dump-extended-info=" + dumps + "/clients/john/backup_john_info_2401011200.xml"},
        {"--get-dumps-storage-credentials"},
        {"--get-domain-dumps-disc-usage", "--domain-guid=" + kDomainGuid},
        {"--check-dump", "--dump-file-specification=" + dumps + "/" + kDomainDump},
        {"--get-ftp-dump-list", "--dump-storage=" + storage("packed")},
        {"--get-ftp-dump-list", "--dump-storage=" + storage("packed"), "--lightweight-mode"},
        {"--get-ftp-dump-info", "--dump-storage=" + storage("packed"), "--dump-file-specification=" + kPacked},
        {"--get-ftp-dump-info", "--dump-storage=" + storage("repo"), "--dump-file-specification=" + kIncrement},
        // A packed dump named by its whole storage string, and not found.
        {"--get-ftp-dump-info", "--dump-storage=" + storage(""),
         "--dump-file-specification=" + storage("packed/backup_missing_2401011200.tar")},
        {"--get-backup-node-dump-list", "--dump-storage=" + storage("repo"), "--type=domain", "--name=example.com"},
        {"--get-dump-content-list", "--dump-storage=" + storage("repo"), "--content-type=webcontent",
         "--dump-specification=" + kDomainDump},
        {"--get-incremental-base", "--dump-storage=" + storage("repo"), "--dump-prefix=backup_example.com_",
         "--type=domain", "--name=example.com", "--guid=" + kDomainGuid},
        {"--extract-index", "--dump-storage=" + storage("packed"), "--dump-file-specification=" + kPacked,
         "--out-dir=" + box.path("index-out")},
        {"--sync-cache", "--dump-storage=" + storage("repo"), "--type=domain", "--name=example.com",
         "--update-modification-time"},
        {"--check-repository", "--dump-storage=" + storage("check")},
        {"--get-diff", "--listing-file=" + box.path("diff/listing"),
         "--backup-file=" + storage("repo/clients/john/backup_john_user-data_2401051200.tgz"),
         "--changes-file=" + box.path("diff/changes"), "--index-file=" + box.path("diff/index.gz"),
         "--dependencies-file=" + box.path("diff/dependencies")},
        {"--upload-file", "--file-from=" + box.path("upload/payload.bin"), "--file-to=" + storage("uploads/payload.bin")},
        {"--export-dump-as-file", "--dump-specification=" + kDomainDump, "--dump-file-specification=" + storage("exported/")},
        {"--export-file-as-file", "--file-from=" + storage("packed/" + kPacked), "--file-to=" + exportTarget("copies/" + kPacked)},
        {"--get-child-dumps", "--dump-specification=backup_info_2401011200.xml",
         "--dst-dump-storage=" + exportTarget("children/")},
        {"--import-file-as-dump", "--dump-file-specification=" + storage("packed/" + kPacked)},
        {"--clear-dump-content-index", "--dump-storage=" + storage("repo"), "--dump-file-specification=" + kDomainDump},
        {"--convert-local-dump", "--dump-storage=" + dumps, "--dump-specification=" + kIncrement},
        {"--delete-exported-dump", "--dump-storage=" + storage("packed"), "--dump-file-specification=" + kPacked},
        {"--rotate-dump", "--dump-storage=" + storage("repo"), "--dump-specification=" + kDomainDump,
         "--dump-rotation=1", "--guid=" + kDomainGuid},
        {"--delete-dump", "--dump-storage=" + storage("repo"), "--dump-specification=" + kIncrement},
        {"--delete-dump", "--dump-specification=" + kIncrement},
    };

    const std::vector<std::string> disguises = Disguises(kMarker);
    auto expectNoMarker = [&](const std::string& where, const std::string& text) {
        for (const std::string& form : disguises)
            EXPECT_EQ(std::string::npos, text.find(form)) << "'" << form << "' in " << where << ":\n" << text;
    };
    bool loggedIn = false;
    for (const std::vector<std::string>& args : commands) {
        const xrbtest::RunResult r = run(args);
        EXPECT_NE(xrbtest::kTimedOut, r.exitCode) << args[0] << " hangs";
        expectNoMarker("the output of " + args[0], r.out);
        expectNoMarker("the errors of " + args[0], r.err);
        loggedIn = loggedIn || (args[0] == "--get-ftp-dump-list" && r.exitCode == 0);
    }
    // The runs did reach the server with the password.
    EXPECT_TRUE(loggedIn);

    const auto sandboxFiles = xrbtest::regularFilesUnder(box.root());
    EXPECT_TRUE(sandboxFiles.count("session/migration.log"));
    EXPECT_TRUE(sandboxFiles.count("custom.log"));
    EXPECT_TRUE(sandboxFiles.count("usr/local/orx/standin/schemacheck.environment"));
    for (const auto& file : sandboxFiles)
        expectNoMarker(file.first, file.second);
    for (const auto& file : xrbtest::regularFilesUnder(server.root()))
        expectNoMarker("the server's " + file.first, file.second);
}

INSTANTIATE_TEST_SUITE_P(Passwords, Secrets,
                         ::testing::Values(Variant{"PlainInStorageStrings", xrbtest::FtpTls::None, false, true},
                                           Variant{"EncryptedOverTls", xrbtest::FtpTls::Explicit, true, false}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Storage strings whose password part is malformed: a '/', a blank or several
// '@' in it.  Whatever the shape, no piece of that password reaches the
// output, the session log or the custom log; a string whose server cannot be
// told from its password is refused without being repeated.
TEST(MalformedStorageStrings, NoPieceOfThePasswordIsShown)
{
    const std::string pieceA = "Qx3Vb8";
    const std::string pieceB = "Wn5Hp2";
    xrbtest::FtpServerOptions options;
    options.password = "server-secret";
    xrbtest::FtpServer server(options);
    xrbtest::Sandbox box;
    fs::create_directories(server.root() + "/packed");
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(server.port()) + "/packed";

    const struct {
        const char* label;
        std::string password;
        bool refused;
    } cases[] = {
        {"slash", pieceA + "/" + pieceB, true},
        {"blank", pieceA + " " + pieceB, false},
        {"several at signs", pieceA + "@" + pieceB, false},
        {"at sign and slash", pieceA + "@/" + pieceB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string storage = "ftp://tester:" + c.password + "@" + hostAndPath;
        std::string logs;
        const xrbtest::RunResult r = runLogged(box, {"--get-ftp-dump-list", "--dump-storage=" + storage},
                                               {{"DUMP_STORAGE_PASSWD", "server-secret"}}, &logs);
        EXPECT_EQ(c.refused ? 1 : 0, r.exitCode) << r.out;
        const std::string sessionLog = xrbtest::readFile(box.path("session/migration.log"));
        const std::string customLog = xrbtest::readFile(box.path("custom.log"));
        EXPECT_NE(std::string::npos, sessionLog.find("started")) << sessionLog;
        EXPECT_NE(std::string::npos, customLog.find("started")) << customLog;
        if (c.refused) {
            EXPECT_EQ(0u, r.out.find("Repository error: the storage string cannot be parsed")) << r.out;
        }
        for (const std::string& piece : {pieceA, pieceB}) {
            EXPECT_EQ(std::string::npos, r.out.find(piece)) << r.out;
            EXPECT_EQ(std::string::npos, r.err.find(piece)) << r.err;
            EXPECT_EQ(std::string::npos, sessionLog.find(piece)) << sessionLog;
            EXPECT_EQ(std::string::npos, customLog.find(piece)) << customLog;
        }
    }
}

// A server that echoes the password: in the 530 that refuses it, or in every
// reply after the login (the PWD reply, the 550 that refuses a change into a
// missing directory, the replies of a listing and a download, the reply that
// says a listing was cut short, which the failure quotes).  With and without
// the protocol trace, the password shows in nothing the run prints or
// writes, and each run ends with the exit code of what happened.
TEST(EchoingServers, NoReplyLetsThePasswordOut)
{
    const std::string password = "Ech0-Pw-5k2v";
    const struct {
        const char* mode;
        std::string dir;
        const char* hostileList;
        int exitCode;
    } cases[] = {
        {"refuse-pass", "packed", "", 121},
        {"every-reply", "packed", "", 0},
        {"every-reply", "missing", "", 0},
        {"every-reply", "packed", "truncated", orlax::ExitOtherFtpError},
    };
    for (const auto& c : cases) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + " " + c.dir + " " + c.hostileList + (debug ? " with the trace" : ""));
            xrbtest::FtpServerOptions options;
            options.password = password;
            options.echoPassword = c.mode;
            options.hostileList = c.hostileList;
            xrbtest::FtpServer server(options);
            xrbtest::Sandbox box;
            fs::create_directories(server.root() + "/packed");
            const std::string tar = "tar --format=gnu -cf '" + server.root() + "/packed/" + kPacked + "' -C '" +
                                    kSample + "' " + kDomainDump;
            ASSERT_EQ(0, std::system(tar.c_str()));
            std::vector<std::string> args = {"--session-path=" + box.path("session"), "--get-ftp-dump-list",
                                             "--dump-storage=ftp://tester@127.0.0.1:" +
                                                 std::to_string(server.port()) + "/" + c.dir,
                                             "--use-ftp-passive-mode"};
            if (debug)
                args.insert(args.begin() + 1, {"--verbose", "--debug"});
            const xrbtest::RunResult r = xrbtest::runXrbRasWithin(
                kPatience, args, {{"DUMP_STORAGE_PASSWD", password}, {"CUSTOM_LOG", box.path("custom.log")}});
            EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
            if (c.exitCode != 0) {
                EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
            }
            // The line quotes the server's reply, password hidden.
            if (std::string(c.hostileList) == "truncated") {
                EXPECT_NE(std::string::npos, r.out.find("[***] Output truncated")) << r.out;
            }
            for (const std::string& form : Disguises(password)) {
                EXPECT_EQ(std::string::npos, r.out.find(form)) << r.out;
                EXPECT_EQ(std::string::npos, r.err.find(form)) << r.err;
            }
            const auto files = xrbtest::regularFilesUnder(box.root());
            EXPECT_TRUE(files.count("session/migration.log"));
            for (const auto& file : files) {
                for (const std::string& form : Disguises(password))
                    EXPECT_EQ(std::string::npos, file.second.find(form)) << file.first << ":\n" << file.second;
            }
            // The replies did echo it, where the trace shows them.
            if (debug && std::string(c.mode) == "every-reply") {
                EXPECT_NE(std::string::npos, files.at("session/migration.log").find("[***]"));
            }
        }
    }
}

// Every command that opens a second storage, given one whose password holds
// a '/': the storage is refused with one line, and no piece of the password
// reaches the output or a log.
TEST(MalformedStorageStrings, NoSecondStorageShowsAPasswordWithASlash)
{
    const std::string pieceA = "Gv7Rt2";
    const std::string pieceB = "Lm4Yq9";
    xrbtest::FtpServerOptions options;
    options.password = "server-secret";
    xrbtest::FtpServer server(options);
    xrbtest::Sandbox box;
    copyTree(kSample, box.dumpsDir());
    fs::create_directories(server.root() + "/packed");
    const std::string tar = "tar --format=gnu -cf '" + server.root() + "/packed/" + kPacked + "' -C '" + kSample +
                            "' " + kDomainDump;
    ASSERT_EQ(0, std::system(tar.c_str()));
    box.write("upload/payload.bin", "payload\n");
    const std::string good = "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string bad = "ftp://tester:" + pieceA + "/" + pieceB + "@127.0.0.1:" + std::to_string(server.port()) + "/";

    const std::vector<std::vector<std::string>> commands = {
        {"--export-dump-as-file", "--dump-specification=" + kDomainDump, "--dump-file-specification=" + bad + "out/"},
        {"--upload-file", "--file-from=" + box.path("upload/payload.bin"), "--file-to=" + bad + "out/payload.bin"},
        {"--export-file-as-file", "--file-from=" + bad + "packed/" + kPacked, "--file-to=" + good + "out/" + kPacked},
        {"--export-file-as-file", "--file-from=" + good + "packed/" + kPacked, "--file-to=" + bad + "out/" + kPacked},
        {"--get-child-dumps", "--dump-specification=backup_info_2401011200.xml", "--dst-dump-storage=" + bad + "out/"},
        {"--import-file-as-dump", "--dump-file-specification=" + bad + "packed/" + kPacked},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command.back());
        std::vector<std::string> args = {"--use-ftp-passive-mode"};
        args.insert(args.end(), command.begin(), command.end());
        std::string logs;
        const xrbtest::RunResult r =
            runLogged(box, args,
                      {{"DUMP_STORAGE_PASSWD", "server-secret"}, {"DUMP_STORAGE_PASSWD_SRC", "server-secret"},
                       {"DUMP_STORAGE_PASSWD_DST", "server-secret"}},
                      &logs);
        EXPECT_EQ(1, r.exitCode) << r.out;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("the storage string cannot be parsed")) << r.out;
        for (const std::string& piece : {pieceA, pieceB}) {
            EXPECT_EQ(std::string::npos, r.out.find(piece)) << r.out;
            EXPECT_EQ(std::string::npos, r.err.find(piece)) << r.err;
            EXPECT_EQ(std::string::npos, logs.find(piece)) << logs;
        }
    }
    EXPECT_FALSE(fs::exists(server.root() + "/out"));
}
