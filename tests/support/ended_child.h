// A child of the test process that has ended but is not reaped yet: what a
// wait for "any child" would pick up, for checks that code reaps only its own.
#pragma once

#include <gtest/gtest.h>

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

} // namespace xrbtest
