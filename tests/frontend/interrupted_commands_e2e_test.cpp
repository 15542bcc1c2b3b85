// Exports and imports of the built binary stopped by SIGINT or SIGTERM at
// random points, into and from a local directory and an FTP server: each
// ends with the interrupt's exit code, its children end with it, and what
// the run made (part files, staging, temporary files, an imported dump's
// files) is gone while everything that was there before is untouched.
#include "tests/support/ftp_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/local_and_ftp.h"
#include "tests/support/run_binary.h"
#include "tests/support/sample_dumps.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace fs = boost::filesystem;

namespace {

const char kArchive[] = "backup_2401011200.tgz";

// A short text that tells contents apart, for messages of a readable size.
std::string Fingerprint(const std::string& content)
{
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(content));
}

// Every entry under dir (links not followed), by relative path, with the
// fingerprint of each regular file; "/" ends a directory's path.
std::map<std::string, std::string> TreeOf(const std::string& dir)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(dir))
        return tree;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        const std::string rel = it->path().string().substr(dir.size() + 1);
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status))
            tree[rel + "/"] = "";
        else
            tree[rel] = fs::is_regular_file(status) ? Fingerprint(xrbtest::readFile(it->path().string())) : "?";
    }
    return tree;
}

// The paths TreeOf finds under dir.
std::set<std::string> PathsIn(const std::string& dir)
{
    std::set<std::string> paths;
    for (const auto& entry : TreeOf(dir))
        paths.insert(entry.first);
    return paths;
}

// One run of xrb-ras in a process group of its own, its output dropped or
// its standard output written to outPath.
class SignalledRun {
public:
    explicit SignalledRun(const std::vector<std::string>& args, const std::string& outPath = "/dev/null")
    {
        pid = xrbtest::SpawnXrbRas(args, true, outPath);
        started = std::chrono::steady_clock::now();
    }

    // Sends signal at delay from the moment the run catches it (a slow
    // start, as under a sanitizer, is no point of the run's work) unless the
    // run ended first; whether it was sent.
    bool signalAt(int signal, std::chrono::milliseconds delay)
    {
        const auto catching = waitUntilCaught(signal);
        std::this_thread::sleep_until(catching + delay);
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            return false;
        }
        if (kill(pid, signal) != 0)
            return false;
        // SIGTERM as timeout(1) sends it: to the run, then to its whole
        // group, the run again included; a moment later, so that it is no
        // pending signal that the second merges with.
        if (signal == SIGTERM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(-pid, signal);
        }
        return true;
    }

    // When the run's handler of signal is in place, as /proc tells; after
    // ten seconds without one, now (a run that never catches it then ends
    // by the signal, and the test says so).
    std::chrono::steady_clock::time_point waitUntilCaught(int signal)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const unsigned long long bit = 1ULL << (signal - 1);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            if (!status)
                break;
            std::string line;
            while (std::getline(status, line))
                if (line.compare(0, 7, "SigCgt:") == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit))
                    return std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::chrono::steady_clock::now();
    }

    // The exit code (-signal when one ended it), waiting at most a minute.
    int wait()
    {
        if (!ended)
            ended = xrbtest::AwaitExit(pid, status, std::chrono::seconds(60));
        if (!ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = true;
            ADD_FAILURE() << "the run did not end within a minute";
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // Whether a process of the run's group is left a while after it ended.
    bool groupLeft() const
    {
        for (int tries = 0; tries < 300; ++tries) {
            if (kill(-pid, 0) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point started;
};

class InterruptedCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Enough content that packing and transfers take a while.
        xrbtest::copySampleDumps(box, 24 * 1024 * 1024);
        setenv("DUMP_STORAGE_PASSWD", "secret", 1);
    }
    void TearDown() override { unsetenv("DUMP_STORAGE_PASSWD"); }

    std::vector<std::string> withSession(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return args;
    }

    // Where runs keep what they make for a while: the temporary directory and
    // the module's own.
    std::map<std::string, std::string> scratchState() const
    {
        std::map<std::string, std::string> state;
        for (const std::string& dir : {box.tmpDir(), box.productRoot() + "/XRB/tmp"})
            for (const auto& entry : TreeOf(dir))
                state[dir + "/" + entry.first] = entry.second;
        return state;
    }

    // Runs the command once whole (how long it takes and what a whole run
    // leaves in watched), then stopped at random points, alternately by
    // SIGINT and SIGTERM: each stopped run exits 128 + the signal, leaves no
    // process of its group, the scratch directories and everything that
    // was there before as they were; watched as before or as a whole run
    // leaves it (a signal that came once the work was done), and with
    // stoppedLeavesNothing as before whenever the run exits 128 + the
    // signal.  reset puts watched back as it was before the command.
    void stopAtRandomPoints(const std::vector<std::string>& args, const std::string& watched,
                            const std::function<void()>& reset, bool stoppedLeavesNothing = false)
    {
        reset();
        const auto before = TreeOf(watched);
        const auto scratch = scratchState();
        SignalledRun whole(withSession(args));
        ASSERT_EQ(0, whole.wait());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                whole.started);
        const std::set<std::string> wholeNames = PathsIn(watched);

        const unsigned seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", a whole run took " + std::to_string(took.count()) + " ms");
        std::mt19937 random(seed);
        std::uniform_int_distribution<long> point(30, std::max<long>(60, took.count() * 9 / 10));
        for (int round = 0; round < 4; ++round) {
            reset();
            const int signal = round % 2 == 0 ? SIGINT : SIGTERM;
            const std::chrono::milliseconds delay(point(random));
            SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                         std::to_string(delay.count()) + " ms");
            SignalledRun run(withSession(args));
            const bool sent = run.signalAt(signal, delay);
            const int code = run.wait();
            // A run that was ending when the signal came ends as it would.
            if (sent && code != 0)
                EXPECT_EQ(128 + signal, code);
            else
                EXPECT_EQ(0, code);
            EXPECT_FALSE(run.groupLeft()) << "a child of the run is left";
            EXPECT_EQ(scratch, scratchState());
            const auto after = TreeOf(watched);
            // A stopped import leaves nothing of its work; one that ends as
            // a finished run does leaves all of it.
            if (stoppedLeavesNothing && sent && code == 128 + signal) {
                EXPECT_EQ(before, after) << "a stopped run left some of its work";
            } else if (after != before) {
                EXPECT_EQ(wholeNames, PathsIn(watched)) << "the run left part of its work";
            }
        }
    }

    xrbtest::Sandbox box;
};

} // namespace

