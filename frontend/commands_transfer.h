// The commands that move dumps between storages and bring foreign dumps in:
// export a dump as one packed (possibly split) file, upload a file to FTP,
// copy an exported packed dump, export a dump with its child dumps, import a
// packed dump under the file journal, check a dump just imported, convert a
// local dump of an older panel version in place.
#pragma once

#include "frontend/command_line.h"
#include "frontend/repository_options.h"
#include "repository-transport/repository/repository.h"

#include <string>

namespace orlax {

// Exports dump to the root of destination under fileName ("" lets the
// export name it), staged in a private directory under the product root;
// prints the names of the archive files written, one a line.
void ExportDumpAsFile(tRepository& source, const std::string& dump, tRepository& destination,
                      const std::string& fileName, xrbrepo_int64_t splitSize, bool includeIncrements);
// Copies the packed dump archive of repository to the storage string
// destination (password from DUMP_STORAGE_PASSWD_DST), in FTP passive mode
// when passive is set.
void ExportPackedDump(IRepository& repository, const std::string& archive, const std::string& destination,
                      bool joinVolumes, bool passive);
// ExportPackedDump of dumpPath to destination + dumpPath, volumes joined;
// nothing when destination is empty.
void ExportDumpToDestination(IRepository& repository, const std::string& destination, const std::string& dumpPath,
                             bool passive);
// Prints each child dump of dump and exports it after its line.
void GetChildDumps(IRepository& repository, const std::string& dump, const std::string& destination,
                   bool passive);
// Imports dumpFile of source into destination and checks the dump; returns
// the exit status, and the descriptor path in *imported for the caller to
// print once the journal is committed.  A dump refused by an ImportException
// has its message printed and the journal of destination rolled back.
int ImportDump(tRepository& source, const std::string& dumpFile, tRepository& destination,
               const std::string& objectType, const std::string& objectGuid, bool allowPasswordReset,
               bool checkSignature, bool force, std::string* imported);
// The exit status of the check of an imported dump: ExitSuccess,
// ExitCheckFailed for a finding other than OK and SIGN-ERROR, or the status
// of an ImportException (its message printed), when *refused is then set.
int CheckImportedDump(IRepository& repository, const std::string& descriptor, const std::string& objectType,
                      const std::string& objectGuid, bool* refused = nullptr);
void ConvertLocalDump(IRepository& repository, const std::string& dump);

// The exit status of an import result code, and whether the dump is then
// checked.
int ImportExitStatus(int importCode, bool* check);
// The exit status of an ImportException code.
int ImportExceptionStatus(int code);

// Handlers of the command table; each returns the exit status.
int RunExportDumpAsFile(const po::variables_map& vm, CommandRepositories& repositories);
int RunUploadFile(const po::variables_map& vm, CommandRepositories& repositories);
int RunExportFileAsFile(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetChildDumps(const po::variables_map& vm, CommandRepositories& repositories);
int RunImportFileAsDump(const po::variables_map& vm, CommandRepositories& repositories);
int RunCheckDump(const po::variables_map& vm, CommandRepositories& repositories);
int RunConvertLocalDump(const po::variables_map& vm, CommandRepositories& repositories);

} // namespace orlax
