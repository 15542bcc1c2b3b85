// What the commands print as their result: the XML documents that describe
// dumps ("dump-list", "dump", "dumps-storage-credentials") and the plain
// result lines.  The panel parses them, so names, order and conditions are
// fixed.
//
// A document is built whole in memory and printed at the end: an error
// while it is built (a writer call failing, a status value without text)
// leaves standard output untouched, so only the error line that the
// command's handlers print reaches the panel.
#pragma once

#include "commons/backup_info.h"
#include "commons/xml_writer.h"


#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace orlax {

// One result document: an indenting writer into memory, and the XML
// declaration unless asked not to.  Destroyed without `print`, it prints
// nothing.
class ResultDocument {
public:
    explicit ResultDocument(bool withDeclaration = true);
    ResultDocument(const ResultDocument&) = delete;
    ResultDocument& operator=(const ResultDocument&) = delete;

    XmlWriter* writer() { return &writer_; }
    // Closes every open element and prints the whole document on standard
    // output as it is (the writer ends the document with a line end).
    void print();

private:
    XmlWriter writer_;
};

// One "dump" element.  Attributes in this order: name, fullname,
// creation-date, size; in the full form isFull, description, owner-guid,
// owner-type, verification-string, encryption-type, dump-original-version,
// dump-format, content-included; for an incremental dump increment-base and
// increment-base-fullname; for a BackupInfoEx prefix and level.  Children:
// backup-object (when the object type and name are set; guid only when set),
// one dump-status per validation result, volumes (more than one volume),
// related-dumps (when there are any) and, in the full form, dump-result
// (base64 of the dump result text, empty element when it is empty).
void WriteDumpXml(XmlWriter* writer, const BackupInfo& info, bool brief);

// One "dump-status" element: attributes dump-status (the status text; a
// value without text raises RepositoryException code 0) and
// backup-process-status; a "details" child holding the message when there
// is one, else the content file names when there are any.
void WriteDumpStatusXml(XmlWriter* writer, const ValidationResult& result, const BackupInfo& info);

// Documents printed on standard output.
// The full "dump" element of one dump (with prefix and level for a BackupInfoEx).
void WriteBackupInfoXml(const BackupInfo& info);
// "dump-list" without attributes, one full "dump" per dump in list order.
void WriteDumpListXml(const std::list<BackupInfo>& dumps);
// "dump-list" with skipped-files-count; each packed dump brief when its dump
// format is empty, else full.
void WritePackedDumpListXml(const std::list<BackupInfo>& dumps, uint64_t skippedFiles);
// One dump of a storage: brief when its dump format is empty, else full.
void WriteStorageDumpXml(const BackupInfo& info);
// "dumps-storage-credentials" with "root-dir" holding the dumps directory;
// no XML declaration.
void WriteStorageCredentialsXml(const std::string& dumpsDir);

// Plain result lines on standard output.
// The text and a line end.
void PrintResultLine(const std::string& text);
// Each text and a line end, in order.
void PrintResultLines(const std::vector<std::string>& lines);
// A signed decimal number and a line end.
void PrintResultNumber(int64_t value);
// "base-timestamp=" + stamp and a line end, then "last-increment-path=" +
// the dump's full name with no line end after it.
void PrintIncrementalBaseLines(const std::string& baseStamp, const std::string& lastIncrementPath);

} // namespace orlax
