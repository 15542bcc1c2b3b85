// What an import killed before its journal ended leaves in the repository's
// root is undone by the next one: the files it made go, the files it
// replaced get their previous bytes back, the directories it made go when
// empty, and its run directory goes.  A live run's directory is never
// touched, nor one whose object directory another run holds.
#include "commons/temp_files.h"
#include "repository-transport/repository/files_transaction.h"

#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;
using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

// A run in a child process: it makes "obj/new" (and the directory "obj"),
// replaces "kept" (its previous bytes to the run directory) and leaves a
// temporary file of its own beside them, recording each change first; then
// waits until told to end, without ending its journal.  The run directory
// lies in journalRoot, the repository's files in root (the same directory
// for a local repository; an FTP server's for a remote one, whose previous
// bytes are copied into the run directory).
class ChildRun {
public:
    explicit ChildRun(const std::string& root, std::string journalRoot = std::string())
    {
        if (journalRoot.empty())
            journalRoot = root;
        int ready[2], end[2];
        EXPECT_EQ(0, pipe(ready));
        EXPECT_EQ(0, pipe(end));
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(end[1]);
            tJournalDir run(journalRoot);
            run.SetKey("domains/a.test");
            run.Record("dir", "obj");
            fs::create_directory(root + "/obj");
            run.Record("create", "obj/new");
            writeAt(root, "obj/new", "made");
            const std::string backup = run.NewBackupPath();
            fs::copy_file(root + "/kept", journalRoot + "/" + backup);
            run.Record("replace", "kept", backup);
            writeAt(root, "kept", "new bytes");
            writeAt(root, "obj/" + ProcessTempPrefix() + "x", "half written");
            char c = 0;
            (void)!write(ready[1], &c, 1);
            (void)!read(end[0], &c, 1);
            _exit(0);
        }
        char c;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        stop = end[1];
        close(ready[0]);
        close(ready[1]);
        close(end[0]);
    }
    void End()
    {
        close(stop);
        waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid;
    int stop;
};

// Every path below root, one a line, in name order; a file's content after it.
std::string ListText(const std::string& root, bool withContent = false)
{
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        std::string line = it->path().lexically_relative(root).generic_string();
        if (withContent && fs::is_regular_file(it->symlink_status()))
            line += " = " + readFile(it->path().string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::shared_ptr<void> Held(const std::string&, const std::vector<std::string>&) { return std::make_shared<int>(0); }

TEST(JournalRecovery, AnEndedRunIsUndoneALiveOneLeftAlone)
{
    ScratchDir root;
    writeAt(root.path(), "kept", "previous bytes");
    writeAt(root.path(), "other/file", "not the run's");
    ChildRun run(root.path());
    const std::string during = ListText(root.path(), true);

    RecoverAbandonedJournals(root.path(), Held);
    EXPECT_EQ(during, ListText(root.path(), true)) << "a live run";

    run.End();
    RecoverAbandonedJournals(root.path(), [](const std::string&, const std::vector<std::string>&) { return std::shared_ptr<void>(); });
    EXPECT_EQ(during, ListText(root.path(), true)) << "its object directory held by another run";

    std::string key;
    RecoverAbandonedJournals(root.path(), [&](const std::string& k, const std::vector<std::string>& paths) {
        key = k;
        return Held(k, paths);
    });
    EXPECT_EQ("domains/a.test", key);
    EXPECT_EQ("kept\nother\nother/file\n", ListText(root.path()));
    EXPECT_EQ("previous bytes", readFile(root / "kept"));
}

// The same for a remote repository, undone through its transport from the
// run directory kept locally.
TEST(JournalRecovery, AnEndedRunOnFtpStorageIsUndoneThroughItsTransport)
{
    FtpServer ftp;
    ScratchDir journals;
    writeAt(ftp.root(), "kept", "previous bytes");
    writeAt(ftp.root(), "other/file", "not the run's");
    std::unique_ptr<tRepository> remote(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/", ftp.options().password, true));
    ChildRun run(ftp.root(), journals.path());
    const std::string during = ListText(ftp.root(), true);
    RecoverAbandonedJournals(journals.path(), Held, &remote->GetTransport());
    EXPECT_EQ(during, ListText(ftp.root(), true)) << "a live run";

    run.End();
    RecoverAbandonedJournals(journals.path(), Held, &remote->GetTransport());
    EXPECT_EQ("kept = previous bytes\nother\nother/file = not the run's\n", ListText(ftp.root(), true));
    EXPECT_EQ("", ListText(journals.path()));
}

// A tree moved into place in one step is undone entry by entry: the
// files and directories the run moved go, a file another writer put into
// the moved directory stays with the directories above it, and a recorded
// tree whose move never happened leaves the directory another writer made
// at its place, empty as it is.
TEST(JournalRecovery, AMovedTreeGoesButWhatOthersPutThereStays)
{
    ScratchDir root;
    auto inode = [](const std::string& path) {
        struct stat st;
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        return std::to_string(st.st_ino);
    };
    {
        std::unique_ptr<tRepository> repository(CreateLocalRepository(root.path()));
        tFilesTransaction& journal = repository->GetFilesTransaction();
        journal.Begin();
        journal.Attach(std::unique_ptr<tJournalDir>(new tJournalDir(root.path())));
        const std::string staged = journal.GetJournalDir()->Path() + "/staged";
        writeAt(staged, "obj/a", "moved");
        writeAt(staged, "obj/sub/b", "moved");
        writeAt(staged, "taken/c", "never moved");
        journal.AddTree({{"obj", inode(staged + "/obj")}, {"obj/sub", inode(staged + "/obj/sub")}},
                        {{"obj/a", inode(staged + "/obj/a")}, {"obj/sub/b", inode(staged + "/obj/sub/b")}});
        boost::filesystem::rename(staged + "/obj", root / "obj");
        journal.AddTree({{"taken", inode(staged + "/taken")}}, {{"taken/c", inode(staged + "/taken/c")}});
        journal.ForgetLastTree();
        // Killed here: the journal stays, unlocked once its run is gone.
    }
    writeAt(root.path(), "obj/theirs", "another writer's");
    boost::filesystem::create_directory(root / "taken");

    RecoverAbandonedJournals(root.path(), Held);
    EXPECT_EQ("obj\nobj/theirs = another writer's\ntaken\n", ListText(root.path(), true));
}

// A run directory without a journal (its run died before making it, or
// after ending it) goes once its process is gone, also while that process
// waits unreaped for its parent; a live process's directory stays.
TEST(JournalRecovery, ARunDirectoryWithoutJournalGoesOnceItsProcessIsGone)
{
    ScratchDir root;
    // Processes that were killed: one reaped, one not yet.
    const pid_t reaped = forkKilledChild([](pid_t) {});
    const pid_t zombie = forkKilledChild([](pid_t) {});
    waitpid(reaped, nullptr, 0);
    auto runDir = [&](pid_t pid) {
        const std::string name = "repo_transport_tmp_" + std::to_string(pid) + "_abcdef";
        writeAt(root.path(), name + "/staging_x/file", "staged");
        return name;
    };
    runDir(reaped);
    runDir(zombie);
    const std::string live = runDir(getppid());

    RecoverAbandonedJournals(root.path(), Held);
    waitpid(zombie, nullptr, 0);
    EXPECT_EQ(live + "\n" + live + "/staging_x\n" + live + "/staging_x/file\n", ListText(root.path()));
}

} // namespace
