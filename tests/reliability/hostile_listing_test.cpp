// A storage server whose listings or whose connection are hostile: endless
// lines and endless entries, directories nested without end, a listing the
// server cut short, a refused "LIST -a", a server that lists with MLSD only,
// lines no form can read, a wrong password, a refused port, a host that does
// not resolve, a server that never greets.  Every command ends within its
// bound, with its memory bounded, with the exit code of what went
// wrong and one clear line, never the password, and loses nothing.
#include "frontend/exit_codes.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const char kPassword[] = "pw-9f3a1c";
const char kArchive[] = "backup_example.com_2401021200.tar";
const char kDescriptor[] = "domains/example.com/backup_example.com_info_2401021200.xml";
// The program's own footprint (libraries, libcurl's resolver thread) with
// 256 MiB on top: a listing that grew past its bounds would fail here.
const unsigned kMemoryMiB = 384;

std::string Storage(int port, const std::string& host = "127.0.0.1")
{
    return "ftp://tester@" + host + ":" + std::to_string(port) + "/";
}

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::string Describe(const xrbtest::RunResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

class HostileStorage : public ::testing::Test {
protected:
    // A server with the sample dumps and one dump packed in two volumes.
    std::unique_ptr<xrbtest::FtpServer> Start(xrbtest::FtpServerOptions options)
    {
        if (options.password == xrbtest::FtpServerOptions().password)
            options.password = kPassword;
        std::unique_ptr<xrbtest::FtpServer> server(new xrbtest::FtpServer(options));
        const std::string root = server->root();
        EXPECT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + root + "/'").c_str()));
        fs::create_directories(root + "/packed");
        const std::string archive = root + "/packed/" + kArchive;
        const std::string pack = "tar --format=gnu -cf '" + archive + "' -C '" + kSample + "' " + kDescriptor +
                                 " domains/example.com/backup_example.com_vhost_2401021200.tgz && split -a 1 -d -b "
                                 "6144 '" + archive + "' '" + archive + "' && mv '" + archive + "0' '" + archive + "'";
        EXPECT_EQ(0, std::system(pack.c_str()));
        return server;
    }

    xrbtest::RunResult Run(std::vector<std::string> args, int seconds = 60)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return xrbtest::runXrbRasWithin(seconds, kMemoryMiB, args, {{"DUMP_STORAGE_PASSWD", kPassword}});
    }

    // A failure: within its bound, one line holding what, no password.
    void ExpectFailure(const xrbtest::RunResult& r, int exitCode, const std::string& what, const std::string& where)
    {
        EXPECT_EQ(exitCode, r.exitCode) << where << ": " << Describe(r);
        EXPECT_EQ(1u, Lines(r.out)) << where << ": " << Describe(r);
        EXPECT_NE(std::string::npos, r.out.find(what)) << where << ": " << Describe(r);
        EXPECT_EQ(std::string::npos, (r.out + r.err).find(kPassword)) << where;
    }

    xrbtest::Sandbox box;
};

struct ListingCase {
    const char* mode;
    const char* what; // in the line printed
};

} // namespace

// Listings that cannot be used end the listing command with exit 126 and a
// line that says why, within the memory bound.
TEST_F(HostileStorage, UnusableListingsFailClearly)
{
    const ListingCase cases[] = {
        {"endless-line", "line longer than 16384 bytes"},
        {"endless-entries", "more than 100000 entries"},
        {"truncated", "the server truncated the listing: 226 Output truncated to 10000 matches"},
        {"oversized", "the server's listing is larger than 16777216 bytes"},
        {"german-months", "unrecognised listing format"},
        {"mlsd-only", "the server refused the directory listing. Server response code: 500"},
    };
    for (const ListingCase& c : cases) {
        xrbtest::FtpServerOptions options;
        options.hostileList = c.mode;
        auto server = Start(options);
        const auto r = Run({"--get-ftp-dump-list", "--dump-storage=" + Storage(server->port()) + "packed"});
        ExpectFailure(r, orlax::ExitOtherFtpError, c.what, c.mode);
    }
}

// A server that refuses "LIST -a" lists the same with a plain LIST.
TEST_F(HostileStorage, RefusedListOptionIsTriedWithout)
{
    std::string sound;
    {
        auto server = Start(xrbtest::FtpServerOptions());
        const auto r = Run({"--get-ftp-dump-list", "--dump-storage=" + Storage(server->port()) + "packed"});
        ASSERT_EQ(0, r.exitCode) << Describe(r);
        ASSERT_NE(std::string::npos, r.out.find(kArchive)) << r.out;
        sound = r.out;
    }
    xrbtest::FtpServerOptions options;
    options.hostileList = "refuse-list-a";
    auto server = Start(options);
    const auto r = Run({"--get-ftp-dump-list", "--dump-storage=" + Storage(server->port()) + "packed"});
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_EQ(sound, r.out);
}

