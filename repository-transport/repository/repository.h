// tRepository: the one implementation of IRepository, a tree of dumps on one
// storage.  It owns its transport, its file journal and its metadata store
// for its whole life; everything else (content index, converters, packed-dump
// header, tar stream reader, repository cache) only holds a reference to it.
//
// The members are defined in several sources, one per concern; each group
// below names its source file.  Repositories are made through the three
// factories at the end of this file and deleted by their caller.
#pragma once

#include "commons/exec_cmd.h"
#include "repository-transport/signing/digest.h"
#include "repository-transport/base/dump_import_result.h"
#include "repository-transport/base/repository_interface.h"
#include "repository-transport/transport/storage_string.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orlax {

class DiscoveredManager;
class ImportLocks;
class tFilesTransaction;
class tJournalDir;
class tInfoXmlReader;

// The regular files of one directory listing by name, with their sizes.
typedef std::unordered_map<std::string, xrbrepo_int64_t> ListedFiles;
// The regular files of content directories (none where the directory could
// not be listed), kept for the checks still to come.  What they hold is
// counted: a storage may list hundreds of directories of many long names,
// so a listing that would take them past kMaxBytes is not kept (and is read
// again when needed).  A kept listing stays until the whole goes.
struct ContentListings {
    static const size_t kMaxBytes = 32 * 1024 * 1024;
    std::map<std::string, boost::optional<ListedFiles>> dirs;
    size_t bytes = 0;

    // Moves files in as dir's listing and returns it, or returns null and
    // leaves files alone when they do not fit.
    const ListedFiles* Keep(const std::string& dir, ListedFiles& files);
};

// The regular files of an extended listing, which is emptied on the way:
// each entry goes once looked at, so that a directory of many files is not
// held both as listed and as mapped.  dirs (when not null) receives the
// names of its directories.
ListedFiles RegularFilesOf(std::list<FileInfo>&& entries, std::unordered_set<std::string>* dirs = nullptr);

class tRepository : public IRepository {
public:
    // ---- repository.cpp: the object, its owned parts and forwarders -------

    // storage must be free of "user:password@" (the factories make sure of
    // it; a string that still carries credentials is cleaned here as well, so
    // that neither the log name nor GetUrl ever shows them).  Logs
    // "Initializing..." and "Initialized"; a failure of the transport factory
    // or of InitCredentials propagates and releases what was made.
    tRepository(const std::string& storage, const std::string& user, const std::string& password,
                bool passive);
    // Deletes the metadata store, the journal and the transport, in this
    // order.  A started journal is left as it is: its files stay.
    ~tRepository() override;
    tRepository(const tRepository&) = delete;
    tRepository& operator=(const tRepository&) = delete;

    void EnableErrorReports() override;
    const std::string& GetUrl() override;
    std::string JoinPath(const std::list<std::string>& parts) override;
    tRepositoryTransport& GetTransport() override;
    // Moves what was prepared under path in the transport's local working
    // directory onto the storage (nothing for a local directory).
    void ReceiveDir(const std::string& path);

    // "Repository '<storage without credentials>'": first argument of the
    // repository's log lines.
    const std::string& GetLogName() const { return logName; }
    // Whether EnableErrorReports was called.
    bool IsErrorReportsEnabled() const { return errorReports; }
    // The operation under way for error reports ("GetBackupInfo",
    // "ImportFromRepo" or empty); kept until another operation sets it.
    const std::string& GetOperationName() const { return operationName; }
    void SetOperationName(const std::string& name) { operationName = name; }

    // The local dumps directory also holds the copies that the repository
    // cache mirrored from a remote repository (descriptors and metadata
    // only).  They are no dumps of this repository: listing, info,
    // rotation, deletion and disk usage leave them out, unless this is the
    // cache's view of remote (not owned), which lists them and takes their
    // statuses from remote, where their content lies.
    void SetMirrorSource(tRepository* remote) { mirrorSource = remote; }
    tRepository* GetMirrorSource() const { return mirrorSource; }
    // Whether descriptor is a mirrored copy that this repository leaves out.
    bool IsHiddenMirroredCopy(const std::string& descriptor);
    // The names (descriptor names without ".xml") of the mirrored copies in
    // objectDir that this repository leaves out, read once for all of them.
    std::set<std::string> HiddenMirroredCopies(const std::string& objectDir);
    DiscoveredManager& GetDiscoveredManager() { return *discovered; }
    tFilesTransaction& GetFilesTransaction() { return *transaction; }
    // Whether the transport is the local-directory one.
    bool IsLocal() const;

