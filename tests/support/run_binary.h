// Runs the built xrb-ras binary as the panel does and collects what it prints.
#pragma once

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

} // namespace xrbtest
