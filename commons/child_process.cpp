#include "commons/child_process.h"

#include "commons/exceptions.h"
#include "commons/fs_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

extern char** environ;

namespace orlax {

const char* const kChildStrippedVariables[] = {
    "DUMP_STORAGE_PASSWD",
    "DUMP_STORAGE_PASSWD_SRC",
    "DUMP_STORAGE_PASSWD_DST",
    nullptr,
};

namespace {

const size_t kReadSize = 4096;

// Room in the child's standard output pipe (the system's default is 64 KiB):
// a child with a lot of output (tar writing an archive that we digest and
// upload as it comes) keeps writing while we are busy with what it wrote
// before, instead of stopping at every full pipe.
const int kOutputPipeSize = 1 << 20;

// ---- Child side -----------------------------------------------------------
//
// Between fork and exec the child must never return into the caller's code
// nor run its exit handlers (they would flush the parent's buffers into the
// pipes or remove files the parent still guards), so every failure there is
// written to the child's standard error and output and ends it with _exit(1).

// The layer's report format (that of report_message): the text, then
// "\nSystem error N: description" when errno was set on entry, then a line
// feed unless the text already ends with one; standard error first, then
// standard output.  Written with plain write(2): the parent's unflushed stdio
// buffers were copied by the fork and must not reach the pipes.
void childReportV(const char* format, va_list args)
{
    int error = errno;
    char text[8192];
    int n = vsnprintf(text, sizeof(text), format, args);
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
    if (error != 0) {
        int m = snprintf(text + length, sizeof(text) - length, "\nSystem error %d: %s", error,
                         strerror(error));
        if (m > 0)
            length = length + m < sizeof(text) ? length + m : sizeof(text) - 1;
    }
    if (length == 0 || text[length - 1] != '\n') {
        if (length < sizeof(text) - 1)
            text[length++] = '\n';
    }
    (void)writeFully(STDERR_FILENO, text, length);
    (void)writeFully(STDOUT_FILENO, text, length);
    errno = error;
}

__attribute__((format(printf, 1, 2))) void childReport(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    childReportV(format, args);
    va_end(args);
}

// Reports and ends the child with status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void childFail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    childReportV(format, args);
    va_end(args);
    _exit(1);
}

// Switches the child to `name` unless it is a uid-0 account: home directory
// first (still with the caller's rights), then groups, group id, user id.
// A name that names no user ends the child: it never runs as the caller in
// that user's place.
void switchToUser(const char* name)
{
    // Cleared so that a leftover errno does not decorate the report.
    errno = 0;
    struct passwd* pw = getpwnam(name);
    if (!pw) {
        childReport("Unable to getpwnam for user %s", name);
        childFail("User %s not found", name);
    }
    if (pw->pw_uid == 0)
        return;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (chdir(pw->pw_dir) != 0)
        childFail("Cannot chdir to %s homedir %s", name, pw->pw_dir);
    if (initgroups(name, gid) != 0)
        childFail("Unable to init new groups for user %s: %s", name, strerror(errno));
    if (setgid(gid) != 0)
        childFail("Failed to setgid: %d\n", static_cast<int>(gid));
    if (setuid(uid) != 0)
        childFail("Failed to setuid: %d\n", static_cast<int>(uid));
}

void closeDescriptorsFrom(int first)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
#endif
    int count = getdtablesize();
    for (int fd = first; fd < count; ++fd)
        close(fd);
}

// Keeps a descriptor that will be moved onto 0, 1 or 2 clear of those
// numbers, so that moving one does not overwrite another.
int liftAboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int lifted = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    if (lifted < 0)
        childFail("dup2Custom failed");
    return lifted;
}

// The child's environment: the inherited one without the stripped
// variables, then the map's values set over it.  False when a name cannot
// be set (empty or holding '=').
bool buildChildEnvironment(const EnvironmentMap& env, std::vector<std::string>& out)
{
    for (const auto& var : env)
        if (var.first.empty() || var.first.find('=') != std::string::npos)
            return false;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* text = *entry;
        const char* equals = strchr(text, '=');
        const std::string name = equals ? std::string(text, equals) : std::string(text);
        bool stripped = env.count(name) != 0;
        for (const char* const* strip = kChildStrippedVariables; !stripped && *strip; ++strip)
            stripped = name == *strip;
        if (!stripped)
            out.push_back(text);
    }
    for (const auto& var : env)
        out.push_back(var.first + "=" + var.second);
    return true;
}

