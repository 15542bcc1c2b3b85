// A child of the test process that has ended but is not reaped yet: what a
// wait for "any child" would pick up, for checks that code reaps only its own.
#pragma once

#include "commons/process_liveness.h"

#include <gtest/gtest.h>

#include <string>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xrbtest {

// Forks a child that exits with `code` at once and waits until it has ended,
// leaving it to the caller to reap; `pid` is its id.  Use under
// ASSERT_NO_FATAL_FAILURE.
inline void forkEndedChild(int code, pid_t& pid)
{
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(code);
    pid = other;
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, other, &info, WEXITED | WNOWAIT));
}

// Forks a child that waits, passes its id to `whileRunning` (to read what
// names it while it runs), then kills it and waits until it has ended,
// leaving it to the caller to reap.  Returns the child's id, -1 when the fork
// failed.
template <typename F>
pid_t forkKilledChild(F whileRunning)
{
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    if (pid < 0)
        return pid;
    whileRunning(pid);
    kill(pid, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    return pid;
}

// The mark (as OwnProcessMark gives it) of a process of this host that is
// gone: a child read while it ran, then killed and reaped.  Empty when the
// fork failed.
inline std::string goneProcessMark()
{
    std::string mark;
    const pid_t gone = forkKilledChild([&](pid_t pid) { mark = orlax::ProcessMark(pid); });
    if (gone <= 0)
        return std::string();
    waitpid(gone, nullptr, 0);
    return mark;
}

} // namespace xrbtest