TEST_F(InterruptedCommands, ExportStopsAsAFailureDoes)
{
    const xrbtest::LocalAndFtpStorages storages;
    for (const xrbtest::NamedStorage& storage : storages.all()) {
        SCOPED_TRACE(storage.name);
        const auto dumps = TreeOf(box.dumpsDir());
        const std::string other = storage.root + "/backup_other_2401011200.tgz";
        stopAtRandomPoints({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                            "--dump-file-specification=" + storage.spec + "/", "--split-size=4194304"},
                           storage.root, [&] {
                               for (fs::directory_iterator it(storage.root), end; it != end; ++it)
                                   fs::remove_all(it->path());
                               xrbtest::writeMaking(other, "another dump of the storage");
                           });
        // The export adds the dumps' content indexes; every file that was
        // there stays as it was.
        const auto now = TreeOf(box.dumpsDir());
        for (const auto& entry : dumps) {
            const auto found = now.find(entry.first);
            EXPECT_TRUE(found != now.end() && found->second == entry.second) << entry.first;
        }
    }
}

TEST_F(InterruptedCommands, ImportStopsAsAFailureDoes)
{
    xrbtest::ScratchDir exchange;
    const xrbtest::RunResult exported =
        xrbtest::runXrbRas(withSession({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                        "--dump-file-specification=" + exchange.path() + "/"}));
    ASSERT_EQ(0, exported.exitCode) << exported.out << exported.err;
    ASSERT_TRUE(fs::exists(exchange / kArchive)) << exported.out;
    // The repository imported into holds an older dump only.
    xrbtest::ScratchDir pristine;
    xrbtest::writeMaking(pristine / "clients/jane/backup_jane_info_2301011200.xml", "<older dump/>");
    const auto reset = [&] {
        fs::remove_all(box.dumpsDir());
        const std::string command = "cp -a '" + pristine.path() + "' '" + box.dumpsDir() + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    };

    xrbtest::FtpServer server;
    fs::copy_file(exchange / kArchive, server.root() + "/" + kArchive);
    const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port());
    for (const std::string& from : {exchange.path(), url}) {
        SCOPED_TRACE(from);
        stopAtRandomPoints({"--import-file-as-dump", "--dump-file-specification=" + from + "/" + kArchive},
                           box.dumpsDir(), reset, true);
    }
}

