/*
 * Moves dumps between storages and checks what arrives. Exports go out through a private staging
 * directory or straight from the packed archive, and print names where the caller needs them. An
 * import runs inside a transaction on the destination: the handler opens it, ImportDump copies and
 * checks the dump and rolls back a refused one, and the handler then commits or, on an exception,
 * rolls back. MarkWorkDone has to come after the last step that may still be undone, and
 * StopIfInterrupted before a result is accepted. Verdicts leave as exit statuses, other failures
 * as exceptions.
 */
#include "frontend/commands_transfer.h"

#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/syslib/path_text.h"
#include "commons/temp_files.h"
#include "frontend/exit_codes.h"
#include "frontend/repository_options.h"
#include "frontend/result_documents.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/base/converter_error.h"
#include "repository-transport/operations/part_files.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <stdlib.h>

namespace orlax {

namespace {

const char kStagingDirPrefix[] = "backup.";

// The private staging directory of one export under the product root,
// named with this process's mark, so that the next export removes those of
// exports that were stopped once their process is gone, and used through
// its descriptor.
HeldTempDir MakeStagingDir()
{
    const std::string parent = joinPath(getProductRootDir(), "XRB/tmp");
    // Runs before the new directory is made, with the same prefix that marks it, so the prefix
    // must stay the same in both calls for leftovers to be found.
    RemoveLeftStagingDirs(parent, kStagingDirPrefix);
    std::string stem = MarkedDirTemplate(kStagingDirPrefix);
    // The template ends in six placeholder characters. Cutting a different number would either
    // leave placeholders in the name or eat into the process mark that the clean-up relies on.
    stem.resize(stem.size() - 6); // the random end HeldTempDir adds
    try {
        return HeldTempDir(parent, stem);
    } catch (const ExTraceableBase<ExDefault>& e) {
        // Turns the library's exception into a runtime_error that says which step failed, keeping
        // the original text at the end.
        throw std::runtime_error("Unable to create the staging directory: " + std::string(e.what()));
    }
}

// The content files a report of an unsound dump names, at most.
const size_t kReportedFiles = 10;

// Why a checked dump is not sound, on standard error and in the log: what
// the command prints on standard output is fixed, and its exit status alone
// says that the dump is not sound.
void ReportUnsoundDump(const std::string& descriptor, const ValidationResult& result)
{
    std::string line = "The dump " + descriptor + " is not sound: " + GetBackupStatusStr(result.status);
    if (!result.message.empty())
        line += ": " + result.message;
    if (!result.files.empty()) {
        // With 12 files, shown is 10 and the line ends with "and 2 more"; with 10 or fewer, all
        // are named and nothing is added.
        const size_t shown = std::min(result.files.size(), kReportedFiles);
        line += " (files: " + JoinStrings(std::vector<std::string>(result.files.begin(), result.files.begin() + shown), ", ");
        if (shown < result.files.size())
            line += " and " + std::to_string(result.files.size() - shown) + " more";
        line += ")";
    }
    // The line is passed as an argument and not as the format, so a percent sign in a file name or
    // message is not read as a placeholder.
    logMessage(LevelVerbose, "%1%", line);
    std::cerr << line << std::endl;
}

} // namespace

// ---- export ----------------------------------------------------------------------

void ExportDumpAsFile(tRepository& source, const std::string& dump, tRepository& destination,
                      const std::string& fileName, xrbrepo_int64_t splitSize, bool includeIncrements)
{
    // Declared first so that the directory outlives the export that works in it; it is held until
    // the function ends, by return or by exception.
    const HeldTempDir staging(MakeStagingDir());
    // Must be set before ExportToRepo, so that the destination's transport has its work directory
    // when the export starts.
    destination.GetTransport().SetLocalWorkDir(staging.HeldPath());
    std::vector<std::string> names;
    source.ExportToRepo(dump, destination, std::string(), fileName, std::string(), 0, splitSize, &names, nullptr,
                        includeIncrements);
    // The archive is in place: a signal from now on stops nothing.
    MarkWorkDone();
    // The names were collected by the export and are printed only now, so a failed export prints
    // no names of files that are not in place.
    for (const std::string& name : names)
        PrintResultLine(name);
}

void ExportPackedDump(IRepository& repository, const std::string& archive, const std::string& destination,
                      bool joinVolumes, bool passive)
{
    // The destination's password is taken from the environment and not from a parameter, so it
    // does not appear among the command's arguments.
    repository.PackedExport(archive, destination, GetEnvPassword(kDumpStoragePasswordDstVar), joinVolumes, passive);
}

void ExportDumpToDestination(IRepository& repository, const std::string& destination, const std::string& dumpPath,
                             bool passive)
{
    // Without a destination nothing is exported, which lets GetChildDumps serve as a plain
    // listing.
    if (destination.empty())
        return;
    // The two texts are joined without a separator, so destination has to end with one: "out/" and
    // "a.tar" give "out/a.tar", but "out" would give "outa.tar". Volumes are joined here.
    ExportPackedDump(repository, dumpPath, destination + dumpPath, true, passive);
}

void GetChildDumps(IRepository& repository, const std::string& dump, const std::string& destination,
                   bool passive)
{
    // Each child is printed before its export starts, so if an export throws, the last line
    // printed names the child it failed on.
    for (const std::string& child : repository.GetAllChildBackups(dump)) {
        PrintResultLine(child);
        ExportDumpToDestination(repository, destination, child, passive);
    }
}

// ---- import and check ------------------------------------------------------------

int ImportExitStatus(int importCode, bool* check)
{
    // Tells the caller whether a content check should follow. It stays true even for some
    // failures, such as a missing signature, because the dump was still imported; it turns false
    // for a dump already present and for unknown codes.
    bool checked = true;
    int status = ExitFailure;
    // Codes of DumpImportResult and of ConverterException meet in one switch, so their values must
    // remain distinct for it to compile.
    switch (importCode) {
    case DumpImportResult::Imported: status = ExitSuccess; break;
    case DumpImportResult::AlreadyPresent: status = ExitDumpAlreadyPresent; checked = false; break;
    case DumpImportResult::ReencryptionFailed: status = ExitReencryptionFailed; break;
    case ConverterException::NonCritical: status = ExitConversionFailed; break;
    case DumpImportResult::NotSigned: status = ExitNotSigned; break;
    default: status = ExitFailure; checked = false; break;
    }
    if (check)
        *check = checked;
    return status;
}

int ImportExceptionStatus(int code)
{
    // Only the codes 2 and 3 have a status of their own; any other code becomes the general
    // failure.
    return code == 2 ? ExitDumpTypeMismatch : code == 3 ? ExitReencryptionFailed : ExitFailure;
}

int ImportDump(tRepository& source, const std::string& dumpFile, tRepository& destination,
               const std::string& objectType, const std::string& objectGuid, bool allowPasswordReset,
               bool checkSignature, bool force, std::string* imported)
{
    // Set either by CheckImportedDump or by the handler of ImportException below. Only a refusal
    // rolls back here: a failed check without one changes the status but leaves the transaction
    // open for the caller to commit.
    bool refused = false;
    int status = ExitFailure;
    std::string path;
    try {
        const DumpImportResult result = destination.ImportFromRepo(source, dumpFile, objectType, objectGuid,
                                                                   allowPasswordReset, checkSignature, force);
        path = result.path;
        bool check = false;
        status = ImportExitStatus(result.code, &check);
        if (check && !result.path.empty()) {
            // The check replaces the import's status only when it finds something. After a failed
            // re-encryption, a clean check keeps ExitReencryptionFailed, while an unsound dump
            // turns it into ExitCheckFailed.
            const int checked = CheckImportedDump(destination, result.path, objectType, objectGuid, &refused);
            if (checked != ExitSuccess)
                status = checked;
        }
    } catch (const ImportException& e) {
        // A refusal that a tool ended by the interrupt gave is no verdict.
        StopIfInterrupted();
        PrintResultLine(e.what());
        // The exception's code decides the status, and path is still empty if the import itself
        // threw, so no descriptor is handed out for it.
        status = ImportExceptionStatus(e.code);
        refused = true;
    }
    // A refused dump is undone like any other failed import: nothing of it stays.
    if (refused && destination.IsTransactionStarted())
        destination.RollbackTransaction();
    else if (imported)
        *imported = path;
    return status;
}

int CheckImportedDump(IRepository& repository, const std::string& descriptor, const std::string& objectType,
                      const std::string&, bool* refused)
{
    try {
        int status = ExitSuccess;
        // Goes through all results instead of stopping at the first bad one, so each unsound dump
        // is reported. A signature error alone does not count as unsound here; the import reports
        // a missing signature through its own code.
        for (const ValidationResult& result : repository.CheckImported(descriptor, objectType))
            if (result.status != BackupStatus::OK && result.status != BackupStatus::SIGN_ERROR) {
                ReportUnsoundDump(descriptor, result);
                status = ExitCheckFailed;
            }
        return status;
    } catch (const ImportException& e) {
        StopIfInterrupted();
        PrintResultLine(e.what());
        // The flag is optional: the import needs it to roll back, whereas the check command has
        // nothing to undo and leaves it out.
        if (refused)
            *refused = true;
        return ImportExceptionStatus(e.code);
    }
}

void ConvertLocalDump(IRepository& repository, const std::string& dump)
{
    repository.ConvertLocalDumpToCurrentPanelVersion(dump);
}

// ---- handlers --------------------------------------------------------------------

int RunExportDumpAsFile(const po::variables_map& vm, CommandRepositories& repositories)
{
    const std::string target = StringOption(vm, "dump-file-specification");
    std::string dir, fileName;
    // A target ending in "/" names only a directory, so fileName stays empty and the export gets
    // no name from the user. The directory half is not needed, as the destination is already
    // opened.
    if (!EndsWith(target, "/"))
        SplitPath(target, dir, fileName);
    // Without the option the split size is -1, which is kept apart from any size the user could
    // sensibly give.
    const xrbrepo_int64_t splitSize = vm.count("split-size") ? vm["split-size"].as<long>() : -1;
    ExportDumpAsFile(*repositories.repository, StringOption(vm, "dump-specification"), *repositories.destination,
                     fileName, splitSize, vm.count("include-increments") != 0);
    return ExitSuccess;
}

int RunUploadFile(const po::variables_map& vm, CommandRepositories& repositories)
{
    std::string dir, fileName;
    SplitUploadTarget(StringOption(vm, "file-to"), dir, fileName);
    repositories.destination->Put(StringOption(vm, "file-from"), fileName);
    // Placed after Put, so an interrupt during the upload can still stop it.
    MarkWorkDone();
    return ExitSuccess;
}

int RunExportFileAsFile(const po::variables_map& vm, CommandRepositories& repositories)
{
    std::string dir, archive;
    SplitPath(StringOption(vm, "file-from"), dir, archive);
    ExportPackedDump(*repositories.repository, archive, InCurrentDirIfBare(StringOption(vm, "file-to")),
                     vm.count("join-volumes") != 0, IsPassiveMode(vm));
    MarkWorkDone();
    return ExitSuccess;
}

int RunGetChildDumps(const po::variables_map& vm, CommandRepositories& repositories)
{
    const std::string dump = StringOption(vm, "dump-specification");
    const std::string destination = vm.count("dst-dump-storage") ? StringOption(vm, "dst-dump-storage") : "";
    // The dump itself goes first and its children after it. Its own name is not printed, only
    // those of the children, and with an empty destination this call does nothing.
    ExportDumpToDestination(*repositories.repository, destination, dump, IsPassiveMode(vm));
    GetChildDumps(*repositories.repository, dump, destination, IsPassiveMode(vm));
    return ExitSuccess;
}

int RunImportFileAsDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    std::string dir, dumpFile;
    SplitPath(StringOption(vm, "dump-file-specification"), dir, dumpFile);
    const std::string type = vm.count("type") ? StringOption(vm, "type") : "";
    const std::string guid = vm.count("guid") ? StringOption(vm, "guid") : "";
    tRepository& source = *repositories.repository;
    tRepository& destination = *repositories.destination;
    source.EnableErrorReports();
    destination.EnableErrorReports();

