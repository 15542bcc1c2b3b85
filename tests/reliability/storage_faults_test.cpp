// An FTP storage that fails under the commands: the control connection cut at
// one command after another of a packed listing and of a cache sync, a data
// connection cut part way, a server that never answers.  Each run either
// gives what a sound run gives or fails with a clear line and a non-zero
// exit, and the local repository and the server's tree are as they were.
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const std::map<std::string, std::string> kPassword = {{"DUMP_STORAGE_PASSWD", "secret"}};

struct Command {
    const char* name;
    std::vector<std::string> args; // "@STORAGE@" is the server's storage string
};

const Command kCommands[] = {
    {"PackedListing", {"--get-ftp-dump-list", "--dump-storage=@STORAGE@packed"}},
    {"CacheSync", {"--sync-cache", "--dump-storage=@STORAGE@", "--type=domain", "--name=example.com"}},
};

class StorageFaults : public ::testing::TestWithParam<Command> {
protected:
    // A server with the sample dumps unpacked and one packed in two volumes.
    std::unique_ptr<xrbtest::FtpServer> startServer(xrbtest::FtpServerOptions options)
    {
        std::unique_ptr<xrbtest::FtpServer> server(new xrbtest::FtpServer(options));
        const std::string root = server->root();
        EXPECT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + root + "/'").c_str()));
        fs::create_directories(root + "/packed");
        const std::string archive = root + "/packed/backup_example.com_2401021200.tar";
        const std::string pack = "tar --format=gnu --mtime=@1704110400 -cf '" + archive + "' -C '" + kSample +
                                 "' domains/example.com/backup_example.com_info_2401021200.xml"
                                 " domains/example.com/backup_example.com_vhost_2401021200.tgz"
                                 " && split -a 1 -d -b 6144 '" + archive + "' '" + archive + "' && mv '" + archive +
                                 "0' '" + archive + "'";
        EXPECT_EQ(0, std::system(pack.c_str()));
        return server;
    }

    xrbtest::RunResult run(const xrbtest::FtpServer& server)
    {
        std::vector<std::string> args = {"--session-path=" + box.path("session")};
        for (std::string arg : GetParam().args) {
            const std::string::size_type at = arg.find("@STORAGE@");
            if (at != std::string::npos)
                arg.replace(at, 9, "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/");
            args.push_back(arg);
        }
        return xrbtest::runXrbRasWithin(60, args, kPassword);
    }

    // Files below dir with their contents; a modification mark (a time) by
    // its presence only.
    static std::map<std::string, std::string> Tree(const std::string& dir)
    {
        std::map<std::string, std::string> tree = xrbtest::regularFilesUnder(dir);
        for (auto& file : tree)
            if (fs::path(file.first).filename() == "modification_time")
                file.second = "(a time)";
        return tree;
    }
    // A sync that did not finish leaves its cache unmarked, so the next
    // check finds it stale and fills it again.
    static bool MarkedCurrent(const std::map<std::string, std::string>& tree)
    {
        return tree.count("domains/example.com/.discovered/modification_time") != 0;
    }
    // What a run may change on the server: the sync writes the remote mark
    // when there is none.
    static std::map<std::string, std::string> ServerTree(const std::string& dir)
    {
        std::map<std::string, std::string> tree = Tree(dir);
        tree.erase("domains/example.com/.discovered/modification_time");
        return tree;
    }

    xrbtest::Sandbox box;
};

} // namespace

using ConnectionCuts = StorageFaults;

