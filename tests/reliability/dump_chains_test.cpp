// Chains of packed dumps (a full dump and the increments built on it) on an
// FTP storage, deleted by the commands of the built binary: a deletion that
// the server stops half-way leaves a shorter chain, never an increment
// without its base, and a rotation takes a counted full dump with its
// increments even when one of its results is not OK.
#include "commons/process_liveness.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

namespace fs = boost::filesystem;

namespace {

const char kPassword[] = "pw-chains-5e1";

const std::string kFull = "2401011200";
const std::string kFirst = "2401011200_2401021200";
const std::string kSecond = "2401011200_2401031200";
const std::string kLater = "2401051200";
const std::string kLatest = "2401061200";

std::string Archive(const std::string& stamps) { return "backup_" + stamps + ".tar"; }

// The header of a server dump with the given stamps ("A" or "A_B") and
// stored results.
std::string Header(const std::string& stamps, const std::vector<std::string>& statuses)
{
    const std::string base = stamps.substr(0, 10);
    const bool increment = stamps.size() > 10;
    const std::string created = increment ? stamps.substr(11) : base;
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header>\n"
                       " <dump-info name=\"backup_info_" + stamps + ".xml\" fullname=\"backup_info_" + stamps +
                       ".xml\" isFull=\"" + (increment ? "false" : "true") + "\" creation-date=\"" + created +
                       "\" description=\"Nightly\" size=\"4096\" guid=\"00000000-0000-0000-0000-000000000001\""
                       " owner-guid=\"00000000-0000-0000-0000-000000000001\" owner-type=\"admin\""
                       " verification-string=\"5a3c9e\" encryption-type=\"none\" dump-original-version=\"12.0.18\""
                       " dump-format=\"panel\" content-included=\"true\" full-dump-full-name=\"backup_info_" + base +
                       ".xml\" full-dump-ts=\"" + base + "\" is-increment=\"" + (increment ? "true" : "false") +
                       "\" object-name=\"admin\">\n";
    for (const std::string& status : statuses)
        text += "  <dump-status status=\"" + status + "\"/>\n";
    return text + " </dump-info>\n</dump-header>\n";
}

class PackedChains : public ::testing::Test {
protected:
    std::unique_ptr<xrbtest::FtpServer> Start(xrbtest::FtpServerOptions options)
    {
        options.password = kPassword;
        return std::unique_ptr<xrbtest::FtpServer>(new xrbtest::FtpServer(options));
    }

