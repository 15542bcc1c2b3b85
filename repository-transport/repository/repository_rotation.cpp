// Rotation, deletion and disk usage: a dump removed with the increments built
// on it (or hidden from one owner), every volume of a packed dump removed,
// an object's dumps rotated down to a maximum, and the summed size of an
// object's dumps.  Deletion is immediate: what was deleted before a failure
// stays deleted, and what a killed deletion left is deleted by the next
// deletion or rotation in its directory.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/syslib/path_text.h"
#include "repository-transport/repository/deletion_marker.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/part_names.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/repository/repository_cache.h"

#include <algorithm>
#include <set>

namespace orlax {

namespace {

// Deletes the file whose absence takes a dump out of every listing, the
// first deletion after its marker.  When the storage refuses it (an account
// that may write but not delete) and it is still there, nothing of the dump
// went, and the marker goes again as far as the storage lets it.
void DeleteFirstOrWithdrawMarker(tRepositoryTransport& transport, const std::string& first, const std::string& marker)
{
    try {
        transport.Delete(first);
    } catch (const TransportException&) {
        try {
            if (transport.IsExist(first))
                transport.Delete(marker);
        } catch (const std::exception& again) {
            logMessage(LevelWarning, "Unable to remove %1% after the deletion of %2% failed: %3%", marker, first,
                       std::string(again.what()));
        }
        throw;
    }
}

} // namespace

// A later volume deleted alone would leave its dump unreadable, and its own
// numbered names would take other volumes with it (x.tar1 -> x.tar10).
void tRepository::RefuseLaterVolume(const std::string& archive)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    for (const ArchiveGroup& group : GroupDumpVolumes(ParentDir(archive))) {
        if (group.front().name == name)
            return;
        for (const FileInfo& volume : group) {
            if (volume.name == name)
                throw RepositoryException(0, XRB_WHERE)
                    % ("file " + archive + " is a volume of the packed dump " + group.front().path +
                       ": only the whole dump can be deleted, by the name of its first volume");
        }
    }
}

void tRepository::CheckDumpIsStored(const std::string& dumpPath, bool unpacked)
{
    if (unpacked) {
        // Only a dump's descriptor names a dump: its label is what the
        // deletion matches every other file by.
        const std::string label = GetInfoXmlsLabel(dumpPath);
        std::string stamp1, stamp2;
        ParseDumpTimestamps(dumpPath, stamp1, stamp2);
        if (stamp1.empty() || label != (stamp2.empty() ? stamp1 : stamp1 + "_" + stamp2))
            throw RepositoryException(1, XRB_WHERE) % ("file " + dumpPath + " is not a dump descriptor");
    } else if (dumpPath.empty()) {
        throw RepositoryException(0, XRB_WHERE) % "path to deleting file is empty";
    }
    if (!IsListedFile(dumpPath))
        throw RepositoryException(1, XRB_WHERE) % ("file " + dumpPath + " not exists");
    // A dump whose import has not committed is not in the repository yet.
    if (unpacked && IsUncommittedImport(UncommittedImportPaths(), dumpPath))
        throw RepositoryException(1, XRB_WHERE)
            % ("file " + dumpPath + " not exists: its import has not finished");
}

void tRepository::DeletePackedBackup(const std::string& archive)
{
    logMessage(LevelVerbose, "%1%: Delete packed backup %2%", logName, archive);
    ChangingReadsScope changing(*this);
    if (archive.empty())
        throw RepositoryException(0, XRB_WHERE) % "path to deleting file is empty";
    CheckDumpIsStored(archive, false);
    RefuseLaterVolume(archive);
    try {
        const std::string dir = ParentDir(archive);
        CompleteStoppedDeletions(dir);
        logMessage(LevelDebug, "%1%: Retreaving dump parts...", logName);
        std::vector<std::string> volumes;
        GetFileParts(archive, volumes);
        // A run killed from here on leaves the marker: the next deletion or
        // rotation in this directory deletes the volumes left.
        const std::string marker = InDir(dir, DeletionMarkerName(archive.substr(archive.rfind('/') + 1)));
        PutDeletionMarker(*transport, marker, "volumes");
        for (const std::string& volume : volumes) {
            if (volume == volumes.front())
                DeleteFirstOrWithdrawMarker(*transport, volume, marker);
            else
                transport->Delete(volume);
            logMessage(LevelDebug, "%1%: File '%2%' deleted", logName, volume);
        }
        transport->Delete(marker);
        logMessage(LevelDebug, "%1%: Deleted", logName);
    } catch (const TransportException&) {
        throw;
    } catch (const RepositoryException&) {
        throw;
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelWarning, e);
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to delete packed dump: ") + e.what());
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to delete packed dump: ") + e.what());
    }
}

