// An import killed at any point (SIGKILL at increasing delays), into the
// local dumps directory or into FTP storage, leaves every earlier dump byte
// for byte and no dump that reads as sound but is not: a descriptor in
// place means the whole dump is there and listed.  The next import undoes
// what the killed one left, succeeds, and leaves no temporary entry behind,
// on the storage, in the dumps directory or in the temporary one.
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kStamp[] = "2401021200";
const char kGuid[] = "00000000-0000-0000-0000-0000000000aa";

// The imported dump: a domain dump with enough content that unpacking and
// placing take a while.
DumpFiles ImportedDump()
{
    const std::string s = kStamp;
    DumpFiles files{{"dump-header", "header"},
                    {"dump-index", "index"},
                    {"backup_info_" + s + ".xml", DomainDescriptor("a.test", "", s, kGuid)},
                    {".discovered/backup_info_" + s + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_a.test"},
                    {"content/backup_vhost_" + s + ".tgz", std::string(1 << 20, 'v')}};
    for (int i = 0; i < 40; ++i)
        files.push_back({"content/backup_extra" + std::to_string(i) + "_" + s + ".tgz", std::string(50000, 'a' + i % 26)});
    return files;
}

// Earlier dumps: an older one of the same domain, one of another domain with
// the same stamp, a server dump.
void PutEarlierDumps(const std::string& root)
{
    // The root stays: an FTP server serves it.
    fs::create_directories(root);
    for (fs::directory_iterator it(root), end; it != end; ++it)
        fs::remove_all(it->path());
    const std::string old = "2401011200";
    writeAt(root, "domains/a.test/backup_info_" + old + ".xml", DomainDescriptor("a.test", "", old, kGuid));
    writeAt(root, "domains/a.test/.discovered/backup_info_" + old + "/props",
            "GUID_" + std::string(kGuid) + "\nobjectid_a.test");
    writeAt(root, "domains/a.test/content/backup_vhost_" + old + ".tgz", "older content");
    writeAt(root, "domains/b.test/backup_info_" + std::string(kStamp) + ".xml", DomainDescriptor("b.test", "", kStamp));
    writeAt(root, "domains/b.test/content/backup_vhost_" + std::string(kStamp) + ".tgz", "b content");
    writeAt(root, "backup_info_" + old + ".xml", "<migration-dump/>\n");
}

// The import command into the repository storage names ("" for the local
// dumps directory), killed after delay unless it ends first; returns its
// exit status, or -1 when it was killed.
int ImportKilledAfter(const std::string& archive, std::chrono::microseconds delay,
                      const std::string& storage = std::string())
{
    std::vector<std::string> args{"--import-file-as-dump", "--dump-file-specification=" + archive, "--check-sign"};
    if (!storage.empty())
        args.push_back("--dump-storage=" + storage);
    return RunKilledAfter(args, delay);
}

// Temporary entries anywhere below root.
std::vector<std::string> Leftovers(const std::string& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        if (it->path().filename().string().compare(0, 19, "repo_transport_tmp_") == 0)
            found.push_back(it->path().string());
    return found;
}

// Whether a run directory in the dumps directory still holds its journal.
bool JournalLeft(const std::string& dumps)
{
    for (const std::string& run : Leftovers(dumps))
        if (fs::exists(run + "/journal"))
            return true;
    return false;
}

// Kills imports into the repository whose files lie in dumps (reached as
// storage) at increasing delays, and checks after each kill and its re-run.
// The sandbox's dumps and temporary directories are checked for leftovers
// too.
void KillImports(Sandbox& sandbox, const std::string& archive, const std::string& dumps,
                 const std::string& storage)
{
    const std::string descriptor = "domains/a.test/backup_info_" + std::string(kStamp) + ".xml";
    const std::string indexEntry = ".discovered/" + std::string(kGuid) + "_a.test";

    // The outcome of an import that is not killed, and how long it takes.
    PutEarlierDumps(dumps);
    const TreeListing earlier = ListTree(dumps);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ImportKilledAfter(archive, std::chrono::seconds(120), storage));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const TreeListing imported = ListTree(dumps);
    ASSERT_EQ(1u, imported.count(descriptor));

    // About 25 kills spread over the import's run, the first at once.
    const std::chrono::microseconds step = std::max(took / 25, std::chrono::microseconds(1000));
    int kills = 0;
    for (std::chrono::microseconds delay(0);; delay += step) {
        PutEarlierDumps(dumps);
        const int status = ImportKilledAfter(archive, delay, storage);
        if (status != -1) {
            EXPECT_EQ(0, status) << "not killed after " << delay.count() << " us";
            EXPECT_EQ("", TreeDifference(imported, ListTree(dumps)));
            break;
        }
        ++kills;
        const TreeListing left = ListTree(dumps);
        for (const auto& entry : earlier) {
            const auto found = left.find(entry.first);
            EXPECT_TRUE(found != left.end() && found->second == entry.second)
                << "killed after " << delay.count() << " us: " << entry.first << " changed";
        }
        // A descriptor in place: the whole dump is there and the index leads to it.
        if (left.count(descriptor)) {
            for (const auto& entry : imported) {
                const bool content = entry.first.find(kStamp) != std::string::npos &&
                                     entry.first.find("/.discovered/") == std::string::npos;
                if (content) {
                    EXPECT_EQ(entry.second, left.count(entry.first) ? left.at(entry.first) : "missing")
                        << "killed after " << delay.count() << " us: " << entry.first;
                }
            }
            EXPECT_EQ(1u, left.count(indexEntry)) << "killed after " << delay.count() << " us";
        }

        // Killed after its journal ended, the import was complete (its run
        // directory may still be there, without the journal): then the
        // re-run removes that directory and finds the dump present.
        const bool committed =
            left.count(descriptor) && !JournalLeft(sandbox.dumpsDir()) && !JournalLeft(sandbox.tmpDir());
        const int rerun = ImportKilledAfter(archive, std::chrono::seconds(120), storage);
        EXPECT_TRUE(rerun == 0 || (committed && rerun == orlax::ExitDumpAlreadyPresent))
            << "re-run after a kill at " << delay.count() << " us: " << rerun;
        EXPECT_EQ("", TreeDifference(imported, ListTree(dumps))) << "killed after " << delay.count() << " us";
        for (const std::string& dir : {dumps, sandbox.dumpsDir(), sandbox.tmpDir()})
            EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir)) << "killed after " << delay.count() << " us";
        if (::testing::Test::HasFailure() || delay > took * 3)
            break;
    }
    EXPECT_GT(kills, 0);
}

