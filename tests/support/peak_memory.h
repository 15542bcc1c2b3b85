// The peak resident memory of this process, for checks and benchmarks that
// a transfer streams instead of holding the whole file.
#pragma once

#include <fstream>
#include <string>

namespace xrbtest {

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
inline long peakMemoryKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace xrbtest