namespace {

void LogBySeverity(const IExTraceable& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// The dump at dumpPath with the later increments of its chain (for a full
// dump: all of them), newest first, as names in the dump's directory.  An
// increment whose import has not committed is no part of it yet.
std::list<std::string> ChainFrom(tRepository& repository, const std::string& dumpPath, bool unpacked)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(dumpPath, stamp1, stamp2);
    const std::string dir = ParentDir(dumpPath);
    const std::list<std::string> found =
        unpacked ? repository.FindIncrementalBackups(dir, GetDumpPrefix(dumpPath), stamp1)
                 : repository.FindPackedIncrementalBackups(dir, GetDumpBaseName(dumpPath), stamp1);
    const std::set<std::string> uncommitted =
        unpacked ? repository.UncommittedImportPaths() : std::set<std::string>();
    std::list<std::string> names;
    for (const std::string& name : found) {
        std::string own1, own2;
        ParseDumpTimestamps(name, own1, own2);
        if (unpacked && repository.IsHiddenMirroredCopy(InDir(dir, name)))
            continue;
        if (tRepository::IsUncommittedImport(uncommitted, InDir(dir, name))) {
            logMessage(LevelVerbose, "Backup %1% is being imported: it is passed over", InDir(dir, name));
            continue;
        }
        if (own2.compare(stamp2) >= 0)
            names.push_front(name);
    }
    return names;
}

} // namespace

void tRepository::DeleteBackupWithIncrements(const std::string& dumpPath, const std::string& ownerGuid,
                                             bool unpacked)
{
    ChangingReadsScope changing(*this);
    // What a killed import left goes first; a running one is passed over,
    // never waited for.
    if (unpacked)
        RecoverInterruptedImports();
    // The same deletion run again after it was stopped completes it.
    const std::string name = fileNameOf(dumpPath);
    if ((unpacked ? IsDescriptorName(name) : IsFtpDumpName(name)) &&
        CompleteStoppedDeletions(ParentDir(dumpPath), name))
        return;
    // A name that is no stored dump deletes nothing: its prefix and label
    // would match the files of other dumps.
    CheckDumpIsStored(dumpPath, unpacked);
    bool ok = false;
    try {
        const BackupInfo info = unpacked ? GetBackupInfo(dumpPath, false) : GetPackedBackupInfo(dumpPath, true, false);
        ok = IsBackupStatusOk(info.validationResults);
    } catch (const TransportException&) {
        // Not knowing the status is no finding: deleting the dump alone
        // would leave its increments without their base.
        throw;
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelVerbose, e);
    }
    DeleteDumpChain(dumpPath, ownerGuid, unpacked, ok);
}

void tRepository::DeleteDumpChain(const std::string& dumpPath, const std::string& ownerGuid, bool unpacked,
                                  bool withIncrements)
{
    // Increments lie beside their full dump, packed ones too: an archive of
    // the same name in another directory belongs to another object.
    const std::string dir = ParentDir(dumpPath);
    // Newest first, the dump itself last: a failure half-way leaves a shorter
    // chain, never increments without their base.
    const std::list<std::string> names =
        withIncrements ? ChainFrom(*this, dumpPath, unpacked) : std::list<std::string>();
    if (!unpacked)
        RefuseLaterVolume(dumpPath);
    if (names.empty()) {
        if (unpacked)
            DeleteBackup(dumpPath, ownerGuid);
        else
            DeletePackedBackup(dumpPath);
        return;
    }
    for (const std::string& name : names) {
        if (unpacked)
            DeleteBackup(InDir(dir, name), ownerGuid);
        else
            DeletePackedBackup(InDir(dir, name));
    }
}

