// The file journal of a repository: while started it records the files and
// directories the repository's own writes created, so that a failed import
// can be undone with Rollback.  Writes made straight through the transport
// are not recorded.
#pragma once

#include <string>
#include <vector>

namespace orlax {

class tRepositoryTransport;

class tFilesTransaction {
public:
    // "Transaction error: %1%": Begin on a started journal, Commit or
    // Rollback on an idle one.
    static const char* TransactionError(bool name);

    // transport is not owned.
    explicit tFilesTransaction(tRepositoryTransport& transport);
    // Forgets the lists; deletes nothing on the storage.
    ~tFilesTransaction() = default;
    tFilesTransaction(const tFilesTransaction&) = delete;
    tFilesTransaction& operator=(const tFilesTransaction&) = delete;

    // Record a path while started; nothing while idle.  Callers record only
    // what they newly created, so a rollback never removes what was there
    // before the transaction began.
    void AddFile(const std::string& path);
    void AddDir(const std::string& path);

    bool IsStarted() const { return state == Started; }
    void Begin();
    // Forgets both lists.
    void Commit();
    // Deletes the recorded files in recording order, then the recorded
    // directories that are empty by then, the last recorded first; a failed
    // deletion is only logged.
    void Rollback();

    const std::vector<std::string>& GetFiles() const { return files; }
    const std::vector<std::string>& GetDirs() const { return dirs; }

private:
    void DeleteDirIfEmpty(const std::string& dir);

    enum { Idle = 0, Started = 1 };

    tRepositoryTransport* transport;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    int state;
};

} // namespace orlax