    // ---- repository_files.cpp: file operations and the file journal -------

    std::string GetInfo(const std::string& path) override;
    // GetInfo of a file that may hold at most limit bytes: a larger one is
    // not read on, and gives "" with *tooLarge set (raises without tooLarge).
    // how: kInfoHead gives a larger file's first limit bytes instead (with
    // *tooLarge set); kInfoOwnFile reads a file of a dump's own, which is
    // never taken through a symbolic link (one at path raises StreamError).
    static constexpr int kInfoHead = 1;
    static constexpr int kInfoOwnFile = 2;
    std::string GetInfo(const std::string& path, std::size_t limit, bool* tooLarge, int how = 0);
    // Writes text as the whole file path; while the journal is started a
    // file there already keeps its previous bytes until the journal ends,
    // and a rollback puts them back.
    void PutInfo(const std::string& path, const std::string& text) override;
    void Get(const std::string& path, const std::string& localPath) override;
    void Put(const std::string& localPath, const std::string& path) override;
    void CreateDir(const std::string& path) override;
    void DeleteDir(const std::string& path) override;
    // Deletes the file path; while the journal is started its bytes are
    // kept until the journal ends, and a rollback puts them back.
    void DeleteJournaled(const std::string& path);
    // Creates every missing level of path; journals path itself.
    void CreateDirs(const std::string& path);
    // Whether path is a file as the listings show it: false only when its
    // directory's listing lacks it (or lists a directory) or that directory
    // is proven missing.  A listing that fails otherwise raises its failure:
    // a storage that cannot be read never reads as "not there".
    bool IsListedFile(const std::string& path);
    // Whether the listing of dir's parent lacks it as a directory, or the
    // parent is proven missing; the root is never missing.
    bool IsDirProvenMissing(const std::string& dir);
    // While a deletion or a rotation runs, what it cannot read ends it: a
    // directory or a dump passed over would make it delete less than asked,
    // or more (a dump taken as no part of another).  A listing passes over
    // what it cannot read, so that one broken dump never hides the others.
    class ChangingReadsScope {
    public:
        explicit ChangingReadsScope(tRepository& repository) : depth(repository.changingReads) { ++depth; }
        ~ChangingReadsScope() { --depth; }
        ChangingReadsScope(const ChangingReadsScope&) = delete;
        ChangingReadsScope& operator=(const ChangingReadsScope&) = delete;

    private:
        int& depth;
    };
    // Whether a read of path (a directory when isDir) that failed ends the
    // command: within a ChangingReadsScope, unless path is proven missing.
    // Called from a handler, so that the caller rethrows its own failure.
    bool UnreadableEndsCommand(const std::string& path, bool isDir);
    // Raises AccessDenied when dir, which a directory check found not to be
    // there, is not proven missing while a ChangingReadsScope is open: the
    // storage refused to enter it.
    void RefuseUnenterable(const std::string& dir);
    void BeginTransaction() override;
    void CommitTransaction() override;
    void RollbackTransaction() override;
    bool IsTransactionStarted() override;
    void RegisterFiles(const std::string& prefix, const std::vector<std::string>& files) override;
    void GetFileParts(const std::string& archive, std::vector<std::string>& volumes) override;
    std::string GetLocalFile(const std::string& path) override;
    const std::string& GetLocalWorkDir() override;

    // ---- repository_metadata.cpp: metadata store, object type and name ----

    std::string GetObjectName(const std::string& descriptor) override;
    std::string GetObjectTypeByPath(const std::string& descriptor) override;
    void CreateDiscovered(const std::string& dir, const std::string& dumpName,
                          const DiscoveredProps& props) override;
    std::string GetDiscoveredPath(const std::string& descriptor) override;

    // ---- repository_listing.cpp: dump listing ------------------------------

