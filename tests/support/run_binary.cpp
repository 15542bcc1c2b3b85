#include "tests/support/run_binary.h"

#include "commons/exec_cmd.h"

namespace xrbtest {

RunResult runXrbRas(const std::vector<std::string>& args)
{
    orlax::ExecCmd cmd(XRB_BINARY);
    for (const auto& a : args)
        cmd.addArg(a);
    RunResult result;
    result.exitCode = cmd.executeNoThrow();
    result.out = cmd.getStdout();
    result.err = cmd.getStderr();
    return result;
}

} // namespace xrbtest