// A deletion whose listing fails deletes nothing and says so.
TEST_F(HostileStorage, DeletionWithUnreadableListingIsNoSuccess)
{
    xrbtest::FtpServerOptions options;
    options.hostileList = "german-months";
    auto server = Start(options);
    const auto before = xrbtest::regularFilesUnder(server->root());
    const auto r = Run({"--delete-exported-dump", "--dump-storage=" + Storage(server->port()) + "packed",
                        std::string("--dump-file-specification=") + kArchive});
    EXPECT_NE(0, r.exitCode) << Describe(r);
    EXPECT_EQ(1u, Lines(r.out)) << Describe(r);
    EXPECT_NE(std::string::npos, r.out.find("unrecognised listing format")) << Describe(r);
    EXPECT_EQ(before, xrbtest::regularFilesUnder(server->root()));
}

// Every directory lists one more: the child search stops where the dumps of
// a dump can lie and still finds what lies there.
TEST_F(HostileStorage, EndlessNestingIsSearchedToTheLayoutsDepth)
{
    xrbtest::FtpServerOptions options;
    options.hostileList = "endless-nesting";
    auto server = Start(options);
    const auto r = Run({"--get-child-dumps", "--dump-storage=" + Storage(server->port()),
                        "--dump-specification=backup_info_2401011200.xml"});
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    const std::vector<std::string> commands = server->commands();
    const size_t listings = std::count_if(commands.begin(), commands.end(),
                                          [](const std::string& c) { return c.compare(0, 4, "LIST") == 0; });
    EXPECT_LT(listings, 100u);
    // Nine levels below the start at most were made by listing them.
    EXPECT_FALSE(fs::exists(server->root() + "/n/n/n/n/n/n/n/n/n/n"));
}

// A storage that cannot be reached or refuses the login: the existence
// checks and listings of each command report that, with the transport's exit
// code, never as a missing file or directory.
TEST_F(HostileStorage, UnreachableStorageIsReportedAsSuch)
{
    xrbtest::FtpServerOptions silentOptions;
    silentOptions.silentGreeting = true;
    auto silent = Start(silentOptions);
    xrbtest::FtpServerOptions otherPassword;
    otherPassword.password = "pw-other";
    auto server = Start(otherPassword);
    const xrbtest::RefusingPort refusing;
    struct Place {
        const char* name;
        std::string storage;
        int exitCode;
    };
    std::vector<Place> places = {
        {"refused port", Storage(refusing.port()), 125},
        {"unresolvable host", Storage(21, "no-such-host.invalid"), 124},
        {"never greets", Storage(silent->port()), 126},
        {"wrong password", Storage(server->port()), 121},
    };
    box.write("var/lib/orx/dumps/keep", "");
    EXPECT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'").c_str()));
    const auto localBefore = xrbtest::regularFilesUnder(box.dumpsDir());
    struct Launched {
        std::string where;
        int exitCode;
        std::future<xrbtest::RunResult> result;
    };
    std::vector<Launched> runs;
    for (const Place& place : places) {
        const std::vector<std::vector<std::string>> commands = {
            {"--get-ftp-dump-info", "--dump-storage=" + place.storage + "packed",
             std::string("--dump-file-specification=") + kArchive},
            {"--import-file-as-dump", "--dump-file-specification=" + place.storage + "packed/" + kArchive},
            {"--export-dump-as-file", std::string("--dump-specification=") + kDescriptor,
             "--dump-file-specification=" + place.storage + "out/"},
        };
        for (const auto& args : commands)
            runs.push_back({std::string(place.name) + " " + args[0], place.exitCode,
                            std::async(std::launch::async, [this, args] { return Run(args, 90); })});
    }
    for (Launched& run : runs) {
        const xrbtest::RunResult r = run.result.get();
        EXPECT_NE(xrbtest::kTimedOut, r.exitCode) << run.where;
        ExpectFailure(r, run.exitCode, "", run.where);
        EXPECT_EQ(std::string::npos, r.out.find("not found")) << run.where << ": " << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("does not exist")) << run.where << ": " << r.out;
    }
    EXPECT_EQ(localBefore, xrbtest::regularFilesUnder(box.dumpsDir()));
}

// A dump's metadata directory that lists two more directories in every
// directory, a tree within the depth bound: the cache sync ends, having left
// out what the layout cannot hold (or at the bound on the directories one
// copy enters, with exit 126 and one line), and leaves no staging in the
// lock directory.
TEST_F(HostileStorage, EndlessMetadataTreeEndsTheCacheSyncAtItsBound)
{
    xrbtest::FtpServerOptions options;
    options.hostileList = "binary-tree";
    auto server = Start(options);
    const auto r = Run({"--sync-cache", "--dump-storage=" + Storage(server->port()), "--type=domain",
                        "--name=example.com"},
                       300);
    ASSERT_NE(xrbtest::kTimedOut, r.exitCode);
    if (r.exitCode != 0) {
        ExpectFailure(r, orlax::ExitOtherFtpError, "it would enter more than 1000 directories", "sync");
    }
    const std::string lockDir = box.dumpsDir() + "/domains/.lock";
    if (fs::exists(lockDir)) {
        for (fs::directory_iterator it(lockDir), end; it != end; ++it)
            EXPECT_TRUE(fs::is_regular_file(it->path())) << it->path();
    }
}