    std::list<BackupInfo> ListBackups(const std::string& objectType, const std::string& objectGuid,
                                      const std::string& objectName, bool lightweight) override;
    std::list<BackupInfo> ListPackedBackups(const std::string& dir, const std::string& namePattern,
                                            bool lightweight, const std::string& objectType,
                                            const std::string& objectName, const std::string& objectGuid,
                                            uint64_t* skippedFiles) override;
    // Descriptor files of an object's dumps, found through the GUID index and
    // the object directories; names receives the object ids looked at and
    // *namesCut whether some were taken for a cut name.
    virtual std::list<FileInfo> FindObjectDumpDirs(const std::string& objectType, const std::string& objectGuid,
                                                   const std::string& objectName, std::vector<std::string>& names,
                                                   bool* namesCut);
    // Archive files of dir whose names match namePattern ("" means ".*"),
    // each with its volumes; *skippedFiles (when not null) counts the rest.
    virtual std::list<ArchiveGroup> ListDumpFiles(const std::string& dir, const std::string& namePattern,
                                                  uint64_t* skippedFiles);
    // Drops the invalid dumps from the list.
    virtual void RemoveInvalidBackups(std::list<BackupInfo>& backups);
    // Sorts by effective stamp.
    virtual void SortBackups(std::list<BackupInfo>& backups);
    // Appends to dirs, walking the tree below base (every directory but the
    // metadata ones), the directories that may hold dumps of objects of the
    // type named in names; the root itself for "server", and at depth 0 for
    // "" and "any".  Another type raises from GetObjectTypeSearchDirs.
    void SearchObjectDirs(const std::string& objectType, const std::vector<std::string>& names,
                          std::vector<std::string>& dirs, const std::string& base, int depth);
    // On a list sorted by full name: each increment's base becomes the first
    // dump whose full name is not less than the increment's name without its
    // own stamp; it stays incremental when that is another dump.
    void LinkIncrementsToBases(std::list<BackupInfo>& backups);
    // Appends every file of the dump (prefix and label) below dir, named
    // under relativeBase: matching names (archives left out when
    // skipArchives) and the item files of its metadata directories.  An
    // unlistable directory counts as empty.
    void CollectDumpFiles(const std::string& dir, const std::string& prefix, const std::string& label,
                          const std::string& relativeBase, std::vector<std::string>& out, bool skipArchives);
    // Sorts a listing by full name; links increments to bases when lightweight.
    void FinishListing(std::list<BackupInfo>& backups, bool lightweight);
    // ListDumpFiles, with the listing of dir kept for later reads of the
    // same directory only when cacheListing.
    std::list<ArchiveGroup> ListDumpFilesOf(const std::string& dir, const std::string& namePattern,
                                            uint64_t* skippedFiles, bool cacheListing);

    // ---- repository_info.cpp: dump descriptor info ------------------------

    BackupInfo GetBackupInfo(const std::string& descriptor, bool checkSignature) override;
    BackupInfo GetPackedBackupInfo(const std::string& archive, bool lightweight, bool headerNotRead) override;
    // Reads a packed dump's header or, when needed, its descriptor.
    virtual BackupInfo GetPackedBackupInfoFromFile(const std::string& archive, bool descriptorNotExtracted,
                                                   bool headerNotRead, const std::list<FileInfo>& volumes);
    // The metadata store's values of the dump and the stamps of its path;
    // statuses (when not null) receives the status texts stored for it.
    BackupInfo GetInitialBackupInfo(const std::string& descriptor, std::set<std::string>* statuses = nullptr);
    // A packed dump described by its volumes: names, summed size, stamps;
    // with readDescriptor also what its extracted descriptor says.
    BackupInfo GetPackedBackupInfoFromVolumes(const std::list<FileInfo>& volumes, bool readDescriptor);
    // Extracts the volumes (repository paths) into a temporary repository
    // with the archive layer's checks and takes info from the shortest
    // extracted ".xml" name.  An archive that cannot be extracted makes info
    // one WRONG-FORMAT "Unable to import backup" result; one without a
    // descriptor raises RepositoryException code 2.
    void GetPackedBackupProperties(const std::vector<std::string>& volumes, BackupInfo& info);

    // ---- repository_validation.cpp: dump validation ------------------------

