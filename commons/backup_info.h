// What the system knows about one dump: its descriptor (BackupInfo), the same
// with its place in the repository (BackupInfoEx), and the findings about its
// state (ValidationResult).
#pragma once

#include "commons/creation_date.h"
#include "commons/file_info.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orlax {

// The state of a dump; the texts are those of backup_status.h.
enum class BackupStatus : int {
    OK = 0,
    WRONG_FORMAT = 1,
    SIGN_ERROR = 2,
    CONTENT_ERROR = 3,
    PARTIAL = 4
};

struct ValidationResult {
    ValidationResult(BackupStatus status, const std::vector<std::string>& files, const std::string& message)
        : status(status), files(files), message(message) {}

    // Appends directory/name for each name (names unchanged when directory is empty).
    void AppendFiles(const std::string& directory, const std::vector<std::string>& names);

    BackupStatus status;
    std::vector<std::string> files;
    // For a failed signature check the descriptor's path; for a stored status
    // the descriptor's path, ": " and the stored text.
    std::string message;
};

class BackupInfo : public CreationDateMixin {
public:
    // Every field empty, false or 0, and one OK validation result.
    BackupInfo();
    BackupInfo(const BackupInfo&) = default;
    BackupInfo& operator=(const BackupInfo&) = default;
    // A moved-from dump holds no validation result: it is only destroyed
    // or assigned to.
    BackupInfo(BackupInfo&&) = default;
    BackupInfo& operator=(BackupInfo&&) = default;
    virtual ~BackupInfo();

    // The ordering key of dump lists (plain byte order).
    std::string GetFullName() const { return fullName; }

    std::string name;               // descriptor file name
    std::string fullName;           // descriptor path as the repository names it
    std::string fullName2;          // set only from a packed-dump header; read by nothing
    bool isFull = false;
    std::string description;
    int64_t size = 0;
    std::string ownerGuid;
    std::string ownerType;
    std::string objectGuid;
    std::string objectId;
    std::string objectName;         // "admin" for a server dump
    std::string objectType;         // "server", "reseller", "client" or "domain"
    std::string verificationString;
    std::string encryptionType;
    std::string dumpOriginalVersion;
    std::string dumpFormat;
    std::string contentIncluded;
    std::vector<ValidationResult> validationResults; // sound when every entry is OK
    std::set<std::string> ignoredByUsers;
    std::list<FileInfo> volumes;
    std::string firstStamp;         // stamp of the full dump an increment is based on
    std::string incrementBaseFullName;
    std::string secondStamp;        // the increment's own stamp; "" for a full dump
    bool isIncremental = false;
    std::list<std::string> relatedDumps; // XML fragments
    std::string dumpResult;
    std::string processStatus;
};

class BackupInfoEx : public BackupInfo {
public:
    explicit BackupInfoEx(const BackupInfo& info) : BackupInfo(info) {}
    BackupInfoEx(const BackupInfoEx&) = default;
    BackupInfoEx& operator=(const BackupInfoEx&) = default;
    BackupInfoEx(BackupInfoEx&&) = default;
    BackupInfoEx& operator=(BackupInfoEx&&) = default;
    ~BackupInfoEx() override;

    std::string GetPrefix() const { return prefix; }
    std::string GetLevel() const { return level; }
    void SetPrefix(const std::string& value) { prefix = value; }
    void SetLevel(const std::string& value) { level = value; }

private:
    std::string prefix; // descriptor file name up to its first '_'
    std::string level;  // "resellers", "clients", "domains", or "" at the root
    std::vector<std::string> extra;
};

// The two XML forms a dump's descriptor is written in, each with its own
// attribute names and order: the "dump" element of the result documents the
// panel parses (brief: without the descriptor's details), and the
// "dump-info" element of a packed dump's header, which stored dumps keep.
enum class BackupInfoXml { DumpElement, BriefDumpElement, PackedHeader };

// The attributes of info in that form, as name and value, in its order.
// The dump element adds the increment's base for an increment and the
// prefix and level of a BackupInfoEx.
std::vector<std::pair<const char*, std::string>> BackupInfoAttributes(const BackupInfo& info, BackupInfoXml form);

} // namespace orlax
