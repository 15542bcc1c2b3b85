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
// Empty names are skipped; failures are logged.  Removes nothing of a
// placement that is kept (Placement::keep).
void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName,
                         const std::vector<std::string>& volumes);
struct Placement;
void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName, const Placement& placement);

// The names of the archive's directory that readers take as its volumes.
std::set<std::string> ExistingVolumes(tRepositoryTransport& transport, const std::string& archive);

class ArchiveNameHold;

// Refuses to write the archive where files named like its later volumes
// ("<name>1", ...) exist without a first volume "<name>" and no marker of a
// stopped deletion or export of the name claims them: they are no volumes
// of an archive of the name, and readers would take them for the new
// archive's.  Raises RepositoryException naming one of them.
void RefuseForeignVolumes(tRepositoryTransport& transport, const std::string& archive);

// Removes an earlier archive of the name, its first volume first: the name
// never holds a first volume without the volumes that follow it.  Only an
// archive whose first volume exists is removed, under the hold's marker
// (ArchiveNameHold::MarkDeletion), and the volumes a stopped deletion or
// export of the name left, whose marker the hold took over; files named
// like volumes of a name that holds no archive stay.
// committed, when given, becomes true as the deletion of the earlier first
// volume is sent: from then on the earlier archive may be gone.
void RemoveEarlierArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archive,
                          ArchiveNameHold& hold, bool* committed = nullptr);

// The name of an archive held while an export writes volumes under it,
// against the deletions of the name (repository/deletion_marker.h).  A
// deletion of an earlier archive of the name that was stopped left its
// marker, maybe beside later volumes whose first volume went; the hold
// takes that marker over before anything under the name is touched, so
// that no completion of that deletion acts on the new volumes, and keeps it
// while they are placed: the listings pass over later volumes without their
// first.  A deletion of the name that runs is waited for, up to
// kDeletionWaitMs, then the export fails rather than write beside it.
class ArchiveNameHold {
public:
    static constexpr int kDeletionWaitMs = 5000;
    ArchiveNameHold(tRepositoryTransport& transport, const std::string& logName, const std::string& archive);
    // The archive's volumes (ExistingVolumes) as the hold's last listing of
    // the directory showed them: taken once no deletion of the name ran,
    // with nothing renamed since but deletion markers, it stands for what
    // the name holds as the export places its volumes, one listing fewer.
    const std::set<std::string>& EarlierVolumes() const { return earlier_; }
    // Whether the hold has a marker of the name: one it took over, or its own.
    bool HoldsMarker() const { return !held_.empty(); }
    // Writes this process's marker of the name, held until Release: an
    // export stopped while it replaces an earlier archive leaves it, so the
    // next run of the name knows the volumes left are of an archive of it.
    void MarkDeletion();
    // Once the earlier archive went: the marker held as this process's
    // tells that the export places its volumes, so that the next run in the
    // directory can end what a killed export began
    // (RestoreStoppedReplacements).  Best effort.
    void MarkPlacing(size_t volumes);
    // Removes the markers held, once the first volume is in place.  A hold
    // never released leaves them: a later completion removes what is left
    // of a name whose first volume is missing, and only the marker else.
    void Release();

private:
    tRepositoryTransport& transport_;
    std::string logName_;
    std::string own_; // this process's marker of the name
    bool markable_ = false; // the name is a dump's: markers of it are read
    std::vector<std::string> held_;
    std::set<std::string> earlier_;
};

// The volumes of one archive on their way from their passing names to the
// archive's names: which files of it exist under which name.
struct Placement {
    std::vector<std::string> passing; // still under a passing name, by volume
    std::vector<std::string> placed;  // under the archive's name
    // The earlier archive of the name went and this one could not be
    // placed whole: its files are the only whole archive of the name left,
    // and a failed export removes none of them.
    bool keep = false;
};

// Writes one archive's volumes, once the part files that stopped exports
// left in its directory are gone and RefuseForeignVolumes found nothing to
// refuse (one listing serves both): write(firstVolume, written) writes them, the
// first under firstVolume, the later ones under its name and their numbers,
// and names each in written as it begins it.  Whether the storage renames is
// asked first, on an empty part file: where it does, the volumes are written
// under passing names and take the archive's names once whole, holding the
// name (ArchiveNameHold) while they are placed; where it does not, they are
// written under the archive's own names, what a stopped deletion of the name
// left gone first, and an earlier archive of the name makes the export
// refuse before it writes anything: it could go only before the new one is
// whole.
// The archive is written once either way; placement tells which of its
// files exist under which name, also when this raises.  Once an earlier
// archive went, the new one is placed to its end whatever stopped the
// export.  A storage that refused this run a removal (RefusedDeletion) gets
// no archive that could not be placed without one: oneVolume tells that
// the archive is not cut into volumes.  Failures name the archive, never
// the passing names.
using ArchiveWriter = std::function<void(const std::string& firstVolume, std::vector<std::string>& written)>;
void WriteArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                  bool oneVolume, Placement& placement, const ArchiveWriter& write);

// Call only inside a catch block: raises the exception being handled with
// every passing name of archiveName in its text (and the path that leads to
// it) shown as archiveName.
[[noreturn]] void RethrowNamingArchive(const std::string& archiveName);

// Stores the local file as the one-volume archive archiveName through
// WriteArchive.  A failure leaves no file of it.
void StoreLocalArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& localPath,
                       const std::string& archiveName);

// Finds the destination directory, made where it is missing.  A missing
// directory that cannot be made is "Destination directory ... does not
// exist"; a storage that cannot be reached fails as it did.
void CheckDestinationDir(IRepository& destination, const std::string& destinationDir);

} // namespace orlax
