#include "tests/support/sandbox.h"

#include "commons/syslib/orx_conf.h"

#include <cstdlib>
#include <stdexcept>

namespace xrbtest {

Sandbox::Sandbox()
{
    std::string cmd = std::string("sh '") + XRB_SOURCE_DIR + "/sandbox/make-sandbox.sh' '" + dir_.path() + "' >/dev/null";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("cannot make sandbox: " + cmd);
    if (const char* old = getenv("XRB_SYSROOT")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("XRB_SYSROOT", dir_.path().c_str(), 1);
    // The configuration is read once per process: make the next read see this tree.
    orxConfReset();
}

Sandbox::~Sandbox()
{
    if (hadPrevious_)
        setenv("XRB_SYSROOT", previous_.c_str(), 1);
    else
        unsetenv("XRB_SYSROOT");
    orxConfReset();
}

} // namespace xrbtest