// A copy from a server that sends slowly is stopped while it downloads: the
// transfer under way ends (it is not waited for), and the run leaves no
// copy, part file or local copy of the download.  It says it was stopped
// (not that the transfer was aborted), and its log's last line gives the
// code it exits with.
TEST_F(InterruptedCommands, ACopyStopsItsDownloadUnderWay)
{
    xrbtest::FtpServerOptions options;
    options.dripDownloadBytesPerSecond = 20000;
    xrbtest::FtpServer server(options);
    std::string content(1024 * 1024, '\0');
    std::mt19937_64 random(9);
    for (char& byte : content)
        byte = static_cast<char>(random());
    xrbtest::writeMaking(server.root() + "/" + kArchive, content);
    xrbtest::ScratchDir target;
    xrbtest::ScratchDir output;
    const auto scratch = scratchState();
    setenv("DUMP_STORAGE_PASSWD_SRC", "secret", 1);
    SignalledRun run(withSession({"--export-file-as-file",
                                  "--file-from=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/" +
                                      kArchive,
                                  "--file-to=" + target / kArchive}),
                     output / "out");
    unsetenv("DUMP_STORAGE_PASSWD_SRC");
    ASSERT_TRUE(run.signalAt(SIGINT, std::chrono::milliseconds(1500)));
    EXPECT_EQ(128 + SIGINT, run.wait());
    EXPECT_TRUE(fs::is_empty(target.path()));
    EXPECT_EQ(scratch, scratchState());
    EXPECT_EQ("The run was stopped by SIGINT\n", xrbtest::readFile(output / "out"));
    std::string log = xrbtest::readFile(box.path("session/migration.log"));
    log.erase(log.find_last_not_of('\n') + 1);
    EXPECT_NE(std::string::npos, log.substr(log.rfind('\n') + 1).find("Exit code: 130")) << log;
}

// An export stopped while a slow server holds one of its requests: a rename
// the server makes after the run stopped waiting for it, or a removal the
// stop cut short before the server got it, leaves nothing of the run on the
// storage.  Rows: the rename that learns whether the storage renames, and
// that probe's removal; a split archive's first two renames.
TEST_F(InterruptedCommands, AnExportStoppedDuringASlowRequestLeavesNothing)
{
    struct Row {
        const char* command;
        int at;
        bool lost;
        bool split;
    };
    for (const Row& row : {Row{"RNTO", 1, false, false}, Row{"DELE", 1, true, false}, Row{"RNTO", 2, false, true},
                           Row{"RNTO", 3, false, true}}) {
        SCOPED_TRACE(std::string(row.command) + " " + std::to_string(row.at) + (row.lost ? ", lost" : "") +
                     (row.split ? ", split" : ""));
        xrbtest::FtpServerOptions options;
        options.lateCommand = row.command;
        options.lateAt = row.at;
        options.lateMs = 3000;
        options.lateLost = row.lost;
        xrbtest::FtpServer server(options);
        xrbtest::writeMaking(server.root() + "/backup_other_2401011200.tgz", "another dump of the storage");
        const auto before = TreeOf(server.root());
        const auto scratch = scratchState();
        std::vector<std::string> args{"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=ftp://tester@127.0.0.1:" +
                                          std::to_string(server.port()) + "/"};
        if (row.split)
            args.push_back("--split-size=4194304");
        SignalledRun run(withSession(args));
        // The run is stopped once the server holds the request.
        const auto held = [&] {
            int seen = 0;
            for (const std::string& command : server.commands())
                seen += command.compare(0, std::strlen(row.command) + 1, std::string(row.command) + " ") == 0;
            return seen >= row.at;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!held() && std::chrono::steady_clock::now() < deadline && waitpid(run.pid, &run.status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(held()) << "the run never sent it";
        run.waitUntilCaught(SIGINT);
        kill(run.pid, SIGINT);
        EXPECT_EQ(128 + SIGINT, run.wait());
        EXPECT_FALSE(run.groupLeft()) << "a child of the run is left";
        EXPECT_EQ(before, TreeOf(server.root()));
        EXPECT_EQ(scratch, scratchState());
    }
}
