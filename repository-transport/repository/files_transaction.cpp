/*
 * Keeps what a run creates and replaces in a repository undoable, in the same process and after it
 * has died. A started transaction notes new files, new directories and replaced files in memory,
 * and Rollback undoes those lists newest first. With a journal attached, the same steps are also
 * appended to a file in a run directory that stays locked while the run lives. A later run that
 * gets that lock reads the records back and undoes them, on the local tree or through a remote
 * transport. Begin must come before the steps to be noted, and Commit or Rollback ends both the
 * lists and the journal.
 */
#include "repository-transport/repository/files_transaction.h"

#include "commons/beneath_root.h"
#include "commons/log_facade.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <set>
#include <unistd.h>

namespace orlax {

namespace {

const char* const kJournalFileName = "journal";
const char* const kBackupDirName = "backup";
// These words are the first field of a journal line. They are written by one run and matched by a
// later one, so renaming one makes recovery skip such records in journals already on disk.
const char* const kKeyRecord = "key";
const char* const kCreateRecord = "create";
const char* const kReplaceRecord = "replace";
const char* const kDirRecord = "dir";

// One deletion of a rollback: failures are logged and the rollback goes on.
template <class F>
void undoLogged(F undo)
{
    try {
        // With no log instance the exception is dropped silently; the undo still counts as done
        // and the caller moves on to the next step.
        undo();
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, e.what());
    }
}

// "a/b/c" gives "a/b"; a bare "c" gives "", which the undo code takes as the repository root.
std::string ParentOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A record's fields are escaped so that a name holding a tab or a line end
// stays one field.
std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Reverses Escape while cutting at unescaped tabs. The list starts with one empty field, so an
// empty line gives a single field and is dropped by the readers' check for at least two.
std::vector<std::string> SplitRecord(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            // Only 't' and 'n' have a special meaning after a backslash; another character stands
            // for itself, which is how a doubled backslash becomes one again.
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The whole records of the journal open at fd, from its start; a record
// still being appended (no line end yet) is left out.
std::vector<std::vector<std::string>> ReadRecords(int fd)
{
    std::string text;
    char buffer[65536];
    // The bytes read so far serve as the next offset, so short reads are fine and the descriptor's
    // own position plays no part. A journal of 100000 bytes is typically read at offsets 0 and
    // 65536, and the read at 100000 returns 0 and ends the loop.
    for (ssize_t count; (count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    std::vector<std::vector<std::string>> records;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(SplitRecord(text.substr(start, end - start)));
    return records;
}

// What the records of an abandoned journal are undone on: the repository
// its run wrote to.
class UndoTarget {
public:
    virtual ~UndoTarget() = default;
    virtual bool IsDir(const std::string& path) = 0;
    virtual std::vector<std::string> List(const std::string& dir) = 0;
    virtual void Remove(const std::string& path) = 0;
    // Removes the file the run created at path, while it is still that file
    // (inode, when the record tells it).
    virtual void RemoveCreated(const std::string& path, const std::string& inode) = 0;
    // Puts back the previous bytes of path kept in the run directory at
    // backup (relative to the journal root), when they are there.
    virtual void PutBack(const std::string& path, const std::string& backup) = 0;
    // Removes the directory path when it is empty and, with inode, still
    // the directory the run made.
    virtual void RemoveDirIfEmpty(const std::string& path, const std::string& inode) = 0;
};

// A local repository whose root holds the run directories.
class LocalUndo : public UndoTarget {
public:
    // Only a reference is kept, so the root must outlive this object.
    explicit LocalUndo(const tBeneathRoot& root) : root(root) {}
    bool IsDir(const std::string& path) override
    {
        struct stat st;
        return root.stat(path, st, false) && S_ISDIR(st.st_mode);
    }
    std::vector<std::string> List(const std::string& dir) override { return root.list(dir); }
    void Remove(const std::string& path) override { root.remove(path); }
    void RemoveCreated(const std::string& path, const std::string& inode) override
    {
        struct stat st;
        // A path may have been taken by another file since the run died. The recorded inode,
        // compared as decimal text, tells the two apart; a record without one accepts whatever
        // regular file is there.
        if (root.stat(path, st, false) && S_ISREG(st.st_mode) && (inode.empty() || std::to_string(st.st_ino) == inode))
            root.remove(path);
    }
    void PutBack(const std::string& path, const std::string& backup) override
    {
        struct stat st;
        // The rename uses up the backup, so a recovery that was itself cut off can run again: a
        // file already put back has no backup left and is passed over.
        if (root.stat(backup, st, false) && S_ISREG(st.st_mode))
            root.rename(backup, path);
    }
    void RemoveDirIfEmpty(const std::string& path, const std::string& inode) override
    {
        struct stat st;
        if (root.stat(path, st, false) && S_ISDIR(st.st_mode) &&
            (inode.empty() || std::to_string(st.st_ino) == inode) && root.list(path).empty())
            root.removeDir(path);
    }

private:
    const tBeneathRoot& root;
};

// A remote repository, reached through its transport; the previous bytes of
// its replaced files lie in the local run directory.
class RemoteUndo : public UndoTarget {
public:
    // Both references must outlive this object: the transport reaches the repository, the journal
    // root the backups on the local disk.
    RemoteUndo(tRepositoryTransport& transport, const tBeneathRoot& journalRoot)
        : transport(transport), journalRoot(journalRoot)
    {
    }
    bool IsDir(const std::string& path) override { return transport.IsDirExist(path); }
    std::vector<std::string> List(const std::string& dir) override
    {
        std::vector<std::string> names;
        transport.ListDir(dir, names);
        return names;
    }
    void Remove(const std::string& path) override { transport.Delete(path); }
    // The inode is ignored here, as the transport calls used give none; the path is deleted when
    // it exists and is not a directory.
    void RemoveCreated(const std::string& path, const std::string&) override
    {
        if (transport.IsExist(path) && !transport.IsDirExist(path))
            transport.Delete(path);
    }
    void PutBack(const std::string& path, const std::string& backup) override
    {
        struct stat st;
        // Unlike the local rename, this uploads a copy and leaves the backup in place until the
        // run directory is removed.
        if (journalRoot.stat(backup, st, false) && S_ISREG(st.st_mode))
            transport.PutFile(journalRoot.fullPath(backup), path);
    }
    void RemoveDirIfEmpty(const std::string& path, const std::string&) override
    {
        if (transport.IsDirExist(path))
            transport.DeleteDirIfEmpty(path);
    }

private:
    tRepositoryTransport& transport;
    const tBeneathRoot& journalRoot;
};

// Undoes the records of an abandoned journal, the last first.
void UndoRecords(UndoTarget& target, const std::string& runName,
                 const std::vector<std::vector<std::string>>& records)
{
    // The run's temporary files in the directories it wrote to go first
    // (a write killed before its rename into place).
    const std::string owner = TempNameOwner(runName);
    // A set, so that a directory with many recorded files is listed once. A "dir" record adds the
    // directory itself, a file record its parent: "create a/b/c" adds "a/b".
    std::set<std::string> touched;
    for (const std::vector<std::string>& f : records) {
        // The second field of a "key" record is a key and not a path, so it must not be taken for
        // a directory to search.
        if (f.size() < 2 || f[1].empty() || f[0] == kKeyRecord)
            continue;
        touched.insert(f[0] == kDirRecord ? f[1] : ParentOf(f[1]));
    }
    for (const std::string& dir : touched)
        undoLogged([&] {
            // The empty path is the root and is listed without asking; another directory may be
            // gone already, or never have been made.
            if (!dir.empty() && !target.IsDir(dir))
                return;
            for (const std::string& name : target.List(dir))
                if (!owner.empty() && TempNameOwner(name) == owner)
                    target.Remove(InDir(dir, name));
        });
    // Records are in the order they were made, directories before their contents. Going backwards
    // empties a directory before its own record is reached, which RemoveDirIfEmpty depends on.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const std::vector<std::string>& f = *record;
        if (f.size() < 2 || f[1].empty())
            continue;
        undoLogged([&] {
            // A missing third field is passed on as an empty inode, meaning that the record does
            // not tell it. A replacement is put back only when its backup path starts with this
            // run's own directory name.
            if (f[0] == kCreateRecord)
                target.RemoveCreated(f[1], f.size() < 3 ? std::string() : f[2]);
            else if (f[0] == kReplaceRecord && f.size() >= 3 &&
                     f[2].compare(0, runName.size() + 1, runName + "/") == 0)
                target.PutBack(f[1], f[2]);
            else if (f[0] == kDirRecord)
                target.RemoveDirIfEmpty(f[1], f.size() < 3 ? std::string() : f[2]);
        });
    }
}

// Recovers one run directory of root; see RecoverAbandonedJournals.
void RecoverRun(const tBeneathRoot& root, UndoTarget& target, const std::string& name, const JournalKeyLock& lockKey)
{
    const pid_t pid = TempNamePid(name);
    if (pid <= 0)
        return;
    UniqueFd journal;
    try {
        // O_NONBLOCK keeps the open from waiting should the name belong to a pipe; the fstat below
        // then turns away what is not a regular file.
        journal = root.open(name + "/" + kJournalFileName, O_RDONLY | O_NONBLOCK);
    } catch (const BeneathRootError& e) {
        if (!e.isMissing())
            throw;
        // A run that died before it made its journal, or after it ended
        // it, has no records.
        if (!IsAbandonedTempName(name))
            return;
        logMessage(LevelVerbose, "Removing %1% left by a run that ended", root.fullPath(name));
        root.removeTree(name);
        return;
    }
    struct stat st;
    if (::fstat(journal.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // The run takes this lock when it makes the journal, and the kernel drops it when the process
    // ends. Getting it therefore shows that the run is gone, and holding it until return keeps a
    // second recovery out.
    if (::flock(journal.get(), LOCK_EX | LOCK_NB) != 0)
        return; // its run is still there
    std::vector<std::vector<std::string>> records = ReadRecords(journal.get());
    std::string key;
    std::vector<std::string> paths;
    for (const std::vector<std::string>& f : records) {
        // Should several keys be recorded, the last one counts; a journal without one hands an
        // empty key to lockKey.
        if (f.size() >= 2 && f[0] == kKeyRecord)
            key = f[1];
        else if (f.size() >= 2)
            paths.push_back(f[1]);
    }
    // Held until the function returns, so the key stays locked through the undoing and the removal
    // of the run directory. A journal without paths changes nothing in the repository and needs no
    // such lock.
    std::shared_ptr<void> held;
    if (!paths.empty()) {
        held = lockKey(key, paths);
        // The run directory stays as it is, journal included, so a later call can try again.
        if (!held) {
            logMessage(LevelVerbose, "%1% was left by a run that ended; it is undone later", root.fullPath(name));
            return;
        }
    }
    logMessage(LevelWarning, "Undoing the changes of an interrupted run recorded in %1%", root.fullPath(name));
    UndoRecords(target, name, records);
    // The journal goes before the backups. If the removal is cut short, the next recovery finds no
    // journal and just clears the rest, instead of undoing the same records again.
    root.remove(name + "/" + kJournalFileName);
    root.removeTree(name);
}

} // namespace

// ---- tJournalDir --------------------------------------------------------------

tJournalDir::tJournalDir(const std::string& root) : root(root)
{
    const std::string path = XRB_makeTempFileDirectory(root, kRepoTransportTmpPrefix);
    name = path.substr(path.rfind('/') + 1);
    // O_EXCL insists on a new file and O_APPEND puts each write at the end, so records keep their
    // order. The lock is taken at once because a recovery tells a living run by it.
    journal = UniqueFd(::open((path + "/" + kJournalFileName).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (journal.get() < 0 || ::flock(journal.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::mkdir((path + "/" + kBackupDirName).c_str(), 0700) != 0) {
        // Finish makes system calls of its own, so errno is saved first. It has to be called here
        // because the destructor does not run for an object whose constructor throws.
        const int error = errno;
        Finish();
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to make the journal in " + path + ": " + std::strerror(error));
    }
}

// The key is what a recovery passes to its lock callback before it undoes anything.
void tJournalDir::SetKey(const std::string& key) { Record(kKeyRecord, key); }

std::string tJournalDir::Path() const { return root + "/" + name; }

// The path is relative to the journal root, the form "replace" records need: the first call gives
// "<name>/backup/1".
std::string tJournalDir::NewBackupPath()
{
    return name + "/" + kBackupDirName + "/" + std::to_string(++backups);
}

// Builds one line of two or three fields: "create", "a/b" and "17" become "create\ta/b\t17\n". An
// empty extra is left out altogether, and readers then see only two fields.
void tJournalDir::Batch::Add(const std::string& kind, const std::string& path, const std::string& extra)
{
    lines += kind + "\t" + Escape(path);
    if (!extra.empty())
        lines += "\t" + Escape(extra);
    lines += "\n";
}

void tJournalDir::Record(const std::string& kind, const std::string& path, const std::string& extra)
{
    Batch batch;
    batch.Add(kind, path, extra);
    Record(batch);
}

void tJournalDir::Record(const Batch& batch)
{
    // The failure is raised and not just logged, so a run does not go on believing that a step is
    // recorded when it is not.
    if (journal.get() < 0 || writeFully(journal.get(), batch.lines.data(), batch.lines.size()) != 0)
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to write the journal in " + Path() + ": " +
                                                  std::strerror(errno));
}

void tJournalDir::Finish()
{
    if (finished)
        return;
    // Set before the work, so a second call does nothing even when the first one failed. Errors
    // are only logged, since by now the outcome of the run is settled.
    finished = true;
    try {
        tBeneathRoot beneath(root);
        // Removing the journal is what ends the run for a recovery, so it comes before the rest of
        // the tree. The descriptor, and the lock with it, is released afterwards, so that the name
        // never stands for an unlocked journal of a finished run.
        beneath.remove(name + "/" + kJournalFileName);
        journal = UniqueFd();
        beneath.removeTree(name);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to remove %1%: %2%", Path(), std::string(e.what()));
    }
}

void RecoverAbandonedJournals(const std::string& root, const JournalKeyLock& lockKey,
                              tRepositoryTransport* remote)
{
    try {
        // The records of a local repository name paths of the
        // administrator's tree, whose links the transport follows.
        tBeneathRoot beneath(root, BeneathLinks::Follow);
        LocalUndo local(beneath);
        // Declared after the root it refers to, so it is destroyed first. Without a remote
        // transport the records are undone on the same root that holds the run directories.
        std::unique_ptr<RemoteUndo> onRemote(remote ? new RemoteUndo(*remote, beneath) : nullptr);
        UndoTarget& target = remote ? static_cast<UndoTarget&>(*onRemote) : local;
        std::vector<unsigned char> types;
        const std::vector<std::string> names = beneath.list("", nullptr, false, &types);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // types runs parallel to names. Only real directories whose name carries a process id
            // can be run directories.
            if (types[i] != DT_DIR || TempNamePid(names[i]) <= 0)
                continue;
            // Caught for each entry, so one run that cannot be recovered does not keep the others
            // from their turn.
            try {
                RecoverRun(beneath, target, names[i], lockKey);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to recover %1%: %2%", beneath.fullPath(names[i]),
                           std::string(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for interrupted runs in %1%: %2%", root, std::string(e.what()));
    }
}

// Collects the paths that journals under root name at this moment, files and directories alike. No
// lock is tried, so journals of living and of dead runs both count. On an error the paths found so
// far are returned.
std::set<std::string> PathsOfOpenJournals(const std::string& root)
{
    std::set<std::string> paths;
    try {
        tBeneathRoot beneath(root, BeneathLinks::Follow);
        std::vector<unsigned char> types;
        const std::vector<std::string> names = beneath.list("", nullptr, false, &types);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (types[i] != DT_DIR || TempNamePid(names[i]) <= 0)
                continue;
            UniqueFd journal;
            try {
                journal = beneath.open(names[i] + "/" + kJournalFileName, O_RDONLY | O_NONBLOCK);
            } catch (const BeneathRootError& e) {
                if (!e.isMissing())
                    logMessage(LevelVerbose, "Unable to read the journal in %1%: %2%", beneath.fullPath(names[i]),
                               std::string(e.what()));
                continue; // no journal yet, or one that ended
            }
            struct stat st;
            if (::fstat(journal.get(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            for (const std::vector<std::string>& f : ReadRecords(journal.get()))
                if (f.size() >= 2 && f[0] != kKeyRecord && !f[1].empty())
                    paths.insert(WithoutLeadingSlashes(f[1]));
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for running imports in %1%: %2%", root, std::string(e.what()));
    }
    return paths;
}

// ---- tFilesTransaction ----------------------------------------------------------

// A recorded directory goes only when it is empty again: whatever another
// writer put below it meanwhile (another object's import, a status item
// written straight through the transport) keeps it.
void tFilesTransaction::DeleteDirIfEmpty(const std::string& dir)
{
    if (!transport->DeleteDirIfEmpty(dir))
        logMessage(LevelDebug, "Journal: directory %1% kept", dir);
}

// One function serves as both the name and the message format of the exception; the text given at
// the throw fills %1%.
const char* tFilesTransaction::TransactionError(bool name)
{
    return name ? "tFilesTransaction::TransactionError" : "Transaction error: %1%";
}

tFilesTransaction::tFilesTransaction(tRepositoryTransport& transport) : transport(&transport), state(Idle) {}

// No rollback happens here; whoever called Begin has to end with Commit or Rollback.
tFilesTransaction::~tFilesTransaction() = default;

// Without a journal this does nothing, and the step can then be undone only by Rollback in this
// process.
void tFilesTransaction::Record(const std::string& kind, const std::string& path, const std::string& extra)
{
    if (journalDir)
        journalDir->Record(kind, path, extra);
}

// Outside a transaction the call is ignored, so callers need not check first. The order of calls
// matters: Rollback relies on positions in this list to place replacements among the creations.
void tFilesTransaction::AddFile(const std::string& path, const std::string& inode)
{
    if (!IsStarted())
        return;
    Record(kCreateRecord, path, inode);
    files.push_back(path);
}

void tFilesTransaction::AddDir(const std::string& path, const std::string& inode)
{
    if (!IsStarted())
        return;
    Record(kDirRecord, path, inode);
    dirs.push_back(path);
}

void tFilesTransaction::AddTree(const std::vector<TreeEntry>& treeDirs, const std::vector<TreeEntry>& treeFiles)
{
    // Reset even when no transaction is started, so a following ForgetLastTree cannot take away
    // entries of an earlier tree.
    lastTreeDirs = lastTreeFiles = 0;
    if (!IsStarted())
        return;
    if (journalDir) {
        // The directories first: undone last first, a directory goes after
        // everything below it.
        // In writes of a thousand records: all are there before the move.
        tJournalDir::Batch records;
        std::size_t count = 0;
        auto add = [&](const char* kind, const TreeEntry& entry) {
            records.Add(kind, entry.path, entry.inode);
            // 2500 entries go out as two writes of 1000 and a last one of 500 after the loops.
            // This saves a write per entry and bounds the text held in memory.
            if (++count % 1000 == 0) {
                journalDir->Record(records);
                records = tJournalDir::Batch();
            }
        };
        for (const TreeEntry& dir : treeDirs)
            add(kDirRecord, dir);
        for (const TreeEntry& file : treeFiles)
            add(kCreateRecord, file);
        journalDir->Record(records);
    }
    for (const TreeEntry& dir : treeDirs)
        dirs.push_back(dir.path);
    for (const TreeEntry& file : treeFiles)
        files.push_back(file.path);
    lastTreeDirs = treeDirs.size();
    lastTreeFiles = treeFiles.size();
}

// Takes back the entries of the last AddTree, which must still be at the end of both lists. The
// limits keep the sizes from going below zero. Journal lines stay, and a recovery that finds an
// inode in them checks it on a local repository before removing anything.
void tFilesTransaction::ForgetLastTree()
{
    dirs.resize(dirs.size() - std::min(lastTreeDirs, dirs.size()));
    files.resize(files.size() - std::min(lastTreeFiles, files.size()));
    lastTreeDirs = lastTreeFiles = 0;
}

void tFilesTransaction::AddReplaced(const std::string& path, const std::string& backup, bool backupIsLocal)
{
    if (!IsStarted())
        return;
    if (!backupIsLocal) {
        Record(kReplaceRecord, path, backup);
    } else if (journalDir) {
        // A local copy in the run directory is found again by a recovery.
        const std::string within = journalDir->Path() + "/";
        // With a journal at "/r/run1", the backup "/r/run1/backup/1" is recorded as
        // "run1/backup/1", relative to the root. A local backup elsewhere gets no record and
        // serves Rollback only.
        if (backup.compare(0, within.size(), within) == 0)
            Record(kReplaceRecord, path, journalDir->Name() + "/" + backup.substr(within.size()));
    }
    // The number of files created so far marks when the replacement took place; Rollback uses it
    // to undo creations and replacements in their true order.
    replaced.push_back(Replaced{path, backup, backupIsLocal, files.size()});
}

// Must be called before the file at path is overwritten, since it fetches the bytes that are there
// now. The backup is complete before AddReplaced makes it known.
void tFilesTransaction::KeepRemotePrevious(const std::string& path)
{
    if (!IsStarted())
        return;
    if (!journalDir) {
        TempDirGuard kept(MakeTransportTempDir());
        const std::string backup = transport->GetLocalFile(path, kept.path);
        // Without this the guard would remove the directory at return, and Rollback would have no
        // backup to put back.
        KeepUntilEnd(std::move(kept));
        AddReplaced(path, backup, true);
        return;
    }
    // Fetched into a directory of its own and given its name once whole: a
    // recovery never puts back half of it.
    const std::string backup = journalDir->Root() + "/" + journalDir->NewBackupPath();
    const std::string fetching = backup + ".fetching";
    // Clears the fetch directory on success and on an exception alike. The error_code form is used
    // because a destructor must not throw while another exception is on its way.
    struct Remover {
        std::string path;
        ~Remover()
        {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(path, ignored);
        }
    } remover{fetching};
    boost::filesystem::create_directory(fetching);
    boost::filesystem::rename(transport->GetLocalFile(path, fetching), backup);
    AddReplaced(path, backup, true);
}

// Drops only the entry in memory, for a caller that takes back its latest AddFile; a journal line
// already written stays.
void tFilesTransaction::ForgetLastFile()
{
    if (!files.empty())
        files.pop_back();
}

void tFilesTransaction::ForgetLastDir()
{
    if (!dirs.empty())
        dirs.pop_back();
}

// An earlier journal is ended first, so at most one is in use. Steps noted before this call are
// not copied into the new journal.
void tFilesTransaction::Attach(std::unique_ptr<tJournalDir> dir)
{
    if (journalDir)
        journalDir->Finish();
    journalDir = std::move(dir);
}

void tFilesTransaction::KeepUntilEnd(TempDirGuard dir)
{
    keptDirs.push_back(std::move(dir));
}

// The pointer is untyped because only its lifetime matters: what it holds is let go when the
// transaction ends, after the journal and the kept directories.
void tFilesTransaction::HoldUntilEnd(std::shared_ptr<void> holder)
{
    holders.push_back(std::move(holder));
}

// Deletes the backups along with the journal, so Rollback may call it only after the previous
// bytes are back in place.
void tFilesTransaction::Finish()
{
    if (journalDir)
        journalDir->Finish();
    journalDir.reset();
    keptDirs.clear();
    holders.clear();
}

// Transactions do not nest; a second Begin raises and leaves the running one as it was.
void tFilesTransaction::Begin()
{
    if (IsStarted())
        throw XRB_EXC(TransactionError) % "transaction already started";
    state = Started;
}

// The files themselves are not touched. What makes the changes final is that the lists are dropped
// and the journal is removed, after which neither Rollback nor a recovery has anything to undo.
void tFilesTransaction::Commit()
{
    if (!IsStarted())
        throw XRB_EXC(TransactionError) % "transaction not started";
    files.clear();
    dirs.clear();
    replaced.clear();
    Finish();
    state = Idle;
}

void tFilesTransaction::Rollback()
{
    if (!IsStarted())
        throw XRB_EXC(TransactionError) % "transaction not started";
    // Undone the last first: a file this run created and then replaced (a
    // status item the check rewrote) gets its first bytes back, and then
    // goes with the files created before its replacement.
    auto deleteFilesFrom = [this](std::size_t first) {
        // The limit covers a mark beyond the end of the list, possible after entries were
        // forgotten. Deletions run forward within one stretch, which is harmless as files do not
        // depend on each other.
        for (std::size_t i = std::min(first, files.size()); i < files.size(); ++i)
            undoLogged([&] { transport->Delete(files[i]); });
        files.resize(std::min(first, files.size()));
    };
    for (auto file = replaced.rbegin(); file != replaced.rend(); ++file) {
        // Say files holds a, s and b, and s was replaced when two files were noted. Then b (index
        // 2) is deleted, s gets its first bytes back, and the final call from 0 deletes a and s.
        deleteFilesFrom(file->filesBefore);
        undoLogged([&] {
            // A local backup is uploaded again; one kept inside the repository is simply renamed
            // back over the path.
            if (file->backupIsLocal)
                transport->PutFile(file->backup, file->path);
            else
                transport->Rename(file->backup, file->path);
        });
    }
    deleteFilesFrom(0);
    replaced.clear();
    // Deepest first: a directory is recorded after its parent.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
        undoLogged([&] { DeleteDirIfEmpty(*dir); });
    dirs.clear();
    Finish();
    state = Idle;
}

} // namespace orlax
