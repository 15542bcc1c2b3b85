// A rotation, a packed dump's deletion and a cache sync killed at any point
// (SIGKILL at increasing delays) leave every dump they keep byte for byte
// and no dump that reads as sound but is not: a descriptor (a first volume)
// in place means the whole dump is there, and a listing shows no other
// dump.  The same command run again succeeds and leaves what an
// uninterrupted run leaves, without leftovers.
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const char kGuid[] = "66666666-7777-8888-9999-000000000000";

// The tree below root without what each run writes anew: the status items
// the dumps' checks store and the time a change of the node is marked with.
TreeListing WithoutRunMarks(TreeListing tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        const bool mark = it->first.find("/status_") != std::string::npos ||
                          fs::path(it->first).filename() == "modification_time";
        it = mark ? tree.erase(it) : std::next(it);
    }
    return tree;
}

void Empty(const std::string& dir)
{
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        fs::remove_all(it->path());
}

struct KillLoop {
    // Lays the tree the command starts from.
    std::function<void()> reset;
    // The tree the command acts on.
    std::function<TreeListing()> tree;
    std::vector<std::string> args;
    // The entries of a dump the command may take away, by its descriptor.
    std::map<std::string, std::vector<std::string>> dumps;
    // What is left behind and must not be: "" when nothing.
    std::function<std::string()> leftovers;
    // What a listing shows as a dump that is not one: "" when nothing.
    std::function<std::string()> unsound = [] { return std::string(); };
    // The exit status of the run after one killed once its work was done
    // (a deletion run again finds nothing to delete).
    int doneStatus = 0;
    // Waits after a kill until the storage has done what the killed run
    // asked of it.
    std::function<void()> settle = [] {};
};

// Runs the command once whole, then killed at about 25 increasing delays
// over its run, each time checked and run again.
void RunKillLoop(const KillLoop& loop)
{
    loop.reset();
    const TreeListing earlier = loop.tree();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, RunKilledAfter(loop.args, std::chrono::seconds(120)));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const TreeListing done = loop.tree();
    ASSERT_NE(earlier, done);

    const std::chrono::microseconds step = std::max(took / 25, std::chrono::microseconds(1000));
    int kills = 0;
    for (std::chrono::microseconds delay(0);; delay += step) {
        loop.reset();
        const int status = RunKilledAfter(loop.args, delay);
        const std::string at = "killed after " + std::to_string(delay.count()) + " us: ";
        if (status != -1) {
            EXPECT_EQ(0, status) << "not killed after " << delay.count() << " us";
            EXPECT_EQ("", TreeDifference(done, loop.tree()));
            break;
        }
        ++kills;
        loop.settle();
        const TreeListing left = loop.tree();
        // What the command keeps is untouched.
        for (const auto& entry : earlier) {
            if (!done.count(entry.first) || done.at(entry.first) != entry.second)
                continue;
            const auto found = left.find(entry.first);
            EXPECT_TRUE(found != left.end() && found->second == entry.second) << at << entry.first << " changed";
        }
        // A descriptor in place: its whole dump is there, as before or as after.
        for (const auto& dump : loop.dumps) {
            if (!left.count(dump.first))
                continue;
            for (const std::string& file : dump.second) {
                const auto found = left.find(file);
                const bool before = earlier.count(file) && found != left.end() && found->second == earlier.at(file);
                const bool after = done.count(file) && found != left.end() && found->second == done.at(file);
                EXPECT_TRUE(before || after) << at << dump.first << " is there without " << file;
            }
        }
        EXPECT_EQ("", loop.unsound()) << at;
        const int expected = TreeDifference(done, left).empty() ? loop.doneStatus : 0;
        EXPECT_EQ(expected, RunKilledAfter(loop.args, std::chrono::seconds(120))) << at << "the run after";
        EXPECT_EQ("", TreeDifference(done, loop.tree())) << at;
        EXPECT_EQ("", loop.leftovers()) << at;
        if (::testing::Test::HasFailure() || delay > took * 3)
            break;
    }
    EXPECT_GT(kills, 0);
}