    void ValidateBackupNonRecursive(const std::string& descriptor, std::vector<std::string>& reportedDirs,
                                    bool checkSignature, std::vector<ValidationResult>& results) override;
    std::vector<ValidationResult> ValidateBackup(const std::string& descriptor, bool checkSignature) override;
    std::vector<ValidationResult> ValidateBackupRecursive(const std::string& descriptor,
                                                          std::vector<std::string>& reportedDirs,
                                                          bool checkSignature) override;
    // Appends the findings stored for the dump, in status text order; an
    // item of an unknown status is logged and skipped, and so is a
    // WRONG-FORMAT item without text.
    void GetStoredStatuses(const std::string& descriptor, std::vector<ValidationResult>& results);
    // The content entries of the descriptor checked against the storage:
    // OK with no files, or CONTENT-ERROR with the files of every broken
    // content directory not yet in reportedDirs (which then holds it).  A
    // content path that would lead outside the dump's directory is never
    // looked at: it is broken content, its files reported by name.
    ValidationResult ValidateDumpContent(const std::string& descriptor, tInfoXmlReader& reader,
                                         std::vector<std::string>& reportedDirs);
    // Whether every name is a non-empty file of dir; a directory proven
    // missing gives false, any other listing failure raises.
    bool ValidateContentFiles(const std::string& dir, const std::vector<std::string>& names);
    // Empty, or one PARTIAL result naming the descriptors (packed: the
    // dump names) of the related dumps missing beside the increment.
    std::list<ValidationResult> ValidateIncrementalBackup(const std::string& descriptor,
                                                          const std::list<std::string>& relatedDumps, bool packed);

    // ---- repository_rotation.cpp: rotation, deletion, disk usage -----------

    void DeleteBackup(const std::string& descriptor, const std::string& ownerGuid) override;
    void DeletePackedBackup(const std::string& archive) override;
    void RotateBackups(const std::string& ownerGuid, const std::string& dumpPath, int maxCount,
                       bool unpacked) override;
    xrbrepo_int64_t GetDumpsDiskUsage(const std::string& objectType, const std::string& objectGuid,
                                      const std::string& ownerGuid, bool skipServerIncluded) override;
    // Deletes the dump (unpacked: a descriptor; else a packed dump) with the
    // increments built on it, or hides it from ownerGuid.
    void DeleteBackupWithIncrements(const std::string& dumpPath, const std::string& ownerGuid, bool unpacked);
    // RepositoryException code 1 unless dumpPath is a stored dump: a listed
    // descriptor whose label is its stamps (unpacked), or a listed archive.
    // A storage that cannot be listed raises its transport failure.
    void CheckDumpIsStored(const std::string& dumpPath, bool unpacked);
    // RepositoryException when archive is a volume of a packed dump other
    // than its first.
    void RefuseLaterVolume(const std::string& archive);
    // The dump, with the later increments of its chain when withIncrements,
    // newest first.
    void DeleteDumpChain(const std::string& dumpPath, const std::string& ownerGuid, bool unpacked,
                         bool withIncrements);

    // ---- repository_volumes.cpp: archive volumes and increments lookup -----

    std::list<std::string> FindIncrementalBackups(const std::string& dir, const std::string& prefix,
                                                  const std::string& baseStamp) override;
    std::list<std::string> FindPackedIncrementalBackups(const std::string& dir, const std::string& baseName,
                                                        const std::string& baseStamp) override;
    std::list<FileInfo> GetDumpVolumes(const std::string& archive) override;
    // The files of dir grouped into archives, each archive followed by its
    // volumes in volume order; every other file is a group of its own.  An
    // unlistable directory is logged and gives no group.
    std::list<ArchiveGroup> GroupDumpVolumes(const std::string& dir);
    // The same grouping of entries already listed.
    static std::list<ArchiveGroup> GroupVolumes(std::list<FileInfo> entries);

    // ---- repository_export.cpp: export to another repository --------------

    void Pack(IRepository& source, const std::string& sourceDir, const std::string& archiveName,
              const PackSettings& settings, std::vector<std::string>* volumeNames,
              std::vector<long>* volumeSizes, bool streamed, const UserInfo& user) override;
    void ExportToRepo(const std::string& dump, IRepository& destination, const std::string& destinationDir,
                      const std::string& fileName, const std::string& fileExtension,
                      CompressionLevel compression, xrbrepo_int64_t splitSize, std::vector<std::string>* names,
                      std::vector<long>* sizes, bool includeIncrements) override;
    void PackedExportToRepo(const std::string& archive, IRepository& destination,
                            const std::string& destinationPath, bool joinVolumes) override;
    void PackedExport(const std::string& archive, const std::string& destinationStorage,
                      const std::string& destinationPassword, bool joinVolumes, bool passive) override;
    // tar output callback of a streamed Pack: digests data and writes it into
    // volumes of the context's split size (archive, archive1, archive2, ...);
    // context is an ArchiveWriteContext.  Returns length, raises on failure
    // (the first failure is kept in the context).
    static size_t CreateArchiveCallback(char* data, size_t length, void* context);