// Every listing padded to just under its 16 MiB limit with entries of long
// names, over 40 domain directories: the listing of every dump keeps what it
// read of a directory only while it needs it, and stays within the
// address-space bound.
TEST_F(HostileStorage, PaddedListingsOfManyDirectoriesStayWithinTheMemoryBound)
{
    xrbtest::FtpServerOptions options;
    options.hostileList = "padded";
    auto server = Start(options);
    const std::string domain = server->root() + "/domains/example.com";
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(i) + ".test";
        ASSERT_EQ(0, std::system(("cp -R '" + domain + "' '" + server->root() + "/domains/" + name + "'").c_str()));
    }
    const auto r = Run({"--get-backup-node-dump-list", "--dump-storage=" + Storage(server->port()), "--type=any"},
                       600);
    ASSERT_NE(xrbtest::kTimedOut, r.exitCode);
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_NE(std::string::npos, r.out.find("backup_example.com_info_2401021200")) << Describe(r);
}

// A listing over the size a listing may take, read by each command that
// lists a directory of the storage: every one ends with the exit code of an
// FTP failure and one line that says why, and deletes nothing.
TEST_F(HostileStorage, OversizedListingEndsEveryCommandThatReadsIt)
{
    xrbtest::FtpServerOptions options;
    options.hostileList = "oversized";
    auto server = Start(options);
    const std::string storage = Storage(server->port());
    const std::vector<std::vector<std::string>> commands = {
        {"--get-ftp-dump-list", "--dump-storage=" + storage + "packed"},
        {"--get-ftp-dump-info", "--dump-storage=" + storage + "packed", std::string("--dump-file-specification=") + kArchive},
        {"--delete-exported-dump", "--dump-storage=" + storage + "packed", std::string("--dump-file-specification=") + kArchive},
        {"--get-backup-node-dump-list", "--dump-storage=" + storage, "--type=any"},
        {"--get-backup-node-dump-list", "--dump-storage=" + storage, "--type=domain", "--name=example.com"},
        {"--delete-dump", "--dump-storage=" + storage, std::string("--dump-specification=") + kDescriptor},
        {"--get-child-dumps", "--dump-storage=" + storage, "--dump-specification=backup_info_2401011200.xml"},
    };
    const auto before = xrbtest::regularFilesUnder(server->root());
    for (const auto& args : commands) {
        const auto r = Run(args, 120);
        ASSERT_NE(xrbtest::kTimedOut, r.exitCode) << args[0];
        const std::string where = args[0] + (args.size() > 2 ? " " + args[2] : std::string());
        ExpectFailure(r, 126, "the server's listing is larger than 16777216 bytes", where);
    }
    EXPECT_EQ(before, xrbtest::regularFilesUnder(server->root()));
}

// Memory that runs out while the listings are read (the memory bounded
// below what one padded listing takes) ends the command with a failure and
// one line, never with a list that reads as no dumps.  Where a bound leaves
// room enough, the listing is whole; one of the bounds has to be too tight.
TEST_F(HostileStorage, MemoryRunningOutInAListingFailsTheCommand)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The bound is on the C++ heap alone, which the listing needs some
    // 70 MiB of.
    const unsigned bounds[] = {32, 64, 128};
#else
    // The bound is on the address space, libraries and stacks included.
    const unsigned bounds[] = {80, 96, 112, 128};
#endif
    xrbtest::FtpServerOptions options;
    options.hostileList = "padded";
    auto server = Start(options);
    bool ranOut = false;
    for (const unsigned mib : bounds) {
        const std::string where = std::to_string(mib) + " MiB";
        const std::vector<std::string> args = {"--session-path=" + box.path("session"), "--get-backup-node-dump-list",
                                               "--dump-storage=" + Storage(server->port()), "--type=any"};
        const auto r = xrbtest::runXrbRasWithin(120, mib, args, {{"DUMP_STORAGE_PASSWD", kPassword}});
        ASSERT_NE(xrbtest::kTimedOut, r.exitCode) << where;
        if (r.exitCode == 0) {
            for (const char* dump : {"backup_info_2401011200.xml", "backup_john_info_2401011200.xml",
                                     "backup_example.com_info_2401021200.xml",
                                     "backup_example.com_info_2401021200_2401031200.xml"})
                EXPECT_NE(std::string::npos, r.out.find("name=\"" + std::string(dump))) << where << ": " << Describe(r);
            continue;
        }
        ranOut = true;
        ExpectFailure(r, 1, "Error: the command ran out of memory", where);
    }
    EXPECT_TRUE(ranOut) << "no bound was tight enough to run the listing out of memory";
}
