// The commands of the built binary against FTP servers that misbehave: one
// connection per address, silence after 150, an endless download, uploads
// kept half or refused.  Every run ends within its bound, with the exit code
// and one clear line, no partial file left behind and no password shown.
#include "commons/process_liveness.h"
#include "commons/string_utils.h"
#include "frontend/exit_codes.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <random>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kPassword[] = "s3cret-Pw";

std::string header(const std::string& stamp)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header>\n"
           " <dump-info name=\"backup_info_" + stamp + ".xml\" fullname=\"backup_info_" + stamp +
           ".xml\" isFull=\"true\" creation-date=\"" + stamp +
           "\" description=\"Nightly\" size=\"4096\" guid=\"00000000-0000-0000-0000-000000000001\""
           " owner-guid=\"00000000-0000-0000-0000-000000000001\" owner-type=\"admin\" verification-string=\"5a3c9e\""
           " encryption-type=\"none\" dump-original-version=\"12.0.18\" dump-format=\"panel\""
           " content-included=\"true\" full-dump-full-name=\"backup_info_" + stamp + ".xml\" full-dump-ts=\"" + stamp +
           "\" is-increment=\"false\" object-name=\"admin\">\n  <dump-status status=\"OK\"/>\n </dump-info>\n"
           "</dump-header>\n";
}

void writeBytes(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

size_t countText(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FtpHostileCommands : public ::testing::Test {
protected:
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        env.emplace("DUMP_STORAGE_PASSWD", kPassword);
        env.emplace("DUMP_STORAGE_PASSWD_DST", kPassword);
        env.emplace("DUMP_STORAGE_PASSWD_SRC", kPassword);
        env.emplace("XRB_FTP_NO_PROGRESS_SECONDS", "2");
        return runXrbRasWithin(90, args, env);
    }
    std::unique_ptr<FtpServer> start(FtpServerOptions options)
    {
        options.password = kPassword;
        return std::unique_ptr<FtpServer>(new FtpServer(options));
    }
    static std::string storage(const FtpServer& server, const std::string& path = "")
    {
        return std::string(server.options().tls == FtpTls::None ? "ftp" : "ftps") + "://tester@127.0.0.1:" +
               std::to_string(server.port()) + "/" + path;
    }
    // Nothing the run printed or logged shows the password.
    void expectNoPassword(const RunResult& r)
    {
        EXPECT_EQ(std::string::npos, r.out.find(kPassword));
        EXPECT_EQ(std::string::npos, r.err.find(kPassword));
        if (fs::exists(box.path("session")))
            for (fs::recursive_directory_iterator it(box.path("session")), end; it != end; ++it) {
                if (!fs::is_regular_file(it->path()))
                    continue;
                std::ifstream in(it->path().string());
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(std::string::npos, text.find(kPassword)) << it->path();
            }
    }
    // Files left in the sandbox's temporary directory.
    std::vector<std::string> leftInTmp()
    {
        std::vector<std::string> names;
        if (fs::exists(box.tmpDir()))
            for (fs::recursive_directory_iterator it(box.tmpDir()), end; it != end; ++it)
                if (fs::is_regular_file(it->path()))
                    names.push_back(it->path().string());
        return names;
    }

    // A domain dump in the dumps directory, for the exports.
    void makeDump()
    {
        writeAt(box.dumpsDir(), kDump, DomainDescriptor("a.test", ""));
        writeAt(box.dumpsDir(), "domains/a.test/content/backup_vhost_2401011200.tgz",
                archivetest::randomBytes(300 * 1024, 7));
        writeAt(box.dumpsDir(), "domains/a.test/.discovered/backup_info_2401011200/props",
                "GUID_d-a\ndump_full\nobjectid_a.test\nowner_\nownertype_\nsize_307200");
    }
    RunResult exportTo(const FtpServer& server)
    {
        return run({"--export-dump-as-file", std::string("--dump-specification=") + kDump,
                    "--dump-file-specification=" + storage(server), "--use-ftp-passive-mode"});
    }
    // Files the server holds, below its root.
    static std::vector<std::string> filesOn(const FtpServer& server)
    {
        std::vector<std::string> names;
        for (fs::recursive_directory_iterator it(server.root()), end; it != end; ++it)
            if (fs::is_regular_file(it->path()))
                names.push_back(it->path().filename().string());
        return names;
    }
    // A failed run: the exit code and one line on standard output.
    static void expectOneLineFailure(const RunResult& r, int exitCode, const std::string& text)
    {
        EXPECT_EQ(exitCode, r.exitCode) << r.out;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(text)) << r.out;
    }

    static constexpr const char* kDump = "domains/a.test/backup_info_2401011200.xml";
    Sandbox box;
};

} // namespace

