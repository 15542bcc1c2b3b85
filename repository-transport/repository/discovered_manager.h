// The per-dump metadata store: small text files in ".discovered" directories
// beside the dumps, read and written through the owning repository.
//
//   <D>/.discovered/<N>/props            the dump's properties, one line each
//   <D>/.discovered/<N>/status_<S>       a status validation stored
//   <D>/.discovered/<N>/dumpresult_<V>   the creating process's result text
//   <D>/.discovered/<N>/dump_part, GUID_<g>, objectid_<o>   older items, read
//   .discovered/<GUID>_<objectid>        GUID index entry at the root
//   <O>/.discovered/modification_time    marker of an object directory
//
// where <D>/<N>.xml is a descriptor.  An item file name is a key, '_' and a
// value.  The props file holds its lines sorted byte-wise, joined by '\n',
// without a final line end.
#pragma once

#include "commons/backup_info.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orlax {

class IRepository;
class tRepository;

// Key texts of the store (the directory name is kDiscoveredDirName).
extern const std::string kKeyGuid;              // "GUID"
extern const std::string kKeyObjectId;          // "objectid"
extern const std::string kKeyOwner;             // "owner"
extern const std::string kKeyOwnerType;         // "ownertype"
extern const std::string kKeySize;              // "size"
extern const std::string kKeyStatus;            // "status"
extern const std::string kKeyIgnoredByUser;     // "ignored_by_user"
extern const std::string kKeyDump;              // "dump"
extern const std::string kKeyModificationTime;  // "modification_time"
extern const std::string kKeyProps;             // "props"
extern const std::string kKeyDumpResult;        // "dumpresult"

// The GUID of an index entry that belongs to no real object.
extern const std::string kNullGuid; // "0000-0000-0000-0000"

// A dump's stored properties.
class DiscoveredProps {
public:
    std::string owner;
    std::string ownertype;
    std::string GUID;
    std::string objectid;
    int64_t size = 0;
    bool full = false;
    std::set<std::string> ignoredByUser;
};

// The properties with the stored status texts and the dump result value.
class DiscoveredItems {
public:
    DiscoveredProps props;
    std::set<std::string> statuses;
    std::string dumpResult;
};

// One valid GUID index entry.
struct IndexItem {
    std::string objectId;
    std::string guid;
};

// The most of a status or result item's text that is read and shown: the
// errors and warnings of a backup of thousands of objects take a few MiB.
constexpr std::size_t kMaxItemTextBytes = 16 * 1024 * 1024;

class DiscoveredManager {
public:
    // repository is not owned; logName is the repository's log name.
    DiscoveredManager(IRepository& repository, const std::string& logName);

    // ---- naming
    // The descriptor's last component without a final ".xml".
    std::string GetDiscoveredName(const std::string& descriptor) const;
    // Whether name ends with "info_" + label.
    static bool HasInfoLabel(const std::string& name, const std::string& label);
    // Whether path is <x>/.discovered/<name>/<key>[_<value>] ('\' read as
    // '/'); fills name, key and value.
    static bool SplitDiscoveredPath(const std::string& path, std::string& name, std::string& key,
                                    std::string& value);
    // Splits an item path at ".discovered" and key: dirPart is the path up to
    // the item file, value what follows key + "_" ("" for "props").
    bool SplitItemPath(const std::string& path, const std::string& key, std::string& dirPart,
                       std::string& value) const;

    // ---- reading
    DiscoveredItems GetDiscoveredItems(const std::string& descriptor);
    std::vector<std::string> GetDiscoveredFiles(const std::string& descriptor);
    // Reads props and item names of <dir>/.discovered/<name>.  No props file
    // and no dump item read as a full dump; a props file that exists but
    // cannot be read raises.
    DiscoveredItems ReadItems(const std::string& dir, const std::string& name);
    std::vector<std::string> ListItemFiles(const std::string& dir, const std::string& name, bool fullPaths);
    // The text of the dump's item <key>_<value>, read as a file of the dump's
    // own: one that is no regular file (a symbolic link included) raises
    // RepositoryException code 0, and of a larger one only the first
    // kMaxItemTextBytes are read (logged).
    std::string ReadItemText(const std::string& descriptor, const std::string& key, const std::string& value);
    std::string ReadStatusText(const std::string& descriptor, const std::string& status);
    // "" when the item is missing or unreadable (the latter logged).
    std::string ReadDumpResult(const std::string& descriptor, const std::string& value);
    // The lines of a props file; a missing file gives an empty set, an
    // unreadable one raises.
    std::set<std::string> ReadProps(const std::string& propsPath);

