/*
 * Starts programs by fork and execv or through the shell, waits for them and turns wait statuses
 * into exit codes. The runs with given descriptors and the captured runs share one spawn helper,
 * whose child arranges descriptors 0 to 2 before execv; run_wait and util_exec fork for
 * themselves. Captured runs drain their pipes before they return the status, and the logged runs
 * add a report on failure to such a capture. The variadic functions first turn their list into a
 * vector, either with the path as first entry or with the list supplying the program name itself.
 */
#include "commons/syslib/exec_services.h"

#include "commons/syslib/orx_conf.h"
#include "commons/syslib/platform_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Arguments taken from a list after the path (the path is the vector's first entry).
const int kMaxListArguments = 99;

std::vector<char*> vectorFromPathAndList(const char* path, va_list args)
{
    // The vector borrows its pointers, so the path and the arguments must stay alive until the
    // child has been forked.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    // The path already counts as one entry, so the loop stops at 100 entries: the path and 99
    // arguments. A 100th argument is left out without a message, and the terminating null is added
    // after that.
    while (argv.size() <= static_cast<size_t>(kMaxListArguments)) {
        char* arg = va_arg(args, char*);
        if (!arg)
            break;
        argv.push_back(arg);
    }
    argv.push_back(nullptr);
    return argv;
}

// A whole vector given as a list, program name first; the heap copy is a
// std::vector, whose allocation failure ends the process like the message says.
std::vector<char*> vectorFromList(va_list args)
{
    std::vector<char*> argv;
    try {
        // The list has no length limit here; only its null entry stops the reading, so each caller
        // must end its list with one. An empty list gives a vector holding just the terminating
        // null.
        while (char* arg = va_arg(args, char*))
            argv.push_back(arg);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        report_message(1, 0, "malloc() failed: %s", strerror(ENOMEM));
    }
    return argv;
}

// In the child: puts the three descriptors in place (-1: "/dev/null"), closes
// every other one and execs.  Never returns.
[[noreturn]] void execInChild(int fd_in, int fd_out, int fd_err, const char* path, char* const argv[])
{
    int fds[3] = {fd_in, fd_out, fd_err};
    for (int i = 0; i < 3; ++i) {
        // When descriptor 0, 1 or 2 was closed in the caller, this open may return one of those
        // low numbers. The next loop moves it if it landed in the wrong slot.
        if (fds[i] < 0) {
            fds[i] = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (fds[i] < 0) {
                fprintf(stderr, "fork_execv: dup() failed: %s\n", strerror(errno));
                _exit(255);
            }
        }
    }
    // A descriptor that sits in another one's target slot is moved out of the
    // way first, so that no dup2 overwrites a descriptor still to be placed.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 3 && fds[i] != i) {
            // With fd_in 1 and fd_out 0, placing input first would overwrite the descriptor meant
            // for output. Both are therefore copied to free numbers from 3 up, say 3 and 4, and
            // dup2 then puts 3 on 0 and 4 on 1.
            int moved = fcntl(fds[i], F_DUPFD, 3);
            if (moved < 0) {
                fprintf(stderr, "fork_execv: dup() failed: %s\n", strerror(errno));
                _exit(255);
            }
            fds[i] = moved;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (fds[i] != i && dup2(fds[i], i) < 0) {
            fprintf(stderr, "fork_execv: dup() failed: %s\n", strerror(errno));
            _exit(255);
        }
    }
    // This also closes the sources that were just duplicated. A pipe's write end left open in the
    // child would keep its reader from seeing the end of the data.
    for (int fd = 3, n = getdtablesize(); fd < n; ++fd)
        close(fd);
    execv(path, argv);
    // Descriptor 2 has been replaced by now, so this message lands in the captured error text or
    // wherever fd_err points. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    fprintf(stderr, "fork_execv: execv(\"%s\") failed: %s\n", path, strerror(errno));
    _exit(255);
}

