// Rotations and deletions of the built binary beside an import that is
// held after it placed its dump, before it committed (the re-encryption
// tool's stand-in waits): each ends as it does alone, on the committed
// dumps, without waiting for the import, and the import then commits its
// dump whole.
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/killed_run.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <thread>

namespace fs = boost::filesystem;
using namespace xrbtest;

namespace {

const char kNew[] = "2401040000";
const std::vector<std::string> kOlder{"2401010000", "2401020000"};

std::string Descriptor(const std::string& id, const std::string& stamp)
{
    return "domains/" + id + "/backup_info_" + stamp + ".xml";
}

class MaintenanceBesideImport : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string id : {"a.test", "b.test"}) {
            for (const std::string& stamp : kOlder) {
                DumpFiles files = Under("domains/" + id, DomainFiles(id, stamp, "content " + stamp));
                files[1].second = "GUID_guid-" + id + "\ndump_full\nobjectid_" + id;
                for (const auto& file : files)
                    writeAt(box.dumpsDir(), file.first, file.second);
            }
            writeAt(box.dumpsDir(), ".discovered/guid-" + id + "_" + id, "");
        }
        DumpFiles files = DomainFiles("a.test", kNew, "new content");
        files[1].second = "GUID_guid-a.test\ndump_full\nobjectid_a.test";
        PackDump(work, work / "domain.tar", files, true);
        PackDump(work, work / "server.tar", ServerDump(), true);
    }

    RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return runXrbRasWithin(300, args, {});
    }

    // Starts the import of archive and returns once it holds its dump
    // placed but not committed.
    std::future<RunResult> startHeldImport(const std::string& archive)
    {
        writeAt(state(), "dumpcloak.hold", "");
        fs::remove(state() + "/dumpcloak.held");
        std::future<RunResult> import = std::async(std::launch::async, [this, archive] {
            return run({"--import-file-as-dump", "--dump-file-specification=" + archive});
        });
        for (int i = 0; i < 6000 && !fs::exists(state() + "/dumpcloak.held"); ++i) {
            if (import.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                break;
        }
        EXPECT_TRUE(fs::exists(state() + "/dumpcloak.held")) << "the import never reached its re-encryption";
        return import;
    }

    void release(std::future<RunResult>& import)
    {
        fs::remove(state() + "/dumpcloak.hold");
        const RunResult r = import.get();
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    }

    bool present(const std::string& id, const std::string& stamp) const
    {
        return fs::exists(box.dumpsDir() + "/" + Descriptor(id, stamp));
    }

    std::string state() const { return box.productRoot() + "/standin"; }

    // b.test's files, and a.test's files of its newer dump but for the
    // verdicts a listing may store, by their paths under domains/.
    std::map<std::string, std::string> bystanders() const
    {
        std::map<std::string, std::string> files;
        for (const auto& file : regularFilesUnder(box.dumpsDir() + "/domains/b.test"))
            files["b.test/" + file.first] = file.second;
        for (const auto& file : regularFilesUnder(box.dumpsDir() + "/domains/a.test")) {
            if (file.first.find(kOlder[1]) != std::string::npos && file.first.find("status_") == std::string::npos)
                files["a.test/" + file.first] = file.second;
        }
        return files;
    }

    Sandbox box;
    ScratchDir work;
};

