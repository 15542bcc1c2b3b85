// Whole processes timed for benchmarks: wall time from spawn to exit, the
// child's own CPU time and peak resident memory, and the median of repeated
// samples.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace xrbtest {

struct ProcessSample {
    double seconds;    // wall time
    double cpuSeconds; // the child's own user and system time
    long peakKiB;
};

// Runs args (looked up in PATH) with this process's environment, its
// standard output sent to stdoutPath when one is given; a child that cannot
// start or does not exit with 0 ends the benchmark.
inline ProcessSample SpawnTimed(const std::vector<std::string>& args, const char* stdoutPath = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutPath)
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "failed:";
        for (const std::string& a : args)
            std::cerr << " " << a;
        std::cerr << "\n";
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return ProcessSample{seconds, cpu, usage.ru_maxrss};
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Our process and a reference process timed back to back over one run
// each, so each run's ratio is measured under the same machine load; the
// order alternates with the caller's flag.
struct PairedRuns {
    std::vector<double> ours, reference, ratios, peakKiB;

    void Run(const std::vector<std::string>& oursArgs, const std::vector<std::string>& referenceArgs, bool oursFirst)
    {
        ProcessSample o, r;
        if (oursFirst) {
            o = SpawnTimed(oursArgs, "/dev/null");
            r = SpawnTimed(referenceArgs, "/dev/null");
        } else {
            r = SpawnTimed(referenceArgs, "/dev/null");
            o = SpawnTimed(oursArgs, "/dev/null");
        }
        ours.push_back(o.seconds);
        reference.push_back(r.seconds);
        ratios.push_back(o.seconds / r.seconds);
        peakKiB.push_back(static_cast<double>(o.peakKiB));
    }

    // "<ours> s  <reference label> <reference> s  ratio <median> (min, max)  peak MiB <ours' median peak>"
    void Print(const char* oursLabel, const char* referenceLabel) const
    {
        const auto range = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%s %7.3f s  %s %7.3f s  ratio %5.3f (min %5.3f, max %5.3f)  peak MiB %5.1f\n", oursLabel,
                    Median(ours), referenceLabel, Median(reference), Median(ratios), *range.first, *range.second,
                    Median(peakKiB) / 1024.0);
    }
};

} // namespace xrbtest
