#include "repository-transport/repository/files_transaction.h"

#include "commons/beneath_root.h"
#include "commons/log_facade.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/transport.h"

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
const char* const kKeyRecord = "key";
const char* const kCreateRecord = "create";
const char* const kReplaceRecord = "replace";
const char* const kDirRecord = "dir";

// One deletion of a rollback: failures are logged and the rollback goes on.
template <class F>
void undoLogged(F undo)
{
    try {
        undo();
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, e.what());
    }
}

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

std::vector<std::string> SplitRecord(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Undoes the records of an abandoned journal, the last first.
void UndoRecords(const tBeneathRoot& root, const std::string& runName,
                 const std::vector<std::vector<std::string>>& records)
{
    // The run's temporary files in the directories it wrote to go first
    // (a write killed before its rename into place).
    const pid_t pid = TempNamePid(runName);
    std::set<std::string> touched;
    for (const std::vector<std::string>& f : records) {
        if (f.size() < 2 || f[1].empty() || f[0] == kKeyRecord)
            continue;
        touched.insert(f[0] == kDirRecord ? f[1] : ParentOf(f[1]));
    }
    for (const std::string& dir : touched)
        undoLogged([&] {
            struct stat st;
            if (!root.stat(dir, st, false) || !S_ISDIR(st.st_mode))
                return;
            for (const std::string& name : root.list(dir))
                if (TempNamePid(name) == pid)
                    root.remove(dir.empty() ? name : dir + "/" + name);
        });
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const std::vector<std::string>& f = *record;
        if (f.size() < 2 || f[1].empty())
            continue;
        undoLogged([&] {
            struct stat st;
            if (f[0] == kCreateRecord) {
                if (root.stat(f[1], st, false) && S_ISREG(st.st_mode) &&
                    (f.size() < 3 || std::to_string(st.st_ino) == f[2]))
                    root.remove(f[1]);
            } else if (f[0] == kReplaceRecord && f.size() >= 3 &&
                       f[2].compare(0, runName.size() + 1, runName + "/") == 0) {
                if (root.stat(f[2], st, false) && S_ISREG(st.st_mode))
                    root.rename(f[2], f[1]);
            } else if (f[0] == kDirRecord) {
                if (root.stat(f[1], st, false) && S_ISDIR(st.st_mode) && root.list(f[1]).empty())
                    root.removeDir(f[1]);
            }
        });
    }
}