TEST_P(ConnectionCuts, AtEachPointTheSoundResultOrAClearFailure)
{
    // The sound run, on a server of its own, with the commands it costs.
    size_t commandCount = 0;
    xrbtest::RunResult sound;
    std::map<std::string, std::string> soundDumps;
    {
        auto server = startServer(xrbtest::FtpServerOptions());
        sound = run(*server);
        ASSERT_EQ(0, sound.exitCode) << sound.out;
        commandCount = server->commands().size();
        soundDumps = Tree(box.dumpsDir());
    }
    ASSERT_GE(commandCount, 5u);
    fs::remove_all(box.dumpsDir());
    fs::create_directories(box.dumpsDir());
    const auto before = Tree(box.dumpsDir());

    // Cut points spread over the whole run: login, listing, downloads, the end.
    std::set<int64_t> points = {1, 2, 3};
    for (size_t i = 1; i <= 6; ++i)
        points.insert(static_cast<int64_t>(commandCount * i / 6));
    std::set<std::string> outcomes;
    for (int64_t point : points) {
        xrbtest::FtpServerOptions options;
        options.dropControlAt = {point};
        auto server = startServer(options);
        const auto serverBefore = ServerTree(server->root());
        const xrbtest::RunResult r = run(*server);
        const std::string what = "cut at command " + std::to_string(point) + " of " + std::to_string(commandCount) +
                                 ": exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
        ASSERT_NE(xrbtest::kTimedOut, r.exitCode) << what;
        const auto after = Tree(box.dumpsDir());
        if (r.exitCode == 0) {
            EXPECT_EQ(sound.out, r.out) << what;
            // A sync that could not read the remote mark ends without syncing.
            if (after != soundDumps) {
                EXPECT_FALSE(MarkedCurrent(after)) << what;
            }
        } else {
            EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << what;
            if (after != before) {
                EXPECT_FALSE(MarkedCurrent(after)) << what;
            }
        }
        EXPECT_EQ(serverBefore, ServerTree(server->root())) << what;
        outcomes.insert(std::to_string(r.exitCode));
        // The next cut starts from the same local state.
        fs::remove_all(box.dumpsDir());
        fs::create_directories(box.dumpsDir());
    }
    std::cout << "[ outcome  ] " << GetParam().name << " exit codes:";
    for (const std::string& code : outcomes)
        std::cout << " " << code;
    std::cout << std::endl;
}

TEST_P(StorageFaults, DataConnectionCutPartWay)
{
    for (int64_t offset : {1, 100, 700, 4000}) {
        xrbtest::FtpServerOptions options;
        options.dropDownloadAt = {offset};
        auto server = startServer(options);
        const auto serverBefore = ServerTree(server->root());
        const auto before = Tree(box.dumpsDir());
        const xrbtest::RunResult r = run(*server);
        const std::string what = "data cut at byte " + std::to_string(offset) + ": exit " +
                                 std::to_string(r.exitCode) + "\n" + r.out;
        ASSERT_NE(xrbtest::kTimedOut, r.exitCode) << what;
        const auto after = Tree(box.dumpsDir());
        if (r.exitCode != 0) {
            EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << what;
            if (after != before) {
                EXPECT_FALSE(MarkedCurrent(after)) << what;
            }
        }
        EXPECT_EQ(serverBefore, ServerTree(server->root())) << what;
        fs::remove_all(box.dumpsDir());
        fs::create_directories(box.dumpsDir());
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ConnectionCuts, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Commands, StorageFaults, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

// A server that takes connections and never greets them: the command gives up
// after the transport's connection time-out (15 s) with a clear line.
TEST(SilentServer, CommandsGiveUpClearly)
{
    xrbtest::Sandbox box;
    xrbtest::FtpServerOptions options;
    options.silentGreeting = true;
    xrbtest::FtpServer server(options);
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());
    const xrbtest::RunResult r = xrbtest::runXrbRasWithin(
        60, {"--session-path=" + box.path("session"), "--get-ftp-dump-list",
             "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/"},
        kPassword);
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(xrbtest::kTimedOut, r.exitCode);
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    EXPECT_EQ(before, xrbtest::regularFilesUnder(box.dumpsDir()));
    std::cout << "[ outcome  ] silent server: exit " << r.exitCode << ": " << r.out;
}
