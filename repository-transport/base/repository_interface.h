// IRepository: the one way the rest of the program reaches dumps.  A
// repository is a tree of dumps on one storage (a local directory or an
// FTP/FTPS directory); its only implementation is tRepository.
//
// The operations keep a fixed order; each one's contract is stated beside its
// declaration, and tRepository's sources are split by concern (file
// operations, metadata, listing, validation, archives, export, import, ...).
// Paths are relative to the repository root unless an operation says
// otherwise.
#pragma once

#include "commons/backup_info.h"
#include "repository-transport/transport/transport.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <string>
#include <vector>

namespace orlax {

class UserInfo;
class tRepository;
class TarArchiveMeta;
class ArchiveSettings;
class PackSettings;
class UnpackSettings;
struct ArchiveEntryProps;
struct DumpImportResult;
class DiscoveredProps;

// The volumes of one archive, first volume first.
typedef std::list<FileInfo> ArchiveGroup;

// Called once per archive member by ForEachArchiveEntry.
typedef boost::function<void(const ArchiveEntryProps&)> ArchiveEntryCallback;

// Compression asked of an export; the archive is always written as plain tar.
typedef int CompressionLevel;

class IRepository {
public:
    // Raised when a repository file cannot be opened, read, written or reached.
    static const char* StreamError(bool name);
    // Raised by Get when copying a repository file into a local file fails.
    static const char* StreamPipeError(bool name);
    // Raised by the tar listing and extraction functions.
    static const char* ArchiverError(bool name);

    virtual ~IRepository() {}

