#include "repository-transport/operations/volume_placement.h"

#include "commons/exceptions.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/operations/part_files.h"
#include "repository-transport/repository/deletion_marker.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/path_component.h"

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

std::string SiblingPath(const std::string& path, const std::string& name)
{
    const std::string::size_type slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// The entries of a listing that readers take as volumes of the archive name.
std::set<std::string> VolumesListed(const std::string& name, const std::list<FileBaseInfo>& entries)
{
    std::set<std::string> volumes;
    for (const FileBaseInfo& entry : entries) {
        unsigned int number = 0;
        if (!entry.isDir && ParseVolumeNumber(name, entry.name, number))
            volumes.insert(entry.name);
    }
    return volumes;
}

// The directory's entries as far as the storage lists them, and the volumes
// of the archive among them; where the server cut the listing short (a
// directory of more files than it lists), the volumes are asked for by
// name.  False for a missing directory.
bool ListWithVolumes(tRepositoryTransport& transport, const std::string& archive, std::list<FileBaseInfo>& entries,
                     std::set<std::string>& volumes)
{
    const std::string dir = ParentDir(archive);
    const std::string name = archive.substr(archive.rfind('/') + 1);
    volumes.clear();
    bool whole = true;
    if (!ListDirIfPresentAsFarAsShown(transport, dir, entries, whole))
        return false;
    if (whole) {
        volumes = VolumesListed(name, entries);
        return true;
    }
    for (const auto& volume : VolumesByName(transport, dir, name))
        volumes.insert(volume.first);
    return true;
}

enum class Presence { There, Gone, Unknown };

Presence PresenceOf(tRepositoryTransport& transport, const std::string& path)
{
    try {
        return transport.IsExist(path) ? Presence::There : Presence::Gone;
    } catch (const std::exception&) {
        return Presence::Unknown;
    }
}

// Whether path is there; true where the storage cannot tell.
bool StillThere(tRepositoryTransport& transport, const std::string& path)
{
    return PresenceOf(transport, path) != Presence::Gone;
}

// Renames from to to; false where the storage refused it while from is still
// there.  A storage that cannot be reached fails the export here.
bool TryRename(tRepositoryTransport& transport, const std::string& from, const std::string& to)
{
    try {
        transport.Rename(from, to);
        return true;
    } catch (const TransportException& e) {
        logMessage(LevelVerbose, "Unable to rename %1% to %2%: %3%", from, to, std::string(e.what()));
        if (!transport.IsExist(from))
            throw;
        return false;
    }
}

// Whether the storage lets this process rename its files in the archive's
// directory, asked once for the archive, before any byte of it is written:
// an empty part file of this process is written and renamed to another such
// name, then removed.  (A refusal to rename onto an existing file is no
// answer here: the names are free.)  A storage that takes no such file
// counts as one that renames: the archive's upload fails the same way.
// Where the storage kept a part file of a gone process (kept: it refused its
// removal), that file is the probe: a storage that lets nothing be removed
// holds one such file, not one more per run.
bool StorageRenames(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                    const std::vector<std::string>& kept)
{
    const std::string probe = kept.empty() ? PassingArchiveName(archiveName) + "probe" : kept.front();
    try {
        if (kept.empty()) {
            std::istringstream empty;
            transport.PutFile(empty, probe);
        }
    } catch (const ExTraceableBase<ExDefault>& e) {
        // The archive's own upload then fails, and says why as the export
        // says it.
        logMessage(LevelVerbose, "Unable to write %1%: %2%", probe, std::string(e.what()));
        RemoveFailedVolumes(transport, logName, {probe});
        return true;
    }
    const std::string renamed = PassingArchiveName(archiveName) + "prober";
    bool renames = false;
    try {
        renames = TryRename(transport, probe, renamed);
    } catch (...) {
        // A rename cut short on our side (a stop) may have been made by the
        // server: the probe goes under whichever name it has.
        RemoveFailedVolumes(transport, logName, {StillThere(transport, probe) ? probe : renamed});
        throw;
    }
    if (renames || kept.empty())
        RemoveFailedVolumes(transport, logName, {renames ? renamed : probe});
    return renames;
}

// Called inside PlaceVolumes' catch block once the earlier first volume
// went: this archive is then the only whole one of the name, and is placed
// whatever stopped the export (requests begun after a stop run on).  A new
// first volume in place (its rename made by the server while the run gave
// up on it) is the last step done.  Returns with every volume placed, else
// raises the exception being handled, with the placement kept where the
// volumes could not be placed.
void PlaceOnceEarlierWent(tRepositoryTransport& transport, const std::string& logName,
                          const std::string& archiveName, Placement& placement,
                          const std::function<void(size_t)>& place,
                          const std::function<std::string(size_t)>& volumeName)
{
    const std::vector<std::string>& passing = placement.passing;
    const size_t count = passing.size();
    const bool placedAll = passing[0].empty();
    const Presence first = placedAll ? Presence::Gone : PresenceOf(transport, archiveName);
    if (first == Presence::There)
        throw;
    const std::exception_ptr cause = std::current_exception();
    if (first == Presence::Unknown) {
        placement.keep = true;
        std::rethrow_exception(cause);
    }
    try {
        if (!placedAll) {
            logMessage(LevelWarning,
                       "%1%: The earlier archive %2% went before this export's volumes were placed: they are "
                       "placed now",
                       logName, archiveName);
            std::set<std::string> placedNames;
            for (const std::string& placed : placement.placed)
                placedNames.insert(placed.substr(placed.rfind('/') + 1));
            for (const std::string& stale : ExistingVolumes(transport, archiveName)) {
                if (!placedNames.count(stale))
                    transport.Delete(SiblingPath(archiveName, stale));
            }
            for (size_t i = count; i-- > 0;) {
                if (!passing[i].empty())
                    place(i);
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelWarning, "%1%: Unable to place the volumes of %2%, kept under their passing names: %3%",
                   logName, archiveName, std::string(e.what()));
        placement.keep = true;
        std::rethrow_exception(cause);
    }
    placement.placed.clear();
    for (size_t i = 0; i < count; ++i)
        placement.placed.push_back(SiblingPath(archiveName, volumeName(i)));
}

// Gives the volumes written under passing names the archive's names.  At no
// moment do the files under the archive's names mix volumes of two archives:
// an earlier archive of the name is replaced in one rename when both are one
// volume (where the storage renames onto an existing file); otherwise it goes
// first, its first volume first (the name then holds no dump), and the new
// volumes take their names last to first.  A stopped export leaves the
// earlier archive, no archive, or the new one.  A storage that refuses to
// rename onto an existing file gets the earlier archive removed once a
// rename of this export's last volume to a free name succeeded; a rename
// that fails before that leaves the earlier archive untouched.
// earlier is what the name held as the hold began (ArchiveNameHold::
// EarlierVolumes); it only chooses between the single rename and the way
// through RemoveEarlierArchive, which lists the directory again before it
// removes anything.
void PlaceVolumes(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                  ArchiveNameHold& hold, Placement& placement)
{
    const std::set<std::string>& earlier = hold.EarlierVolumes();
    const std::string name = archiveName.substr(archiveName.rfind('/') + 1);
    std::vector<std::string>& passing = placement.passing;
    const size_t count = passing.size();
    auto volumeName = [&](size_t i) { return i == 0 ? name : name + std::to_string(i); };
    auto place = [&](size_t i) {
        const std::string placed = SiblingPath(archiveName, volumeName(i));
        try {
            transport.Rename(passing[i], placed);
        } catch (...) {
            // A rename cut short on our side (a stop) may have been done by
            // the server: then the volume is under its name, and goes with
            // the failed archive.
            if (!StillThere(transport, passing[i])) {
                placement.placed.push_back(placed);
                passing[i].clear();
            }
            throw;
        }
        placement.placed.push_back(placed);
        passing[i].clear();
    };

    if (count == 1 && earlier.empty()) {
        place(0);
        return;
    }
    if (count == 1 && earlier.size() == 1 && earlier.count(name) && TryRename(transport, passing[0], archiveName)) {
        placement.placed.push_back(archiveName);
        passing[0].clear();
        return;
    }
    const std::string tried = passing[count - 1] + "r";
    try {
        transport.Rename(passing[count - 1], tried);
    } catch (...) {
        // As in place: the server may have made a rename cut short here.
        if (!StillThere(transport, passing[count - 1]))
            passing[count - 1] = tried;
        throw;
    }
    passing[count - 1] = tried;

    bool committed = false;
    try {
        RemoveEarlierArchive(transport, logName, archiveName, hold, &committed);
        if (count > 1)
            hold.MarkPlacing(count);
        for (size_t i = count; i-- > 0;)
            place(i);
    } catch (...) {
        // Until the earlier first volume goes, the earlier archive is whole
        // and this one may go.
        if (!committed)
            throw;
        PlaceOnceEarlierWent(transport, logName, archiveName, placement, place, volumeName);
        return;
    }
    std::reverse(placement.placed.begin(), placement.placed.end());
}

} // namespace

void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName,
                         const std::vector<std::string>& volumes)
{
    for (const std::string& volume : volumes) {
        if (volume.empty())
            continue;
        logMessage(LevelVerbose, "%1%: Remove volume %2% of the failed archive", logName, volume);
        try {
            try {
                DeleteNoting(transport, volume);
            } catch (const std::exception&) {
                // A removal under way when the run was asked to stop is cut
                // short, maybe before the server got it; one begun now runs.
                if (InterruptSignal() == 0 || !StillThere(transport, volume))
                    throw;
                DeleteNoting(transport, volume);
            }
        } catch (const std::exception& e) {
            logMessage(LevelWarning, "%1%: Unable to remove volume %2% of the failed archive: %3%", logName, volume,
                       std::string(e.what()));
        }
    }
}

