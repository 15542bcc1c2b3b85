#include "tests/support/run_binary.h"

#include "commons/exec_cmd.h"

namespace xrbtest {

RunResult runXrbRas(const std::vector<std::string>& args)
{
    return runXrbRas(args, std::map<std::string, std::string>());
}

RunResult runXrbRas(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    orlax::ExecCmd cmd(XRB_BINARY);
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

} // namespace xrbtest
