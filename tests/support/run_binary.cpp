#include "tests/support/run_binary.h"

#include "commons/exec_cmd.h"

#include <chrono>

namespace xrbtest {

RunResult runXrbRas(const std::vector<std::string>& args)
{
    return runXrbRas(args, std::map<std::string, std::string>());
}

namespace {

RunResult run(orlax::ExecCmd& cmd, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env)
{
    for (const auto& a : args)
        cmd.addArg(a);
    for (const auto& var : env)
        cmd.setEnv(var.first, var.second);
    RunResult result;
    result.exitCode = cmd.executeNoThrow();
    result.out = cmd.getStdout();
    result.err = cmd.getStderr();
    return result;
}

} // namespace

RunResult runXrbRas(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    orlax::ExecCmd cmd(XRB_BINARY);
    return run(cmd, args, env);
}

RunResult runXrbRasWithin(int seconds, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env)
{
    return runXrbRasWithin(seconds, 0, args, env);
}

RunResult runXrbRasWithin(int seconds, unsigned addressSpaceMiB, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env)
{
    orlax::ExecCmd cmd(addressSpaceMiB ? "/bin/sh" : "/usr/bin/timeout");
    // The limit is set by a shell that then becomes timeout, which the
    // program inherits it from; the words pass as the shell's arguments.
    if (addressSpaceMiB)
        cmd.addArg("-c")
            .addArg("ulimit -v " + std::to_string(addressSpaceMiB * 1024u) + " && exec \"$0\" \"$@\"")
            .addArg("/usr/bin/timeout");
    // TERM first, KILL 5 s later.  timeout's 124 is also an exit code of
    // the program's own: the time taken tells them apart.
    cmd.addArg("-k").addArg("5").addArg(std::to_string(seconds)).addArg(XRB_BINARY);
    const auto started = std::chrono::steady_clock::now();
    RunResult result = run(cmd, args, env);
    const bool timeUp = std::chrono::steady_clock::now() - started >= std::chrono::seconds(seconds);
    if (timeUp && (result.exitCode == 124 || result.exitCode == -1)) {
        result.exitCode = kTimedOut;
        result.err += "\n(killed after " + std::to_string(seconds) + " s)";
    }
    return result;
}

} // namespace xrbtest