// Rotation of a.test to one dump, and deletion of b.test's oldest dump,
// beside an import of a.test or of a server dump (which may place into
// every directory); the second command of a pair is started while the
// first runs, as a deletion queued behind a rotation would be.
TEST_F(MaintenanceBesideImport, EndsAsAloneOnTheCommittedDumps)
{
    const std::vector<std::string> rotateA{"--rotate-dump", "--dump-specification=" + Descriptor("a.test", kOlder[1]),
                                           "--dump-rotation=1", "--storage-structured"};
    const std::vector<std::string> deleteB{"--delete-dump", "--dump-specification=" + Descriptor("b.test", kOlder[0])};
    const struct {
        const char* what;
        std::string archive;
        std::vector<std::vector<std::string>> commands; // run side by side
    } cases[] = {
        {"rotation of the object imported", "domain.tar", {rotateA}},
        {"deletion of another object", "domain.tar", {deleteB}},
        {"rotation of a domain beside a server import", "server.tar", {rotateA}},
        {"rotation and a further deletion", "domain.tar", {rotateA, deleteB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(box.dumpsDir());
        SetUp();
        // The bystanders: b.test's files (its prefix and stamps are a.test's)
        // and the files of a.test's newer dump.
        const auto bystandersBefore = bystanders();
        std::future<RunResult> import = startHeldImport(work / c.archive);
        const bool domainImport = c.archive == "domain.tar";
        if (domainImport) {
            ASSERT_TRUE(present("a.test", kNew));
        }

        std::vector<std::future<RunResult>> runs;
        for (const auto& command : c.commands)
            runs.push_back(std::async(std::launch::async, [this, command] { return run(command); }));
        for (auto& r : runs) {
            // Were it to wait for the import, it would still run: the import
            // is held until the commands ended.
            const RunResult done = r.get();
            EXPECT_EQ(0, done.exitCode) << done.out << done.err;
        }
        const bool rotated = c.commands.front() == rotateA;
        const bool deleted = c.commands.back() == deleteB;
        // Alone, the rotation keeps the newest committed dump of a.test.
        EXPECT_EQ(!rotated, present("a.test", kOlder[0]));
        EXPECT_TRUE(present("a.test", kOlder[1]));
        EXPECT_EQ(!deleted, present("b.test", kOlder[0]));
        EXPECT_TRUE(present("b.test", kOlder[1]));
        EXPECT_EQ(domainImport, present("a.test", kNew));
        EXPECT_EQ(!rotated, fs::exists(box.dumpsDir() + "/domains/a.test/content/backup_vhost_" + kOlder[0] + ".tgz"));
        // Byte for byte, but for the dump the deletion named.
        auto bystandersLeft = bystandersBefore;
        for (auto it = bystandersLeft.begin(); it != bystandersLeft.end();) {
            if (deleted && it->first.compare(0, 7, "b.test/") == 0 && it->first.find(kOlder[0]) != std::string::npos)
                it = bystandersLeft.erase(it);
            else
                ++it;
        }
        EXPECT_TRUE(bystandersLeft == bystanders());
        // A listing shows the committed dumps alone, and writes nothing into
        // the one the import holds.
        const std::string discovered =
            box.dumpsDir() + "/domains/a.test/.discovered/backup_info_" + std::string(kNew);
        const auto metadata = regularFilesUnder(discovered);
        const RunResult list = run({"--get-dump-list", "--type=domain", "--guid=guid-a.test", "--name=a.test"});
        EXPECT_EQ(0, list.exitCode) << list.out << list.err;
        EXPECT_EQ(std::string::npos, list.out.find("backup_info_" + std::string(kNew) + ".xml")) << list.out;
        EXPECT_NE(std::string::npos, list.out.find("backup_info_" + kOlder[1] + ".xml")) << list.out;
        EXPECT_EQ(metadata, regularFilesUnder(discovered));

        release(import);
        if (domainImport) {
            EXPECT_TRUE(present("a.test", kNew));
            EXPECT_EQ("new content",
                      readFile(box.dumpsDir() + "/domains/a.test/content/backup_vhost_" + std::string(kNew) + ".tgz"));
            const RunResult list = run({"--get-dump-list", "--type=domain", "--guid=guid-a.test", "--name=a.test"});
            EXPECT_NE(std::string::npos, list.out.find("backup_info_" + std::string(kNew) + ".xml")) << list.out;
        } else {
            EXPECT_TRUE(fs::exists(box.dumpsDir() + "/backup_info_2401011200.xml"));
            EXPECT_EQ("settings", readFile(box.dumpsDir() + "/backup_settings_2401011200.tgz"));
        }
    }
}

// A second import into the same place waits for the first one, and its run
// log says what for: the object directory, or the repository root for a
// server dump.  Once the first commits, the second ends as it does alone;
// stopped while it waits, it ends at once as a stopped run, and the first
// still commits its dump whole.
TEST_F(MaintenanceBesideImport, ASecondImportWaitsForTheFirstAndSaysForWhat)
{
    const struct {
        const char* what;
        std::string archive;
        std::string where;
        bool stopped; // the second is stopped while it waits
    } cases[] = {
        {"domain import, then released", "domain.tar", "the object directory 'domains/a.test'", false},
        {"domain import, stopped", "domain.tar", "the object directory 'domains/a.test'", true},
        {"server import, stopped", "server.tar", "the repository root (a server dump)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(box.dumpsDir());
        SetUp();
        const std::string session = box.path("second");
        fs::remove_all(session);
        fs::create_directories(session);
        std::future<RunResult> first = startHeldImport(work / c.archive);
        const pid_t second = SpawnXrbRas({"--session-path=" + session, "--import-file-as-dump",
                                          "--dump-file-specification=" + work / c.archive},
                                         false, session + "/out");
        ASSERT_GT(second, 0);
        const std::string waiting =
            "Another import into " + c.where + " is running: waiting up to 120 seconds for it to end";
        bool saw = false;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 6000 && !saw && !ended; ++i) {
            saw = readFile(session + "/migration.log").find(waiting) != std::string::npos;
            ended = !saw && waitpid(second, &status, WNOHANG) == second;
            if (!saw && !ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(saw) << readFile(session + "/migration.log");
        ASSERT_FALSE(ended) << "the second import did not wait";

        if (c.stopped) {
            kill(second, SIGTERM);
            const auto sent = std::chrono::steady_clock::now();
            // The run's own grace ends it hard at the latest.
            ASSERT_EQ(second, waitpid(second, &status, 0));
            // Well before the grace after which a stopped run is ended hard.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
            EXPECT_EQ("The run was stopped by SIGTERM\n", readFile(session + "/out"));
            release(first);
        } else {
            release(first);
            waitpid(second, &status, 0);
            // Alone, an import of a dump already there ends the same way.
            const RunResult alone = run({"--import-file-as-dump", "--dump-file-specification=" + work / c.archive});
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == alone.exitCode) << status << " " << alone.out;
            EXPECT_EQ(alone.out, readFile(session + "/out"));
        }
        if (c.archive == "domain.tar") {
            EXPECT_TRUE(present("a.test", kNew));
            EXPECT_EQ("new content",
                      readFile(box.dumpsDir() + "/domains/a.test/content/backup_vhost_" + std::string(kNew) + ".tgz"));
        } else {
            EXPECT_TRUE(fs::exists(box.dumpsDir() + "/backup_info_2401011200.xml"));
        }
    }
}

} // namespace
