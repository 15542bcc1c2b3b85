// Program execution services of the low-level layer: fork and exec with
// given or captured descriptors, shell command lines, and logged runs of the
// panel's own utilities.
//
// Conventions: the program's exit code (or 0) on success, -1 on failure after
// a report; fork, pipe and memory failures end the process with status 1 and
// a message.  Argument vectors are null-terminated, the program's name first;
// variable argument lists end with a null entry.
#pragma once

#include <sys/types.h>

extern "C" {

// Forks and execv's `path` with the caller's descriptors; the raw wait status
// (a child whose execv fails exits with 255).
int run_wait(const char* path, char* const argv[]);

// Waits for `pid` (stopped children count): its exit code, or -1 after a log
// for a negative pid, a wait failure, a signal, a stop.  The raw status goes
// to *status when given.
int wait_child(pid_t pid, const char* name, int* status);
int wait_child_if_started(pid_t pid, const char* name);
// waitpid, repeated while a signal interrupts it: waitpid's result.
pid_t wait_pid_retrying(pid_t pid, int* status, int options);
// -1 stays -1; otherwise the exit code byte of a wait status.
int exit_code_of(int status);

// Runs `path` with the arguments that follow it (at most 99, null-ended) on
// "/dev/null" and waits for that child: its exit code, 1 when a signal ended it.
int fork_execv(const char* path, ...);

// Starts `path` with the given standard input, output and error (-1: "/dev/null"),
// every other descriptor closed; the child's pid, not waited for.
pid_t fork_execv_pipes(int fd_in, int fd_out, int fd_err, const char* path, char* const argv[]);
pid_t fork_execv_pipes_va(int fd_in, int fd_out, int fd_err, const char* path, ...);

// Runs the program with standard output and error captured into new heap
// texts (*out, *err; free them).  Its exit code, -1 for a signal or a wait failure.
int fork_execv_getouterr(char** out, char** err, const char* path, char* const argv[]);
int fork_execv_getout(char** out, const char* path, char* const argv[]);
int fork_execv_getouterr_va(char** out, char** err, const char* path, ...);
int fork_execv_getout_va(char** out, const char* path, ...);

// Runs the program on the given input and output descriptors (never 0, 1 or 2),
// passing each chunk of its standard error on as a report.  Exit code or -1.
int util_exec(int fd_in, int fd_out, const char* path, char* const argv[]);

// Runs `command` through the shell: its whole output as a new heap text in
// *out and its exit code; -1 when the shell cannot be started.
int popen_exec(char** out, const char* command);
// popen_exec with failures reported; the exit code.
int popen_exec_report(const char* command);
// Runs `command` through the shell with `input` on its standard input: exit
// code, -1 when the text could not be written whole or the shell not started.
int popen_write(const char* command, const char* input);

// fork_execv_getouterr; on a non-zero result (unless quiet) the captured output
// goes to standard error, followed by a report of the failure.
int run_logged(const char* path, char* const argv[], int quiet);
int run_cmd(const char* path, ...);
int run_argv_va(const char* path, ...);

// Runs a utility of the panel's "admin/sbin" (a bare name) or of its library
// directory through run_logged.
int run_admin_utility(const char* name, char* const argv[]);
int run_admin_utility_va(const char* name, ...);
int run_lib_utility(const char* name, ...);

} // extern "C"
