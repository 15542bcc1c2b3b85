/*
 * Mirrors dump descriptors and their metadata directories from a remote repository into the
 * default local one, and tells whether that copy is current. Both sides keep a modification time
 * marker as text: Check compares the two, Sync refreshes the copy and then makes them equal, and
 * Touch rewrites the remote one so that copies with another text count as stale. Mirrored dumps
 * share directories with genuine local dumps, so a list of mirrored names, written before any
 * download, decides what a later Sync may delete. The file lock is best effort: Sync also runs
 * without it, but then leaves the local marker alone.
 */
#include "repository-transport/repository_cache.h"

#include "commons/file_guards.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/syslib/accounts.h"
#include "repository-transport/discovered_manager.h"
#include "repository-transport/dump_naming.h"
#include "repository-transport/object_dirs.h"
#include "repository-transport/path_component.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <set>
#include <sstream>

namespace orlax {

namespace {

const char* const kLockDirName = ".lock";
const char* const kLockOwner = "orxadm";
const unsigned kLockTimeout = 15;
const unsigned kLockStep = 3;
// The names a sync mirrored, one a line, in the cache's ".discovered".
const char* const kMirroredListName = "cached_dumps";

// The process file-creation mask for one scope.
class UmaskScope {
public:
    // umask installs the new mask and returns the old one in the same call. The mask belongs to
    // the whole process, so it also applies to files that other threads create during the scope.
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
    // Names become paths that Sync deletes and downloads, so both the list read back and the
    // remote listing pass this test.
    return IsSafePathComponent(name) && name != kKeyModificationTime && name != kMirroredListName;
}

// Returns the recorded names that still pass the name test. A missing or unreadable list gives an
// empty set, and Sync then deletes nothing and treats every dump it finds in the cache directory
// as a local one.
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

std::string MarkerPath(tRepository& repository, const std::string& objectDir)
{
    return repository.JoinPath({objectDir, kDiscoveredDirName, kKeyModificationTime});
}

// The marker text of objectDir in repository; "" when there is no marker.
// Other failures propagate.
std::string ReadMarker(tRepository& repository, const std::string& objectDir)
{
    // The transport handler stands first so that the kind of failure decides; the general one has
    // no kind to look at and has to ask the transport whether the marker exists.
    try {
        return GetModificationTime(repository, objectDir);
    } catch (const TransportException& e) {
        if (e.kind == NotFound)
            return std::string();
        throw;
    } catch (const ExTraceableBase<ExDefault>&) {
        // A stream that could not be opened: absent unless the file is there.
        if (!repository.GetTransport().IsExist(MarkerPath(repository, objectDir)))
            return std::string();
        throw;
    }
}

} // namespace

std::string CurrentModificationTimeText() { return ModificationTimeText(std::time(nullptr)); }

RepositoryCache::RepositoryCache(tRepository& remote) : remote(remote), local(CreateDefaultLocalRepository()) {}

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
    // Unlike the other paths built here, this one starts with the local repository's URL, because
    // FileLock receives it directly and not through the repository. Each object has its own lock
    // file, named after it, in its type's lock directory.
    return local->JoinPath({local->GetUrl(), GetLockDir(objectType), objectName});
}

// Returns 0 when the cache is current, 1 when it needs a Sync, and 2 when the object cannot be
// cached or its remote marker cannot be read. A name that is not a valid path component throws
// instead.
int RepositoryCache::Check(const std::string& objectType, const std::string& objectName)
{
    const std::string scheme = GetUrlScheme(remote.GetUrl());
    if (scheme.empty() || scheme == "local") {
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
        // Why the cached marker cannot be read makes no difference: absent or broken, it becomes
        // empty and the result is 1.
        cacheTime = GetModificationTime(*local, GetCacheObjectDir(objectType, objectName));
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelVerbose, e);
        cacheTime.clear();
    }
    logMessage(LevelVerbose, "Cache modification time: %1%", cacheTime);

    // The texts are compared for equality, not for age, so clocks that disagree do no harm. The
    // empty test matters when neither side has a marker: "" equals "", which would otherwise pass
    // for current.
    return remoteTime.empty() || remoteTime != cacheTime ? 1 : 0;
}