    // Opened before the try block: if this throws, there is no transaction to undo and the
    // handlers below are not entered.
    destination.BeginTransaction();
    int status = ExitFailure;
    std::string imported;
    try {
        status = ImportDump(source, dumpFile, destination, type, guid, vm.count("allow-reset-passwords") != 0,
                            vm.count("check-sign") != 0, vm.count("force") != 0, &imported);
        // An import asked to stop is undone, whatever its steps made of it.
        StopIfInterrupted();
        // ImportDump may already have rolled back a refused dump, hence the test. The commit stays
        // inside the try block so that an error in it also reaches the rollback.
        if (destination.IsTransactionStarted())
            destination.CommitTransaction();
    } catch (...) {
        // Catches everything, the exception of an interrupt included, undoes a transaction still
        // open and passes the error on unchanged.
        if (destination.IsTransactionStarted())
            destination.RollbackTransaction();
        throw;
    }
    // Committed: the dump stays whatever comes now, and only now is its
    // descriptor printed.
    MarkWorkDone();
    // Empty when the import was refused and rolled back. A nonzero status does not rule out a
    // printed descriptor: a dump that failed its check is still committed and named.
    if (!imported.empty())
        PrintResultLine(imported);
    return status;
}

int RunCheckDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    std::string dir, descriptor;
    SplitPath(StringOption(vm, "dump-file-specification"), dir, descriptor);
    const std::string type = vm.count("type") ? StringOption(vm, "type") : "";
    const std::string guid = vm.count("guid") ? StringOption(vm, "guid") : "";
    // Uses the same check as an import but outside any transaction, so the verdict is only
    // reported and the dump stays where it is.
    return CheckImportedDump(*repositories.repository, descriptor, type, guid);
}

int RunConvertLocalDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    ConvertLocalDump(*repositories.repository, StringOption(vm, "dump-specification"));
    return ExitSuccess;
}

} // namespace orlax