    // ---- repository_import.cpp: import from another repository ------------

    DumpImportResult ImportFromRepo(tRepository& source, const std::string& dumpFile,
                                    const std::string& objectType, const std::string& objectGuid,
                                    bool allowPasswordReset, bool checkSignature, bool force) override;
    std::vector<ValidationResult> CheckImported(const std::string& descriptor,
                                                const std::string& objectType) override;
    // Raises on the first imported path that does not belong to the dump of
    // descriptor.
    void CheckImportedFiles(const std::string& descriptor, const std::vector<std::string>& paths);
    // Stores an empty SIGN-ERROR status for every descriptor among the
    // imported paths (relative to objectDir).
    void MarkUnsignedDump(const std::string& objectDir, const std::vector<std::string>& imported);
    // Waits for the lock that serialises imports into objectDir of this
    // repository across processes; held until the repository is deleted.
    void TakeImportLock(const std::string& objectDir);
    // Undoes what imports killed before their journal ended left in this
    // repository, where the lock of their object directory can be had at
    // once; never waits for a running import.  With waitForCacheSync, a
    // list of mirrored names a killed import rewrote is put back once a
    // sync of the cache that holds it ends (an import does so before it
    // writes into the directory); without it, what cannot be undone at once
    // is left for a later run.
    void RecoverInterruptedImports(bool waitForCacheSync = false);
    // The repository paths (relative to its root, no leading '/') that
    // imports under way, or killed and not yet undone, placed or replaced
    // and have not committed.  Read after what it is compared with was
    // listed: an import records a path before it places it.
    std::set<std::string> UncommittedImportPaths();
    static bool IsUncommittedImport(const std::set<std::string>& uncommitted, const std::string& path);

    // ---- repository_unpack.cpp: unpacking and archive access ---------------

