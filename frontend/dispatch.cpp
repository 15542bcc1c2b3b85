#include "frontend/dispatch.h"

#include "commons/exceptions.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/run_logger.h"
#include "commons/text_log.h"
#include "frontend/commands_listing.h"
#include "frontend/commands_transfer.h"
#include "frontend/commands_maintenance.h"
#include "frontend/commands_node.h"
#include "frontend/exit_codes.h"
#include "frontend/result_documents.h"
#include "repository-transport/base/converter_error.h"

#include <new>
#include <map>

const char* CommandNotAvailableError(bool name)
{
    return name ? "CommandNotAvailableError" : "Command --%1% is not available in this build";
}

namespace orlax {

namespace {

const char* const kProgramName = "xrb-ras";
bool g_withFeedback = false;

// Commands whose handlers exist, by name.
const std::map<std::string, CommandHandler>& handlers()
{
    static const std::map<std::string, CommandHandler> table = {
        {"get-dump-list", RunGetDumpList},
        {"get-ftp-dump-list", RunGetFtpDumpList},
        {"get-dump-info", RunGetDumpInfo},
        {"get-ftp-dump-info", RunGetFtpDumpInfo},
        {"get-dump-extended-info", RunGetDumpExtendedInfo},
        {"get-dumps-storage-credentials", RunGetDumpsStorageCredentials},
        {"export-dump-as-file", RunExportDumpAsFile},
        {"upload-file", RunUploadFile},
        {"export-file-as-file", RunExportFileAsFile},
        {"get-child-dumps", RunGetChildDumps},
        {"import-file-as-dump", RunImportFileAsDump},
        {"check-dump", RunCheckDump},
        {"convert-local-dump", RunConvertLocalDump},
        {"get-incremental-base", RunGetIncrementalBase},
        {"extract-index", RunExtractIndex},
        {"delete-dump", RunDeleteDump},
        {"delete-exported-dump", RunDeleteExportedDump},
        {"rotate-dump", RunRotateDump},
        {"get-domain-dumps-disc-usage", RunGetDomainDumpsDiscUsage},
        {"check-repository", RunCheckRepository},
        {"get-diff", RunGetDiff},
        {"sync-cache", RunSyncCache},
        {"get-backup-node-dump-list", RunGetBackupNodeDumpList},
        {"get-dump-content-list", RunGetDumpContentList},
        {"clear-dump-content-index", RunClearDumpContentIndex},
    };
    return table;
}

// Each guard stops, on every path, what its constructor started.
struct SessionGuard {
    explicit SessionGuard(const std::string& dir) { createSession(dir); }
    ~SessionGuard() { destroySession(); }
};

struct TextLogGuard {
    TextLogGuard(bool verbose, bool debug) { initDebugLog(verbose, debug); }
    ~TextLogGuard() { shutdownDebugLog(); }
};

} // namespace

CommandHandler FindCommandHandler(const std::string& command)
{
    auto it = handlers().find(command);
    return it == handlers().end() ? CommandHandler() : it->second;
}

bool WithFeedback() { return g_withFeedback; }

int DispatchCommand(const CommandLineOptions& opts, const po::variables_map& vm)
{
    for (const char* command : kDispatchOrder) {
        if (!vm.count(command))
            continue;
        CommandHandler handler = FindCommandHandler(command);
        if (!handler)
            throw XRB_EXC(CommandNotAvailableError) % command;
        return handler(vm);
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
    try {
        exitCode = DispatchCommand(opts, vm);
    } catch (const TransportException& e) {
        exitCode = ExitCodeOfTransportError(e.kind);
        PrintResultLine(e.what());
    } catch (const RepositoryException& e) {
        exitCode = ExitCodeOfRepositoryError(e.code);
        PrintResultLine(e.what());
    } catch (const ConverterExceptionPtr& e) {
        exitCode = ExitCodeOfConverterError(e ? e->code : 0);
        PrintResultLine(e ? e->what() : "Converter error");
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(LevelVerbose, e);
        exitCode = ExitFailure;
        PrintResultLine(e.what());
    } catch (const std::bad_alloc&) {
        // What the command had read is freed by now: there is room to say so.
        exitCode = ExitFailure;
        logMessage(LevelVerbose, "Error: the command ran out of memory");
        PrintResultLine("Error: the command ran out of memory");
    } catch (...) {
        runLog.setExitCode(ExitFailure);
        throw;
    }
    runLog.setExitCode(exitCode);
    return exitCode;
}

int XrbRasMain(int argc, char** argv)
{
    try {
        CommandLineOptions opts;
        po::variables_map vm = ParseCommandLine(opts, argc, argv);
        if (vm.empty() || vm.count("help")) {
            PrintHelp(opts.helpSet);
            return ExitFailure;
        }
        return RunProgram(opts, vm, argc, argv);
    } catch (const std::exception& e) {
        PrintResultLine(std::string("Error: ") + e.what());
    } catch (...) {
        PrintResultLine("Unknown error");
    }
    return ExitFailure;
}

} // namespace orlax