// The null-ended array of pointers to `entries` that exec takes.
std::vector<char*> entryPointers(std::vector<std::string>& entries)
{
    std::vector<char*> pointers;
    pointers.reserve(entries.size() + 1);
    for (std::string& entry : entries)
        pointers.push_back(&entry[0]);
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void runChild(int in, int out, int err, const std::string& path, char* const* argv,
                           const std::string& runAsUser, const EnvironmentMap& env)
{
    in = liftAboveStandard(in);
    out = liftAboveStandard(out);
    err = liftAboveStandard(err);
    try {
        dup2Custom(in, STDIN_FILENO);
        dup2Custom(out, STDOUT_FILENO);
        dup2Custom(err, STDERR_FILENO);
    } catch (const SystemError& e) {
        errno = e.error;
        childFail("dup2Custom failed");
    } catch (...) {
        childFail("dup2Custom failed");
    }
    closeDescriptorsFrom(STDERR_FILENO + 1);

    // The parent blocks SIGPIPE while it feeds the pipes; the program gets
    // the ordinary behaviour back.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeSet, nullptr);

    if (!runAsUser.empty())
        switchToUser(runAsUser.c_str());

    std::vector<std::string> environment;
    if (!buildChildEnvironment(env, environment)) {
        errno = EINVAL;
        childFail("forkExecvPipes: setenv() falied");
    }
    std::vector<char*> envp = entryPointers(environment);
    // execvp looks the program up in the PATH of the environment it is given.
    environ = envp.data();

    execvp(path.c_str(), argv);
    childFail("forkExecvPipes: execv() failed: %s\n", strerror(errno));
}

// ---- Parent side ----------------------------------------------------------

void closeFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { closeAll(); }
    void closeAll()
    {
        closeFd(read);
        closeFd(write);
    }
    void open()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throwSystemError("forkExecvGetOutErr: pipe() failed", errno);
        read = fds[0];
        write = fds[1];
    }
};

void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throwSystemError("forkExecvGetOutErr: fcntl(O_NONBLOCK) failed", errno);
}

// While the parent writes to a child that may have gone, a broken pipe must
// come back as EPIPE and not end the utility: SIGPIPE is blocked for this
// thread, and one raised meanwhile is taken off the pending set again.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock()
    {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero = {0, 0};
                while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_;
    sigset_t old_;
    bool wasPending_ = false;
};

int waitForChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

size_t appendToString(char* bytes, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(bytes, count);
    return count;
}

struct CollectTargets {
    std::string* out;
    std::string* err;
};

size_t collectStdout(char* bytes, size_t count, void* context)
{
    return appendToString(bytes, count, static_cast<CollectTargets*>(context)->out);
}

size_t collectStderr(char* bytes, size_t count, void* context)
{
    return appendToString(bytes, count, static_cast<CollectTargets*>(context)->err);
}

const EnvironmentMap& emptyEnvironment()
{
    static const EnvironmentMap empty;
    return empty;
}

} // namespace

void dup2Custom(int fd, int target)
{
    if (fd == target)
        return;
    if (fd == -1) {
        fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            throwSystemError("dup2Custom failed", errno);
        if (fd == target)
            return;
    }
    while (dup2(fd, target) < 0) {
        if (errno != EINTR)
            throwSystemError("dup2Custom failed", errno);
    }
    close(fd);
}

bool writeToString(int fd, std::string& pending)
{
    while (!pending.empty()) {
        ssize_t n = write(fd, pending.data(), pending.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EPIPE)
                return false;
            throwSystemError("writeToString failed", errno);
        }
        pending.erase(0, static_cast<size_t>(n));
    }
    return true;
}

bool readToCallback(int fd, OutputCallback callback, void* context)
{
    char buffer[kReadSize];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            throwSystemError("readToCallback failed", errno);
        }
        if (callback)
            callback(buffer, static_cast<size_t>(n), context);
    }
}