    boost::shared_ptr<TarArchiveMeta> getTarArchiveMeta(const std::vector<std::string>& volumes) override;
    void UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                      const std::string& destinationDir, std::vector<std::string>* extracted,
                      const UnpackSettings& settings) override;
    void UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                      const std::string& destinationDir, const UserInfo& user,
                      std::vector<std::string>* extracted, const UnpackSettings& settings) override;
    void UnpackFileToRepo(const std::string& archive, IRepository& destination, const std::string& destinationDir,
                          std::vector<std::string>* extracted) override;
    void UnpackFileToRepo(const std::string& archive, IRepository& destination, const std::string& destinationDir,
                          const UserInfo& user, std::vector<std::string>* extracted,
                          const UnpackSettings& settings) override;
    void UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir,
                     std::vector<std::string>* extracted, const UnpackSettings& settings) override;
    void UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir, const UserInfo& user,
                     std::vector<std::string>* extracted, const UnpackSettings& settings) override;
    void UnpackFileToDir(const std::string& archive, const std::string& localDir,
                         std::vector<std::string>* extracted) override;
    void UnpackFileToDir(const std::string& archive, const std::string& localDir, const UserInfo& user,
                         std::vector<std::string>* extracted) override;
    std::vector<std::string> GetLocalFiles(const std::vector<std::string>& paths, bool* temporary) override;
    void ForEachArchiveEntry(const std::vector<std::string>& volumes, const ArchiveEntryCallback& callback,
                             const UnpackSettings& settings) override;
    // Extracts the content index of the packed dump archive into outDir.
    void ExtractIndexFromPackedDump(const std::string& archive, const std::string& outDir);

    // ---- repository_children.cpp: child dumps ------------------------------

    std::vector<std::string> GetAllChildBackups(const std::string& descriptor) override;
    std::string GetChildBackup(const std::string& descriptor, const std::string& objectType,
                               const std::string& objectName, const std::string& objectGuid) override;
    // Appends to out what one backup run (prefix and label) stored below dir:
    // matching files (when collectFiles; descriptors unless skipDescriptors,
    // archives unless skipArchives) and, when includeDiscovered, the
    // matching metadata directory of a ".discovered" directory, each named
    // relative to dir under relativeBase.  Subdirectories are searched when
    // recurse, with files collected and descriptors kept; the metadata
    // search is switched on and off level by level (see the source).  A
    // listing failure is logged and counts as an empty directory.  One
    // search enters at most childSearchDirLimit directories, dir included: a
    // storage that holds more (or lists ever more) ends it with a
    // TransportException of kind OtherError that names the limit.
    void FindChildBackups(const std::string& dir, const std::string& prefix, const std::string& label,
                          const std::string& relativeBase, bool includeDiscovered, std::list<FileBaseInfo>& out,
                          bool skipArchives, bool recurse, bool collectFiles, bool skipDescriptors);
    // A large server's dump (thousands of domains, each with its hosting
    // and mailbox directories) enters a few hundred thousand.
    static const size_t kMaxChildSearchDirs = 1000000;
    size_t childSearchDirLimit = kMaxChildSearchDirs;
    // Deletes what the run stored for the dump in dir: with its child dumps
    // and their metadata, or (part of another dump) only its own files
    // except archives, and its metadata directory.  Failures propagate.
    // Completes the deletions in dir that a run which is gone began (see
    // repository/deletion_marker.h): the files of a dump whose descriptor
    // went, the volumes left of a packed dump whose first volume went; the
    // marker of a dump still whole is dropped.  Whether the deletion of the
    // dump named dumpName (a file name in dir) was among those completed.
    bool CompleteStoppedDeletions(const std::string& dir, const std::string& dumpName = std::string());
    void DeleteDumpFiles(const std::string& dir, const std::string& prefix, const std::string& label,
                         bool partOfAnotherDump);

    // ---- repository_selftest.cpp: storage access self-test -----------------

    void CheckAccess() override;
    // Whether a directory or a file is at path; a storage that cannot be
    // asked raises.
    bool IsTakenName(const std::string& path);
    // Removes the self-test probes in the root (names as listed there) that
    // only gone processes of this host claim; whether any went.  Failures
    // are logged.
    bool RemoveAbandonedProbes(const std::vector<std::string>& rootNames);

    // ---- repository_packing.cpp: local packing and conversion --------------

    void PackFromDir(const std::string& localSourceDir, const std::string& destination) override;
    void PackDirToRepo(const std::string& localSource, const std::string& archiveName,
                       const PackSettings& settings, std::vector<std::string>* volumeNames,
                       std::vector<long>* volumeSizes, const std::string& userName,
                       const std::string& userThird) override;
    void ConvertLocalDumpToCurrentPanelVersion(const std::string& dumpPath) override;

