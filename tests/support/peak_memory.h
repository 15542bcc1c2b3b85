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

// A bound on this process's memory growth, as peakMemoryKiB shows it.
// ThreadSanitizer keeps shadow memory, several times the size of what the
// program touches, resident beside it; a program that held a whole file
// instead of streaming it still goes far past the bound.
inline long memoryBoundKiB(long kib)
{
#if defined(__SANITIZE_THREAD__)
    return kib * 5;
#else
    return kib;
#endif
}

} // namespace xrbtest