    // 1. From now on validation reports descriptors it cannot process.
    virtual void EnableErrorReports() = 0;
    // 2. The transport's root without credentials.
    virtual const std::string& GetUrl() = 0;
    // 3. The whole content of a repository file.
    virtual std::string GetInfo(const std::string& path) = 0;
    // 4. Creates or replaces a repository file holding exactly text; journaled.
    virtual void PutInfo(const std::string& path, const std::string& text) = 0;
    // 5. Copies a repository file into a local file.
    virtual void Get(const std::string& path, const std::string& localPath) = 0;
    // 6. Copies a local file into the repository; journaled.
    virtual void Put(const std::string& localPath, const std::string& path) = 0;
    // 7. Creates one directory level; journaled.
    virtual void CreateDir(const std::string& path) = 0;
    // 8. Deletes a directory with everything in it.
    virtual void DeleteDir(const std::string& path) = 0;
    // 9. The name of the panel object a dump belongs to.
    virtual std::string GetObjectName(const std::string& descriptor) = 0;
    // 10. "domain", "client", "reseller" or "" from the descriptor's directory.
    virtual std::string GetObjectTypeByPath(const std::string& descriptor) = 0;
    // 11. Descriptors of every dump included in the dump, recursively.
    virtual std::vector<std::string> GetAllChildBackups(const std::string& descriptor) = 0;
    // 12. Descriptor of the included dump of one object.
    virtual std::string GetChildBackup(const std::string& descriptor, const std::string& objectType,
                                       const std::string& objectName, const std::string& objectGuid) = 0;
    // 13. Staged access self-test of the storage.
    virtual void CheckAccess() = 0;
    // 14. Parts joined with the transport's separator.
    virtual std::string JoinPath(const std::list<std::string>& parts) = 0;
    // 15. Deletes an unpacked dump, or hides it from one owner.
    virtual void DeleteBackup(const std::string& descriptor, const std::string& ownerGuid) = 0;
    // 16. Deletes every volume of a packed dump.
    virtual void DeletePackedBackup(const std::string& archive) = 0;
    // 17. Deletes the oldest full dumps (with increments) of the rotated
    // dump's object while more than maxCount remain.
    virtual void RotateBackups(const std::string& ownerGuid, const std::string& dumpPath, int maxCount,
                               bool unpacked) = 0;
    // 18. Summed size of an object's dumps.
    virtual xrbrepo_int64_t GetDumpsDiskUsage(const std::string& objectType, const std::string& objectGuid,
                                              const std::string& ownerGuid, bool skipServerIncluded) = 0;
    // 19. Writes a dump's props file and its GUID index entry.
    virtual void CreateDiscovered(const std::string& dir, const std::string& dumpName,
                                  const DiscoveredProps& props) = 0;
    // 20. The listing of an archive.
    virtual boost::shared_ptr<TarArchiveMeta> getTarArchiveMeta(const std::vector<std::string>& volumes) = 0;
    // 21, 22. Extracts an archive into another repository.
    virtual void UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                              const std::string& destinationDir, std::vector<std::string>* extracted,
                              const UnpackSettings& settings) = 0;
    virtual void UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                              const std::string& destinationDir, const UserInfo& user,
                              std::vector<std::string>* extracted, const UnpackSettings& settings) = 0;
    // 23, 24. Extracts a one-file archive into another repository.
    virtual void UnpackFileToRepo(const std::string& archive, IRepository& destination,
                                  const std::string& destinationDir, std::vector<std::string>* extracted) = 0;
    virtual void UnpackFileToRepo(const std::string& archive, IRepository& destination,
                                  const std::string& destinationDir, const UserInfo& user,
                                  std::vector<std::string>* extracted, const UnpackSettings& settings) = 0;
    // 25, 26. Extracts an archive into a local directory.
    virtual void UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir,
                             std::vector<std::string>* extracted, const UnpackSettings& settings) = 0;
    virtual void UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir,
                             const UserInfo& user, std::vector<std::string>* extracted,
                             const UnpackSettings& settings) = 0;
    // 27, 28. Extracts a one-file archive into a local directory.
    virtual void UnpackFileToDir(const std::string& archive, const std::string& localDir,
                                 std::vector<std::string>* extracted) = 0;
    virtual void UnpackFileToDir(const std::string& archive, const std::string& localDir, const UserInfo& user,
                                 std::vector<std::string>* extracted) = 0;
    // 29. Packs a local directory into one archive in this repository.
    virtual void PackFromDir(const std::string& localSourceDir, const std::string& destination) = 0;
    // 30. Pack from a local directory, run as the given user.
    virtual void PackDirToRepo(const std::string& localSource, const std::string& archiveName,
                               const PackSettings& settings, std::vector<std::string>* volumeNames,
                               std::vector<long>* volumeSizes, const std::string& userName,
                               const std::string& userThird) = 0;
    // 31. Local copies of repository files; *temporary tells whether they
    // are downloaded copies.
    virtual std::vector<std::string> GetLocalFiles(const std::vector<std::string>& paths, bool* temporary) = 0;
    // 32. Creates an archive, optionally split, in this repository from a
    // directory of source (streamed: digested and signed).
    virtual void Pack(IRepository& source, const std::string& sourceDir, const std::string& archiveName,
                      const PackSettings& settings, std::vector<std::string>* volumeNames,
                      std::vector<long>* volumeSizes, bool streamed, const UserInfo& user) = 0;
    // 33. Calls the callback once per archive member.
    virtual void ForEachArchiveEntry(const std::vector<std::string>& volumes, const ArchiveEntryCallback& callback,
                                     const UnpackSettings& settings) = 0;
    // 34. Converts a dump of an older panel version in place.
    virtual void ConvertLocalDumpToCurrentPanelVersion(const std::string& dumpPath) = 0;
    // 35. Imports a packed dump from another repository.
    virtual DumpImportResult ImportFromRepo(tRepository& source, const std::string& dumpFile,
                                            const std::string& objectType, const std::string& objectGuid,
                                            bool allowPasswordReset, bool checkSignature, bool force) = 0;
    // 36. Exports a dump as one packed, signed file.
    virtual void ExportToRepo(const std::string& dump, IRepository& destination, const std::string& destinationDir,
                              const std::string& fileName, const std::string& fileExtension,
                              CompressionLevel compression, xrbrepo_int64_t splitSize,
                              std::vector<std::string>* names, std::vector<long>* sizes,
                              bool includeIncrements) = 0;
    // 37. Copies a packed dump to another repository.
    virtual void PackedExportToRepo(const std::string& archive, IRepository& destination,
                                    const std::string& destinationPath, bool joinVolumes) = 0;
    // 38. PackedExportToRepo to a repository opened by storage string, in
    // FTP passive mode when passive is set.
    virtual void PackedExport(const std::string& archive, const std::string& destinationStorage,
                              const std::string& destinationPassword, bool joinVolumes, bool passive) = 0;
    // 39. The unpacked dumps of an object.
    virtual std::list<BackupInfo> ListBackups(const std::string& objectType, const std::string& objectGuid,
                                              const std::string& objectName, bool lightweight) = 0;
    // 40. The packed dumps in a directory that fit the object.
    virtual std::list<BackupInfo> ListPackedBackups(const std::string& dir, const std::string& namePattern,
                                                    bool lightweight, const std::string& objectType,
                                                    const std::string& objectName, const std::string& objectGuid,
                                                    uint64_t* skippedFiles) = 0;
    // 41. Descriptors of the increments of a full dump.
    virtual std::list<std::string> FindIncrementalBackups(const std::string& dir, const std::string& prefix,
                                                          const std::string& baseStamp) = 0;
    // 42. The same for packed dumps, told by their whole name before the
    // stamps (GetDumpBaseName), which other objects' dumps do not share.
    virtual std::list<std::string> FindPackedIncrementalBackups(const std::string& dir, const std::string& baseName,
                                                                const std::string& baseStamp) = 0;
    // 43. Checks and validates a dump just imported.
    virtual std::vector<ValidationResult> CheckImported(const std::string& descriptor,
                                                        const std::string& objectType) = 0;
    // 44. Properties and status of an unpacked dump.
    virtual BackupInfo GetBackupInfo(const std::string& descriptor, bool checkSignature) = 0;
    // 45. Properties and status of a packed dump.
    virtual BackupInfo GetPackedBackupInfo(const std::string& archive, bool lightweight, bool headerNotRead) = 0;
    // 46. Validates one dump and stores its failures.
    virtual void ValidateBackupNonRecursive(const std::string& descriptor, std::vector<std::string>& reportedDirs,
                                            bool checkSignature, std::vector<ValidationResult>& results) = 0;
    // 47. Validates a dump and its included dumps.
    virtual std::vector<ValidationResult> ValidateBackup(const std::string& descriptor, bool checkSignature) = 0;
    // 48. Stored statuses, else validation of the dump and its included dumps.
    virtual std::vector<ValidationResult> ValidateBackupRecursive(const std::string& descriptor,
                                                                  std::vector<std::string>& reportedDirs,
                                                                  bool checkSignature) = 0;
    // 49-52. The file journal.
    virtual void BeginTransaction() = 0;
    virtual void CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;
    virtual bool IsTransactionStarted() = 0;
    // 53. Journals files created by other means.
    virtual void RegisterFiles(const std::string& prefix, const std::vector<std::string>& files) = 0;
    // 54. The volumes of a possibly split archive.
    virtual void GetFileParts(const std::string& archive, std::vector<std::string>& volumes) = 0;
    // 55. A local path holding the repository file.
    virtual std::string GetLocalFile(const std::string& path) = 0;
    // 56. The transport's local working directory.
    virtual const std::string& GetLocalWorkDir() = 0;
    // 57. The dump's directory in the metadata store.
    virtual std::string GetDiscoveredPath(const std::string& descriptor) = 0;
    // 58. The repository's transport.
    virtual tRepositoryTransport& GetTransport() = 0;
    // 59. The volumes of a packed dump found in its directory.
    virtual std::list<FileInfo> GetDumpVolumes(const std::string& archive) = 0;
};

} // namespace orlax
