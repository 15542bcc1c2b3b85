// The file journal of a repository: while started it records the files and
// directories the repository's own writes created, and the files an import
// replaced, so that a failed import can be undone with Rollback.  Writes made
// straight through the transport are not recorded.
//
// The journal can also be kept on disk, in a run directory (tJournalDir):
// the records and the previous bytes of every replaced file.  For a local
// repository it lies in the repository's root; for a remote one in a local
// directory kept for that storage.  A run that is killed before its journal
// ends leaves that directory behind; the next import into the repository
// undoes its records (RecoverAbandonedJournals) once the run that wrote it
// is gone.
#pragma once

#include "commons/fs_utils.h"
#include "commons/temp_files.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orlax {

class tRepositoryTransport;
class tBeneathRoot;

// A run directory "repo_transport_tmp_<pid>_XXXXXX" in the root of a local
// repository, or in a local directory kept for a remote one.  It holds the
// journal file, which the run keeps locked while it lives, the previous
// bytes of replaced files and whatever the run stages there.  Its records
// name repository paths relative to the repository's root, and previous
// bytes by their path relative to the directory's root.
class tJournalDir {
public:
    // Creates the directory in root and its locked, empty journal.
    explicit tJournalDir(const std::string& root);
    // Closes the journal, which releases its lock; removes nothing: only
    // Finish does.
    ~tJournalDir() = default;
    tJournalDir(const tJournalDir&) = delete;
    tJournalDir& operator=(const tJournalDir&) = delete;

    // The directory's name in the root, and its full local path.
    const std::string& Name() const { return name; }
    const std::string& Root() const { return root; }
    std::string Path() const;
    // A fresh path (relative to the root) in the directory for the previous
    // bytes of a file.
    std::string NewBackupPath();

    // Records what the run works on (an import's object directory): a
    // later recovery undoes the records under that key's lock.
    void SetKey(const std::string& key);
    // Appends one record; raises when it cannot be written, before the
    // change it announces is made.
    void Record(const std::string& kind, const std::string& path, const std::string& extra = std::string());
    // Records gathered to be appended in one write.
    class Batch {
    public:
        void Add(const std::string& kind, const std::string& path, const std::string& extra = std::string());

    private:
        friend class tJournalDir;
        std::string lines;
    };
    // Appends the records of batch, the same way, in one write.
    void Record(const Batch& batch);
    // The journal is over: its file goes first (nothing is undone after a
    // kill from then on), then the directory.  Never raises.
    void Finish();

private:
    std::string root;
    std::string name;
    UniqueFd journal;
    unsigned backups = 0;
    bool finished = false;
};

// The holder of the locks under which the records of an ended run on key
// (an import's object directory) that touch paths may be undone; null when
// they cannot be taken now.
using JournalKeyLock =
    std::function<std::shared_ptr<void>(const std::string& key, const std::vector<std::string>& paths)>;

// Undoes and removes the run directories in root whose run is gone: its
// journal is no longer locked or, before it had one (or after it ended it),
// its process is no longer there.  A live run's directory is never touched.
// The records of a run are undone only while lockKey gives a holder for the
// run's key (the lock that serialises runs on what the records touch);
// otherwise the directory stays for a later recovery.  The records name
// paths of the local repository whose root is root or, with remote, of that
// remote repository, the previous bytes of its replaced files kept in the
// run directory.  Failures are logged; never raises.
void RecoverAbandonedJournals(const std::string& root, const JournalKeyLock& lockKey,
                              tRepositoryTransport* remote = nullptr);

// The repository paths named by the journals in root that have not ended:
// the files and directories that runs still under way (or killed and not
// yet undone) placed or replaced, none of them committed.  A journal is
// read as far as its whole records go; its run appends each record before
// the change it announces, so a path placed before this call is among
// them while its run has not committed.  Failures are logged; what could
// be read is returned.
std::set<std::string> PathsOfOpenJournals(const std::string& root);

class tFilesTransaction {
public:
    // "Transaction error: %1%": Begin on a started journal, Commit or
    // Rollback on an idle one.
    static const char* TransactionError(bool name);

