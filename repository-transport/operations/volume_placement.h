// Placing an export's volumes: they are written under passing names (part
// files, see part_files.h) and take the archive's names once it is signed,
// so that at no moment do the files under the archive's names mix volumes
// of two archives, and a failed export removes only what it wrote.  Also
// the destination directory an export writes into, found or made first.
#pragma once

#include "repository-transport/repository/repository.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orlax {

// Best effort: a failed archive's volumes must not stay under a valid name.
// Empty names are skipped; failures are logged.
void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName,
                         const std::vector<std::string>& volumes);

// Removes the part files of the archive that processes of this host left
// when they were killed, before this export writes its own: never those of
// a process that runs.  Failures are logged; the export goes on.
void RemoveLeftoverParts(tRepositoryTransport& transport, const std::string& logName, const std::string& archive);

// The names of the archive's directory that readers take as its volumes.
std::set<std::string> ExistingVolumes(tRepositoryTransport& transport, const std::string& archive);

// Removes an earlier archive of the name, its first volume first: the name
// never holds a first volume without the volumes that follow it.
void RemoveEarlierArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archive);

// The volumes of one archive on their way from their passing names to the
// archive's names: which files of it exist under which name.
struct Placement {
    std::vector<std::string> passing; // still under a passing name, by volume
    std::vector<std::string> placed;  // under the archive's name
};

// Places the volumes written under passing names (PlaceVolumes).  Where the
// storage renames nothing, says so, removes them and an earlier archive of
// the name, and has rewrite write the archive again under its own name;
// placement.placed then holds the volumes rewrite names.
void PlaceOrRewrite(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                    Placement& placement, const std::function<std::vector<std::string>()>& rewrite);

// Stores the local file as the one-volume archive archiveName: uploaded
// under a passing name and placed once whole, or under its own name where
// the storage renames nothing.  A failure leaves no file of it.
void StoreLocalArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& localPath,
                       const std::string& archiveName);

// Finds the destination directory, made where it is missing.  A missing
// directory that cannot be made is "Destination directory ... does not
// exist"; a storage that cannot be reached fails as it did.
void CheckDestinationDir(IRepository& destination, const std::string& destinationDir);

} // namespace orlax