// Flushes first so that text the caller has buffered comes out ahead of the child's own output. A
// failed fork ends the process with the message in `forkFailed`, so callers receive a real pid and
// need not test it.
pid_t spawn(int fd_in, int fd_out, int fd_err, const char* path, char* const argv[], const char* forkFailed)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        report_message(1, 0, "%s", forkFailed);
    if (pid == 0)
        execInChild(fd_in, fd_out, fd_err, path, argv);
    return pid;
}

// A growing NUL-terminated heap text fed from a pipe.
struct Capture {
    // Negative means that there is no pipe or that it has been closed; captureRun polls until both
    // captures are in this state.
    int fd = -1;
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    void reserve()
    {
        // Keeps at least 2048 bytes free. The capacity goes 4096, 8192, 16384: at length 2048 the
        // first block still suffices, while at 2049 only 2047 bytes remain and it grows.
        if (capacity - length >= 2048 && data)
            return;
        size_t grown = capacity <= 4096 ? capacity + 4096 : capacity * 2;
        char* bigger = static_cast<char*>(realloc(data, grown));
        if (!bigger)
            report_message(1, 0, "Cannot allocate memory");
        data = bigger;
        capacity = grown;
        // Terminating here makes the text valid even when nothing is ever read.
        data[length] = '\0';
    }

    // Reads what is ready; false once the end is closed.
    bool readReady()
    {
        for (;;) {
            reserve();
            // One byte stays back for the terminator. Since reserve leaves at least 2048 free, the
            // request is never zero bytes long, and a result of 0 can only mean the end of the
            // data.
            ssize_t n = read(fd, data + length, capacity - length - 1);
            if (n > 0) {
                length += static_cast<size_t>(n);
                data[length] = '\0';
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n < 0)
                fprintf(stderr, "fork_exec*: read(pipe) failed: %s\n", strerror(errno));
            close(fd);
            fd = -1;
            return false;
        }
    }

    // Passes ownership of the text to the caller. The reserve call allocates a buffer if none
    // exists, so a program without output gives an empty text and not null.
    char* release()
    {
        reserve();
        char* text = data;
        data = nullptr;
        return text;
    }
};

