#include "commons/interruption.h"

#include "commons/exceptions.h"
#include "commons/process_liveness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orlax {

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_workDone{false};
pid_t g_ownPid = 0;
int g_pipe[2] = {-1, -1};

const int kSignals[] = {SIGINT, SIGTERM};

void OnSignal(int signal)
{
    if (getpid() != g_ownPid) {
        // A child between its fork and its exec: it ends by the signal.
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// Every process below this one, children first.
std::vector<pid_t> Descendants()
{
    std::multimap<pid_t, pid_t> children;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), &closedir);
    if (!dir)
        return {};
    while (const struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::atol(name.c_str());
        if (const long parent = ParentProcessId(pid))
            children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{g_ownPid};
    while (!pending.empty() && found.size() < 100000) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// Sends signal to every process below this one; those it reached, each
// with the start that tells it from a later process of its id.
void SignalDescendants(int signal, std::map<pid_t, long long>& reached)
{
    for (const pid_t pid : Descendants()) {
        const std::optional<long long> start = ProcessStartTime(pid);
        if (start && kill(pid, signal) == 0)
            reached.emplace(pid, *start);
    }
}

// Waits up to milliseconds for a byte on the pipe; whether one came.
bool AnotherSignal(long long milliseconds)
{
    pollfd wait{g_pipe[0], POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::max(0LL, milliseconds)));
    unsigned char byte = 0;
    return ready > 0 && read(g_pipe[0], &byte, 1) == 1;
}

void Watch(unsigned graceSeconds)
{
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(g_pipe[0], &byte, 1);
        if (got == 1)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        return;
    }
    g_signal.store(byte);
    const int code = 128 + byte;

    // Twice: a child forked while the first look ran is found by the second.
    std::map<pid_t, long long> reached;
    SignalDescendants(SIGTERM, reached);
    const auto begun = std::chrono::steady_clock::now();
    // A signal sent to the process and to its group (as timeout(1) does)
    // arrives twice at once: only one that comes a while later forces.
    const auto forcingFrom = begun + std::chrono::seconds(1);
    AnotherSignal(50);
    SignalDescendants(SIGTERM, reached);

    const auto deadline = begun + std::chrono::seconds(graceSeconds);
    const auto killAt = begun + std::chrono::seconds(std::min(5u, graceSeconds));
    bool killed = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            _exit(code);
        if (!killed && now >= killAt) {
            // What did not end on SIGTERM (and is still the process that was
            // asked to) is ended now.
            killed = true;
            for (const auto& child : reached) {
                if (!ProcessGone(child.first, child.second))
                    kill(child.first, SIGKILL);
            }
        }
        const auto until = killed ? deadline : killAt;
        if (AnotherSignal(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1) &&
            std::chrono::steady_clock::now() >= forcingFrom)
            _exit(code);
    }
}

} // namespace

void InstallInterruptHandling(unsigned graceSeconds)
{
    if (g_ownPid != 0)
        return;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The watcher waits on the read end; only the writes must never block.
    fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    g_ownPid = getpid();
    std::thread(Watch, graceSeconds).detach();
    for (const int signal : kSignals) {
        struct sigaction previous = {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_handler = OnSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        sigaction(signal, &handler, nullptr);
    }
}

int InterruptSignal() { return g_signal.load(); }

bool PauseUnlessStopped(std::chrono::steady_clock::duration length)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + length;
    for (;;) {
        if (InterruptSignal() != 0)
            return false;
        const Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

const char* InterruptedRun(bool name)
{
    return name ? "InterruptedRun" : "The run was stopped by %1%";
}

namespace {

const char* SignalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

} // namespace

void StopIfInterrupted()
{
    const int signal = InterruptSignal();
    if (signal != 0)
        throw XRB_EXC(InterruptedRun) % SignalName(signal);
}

void MarkWorkDone() { g_workDone.store(true); }

bool RunStopped() { return InterruptSignal() != 0 && !g_workDone.load(); }

std::string StoppedRunText()
{
    std::string text = InterruptedRun(false);
    const std::string::size_type at = text.find("%1%");
    if (at != std::string::npos)
        text.replace(at, 3, SignalName(InterruptSignal()));
    return text;
}

int ExitCodeAfterInterrupt(int code)
{
    return RunStopped() ? 128 + InterruptSignal() : code;
}

} // namespace orlax
