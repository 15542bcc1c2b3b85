#include "frontend/dispatch.h"

#include "commons/exceptions.h"
#include "commons/fs_utils.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/run_logger.h"
#include "commons/text_log.h"
#include "frontend/command_table.h"
#include "frontend/exit_codes.h"
#include "frontend/result_documents.h"
#include "repository-transport/base/converter_error.h"

#include <iostream>
#include <new>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace orlax {

namespace {

const char* const kProgramName = "xrb-ras";
bool g_withFeedback = false;

// Each guard stops, on every path, what its constructor started.
struct SessionGuard {
    explicit SessionGuard(const std::string& dir) { createSession(dir); }
    ~SessionGuard() { destroySession(); }
};

struct TextLogGuard {
    TextLogGuard(bool verbose, bool debug) { initDebugLog(verbose, debug); }
    ~TextLogGuard() { shutdownDebugLog(); }
};

// Says, on standard error and in the log, that a command that failed for a
// user other than root has to be run as root: the failure's own line on
// standard output is the one the panel reads, and it names what was refused
// (a path, a directory) rather than why.  The findings about a dump that
// an import or a check report are no such failure.
void SayWhenNotRoot(int exitCode)
{
    const uid_t user = ::geteuid();
    if (exitCode == ExitSuccess || user == 0 || (exitCode >= ExitDumpAlreadyPresent && exitCode <= ExitConverterRefused) ||
        exitCode == ExitCheckFailed)
        return;
    const struct passwd* account = ::getpwuid(user);
    const std::string line = std::string(kProgramName) + " must run as root: it runs as user " +
                             (account ? "'" + std::string(account->pw_name) + "' " : std::string()) + "(uid " +
                             std::to_string(user) + ")";
    logMessage(LevelVerbose, "%1%", line);
    std::cerr << line << std::endl;
}

// The one line a failed command prints: its failure's message, or, for a run
// stopped by a signal, that it was stopped (the failure the stop caused,
// such as a transfer the stop aborted, goes to the log).
void PrintFailureLine(const std::string& text)
{
    if (!RunStopped()) {
        PrintResultLine(text);
        return;
    }
    logMessage(LevelVerbose, "%1%", text);
    PrintResultLine(StoppedRunText());
}

} // namespace

bool WithFeedback() { return g_withFeedback; }

int DispatchCommand(const CommandLineOptions& opts, const po::variables_map& vm)
{
    for (const CommandRow& command : CommandTable()) {
        if (!vm.count(command.name))
            continue;
        for (const char* option : command.required)
            CheckOption(vm, option);
        CommandRepositories repositories = command.open(vm);
        return command.run(vm, repositories);
    }
    PrintHelp(opts.helpSet);
    return ExitSuccess;
}

int RunProgram(const CommandLineOptions& opts, const po::variables_map& vm, int argc, char** argv)
{
    SessionGuard session(vm["session-path"].as<std::string>());
    TextLogGuard textLog(vm.count("verbose") > 0, vm.count("debug") > 0);
    StartStopLogger runLog(kProgramName, argc, argv);
    checkLocale();

    QaStatusTest qaStatus(kProgramName);
    if (qaStatus.isActive()) {
        PrintResultLine(qaStatus.getMessage());
        return qaStatus.getErrorCode();
    }
    g_withFeedback = vm.count("with-feedback") > 0;

    int exitCode = ExitFailure;
    std::optional<std::string> failure; // the failure's message, printed below
    try {
        exitCode = DispatchCommand(opts, vm);
    } catch (const TransportException& e) {
        exitCode = ExitCodeOfTransportError(e.kind);
        failure = e.what();
    } catch (const RepositoryException& e) {
        exitCode = ExitCodeOfRepositoryError(e.code);
        failure = e.what();
    } catch (const ConverterExceptionPtr& e) {
        exitCode = ExitCodeOfConverterError(e ? e->code : 0);
        failure = e ? e->what() : "Converter error";
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(LevelVerbose, e);
        exitCode = ExitFailure;
        failure = e.what();
    } catch (const std::bad_alloc&) {
        // What the command had read is freed by now: there is room to say so.
        exitCode = ExitFailure;
        logMessage(LevelVerbose, "Error: the command ran out of memory");
        failure = "Error: the command ran out of memory";
    } catch (...) {
        runLog.setExitCode(ExitCodeAfterInterrupt(ExitFailure));
        throw;
    }
    // Decided once: the printed line, the finish line and the process give
    // the same outcome, a signal that comes later notwithstanding.
    if (RunStopped()) {
        // A command that ran on to its end after the signal came did not
        // finish its work: what it printed is no result, and the failure
        // the stop caused (a transfer it aborted, say) goes to the log.
        if (failure)
            logMessage(LevelVerbose, "%1%", *failure);
        PrintResultLine(StoppedRunText());
        exitCode = ExitCodeAfterInterrupt(exitCode);
        logMessage(LevelVerbose, "%1%", StoppedRunText());
    } else {
        if (failure)
            PrintResultLine(*failure);
        SayWhenNotRoot(exitCode);
    }
    runLog.setExitCode(exitCode);
    return exitCode;
}

int XrbRasMain(int argc, char** argv)
{
    bool started = false;
    try {
        CommandLineOptions opts;
        po::variables_map vm = ParseCommandLine(opts, argc, argv);
        if (vm.empty() || vm.count("help")) {
            PrintHelp(opts.helpSet);
            return ExitFailure;
        }
        started = true;
        return RunProgram(opts, vm, argc, argv);
    } catch (const std::exception& e) {
        PrintFailureLine(std::string("Error: ") + e.what());
    } catch (...) {
        PrintFailureLine("Unknown error");
    }
    // A failure of the start-up or one the command's handlers pass on.
    if (started && !RunStopped())
        SayWhenNotRoot(ExitFailure);
    return ExitCodeAfterInterrupt(ExitFailure);
}

} // namespace orlax
