// Reading commands on a backup node, a dump's content, the incremental base
// and the disk usage of a domain's dumps.  Each command function prints its
// result itself; the Run* handlers check the command's options, open its
// repository and call it.
#pragma once

#include "frontend/command_line.h"
#include "repository-transport/repository.h"

#include <string>

namespace orlax {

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

int RunGetIncrementalBase(const po::variables_map& vm);
int RunGetDomainDumpsDiscUsage(const po::variables_map& vm);

} // namespace orlax