void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName, const Placement& placement)
{
    if (placement.keep)
        return;
    RemoveFailedVolumes(transport, logName, placement.passing);
    RemoveFailedVolumes(transport, logName, placement.placed);
}

std::set<std::string> ExistingVolumes(tRepositoryTransport& transport, const std::string& archive)
{
    std::list<FileBaseInfo> entries;
    std::set<std::string> volumes;
    ListWithVolumes(transport, archive, entries, volumes);
    return volumes;
}

namespace {

// RefuseForeignVolumes on a listing of the archive's directory (entries) and
// the archive's volumes found there (ListWithVolumes).
void RefuseForeignVolumesListed(const std::string& archive, const std::list<FileBaseInfo>& entries,
                                const std::set<std::string>& volumes)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    if (volumes.empty() || volumes.count(name))
        return;
    // Left by a deletion or an export of the name that was stopped, as its
    // marker tells: what is left of that archive goes with the export.
    for (const FileBaseInfo& entry : entries) {
        std::string marked, mark;
        if (!entry.isDir && ParseDeletionMarker(entry.name, marked, mark) && marked == name)
            return;
    }
    throw RepositoryException(0, XRB_WHERE)
        % ("The archive " + archive + " is not written: " + SiblingPath(archive, *volumes.begin()) +
           " would read as one of its volumes, and is no volume of an archive of that name");
}

} // namespace

