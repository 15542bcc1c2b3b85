#include "tests/support/run_binary.h"

#include "commons/exec_cmd.h"

#include <chrono>
#include <cstdlib>

namespace xrbtest {

RunResult runXrbRas(const std::vector<std::string>& args)
{
    return runXrbRas(args, std::map<std::string, std::string>());
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// What AddressSanitizer keeps resident beside the program's C++ heap: the
// memory of the libraries, the shadow of what the program touches, its
// allocator's redzones and metadata.
const unsigned kSanitizerFootprintMiB = 256;
#endif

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

RunResult runXrbRasWithin(int seconds, unsigned memoryMiB, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space for its shadow, so an
    // address-space limit would stop it from starting, and its operator new
    // ends the program when memory runs out.  The program's C++ heap is
    // bounded instead, by an operator new preloaded into it that raises
    // std::bad_alloc past the bound, as memory running out does without a
    // sanitizer.  AddressSanitizer also bounds the resident size, with room
    // for its shadow and redzones, past which it ends the program with a
    // report (ThreadSanitizer's runtime does not), and holds freed memory
    // back for few allocations only, so memory a bound failed to stop still
    // shows.
    std::map<std::string, std::string> bounded = env;
    if (memoryMiB) {
        std::string& preload = bounded["LD_PRELOAD"];
        const char* inherited = std::getenv("LD_PRELOAD");
        preload = XRB_BOUNDED_NEW + (inherited && *inherited ? std::string(":") + inherited : std::string());
        bounded["XRB_HEAP_BOUND_MIB"] = std::to_string(memoryMiB);
#if defined(__SANITIZE_ADDRESS__)
        std::string& options = bounded["ASAN_OPTIONS"];
        if (options.empty() && std::getenv("ASAN_OPTIONS"))
            options = std::getenv("ASAN_OPTIONS");
        // The preloaded operator new comes before the runtime.
        options += ":verify_asan_link_order=0:quarantine_size_mb=16:hard_rss_limit_mb=" +
                   std::to_string(memoryMiB + kSanitizerFootprintMiB);
#endif
    }
    orlax::ExecCmd cmd("/usr/bin/timeout");
    const std::map<std::string, std::string>& childEnv = bounded;
#else
    orlax::ExecCmd cmd(memoryMiB ? "/bin/sh" : "/usr/bin/timeout");
    // The limit is set by a shell that then becomes timeout, which the
    // program inherits it from; the words pass as the shell's arguments.
    if (memoryMiB)
        cmd.addArg("-c")
            .addArg("ulimit -v " + std::to_string(memoryMiB * 1024u) + " && exec \"$0\" \"$@\"")
            .addArg("/usr/bin/timeout");
    const std::map<std::string, std::string>& childEnv = env;
#endif
    // TERM first, KILL 5 s later.  timeout's 124 is also an exit code of
    // the program's own: the time taken tells them apart.
    cmd.addArg("-k").addArg("5").addArg(std::to_string(seconds)).addArg(XRB_BINARY);
    const auto started = std::chrono::steady_clock::now();
    RunResult result = run(cmd, args, childEnv);
    const bool timeUp = std::chrono::steady_clock::now() - started >= std::chrono::seconds(seconds);
    if (timeUp && (result.exitCode == 124 || result.exitCode == -1)) {
        result.exitCode = kTimedOut;
        result.err += "\n(killed after " + std::to_string(seconds) + " s)";
    }
    return result;
}

} // namespace xrbtest
