// A run of the built binary measured for what it costs: its exit code, the
// start of its output and its peak resident size (its children's
// included), for the tests that bound what reading a
// hostile file may take.
#pragma once

#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace xrbtest {

// A bound of kib on a run's peak resident size, with room for what a
// sanitizer keeps resident beside the program's own memory (some 160 MiB
// of AddressSanitizer's in a run that does nothing); a run that held a
// whole hostile file still goes far past it.
inline long RunBoundKiB(long kib)
{
#if defined(__SANITIZE_ADDRESS__)
    return kib + 256 * 1024;
#elif defined(__SANITIZE_THREAD__)
    return kib * 5;
#else
    return kib;
#endif
}

struct MeasuredRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    long peakKiB = -1;
};

// The file's text when it holds less than 1 MiB, else a note of its size.
inline std::string ReadSmallOutput(const std::string& path)
{
    const uintmax_t size = boost::filesystem::file_size(path);
    return size < (1u << 20) ? readFile(path) : "<" + std::to_string(size) + " bytes of output>";
}

// Runs the binary with args in this process's environment, its standard
// output into outFile and its standard error into outFile + ".err" (so that
// a program that printed a bomb does not blow up the test: only an output
// under 1 MiB is read back); with descriptorLimit, under that limit of open
// descriptors.
inline MeasuredRun RunMeasured(const std::vector<std::string>& args, const std::string& outFile,
                               rlim_t descriptorLimit = 0)
{
    // A process's peak counts what it had when it replaced itself with
    // another program, so the binary is started by a small process (Debian's
    // python3) rather than by a fork of this one, whose own size would show
    // in the figure, and that process hands over the binary's peak (its
    // children's included, as wait4 reports it).
    const std::string peakFile = outFile + ".peak";
    std::vector<std::string> all = {"/usr/bin/python3", "-c",
                                    "import os, sys\n"
                                    "pid = os.fork()\n"
                                    "if pid == 0:\n"
                                    "    os.execv(sys.argv[2], sys.argv[2:])\n"
                                    "_, status, usage = os.wait4(pid, 0)\n"
                                    "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
                                    "os._exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 255)\n",
                                    peakFile, XRB_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    MeasuredRun run;
    boost::filesystem::remove(peakFile);
    const pid_t pid = fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((outFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
#if defined(__SANITIZE_ADDRESS__)
        // Memory a bound failed to stop must still show: what the sanitizer
        // holds back after a free is kept small.
        const char* options = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", ((options ? std::string(options) + ":" : std::string()) + "quarantine_size_mb=16").c_str(),
               1);
#endif
        if (descriptorLimit) {
            const struct rlimit limit = {descriptorLimit, descriptorLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Without a figure the run counts as past every bound.
    run.peakKiB = boost::filesystem::exists(peakFile) ? std::stol(readFile(peakFile)) : std::numeric_limits<long>::max();
    run.out = ReadSmallOutput(outFile);
    run.err = ReadSmallOutput(outFile + ".err");
    return run;
}

} // namespace xrbtest
