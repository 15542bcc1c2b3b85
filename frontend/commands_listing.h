// The listing and information commands: the dumps of a panel object, the
// packed dumps of a storage, one dump's properties and status, and the dumps
// directory.  None of them changes a dump.  Each command function prints its
// result document itself; the Run* handlers check the command's options,
// open its repositories and call it.
#pragma once

#include "frontend/command_line.h"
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
// One local unpacked dump given by its whole path, with prefix and level.
void GetDumpExtendedInfo(const std::string& descriptorPath);
// The dumps directory of the "local" storage type.
void DumpsStorageCredentials(const std::string& storageType);
// Whether path has at least 5 characters and ends with ".xml".
bool IsXmlFileName(const std::string& path);

// Command handlers for the dispatch table; each returns the exit status.
int RunGetDumpList(const po::variables_map& vm);
int RunGetFtpDumpList(const po::variables_map& vm);
int RunGetDumpInfo(const po::variables_map& vm);
int RunGetFtpDumpInfo(const po::variables_map& vm);
int RunGetDumpExtendedInfo(const po::variables_map& vm);
int RunGetDumpsStorageCredentials(const po::variables_map& vm);

} // namespace orlax