// A server that answers 150 and then sends nothing: the listing ends after
// the no-progress time with the exit code of an FTP failure.
TEST_F(FtpHostileCommands, ASilentServerEndsTheCommandAfterTheNoProgressTime)
{
    FtpServerOptions options;
    options.stallAfter150 = true;
    auto server = start(options);
    const RunResult r = run({"--get-ftp-dump-list", "--dump-storage=" + storage(*server), "--use-ftp-passive-mode"});
    ASSERT_NE(kTimedOut, r.exitCode);
    expectOneLineFailure(r, orlax::ExitOtherFtpError, "moved for 2 seconds");
    expectNoPassword(r);
}

// A server that sends two bytes a second, which libcurl's own floor of one
// byte takes for progress: a listing that drips without end, a download and
// the replies on the control connection that drip end after the no-progress
// time as a time-out, with the exit code of an FTP failure.
TEST_F(FtpHostileCommands, ADrippingServerEndsTheCommandAfterTheNoProgressTime)
{
    FtpServerOptions listing;
    listing.dripListBytesPerSecond = 2;
    FtpServerOptions download;
    download.dripDownloadBytesPerSecond = 2;
    FtpServerOptions replies;
    replies.dripRepliesBytesPerSecond = 2;
    for (const FtpServerOptions& options : {listing, download, replies}) {
        const bool dripsListing = options.dripDownloadBytesPerSecond == 0;
        SCOPED_TRACE(options.dripListBytesPerSecond ? "listing"
                     : dripsListing                 ? "replies"
                                                    : "download");
        auto server = start(options);
        fs::create_directories(server->root() + "/packed");
        writeBytes(server->root() + "/packed/backup_info_2401011200.tar", 64 * 1024, 3);
        const RunResult r =
            dripsListing ? run({"--get-ftp-dump-list", "--dump-storage=" + storage(*server, "packed"),
                                "--use-ftp-passive-mode"})
                         : run({"--export-file-as-file", "--file-from=" + storage(*server, "packed/backup_info_2401011200.tar"),
                                "--file-to=" + box.path("copies/backup_info_2401011200.tar"), "--use-ftp-passive-mode"});
        ASSERT_NE(kTimedOut, r.exitCode);
        expectOneLineFailure(r, orlax::ExitOtherFtpError, "Less than 1024 bytes a second moved for 2 seconds");
        EXPECT_FALSE(fs::exists(box.path("copies/backup_info_2401011200.tar")));
        expectNoPassword(r);
    }
}

// A server that keeps half of each upload and answers 226: the export fails
// as a transfer failure (as a copy does) and leaves no volume on the server.
TEST_F(FtpHostileCommands, AnUploadStoredShortFailsTheExport)
{
    makeDump();
    FtpServerOptions options;
    options.keepHalf = true;
    auto server = start(options);
    const RunResult r = exportTo(*server);
    expectOneLineFailure(r, orlax::ExitOtherFtpError, "The FTP server stored ");
    EXPECT_TRUE(filesOn(*server).empty()) << filesOn(*server).front();
    expectNoPassword(r);
}