namespace {

// Starts the child without copying the parent's address space (a copy
// costs in proportion to the parent's memory, and every page the parent
// writes afterwards faults once).  Returns -1 when this way does not apply
// or the program cannot be started so; the caller then forks, and the child
// reports the failure in the usual way.
pid_t spawnChild(int in, int out, int err, const std::string& path, char* const* argv, const EnvironmentMap& env)
{
    if (in <= STDERR_FILENO || out <= STDERR_FILENO || err <= STDERR_FILENO)
        return -1;
    // The program is looked up in the PATH the child is given.
    if (path.find('/') == std::string::npos && env.count("PATH"))
        return -1;
    std::vector<std::string> environment;
    if (!buildChildEnvironment(env, environment))
        return -1;
    std::vector<char*> envp = entryPointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // SIGPIPE back to its default and unblocked, the rest of the mask kept.
    sigset_t mask, pipeSet;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGPIPE);
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pid_t pid = -1;
    if (posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &pipeSet) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0) {
        pid_t started = -1;
        if (posix_spawnp(&started, path.c_str(), &actions, &attributes, argv, envp.data()) == 0)
            pid = started;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

pid_t forkExecvPipes(int in, int out, int err, const std::string& path, char* const* argv,
                     const std::string& runAsUser, const EnvironmentMap& env)
{
    if (runAsUser.empty()) {
        const pid_t spawned = spawnChild(in, out, err, path, argv, env);
        if (spawned > 0)
            return spawned;
    }
    pid_t pid = fork();
    if (pid < 0)
        throwSystemError("forkExecvPipes: fork() failed", errno);
    if (pid == 0)
        runChild(in, out, err, path, argv, runAsUser, env);
    return pid;
}

int forkExecvGetOutErr(std::string& input, OutputCallback onStdout, OutputCallback onStderr,
                       const std::string& path, char* const* argv, const std::string& runAsUser,
                       const EnvironmentMap& env, void* context, const InheritedStreams& streams)
{
    Pipe inPipe, outPipe, errPipe;
    if (streams.in < 0) {
        inPipe.open();
        setNonBlocking(inPipe.write);
    }
    if (streams.out < 0) {
        outPipe.open();
        setNonBlocking(outPipe.read);
        // Best effort: a system that refuses keeps the default size.
        (void)fcntl(outPipe.read, F_SETPIPE_SZ, kOutputPipeSize);
    }
    errPipe.open();
    setNonBlocking(errPipe.read);

    SigpipeBlock sigpipeBlock;
    pid_t pid = forkExecvPipes(streams.in < 0 ? inPipe.read : streams.in,
                               streams.out < 0 ? outPipe.write : streams.out, errPipe.write, path, argv,
                               runAsUser, env);
    closeFd(inPipe.read);
    closeFd(outPipe.write);
    closeFd(errPipe.write);

    try {
        // The loop ends only when the child has closed both outputs, so
        // nothing it wrote is lost, whatever the order of its exit.
        while (inPipe.write >= 0 || outPipe.read >= 0 || errPipe.read >= 0) {
            if (inPipe.write >= 0 && input.empty()) {
                closeFd(inPipe.write);
                continue;
            }
            struct pollfd fds[3];
            int count = 0;
            int inIndex = -1, outIndex = -1, errIndex = -1;
            if (inPipe.write >= 0) {
                inIndex = count;
                fds[count++] = {inPipe.write, POLLOUT, 0};
            }
            if (outPipe.read >= 0) {
                outIndex = count;
                fds[count++] = {outPipe.read, POLLIN, 0};
            }
            if (errPipe.read >= 0) {
                errIndex = count;
                fds[count++] = {errPipe.read, POLLIN, 0};
            }
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                throwSystemError("forkExecvGetOutErr: poll() failed", errno);
            }
            if (inIndex >= 0 && fds[inIndex].revents) {
                // A child that stops reading early gets no more input; the
                // rest is dropped and its outputs are still collected.
                if (!writeToString(inPipe.write, input))
                    input.clear();
                if (input.empty())
                    closeFd(inPipe.write);
            }
            if (outIndex >= 0 && fds[outIndex].revents) {
                if (!readToCallback(outPipe.read, onStdout, context))
                    closeFd(outPipe.read);
            }
            if (errIndex >= 0 && fds[errIndex].revents) {
                if (!readToCallback(errPipe.read, onStderr, context))
                    closeFd(errPipe.read);
            }
        }
    } catch (...) {
        // Closing our ends lets the child see end of input or a broken
        // pipe; it is reaped before the failure goes on.
        inPipe.closeAll();
        outPipe.closeAll();
        errPipe.closeAll();
        waitForChild(pid);
        throw;
    }
    return waitForChild(pid);
}

int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv, const std::string& runAsUser,
                      const EnvironmentMap& env, const InheritedStreams& streams)
{
    std::string pending = input;
    CollectTargets targets = {&out, &err};
    return forkExecvGetOutErr(pending, collectStdout, collectStderr, path, argv, runAsUser, env,
                              &targets, streams);
}

int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv, const std::string& runAsUser)
{
    return runCommandCollect(input, out, err, path, argv, runAsUser, emptyEnvironment());
}

int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv)
{
    return runCommandCollect(input, out, err, path, argv, std::string());
}

int runCommandCollect(std::string& out, std::string& err, const std::string& path,
                      char* const* argv)
{
    return runCommandCollect(std::string(), out, err, path, argv);
}

int runCommandCollect(std::string& out, const std::string& path, char* const* argv)
{
    std::string err;
    return runCommandCollect(out, err, path, argv);
}

} // namespace orlax