TEST(ImportKill, KilledImportLeavesEarlierDumpsWholeAndTheNextImportCompletes)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    KillImports(sandbox, archive, sandbox.dumpsDir(), std::string());
}

// The same into FTP storage: what a killed import placed there is undone by
// the next import into that storage, from the journal it keeps locally.
TEST(ImportKill, KilledImportIntoFtpStorageIsUndoneByTheNext)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    FtpServer ftp;
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    ::setenv("DUMP_STORAGE_PASSWD", ftp.options().password.c_str(), 1);
    KillImports(sandbox, archive, ftp.root(), "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/");
    ::unsetenv("DUMP_STORAGE_PASSWD");
}

// Killed between the end of its journal and the removal of its run
// directory (a window the kills above may or may not hit): the re-run
// answers that the dump is present and removes the directory.
TEST(ImportKill, RunDirectoryLeftAfterTheJournalEndedGoesWithTheRerun)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    const std::string dumps = sandbox.dumpsDir();
    PutEarlierDumps(dumps);
    ASSERT_EQ(0, ImportKilledAfter(archive, std::chrono::seconds(120)));
    const TreeListing imported = ListTree(dumps);

    const pid_t gone = forkKilledChild([](pid_t) {});
    waitpid(gone, nullptr, 0);
    writeAt(dumps, "repo_transport_tmp_" + std::to_string(gone) + "_abcdef/staging_x/content/file", "staged");
    EXPECT_EQ(orlax::ExitDumpAlreadyPresent, ImportKilledAfter(archive, std::chrono::seconds(120)));
    EXPECT_EQ("", TreeDifference(imported, ListTree(dumps)));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(dumps));
}

} // namespace