private:
    // The steps of ExportToRepo (repository_export.cpp).
    friend class UnpackedDumpExport;

    struct ImportLocksDeleter {
        void operator()(ImportLocks* locks) const;
    };
    // CreateDir (one level) or CreateDirs (recursive), journaled when new.
    void CreateDirJournaled(const std::string& path, bool recursive);
    // The run directory that keeps the started journal of this local
    // repository on disk, made when missing.
    tJournalDir& LocalRunDir();
    // The name PutInfo writes path's text under on a remote storage before
    // it renames it over path: a part file of this process beside it, or
    // path itself where the storage does not rename (or keeps part files
    // it may not remove there).  The first time in a directory, the part
    // files that gone processes left there are removed.
    std::string RemotePassingName(const std::string& path);
    // Writes text as the whole file writePath through one transport
    // stream; failures raise StreamError naming path.
    void WriteInfoStream(const std::string& writePath, const std::string& path, const std::string& text);
    // Drops a stored WRONG-FORMAT from results when the descriptor is newer
    // than its status item, and returns that item's path (the validation
    // that follows replaces it, or removes it); "" when it holds.
    std::string DropOutdatedWrongFormat(const std::string& descriptor, std::vector<ValidationResult>& results);
    // Removes the stale verdict items that no verdict of the check replaced
    // (OperationContext::verdictsReplaced); a storage that keeps one is
    // logged, another failure raises.
    void DeleteStaleVerdicts(const std::set<std::string>& paths);

    // What a listing has read of the directories of the dumps it validates:
    // they share those directories and the listing writes nothing into them
    // but metadata.  Kept for one listing.
    struct ListingReads {
        ContentListings content;                             // content directories
        std::map<std::string, std::list<FileBaseInfo>> dirs; // searched for child dumps
        size_t dirsBytes = 0;                                // about the memory dirs holds
        // The status texts of each listed dump as the listing found them,
        // by descriptor, until its validation takes them (once: what a
        // validation writes is read from the store again).
        std::map<std::string, std::set<std::string>> statuses;
    };
    // What the export's search for one dump's files found of its included
    // dumps: the files of the run below the dump's subdirectories that are
    // no archives, named relative to dir, in the order of the search.  The
    // search for the dump's included dumps looks at the same directories in
    // the same order and keeps just these: while an operation's context
    // names it, GetAllChildBackups of that dump answers from it.
    struct FoundIncluded {
        std::string dir, prefix, label;
        std::vector<std::string> files;
    };
    // The state one operation on this repository (a listing, an export, the
    // checks of an imported dump) shares with the calls it makes on it: each
    // item lives on the stack of the step that made it, and is named here
    // only while that step runs.
    struct OperationContext {
        ListingReads* listingReads = nullptr;           // a listing's reads
        size_t* childSearchEntered = nullptr;           // the running child search's directories
        const FoundIncluded* foundIncluded = nullptr;   // an export's search, for the dump's checks
        // The checks of an imported dump: the dumps whose verdicts are
        // stored (null: every dump's).
        const std::set<std::string>* verdictsStoredFor = nullptr;
        // The check of an imported dump: the status items it judges anew.
        // They are read as absent, replaced in one step by the verdicts
        // stored under their names, and the others removed after, so that
        // no reader beside the check meets a verdict removed and written
        // again.  Repository paths without a leading '/'.
        std::set<std::string>* verdictsReplaced = nullptr;
    };
    // The running operation's context, made by the outermost OperationScope;
    // null between operations.
    OperationContext* operation = nullptr;
    // The context of the operation that runs: the enclosing one, or one of
    // its own while it lives.
    class OperationScope {
    public:
        explicit OperationScope(tRepository& repository) : repository(repository), own(!repository.operation)
        {
            if (own)
                repository.operation = &made;
        }
        ~OperationScope()
        {
            if (own)
                repository.operation = nullptr;
        }
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

        OperationContext& context() { return *repository.operation; }

    private:
        tRepository& repository;
        const bool own;
        OperationContext made;
    };
    // The running listing's reads; null when no listing runs.
    ListingReads* SharedReads() const { return operation ? operation->listingReads : nullptr; }
    // Makes the listing's reads while it lives (a listing, the checks of an
    // imported dump), unless an enclosing scope made them.
    class ListingReadsScope {
    public:
        explicit ListingReadsScope(tRepository& repository) : scope(repository)
        {
            if (!scope.context().listingReads) {
                own.reset(new ListingReads());
                scope.context().listingReads = own.get();
            }
        }
        ~ListingReadsScope()
        {
            if (own)
                scope.context().listingReads = nullptr;
        }
        ListingReadsScope(const ListingReadsScope&) = delete;
        ListingReadsScope& operator=(const ListingReadsScope&) = delete;

    private:
        OperationScope scope;
        std::unique_ptr<ListingReads> own;
    };
    // Open ChangingReadsScopes.
    int changingReads = 0;
    // The entries of dir (none when it is not there): while a listing runs,
    // read once for all its dumps, else into own.  A failed listing raises.
    const std::list<FileBaseInfo>& ReadDirOnce(const std::string& dir, std::list<FileBaseInfo>& own);
    // Whether dir holds a descriptor file of the backup run (prefix and
    // label); a directory that cannot be listed holds none (logged).
    bool HoldsDescriptorOfRun(const std::string& dir, const std::string& prefix, const std::string& label);

    tRepositoryTransport* transport;
    tFilesTransaction* transaction;
    DiscoveredManager* discovered;
    std::string logName;
    bool errorReports;
    std::string operationName;
    tRepository* mirrorSource = nullptr;
    std::unique_ptr<ImportLocks, ImportLocksDeleter> importLocks;
    // Directories of a remote storage that PutInfo looked in for part files
    // of gone processes, and those of them where the storage kept some.
    std::set<std::string> passingDirsLooked;
    std::set<std::string> passingDirsKeepingParts;
    // The descriptors of the dumps each import into this repository brought
    // (the imported dump and those new with it), by the imported descriptor.
    std::map<std::string, std::set<std::string>> broughtDumps;
};