// The full dump of example.com at stamp with content files of size bytes.
void AddFullDump(const std::string& root, const std::string& stamp, int extraFiles)
{
    const std::string dir = root + "/domains/example.com/";
    const std::string old = "2401021200";
    std::string text = readFile(dir + "backup_example.com_info_" + old + ".xml");
    for (size_t at; (at = text.find(old)) != std::string::npos;)
        text.replace(at, old.size(), stamp);
    writeAt(dir, "backup_example.com_info_" + stamp + ".xml", text);
    writeAt(dir, "backup_example.com_vhost_" + stamp + ".tgz", readFile(dir + "backup_example.com_vhost_" + old + ".tgz"));
    for (const char* item : {"props", "dumpresult_finished"})
        writeAt(dir, ".discovered/backup_example.com_info_" + stamp + "/" + item,
                readFile(dir + ".discovered/backup_example.com_info_" + old + "/" + item));
    for (int i = 0; i < extraFiles; ++i)
        writeAt(dir, "backup_example.com_extra" + std::to_string(i) + "_" + stamp + ".tgz", std::string(20000, 'a' + i % 26));
}

} // namespace

// Down to two dumps: the oldest full dump goes with its increment.
TEST(RotationKill, KilledRotationLeavesEveryKeptDumpWholeAndTheNextRunCompletes)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    FtpServer server;
    const std::string root = server.root();
    ::setenv("DUMP_STORAGE_PASSWD", server.options().password.c_str(), 1);
    const std::string full = "domains/example.com/backup_example.com_info_2401021200.xml";
    const std::string increment = "domains/example.com/backup_example.com_info_2401021200_2401031200.xml";
    KillLoop loop;
    loop.reset = [&] {
        Empty(root);
        ASSERT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + root + "/'").c_str()));
        for (const char* stamp : {"2401041200", "2401051200"})
            AddFullDump(root, stamp, 0);
        // The oldest dump has many files, so that its deletion takes a while.
        for (int i = 0; i < 300; ++i)
            writeAt(root, "domains/example.com/backup_example.com_extra" + std::to_string(i) + "_2401021200.tgz",
                    std::string(2000, 'a' + i % 26));
    };
    loop.tree = [&] { return WithoutRunMarks(ListTree(root)); };
    loop.settle = [&] { ASSERT_TRUE(server.awaitClientsGone()); };
    loop.args = {"--rotate-dump", "--dump-specification=domains/example.com/backup_example.com_info_2401051200.xml",
                 "--dump-rotation=2", "--storage-structured", std::string("--guid=") + kGuid,
                 "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/"};
    loop.reset();
    for (const auto& entry : ListTree(root)) {
        if (entry.first.find("2401021200_2401031200") != std::string::npos)
            loop.dumps[increment].push_back(entry.first);
        else if (entry.first.find("_2401021200") != std::string::npos && entry.second != "dir")
            loop.dumps[full].push_back(entry.first);
    }
    loop.leftovers = [&] {
        std::string found;
        for (const auto& entry : ListTree(root))
            if (fs::path(entry.first).filename().string()[0] == '.' && entry.second != "dir")
                found += entry.first + "\n";
        return found;
    };
    RunKillLoop(loop);
}

