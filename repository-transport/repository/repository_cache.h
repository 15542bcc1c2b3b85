// The local cache of a remote repository's domain: the descriptors and
// metadata directories of the domain's remote dumps, copied into the same
// object directory of the local dumps directory so that listing reads them
// locally.  A marker (".discovered/modification_time") in the remote object
// directory changes whenever the remote dumps change; the cache keeps a copy
// of it and is current while both texts are equal.
//
// The cache object directory is shared with the domain's own local dumps.  A
// sync therefore replaces only what a sync mirrored before: the names it
// mirrored are kept in the list file ".discovered/cached_dumps" of the cache
// object directory, and a file it did not record is never deleted or
// overwritten.  A mirrored dump is fetched whole into a staging directory
// first and renamed into place, so that a listing running meanwhile sees
// every mirrored dump.
//
// Cache fills of one domain are serialised between processes by an advisory
// lock on "<group>/.lock/<name>" in the local dumps directory, tried for 15
// seconds; a process that cannot take it still refreshes the cache but does
// not mark it current.
#pragma once

#include "repository-transport/repository/repository.h"

#include <memory>
#include <set>
#include <string>

namespace orlax {

class FileLock;

class RepositoryCache {
public:
    // remote is not owned; the local dumps repository is opened here.
    explicit RepositoryCache(tRepository& remote);
    ~RepositoryCache();
    RepositoryCache(const RepositoryCache&) = delete;
    RepositoryCache& operator=(const RepositoryCache&) = delete;

    tRepository& GetLocalRepository() { return *local; }

    // 0 current, 1 stale, 2 cannot be cached (a local repository, another
    // object type than "domain", an empty name, or a remote marker that
    // cannot be read for another reason than its absence).  A name that is
    // not one safe path component raises RepositoryException code 0.
    int Check(const std::string& objectType, const std::string& objectName);
    // Replaces the mirrored dumps of the object by the remote ones and marks
    // the cache current (only when the lock was taken).  With
    // updateModificationTime, or without a remote marker, the remote marker
    // gets the current time first.  Runs under the file-creation mask 077.
    void Sync(const std::string& objectType, const std::string& objectName, bool updateModificationTime);
    // Writes the current time into the remote marker of the object.
    void Touch(const std::string& objectType, const std::string& objectName);

    // The exclusive lock of the object's cache, or an empty holder when it
    // was not taken within 15 seconds.  Raises when the lock file cannot be
    // opened.
    std::shared_ptr<FileLock> Lock(const std::string& objectType, const std::string& objectName);
    // Lock; on failure creates the lock directory and tries once more.  Never
    // raises: the result is empty when no lock was taken.
    std::shared_ptr<FileLock> LockWithRetry(const std::string& objectType, const std::string& objectName);

    std::string GetCacheObjectDir(const std::string& objectType, const std::string& objectName);
    std::string GetRemoteObjectDir(const std::string& objectType, const std::string& objectName);
    std::string GetLockDir(const std::string& objectType);
    std::string GetLockFilePath(const std::string& objectType, const std::string& objectName);

private:
    tRepository& remote;
    std::unique_ptr<tRepository> local;
};

// The descriptor file names without ".xml" that the cache mirrored into
// objectDir of the local repository (empty when it mirrored nothing there).
std::set<std::string> MirroredDumpNames(tRepository& local, const std::string& objectDir);
// The file that lists the names the cache mirrored into objectDir.
std::string MirroredDumpListPath(tRepository& local, const std::string& objectDir);
// The lock a sync of the cache object directory objectDir ("<group>/<name>")
// of local holds, taken as the sync takes it: whoever rewrites the list of
// mirrored names holds it.  Empty when it was not taken within 15 seconds.
// Without wait, the lock is tried once: a recovery that cannot have it at
// once leaves what it would undo for a later run.
std::shared_ptr<FileLock> LockMirroredList(tRepository& local, const std::string& objectDir, bool wait = true);
// Whether descriptor of the local repository is a copy the cache mirrored.
bool IsMirroredCacheCopy(tRepository& local, const std::string& descriptor);

// Raises RepositoryException code 1 when descriptor is a mirrored copy that
// repository leaves out (tRepository::IsHiddenMirroredCopy): no local
// operation reads or deletes it as a dump.
void CheckNotHiddenMirroredCopy(tRepository& repository, const std::string& descriptor);

// The current local time in the marker's text form.
std::string CurrentModificationTimeText();

} // namespace orlax
