#include "commons/file_guards.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "tests/support/file_owners.h"
#include "tests/support/scratch_dir.h"

#include <boost/system/system_error.hpp>
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::Account;
using xrbtest::lstatOf;
using xrbtest::orxadm;

namespace {

class FileGuards : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "owner changes need root";
        adm_ = orxadm();
    }
    std::string file(const std::string& name, int mode = 0644) { return dir_.write(name, "data", mode); }

    xrbtest::ScratchDir dir_;
    Account adm_ = {};
};

// What a failed FileLock construction reports, or "" when it succeeds.
std::string lockFailure(const std::string& path, const Account& a)
{
    try {
        FileLock lock(path, a.uid, a.gid, 0600);
    } catch (const boost::system::system_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(FileGuards, LockFileIsCreatedOrTakenOverForTheOwner)
{
    std::string created = dir_ / "cache.lock";
    {
        FileLock lock(created, adm_.uid, adm_.gid, 0600);
    }
    struct stat st = lstatOf(created);  // the lock file stays on disk
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(adm_.uid, st.st_uid);
    EXPECT_EQ(adm_.gid, st.st_gid);

    std::string existing = file("other.lock", 0640);
    FileLock lock(existing, adm_.uid, adm_.gid, 0600);
    st = lstatOf(existing);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(adm_.uid, st.st_uid);
}

TEST_F(FileGuards, LockFileThatIsNotItsOwnRegularFileIsRefused)
{
    std::string victim = file("victim", 0600);
    std::string linked = dir_ / "linked.lock";
    ASSERT_EQ(0, symlink(victim.c_str(), linked.c_str()));
    std::string hard = dir_ / "hard.lock";
    ASSERT_EQ(0, link(victim.c_str(), hard.c_str()));
    std::string fifo = dir_ / "fifo.lock";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    struct {
        std::string path;
        int error;
    } cases[] = {{linked, ELOOP}, {hard, EMLINK}, {fifo, EINVAL}, {dir_.path(), EISDIR}};
    for (const auto& c : cases) {
        EXPECT_EQ("Failed to open file '" + c.path + "': " + strerror(c.error), lockFailure(c.path, adm_));
    }
    EXPECT_EQ(0u, lstatOf(victim).st_uid);
    EXPECT_EQ(0u, lstatOf(fifo).st_uid);
}

TEST_F(FileGuards, SharedAndExclusiveAttempts)
{
    std::string path = dir_ / "x.lock";
    FileLock a(path, adm_.uid, adm_.gid, 0600);
    FileLock b(path, adm_.uid, adm_.gid, 0600);
    a.unlock();  // holds nothing: no effect
    EXPECT_TRUE(a.tryLockShared());
    EXPECT_TRUE(b.tryLockShared());
    {
        FileLock c(path, adm_.uid, adm_.gid, 0600);
        EXPECT_FALSE(c.tryLockExclusive());
        EXPECT_FALSE(c.isLocked());
    }
    a.unlock();
    EXPECT_FALSE(a.isLocked());
    EXPECT_FALSE(a.tryLockExclusive());
    {
        FileLock c(path, adm_.uid, adm_.gid, 0600);
        b.unlock();
        EXPECT_TRUE(c.tryLockExclusive());
        EXPECT_FALSE(a.tryLockShared());
    }  // destroying a locked object releases its lock
    EXPECT_TRUE(a.tryLockExclusive());
}

TEST_F(FileGuards, TimedLockGivesUpAfterTheTimeout)
{
    std::string path = dir_ / "x.lock";
    FileLock holder(path, adm_.uid, adm_.gid, 0600);
    ASSERT_TRUE(holder.tryLockExclusive());
    FileLock waiter(path, adm_.uid, adm_.gid, 0600);
    EXPECT_FALSE(waiter.lockExclusive(0, 3));  // one attempt, no pause
    EXPECT_FALSE(waiter.lockShared(1, 1));
    EXPECT_FALSE(waiter.lockExclusive(1, 5));  // step beyond the time-out: one pause of the rest
    EXPECT_FALSE(waiter.isLocked());
}

// What a call that may never come back did, run in a child that is given
// `seconds` to end.
struct BoundedRun {
    bool ended = false;
    int code = -1;       // the child's exit code
    std::string report;  // what it wrote
    double seconds = 0;  // how long it took
};

BoundedRun runBounded(const std::function<int(std::string&)>& body, double limit)
{
    BoundedRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        int code = body(report);
        (void)!write(fds[1], report.data(), report.size());
        _exit(code);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(fds[0]);
            return run;
        }
        usleep(5000);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ended = WIFEXITED(status);
    run.code = WEXITSTATUS(status);
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        run.report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return run;
}

// A step of 0 would retry without end while the lock stays taken: it is
// refused at once, not after the time-out nor never.
TEST_F(FileGuards, StepOfZeroIsRefused)
{
    std::string path = dir_ / "x.lock";
    FileLock holder(path, adm_.uid, adm_.gid, 0600);
    ASSERT_TRUE(holder.tryLockExclusive());
    for (bool shared : {false, true}) {
        BoundedRun run = runBounded(
            [&](std::string& report) {
                FileLock waiter(path, adm_.uid, adm_.gid, 0600);
                try {
                    if (shared)
                        waiter.lockShared(15, 0);
                    else
                        waiter.lockExclusive(15, 0);
                    report = "no exception";
                    return 1;
                } catch (const boost::system::system_error& e) {
                    report = e.what();
                    return e.code().value() == EINVAL ? 0 : 2;
                }
            },
            1.0);
        ASSERT_TRUE(run.ended) << "a step of 0 did not come back";
        EXPECT_EQ(0, run.code) << run.report;
        EXPECT_EQ("Failed to lock file '" + path + "': " + strerror(EINVAL), run.report);
        EXPECT_LT(run.seconds, 0.5);
    }
    FileLock waiter(path, adm_.uid, adm_.gid, 0600);
    // Without a time-out there is one attempt and no loop: no step needed.
    EXPECT_FALSE(waiter.lockExclusive(0, 0));
    holder.unlock();
    EXPECT_TRUE(waiter.lockShared(0, 0));
}

TEST_F(FileGuards, TimedLockSucceedsWhenAnotherProcessLetsGo)
{
    std::string path = dir_ / "x.lock";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        FileLock lock(path, adm_.uid, adm_.gid, 0600);
        char taken = lock.tryLockExclusive() ? 'y' : 'n';
        (void)!write(ready[1], &taken, 1);
        sleep(1);
        _exit(0);  // the lock goes with the process
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(1, read(ready[0], &taken, 1));
    close(ready[0]);
    ASSERT_EQ('y', taken);

    FileLock lock(path, adm_.uid, adm_.gid, 0600);
    EXPECT_FALSE(lock.tryLockExclusive());
    EXPECT_TRUE(lock.lockExclusive(30, 1));
    EXPECT_TRUE(lock.isLocked());
    int status = 0;
    waitpid(child, &status, 0);
}

TEST_F(FileGuards, PreserverOfMissingPathRaises)
{
    std::string path = dir_ / "missing";
    try {
        FileStatusPreserver keep(path);
        ADD_FAILURE() << "no exception";
    } catch (const Exc<&CantStatFile>& e) {
        EXPECT_EQ("Cannot stat " + path + ": No such file or directory", std::string(e.what()));
    }
}

TEST_F(FileGuards, PreserverRestoresModeAndOwner)
{
    std::string path = file("tool", 0644);
    ASSERT_EQ(0, chmod(path.c_str(), 04755));  // set-id bits survive the owner change
    std::string viaLink = dir_ / "tool-link";
    ASSERT_EQ(0, symlink(path.c_str(), viaLink.c_str()));
    for (const std::string& given : {path, viaLink}) {
        {
            FileStatusPreserver keep(given);
            ASSERT_EQ(0, chown(path.c_str(), adm_.uid, adm_.gid));
            ASSERT_EQ(0, chmod(path.c_str(), 0600));
        }
        struct stat st = lstatOf(path);
        EXPECT_EQ(04755u, st.st_mode & 07777) << given;
        EXPECT_EQ(0u, st.st_uid) << given;
        EXPECT_EQ(0u, st.st_gid) << given;
    }
}

TEST_F(FileGuards, PreserverLeavesASwappedPathAlone)
{
    std::string victim = file("victim", 0600);
    std::string replaced = file("replacement", 0600);
    for (const std::string& swapIn : {std::string("link"), std::string("file")}) {
        std::string path = file("handed-over", 0666);
        ASSERT_EQ(0, chown(path.c_str(), adm_.uid, adm_.gid));
        {
            FileStatusPreserver keep(path);
            // What the command's user can do to a file it owns and a directory it may write.
            ASSERT_EQ(0, unlink(path.c_str()));
            if (swapIn == "link")
                ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
            else
                ASSERT_EQ(0, link(replaced.c_str(), path.c_str()));
        }
        for (const std::string& untouched : {victim, replaced}) {
            struct stat st = lstatOf(untouched);
            EXPECT_EQ(0600u, st.st_mode & 07777) << swapIn;
            EXPECT_EQ(0u, st.st_uid) << swapIn;
        }
        ASSERT_EQ(0, unlink(path.c_str()));
    }
}

TEST_F(FileGuards, ScopedOwnerChangeGivesThePathAwayForItsLifetime)
{
    std::string target = file("target", 0640);
    std::string linked = dir_ / "linked";
    ASSERT_EQ(0, symlink(target.c_str(), linked.c_str()));
    {
        ScopedOwnerChange change(target, "orxadm", "orxadm");
        EXPECT_EQ(adm_.uid, lstatOf(target).st_uid);
        EXPECT_EQ(adm_.gid, lstatOf(target).st_gid);
    }
    EXPECT_EQ(0u, lstatOf(target).st_uid);
    EXPECT_EQ(0u, lstatOf(target).st_gid);
    {
        ScopedOwnerChange change(linked, "orxadm", std::to_string(adm_.gid));
        EXPECT_EQ(adm_.uid, lstatOf(linked).st_uid);  // the link itself
        EXPECT_EQ(adm_.gid, lstatOf(linked).st_gid);
        EXPECT_EQ(0u, lstatOf(target).st_uid);
    }
    EXPECT_EQ(0u, lstatOf(linked).st_uid);
    EXPECT_EQ(0640u, lstatOf(target).st_mode & 07777);
}

TEST_F(FileGuards, ScopedOwnerChangeLeavesASwappedPathAlone)
{
    xrbtest::CapturedLog log(LevelVerbose);
    std::string victim = file("victim", 0600);
    std::string path = file("handed-over", 0600);
    {
        ScopedOwnerChange change(path, "orxadm", "orxadm");
        ASSERT_EQ(adm_.uid, lstatOf(path).st_uid);
        // What the path's new owner can do in a directory it may write.
        ASSERT_EQ(0, unlink(path.c_str()));
        ASSERT_EQ(0, link(victim.c_str(), path.c_str()));
        ASSERT_EQ(0, chown(victim.c_str(), adm_.uid, adm_.gid));
    }
    EXPECT_EQ(adm_.uid, lstatOf(victim).st_uid);
    EXPECT_EQ(std::vector<std::string>{"Failed to revert permissions for the file " + path}, log.lines);
}

TEST_F(FileGuards, ScopedOwnerChangeOfMissingPathOnlyLogs)
{
    xrbtest::CapturedLog log(LevelVerbose);
    std::string missing = dir_ / "missing";
    {
        ScopedOwnerChange change(missing, "orxadm", "orxadm");
    }
    EXPECT_EQ(std::vector<std::string>{"Unable to get permissions for the file " + missing +
                                       ". Permissions changing will be skipped"},
              log.lines);
}

} // namespace
