// An import killed at any point (SIGKILL at increasing delays), into the
// local dumps directory or into FTP storage, leaves every earlier dump byte
// for byte and no dump that reads as sound but is not: a descriptor in
// place means the whole dump is there and listed (where the storage writes
// descriptors under their own names, a descriptor the dump info finds
// sound).  The next import undoes what the killed one left, succeeds, and
// leaves no temporary entry behind, on the storage, in the dumps directory
// or in the temporary one.
#include "commons/process_liveness.h"
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kStamp[] = "2401021200";
const char kGuid[] = "00000000-0000-0000-0000-0000000000aa";

// The imported dump: a domain dump with enough content that unpacking and
// placing take a while, exported with the verdict of its last check.
DumpFiles ImportedDump()
{
    const std::string s = kStamp;
    DumpFiles files{{"dump-header", "header"},
                    {"dump-index", "index"},
                    {"backup_info_" + s + ".xml", DomainDescriptor("a.test", "", s, kGuid)},
                    {".discovered/backup_info_" + s + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_a.test"},
                    {".discovered/backup_info_" + s + "/status_OK", ""},
                    {"content/backup_vhost_" + s + ".tgz", std::string(1 << 20, 'v')}};
    for (int i = 0; i < 40; ++i)
        files.push_back({"content/backup_extra" + std::to_string(i) + "_" + s + ".tgz", std::string(50000, 'a' + i % 26)});
    return files;
}

// Files at the imported dump's places with other bytes (what a dump of that
// name left whose descriptor is gone): the import replaces them, the first
// of its files in the order it places them and the last before the
// descriptor.
const DumpFiles kReplaced = {
    {"domains/a.test/content/backup_extra0_2401021200.tgz", std::string(70000, 'e')},
    {"domains/a.test/content/backup_vhost_2401021200.tgz", "bytes of an earlier run"},
};

// Earlier dumps: an older one of the same domain, one of another domain with
// the same stamp, a server dump; and the files of replaced.
void PutEarlierDumps(const std::string& root, const DumpFiles& replaced = DumpFiles())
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
    for (const auto& file : replaced)
        writeAt(root, file.first, file.second);
}

// The import command into the repository storage names ("" for the local
// dumps directory).
std::vector<std::string> ImportArgs(const std::string& archive, const std::string& storage)
{
    std::vector<std::string> args{"--import-file-as-dump", "--dump-file-specification=" + archive, "--check-sign"};
    if (!storage.empty())
        args.push_back("--dump-storage=" + storage);
    return args;
}