void tRepository::DeleteBackup(const std::string& descriptor, const std::string& ownerGuid)
{
    logMessage(LevelVerbose, "%1%: Delete backup %2%", logName, descriptor);
    ChangingReadsScope changing(*this);
    RecoverInterruptedImports();
    CheckNotHiddenMirroredCopy(*this, descriptor);
    CheckDumpIsStored(descriptor, true);
    const std::string label = GetInfoXmlsLabel(descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string dir = ParentDir(descriptor);

    // An object dump of a run that also made a dump two levels (or four, ...)
    // above it is part of that dump: its shared archives stay.
    bool part = false;
    for (std::string level = dir;;) {
        const std::string up = ParentDir(level);
        if (up.empty())
            break;
        level = ParentDir(up);
        if (HoldsDescriptorOfRun(level, prefix, label)) {
            logMessage(LevelDebug, "backup '%1%' is part of another backup", descriptor);
            part = true;
            break;
        }
    }

    if (!ownerGuid.empty() && !discovered->GetDiscoveredItems(descriptor).props.full) {
        discovered->SetIgnoredByUser(descriptor, ownerGuid);
        return;
    }
    CompleteStoppedDeletions(dir);
    // A run killed from here on leaves the marker: the next deletion or
    // rotation in this directory completes what it began.
    const std::string marker = InDir(dir, DeletionMarkerName(descriptor.substr(descriptor.rfind('/') + 1)));
    PutDeletionMarker(*transport, marker, part ? "part" : "whole");
    DeleteFirstOrWithdrawMarker(*transport, descriptor, marker);
    DeleteDumpFiles(dir, prefix, label, part);
    transport->Delete(marker);
}

bool tRepository::CompleteStoppedDeletions(const std::string& dir, const std::string& dumpName)
{
    std::list<FileBaseInfo> entries;
    if (!ListDirIfPresent(*transport, dir, entries))
        return false;
    if (RestoreStoppedReplacements(*transport, logName, dir, entries)) {
        entries.clear();
        if (!ListDirIfPresent(*transport, dir, entries))
            return false;
    }
    // What exports and copies that were stopped left here goes too.
    RemoveAbandonedPartFiles(*transport, logName, dir, entries);
    bool completed = false;
    for (const FileBaseInfo& entry : entries) {
        std::string marked, mark;
        if (entry.isDir || !ParseDeletionMarker(entry.name, marked, mark) ||
            !DeletionMarkerStopped(*transport, InDir(dir, entry.name), mark))
            continue;
        // Another completion, or an export writing the dump's name again,
        // may have acted since the listing: only the process that takes the
        // marker over acts, and on what the directory holds after that.
        std::string marker = InDir(dir, entry.name);
        std::list<FileBaseInfo> fresh;
        const std::list<FileBaseInfo>* now = &entries;
        switch (ClaimDeletionMarker(*transport, dir, entry.name, marked)) {
        case MarkerClaim::Lost:
            continue;
        case MarkerClaim::Claimed:
            marker = InDir(dir, DeletionMarkerName(marked));
            ListDirIfPresent(*transport, dir, fresh);
            now = &fresh;
            break;
        case MarkerClaim::Kept:
            break;
        }
        const bool untouched = ListsFile(*now, marked);
        try {
            if (!untouched) {
                const std::string dump = InDir(dir, marked);
                logMessage(LevelVerbose, "%1%: Completing the deletion of %2%, which a stopped run began", logName,
                           dump);
                if (IsDescriptorName(marked)) {
                    DeleteDumpFiles(dir, GetDumpPrefix(dump), GetInfoXmlsLabel(dump), GetInfo(marker) == "part");
                } else {
                    for (const FileBaseInfo& volume : *now) {
                        unsigned int number = 0;
                        if (!volume.isDir && ParseVolumeNumber(marked, volume.name, number))
                            transport->Delete(InDir(dir, volume.name));
                    }
                }
            }
            transport->Delete(marker);
        } catch (const TransportException& e) {
            // The command's own dump is its work; another dump's remains,
            // or a marker with nothing left to delete, the storage may keep
            // (an account that may write but not delete): the command goes
            // on, and the marker stays, one per dump.
            if (!untouched && marked == dumpName)
                throw;
            logMessage(LevelWarning, "%1%: Unable to complete the deletion %2% names: %3%", logName, marker,
                       std::string(e.what()));
            continue;
        }
        completed = completed || (!untouched && marked == dumpName);
    }
    return completed;
}

void tRepository::RotateBackups(const std::string& ownerGuid, const std::string& dumpPath, int maxCount,
                                bool unpacked)
{
    logMessage(LevelVerbose, "%1%: Rotate %2% backups is started for owner %3%", logName,
               std::string(unpacked ? "structured" : "packed"), ownerGuid);
    // A dump the listing passed over would not be counted, nor deleted.
    ChangingReadsScope changing(*this);
    // What a killed import left goes first; a running one is never waited
    // for: the dumps it has not committed are neither counted nor deleted.
    if (unpacked)
        RecoverInterruptedImports();
    CheckDumpIsStored(dumpPath, unpacked);
    CompleteStoppedDeletions(ParentDir(dumpPath));
    const BackupInfo info = unpacked ? GetBackupInfo(dumpPath, false) : GetPackedBackupInfo(dumpPath, true, false);
    const std::string objectType = GetDumpObjectType(unpacked ? dumpPath : info.fullName2);
    // The listing passes over the dumps a running import has not committed:
    // they are not counted.
    std::list<BackupInfo> backups =
        unpacked ? ListBackups(objectType, info.objectGuid, info.objectName, false)
                 : ListPackedBackups(ParentDir(dumpPath), "", false, objectType, info.objectName, info.objectGuid,
                                     nullptr);
    SortBackups(backups);
    RemoveInvalidBackups(backups);

    while (static_cast<long long>(backups.size()) > maxCount) {
        const std::string oldest = backups.front().fullName;
        backups.pop_front();
        logMessage(LevelVerbose, "%1%: Rotation: Remove backup: %2%", logName, oldest);
        try {
            // Counted as restorable, it goes with its whole chain whatever
            // else its results say: an increment must not outlive its base.
            DeleteDumpChain(oldest, ownerGuid, unpacked, true);
        } catch (const ExTraceableBase<ExDefault>& e) {
            LogBySeverity(e);
            logMessage(LevelDebug, "%1%: Rotation: Cannot delete backup '%2%' due to errors above", logName, oldest);
            throw;
        } catch (...) {
            logMessage(LevelVerbose, "%1%: Rotation: Cannot delete backup '%2%' due to unknown error", logName,
                       oldest);
            throw;
        }
        logMessage(LevelDebug, "%1%: Rotation: The backup '%2%' have been removed", logName, oldest);
    }
    logMessage(LevelVerbose, "%1%: Rotate structured backups is finished for owner %2%", logName, ownerGuid);
}

xrbrepo_int64_t tRepository::GetDumpsDiskUsage(const std::string& objectType, const std::string& objectGuid,
                                               const std::string& ownerGuid, bool skipServerIncluded)
{
    xrbrepo_int64_t sum = 0;
    for (const BackupInfo& backup : ListBackups(objectType, objectGuid, "", true)) {
        if (!ownerGuid.empty() && ownerGuid != backup.ownerGuid)
            continue;
        if (skipServerIncluded && FindInfoXmlByLabel(*transport, "", GetDumpPrefix(backup.fullName),
                                                     GetInfoXmlsLabel(backup.fullName))) {
            logMessage(LevelDebug,
                       "Backup '%1%' is part of server backup. Skip its size from calculation of domain dumps "
                       "disc usage",
                       backup.fullName);
            continue;
        }
        sum += backup.size;
    }
    return sum;
}

} // namespace orlax
