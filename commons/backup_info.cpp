/*
 * Turns a backup's record into the ordered name and value pairs of its XML, either for a dump
 * element or for the dump-info of a packed header. One static table drives both forms: each row
 * holds the name for either form, the rule for its presence in the dump element, and a function
 * that reads the value. The dump element takes the rows in table order, filtered by that rule; the
 * header takes the rows that have a header name, sorted by their place. The file also holds the
 * small members that start a record's validation results and collect file names in them.
 */
#include "commons/backup_info.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>

namespace orlax {

void ValidationResult::AppendFiles(const std::string& directory, const std::vector<std::string>& names)
{
    // With no directory the names go in unchanged; otherwise each is joined to it, so "a.tgz"
    // under "d" becomes "d/a.tgz". Either way they are added after the files already there.
    if (directory.empty()) {
        files.insert(files.end(), names.begin(), names.end());
        return;
    }
    files.reserve(files.size() + names.size());
    for (const std::string& name : names)
        files.push_back((boost::filesystem::path(directory) / name).string());
}

// A new record starts with one OK result that has no files, so the list is not empty before a
// check has added to it.
BackupInfo::BackupInfo() { validationResults.emplace_back(BackupStatus::OK, std::vector<std::string>(), ""); }

BackupInfo::~BackupInfo() = default;

BackupInfoEx::~BackupInfoEx() = default;

namespace {

std::string trueOrFalse(bool value) { return value ? "true" : "false"; }

// The cast throws std::bad_cast for a plain BackupInfo. The rows that use it are marked Placed,
// which inDumpElement lets through only after the same cast succeeds, and they have no header
// name, so the header skips them.
const BackupInfoEx& placed(const BackupInfo& info) { return dynamic_cast<const BackupInfoEx&>(info); }

// When an attribute is in the dump element.
enum class InDump { Always, Full, Increment, Placed, Never };

struct Attribute {
    // Null only in rows marked Never, which are not put in the dump element.
    const char* dumpName;   // in the dump element
    InDump inDump;
    const char* headerName; // in the header's dump-info; null when not there
    // Must differ between header rows, as the sort does not keep the order of equal places.
    int headerPlace;        // its place there, from 1
    std::string (*value)(const BackupInfo&);
};

// In the dump element's order; headerPlace gives the header's.  Both orders
// are as the panel and the stored headers have them.
const Attribute kAttributes[] = {
    {"name", InDump::Always, "name", 1, [](const BackupInfo& i) { return i.name; }},
    {"fullname", InDump::Always, "fullname", 2, [](const BackupInfo& i) { return i.fullName; }},
    {"creation-date", InDump::Always, "creation-date", 4, [](const BackupInfo& i) { return i.GetCreationDate(); }},
    {"size", InDump::Always, "size", 6, [](const BackupInfo& i) { return std::to_string(i.size); }},
    {"isFull", InDump::Full, "isFull", 3, [](const BackupInfo& i) { return trueOrFalse(i.isFull); }},
    {"description", InDump::Full, "description", 5, [](const BackupInfo& i) { return i.description; }},
    {"owner-guid", InDump::Full, "owner-guid", 8, [](const BackupInfo& i) { return i.ownerGuid; }},
    {"owner-type", InDump::Full, "owner-type", 9, [](const BackupInfo& i) { return i.ownerType; }},
    {"verification-string", InDump::Full, "verification-string", 10,
     [](const BackupInfo& i) { return i.verificationString; }},
    {"encryption-type", InDump::Full, "encryption-type", 11, [](const BackupInfo& i) { return i.encryptionType; }},
    {"dump-original-version", InDump::Full, "dump-original-version", 12,
     [](const BackupInfo& i) { return i.dumpOriginalVersion; }},
    {"dump-format", InDump::Full, "dump-format", 13, [](const BackupInfo& i) { return i.dumpFormat; }},
    {"content-included", InDump::Full, "content-included", 14, [](const BackupInfo& i) { return i.contentIncluded; }},
    {"increment-base", InDump::Increment, "full-dump-ts", 16, [](const BackupInfo& i) { return i.firstStamp; }},
    {"increment-base-fullname", InDump::Increment, "full-dump-full-name", 15,
     [](const BackupInfo& i) { return i.incrementBaseFullName; }},
    {"prefix", InDump::Placed, nullptr, 0, [](const BackupInfo& i) { return placed(i).GetPrefix(); }},
    {"level", InDump::Placed, nullptr, 0, [](const BackupInfo& i) { return placed(i).GetLevel(); }},
    {nullptr, InDump::Never, "guid", 7, [](const BackupInfo& i) { return i.objectGuid; }},
    {nullptr, InDump::Never, "is-increment", 17, [](const BackupInfo& i) { return trueOrFalse(i.isIncremental); }},
    {nullptr, InDump::Never, "object-name", 18, [](const BackupInfo& i) { return i.objectName; }},
};

bool inDumpElement(const Attribute& attribute, const BackupInfo& info, bool brief)
{
    switch (attribute.inDump) {
    case InDump::Always:
        return true;
    case InDump::Full:
        return !brief;
    case InDump::Increment:
        // Brief does not matter here: an incremental backup keeps its base attributes in the short
        // form too.
        return info.isIncremental;
    case InDump::Placed:
        return dynamic_cast<const BackupInfoEx*>(&info) != nullptr;
    case InDump::Never:
        break;
    }
    return false;
}

// The rows of the header, in its order.
std::vector<const Attribute*> headerRows()
{
    std::vector<const Attribute*> rows;
    for (const Attribute& attribute : kAttributes)
        if (attribute.headerName)
            rows.push_back(&attribute);
    std::sort(rows.begin(), rows.end(),
              [](const Attribute* a, const Attribute* b) { return a->headerPlace < b->headerPlace; });
    return rows;
}

} // namespace

std::vector<std::pair<const char*, std::string>> BackupInfoAttributes(const BackupInfo& info, BackupInfoXml form)
{
    std::vector<std::pair<const char*, std::string>> attributes;
    if (form == BackupInfoXml::PackedHeader) {
        // Built once, on the first call; the pointers stay valid because the table is static.
        // Header rows are not filtered, so a full backup also gets "full-dump-ts" and
        // "is-increment", the latter as "false".
        static const std::vector<const Attribute*> rows = headerRows();
        for (const Attribute* row : rows)
            attributes.emplace_back(row->headerName, row->value(info));
        return attributes;
    }
    const bool brief = form == BackupInfoXml::BriefDumpElement;
    for (const Attribute& attribute : kAttributes)
        if (inDumpElement(attribute, info, brief))
            attributes.emplace_back(attribute.dumpName, attribute.value(info));
    return attributes;
}

} // namespace orlax