// That command killed after delay unless it ends first; returns its exit
// status, or -1 when it was killed.
int ImportKilledAfter(const std::string& archive, std::chrono::microseconds delay,
                      const std::string& storage = std::string())
{
    return RunKilledAfter(ImportArgs(archive, storage), delay);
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

bool Exists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

// The status the dump info command gives the dump of descriptor in storage
// ("" when it gives none).
std::string ListedStatus(const std::string& storage, const std::string& descriptor)
{
    const char* password = ::getenv("DUMP_STORAGE_PASSWD");
    const RunResult info =
        runXrbRas({"--get-dump-info", "--dump-storage=" + storage, "--dump-file-specification=" + descriptor},
                  {{"DUMP_STORAGE_PASSWD", password ? password : ""}});
    const std::string field = "<dump-status dump-status=\"";
    const std::string::size_type at = info.out.find(field);
    if (info.exitCode != 0 || at == std::string::npos)
        return std::string();
    const std::string::size_type from = at + field.size();
    return info.out.substr(from, info.out.find('"', from) - from);
}

// How a kill loop runs.
struct KillImportsOptions {
    // Files the import replaces, laid with the earlier dumps.
    DumpFiles replaced;
    // An archive of the same dump that the import refuses (unsigned) after
    // it has undone what a killed import left: run after each kill that
    // left a journal, it shows the repository as the killed import leaves
    // it for good.
    std::string refused;
    // The kills land while the import places its files (from the first on
    // to its descriptor, as a first import placed them), not from its start.
    bool whilePlacing = false;
    // The storage renames nothing, so the descriptor is written under its
    // own name and a kill may leave part of it there: then the dump must
    // not read as sound.  One more kill lands as the descriptor appears.
    bool descriptorWrittenInPlace = false;
    // Waits after a kill until the storage has done what the killed import
    // asked of it.
    std::function<void()> settle = [] {};
};

// Kills imports into the repository whose files lie in dumps (reached as
// storage) at increasing delays, and checks after each kill and its re-run.
// The sandbox's dumps and temporary directories are checked for leftovers
// too.
void KillImports(Sandbox& sandbox, const std::string& archive, const std::string& dumps,
                 const std::string& storage, const KillImportsOptions& options = KillImportsOptions())
{
    using std::chrono::microseconds;
    const std::string descriptor = "domains/a.test/backup_info_" + std::string(kStamp) + ".xml";
    // The first file the import places: new on the storage.
    const std::string indexEntry = ".discovered/" + std::string(kGuid) + "_a.test";
    const std::vector<std::string> args = ImportArgs(archive, storage);

    // The outcome of an import that is not killed, how long it takes, and
    // when its first file and its descriptor appear.
    PutEarlierDumps(dumps, options.replaced);
    const TreeListing earlier = ListTree(dumps);
    const auto started = std::chrono::steady_clock::now();
    microseconds firstPlaced(-1), descriptorPlaced(-1);
    ASSERT_EQ(0, RunKilledWhen(args,
                               [&] {
                                   const auto now = std::chrono::duration_cast<microseconds>(
                                       std::chrono::steady_clock::now() - started);
                                   if (firstPlaced.count() < 0 && Exists(dumps + "/" + indexEntry))
                                       firstPlaced = now;
                                   if (descriptorPlaced.count() < 0 && Exists(dumps + "/" + descriptor))
                                       descriptorPlaced = now;
                                   return false;
                               },
                               microseconds(0)));
    const auto took = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - started);
    const TreeListing imported = ListTree(dumps);
    ASSERT_EQ(1u, imported.count(descriptor));

    int kills = 0, replacedKills = 0, halfDescriptors = 0;
    // The checks after a kill, described by at.
    auto checkKilled = [&](const std::string& at) {
        const TreeListing left = ListTree(dumps);
        // What the import keeps is untouched (a file it replaces or moves
        // aside is checked once the killed run is undone).
        for (const auto& entry : earlier) {
            if (!imported.count(entry.first) || imported.at(entry.first) != entry.second ||
                std::any_of(options.replaced.begin(), options.replaced.end(),
                            [&](const std::pair<std::string, std::string>& file) { return file.first == entry.first; }))
                continue;
            const auto found = left.find(entry.first);
            EXPECT_TRUE(found != left.end() && found->second == entry.second) << at << ": " << entry.first << " changed";
        }
        // A dump that reads as sound is whole, and the index leads to it:
        // where descriptors land whole, any descriptor in place; where one
        // may be there in part, a descriptor the dump info finds sound.
        bool sound = left.count(descriptor) != 0;
        if (sound && options.descriptorWrittenInPlace && left.at(descriptor) != imported.at(descriptor)) {
            const std::string status = ListedStatus(storage, descriptor);
            EXPECT_NE("", status) << at;
            sound = status == "OK";
            halfDescriptors += !sound;
        }
        if (sound) {
            for (const auto& entry : imported) {
                const bool content = entry.first.find(kStamp) != std::string::npos &&
                                     entry.first.find("/.discovered/") == std::string::npos;
                if (content) {
                    EXPECT_EQ(entry.second, left.count(entry.first) ? left.at(entry.first) : "missing")
                        << at << ": " << entry.first;
                }
            }
            EXPECT_EQ(1u, left.count(indexEntry)) << at;
        }

        // Killed after its journal ended, the import was complete (its run
        // directory may still be there, without the journal): then the
        // re-run removes that directory and finds the dump present.
        const bool journal = JournalLeft(sandbox.dumpsDir()) || JournalLeft(sandbox.tmpDir());
        const bool committed = left.count(descriptor) && !journal;
        // Undone, the killed import left the earlier bytes.
        if (!options.refused.empty() && journal) {
            replacedKills += std::any_of(options.replaced.begin(), options.replaced.end(),
                                         [&](const std::pair<std::string, std::string>& file) {
                                             return !left.count(file.first) ||
                                                    left.at(file.first) != earlier.at(file.first);
                                         });
            EXPECT_NE(0, ImportKilledAfter(options.refused, std::chrono::seconds(120), storage)) << at;
            EXPECT_EQ("", TreeDifference(earlier, ListTree(dumps))) << at;
        }
        const int rerun = ImportKilledAfter(archive, std::chrono::seconds(120), storage);
        EXPECT_TRUE(rerun == 0 || (committed && rerun == orlax::ExitDumpAlreadyPresent))
            << "re-run after " << at << ": " << rerun;
        EXPECT_EQ("", TreeDifference(imported, ListTree(dumps))) << at;
        for (const std::string& dir : {dumps, sandbox.dumpsDir(), sandbox.tmpDir()})
            EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir)) << at;
    };
    // Kills at delays first, first + step, ... after ready() holds, up to
    // last or until an import ends before its kill.
    auto killSeries = [&](const std::string& after, const std::function<bool()>& ready, microseconds first,
                          microseconds step, microseconds last) {
        for (microseconds delay = first;; delay += step) {
            PutEarlierDumps(dumps, options.replaced);
            const int status = RunKilledWhen(args, ready, delay);
            const std::string at = "killed " + std::to_string(delay.count()) + " us after " + after;
            if (status != -1) {
                EXPECT_EQ(0, status) << "not " << at;
                EXPECT_EQ("", TreeDifference(imported, ListTree(dumps))) << "not " << at;
                return;
            }
            ++kills;
            options.settle();
            checkKilled(at);
            if (::testing::Test::HasFailure() || delay >= last)
                return;
        }
    };

    if (options.whilePlacing) {
        // About 15 kills from the first file placed to a little past the
        // descriptor.
        ASSERT_GE(firstPlaced.count(), 0);
        ASSERT_GE(descriptorPlaced, firstPlaced);
        const microseconds placing = descriptorPlaced - firstPlaced;
        const microseconds step = std::max(placing / 12, microseconds(1000));
        killSeries("the first file was placed", [&] { return Exists(dumps + "/" + indexEntry); }, microseconds(0),
                   step, placing + step * 2);
    } else {
        // About 25 kills spread over the import's run, the first at once.
        const microseconds step = std::max(took / 25, microseconds(1000));
        killSeries("the start", [] { return true; }, microseconds(0), step, took * 3);
    }
    if (options.descriptorWrittenInPlace)
        killSeries("the descriptor appeared", [&] { return Exists(dumps + "/" + descriptor); }, microseconds(0),
                   microseconds(1000), microseconds(0));
    EXPECT_GT(kills, 0);
    std::cout << "[ outcome  ] " << kills << " kills, " << replacedKills
              << " of them with a file replaced before the import ended, " << halfDescriptors
              << " with a descriptor in part" << std::endl;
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
    KillImportsOptions options;
    options.settle = [&] { ASSERT_TRUE(ftp.awaitClientsGone()); };
    KillImports(sandbox, archive, ftp.root(), "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/", options);
    ::unsetenv("DUMP_STORAGE_PASSWD");
}