// A server that refuses to store the archive (553): the export says that the
// data could not be saved and names the log.
TEST_F(FtpHostileCommands, ARefusedUploadIsAFailedSave)
{
    makeDump();
    FtpServerOptions options;
    options.refuseStor = true;
    auto server = start(options);
    const RunResult r = exportTo(*server);
    expectOneLineFailure(r, 1, "Unable to save data to an archive. Check whether the target directory is accessible "
                               "for writing. For more information, see the log file (");
    EXPECT_EQ(std::string::npos, r.out.find("Curl error")) << r.out;
    EXPECT_TRUE(filesOn(*server).empty());
    expectNoPassword(r);
}

// Six packed dumps whose headers are read with a few bytes of each archive,
// on a server that allows one connection per address: every dump is listed
// in full, over one login, on FTP and on FTPS.
TEST_F(FtpHostileCommands, PackedListingUsesOneLoginAgainstAConnectionLimitOfOne)
{
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "FTPS" : "FTP");
    FtpServerOptions options;
    options.maxConsPerIp = 1;
    if (tls) {
        installTestCa();
        options.tls = FtpTls::Explicit;
    }
    auto server = start(options);
    ScratchDir staging;
    const int kDumps = 6;
    for (int i = 1; i <= kDumps; ++i) {
        const std::string stamp = "240101" + std::to_string(10 + i) + "00";
        std::ofstream(staging.path() + "/dump-header") << header(stamp);
        std::ofstream(staging.path() + "/dump-index");
        writeBytes(staging.path() + "/content.bin", 3 << 20, i);
        const std::string command = "tar --format=gnu -cf '" + server->root() + "/backup_" + stamp + ".tar' -C '" +
                                    staging.path() + "' dump-header dump-index content.bin";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    const RunResult r = run({"--get-ftp-dump-list", "--dump-storage=" + storage(*server), "--use-ftp-passive-mode"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ(static_cast<size_t>(kDumps), countText(r.out, "description=\"Nightly\"")) << r.out;
    EXPECT_EQ(1u, countPrefix(server->commands(), "USER ")) << r.out;
    expectNoPassword(r);
  }
}

// A copy of a packed dump to FTP is uploaded under a passing name and takes
// the place of an earlier file of the name only once whole; a server that
// will not rename onto a file gets the earlier file removed first.  Either
// way the copy is uploaded once, and is whole and alone in its directory,
// also on a server that lets an address hold one connection only.  An
// account that may not rename (as an empty file tells first) could have the
// copy written only over the earlier file: the copy is refused before any
// of it is uploaded, and the earlier file stays.
TEST_F(FtpHostileCommands, ACopyToFtpTakesItsNameOnlyOnceWhole)
{
    struct Case {
        const char* name;
        std::string permissions;
        bool refuseRenameOntoFile;
        size_t uploads;
        int maxConsPerIp;
    };
    const std::vector<Case> cases = {{"renaming", "elradfmwMT", false, 1, 0},
                                     {"without rename", "elradmwMT", false, 0, 0},
                                     {"refusing rename onto a file", "elradfmwMT", true, 1, 0},
                                     {"one connection per address", "elradfmwMT", false, 1, 1}};
    auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpServerOptions options;
        options.permissions = c.permissions;
        options.refuseRenameOntoFile = c.refuseRenameOntoFile;
        options.maxConsPerIp = c.maxConsPerIp;
        auto server = start(options);
        fs::create_directories(server->root() + "/packed");
        fs::create_directories(server->root() + "/copies");
        writeBytes(server->root() + "/packed/backup_2401011200.tar", 300000, 5);
        writeBytes(server->root() + "/copies/backup_2401011200.tar", 1000, 6);
        const std::string earlier = bytesOf(server->root() + "/copies/backup_2401011200.tar");
        const RunResult r =
            run({"--export-file-as-file", "--file-from=" + storage(*server, "packed/backup_2401011200.tar"),
                 "--file-to=" + storage(*server, "copies/backup_2401011200.tar"), "--use-ftp-passive-mode"});
        EXPECT_EQ(c.uploads == 0, r.exitCode != 0) << r.out;
        EXPECT_TRUE((c.uploads == 0 ? earlier : bytesOf(server->root() + "/packed/backup_2401011200.tar")) ==
                    bytesOf(server->root() + "/copies/backup_2401011200.tar"));
        std::vector<std::string> left;
        for (fs::directory_iterator it(server->root() + "/copies"), end; it != end; ++it)
            left.push_back(it->path().filename().string());
        EXPECT_EQ(std::vector<std::string>{"backup_2401011200.tar"}, left);
        std::vector<std::string> uploads;
        for (const std::string& command : server->commands())
            if (command.compare(0, 5, "STOR ") == 0 && !orlax::EndsWith(command, "-probe") &&
                command.find(".deleting.") == std::string::npos)
                uploads.push_back(command);
        ASSERT_EQ(c.uploads, uploads.size()) << r.out;
        if (c.uploads == 0)
            continue;
        EXPECT_EQ(c.permissions.find('f') != std::string::npos,
                  uploads.front().find(".backup_2401011200.tar.part.") != std::string::npos)
            << uploads.front();
        expectNoPassword(r);
    }
}

