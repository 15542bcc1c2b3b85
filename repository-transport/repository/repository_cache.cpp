#include "repository-transport/repository/repository_cache.h"

#include "commons/file_guards.h"
#include "commons/log_facade.h"
#include "commons/process_liveness.h"
#include "commons/string_utils.h"
#include "commons/syslib/accounts.h"
#include "commons/temp_files.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/base/object_dirs.h"
#include "repository-transport/transport/path_component.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

namespace orlax {

namespace fs = boost::filesystem;

namespace {

const char* const kLockDirName = ".lock";
const char* const kLockOwner = "orxadm";
const unsigned kLockTimeout = 15;
const unsigned kLockStep = 3;
// The names a sync mirrored, one a line, in the cache's ".discovered".
const char* const kMirroredListName = "cached_dumps";
// A sync's staging directory in the lock directory: the prefix, the mark of
// the process (base/process_mark.h; an older program wrote its id alone), '_'
// and a random part.
const char* const kStagingPrefix = "sync_staging_";
// Reads of a marker that fail while it may be being rewritten, and the pause
// between them.
const unsigned kMarkerReads = 3;
const std::chrono::milliseconds kMarkerRereadPause(200);

// The process file-creation mask for one scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous;
};

void CheckObjectName(const std::string& objectName) { CheckPathComponent(objectName, "object name"); }

// Whether name can be a mirrored dump: one safe component that is none of
// the files the cache itself keeps in ".discovered".
bool IsMirrorableName(const std::string& name)
{
    return IsSafePathComponent(name) && name != kKeyModificationTime && name != kMirroredListName;
}

std::set<std::string> ReadMirrored(tRepository& local, const std::string& listPath)
{
    std::set<std::string> names;
    if (!local.GetTransport().IsExistNoThrow(listPath))
        return names;
    try {
        std::istringstream lines(local.GetInfo(listPath));
        for (std::string line; std::getline(lines, line);)
            if (IsMirrorableName(line))
                names.insert(line);
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelVerbose, e);
    }
    return names;
}

std::string MirroredListText(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    return text;
}

// The mirrored descriptor and metadata directory of one dump.
void RemoveMirrored(tRepository& local, const std::string& cacheDir, const std::string& name)
{
    tRepositoryTransport& transport = local.GetTransport();
    const std::string descriptor = local.JoinPath({cacheDir, name + ".xml"});
    if (transport.IsExistNoThrow(descriptor))
        transport.Delete(descriptor);
    const std::string metadata = local.JoinPath({cacheDir, kDiscoveredDirName, name});
    if (transport.IsDirExist(metadata))
        transport.DeleteDir(metadata);
}

// The entries under the repository directory dir, relative to it, parents
// before children.  Directories that vanish while the walk runs (a listing
// in another process storing a status item) are passed over; links are
// never descended through.
std::vector<std::string> EntriesUnder(tRepositoryLocal& transport, const std::string& dir,
                                      const std::string& rel = std::string())
{
    std::vector<std::string> entries;
    std::list<FileBaseInfo> listed;
    try {
        transport.ListDir(rel.empty() ? dir : dir + "/" + rel, listed);
    } catch (const TransportException& e) {
        if (e.kind != NotFound)
            throw;
    }
    for (const FileBaseInfo& entry : listed) {
        const std::string child = InDir(rel, entry.name);
        entries.push_back(child);
        if (entry.isDir) {
            const std::vector<std::string> below = EntriesUnder(transport, dir, child);
            entries.insert(entries.end(), below.begin(), below.end());
        }
    }
    return entries;
}

// Makes the repository tree target hold what the tree staged holds: each
// file renamed over its counterpart, then what staged lacks removed.
void ReplaceTree(tRepositoryLocal& transport, const std::string& staged, const std::string& target)
{
    transport.CreateDirRecursive(target);
    const std::vector<std::string> wanted = EntriesUnder(transport, staged);
    for (const std::string& rel : wanted) {
        const std::string from = staged + "/" + rel;
        const std::string to = target + "/" + rel;
        if (transport.IsDirExist(from)) {
            if (!transport.IsDirExist(to)) {
                transport.DeleteDir(to);
                transport.CreateDir(to);
            }
        } else {
            if (transport.IsDirExist(to))
                transport.DeleteDir(to);
            transport.Rename(from, to);
        }
    }
    const std::set<std::string> present(wanted.begin(), wanted.end());
    for (const std::string& rel : EntriesUnder(transport, target)) {
        if (!present.count(rel)) {
            try {
                transport.DeleteDir(target + "/" + rel);
            } catch (const TransportException&) {
            }
        }
    }
}