// Into FTP storage where files of the dump's names are there already: a
// killed import's replacements get their earlier bytes back, or the whole
// new dump is there.  Each upload takes a while, so that many kills land
// while the import places its files.
TEST(ImportKill, KilledImportThatReplacesFilesOnFtpStorageGivesTheEarlierBytesBack)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    FtpServerOptions slow;
    slow.slowStorMs = 5;
    FtpServer ftp(slow);
    KillImportsOptions options;
    options.replaced = kReplaced;
    options.whilePlacing = true;
    options.settle = [&] { ASSERT_TRUE(ftp.awaitClientsGone()); };
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    options.refused = PackDump(work, work / "unsigned.tar", ImportedDump(), false);
    ::setenv("DUMP_STORAGE_PASSWD", ftp.options().password.c_str(), 1);
    KillImports(sandbox, archive, ftp.root(), "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/", options);
    ::unsetenv("DUMP_STORAGE_PASSWD");
}

// Into FTP storage whose account may not rename (RNFR answered 550): the
// descriptors are written under their own names, last.  Each upload takes a
// while once its file is made, so that one kill leaves the descriptor there
// in part: that dump does not read as sound, neither by the verdict the
// archive brings nor by one an earlier dump of that name left.
TEST(ImportKill, KilledImportIntoFtpStorageThatRenamesNothingLeavesNoHalfDump)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    FtpServerOptions noRename;
    noRename.permissions = "elradmwMT";
    noRename.slowStorMs = 5;
    FtpServer ftp(noRename);
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    ::setenv("DUMP_STORAGE_PASSWD", ftp.options().password.c_str(), 1);
    const std::string storage = "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/";
    // Whole as into a server that renames.
    {
        FtpServer renaming;
        PutEarlierDumps(renaming.root());
        PutEarlierDumps(ftp.root());
        ASSERT_EQ(0, ImportKilledAfter(archive, std::chrono::seconds(120),
                                       "ftp://tester@127.0.0.1:" + std::to_string(renaming.port()) + "/"));
        ASSERT_EQ(0, ImportKilledAfter(archive, std::chrono::seconds(120), storage));
        EXPECT_EQ("", TreeDifference(ListTree(renaming.root()), ListTree(ftp.root())));
    }
    KillImportsOptions options;
    options.descriptorWrittenInPlace = true;
    options.settle = [&] { ASSERT_TRUE(ftp.awaitClientsGone()); };
    // What a dump of that name left whose descriptor is gone: the verdict
    // of its last check.
    options.replaced = {{"domains/a.test/.discovered/backup_info_2401021200/status_OK", ""}};
    KillImports(sandbox, archive, ftp.root(), storage, options);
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