// Gives the child the caller's standard input and, when `err` is null, the caller's standard error
// as well. Both pipes are read in turn as data arrives, because a child blocked on a full error
// pipe would never finish its output.
int captureRun(char** out, char** err, const char* path, char* const argv[])
{
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    if (pipe(outPipe) != 0 || (err && pipe(errPipe) != 0))
        report_message(1, 0, "fork_execv_getouterr: pipe() failed");
    // Only the read ends become non-blocking; the child's writes still block as usual when a pipe
    // is full.
    if (fcntl(outPipe[0], F_SETFL, O_NONBLOCK) != 0 || (err && fcntl(errPipe[0], F_SETFL, O_NONBLOCK) != 0))
        report_message(1, 0, "fork_execv_getouterr: fcntl(O_NONBLOCK) failed");
    pid_t pid = spawn(0, outPipe[1], err ? errPipe[1] : 2, path, argv, "fork_execv_pipes: fork() failed");
    // The parent must drop its copies of the write ends, or the pipes would never report their
    // end.
    close(outPipe[1]);
    if (err)
        close(errPipe[1]);

    Capture captures[2];
    captures[0].fd = outPipe[0];
    // Without error capture this is -1, which leaves the second entry out of the polling from the
    // start.
    captures[1].fd = errPipe[0];
    int result = 0;
    bool waited = false;
    while (captures[0].fd >= 0 || captures[1].fd >= 0) {
        // poll, not select: a descriptor numbered past FD_SETSIZE must not
        // write beyond a fixed-size set.
        struct pollfd fds[2];
        nfds_t count = 0;
        Capture* polled[2];
        for (Capture& c : captures) {
            if (c.fd >= 0) {
                fds[count] = {c.fd, POLLIN, 0};
                polled[count++] = &c;
            }
        }
        int ready = poll(fds, count, 1000);
        if (ready <= 0) {
            // A child that has ended may have left a daemon holding the pipes:
            // take what it wrote and stop waiting for the ends to close.
            int status = 0;
            // Reached only after a second without any event or when poll fails, for instance on a
            // signal. A result of 0 means the child is still running and merely silent, so the
            // polling goes on.
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == 0 || (r < 0 && errno == EINTR))
                continue;
            // The child has been reaped, so the wait after the loop must be skipped; its pid no
            // longer names a child of ours.
            waited = true;
            result = (r > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
            for (Capture& c : captures) {
                // A true result means the pipe is drained but still held open elsewhere, so it is
                // closed here. On false readReady has closed it already.
                if (c.fd >= 0 && c.readReady()) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            break;
        }
        // A hang-up is reported in revents without being asked for, so a closed pipe also gets
        // here; readReady takes the remaining bytes and then sees the end.
        for (nfds_t i = 0; i < count; ++i)
            if (fds[i].revents)
                polled[i]->readReady();
    }
    if (!waited)
        result = wait_child(pid, path, nullptr);
    *out = captures[0].release();
    if (err)
        *err = captures[1].release();
    return result;
}

std::string utilityPath(const char* dir, const char* name)
{
    return orlax::platformPath(dir) + "/" + name;
}

// The path of a utility of the panel's "admin/sbin", named without a path;
// false after a report for a name that holds one.
bool adminUtilityPath(const char* name, std::string* path)
{
    if (strchr(name, '/')) {
        errno = 0;
        report_message(0, 0, "Utility name '%s' is invalid. Use only utility name without path.", name);
        return false;
    }
    *path = utilityPath(orlax::platform::kProductRootDir, "admin/sbin/") + name;
    return true;
}

} // namespace

extern "C" {

// The child keeps all the caller's descriptors that are not close-on-exec. The result is an
// undecoded wait status, so exit code 3 comes back as 768 on Linux; exit_code_of extracts the 3.
int run_wait(const char* path, char* const argv[])
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        report_message(1, 0, "Unable to fork");
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    int status = 0;
    if (wait_pid_retrying(pid, &status, 0) < 0)
        return -1;
    return status;
}

