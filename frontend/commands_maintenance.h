// The maintenance commands: they change or check a repository and print no
// result of their own.  After a deletion or a structured rotation the remote
// object's cache marker is touched, so that caches of that object go stale.
// Each Run* handler calls the command function on the repository its row of
// the command table opened; the exit status is 0 unless an error leaves it.
#pragma once

#include "frontend/command_line.h"
#include "frontend/repository_options.h"
#include "repository-transport/repository/repository.h"

#include <string>

namespace orlax {

// The dump (a descriptor) with its increments, or hidden from ownerGuid;
// then the cache marker of its object is touched.
void DeleteDump(tRepository& repository, const std::string& dumpSpecification, const std::string& ownerGuid);
// The packed dump with its volumes and increments.
void DeleteExportedDump(tRepository& repository, const std::string& dumpFileSpecification);
void RotateDumps(tRepository& repository, const std::string& ownerGuid, const std::string& dumpSpecification,
                 unsigned maxCount, bool structured);
// Writes the current time into the object's remote cache marker when the
// object can be cached; nothing otherwise.
void TouchRepositoryCache(tRepository& repository, const std::string& objectType, const std::string& objectName);
// Refills the object's cache, current or not, when the object can be cached.
void SyncRepositoryCache(tRepository& repository, const std::string& objectType, const std::string& objectName,
                         bool updateModificationTime);
void CheckRepository(tRepository& repository);
// Deletes the content index files of the dump and of its child dumps.
void ClearDumpContentIndex(tRepository& repository, const std::string& dumpFileSpecification,
                           const std::string& objectType, const std::string& objectName,
                           const std::string& objectGuid);
// The changes file, the index file and the dependencies file of the next
// incremental backup stored at backupFile in repository (the storage of
// backupFile's directory); raises on any failure, the dependencies file
// included.
void GetDiff(tRepository& repository, const std::string& listingFile, const std::string& lastIndexPath,
             const std::string& lastIncrementFile, const std::string& backupFile, const std::string& changesFile,
             const std::string& indexFile, const std::string& dependenciesFile);

int RunDeleteDump(const po::variables_map& vm, CommandRepositories& repositories);
int RunDeleteExportedDump(const po::variables_map& vm, CommandRepositories& repositories);
int RunRotateDump(const po::variables_map& vm, CommandRepositories& repositories);
int RunCheckRepository(const po::variables_map& vm, CommandRepositories& repositories);
int RunSyncCache(const po::variables_map& vm, CommandRepositories& repositories);
int RunClearDumpContentIndex(const po::variables_map& vm, CommandRepositories& repositories);
int RunExtractIndex(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDiff(const po::variables_map& vm, CommandRepositories& repositories);

} // namespace orlax
