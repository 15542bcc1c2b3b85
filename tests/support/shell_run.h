// Runs a shell command line and keeps what it printed on standard output.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace xrbtest {

struct ShellRun {
    int code = -1; // exit code; -1 when it could not run or was killed
    std::string output;
};

inline ShellRun runShell(const std::string& command)
{
    ShellRun run;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        run.output.append(buffer, n);
    int status = pclose(p);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace xrbtest