    // transport is not owned.
    explicit tFilesTransaction(tRepositoryTransport& transport);
    // Forgets the lists; deletes nothing on the storage.  A run directory
    // still attached stays on disk for a later recovery.
    ~tFilesTransaction();
    tFilesTransaction(const tFilesTransaction&) = delete;
    tFilesTransaction& operator=(const tFilesTransaction&) = delete;

    // Record a path while started; nothing while idle.  Callers record only
    // what they newly created, so a rollback never removes what was there
    // before the transaction began.
    // With inode, a later recovery from the run directory deletes the file
    // only while it is still that very file (the number of its inode).
    void AddFile(const std::string& path, const std::string& inode = std::string());
    // With inode, a later recovery removes the directory only while it is
    // still that very directory (and empty).
    void AddDir(const std::string& path, const std::string& inode = std::string());
    // A directory tree about to be moved into place in one step: its
    // directories (each before those below it) and its files, each with
    // the number of its inode, recorded in one write.  A rollback deletes
    // the files, then the directories that are empty by then; a recovery
    // only those that are still the very ones moved.
    struct TreeEntry {
        std::string path;
        std::string inode;
    };
    void AddTree(const std::vector<TreeEntry>& dirs, const std::vector<TreeEntry>& files);
    // Forget the tree recorded last with AddTree: its move did not happen.
    // Its records stay in the run directory, where a recovery finds nothing
    // it moved.
    void ForgetLastTree();
    // Records that path was replaced while started and that its previous
    // bytes lie at backup: a repository path when backupIsLocal is false,
    // a local file otherwise (a remote repository's copy).  A rollback puts
    // them back.
    void AddReplaced(const std::string& path, const std::string& backup, bool backupIsLocal);
    // Keeps the previous bytes of the remote repository's file path until
    // the journal ends, and records that path is about to be replaced (or
    // deleted).  They are kept in the run directory when one is attached, so
    // that a recovery after a kill finds them, and recorded only once whole.
    void KeepRemotePrevious(const std::string& path);
    // Forget the last file (directory) recorded with AddFile (AddDir): its
    // write did not happen.  The record stays in the run directory, where a
    // recovery finds nothing it made.
    void ForgetLastFile();
    void ForgetLastDir();

    // The run directory that keeps this journal on disk while started (and
    // the previous bytes of replaced files); removed when the journal ends.
    void Attach(std::unique_ptr<tJournalDir> dir);
    tJournalDir* GetJournalDir() { return journalDir.get(); }
    // A local directory (the previous bytes of a remote repository's
    // replaced files) kept until the journal ends, then removed.
    void KeepUntilEnd(TempDirGuard dir);
    // A lock (or any holder) kept until the journal ends, released after a
    // rollback put back what it guards.
    void HoldUntilEnd(std::shared_ptr<void> holder);

    bool IsStarted() const { return state == Started; }
    void Begin();
    // Forgets both lists and the previous bytes of replaced files.
    void Commit();
    // Undoes the recorded files the last first: puts the previous bytes of
    // a replaced file back once the files recorded after its replacement
    // are deleted (each stretch in recording order), so that a file this
    // journal created and then replaced is gone in the end; then removes the
    // recorded directories that are empty by then, the last recorded first.
    // A failed step is only logged.
    void Rollback();

    const std::vector<std::string>& GetFiles() const { return files; }
    const std::vector<std::string>& GetDirs() const { return dirs; }

private:
    void DeleteDirIfEmpty(const std::string& dir);
    void Record(const std::string& kind, const std::string& path, const std::string& extra = std::string());
    void Finish();

    enum { Idle = 0, Started = 1 };

    struct Replaced {
        std::string path;
        std::string backup;
        bool backupIsLocal;
        std::size_t filesBefore; // the files recorded before it was replaced
    };

    tRepositoryTransport* transport;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::size_t lastTreeFiles = 0, lastTreeDirs = 0;
    std::vector<Replaced> replaced;
    std::unique_ptr<tJournalDir> journalDir;
    std::vector<TempDirGuard> keptDirs;
    std::vector<std::shared_ptr<void>> holders;
    int state;
};

} // namespace orlax
