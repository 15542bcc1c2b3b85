// An import of the built binary stopped by SIGINT or SIGTERM at a fixed
// point once its dump is placed: its exit code (128 + the signal), one
// printed line that says it was stopped (no result line, no failure the stop
// caused), the same code on the run log's last line, and nothing of its
// work left in place.
#include "tests/support/killed_run.h"
#include "tests/support/run_binary.h"
#include "tests/support/sample_dumps.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const char kArchive[] = "backup_2401011200.tgz";

// The last line of a text without its line end.
std::string LastLine(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// One run of xrb-ras, its standard output kept in a file.
class StoppedRun {
public:
    StoppedRun(const std::vector<std::string>& args, const std::string& outPath)
        : outPath_(outPath), pid_(xrbtest::SpawnXrbRas(args, false, outPath))
    {
    }

    // Waits up to a minute for ready() while the run goes on; whether it held.
    bool waitFor(const std::function<bool()>& ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready())
                return true;
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                ended_ = true;
                return ready();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The exit code (-signal when one ended it).
    int stop(int signal)
    {
        if (!ended_) {
            kill(pid_, signal);
            ended_ = xrbtest::AwaitExit(pid_, status_, std::chrono::seconds(60));
            if (!ended_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                ended_ = true;
                ADD_FAILURE() << "the run did not end within a minute of the signal";
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    }

    std::string out() const { return xrbtest::readFile(outPath_); }

private:
    std::string outPath_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

class StoppedRunReport : public ::testing::Test {
protected:
    void SetUp() override { xrbtest::copySampleDumps(box); }

    std::vector<std::string> withSession(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return args;
    }

    std::string runLog() const { return xrbtest::readFile(box.path("session/migration.log")); }

    // The stopped run's report: its exit code, its one printed line, and the
    // run log's finish line.
    void expectStopReport(int signal, int code, const std::string& out)
    {
        EXPECT_EQ(128 + signal, code);
        EXPECT_EQ(std::string("The run was stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "\n", out);
        EXPECT_NE(std::string::npos, LastLine(runLog()).find("Exit code: " + std::to_string(128 + signal)))
            << LastLine(runLog());
    }

    xrbtest::Sandbox box;
    xrbtest::ScratchDir scratch;
};

} // namespace

// An import stopped once its dump is placed in the repository (while the
// re-encryption tool, which runs on the placed descriptors, is at work) is
// rolled back: the repository is as before, and neither the descriptor path
// nor the tool's failure is printed.
TEST_F(StoppedRunReport, AnImportStoppedOnceItsDumpIsPlacedIsRolledBack)
{
    xrbtest::ScratchDir exchange;
    const xrbtest::RunResult exported =
        xrbtest::runXrbRas(withSession({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                        "--dump-file-specification=" + exchange.path() + "/"}));
    ASSERT_EQ(0, exported.exitCode) << exported.out << exported.err;
    ASSERT_TRUE(fs::exists(exchange / kArchive));
    // The repository imported into holds an older dump of another object.
    fs::remove_all(box.dumpsDir());
    xrbtest::writeMaking(box.dumpsDir() + "/clients/jane/backup_jane_info_2301011200.xml", "<older dump/>");
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());
    const auto topBefore = xrbtest::namesIn(box.dumpsDir());

    // The re-encryption tool holds until the run is stopped.
    const std::string held = scratch / "held";
    box.write("usr/local/orx/admin/sbin/dumpcloak",
              "#!/bin/sh\ncase \"$1\" in --encrypt-by-orlax) : > '" + held + "'; exec sleep 30 ;; esac\nexit 0\n",
              0755);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        fs::remove(held);
        StoppedRun run(withSession({"--import-file-as-dump", "--dump-file-specification=" + exchange / kArchive}),
                       scratch / "import.out");
        ASSERT_TRUE(run.waitFor([&] { return fs::exists(held); })) << run.out();
        // The dump is placed by now.
        EXPECT_TRUE(fs::exists(box.dumpsDir() + "/backup_info_2401011200.xml"));
        const int code = run.stop(signal);
        expectStopReport(signal, code, run.out());
        EXPECT_EQ(before, xrbtest::regularFilesUnder(box.dumpsDir()));
        EXPECT_EQ(topBefore, xrbtest::namesIn(box.dumpsDir()));
    }
}