// A deletion marker whose process this host cannot judge (another host's,
// or one whose start could not be read) holds the name it marks while it is
// recent; a day later it is taken for a stopped deletion: the copy takes it
// over, places itself and leaves no marker.
TEST_F(FtpHostileCommands, AMarkerThatCannotBeJudgedHoldsItsNameOnlyForADay)
{
    const std::string own = orlax::OwnProcessMark();
    const std::string otherHost = (own[0] == '0' ? "1" : "0") + own.substr(1, 7) + ".4242.1700000000";
    const std::string unknownStart = own.substr(0, 8) + ".1.-1";
    struct Case {
        std::string mark;
        long age;
        bool copied;
    };
    const std::vector<Case> cases = {{otherHost, 2 * 24 * 3600, true},
                                     {unknownStart, 2 * 24 * 3600, true},
                                     {otherHost, 60, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark + " written " + std::to_string(c.age) + " s ago");
        auto server = start(FtpServerOptions());
        fs::create_directories(server->root() + "/packed");
        fs::create_directories(server->root() + "/copies");
        writeBytes(server->root() + "/packed/backup_2401011200.tar", 30000, 5);
        const std::string marker = server->root() + "/copies/.backup_2401011200.tar.deleting." + c.mark;
        std::ofstream(marker) << "volumes";
        fs::last_write_time(marker, std::time(nullptr) - c.age);
        const RunResult r =
            run({"--export-file-as-file", "--file-from=" + storage(*server, "packed/backup_2401011200.tar"),
                 "--file-to=" + storage(*server, "copies/backup_2401011200.tar"), "--use-ftp-passive-mode"});
        std::vector<std::string> left;
        for (fs::directory_iterator it(server->root() + "/copies"), end; it != end; ++it)
            left.push_back(it->path().filename().string());
        if (c.copied) {
            EXPECT_EQ(0, r.exitCode) << r.out;
            EXPECT_EQ(std::vector<std::string>{"backup_2401011200.tar"}, left);
        } else {
            EXPECT_NE(0, r.exitCode) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("is being deleted by another process")) << r.out;
            EXPECT_EQ(std::vector<std::string>{fs::path(marker).filename().string()}, left);
        }
    }
}

// --use-ftp-passive-mode reaches the destination that --export-file-as-file
// opens from its storage string (and the exports of --get-child-dumps, which
// go the same way): no PORT command reaches the server.
TEST_F(FtpHostileCommands, ThePassiveFlagReachesTheExportDestination)
{
    auto server = start(FtpServerOptions());
    fs::create_directories(server->root() + "/packed");
    writeBytes(server->root() + "/packed/backup_2401011200.tar", 20000, 3);
    const RunResult r = run({"--export-file-as-file", "--file-from=" + storage(*server, "packed/backup_2401011200.tar"),
                             "--file-to=" + storage(*server, "copies/backup_2401011200.tar"), "--use-ftp-passive-mode"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_TRUE(fs::exists(server->root() + "/copies/backup_2401011200.tar"));
    EXPECT_EQ(0u, countPrefix(server->commands(), "PORT")) << r.out;
    EXPECT_LT(0u, countPrefix(server->commands(), "PASV"));
}