void RefuseForeignVolumes(tRepositoryTransport& transport, const std::string& archive)
{
    std::list<FileBaseInfo> entries;
    std::set<std::string> volumes;
    ListWithVolumes(transport, archive, entries, volumes);
    RefuseForeignVolumesListed(archive, entries, volumes);
}

void RemoveEarlierArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archive,
                          ArchiveNameHold& hold, bool* committed)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    const std::set<std::string> earlier = ExistingVolumes(transport, archive);
    if (earlier.count(name)) {
        // Until the new first volume is in place, the marker tells a later
        // run that the volumes left under the name are of this archive.
        hold.MarkDeletion();
        logMessage(LevelVerbose, "%1%: Remove volume %2% of the earlier archive of the same name", logName, archive);
        if (committed)
            *committed = true;
        DeleteNoting(transport, archive);
    } else if (!hold.HoldsMarker()) {
        // Files named like volumes of an archive that does not exist are
        // none of its volumes.
        return;
    }
    for (const std::string& volume : earlier) {
        if (volume == name)
            continue;
        const std::string stale = SiblingPath(archive, volume);
        logMessage(LevelVerbose, "%1%: Remove volume %2% left by an earlier archive of the same name", logName,
                   stale);
        transport.Delete(stale);
    }
}

ArchiveNameHold::ArchiveNameHold(tRepositoryTransport& transport, const std::string& logName,
                                 const std::string& archive)
    : transport_(transport), logName_(logName), own_(SiblingPath(archive, DeletionMarkerName(
                                                          archive.substr(archive.rfind('/') + 1))))
{
    const std::string dir = ParentDir(archive);
    const std::string name = archive.substr(archive.rfind('/') + 1);
    const std::string& own = own_;
    markable_ = IsFtpDumpName(name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeletionWaitMs);
    for (;;) {
        // What the last listing shows stands as the hold begins: it was
        // taken after any wait, and only markers are renamed after it.
        std::list<FileBaseInfo> entries;
        if (!ListWithVolumes(transport, archive, entries, earlier_))
            return;
        bool running = false;
        bool lost = false;
        for (const FileBaseInfo& entry : entries) {
            std::string marked, mark;
            if (entry.isDir || !ParseDeletionMarker(entry.name, marked, mark) || marked != name)
                continue;
            const std::string marker = SiblingPath(archive, entry.name);
            if (marker == own) {
                held_.push_back(own);
                continue;
            }
            if (!DeletionMarkerStopped(transport, marker, mark)) {
                running = true;
                continue;
            }
            logMessage(LevelVerbose, "%1%: Take over %2%, left by a deletion that was stopped", logName, marker);
            switch (ClaimDeletionMarker(transport, dir, entry.name, name)) {
            case MarkerClaim::Claimed:
                held_.push_back(own);
                break;
            case MarkerClaim::Kept:
                held_.push_back(marker);
                break;
            case MarkerClaim::Lost:
                lost = true; // what the winner left shows in the next listing
                break;
            }
        }
        std::sort(held_.begin(), held_.end());
        held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
        if (!running && !lost)
            return;
        if (running && std::chrono::steady_clock::now() >= deadline)
            throw RepositoryException(0, XRB_WHERE)
                % ("The packed dump " + archive +
                   " is being deleted by another process: it is not written again until that deletion ends");
        if (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void ArchiveNameHold::MarkDeletion()
{
    // A marker names a dump; no listing nor export reads one of another name.
    if (!markable_ || std::find(held_.begin(), held_.end(), own_) != held_.end())
        return;
    PutDeletionMarker(transport_, own_, "volumes");
    held_.push_back(own_);
}

void ArchiveNameHold::MarkPlacing(size_t volumes)
{
    if (std::find(held_.begin(), held_.end(), own_) == held_.end())
        return;
    try {
        PutDeletionMarker(transport_, own_, PlacingMarkerText(volumes));
    } catch (const std::exception& e) {
        logMessage(LevelWarning, "%1%: Unable to write %2%: %3%", logName_, own_, std::string(e.what()));
    }
}

void ArchiveNameHold::Release()
{
    for (const std::string& marker : held_) {
        try {
            transport_.Delete(marker);
        } catch (const std::exception& e) {
            // The archive is whole: the marker only names a deletion that
            // has nothing left to do, and the next one in the directory
            // removes it.
            logMessage(LevelWarning, "%1%: Unable to remove %2%: %3%", logName_, marker, std::string(e.what()));
        }
    }
    held_.clear();
}

namespace {

// The argument of an exception's tag format (as "Transport error: %1%"),
// read back from its text.
std::string ArgumentOf(const std::string& text, const char* format)
{
    const std::string lead = std::string(format).substr(0, std::string(format).find("%1%"));
    return text.compare(0, lead.size(), lead) == 0 ? text.substr(lead.size()) : text;
}

// text with every passing name of the archive, and whatever path leads to it
// (a local copy's too), shown as the archive's name.
std::string ShownAsArchive(const std::string& text, const std::string& archiveName)
{
    const std::string passing = PassingArchiveName(archiveName);
    const std::string key = passing.substr(passing.rfind('/') + 1);
    std::string shown;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type at = text.find(key, from);
        if (at == std::string::npos)
            break;
        std::string::size_type start = at;
        while (start > from && text[start - 1] != ' ' && text[start - 1] != '\'')
            --start;
        std::string::size_type end = at + key.size();
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || (text[end] >= 'a' && text[end] <= 'z')))
            ++end;
        shown.append(text, from, start - from).append(archiveName);
        from = end;
    }
    return shown.append(text, from, std::string::npos);
}

} // namespace

