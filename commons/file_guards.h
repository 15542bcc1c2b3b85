// Guards over single files: an advisory lock file, a file's mode and owner
// kept across a command, and an owner change for a scope.
#pragma once

#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace orlax {

// "Cannot stat %1%: %2%" (the path, the system's description of errno).
const char* CantStatFile(bool name);

// Owner and mode changes through an O_PATH descriptor, which fchown and
// fchmod refuse: they reach the very file the descriptor holds, never what
// its path names by then.  0 or -1 with errno.
int chownHeldFile(int fd, uid_t uid, gid_t gid);
int chmodHeldFile(int fd, mode_t mode);

// An advisory whole-file lock (flock), shared or exclusive, on a lock file
// that is opened (created with `mode` when missing) and given to uid:gid.
// Failures raise boost::system::system_error carrying errno; the lock file is
// never removed.
class FileLock {
public:
    // Refuses a symbolic link (ELOOP), a file that is not a regular file
    // (EINVAL; a directory EISDIR) or one with further hard links (EMLINK):
    // its owner is about to change.
    FileLock(const std::string& path, uid_t uid, gid_t gid, mode_t mode);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One attempt: true when taken at once, false when another holder blocks it.
    bool tryLockShared();
    bool tryLockExclusive();
    // Attempts every `step` seconds until `timeout` seconds have passed; false
    // when the lock was not taken.  A step of 0 with a time-out above 0 would
    // never end and is refused (EINVAL).  A stop of the run (SIGINT, SIGTERM)
    // ends the wait at once with InterruptedRun.
    bool lockShared(unsigned timeout, unsigned step);
    bool lockExclusive(unsigned timeout, unsigned step);
    // Releases the lock when this object holds one.
    void unlock();

    bool isLocked() const { return locked_; }
    const std::string& path() const { return path_; }

private:
    bool tryLock(int kind);
    bool lockTimed(int kind, unsigned timeout, unsigned step);

    std::string path_;
    std::shared_ptr<int> fd_;
    bool locked_ = false;
};

// Records a file's mode and owner (symbolic links followed) and puts them
// back on destruction, silently, and only on the very file recorded: a path
// swapped meanwhile for another file or a link elsewhere is left alone.
class FileStatusPreserver {
public:
    // Raises Exc<&CantStatFile> when the path cannot be stat'ed.
    explicit FileStatusPreserver(const std::string& path);
    ~FileStatusPreserver();
    FileStatusPreserver(const FileStatusPreserver&) = delete;
    FileStatusPreserver& operator=(const FileStatusPreserver&) = delete;

private:
    std::string path_;
    struct stat saved_;
};

// Gives `path` (a link itself, never its target) to a user and a group (a
// name or a number) for the life of the object.  Never raises: failures are
// logged and leave the path alone.  The owner is given back only to the very
// file or link changed: a path swapped meanwhile is left alone (and logged).
class ScopedOwnerChange {
public:
    ScopedOwnerChange(const std::string& path, const std::string& user, const std::string& group);
    ~ScopedOwnerChange();
    ScopedOwnerChange(const ScopedOwnerChange&) = delete;
    ScopedOwnerChange& operator=(const ScopedOwnerChange&) = delete;

private:
    std::string path_;
    std::unique_ptr<struct stat> saved_;
};

} // namespace orlax
