// The xrb-ras binary run as the panel runs it and killed (SIGKILL) after a
// delay unless it ends first, for the tests of commands killed at any point.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace xrbtest {

// Starts xrb-ras with args and this process's environment, its output
// dropped (its standard output written to outPath when given); with
// ownGroup in a process group of its own (so that what it leaves running
// can be found).  Its process id, -1 when it could not start.
inline pid_t SpawnXrbRas(const std::vector<std::string>& args, bool ownGroup = false,
                         const std::string& outPath = "/dev/null")
{
    std::vector<char*> argv{const_cast<char*>(XRB_BINARY)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, XRB_BINARY, &actions, &attributes, argv.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to timeout for the child pid to end, status its wait status;
// whether it ended (a child still running is left as it is).
inline bool AwaitExit(pid_t pid, int& status, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs xrb-ras with args and this process's environment, its output
// dropped, and kills it delay after ready() first holds (asked every 200
// us while it runs; never holding, the run is not killed); returns its exit
// status, -1 when it was killed, -2 when it could not start.
inline int RunKilledWhen(const std::vector<std::string>& args, const std::function<bool()>& ready,
                         std::chrono::microseconds delay)
{
    const pid_t pid = SpawnXrbRas(args);
    if (pid < 0)
        return -2;
    bool armed = false;
    std::chrono::steady_clock::time_point deadline;
    int status = 0;
    while (!armed || std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
        if (!armed && ready()) {
            armed = true;
            deadline = std::chrono::steady_clock::now() + delay;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The same, killed after delay from its start.
inline int RunKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay)
{
    return RunKilledWhen(args, [] { return true; }, delay);
}

} // namespace xrbtest
