// Runs the built xrb-ras binary as the panel does and collects what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace xrbtest {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs xrb-ras with `args` in the current environment (XRB_SYSROOT included).
RunResult runXrbRas(const std::vector<std::string>& args);
// The same with variables set for the child only; the command runner keeps
// the storage password variables of this process from its children, so a
// test hands them over here.
RunResult runXrbRas(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The same, killed after `seconds`: then exitCode is kTimedOut.
const int kTimedOut = -2;
RunResult runXrbRasWithin(int seconds, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);
// The same with the child's memory bounded by memoryMiB: its address space
// (RLIMIT_AS), so that memory it cannot get makes it fail rather than grow.
// Under a sanitizer, which needs terabytes of address space for itself, its
// C++ heap, past which operator new raises std::bad_alloc as it does when
// the address space runs out; under AddressSanitizer also its resident
// size, with room for the sanitizer's own on top, past which the sanitizer
// ends it with a report.
RunResult runXrbRasWithin(int seconds, unsigned memoryMiB, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);

} // namespace xrbtest