    // A packed dump in the server's root: its header and an empty index.
    void Dump(const xrbtest::FtpServer& server, const std::string& stamps,
              const std::vector<std::string>& statuses = {"OK"})
    {
        xrbtest::ScratchDir staging;
        std::ofstream(staging.path() + "/dump-header") << Header(stamps, statuses);
        std::ofstream(staging.path() + "/dump-index");
        const std::string command = "tar --format=gnu -cf '" + server.root() + "/" + Archive(stamps) + "' -C '" +
                                    staging.path() + "' dump-header dump-index";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    // The dumps named by stamps whose archive is still on the server.
    static std::vector<std::string> Present(const xrbtest::FtpServer& server, const std::vector<std::string>& stamps)
    {
        std::vector<std::string> kept;
        for (const std::string& s : stamps) {
            if (fs::exists(server.root() + "/" + Archive(s)))
                kept.push_back(s);
        }
        return kept;
    }

    xrbtest::RunResult Run(const xrbtest::FtpServer& server, std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        args.push_back("--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/");
        return xrbtest::runXrbRasWithin(120, args, {{"DUMP_STORAGE_PASSWD", kPassword}});
    }

    xrbtest::Sandbox box;
};

std::string Describe(const xrbtest::RunResult& r) { return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err; }

} // namespace

// The server refuses to delete the first increment: the deletion of the
// chain and the rotation that takes it end with the server's refusal (an FTP
// failure), having deleted only the newer increment; the full dump and the
// increment that stayed still make a chain.
TEST_F(PackedChains, ADeletionStoppedHalfWayLeavesTheChainFromItsBase)
{
    const std::vector<std::vector<std::string>> commands = {
        {"--delete-exported-dump", "--dump-file-specification=" + Archive(kFull)},
        {"--rotate-dump", "--dump-specification=" + Archive(kLatest), "--dump-rotation=2",
         "--guid=00000000-0000-0000-0000-000000000001"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        xrbtest::FtpServerOptions options;
        options.refuseDelete = {Archive(kFirst)};
        auto server = Start(options);
        for (const std::string& stamps : {kFull, kFirst, kSecond, kLater, kLatest})
            Dump(*server, stamps);
        const xrbtest::RunResult r = Run(*server, args);
        EXPECT_EQ(126, r.exitCode) << Describe(r);
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << Describe(r);
        EXPECT_NE(std::string::npos, r.out.find("unable to delete file")) << Describe(r);
        EXPECT_EQ((std::vector<std::string>{kFull, kFirst, kLater, kLatest}),
                  Present(*server, {kFull, kFirst, kSecond, kLater, kLatest}))
            << Describe(r);
    }
}

// A full dump whose header records a failed signature check beside its OK
// counts as restorable: rotated away, it goes with its increments.  An older
// full dump with no OK result is neither counted nor deleted.
TEST_F(PackedChains, RotationTakesACountedFullDumpWithAFailedResultWithItsIncrements)
{
    auto server = Start(xrbtest::FtpServerOptions());
    const std::string unsound = "2312011200";
    Dump(*server, unsound, {"WRONG-FORMAT"});
    Dump(*server, kFull, {"OK", "SIGN-ERROR"});
    for (const std::string& stamps : {kFirst, kSecond, kLater, kLatest})
        Dump(*server, stamps);
    const xrbtest::RunResult r =
        Run(*server, {"--rotate-dump", "--dump-specification=" + Archive(kLatest), "--dump-rotation=2",
                      "--guid=00000000-0000-0000-0000-000000000001"});
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_EQ("", r.out);
    EXPECT_EQ((std::vector<std::string>{unsound, kLater, kLatest}),
              Present(*server, {unsound, kFull, kFirst, kSecond, kLater, kLatest}));
}

// An account that may not delete: a deletion or rotation ends with the
// server's refusal (an FTP failure, one line) whether the upload of its
// marker or the first deletion met it, every dump stays, and no marker is
// left (a read-only account, a dump the account may not remove) or, where
// the account cannot remove the marker either, the listing passes over it
// without counting it as a foreign file.
TEST_F(PackedChains, AnAccountThatMayNotDeleteRefusesTheDeletion)
{
    struct Account {
        const char* what;
        const char* permissions;
        bool refuseDump;
        bool markerStays;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"--delete-exported-dump", "--dump-file-specification=" + Archive(kLater)},
        {"--rotate-dump", "--dump-specification=" + Archive(kLatest), "--dump-rotation=1",
         "--guid=00000000-0000-0000-0000-000000000001"},
    };
    const Account accounts[] = {{"read-only", "elr", false, false},
                                {"no delete", "elrafmwMT", false, true},
                                {"dump refused", "elradfmwMT", true, false}};
    for (const Account& account : accounts) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(account.what) + " " + args[0]);
            xrbtest::FtpServerOptions options;
            options.permissions = account.permissions;
            if (account.refuseDump)
                options.refuseDelete = {Archive(kLater)};
            auto server = Start(options);
            Dump(*server, kLater);
            Dump(*server, kLatest);
            const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(server->root());
            const xrbtest::RunResult r = Run(*server, args);
            EXPECT_EQ(126, r.exitCode) << Describe(r);
            EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << Describe(r);
            std::map<std::string, std::string> after = xrbtest::regularFilesUnder(server->root());
            const size_t markers = std::count_if(after.begin(), after.end(), [](const auto& file) {
                return file.first.find(".deleting.") != std::string::npos;
            });
            EXPECT_EQ(account.markerStays ? 1u : 0u, markers);
            for (auto it = after.begin(); it != after.end();)
                it = it->first.find(".deleting.") != std::string::npos ? after.erase(it) : std::next(it);
            EXPECT_TRUE(before == after);
            const xrbtest::RunResult listed = Run(*server, {"--get-ftp-dump-list"});
            EXPECT_EQ(0, listed.exitCode) << Describe(listed);
            EXPECT_NE(std::string::npos, listed.out.find("skipped-files-count=\"0\"")) << listed.out;
        }
    }
}

// The marker a deletion on another host left a day ago is a stopped
// deletion's: the next deletion in the directory takes it away with the
// dump it deletes; a recent one stays, as its deletion may still run.
TEST_F(PackedChains, ADeletionTakesAwayAnotherHostsMarkerOnceItIsADayOld)
{
    const std::string own = orlax::OwnProcessMark();
    const std::string otherHost = (own[0] == '0' ? "1" : "0") + own.substr(1, 7) + ".4242.1700000000";
    for (const long age : {2L * 24 * 3600, 60L}) {
        SCOPED_TRACE(age);
        auto server = Start(xrbtest::FtpServerOptions());
        Dump(*server, kLater);
        Dump(*server, kLatest);
        const std::string marker = server->root() + "/." + Archive(kLater) + ".deleting." + otherHost;
        std::ofstream(marker) << "volumes";
        fs::last_write_time(marker, std::time(nullptr) - age);
        const xrbtest::RunResult r = Run(*server, {"--delete-exported-dump", "--dump-file-specification=" + Archive(kLatest)});
        EXPECT_EQ(0, r.exitCode) << Describe(r);
        EXPECT_EQ((std::vector<std::string>{kLater}), Present(*server, {kLater, kLatest}));
        EXPECT_EQ(age < 3600, fs::exists(marker));
    }
}
