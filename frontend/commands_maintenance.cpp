/*
 * Carries out deletion, rotation, cache upkeep, the access check, index work and the incremental
 * diff on one opened repository. A handler turns the parsed options into plain arguments, calls a
 * command function or the repository itself, and returns success, so a failure leaves it only as
 * an exception. Nothing is kept between calls. What ties the commands together is the remote cache
 * marker: it has to be touched after the dumps have changed, and the cache helpers first ask
 * RepositoryCache whether the object can be cached at all.
 */
#include "frontend/commands_maintenance.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "frontend/exit_codes.h"
#include "frontend/repository_options.h"
#include "repository-transport/content/dump_content_index.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/repository/repository_cache.h"

#include <set>

namespace orlax {

namespace {

// Both halves of the cache key, the object type and the object name, are worked out from the
// descriptor path alone. The dump itself is not read, so this still works once the dump has been
// deleted.
void TouchCacheOfDump(tRepository& repository, const std::string& dumpSpecification)
{
    TouchRepositoryCache(repository, GetDumpObjectType(dumpSpecification), GetInfoXmlParentDir(dumpSpecification));
}

} // namespace

void DeleteDump(tRepository& repository, const std::string& dumpSpecification, const std::string& ownerGuid)
{
    repository.DeleteBackupWithIncrements(dumpSpecification, ownerGuid, true);
    // Reached only when the deletion did not throw. Touching the marker first would let a node
    // refill its cache while the dump was still listed and then take that cache for current.
    TouchCacheOfDump(repository, dumpSpecification);
}

void DeleteExportedDump(tRepository& repository, const std::string& dumpFileSpecification)
{
    // An exported dump is removed without an owner and without touching a marker, unlike in
    // DeleteDump.
    repository.DeleteBackupWithIncrements(dumpFileSpecification, std::string(), false);
}

void RotateDumps(tRepository& repository, const std::string& ownerGuid, const std::string& dumpSpecification,
                 unsigned maxCount, bool structured)
{
    logMessage(LevelDebug, "DumpRotate begin");
    // The count goes back to int here, so maxCount must fit one. RunRotateDump ensures this by
    // starting from an int of at least 1.
    repository.RotateBackups(ownerGuid, dumpSpecification, static_cast<int>(maxCount), structured);
    logMessage(LevelDebug, "DumpRotate end");
}

void TouchRepositoryCache(tRepository& repository, const std::string& objectType, const std::string& objectName)
{
    RepositoryCache cache(repository);
    // The answer 2 stands for an object that cannot be cached. Any other answer, stale or current,
    // leads to a new marker.
    if (cache.Check(objectType, objectName) != 2)
        cache.Touch(objectType, objectName);
}

void SyncRepositoryCache(tRepository& repository, const std::string& objectType, const std::string& objectName,
                         bool updateModificationTime)
{
    RepositoryCache cache(repository);
    // Tests only for 2, so a current cache is refilled too, whereas GetBackupNodeDumpList syncs
    // only on the answer 1.
    if (cache.Check(objectType, objectName) != 2)
        cache.Sync(objectType, objectName, updateModificationTime);
}

void CheckRepository(tRepository& repository) { repository.CheckAccess(); }

void ClearDumpContentIndex(tRepository& repository, const std::string& dumpFileSpecification,
                           const std::string& objectType, const std::string& objectName,
                           const std::string& objectGuid)
{
    DumpContentIndex index(repository, dumpFileSpecification, objectType, objectName, objectGuid);
    index.ClearIndex();
}

void GetDiff(tRepository& repository, const std::string& listingFile, const std::string& lastIndexPath,
             const std::string& lastIncrementFile, const std::string& backupFile, const std::string& changesFile,
             const std::string& indexFile, const std::string& dependenciesFile)
{
    std::string dir, relativeBackup;
    // The repository is already the storage of backupFile's directory, so the diff gets only the
    // part of the path relative to it. The directory half is split off and not used further.
    SplitDumpPath(backupFile, dir, relativeBackup);
    // Filled by the diff through a reference; being a set, it holds each dependency once however
    // often it is met.
    std::set<std::string> dependencies;
    CalculateIncrementalDiff(repository, listingFile.c_str(), lastIndexPath, lastIncrementFile, relativeBackup,
                             changesFile.c_str(), indexFile.c_str(), dependencies);
    // Must follow the diff, which fills the set. If the diff throws, this run writes no
    // dependencies file.
    WriteIncrementalDependencies(dependenciesFile.c_str(), dependencies);
}

// ---- handlers -----------------------------------------------------------------

int RunDeleteDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    DeleteDump(*repositories.repository, StringOption(vm, "dump-specification"), StringOption(vm, "guid"));
    return ExitSuccess;
}

int RunDeleteExportedDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    DeleteExportedDump(*repositories.repository, StringOption(vm, "dump-file-specification"));
    return ExitSuccess;
}

int RunRotateDump(const po::variables_map& vm, CommandRepositories& repositories)
{
    const int maxCount = vm["dump-rotation"].as<int>();
    // Checked while the value is still signed: -1 cast to unsigned would become a huge count and
    // pass for a valid limit. A count of 0 is refused as well, so at least one dump is always
    // asked for.
    if (maxCount < 1)
        throw XRB_EXC(UnexpectedValueError) % "dump-rotation" % maxCount;
    const std::string dumpSpecification = StringOption(vm, "dump-specification");
    const bool structured = Present(vm, "storage-structured");
    RotateDumps(*repositories.repository, StringOption(vm, "guid"), dumpSpecification,
                static_cast<unsigned>(maxCount), structured);
    // The marker is touched only for structured storage, and only after the rotation has returned
    // without an error.
    if (structured)
        TouchCacheOfDump(*repositories.repository, dumpSpecification);
    return ExitSuccess;
}

int RunCheckRepository(const po::variables_map& vm, CommandRepositories& repositories)
{
    CheckRepository(*repositories.repository);
    return ExitSuccess;
}

int RunSyncCache(const po::variables_map& vm, CommandRepositories& repositories)
{
    SyncRepositoryCache(*repositories.repository, StringOption(vm, "type"), StringOption(vm, "name"),
                        Present(vm, "update-modification-time"));
    return ExitSuccess;
}

int RunClearDumpContentIndex(const po::variables_map& vm, CommandRepositories& repositories)
{
    ClearDumpContentIndex(*repositories.repository, StringOption(vm, "dump-file-specification"),
                          StringOption(vm, "type"), StringOption(vm, "name"), StringOption(vm, "guid"));
    return ExitSuccess;
}

int RunExtractIndex(const po::variables_map& vm, CommandRepositories& repositories)
{
    repositories.repository->ExtractIndexFromPackedDump(StringOption(vm, "dump-file-specification"),
                                                        StringOption(vm, "out-dir"));
    return ExitSuccess;
}

int RunGetDiff(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetDiff(*repositories.repository, StringOption(vm, "listing-file"), StringOption(vm, "last-index-path"),
            StringOption(vm, "last-increment-file"), StringOption(vm, "backup-file"), StringOption(vm, "changes-file"),
            StringOption(vm, "index-file"), StringOption(vm, "dependencies-file"));
    return ExitSuccess;
}

} // namespace orlax