// Only an interrupted call is repeated. A 0 from WNOHANG or an error such as ECHILD goes back to
// the caller, with errno cleared before each attempt.
pid_t wait_pid_retrying(pid_t pid, int* status, int options)
{
    pid_t r;
    do {
        errno = 0;
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

int wait_child(pid_t pid, const char* name, int* status)
{
    if (!name)
        name = "<unknown>";
    // Lets a caller pass the result of a failed fork straight in.
    if (pid < 0) {
        orlax_log(3, "fork before spawning '%s' failed", name);
        return -1;
    }
    int st = 0;
    // WUNTRACED makes a stopped child end the wait too. The function then returns -1, but that
    // child still exists and has not been reaped.
    pid_t r = wait_pid_retrying(pid, &st, WUNTRACED);
    if (r < 0) {
        int error = errno;
        orlax_log(3, "waitpid(%ld) for '%s' process failed: %s (%d)", static_cast<long>(pid), name, strerror(error),
                  error);
        return -1;
    }
    if (r == 0) {
        orlax_log(3, "waitpid(%ld) for '%s' process returned unexpected 0 code", static_cast<long>(pid), name);
        return -1;
    }
    // Written only after a successful wait; on the earlier failures the caller's variable keeps
    // its old value.
    if (status)
        *status = st;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        orlax_log(4, "waitpid(%ld)=%ld: process '%s' killed by signal %d", static_cast<long>(pid),
                  static_cast<long>(r), name, WTERMSIG(st));
    else if (WIFSTOPPED(st))
        orlax_log(4, "waitpid(%ld)=%ld: process '%s' stopped by signal %d", static_cast<long>(pid),
                  static_cast<long>(r), name, WSTOPSIG(st));
    else if (WIFCONTINUED(st))
        orlax_log(4, "waitpid(%ld)=%ld: process '%s' continued", static_cast<long>(pid), static_cast<long>(r), name);
    return -1;
}

// A pid of exactly -1 is passed over without a log line; other negative values still reach
// wait_child and are logged.
int wait_child_if_started(pid_t pid, const char* name)
{
    return pid == -1 ? -1 : wait_child(pid, name, nullptr);
}

// Takes the exit byte without checking how the process ended, so the code means something only for
// a status of a normal exit.
int exit_code_of(int status)
{
    return status == -1 ? -1 : WEXITSTATUS(status);
}

int fork_execv(const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromPathAndList(path, args);
    va_end(args);
    pid_t pid = spawn(-1, -1, -1, path, argv.data(), "fork_execv: fork() failed");
    // Only our own child: another child of the caller ending first must
    // neither be reaped here nor lend us its status.
    int status = 0;
    if (wait_pid_retrying(pid, &status, 0) < 0) {
        orlax_log(3, "waitpid(%ld) for '%s' process failed: %s (%d)", static_cast<long>(pid), path, strerror(errno),
                  errno);
        return -1;
    }
    // The wait did not ask for stopped children, so a status that is not an exit means death by a
    // signal. A failed execv shows up here as 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

pid_t fork_execv_pipes(int fd_in, int fd_out, int fd_err, const char* path, char* const argv[])
{
    return spawn(fd_in, fd_out, fd_err, path, argv, "fork_execv_pipes: fork() failed");
}

pid_t fork_execv_pipes_va(int fd_in, int fd_out, int fd_err, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromList(args);
    va_end(args);
    // The vector may be destroyed once this returns, because the forked child works on its own
    // copy of the memory.
    return fork_execv_pipes(fd_in, fd_out, fd_err, path, argv.data());
}

int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[])
{
    return captureRun(out, err, path, argv);
}

int fork_execv_getout(char** out, const char* path, char* const argv[])
{
    return captureRun(out, nullptr, path, argv);
}

int fork_execv_getouterr_va(char** out, char** err, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromList(args);
    va_end(args);
    return captureRun(out, err, path, argv.data());
}

int fork_execv_getout_va(char** out, const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromList(args);
    va_end(args);
    return captureRun(out, nullptr, path, argv.data());
}

int util_exec(int fd_in, int fd_out, const char* path, char* const argv[])
{
    // The child places input, output and error by plain dup2 calls in that order. An fd_out of 0,
    // for example, would already have been replaced by the input when its turn came.
    if (fd_in >= 0 && fd_in <= 2) {
        report_message(0, 0, "values 0,1,2 not allowed for variables fd_in & fd_out\n");
        return -1;
    }
    if (fd_out >= 0 && fd_out <= 2) {
        report_message(0, 0, "values 0,1,2 not allowed for variables fd_in & fd_out\n");
        return -1;
    }
    int errPipe[2];
    if (pipe(errPipe) != 0)
        report_message(1, 0, "fork_exec_fd pipe(): %s", strerror(errno));
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        report_message(1, 0, "Error occured during fork():\n%s", strerror(errno));
    if (pid == 0) {
        close(errPipe[0]);
        if (dup2(fd_in, 0) < 0 || dup2(fd_out, 1) < 0 || dup2(errPipe[1], 2) < 0)
            _exit(255);
        // The program gets only the three descriptors it was given, not
        // whatever else the caller had open (lock files, other pipes).
        for (int fd = 3, n = getdtablesize(); fd < n; ++fd)
            close(fd);
        execv(path, argv);
        int error = errno;
        fprintf(stderr, "Error occured during execv():\n%s", strerror(error));
        // execv gives EFAULT when it runs into a bad address, as can happen when the vector lacks
        // its final null. The text goes to descriptor 2, now the error pipe, so the parent reports
        // it.
        fputs(error == EFAULT ? ", possible reason - NULL parameter is absent in util_exec(path, arg1, arg2, NULL) call.\n"
                              : ".\n",
              stderr);
        _exit(255);
    }
    close(errPipe[1]);
    char chunk[4096];
    // The error pipe is read to its end before the wait; waiting first could hang, with the child
    // blocked on a full pipe. The end comes only when every holder of the write end, including the
    // child's own descendants, has closed it.
    for (;;) {
        ssize_t n = read(errPipe[0], chunk, sizeof chunk - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        chunk[n] = '\0';
        errno = 0;
        // Passed as an argument and not as the format, so percent signs in the program's output
        // stay plain text. A long message may be split over several reports.
        report_message(0, 0, "%s", chunk);
    }
    close(errPipe[0]);
    int status = 0;
    if (wait_pid_retrying(pid, &status, WUNTRACED) < 0) {
        report_message(0, 0, "Error occured during waiting the child process with pid: %d: %s\n", pid,
                       strerror(errno));
        return -1;
    }
    errno = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        report_message(0, 0, "The child process with pid %d killed by signal %i\n", pid, WTERMSIG(status));
    else if (WIFSTOPPED(status))
        report_message(0, 0, "The child process with pid %d stopped by signal %i\n", pid, WSTOPSIG(status));
    return -1;
}

// Collects standard output only; the command's standard error goes where the caller's does. A null
// `out` still drains the output and then frees it.
int popen_exec(char** out, const char* command)
{
    if (out)
        *out = nullptr;
    fflush(stdout);
    fflush(stderr);
    FILE* pipe = popen(command, "r");
    if (!pipe) {
        fprintf(stderr, "popen_exec: failed to execute command: fork or pipe calls failed, or cannot allocate memory\n");
        return -1;
    }
    // Room for one full chunk and the terminator. A second full chunk needs 4096 + 4096 + 1 = 8193
    // bytes, exactly one step of 4096 more.
    size_t capacity = 4097;
    size_t length = 0;
    char* text = static_cast<char*>(malloc(capacity));
    if (!text) {
        fprintf(stderr, "popen_exec: failed to allocate memory\n");
        pclose(pipe);
        return -1;
    }
    bool lost = false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        if (lost)
            continue;  // keep draining so that the command is not blocked
        if (length + n + 1 > capacity) {
            size_t grown = capacity + 4096;
            while (length + n + 1 > grown)
                grown += 4096;
            char* bigger = static_cast<char*>(realloc(text, grown));
            if (!bigger) {
                fprintf(stderr, "popen_exec: warning: failed to allocate memory for command output buffer\n");
                // A failed realloc leaves the old buffer valid, so it can still hold the empty
                // text returned in place of a truncated one. The exit code is returned as usual.
                lost = true;
                length = 0;
                continue;
            }
            text = bigger;
            capacity = grown;
        }
        memcpy(text + length, chunk, n);
        length += n;
    }
    text[length] = '\0';
    int status = pclose(pipe);
    // The text is handed over before the status is judged, so the caller may have one to free even
    // when the result is -1.
    if (out)
        *out = text;
    else
        free(text);
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int popen_exec_report(const char* command)
{
    char* output = nullptr;
    int code = popen_exec(&output, command);
    if (code == -1) {
        report_message(0, 0, "popen_exec: failed to execute command: %s\n", strerror(errno));
    } else if (code != 0) {
        errno = 0;
        report_message(0, 0, "popen_exec: command failed code: %d , %s\n", code,
                       (output && *output) ? output : "error: none");
    }
    // `output` is still null if popen_exec failed early, which free accepts.
    free(output);
    return code;
}

int popen_write(const char* command, const char* input)
{
    fflush(stdout);
    fflush(stderr);
    FILE* pipe = popen(command, "w");
    if (!pipe) {
        report_message(0, 0, "Failed to execute command with input: either pipe, fork or memory allocation failed.");
        return -1;
    }
    // A command that stops reading early must cost us a short write, not the
    // process: SIGPIPE is ignored while we write to it.
    struct sigaction ignore, previous;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    // Set only after popen, because an ignored signal stays ignored across exec and the command
    // would otherwise inherit it. The setting covers the whole process until the old action is
    // restored.
    sigaction(SIGPIPE, &ignore, &previous);
    size_t total = strlen(input);
    size_t written = 0;
    int fd = fileno(pipe);
    while (written < total) {
        // Writes to the descriptor directly, bypassing the stream's buffer, so `written` counts
        // exactly what the pipe accepted. Empty input skips the loop, and the command sees the end
        // of its input at once.
        ssize_t n = write(fd, input + written, total - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // Closing the pipe is what tells the command that its input has ended; pclose then waits for
    // it to finish.
    int status = pclose(pipe);
    sigaction(SIGPIPE, &previous, nullptr);
    // A command that takes 10 of 100 bytes and exits with 0 still counts as failed.
    if (written < total) {
        report_message(0, 0, "Failed to execute command with input: only %u of %u bytes were written.",
                       static_cast<unsigned>(written), static_cast<unsigned>(total));
        return -1;
    }
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Output of a successful run is discarded, as is that of a failed run when `quiet` is set. Both
// texts can be used without a null check, since the capture fills them on every return, also when
// the code is -1.
int run_logged(const char* path, char* const argv[], int quiet)
{
    char* out = nullptr;
    char* err = nullptr;
    int code = fork_execv_getouterr(&out, &err, path, argv);
    if (code != 0 && !quiet) {
        fputs(out, stderr);
        fflush(stderr);
        errno = 0;
        if (*err)
            report_message(0, 0, "%s execution failed:\n%s", path, err);
        else
            report_message(0, 0, "%s execution failed (no output)", path);
    }
    free(out);
    free(err);
    return code;
}

// The path doubles as the program name: run_cmd("/bin/ls", "-l", NULL) runs with the vector
// "/bin/ls", "-l".
int run_cmd(const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromPathAndList(path, args);
    va_end(args);
    return run_logged(path, argv.data(), 0);
}

// Here the list begins with the program name: run_argv_va("/bin/ls", "ls", "-l", NULL). Leaving
// the name out would make the first argument take its place.
int run_argv_va(const char* path, ...)
{
    va_list args;
    va_start(args, path);
    std::vector<char*> argv = vectorFromList(args);
    va_end(args);
    return run_logged(path, argv.data(), 0);
}

// `argv` is passed on as it is, so its first entry is the name chosen by the caller, while `name`
// only determines the file to run.
int run_admin_utility(const char* name, char* const argv[])
{
    std::string path;
    if (!adminUtilityPath(name, &path))
        return -1;
    return run_logged(path.c_str(), argv, 0);
}

// The program sees its full path as its name. `path` must outlive the run, since the vector points
// into its buffer.
int run_admin_utility_va(const char* name, ...)
{
    std::string path;
    if (!adminUtilityPath(name, &path))
        return -1;
    va_list args;
    va_start(args, name);
    std::vector<char*> argv = vectorFromPathAndList(path.c_str(), args);
    va_end(args);
    return run_logged(path.c_str(), argv.data(), 0);
}

// Takes the arguments without a program name, like run_cmd, and puts the full path in the library
// directory in front.
int run_lib_utility(const char* name, ...)
{
    std::string path = utilityPath(orlax::platform::kLibUtilityDir, name);
    va_list args;
    va_start(args, name);
    std::vector<char*> argv = vectorFromPathAndList(path.c_str(), args);
    va_end(args);
    return run_logged(path.c_str(), argv.data(), 0);
}

} // extern "C"