void RethrowNamingArchive(const std::string& archiveName)
{
    try {
        throw;
    } catch (const TransportException& e) {
        const std::string shown = ShownAsArchive(e.what(), archiveName);
        if (shown == e.what())
            throw;
        TransportException named = XRB_TRANSPORT_ERROR(e.kind, ArgumentOf(shown, TransportError(false)));
        named.curlCode = e.curlCode;
        throw named;
    } catch (const RepositoryException& e) {
        const std::string shown = ShownAsArchive(e.what(), archiveName);
        if (shown == e.what())
            throw;
        throw RepositoryException(e.code, XRB_WHERE) % ArgumentOf(shown, RepositoryError(false));
    } catch (const ExTraceableBase<ExDefault>& e) {
        const std::string shown = ShownAsArchive(e.what(), archiveName);
        if (shown == e.what())
            throw;
        throw ExTraceableBase<ExDefault>(e.getName(), shown);
    }
}

void WriteArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                  bool oneVolume, Placement& placement, const ArchiveWriter& write)
{
    try {
        // One listing serves both: what exports that were stopped left goes
        // (what a listing cut short does not show stays), and names that
        // would read as the archive's volumes refuse it.
        std::list<FileBaseInfo> entries;
        std::set<std::string> volumes;
        ListWithVolumes(transport, archiveName, entries, volumes);
        // A replacement stopped after the earlier first volume went left
        // the only whole archive of its name under passing names: it is
        // placed before they would go as what a stopped run left.
        if (RestoreStoppedReplacements(transport, logName, ParentDir(archiveName), entries)) {
            entries.clear();
            ListWithVolumes(transport, archiveName, entries, volumes);
        }
        const std::vector<std::string> kept =
            RemoveAbandonedPartFiles(transport, logName, ParentDir(archiveName), entries);
        RefuseForeignVolumesListed(archiveName, entries, volumes);
        const bool renames = StorageRenames(transport, logName, archiveName, kept);
        const std::string name = archiveName.substr(archiveName.rfind('/') + 1);
        // Replacing an earlier archive takes a removal, but where a single
        // volume is renamed onto a single one: where the storage refused
        // one, the archive is not written, as it could not be placed.
        if (transport.RefusedDeletion() && !volumes.empty() &&
            !(renames && oneVolume && volumes.size() == 1 && volumes.count(name)))
            throw RepositoryException(0, XRB_WHERE)
                % ("The archive " + archiveName +
                   " is not written: the storage refuses to delete files, and the archive of that name there "
                   "could not be replaced");
        // No archive is begun, nor placed, once the run was asked to stop:
        // an upload begun after the stop would run to its end.
        StopIfInterrupted();
        if (renames) {
            write(PassingArchiveName(archiveName), placement.passing);
            StopIfInterrupted();
            ArchiveNameHold hold(transport, logName, archiveName);
            PlaceVolumes(transport, logName, archiveName, hold, placement);
            hold.Release();
            return;
        }
        logMessage(LevelWarning,
                   "%1%: The storage does not let files be renamed: the archive is written under its own name %2%, "
                   "which holds an incomplete archive until the export ends",
                   logName, archiveName);
        ArchiveNameHold hold(transport, logName, archiveName);
        // Written over, the earlier archive would be gone before this one is
        // whole.
        if (hold.EarlierVolumes().count(name))
            throw RepositoryException(0, XRB_WHERE)
                % ("The archive " + archiveName +
                   " is not written: the storage does not let files be renamed, so the archive of that name there "
                   "would be lost before this one is whole; delete it first or choose another name");
        RemoveEarlierArchive(transport, logName, archiveName, hold);
        write(archiveName, placement.placed);
        hold.Release();
    } catch (...) {
        RethrowNamingArchive(archiveName);
    }
}

void StoreLocalArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& localPath,
                       const std::string& archiveName)
{
    Placement placement;
    try {
        WriteArchive(transport, logName, archiveName, true, placement,
                     [&](const std::string& firstVolume, std::vector<std::string>& written) {
                         written = {firstVolume};
                         transport.PutFile(localPath, firstVolume);
                     });
    } catch (...) {
        RemoveFailedVolumes(transport, logName, placement);
        throw;
    }
}

void CheckDestinationDir(IRepository& destination, const std::string& destinationDir)
{
    try {
        tRepositoryTransport& target = destination.GetTransport();
        if (!target.IsDirExist(destinationDir)) {
            // A local destination's own directory is made with every missing
            // directory above it, as an FTP server makes a missing one.
            if (dynamic_cast<tRepositoryLocal*>(&target)) {
                const std::string root = target.GetLocalWorkDir();
                boost::system::error_code error;
                if (!fs::is_directory(root, error)) {
                    logMessage(LevelVerbose, "Create directory %1%", root);
                    fs::create_directories(root, error);
                    if (error)
                        throw RepositoryException(0, XRB_WHERE) % ("Unable to create " + root + ": " + error.message());
                }
            }
        }
        if (!target.IsDirExist(destinationDir)) {
            destination.CreateDir(destinationDir);
            if (!target.IsDirExist(destinationDir))
                throw RepositoryException(0, XRB_WHERE) % ("Unable to create " + destinationDir);
        }
    } catch (const ExTraceableBase<ExDefault>& e) {
        // A storage that cannot be reached is not a missing directory.
        const auto* failure = dynamic_cast<const TransportException*>(&e);
        if (failure && failure->kind != NotFound && failure->kind != LocalError)
            throw;
        logMessage(LevelVerbose, "%1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (boost::format("Destination directory '%1%/%2%' does not exist") %
                                                   destination.GetUrl() % destinationDir)
                                                      .str();
    }
}

} // namespace orlax