std::string StagingName()
{
    return kStagingPrefix + OwnProcessMark() + "_" + fs::unique_path("%%%%%%%%%%%%").string();
}

// Whether the process whose mark (or, in an older name, id) the staging
// directory's name carries runs.  A process that ended but is not reaped
// yet runs no more, and neither does a later one that reuses its id.
bool StagingOwnerRuns(const std::string& name)
{
    if (!StartsWith(name, kStagingPrefix))
        return false;
    const std::string rest = name.substr(std::strlen(kStagingPrefix));
    const size_t end = rest.find('_');
    if (end == 0 || end == std::string::npos)
        return false;
    const std::string owner = rest.substr(0, end);
    if (owner.find_first_not_of("0123456789") != std::string::npos)
        return !MarkedProcessGone(owner);
    if (end > 9)
        return false;
    const long pid = std::stol(owner);
    return pid > 0 && !ProcessGone(pid);
}

// The staging directories a killed sync left in the lock directory (an
// older program named them with the transport's temporary prefix); those
// of a sync still running stay.  Run with the lock held.
void RemoveLeftStaging(tRepository& local, const std::string& lockDir)
{
    tRepositoryTransport& transport = local.GetTransport();
    std::list<FileBaseInfo> entries;
    try {
        transport.ListDir(lockDir, entries);
    } catch (const TransportException& e) {
        logExceptionAt(LevelVerbose, e);
        return;
    }
    for (const FileBaseInfo& entry : entries) {
        const bool staging = StartsWith(entry.name, kStagingPrefix) || StartsWith(entry.name, kRepoTransportTmpPrefix);
        if (!entry.isDir || !staging || StagingOwnerRuns(entry.name))
            continue;
        logMessage(LevelVerbose, "Removing '%1%', left by an interrupted sync", entry.name);
        try {
            transport.DeleteDir(local.JoinPath({lockDir, entry.name}));
        } catch (const TransportException& e) {
            logExceptionAt(LevelVerbose, e);
        }
    }
}

// The exclusive lock on the lock file path of the cache of objectType
// objectName, tried for 15 seconds (without wait, once); empty when not
// taken.  Raises when the lock file cannot be opened.
std::shared_ptr<FileLock> TakeCacheLock(const std::string& path, const std::string& objectType,
                                        const std::string& objectName, bool wait = true)
{
    logMessage(LevelVerbose, "Try to lock '%1%'", path);
    const uid_t uid = get_user_uid(kLockOwner);
    const gid_t gid = get_group_gid(kLockOwner);
    std::shared_ptr<FileLock> lock = std::make_shared<FileLock>(path, uid, gid, 0600);
    if (wait ? lock->lockExclusive(kLockTimeout, kLockStep) : lock->tryLockExclusive()) {
        logMessage(LevelVerbose, "Repository cache of %1% '%2%' is locked", objectType, objectName);
        return lock;
    }
    logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%' - timeout exceeded, skip locking.",
               objectType, objectName);
    return std::shared_ptr<FileLock>();
}

std::string ReadMarkerOnce(tRepository& repository, const std::string& objectDir)
{
    try {
        return GetModificationTime(repository, objectDir);
    } catch (const TransportException& e) {
        if (e.kind == NotFound)
            return std::string();
        throw;
    } catch (const ExTraceableBase<ExDefault>&) {
        // A stream that could not be opened: absent unless the file is there.
        if (!repository.GetTransport().IsExist(ModificationMarkerPath(repository, objectDir)))
            return std::string();
        throw;
    }
}

