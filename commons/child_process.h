// One external program as a child process, its three standard streams on
// pipes.
//
// The parent writes a text to the child's standard input and hands whatever
// the child writes on standard output and standard error to callbacks while
// it runs, in blocks of at most 4096 bytes, in the order written.  Failures of
// system calls in the parent raise `SystemError` (or an `ExSystemError<N>`);
// failures inside the child before the program starts are written to the
// child's standard output and standard error and end it with status 1, so the
// caller sees a program that failed with exit code 1 and carries the report.
//
// The child never inherits the storage passwords (kChildStrippedVariables):
// a command that needs one passes it explicitly in its environment map.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace orlax {

// Receives one block of a child's output; the result is ignored.  A null
// callback drops the bytes.
typedef size_t (*OutputCallback)(char* bytes, size_t count, void* context);

// Variables set in the child over the inherited environment, in name order.
typedef std::map<std::string, std::string> EnvironmentMap;

// Inherited variables removed from every child's environment before the
// environment map is applied; null-terminated.
extern const char* const kChildStrippedVariables[];

// Makes `target` a copy of `fd` and closes `fd` (nothing when equal); -1
// stands for "/dev/null".  Raises "dup2Custom failed" with the errno.
void dup2Custom(int fd, int target);

// Writes as much of `pending` as `fd` takes without blocking and removes it
// from the front.  Returns false when the reader has gone (EPIPE): the caller
// drops the rest.  Other failures raise "writeToString failed".
bool writeToString(int fd, std::string& pending);

// Reads `fd` until it is empty for now (true) or closed by the writer
// (false), handing each block to `callback`.  Raises "readToCallback failed".
bool readToCallback(int fd, OutputCallback callback, void* context);

// Starts `path` (looked up in PATH when it holds no '/') with `argv` (null
// terminated, entry 0 the program) on the three descriptors, as `runAsUser`
// when that is non-empty and does not name a uid-0 user.  Returns the pid.
pid_t forkExecvPipes(int in, int out, int err, const std::string& path, char* const* argv,
                     const std::string& runAsUser, const EnvironmentMap& env);

// Descriptors the child gets as its standard input and output in place of
// the runner's pipes; -1: the runner's pipe.  The runner neither writes nor
// reads them, and they stay the caller's to close.  A stream handed over so
// (one end of a pipe) is the child's from its start: unlike a named FIFO,
// which it would open itself, it never leaves the child waiting in open(2)
// for a peer that died, and the child sees end of input or a broken pipe as
// soon as the caller's end is gone.
struct InheritedStreams {
    int in = -1;
    int out = -1;
};

// Runs the child to its end: feeds `input` (consumed; not sent when
// `streams.in` is set), hands the outputs it collects to their callbacks
// until the child has closed them, then waits for that very child.  Returns
// its exit status (0-255), or -1 when a signal ended it.  Raises
// `SystemError` when pipes cannot be set up or polled; nothing is left open
// or unwaited on any path.
int forkExecvGetOutErr(std::string& input, OutputCallback onStdout, OutputCallback onStderr,
                       const std::string& path, char* const* argv, const std::string& runAsUser,
                       const EnvironmentMap& env, void* context,
                       const InheritedStreams& streams = InheritedStreams());

// forkExecvGetOutErr with callbacks that append to `out` and `err`.
int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv, const std::string& runAsUser,
                      const EnvironmentMap& env, const InheritedStreams& streams = InheritedStreams());
int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv, const std::string& runAsUser);
int runCommandCollect(const std::string& input, std::string& out, std::string& err,
                      const std::string& path, char* const* argv);
int runCommandCollect(std::string& out, std::string& err, const std::string& path,
                      char* const* argv);
int runCommandCollect(std::string& out, const std::string& path, char* const* argv);

} // namespace orlax