// Recovers one run directory of root; see RecoverAbandonedJournals.
void RecoverRun(const tBeneathRoot& root, const std::string& name,
                const std::function<std::shared_ptr<void>(const std::string&)>& lockKey)
{
    const pid_t pid = TempNamePid(name);
    if (pid <= 0)
        return;
    UniqueFd journal;
    try {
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
    if (::flock(journal.get(), LOCK_EX | LOCK_NB) != 0)
        return; // its run is still there
    std::string text;
    char buffer[65536];
    for (ssize_t count; (count = ::read(journal.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    std::vector<std::vector<std::string>> records;
    std::string key;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        records.push_back(SplitRecord(text.substr(start, end - start)));
        if (records.back().size() >= 2 && records.back()[0] == kKeyRecord)
            key = records.back()[1];
    }
    std::shared_ptr<void> held;
    bool hasChanges = false;
    for (const std::vector<std::string>& record : records)
        hasChanges = hasChanges || record[0] != kKeyRecord;
    if (hasChanges) {
        held = lockKey(key);
        if (!held) {
            logMessage(LevelVerbose, "%1% was left by a run that ended; it is undone later", root.fullPath(name));
            return;
        }
    }
    logMessage(LevelWarning, "Undoing the changes of an interrupted run recorded in %1%", root.fullPath(name));
    UndoRecords(root, name, records);
    root.remove(name + "/" + kJournalFileName);
    root.removeTree(name);
}

} // namespace

// ---- tJournalDir --------------------------------------------------------------

tJournalDir::tJournalDir(const std::string& root) : root(root)
{
    const std::string path = XRB_makeTempFileDirectory(root, kRepoTransportTmpPrefix);
    name = path.substr(path.rfind('/') + 1);
    journal = UniqueFd(::open((path + "/" + kJournalFileName).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (journal.get() < 0 || ::flock(journal.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::mkdir((path + "/" + kBackupDirName).c_str(), 0700) != 0) {
        const int error = errno;
        Finish();
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to make the journal in " + path + ": " + std::strerror(error));
    }
}

void tJournalDir::SetKey(const std::string& key) { Record(kKeyRecord, key); }

std::string tJournalDir::Path() const { return root + "/" + name; }

std::string tJournalDir::NewBackupPath()
{
    return name + "/" + kBackupDirName + "/" + std::to_string(++backups);
}

void tJournalDir::Record(const std::string& kind, const std::string& path, const std::string& extra)
{
    std::string line = kind + "\t" + Escape(path);
    if (!extra.empty())
        line += "\t" + Escape(extra);
    line += "\n";
    if (journal.get() < 0 || writeFully(journal.get(), line.data(), line.size()) != 0)
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to write the journal in " + Path() + ": " +
                                                  std::strerror(errno));
}

void tJournalDir::Finish()
{
    if (finished)
        return;
    finished = true;
    try {
        tBeneathRoot beneath(root);
        beneath.remove(name + "/" + kJournalFileName);
        journal = UniqueFd();
        beneath.removeTree(name);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to remove %1%: %2%", Path(), std::string(e.what()));
    }
}

void RecoverAbandonedJournals(const std::string& root,
                              const std::function<std::shared_ptr<void>(const std::string&)>& lockKey)
{
    try {
        // The records name paths of the administrator's tree, whose links
        // the transport follows.
        tBeneathRoot beneath(root, BeneathLinks::Follow);
        std::vector<unsigned char> types;
        const std::vector<std::string> names = beneath.list("", nullptr, false, &types);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (types[i] != DT_DIR || TempNamePid(names[i]) <= 0)
                continue;
            try {
                RecoverRun(beneath, names[i], lockKey);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to recover %1%: %2%", beneath.fullPath(names[i]),
                           std::string(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for interrupted runs in %1%: %2%", root, std::string(e.what()));
    }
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

const char* tFilesTransaction::TransactionError(bool name)
{
    return name ? "tFilesTransaction::TransactionError" : "Transaction error: %1%";
}

tFilesTransaction::tFilesTransaction(tRepositoryTransport& transport) : transport(&transport), state(Idle) {}

tFilesTransaction::~tFilesTransaction() = default;

void tFilesTransaction::Record(const std::string& kind, const std::string& path, const std::string& extra)
{
    if (journalDir)
        journalDir->Record(kind, path, extra);
}

void tFilesTransaction::AddFile(const std::string& path, const std::string& inode)
{
    if (!IsStarted())
        return;
    Record(kCreateRecord, path, inode);
    files.push_back(path);
}

void tFilesTransaction::AddDir(const std::string& path)
{
    if (!IsStarted())
        return;
    Record(kDirRecord, path);
    dirs.push_back(path);
}

void tFilesTransaction::AddReplaced(const std::string& path, const std::string& backup, bool backupIsLocal)
{
    if (!IsStarted())
        return;
    if (!backupIsLocal)
        Record(kReplaceRecord, path, backup);
    replaced.push_back(Replaced{path, backup, backupIsLocal});
}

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

void tFilesTransaction::HoldUntilEnd(std::shared_ptr<void> holder)
{
    holders.push_back(std::move(holder));
}

void tFilesTransaction::Finish()
{
    if (journalDir)
        journalDir->Finish();
    journalDir.reset();
    keptDirs.clear();
    holders.clear();
}

void tFilesTransaction::Begin()
{
    if (IsStarted())
        throw XRB_EXC(TransactionError) % "transaction already started";
    state = Started;
}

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
    for (const std::string& file : files)
        undoLogged([&] { transport->Delete(file); });
    files.clear();
    for (auto file = replaced.rbegin(); file != replaced.rend(); ++file)
        undoLogged([&] {
            if (file->backupIsLocal)
                transport->PutFile(file->backup, file->path);
            else
                transport->Rename(file->backup, file->path);
        });
    replaced.clear();
    // Deepest first: a directory is recorded after its parent.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
        undoLogged([&] { DeleteDirIfEmpty(*dir); });
    dirs.clear();
    Finish();
    state = Idle;
}

} // namespace orlax