// The marker text of objectDir in repository; "" when there is no marker.
// Other failures propagate.  A remote marker is rewritten in place by every
// process that touches it (an FTP upload truncates the file, then writes
// it), and a read that meets such a rewrite fails, typically because the
// transfer ends short of the size the server announced.  That is no sign of
// a storage that refuses the marker, so the read is tried again a few times
// before its failure counts.
std::string ReadMarker(tRepository& repository, const std::string& objectDir)
{
    for (unsigned attempt = 1;; ++attempt) {
        try {
            return ReadMarkerOnce(repository, objectDir);
        } catch (const ExTraceableBase<ExDefault>& e) {
            if (attempt >= kMarkerReads)
                throw;
            logExceptionAt(LevelVerbose, e);
            logMessage(LevelVerbose, "Unable to read '%1%', it may be being rewritten: read it again",
                       ModificationMarkerPath(repository, objectDir));
        }
        std::this_thread::sleep_for(kMarkerRereadPause);
    }
}

} // namespace

std::string MirroredDumpListPath(tRepository& local, const std::string& objectDir)
{
    return local.JoinPath({objectDir, kDiscoveredDirName, kMirroredListName});
}

std::set<std::string> MirroredDumpNames(tRepository& local, const std::string& objectDir)
{
    return ReadMirrored(local, MirroredDumpListPath(local, objectDir));
}

std::shared_ptr<FileLock> LockMirroredList(tRepository& local, const std::string& objectDir, bool wait)
{
    const fs::path dir(objectDir);
    const std::string group = dir.parent_path().generic_string();
    const std::string name = dir.filename().generic_string();
    std::string objectType = group;
    for (const char* type : {"domain", "client", "reseller"})
        if (GetObjectTypeGroupDir(type) == group)
            objectType = type;
    const std::string lockDir = local.JoinPath({group, kLockDirName});
    {
        UmaskScope mask(077);
        local.GetTransport().CreateDirRecursive(lockDir);
    }
    return TakeCacheLock(local.JoinPath({local.GetUrl(), lockDir, name}), objectType, name, wait);
}

bool IsMirroredCacheCopy(tRepository& local, const std::string& descriptor)
{
    const fs::path path(descriptor);
    std::string name = path.filename().generic_string();
    if (!EndsWith(name, ".xml"))
        return false;
    name.resize(name.size() - 4);
    return MirroredDumpNames(local, path.parent_path().generic_string()).count(name) > 0;
}

namespace {

// Whether the repository leaves mirrored copies out: only the cache's view
// of its remote lists them, and the cache lives only in the local dumps
// directory.
bool HidesMirroredCopies(tRepository& repository)
{
    if (repository.GetMirrorSource())
        return false;
    return !StorageString(repository.GetUrl()).IsRemote();
}

} // namespace

bool tRepository::IsHiddenMirroredCopy(const std::string& descriptor)
{
    return HidesMirroredCopies(*this) && IsMirroredCacheCopy(*this, descriptor);
}

std::set<std::string> tRepository::HiddenMirroredCopies(const std::string& objectDir)
{
    return HidesMirroredCopies(*this) ? MirroredDumpNames(*this, objectDir) : std::set<std::string>();
}

void CheckNotHiddenMirroredCopy(tRepository& repository, const std::string& descriptor)
{
    if (repository.IsHiddenMirroredCopy(descriptor))
        throw RepositoryException(1, XRB_WHERE)
            % ("backup '" + descriptor + "' is a copy mirrored from a remote repository, not a local backup");
}

std::string CurrentModificationTimeText() { return ModificationTimeText(std::time(nullptr)); }

RepositoryCache::RepositoryCache(tRepository& remote) : remote(remote), local(CreateDefaultLocalRepository())
{
    local->SetMirrorSource(&remote);
}

RepositoryCache::~RepositoryCache() = default;

std::string RepositoryCache::GetCacheObjectDir(const std::string& objectType, const std::string& objectName)
{
    return local->JoinPath({GetObjectTypeGroupDir(objectType), objectName});
}

std::string RepositoryCache::GetRemoteObjectDir(const std::string& objectType, const std::string& objectName)
{
    return remote.JoinPath({GetObjectTypeGroupDir(objectType), objectName});
}

std::string RepositoryCache::GetLockDir(const std::string& objectType)
{
    return local->JoinPath({GetObjectTypeGroupDir(objectType), kLockDirName});
}

std::string RepositoryCache::GetLockFilePath(const std::string& objectType, const std::string& objectName)
{
    return local->JoinPath({local->GetUrl(), GetLockDir(objectType), objectName});
}

