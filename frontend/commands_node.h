// Reading commands on a backup node, a dump's content, the incremental base
// and the disk usage of a domain's dumps.  Each command function prints its
// result itself; the Run* handlers call it on the repository their row of
// the command table opened.
#pragma once

#include "frontend/command_line.h"
#include "frontend/repository_options.h"
#include "repository-transport/repository/repository.h"

#include <string>

namespace orlax {

// The dumps of an object on a backup node, listed from the local cache of
// that remote repository (refreshed first when stale), or straight from the
// repository when the object cannot be cached.
void GetBackupNodeDumpList(tRepository& repository, const std::string& objectType, const std::string& objectGuid,
                           const int& objectId, const std::string& objectName);
// A dump's content of one type ("mailbox", "maillist", "database",
// "webcontent", "site", "dnszone", "certificate", "subscription",
// "customer" or "reseller"), one line per item; any other type raises.
// webContentDir narrows "webcontent" to one directory when not null.
void GetDumpContentList(tRepository& repository, const std::string& contentType, const std::string& dumpSpecification,
                        const std::string& objectType, const std::string& objectName, const std::string& objectGuid,
                        const std::string* webContentDir);
// The base of the next incremental dump of an object: its full "dump"
// document with outputFormat "dump-info" (nothing without a base), else the
// "base-timestamp=" and "last-increment-path=" lines (empty values without a
// base).
void GetIncrementalBase(tRepository& repository, const std::string& prefix, const std::string& objectType,
                        const std::string& objectName, const std::string& objectGuid, bool structured,
                        const std::string& outputFormat);
// The bytes taken by a domain's dumps, printed as one decimal number.
void GetDomainDumpsDiscUsage(tRepository& repository, const std::string& domainGuid, const std::string& ownerGuid,
                             bool skipServerDumps);

int RunGetBackupNodeDumpList(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDumpContentList(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetIncrementalBase(const po::variables_map& vm, CommandRepositories& repositories);
int RunGetDomainDumpsDiscUsage(const po::variables_map& vm, CommandRepositories& repositories);

} // namespace orlax
