// Exports of one dump beside listings and checks of it, with the built
// binary: a check judges the dump anew and stores its verdict, a listing
// stores one for a dump without any.  A verdict is replaced in one step, so
// a reader beside it finds the old one or the new one, and no export fails
// because an item changed while it collected the dump.
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace fs = boost::filesystem;
using namespace xrbtest;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const char kDump[] = "domains/example.com/backup_example.com_info_2401021200.xml";
const char kVerdict[] = "domains/example.com/.discovered/backup_example.com_info_2401021200/status_OK";

TEST(ExportsBesideChecks, NoneFailsAndTheVerdictIsNeverMissing)
{
    Sandbox box;
    ScratchDir out;
    fs::create_directories(box.dumpsDir());
    const std::string copy = "cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'";
    ASSERT_EQ(0, std::system(copy.c_str())) << copy;
    const auto run = [&](const std::string& session, std::vector<std::string> args) {
        args.insert(args.begin(), "--session-path=" + box.path(session));
        return runXrbRas(args);
    };
    const std::vector<std::string> list{"--get-dump-list", "--type=domain", "--name=example.com"};
    ASSERT_EQ(0, run("lister", list).exitCode);
    const std::string verdict = box.dumpsDir() + "/" + kVerdict;
    ASSERT_TRUE(fs::exists(verdict));
    // The signing tool's stand-in makes its test key on its first call.
    const RunResult first = run("exporter", {"--export-dump-as-file", std::string("--dump-specification=") + kDump,
                                             "--dump-file-specification=" + out.path() + "/first.tar"});
    ASSERT_EQ(0, first.exitCode) << first.out << first.err;

    std::atomic<bool> exporting{true};
    std::atomic<int> checks{0}, missing{0};
    std::future<void> checker = std::async(std::launch::async, [&] {
        while (exporting) {
            const RunResult checked =
                run("checker", {"--check-dump", "--dump-file-specification=" + box.dumpsDir() + "/" + kDump});
            EXPECT_EQ(0, checked.exitCode) << checked.out << checked.err;
            const RunResult listed = run("lister", list);
            EXPECT_EQ(0, listed.exitCode) << listed.out << listed.err;
            ++checks;
        }
    });
    std::future<void> watcher = std::async(std::launch::async, [&] {
        while (exporting) {
            if (!fs::exists(verdict))
                ++missing;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const int kWorkers = 4, kExportsEach = 250;
    std::vector<std::future<int>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::async(std::launch::async, [&, w] {
            int failed = 0;
            const std::string session = "exporter" + std::to_string(w);
            const std::string archive = out.path() + "/x" + std::to_string(w) + ".tar";
            for (int i = 0; i < kExportsEach; ++i) {
                const RunResult r = run(session, {"--export-dump-as-file", std::string("--dump-specification=") + kDump,
                                                  "--dump-file-specification=" + archive});
                if (r.exitCode != 0 && ++failed <= 3)
                    ADD_FAILURE() << "export " << i << " of worker " << w << " exited " << r.exitCode << "\n"
                                  << r.out << r.err;
            }
            return failed;
        }));
    }
    int failed = 0;
    for (auto& worker : workers)
        failed += worker.get();
    exporting = false;
    checker.get();
    watcher.get();
    EXPECT_EQ(0, failed);
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(0, missing.load()) << "the verdict was missing while " << checks.load() << " checks stored it anew";
    EXPECT_TRUE(fs::exists(verdict));
}

} // namespace