// A packed dump of many volumes deleted from a local directory and from an
// FTP storage, beside an older dump of the same object and another
// object's dump of the same stamp.
TEST(PackedDeletionKill, KilledDeletionLeavesNoDumpThatReadsAsSoundAndTheNextRunCompletes)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    FtpServer server;
    ScratchDir work;
    const std::string header =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header>\n"
        " <dump-info name=\"backup_info_2401021200.xml\" fullname=\"backup_info_2401021200.xml\" isFull=\"true\""
        " creation-date=\"2401021200\" description=\"d\" size=\"4096\" guid=\"d-a\" owner-guid=\"d-a\""
        " owner-type=\"admin\" full-dump-full-name=\"backup_info_2401021200.xml\" full-dump-ts=\"2401021200\""
        " is-increment=\"false\" object-name=\"a.test\">\n  <dump-status status=\"OK\"/>\n </dump-info>\n"
        "</dump-header>\n";
    DumpFiles files = DomainDump("a.test");
    files[0].second = header;
    files[4].second = std::string(150000, 'v');
    const std::string packed = work / "packed";
    fs::create_directories(packed);
    const std::string deleted = "backup_a.test_2401021200.tar";
    PackDump(work, packed + "/" + deleted, files, true, 512);
    PackDump(work, packed + "/backup_a.test_2401011200.tar", files, true, 2048);
    PackDump(work, packed + "/backup_b.test_2401021200.tar", files, true, 2048);
    const std::map<std::string, std::string> env = {{"DUMP_STORAGE_PASSWD", server.options().password}};
    ::setenv("DUMP_STORAGE_PASSWD", server.options().password.c_str(), 1);

    const struct {
        const char* name;
        std::string root;
        std::string storage;
    } storages[] = {
        {"local", sandbox.path("storage"), sandbox.path("storage")},
        {"ftp", server.root(), "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/"},
    };
    for (const auto& storage : storages) {
        SCOPED_TRACE(storage.name);
        const std::string root = storage.root;
        KillLoop loop;
        loop.reset = [&] {
            fs::create_directories(root);
            Empty(root);
            ASSERT_EQ(0, std::system(("cp -R '" + packed + "/.' '" + root + "/'").c_str()));
        };
        loop.tree = [&] { return ListTree(root); };
        loop.settle = [&] { ASSERT_TRUE(server.awaitClientsGone()); };
        loop.args = {"--delete-exported-dump", "--dump-file-specification=" + deleted,
                     "--dump-storage=" + storage.storage};
        loop.reset();
        for (const auto& entry : ListTree(root))
            if (entry.first.compare(0, deleted.size(), deleted) == 0)
                loop.dumps[deleted].push_back(entry.first);
        ASSERT_GT(loop.dumps[deleted].size(), 20u);
        loop.leftovers = [&] {
            std::string found;
            for (const auto& entry : ListTree(root))
                if (entry.first[0] == '.')
                    found += entry.first + "\n";
            return found;
        };
        // Only the dumps there were, and a dump only whole.
        loop.unsound = [&] {
            const RunResult listed =
                runXrbRas({"--get-ftp-dump-list", "--lightweight-mode", "--dump-storage=" + storage.storage}, env);
            if (listed.exitCode != 0)
                return "the listing failed: " + listed.out;
            std::string found;
            for (size_t at = 0; (at = listed.out.find("<dump name=\"", at)) != std::string::npos;) {
                at += 12;
                const std::string name = listed.out.substr(at, listed.out.find('"', at) - at);
                if (name != "backup_a.test_2401011200.tar" && name != "backup_b.test_2401021200.tar" &&
                    name != deleted)
                    found += name + "\n";
            }
            return found;
        };
        loop.doneStatus = orlax::ExitRepositoryNotFound;
        RunKillLoop(loop);
    }
}

// The cache of a domain filled from a node with several dumps, beside a
// local dump of the same domain.
TEST(SyncKill, KilledSyncLeavesTheLocalDumpsWholeAndTheNextSyncCompletes)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    FtpServer server;
    ::setenv("DUMP_STORAGE_PASSWD", server.options().password.c_str(), 1);
    const std::string dumps = sandbox.dumpsDir();
    const std::string remote = server.root() + "/domains/d1/";
    KillLoop loop;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i)
        names.push_back("backup_d1_info_24010" + std::to_string(10 + i) + "1200");
    loop.reset = [&] {
        Empty(server.root());
        for (const std::string& name : names) {
            writeAt(remote, name + ".xml", "<dump name='" + name + "'/>");
            writeAt(remote, ".discovered/" + name + "/props", "GUID_" + std::string(kGuid) + "\nobjectid_d1");
            writeAt(remote, ".discovered/" + name + "/status_OK", "");
            for (int j = 0; j < 5; ++j)
                writeAt(remote, ".discovered/" + name + "/item" + std::to_string(j), std::string(30000, 'a' + j));
        }
        writeAt(remote, ".discovered/modification_time", "2024-Jan-05 13:07:42");
        fs::remove_all(dumps);
        writeAt(dumps, "domains/d1/backup_d1_info_2312011200.xml", "<dump name='local'/>");
        writeAt(dumps, "domains/d1/.discovered/backup_d1_info_2312011200/props", "objectid_d1");
    };
    loop.tree = [&] { return ListTree(dumps); };
    loop.args = {"--sync-cache", "--type=domain", "--name=d1",
                 "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/"};
    for (const std::string& name : names)
        for (const char* item : {"props", "status_OK", "item0", "item1", "item2", "item3", "item4"})
            loop.dumps["domains/d1/" + name + ".xml"].push_back("domains/d1/.discovered/" + name + "/" + item);
    loop.leftovers = [&] {
        std::string found;
        const std::string lockDir = dumps + "/domains/.lock";
        if (fs::exists(lockDir))
            for (fs::directory_iterator it(lockDir), end; it != end; ++it)
                if (!fs::is_regular_file(it->symlink_status()))
                    found += it->path().string() + "\n";
        return found;
    };
    RunKillLoop(loop);
}
