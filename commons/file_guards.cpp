#include "commons/file_guards.h"

#include "commons/exceptions.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/syslib/accounts.h"

#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orlax {

const char* CantStatFile(bool name) { return name ? "CantStatFile" : "Cannot stat %1%: %2%"; }

int chownHeldFile(int fd, uid_t uid, gid_t gid) { return fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }

int chmodHeldFile(int fd, mode_t mode)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    return chmod(self.c_str(), mode);
}

namespace {

[[noreturn]] void throwLockError(int error, const char* format, const std::string& path)
{
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                      (boost::format(format) % path).str());
}

void closeDescriptor(int* fd)
{
    // On Linux the descriptor is gone even when close reports EINTR, so a
    // retry could only hit a descriptor opened meanwhile by someone else.
    if (*fd >= 0)
        close(*fd);
    delete fd;
}

// `path` opened with `flags` when it still names the file recorded in
// `saved`; -1 otherwise.
int openSameFile(const std::string& path, int flags, const struct stat& saved)
{
    int fd = open(path.c_str(), flags);
    if (fd < 0)
        return -1;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_dev == saved.st_dev && now.st_ino == saved.st_ino)
        return fd;
    close(fd);
    return -1;
}

} // namespace

FileLock::FileLock(const std::string& path, uid_t uid, gid_t gid, mode_t mode) : path_(path)
{
    int fd;
    do {
        // O_NOCTTY and O_NONBLOCK: should a terminal or a device sit at the
        // path, opening it neither adopts it nor waits on it (it is refused below).
        fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throwLockError(errno, "Failed to open file '%1%'", path_);
    fd_.reset(new int(fd), closeDescriptor);

    // The owner is about to change: only a file that is nothing but this lock
    // file may get it, never a device, a pipe or a second name of another file.
    struct stat st;
    if (fstat(fd, &st) != 0)
        throwLockError(errno, "Failed to open file '%1%'", path_);
    if (!S_ISREG(st.st_mode))
        throwLockError(EINVAL, "Failed to open file '%1%'", path_);
    if (st.st_nlink > 1)
        throwLockError(EMLINK, "Failed to open file '%1%'", path_);

    if (fchown(fd, uid, gid) != 0)
        throwLockError(errno, "Failed to change ownership of file '%1%'", path_);
}

FileLock::~FileLock()
{
    try {
        unlock();
    } catch (const boost::system::system_error& e) {
        logMessage(3, std::string(e.what()));
    }
}

bool FileLock::tryLock(int kind)
{
    int rc;
    do {
        rc = flock(*fd_, kind | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        locked_ = true;
        return true;
    }
    if (errno == EWOULDBLOCK)
        return false;
    throwLockError(errno, "Failed to lock file '%1%'", path_);
}

bool FileLock::tryLockShared() { return tryLock(LOCK_SH); }
bool FileLock::tryLockExclusive() { return tryLock(LOCK_EX); }

bool FileLock::lockTimed(int kind, unsigned timeout, unsigned step)
{
    // A step of 0 would retry without end while the lock stays taken; with a
    // time-out of 0 there is only the one attempt, so no step is needed.
    if (step == 0 && timeout > 0)
        throwLockError(EINVAL, "Failed to lock file '%1%'", path_);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        if (tryLock(kind))
            return true;
        StopIfInterrupted();
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        // A stop ends the pause; the next round raises it.
        PauseUnlessStopped(std::min<Clock::duration>(left, std::chrono::seconds(step)));
    }
}

bool FileLock::lockShared(unsigned timeout, unsigned step) { return lockTimed(LOCK_SH, timeout, step); }
bool FileLock::lockExclusive(unsigned timeout, unsigned step) { return lockTimed(LOCK_EX, timeout, step); }

void FileLock::unlock()
{
    if (!locked_)
        return;
    int rc;
    do {
        rc = flock(*fd_, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throwLockError(errno, "Failed to unlock file '%1%'", path_);
    locked_ = false;
}

FileStatusPreserver::FileStatusPreserver(const std::string& path) : path_(path)
{
    if (stat(path_.c_str(), &saved_) != 0)
        throw XRB_EXC(CantStatFile) % path_ % strerror(errno);
}

FileStatusPreserver::~FileStatusPreserver()
{
    // The command that ran meanwhile owned the file and may have put a link to
    // some other file in its place: restore through a descriptor, and only on
    // the very inode recorded.
    int fd = openSameFile(path_, O_PATH | O_CLOEXEC, saved_);
    if (fd < 0)
        return;
    // Owner first: a change of owner clears the set-id bits, the mode then
    // puts them back.
    (void)chownHeldFile(fd, saved_.st_uid, saved_.st_gid);
    (void)chmodHeldFile(fd, saved_.st_mode & 07777);
    close(fd);
}

ScopedOwnerChange::ScopedOwnerChange(const std::string& path, const std::string& user, const std::string& group)
    : path_(path)
{
    uid_t uid = get_user_uid(user.c_str());
    gid_t gid = get_group_gid(group.c_str());
    struct stat st;
    if (LstatPath(path_, &st) != 0) {
        logMessage(3, "Unable to get permissions for the file %1%. Permissions changing will be skipped", path_);
        return;
    }
    if (LchownPath(path_, uid, gid) != 0) {
        logMessage(3, "Unable to set permissions for the file %1%", path_);
        return;
    }
    saved_.reset(new struct stat(st));
}

ScopedOwnerChange::~ScopedOwnerChange()
{
    if (!saved_)
        return;
    // The path belonged to another user meanwhile, who may have put some other
    // file in its place: give back only the very file (or link) changed.
    bool reverted = false;
    int fd = openSameFile(path_, O_PATH | O_NOFOLLOW | O_CLOEXEC, *saved_);
    if (fd >= 0) {
        reverted = chownHeldFile(fd, saved_->st_uid, saved_->st_gid) == 0;
        close(fd);
    }
    if (!reverted)
        logMessage(3, "Failed to revert permissions for the file %1%", path_);
}

} // namespace orlax
