// What stopped runs of the built binary leave (the packed header and index
// of an export in the temporary directory, the part file of a copy in its
// destination) carries the process's mark, and the next export, copy or
// deletion in that place removes what gone processes left, never what a
// running process or another host owns.
#include "commons/process_liveness.h"
#include "tests/support/ended_child.h"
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
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

const char kArchive[] = "backup_2401011200.tgz";

class StoppedRunLeftovers : public ::testing::Test {
protected:
    void SetUp() override
    {
        xrbtest::copySampleDumps(box);
        gone = xrbtest::goneProcessMark();
        ASSERT_FALSE(gone.empty());
        own = orlax::OwnProcessMark();
        otherHost = (gone.compare(0, 8, "00000000") == 0 ? "11111111" : "00000000") + gone.substr(8);
    }

    std::vector<std::string> withSession(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return args;
    }

    xrbtest::RunResult run(const std::vector<std::string>& args) const
    {
        return xrbtest::runXrbRas(withSession(args), {{"DUMP_STORAGE_PASSWD", "secret"},
                                                      {"DUMP_STORAGE_PASSWD_DST", "secret"}});
    }

    // Exports the sample server dump into dir (a storage string).
    void exportInto(const std::string& dir) const
    {
        const xrbtest::RunResult exported = run({"--export-dump-as-file",
                                                 "--dump-specification=backup_info_2401011200.xml",
                                                 "--dump-file-specification=" + dir + "/"});
        ASSERT_EQ(0, exported.exitCode) << exported.out << exported.err;
    }

    // Part files in dir: of gone processes (for any archive name), of a
    // running one and of another host; those that are to stay.
    std::set<std::string> plantPartFiles(const std::string& dir) const
    {
        for (const std::string& name : {"." + std::string(kArchive) + ".part." + gone + "-0f3a9c1d2e4b",
                                         ".other_2401011200.tgz.part." + gone + "-2"})
            xrbtest::writeMaking(dir + "/" + name, "left by a stopped run");
        const std::set<std::string> kept = {"." + std::string(kArchive) + ".part." + own + "-0f3a9c1d2e4b",
                                            "." + std::string(kArchive) + ".part." + otherHost + "-1"};
        for (const std::string& name : kept)
            xrbtest::writeMaking(dir + "/" + name, "a running copy's");
        return kept;
    }

    xrbtest::Sandbox box;
    std::string gone, own, otherHost;
};

} // namespace

TEST_F(StoppedRunLeftovers, AnExportRemovesTheHeaderAndIndexThatGoneExportsLeft)
{
    const std::set<std::string> kept = {"dump.hdr." + own + "_Ab12Cd", "dump.idx." + otherHost + "_Ab12Cd",
                                        "dump.hdr.Ab12Cd"};
    for (const std::string& name : {"dump.hdr." + gone + "_Ab12Cd", "dump.idx." + gone + "_Ab12Cd"})
        xrbtest::writeMaking(box.tmpDir() + "/" + name, "left by a stopped export");
    for (const std::string& name : kept)
        xrbtest::writeMaking(box.tmpDir() + "/" + name, "not a gone process's");

    xrbtest::ScratchDir target;
    exportInto(target.path());
    EXPECT_EQ(kept, xrbtest::namesIn(box.tmpDir(), "dump."));
}

TEST_F(StoppedRunLeftovers, CopiesAndDeletionsRemoveThePartFilesThatGoneProcessesLeft)
{
    xrbtest::ScratchDir exchange;
    exportInto(exchange.path());
    const xrbtest::LocalAndFtpStorages storages;
    for (const xrbtest::NamedStorage& storage : storages.all()) {
        SCOPED_TRACE(storage.name);
        const std::string dir = storage.root + "/copies";
        std::set<std::string> kept = plantPartFiles(dir);
        const xrbtest::RunResult copied =
            run({"--export-file-as-file", "--file-from=" + exchange / kArchive,
                 "--file-to=" + storage.spec + "/copies/" + kArchive});
        ASSERT_EQ(0, copied.exitCode) << copied.out << copied.err;
        kept.insert(kArchive);
        EXPECT_EQ(kept, xrbtest::namesIn(dir));

        plantPartFiles(dir);
        const xrbtest::RunResult deleted = run({"--delete-exported-dump", "--dump-storage=" + storage.spec + "/copies/",
                                                "--dump-file-specification=" + std::string(kArchive)});
        ASSERT_EQ(0, deleted.exitCode) << deleted.out << deleted.err;
        kept.erase(kArchive);
        EXPECT_EQ(kept, xrbtest::namesIn(dir));
    }
}

// Copies killed while they write leave part files that carry their marks;
// the next copy removes them all.
TEST_F(StoppedRunLeftovers, KilledCopiesLeaveWhatTheNextCopyRemoves)
{
    xrbtest::copySampleDumps(box, 24 * 1024 * 1024);
    xrbtest::ScratchDir exchange;
    exportInto(exchange.path());
    xrbtest::ScratchDir target;
    const std::vector<std::string> copy =
        withSession({"--export-file-as-file", "--file-from=" + exchange / kArchive, "--file-to=" + target / kArchive});

    // Each killed as soon as its part file is there.
    int left = 0;
    for (int round = 0; round < 3; ++round) {
        const size_t before = xrbtest::namesIn(target.path(), ".").size();
        const int status = xrbtest::RunKilledWhen(
            copy, [&] { return xrbtest::namesIn(target.path(), ".").size() > before; }, std::chrono::microseconds(0));
        if (status == 0)
            fs::remove(target / kArchive);
        left = static_cast<int>(xrbtest::namesIn(target.path(), ".").size());
    }
    ASSERT_LT(0, left) << "no killed copy left a part file";
    const xrbtest::RunResult last = xrbtest::runXrbRas(copy);
    ASSERT_EQ(0, last.exitCode) << last.out << last.err;
    EXPECT_EQ(std::set<std::string>{kArchive}, xrbtest::namesIn(target.path()));
}

// Self-tests killed once they claimed their test directory leave probes;
// the next self-test removes them all and leaves the root as it was.
TEST_F(StoppedRunLeftovers, KilledSelfTestsLeaveWhatTheNextOneRemoves)
{
    const xrbtest::LocalAndFtpStorages storages;
    for (const xrbtest::NamedStorage& storage : storages.all()) {
        SCOPED_TRACE(storage.name);
        xrbtest::writeMaking(storage.root + "/check0/keep", "not a probe");
        const std::set<std::string> before = xrbtest::namesIn(storage.root);
        const std::vector<std::string> check = withSession({"--check-repository", "--dump-storage=" + storage.spec});
        setenv("DUMP_STORAGE_PASSWD", "secret", 1);
        // A local self-test is over in a moment: some kills come too late.
        size_t left = 0;
        for (int round = 0; round < 20 && left < 2; ++round) {
            const size_t was = xrbtest::namesIn(storage.root).size();
            xrbtest::RunKilledWhen(
                check, [&] { return xrbtest::namesIn(storage.root).size() > was; }, std::chrono::microseconds(0));
            left = xrbtest::namesIn(storage.root).size() - before.size();
        }
        EXPECT_LT(0u, left) << "no killed self-test left a probe";
        unsetenv("DUMP_STORAGE_PASSWD");
        const xrbtest::RunResult last = run({"--check-repository", "--dump-storage=" + storage.spec});
        EXPECT_EQ(0, last.exitCode) << last.out << last.err;
        EXPECT_EQ(before, xrbtest::namesIn(storage.root));
        EXPECT_EQ("not a probe", xrbtest::readFile(storage.root + "/check0/keep"));
    }
}