int RepositoryCache::Check(const std::string& objectType, const std::string& objectName)
{
    if (!StorageString(remote.GetUrl()).IsRemote()) {
        logMessage(LevelVerbose, "Only remote repositories can be cached");
        return 2;
    }
    if (objectType != "domain" || objectName.empty()) {
        logMessage(LevelVerbose, "Caching of %1% '%2%' is not supported", objectType, objectName);
        return 2;
    }
    CheckObjectName(objectName);

    const std::string remoteDir = GetRemoteObjectDir(objectType, objectName);
    std::string remoteTime;
    try {
        remoteTime = ReadMarker(remote, remoteDir);
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelVerbose, e);
        logMessage(LevelVerbose, "Domain '%1%' does not have backups in '%2%' or it is not belong to admin",
                   remoteDir, remote.GetUrl());
        return 2;
    }
    logMessage(LevelVerbose, "Repository modification time: %1%", remoteTime);

    std::string cacheTime;
    try {
        cacheTime = GetModificationTime(*local, GetCacheObjectDir(objectType, objectName));
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelVerbose, e);
        cacheTime.clear();
    }
    logMessage(LevelVerbose, "Cache modification time: %1%", cacheTime);

    return remoteTime.empty() || remoteTime != cacheTime ? 1 : 0;
}

