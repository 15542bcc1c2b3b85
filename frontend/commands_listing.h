// The listing and information commands: the dumps of a panel object, the
// packed dumps of a storage, one dump's properties and status, and the dumps
// directory.  None of them changes a dump.  Each command function prints its
// result document itself; the Run* handlers call it on the repositories
// their row of the command table opened.
#pragma once

#include "frontend/command_line.h"
#include "frontend/repository_options.h"
#include "repository-transport/repository/repository.h"

#include <string>

namespace orlax {

// The unpacked dumps of an object: ListBackups unless an object id of 1 or
// more is given without a name, which lists nothing and reads nothing.
void GetDumpList(IRepository& repository, const std::string& objectType, const std::string& objectGuid,
                 const int& objectId, const std::string& objectName);
// The packed dumps at the storage root whose names match namePattern, with
// the count of files left out.
void GetFtpDumpList(IRepository& repository, const std::string& namePattern, bool lightweight);
// One unpacked dump, full form.
void GetDumpInfo(IRepository& repository, const std::string& descriptor, bool checkSignature);
// One dump of a storage: an unpacked one for a ".xml" path, else a packed one;
// with checkSignature, the signature over all of the packed one's volumes.
void FtpDumpInfo(IRepository& repository, const std::string& path, bool lightweight, bool checkSignature);
// One unpacked dump given by its whole path, with prefix and level, read
// from repository, the local directory of that path.
void GetDumpExtendedInfo(tRepository& repository, const std::string& descriptorPath);
// The dumps directory of the "local" storage type.
void DumpsStorageCredentials(const std::string& storageType);
// Whether path has at least 5 characters and ends with ".xml".
bool IsXmlFileName(const std::string& path);

// Handlers of the command table; each returns the exit status.
int RunGetDumpList(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetFtpDumpList(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDumpInfo(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetFtpDumpInfo(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDumpExtendedInfo(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDumpsStorageCredentials(const po::variables_map& vm, CommandRepositories&);

} // namespace orlax
