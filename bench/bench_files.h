// Small helpers the benchmarks share: ending a benchmark on a failure, a
// shell line that must succeed, a list of sizes, writing a file, the one volume an export
// printed, and the timing of the panel's tools' calls.
#pragma once

#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace xrbbench {

inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline void Shell(const std::string& line)
{
    if (std::system(line.c_str()) != 0)
        Fail("failed: " + line);
}

// The numbers of a comma-separated list ("10000,100").
inline std::vector<long> NumberList(const std::string& text)
{
    std::vector<long> numbers;
    for (size_t at = 0; at < text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        numbers.push_back(std::atol(text.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    return numbers;
}

// Writes text to path, making its directories.
inline void WriteText(const std::string& path, const std::string& text)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        Fail("cannot write " + path);
}

// Runs an --export-dump-as-file command whose destination is the directory
// exchange: the path of the single volume it printed.
inline std::string ExportedVolume(const std::vector<std::string>& exportCommand, const std::string& exchange)
{
    const std::string listed = exchange + "/exported";
    xrbtest::SpawnTimed(exportCommand, listed.c_str());
    std::ifstream in(listed);
    std::string name, more;
    if (!std::getline(in, name) || std::getline(in, more))
        Fail("the export did not print one volume");
    return exchange + "/" + name;
}

// Puts a wrapper in place of the tool at path (kept as path + ".timed") that
// adds the wall time of each call, in nanoseconds, to the file times.
inline void TimeToolCalls(const std::string& path, const std::string& times)
{
    boost::filesystem::rename(path, path + ".timed");
    WriteText(path, "#!/bin/sh\nstart=$(date +%s%N)\n\"$0.timed\" \"$@\"\nstatus=$?\n"
                    "echo $(( $(date +%s%N) - start )) >> '" + times + "'\nexit $status\n");
    boost::filesystem::permissions(path, boost::filesystem::perms(0755));
}

// The seconds the calls recorded in times took; the record is cleared.
inline double TimedToolSeconds(const std::string& times)
{
    double seconds = 0;
    {
        std::ifstream in(times);
        for (long long nanoseconds = 0; in >> nanoseconds;)
            seconds += nanoseconds / 1e9;
    }
    boost::filesystem::remove(times);
    return seconds;
}

} // namespace xrbbench