void RepositoryCache::Sync(const std::string& objectType, const std::string& objectName,
                           bool updateModificationTime)
{
    CheckObjectName(objectName);
    if (!StorageString(remote.GetUrl()).IsRemote()) {
        logMessage(LevelVerbose, "Only remote repositories can be cached");
        return;
    }
    UmaskScope mask(077);
    const std::shared_ptr<FileLock> lock = LockWithRetry(objectType, objectName);

    tRepositoryTransport& localTransport = local->GetTransport();
    tRepositoryTransport& remoteTransport = remote.GetTransport();
    const std::string cacheDir = GetCacheObjectDir(objectType, objectName);
    const std::string cacheDiscovered = local->JoinPath({cacheDir, kDiscoveredDirName});
    const std::string listPath = local->JoinPath({cacheDiscovered, kMirroredListName});
    const std::string remoteDir = GetRemoteObjectDir(objectType, objectName);
    const std::string remoteDiscovered = remote.JoinPath({remoteDir, kDiscoveredDirName});

    std::list<FileBaseInfo> entries;
    remoteTransport.ListDir(remoteDiscovered, entries);

    // Only names an earlier sync recorded are ours to replace or remove:
    // local dumps of the domain share this directory.  A process that runs
    // without the lock may be mirroring at the same time: what it recorded
    // is ours as well.
    std::set<std::string> ours = ReadMirrored(*local, listPath);
    std::set<std::string> remoteNames;
    std::vector<std::string> planned;
    for (const FileBaseInfo& entry : entries) {
        if (!entry.isDir)
            continue;
        if (!IsMirrorableName(entry.name)) {
            logMessage(LevelWarning, "Remote metadata directory '%1%' is not a dump name, skip it", entry.name);
            continue;
        }
        remoteNames.insert(entry.name);
        const bool present = localTransport.IsExistNoThrow(local->JoinPath({cacheDir, entry.name + ".xml"})) ||
                             localTransport.IsDirExist(local->JoinPath({cacheDiscovered, entry.name}));
        if (present && !ours.count(entry.name)) {
            logMessage(LevelVerbose, "Local backup '%1%' is kept, the remote one of that name is not cached",
                       entry.name);
            continue;
        }
        planned.push_back(entry.name);
    }

    // Recorded before the first download, so that an interrupted sync never
    // leaves a mirrored file that a later one would take for a local dump.
    std::set<std::string> record(planned.begin(), planned.end());
    record.insert(ours.begin(), ours.end());
    localTransport.CreateDirRecursive(cacheDiscovered);
    local->PutInfo(listPath, MirroredListText(record));

    // Each dump is fetched whole into a staging directory beside the cache
    // and then renamed into place file by file: a listing that runs
    // meanwhile sees every mirrored dump, old or new, never a gap.
    const std::string lockDir = GetLockDir(objectType);
    localTransport.CreateDirRecursive(lockDir);
    if (lock)
        RemoveLeftStaging(*local, lockDir);
    tRepositoryLocal& cacheTransport = dynamic_cast<tRepositoryLocal&>(localTransport);
    const std::string stagingDir = local->JoinPath({lockDir, StagingName()});
    const fs::path staging = localTransport.GetFullPath(stagingDir);
    // The repository path of a staged local copy.
    auto stagedPath = [&](const std::string& copy) { return stagingDir + copy.substr(staging.string().size()); };
    struct StagingRemover {
        tRepositoryTransport& transport;
        std::string dir;
        ~StagingRemover()
        {
            try {
                transport.DeleteDir(dir);
            } catch (...) {
            }
        }
    } stagingRemover{localTransport, stagingDir};

    std::set<std::string> removed;
    for (const std::string& name : planned) {
        const std::string descriptor = remote.JoinPath({remoteDir, name + ".xml"});
        const std::string metadata = remote.JoinPath({remoteDiscovered, name});
        try {
            const std::string stagedDescriptor = remoteTransport.GetLocalFile(descriptor, staging.string());
            const std::string stagedMetadata =
                remoteTransport.GetLocalDirFiles(metadata, std::vector<std::string>(), staging.string());
            ReplaceTree(cacheTransport, stagedPath(stagedMetadata), local->JoinPath({cacheDiscovered, name}));
            cacheTransport.Rename(stagedPath(stagedDescriptor), local->JoinPath({cacheDir, name + ".xml"}));
        } catch (const TransportException& e) {
            if (e.kind != NotFound)
                throw;
            logMessage(LevelVerbose, "Backup '%1%' is incomplete, skip it: %2%", descriptor, std::string(e.what()));
            RemoveMirrored(*local, cacheDir, name);
            removed.insert(name);
        }
    }
    // Dumps gone from the remote repository leave the cache.
    for (const std::string& name : ours) {
        if (!remoteNames.count(name)) {
            RemoveMirrored(*local, cacheDir, name);
            removed.insert(name);
        }
    }
    std::set<std::string> kept = ReadMirrored(*local, listPath);
    kept.insert(record.begin(), record.end());
    for (const std::string& name : removed)
        kept.erase(name);
    local->PutInfo(listPath, MirroredListText(kept));

    std::string marker;
    if (!updateModificationTime) {
        try {
            marker = ReadMarker(remote, remoteDir);
        } catch (const TransportException& e) {
            if (e.kind != NotFound)
                throw;
            logExceptionAt(LevelVerbose, e);
        }
    }
    bool remoteMarked = true;
    if (marker.empty()) {
        marker = CurrentModificationTimeText();
        try {
            SetModificationTime(remote, remoteDir, marker);
        } catch (const ExTraceableBase<ExFatal>&) {
            throw;
        } catch (const ExTraceableBase<ExDefault>& e) {
            // A storage that refuses writes still has its dumps read: the
            // mirror is complete, it is just not marked current.
            logExceptionAt(LevelWarning, e);
            logMessage(LevelWarning, "Unable to write the modification time of '%1%' in '%2%'", remoteDir,
                       remote.GetLogName());
            remoteMarked = false;
        }
    }
    if (!remoteMarked) {
        logMessage(LevelVerbose, "Repository cache of %1% '%2%' is not marked current: the remote has no marker",
                   objectType, objectName);
    } else if (lock) {
        SetModificationTime(*local, cacheDir, marker);
    } else {
        logMessage(LevelVerbose, "Repository cache of %1% '%2%' was refreshed without its lock, not marked current",
                   objectType, objectName);
    }
}

void RepositoryCache::Touch(const std::string& objectType, const std::string& objectName)
{
    CheckObjectName(objectName);
    SetModificationTime(remote, GetRemoteObjectDir(objectType, objectName), CurrentModificationTimeText());
}

std::shared_ptr<FileLock> RepositoryCache::Lock(const std::string& objectType, const std::string& objectName)
{
    CheckObjectName(objectName);
    return TakeCacheLock(GetLockFilePath(objectType, objectName), objectType, objectName);
}

std::shared_ptr<FileLock> RepositoryCache::LockWithRetry(const std::string& objectType, const std::string& objectName)
{
    try {
        return Lock(objectType, objectName);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%': %3%", objectType, objectName,
                   std::string(e.what()));
    }
    try {
        local->CreateDirs(GetLockDir(objectType));
        return Lock(objectType, objectName);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%': %3%", objectType, objectName,
                   std::string(e.what()));
    }
    return std::shared_ptr<FileLock>();
}

} // namespace orlax