// Killed in the moment after it started tar and before tar began to read,
// the import leaves no tar behind: tar holds its input from its start, so
// it reads the end of its input and ends (a tar that had to open a named
// pipe of the dead process itself would wait in that open for good).  The
// panel's tar starts slowly here, so that the kill lands in that moment.
TEST(ImportKill, TarStartedJustBeforeTheKillEndsWithTheImport)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    const std::string archive = PackDump(work, work / "dump.tar", ImportedDump(), true);
    PutEarlierDumps(sandbox.dumpsDir());
    const TreeListing earlier = ListTree(sandbox.dumpsDir());
    const std::string started = work / "tar-started";
    const std::string tar = sandbox.path("usr/lib64/orlax-9.0/hv-tar");
    fs::remove(tar);
    sandbox.write("usr/lib64/orlax-9.0/hv-tar",
                  "#!/bin/sh\n"
                  "case \" $* \" in *\" -x\"*) echo $$ >>'" + started + "'; sleep 1;; esac\n"
                  "exec tar \"$@\"\n",
                  0755);
    auto tarPid = [&] {
        const std::string text = readFile(started);
        return text.empty() ? pid_t(-1) : static_cast<pid_t>(std::atol(text.c_str()));
    };
    ASSERT_EQ(-1, RunKilledWhen(ImportArgs(archive, std::string()), [&] { return tarPid() > 0; },
                                std::chrono::microseconds(0)));
    const pid_t pid = tarPid();
    // Gone, or a zombie its new parent has yet to reap.
    auto ended = [pid] { return orlax::ProcessGone(pid); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool left = !ended();
    if (left)
        ::kill(pid, SIGKILL);
    EXPECT_FALSE(left) << "tar " << pid << " still runs after its import was killed";
    // Every earlier dump is as it was.
    const TreeListing after = ListTree(sandbox.dumpsDir());
    for (const auto& entry : earlier) {
        const auto found = after.find(entry.first);
        EXPECT_TRUE(found != after.end() && found->second == entry.second) << entry.first << " changed";
    }
    // The next import completes.
    EXPECT_EQ(0, ImportKilledAfter(archive, std::chrono::seconds(120)));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(sandbox.dumpsDir()));
}

} // namespace