void RepositoryCache::Sync(const std::string& objectType, const std::string& objectName,
                           bool updateModificationTime)
{
    CheckObjectName(objectName);
    // With 077, a file asked for with mode 0666 is created as 0600. Declared before the lock, the
    // scope also covers the creation of the lock file and ends after the lock is released.
    UmaskScope mask(077);
    const std::shared_ptr<FileLock> lock = LockWithRetry(objectType, objectName);

    tRepositoryTransport& localTransport = local->GetTransport();
    tRepositoryTransport& remoteTransport = remote.GetTransport();
    const std::string cacheDir = GetCacheObjectDir(objectType, objectName);
    const std::string cacheDiscovered = local->JoinPath({cacheDir, kDiscoveredDirName});
    const std::string listPath = local->JoinPath({cacheDiscovered, kMirroredListName});
    const std::string remoteDir = GetRemoteObjectDir(objectType, objectName);
    const std::string remoteDiscovered = remote.JoinPath({remoteDir, kDiscoveredDirName});

    // Only what an earlier sync recorded is removed: local dumps of the
    // domain share this directory.
    const std::set<std::string> mirrored = ReadMirrored(*local, listPath);
    // A dump "x" is mirrored as the descriptor "x.xml" in the object directory and the directory
    // "x" in ".discovered"; either may be absent after an interrupted sync.
    for (const std::string& name : mirrored) {
        const std::string descriptor = local->JoinPath({cacheDir, name + ".xml"});
        if (localTransport.IsExistNoThrow(descriptor))
            localTransport.Delete(descriptor);
        const std::string metadata = local->JoinPath({cacheDiscovered, name});
        if (localTransport.IsDirExist(metadata))
            localTransport.DeleteDir(metadata);
    }

    std::list<FileBaseInfo> entries;
    // If this listing throws, the old list is still on disk, so the next sync still knows which
    // names were mirrored.
    remoteTransport.ListDir(remoteDiscovered, entries);

    // A process that runs without the lock may be mirroring at the same time:
    // what it recorded meanwhile is ours as well.
    std::set<std::string> ours = ReadMirrored(*local, listPath);
    ours.insert(mirrored.begin(), mirrored.end());
    std::vector<std::string> planned;
    for (const FileBaseInfo& entry : entries) {
        if (!entry.isDir)
            continue;
        if (!IsMirrorableName(entry.name)) {
            logMessage(LevelWarning, "Remote metadata directory '%1%' is not a dump name, skip it", entry.name);
            continue;
        }
        const bool present = localTransport.IsExistNoThrow(local->JoinPath({cacheDir, entry.name + ".xml"})) ||
                             localTransport.IsDirExist(local->JoinPath({cacheDiscovered, entry.name}));
        // Say the list held "a", the cache also has a local dump "b", and the remote has a, b and
        // c. "a" was deleted above and is planned again, "b" is present but not ours and is
        // skipped, "c" is absent and planned.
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
    // Merging instead of replacing keeps the names that another process recorded and may still be
    // downloading.
    record.insert(ours.begin(), ours.end());
    std::string listText;
    for (const std::string& name : record)
        listText += name + "\n";
    localTransport.CreateDirRecursive(cacheDiscovered);
    local->PutInfo(listPath, listText);

    const std::string localRoot = local->GetUrl();
    for (const std::string& name : planned) {
        const std::string descriptor = remote.JoinPath({remoteDir, name + ".xml"});
        try {
            remoteTransport.GetLocalFile(descriptor, localRoot);
            remoteTransport.GetLocalDirFiles(remote.JoinPath({remoteDiscovered, name}), std::vector<std::string>(),
                                             localRoot);
        } catch (const TransportException& e) {
            // A dump may vanish from the remote between the listing and its download, which costs
            // only that dump. Any other transport failure ends the sync before a marker is
            // written.
            if (e.kind != NotFound)
                throw;
            logMessage(LevelVerbose, "Backup '%1%' is incomplete, skip it: %2%", descriptor, std::string(e.what()));
            try {
                // A failure here can be ignored: the name is already in the list, so the next sync
                // tries to remove the directory again.
                localTransport.DeleteDir(local->JoinPath({cacheDiscovered, name}));
            } catch (...) {
            }
        }
    }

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
    // Empty either because the caller asked for a new time or because the remote has no marker
    // yet. The new text goes to the remote first and the same text to the cache below, which is
    // what lets Check return 0 afterwards.
    if (marker.empty()) {
        marker = CurrentModificationTimeText();
        SetModificationTime(remote, remoteDir, marker);
    }
    // Without the lock another process may be changing the same files, so this copy is not vouched
    // for; a cached marker that differs from the remote one keeps Check at 1.
    if (lock) {
        SetModificationTime(*local, cacheDir, marker);
    } else {
        logMessage(LevelVerbose, "Repository cache of %1% '%2%' was refreshed without its lock, not marked current",
                   objectType, objectName);
    }
}

void RepositoryCache::Touch(const std::string& objectType, const std::string& objectName)
{
    CheckObjectName(objectName);
    // The local marker stays as it is, so this cache, like others holding a different text, gets 1
    // from its next Check.
    SetModificationTime(remote, GetRemoteObjectDir(objectType, objectName), CurrentModificationTimeText());
}

// Has two ways to fail: a timeout returns a null pointer, while other errors leave as exceptions,
// which LockWithRetry uses to decide on a second attempt.
std::shared_ptr<FileLock> RepositoryCache::Lock(const std::string& objectType, const std::string& objectName)
{
    CheckObjectName(objectName);
    const std::string path = GetLockFilePath(objectType, objectName);
    logMessage(LevelVerbose, "Try to lock '%1%'", path);
    const uid_t uid = get_user_uid(kLockOwner);
    const gid_t gid = get_group_gid(kLockOwner);
    std::shared_ptr<FileLock> lock = std::make_shared<FileLock>(path, uid, gid, 0600);
    if (lock->lockExclusive(kLockTimeout, kLockStep)) {
        logMessage(LevelVerbose, "Repository cache of %1% '%2%' is locked", objectType, objectName);
        return lock;
    }
    logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%' - timeout exceeded, skip locking.",
               objectType, objectName);
    return std::shared_ptr<FileLock>();
}

// Returns null instead of throwing standard exceptions, so the caller must test the result. Only
// an exception leads to the second attempt; a timeout in the first is returned as it is, without
// waiting again.
std::shared_ptr<FileLock> RepositoryCache::LockWithRetry(const std::string& objectType, const std::string& objectName)
{
    try {
        return Lock(objectType, objectName);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%': %3%", objectType, objectName,
                   std::string(e.what()));
    }
    try {
        // The first attempt may have failed because the lock directory does not exist yet.
        // Creating it inside the try makes a failure here end in null as well.
        local->CreateDirs(GetLockDir(objectType));
        return Lock(objectType, objectName);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to lock repository cache of %1% '%2%': %3%", objectType, objectName,
                   std::string(e.what()));
    }
    return std::shared_ptr<FileLock>();
}

} // namespace orlax