// ---- repository.cpp: factories (the caller owns the result) ----------------

// A repository on the storage string without its credentials, logged in as
// the string's user with password; a string with ambiguous credentials is
// refused without being shown.
tRepository* CreateRepository(const StorageString& storage, const std::string& password, bool passive);
// A repository on a local directory (the transport is still chosen from the
// text), no credentials.
tRepository* CreateLocalRepository(const std::string& directory);
// A repository on the configured dumps directory ("DUMP_D").
tRepository* CreateDefaultLocalRepository();

// Sets info's name to the last component of descriptor and its full name to
// descriptor.
void SetBackupInfoPath(const std::string& descriptor, BackupInfo& info);

// ---- repository_base_search.cpp: incremental base search --------------------

// The dump on which the next incremental backup of an object can build: the
// newest dump of the object (unpacked descriptors in its object directories
// when structured, else packed dumps at the repository root) that is a full,
// content-bearing dump of version 12.1 or later with a clean status and, for
// an increment, every related dump still present.  The newest full dump with
// a bad status, or an increment missing a related dump, ends the search.
// Returns whether a base was found; only then is *out filled.  Reasons to pass
// a candidate over are logged at debug level; repository failures propagate.
bool FindIncrementalBase(tRepository& repository, const std::string& prefix, const std::string& objectType,
                         const std::string& objectName, const std::string& objectGuid, bool structured,
                         BackupInfo* out);
// The directory of a repository path: the text before its last '/' ("" when
// it has none).
std::string GetParentPath(const std::string& path);

// ---- repository_info.cpp: values of one descriptor -------------------------

// What a dump descriptor says of the dump.
struct BackupProperties {
    std::string description;
    std::string verificationString;
    std::string encryptionType;
    std::string dumpOriginalVersion;
    std::string dumpFormat;
    std::string contentIncluded;
    std::list<std::string> relatedDumps;
    std::string objectName;
};

// Reads the descriptor through transport; reader failures propagate.
void ReadBackupProperties(tRepositoryTransport& transport, const std::string& descriptor,
                          BackupProperties& properties);
// Copies the properties into info, computes its increment base, and names
// a server dump's object "admin".
void ApplyBackupProperties(const BackupProperties& properties, BackupInfo& info);
// Incremental flag and increment base full name from the full name's stamps
// and the first related dump: the full dump, or the increment it follows.
void ComputeIncrementBase(BackupInfo& info);
// Creation date text: stamp 2 of path, else its stamp 1, else "0000000000".
void SetBackupInfoDate(BackupInfo& info, const std::string& path);
// GetBackupInfo (no signature check) with the descriptor's prefix and level.
BackupInfoEx GetBackupInfoEx(tRepository& repository, const std::string& descriptor);

// ---- repository_listing.cpp -------------------------------------------------

// Orders by effective stamp (stamp 2, else stamp 1, as text); stamps are
// taken from the full name when the info has none.
bool CompareByEffectiveStamp(const BackupInfo& a, const BackupInfo& b);
// ---- repository_export.cpp: streamed archives and the re-encryption tool --

// The state of one streamed archive, on the stack of tRepository::Pack; the
// context of CreateArchiveCallback and of the pack's chunk writer.
struct ArchiveWriteContext {
    tRepository* repository = nullptr; // the destination; its GetTransport() receives the bytes
    std::string archiveName;           // first volume, relative to the repository root
    xrbrepo_int64_t splitSize = -1;    // below 1: one volume
    // The first framework exception raised while digesting or writing the
    // archive, with its own type (a transport failure stays one); it wins
    // over what the archiver raises after it.
    std::exception_ptr firstFailure;
    std::vector<std::string> volumeNames; // opened so far, in order
    std::vector<long> volumeSizes;        // archive bytes written into each
    Digest digest;                        // every archive byte, in order
};

// Writes the re-encryption map file: root "dump-files" with the attribute
// "source-directory" = sourceDir and one "file" element per path of paths
// that ends in ".xml" (paths relative to sourceDir); saved atomically.
void WriteDumpFilesMap(const std::string& mapFile, const std::vector<std::string>& paths,
                       const std::string& sourceDir);
// The re-encryption tool "dumpcloak" under the product root's admin/sbin;
// the caller adds the arguments.
tLogExecCmd MakeBackupEncryptCmd();

} // namespace orlax