    // ---- writing (journaled through the repository)
    void WriteProps(const std::string& dir, const std::string& name, const DiscoveredProps& props);
    void WriteLineSet(const std::string& path, const std::set<std::string>& lines);
    void SetIgnoredByUser(const std::string& descriptor, const std::string& ownerGuid);
    void MarkDumpFull(const std::string& descriptor);
    void CreateItem(const std::string& dir, const std::string& name, const std::string& key,
                    const std::string& value, const std::string& text);
    void CreateDumpItem(const std::string& descriptor, const std::string& key, const std::string& value,
                        const std::string& text);
    void AddStatusItem(const std::string& descriptor, const std::string& status, const std::string& message);
    void CreateDiscovered(const std::string& dir, const std::string& name, const DiscoveredProps& props);

    // ---- GUID index
    // Creates the empty entry file .discovered/<entry> when missing.  The
    // GUID and object id parts must each be one safe path component.
    void CreateRepositoryIndex(const std::string& entry);
    void CreateRepositoryIndexFromImported(const std::string& dir, const std::vector<std::string>& imported);
    // The GUID index entries CreateRepositoryIndexFromImported makes, without
    // making them.
    std::vector<std::string> IndexEntriesFromImported(const std::string& dir,
                                                      const std::vector<std::string>& imported);
    std::list<IndexItem> ReadIndexItems();
    std::vector<std::string> GetDiscoveredNames(const std::string& guid, const std::string& objectName,
                                                const std::string& objectType, bool* cut);

    // ---- lookups by prefix and label
    bool SearchDiscovered(const std::string& dir, const std::string& prefix, const std::string& label,
                          const std::string& base, std::string& result);
    void ListDumpItemPaths(const std::string& dir, const std::string& prefix, const std::string& label,
                           const std::string& base, std::vector<std::string>& out);

    // ---- import checks
    static bool IsTypeCovered(const std::string& dumpType, const std::string& objectType);
    // ImportException code 2 when objectType does not cover dumpType.
    static void CheckObjectType(const std::string& dumpType, const std::string& objectType);
    // With replacedLater, a stale status item is not removed but added
    // there, for the check to replace it (or remove it) once it has judged.
    bool CheckImportedPathAndClearStatus(const std::string& path, const std::string& prefix,
                                         const std::string& label, std::set<std::string>* replacedLater = nullptr);

    // Whether stored results call for a new validation: none, or a single
    // SIGN-ERROR.
    static bool NeedsValidation(const std::vector<ValidationResult>& stored);
    // The same for the status items' values a listing read.
    static bool StatusesNeedValidation(const std::set<std::string>& storedStatuses);

private:
    std::string Join(const std::string& a, const std::string& b) const;
    std::string Join(const std::string& a, const std::string& b, const std::string& c) const;
    std::string Join(const std::string& a, const std::string& b, const std::string& c,
                     const std::string& d) const;
    std::string DescriptorDir(const std::string& descriptor) const;
    void CreateDirIfMissing(const std::string& path);
    // ReadProps; with missingIsEmpty false a missing file raises as well.
    std::set<std::string> ReadPropsFile(const std::string& propsPath, bool missingIsEmpty);

    IRepository& repository;
    std::string logName;
};

// The marker of an object directory: <objectDir>/.discovered/modification_time.
std::string ModificationMarkerPath(IRepository& repository, const std::string& objectDir);
void SetModificationTime(IRepository& repository, const std::string& objectDir, const std::string& text);
std::string GetModificationTime(IRepository& repository, const std::string& objectDir);
// A local time in the marker's text form, e.g. "2012-Jan-05 13:07:42".
std::string ModificationTimeText(std::time_t time);

} // namespace orlax
