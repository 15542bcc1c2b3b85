/*
 * Writes what a command reports on standard output, either as an XML document or as plain lines. A
 * document is built in the writer of a ResultDocument and goes out only in print(), so an
 * exception thrown while it is built leaves no partial XML behind. The dump lists first collect
 * their elements in a separate writer, where a dump that cannot be written is taken back and
 * counted, and then copy that content under the root element. XML goes through stdio and plain
 * lines through std::cout, so both sides flush to keep the output in order.
 */
#include "frontend/result_documents.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/xml_writer.h"
#include "repository-transport/base/backup_status.h"

#include <cstdio>
#include <iostream>

namespace orlax {

namespace {

// An element holding a text; the empty form when the text is empty.
void writeTextElement(XmlWriter* writer, const std::string& name, const std::string& text)
{
    WriteStartElement(writer, name);
    if (!text.empty())
        WriteText(writer, text);
    WriteEndElement(writer);
}

void writeBackupObject(XmlWriter* writer, const BackupInfo& info)
{
    // An object needs both a type and a name to be written; a missing guid only drops its
    // attribute.
    if (info.objectType.empty() || info.objectName.empty())
        return;
    WriteStartElement(writer, "backup-object");
    WriteAttribute(writer, "type", info.objectType);
    WriteAttribute(writer, "name", info.objectName);
    if (!info.objectGuid.empty())
        WriteAttribute(writer, "guid", info.objectGuid);
    WriteEndElement(writer);
}

void writeVolumes(XmlWriter* writer, const std::list<FileInfo>& volumes)
{
    // A dump in a single file gets no volumes element; the list appears from two volumes on.
    if (volumes.size() < 2)
        return;
    WriteStartElement(writer, "volumes");
    for (const FileInfo& volume : volumes) {
        WriteStartElement(writer, "volume");
        WriteAttribute(writer, "size", std::to_string(volume.size));
        if (!volume.name.empty())
            WriteText(writer, volume.name);
        WriteEndElement(writer);
    }
    WriteEndElement(writer);
}

void writeRelatedDumps(XmlWriter* writer, const std::list<std::string>& related)
{
    if (related.empty())
        return;
    WriteStartElement(writer, "related-dumps");
    for (const std::string& dump : related)
        writeTextElement(writer, "related-dump", dump);
    WriteEndElement(writer);
}

} // namespace

// ---- ResultDocument ---------------------------------------------------------

ResultDocument::ResultDocument(bool withDeclaration)
{
    if (withDeclaration)
        WriteStartDocument(&writer_);
}

void ResultDocument::print()
{
    // The list and credentials documents leave their root element open and rely on this call to
    // end it.
    WriteEndDocument(&writer_);
    // Whatever the C++ streams hold goes first, so lines keep their order.
    std::cout.flush();
    writer_.writeTo(stdout);
    // Pushes the document out of the stdio buffer, so that a line printed later through std::cout
    // cannot overtake it.
    fflush(stdout);
}

// ---- Elements ---------------------------------------------------------------

void WriteDumpXml(XmlWriter* writer, const BackupInfo& info, bool brief)
{
    WriteStartElement(writer, "dump");
    // Attributes have to come before the child elements: once a child is started, the start tag of
    // dump is closed.
    for (const auto& attribute :
         BackupInfoAttributes(info, brief ? BackupInfoXml::BriefDumpElement : BackupInfoXml::DumpElement))
        WriteAttribute(writer, attribute.first, attribute.second);

    writeBackupObject(writer, info);
    for (const ValidationResult& result : info.validationResults)
        WriteDumpStatusXml(writer, result, info);
    writeVolumes(writer, info.volumes);
    writeRelatedDumps(writer, info.relatedDumps);
    // Base64 lets the result text hold bytes that XML does not allow. In the full form the element
    // is written even when the text is empty.
    if (!brief)
        writeTextElement(writer, "dump-result", base64EncodeString(info.dumpResult));
    WriteEndElement(writer);
}

void WriteDumpStatusXml(XmlWriter* writer, const ValidationResult& result, const BackupInfo& info)
{
    WriteStartElement(writer, "dump-status");
    WriteAttribute(writer, "dump-status", GetBackupStatusStr(result.status));
    // The process status belongs to the dump, so it is repeated in the status element of each
    // validation result.
    WriteAttribute(writer, "backup-process-status", info.processStatus);
    // A message takes precedence: when a result has both a message and files, the file names are
    // not written. With neither, there is no details element.
    if (!result.message.empty()) {
        WriteStartElement(writer, "details");
        writeTextElement(writer, "message", result.message);
        WriteEndElement(writer);
    } else if (!result.files.empty()) {
        WriteStartElement(writer, "details");
        for (const std::string& file : result.files)
            writeTextElement(writer, "content-file-name", file);
        WriteEndElement(writer);
    }
    WriteEndElement(writer);
}

// ---- Documents --------------------------------------------------------------

void WriteBackupInfoXml(const BackupInfo& info)
{
    ResultDocument document;
    WriteDumpXml(document.writer(), info, false);
    document.print();
}

namespace {

// The element of each dump that can be written, in list order, into
// content (made for the children of the list's root); the others are
// counted in skipped.  Names and texts come from the storage and may hold
// bytes that are no XML text: an element refused half-way is taken back.
void WriteWritableDumps(XmlWriter& content, const std::list<BackupInfo>& dumps, bool (*brief)(const BackupInfo&),
                        uint64_t& skipped)
{
    for (const BackupInfo& info : dumps) {
        // Taken anew for each dump, so a roll-back removes that dump alone. If the second of three
        // dumps is refused, content keeps the first and third and skipped grows by one.
        const XmlWriter::Mark mark = content.mark();
        try {
            WriteDumpXml(&content, info, brief(info));
        } catch (const Exc<&XmlWriterError>& e) {
            // Without this the half-written element would stay open and the following dumps would
            // end up inside it. Exceptions of other types are not caught and end the whole list.
            content.rollBack(mark);
            // The name may hold the very bytes that made the writer refuse the dump, so it is
            // escaped for the log.
            logMessage(LevelWarning, "Dump '%1%' cannot be listed, skip it: %2%", EscapeNonXmlBytes(info.fullName),
                       std::string(e.what()));
            ++skipped;
        }
    }
}

bool FullForm(const BackupInfo&) { return false; }
// A dump with an empty dumpFormat is listed in the brief form, which leaves out the dump-result
// element.
bool BriefWithoutFormat(const BackupInfo& info) { return info.dumpFormat.empty(); }

} // namespace

void WriteDumpListXml(const std::list<BackupInfo>& dumps)
{
    // The count is needed for the call but is not printed; in this list a skipped dump shows only
    // in the log.
    uint64_t skipped = 0;
    XmlWriter content(1);
    WriteWritableDumps(content, dumps, FullForm, skipped);
    ResultDocument document;
    WriteStartElement(document.writer(), "dump-list");
    WriteContent(document.writer(), content);
    document.print();
}

void WritePackedDumpListXml(const std::list<BackupInfo>& dumps, uint64_t skippedFiles)
{
    XmlWriter content(1);
    // skippedFiles comes in as the caller's count and is raised for each dump refused here: 2
    // passed in and one refused dump give 3.
    WriteWritableDumps(content, dumps, BriefWithoutFormat, skippedFiles);
    ResultDocument document;
    WriteStartElement(document.writer(), "dump-list");
    // The attribute precedes the dumps in the output but is known only after they are all written,
    // which is why content is filled first.
    WriteAttribute(document.writer(), "skipped-files-count", std::to_string(skippedFiles));
    WriteContent(document.writer(), content);
    document.print();
}

void WriteStorageDumpXml(const BackupInfo& info)
{
    ResultDocument document;
    // There is no roll-back for a single dump: a text the writer refuses raises its exception to
    // the caller, and print() is not reached.
    WriteDumpXml(document.writer(), info, BriefWithoutFormat(info));
    document.print();
}

void WriteStorageCredentialsXml(const std::string& dumpsDir)
{
    ResultDocument document(false);
    WriteStartElement(document.writer(), "dumps-storage-credentials");
    writeTextElement(document.writer(), "root-dir", dumpsDir);
    document.print();
}

// ---- Plain lines ------------------------------------------------------------

void PrintResultLine(const std::string& text) { std::cout << text << std::endl; }

void PrintResultLines(const std::vector<std::string>& lines)
{
    // Lines are flushed once at the end rather than one by one; an empty vector prints nothing.
    for (const std::string& line : lines)
        std::cout << line << '\n';
    std::cout.flush();
}

void PrintResultNumber(int64_t value) { PrintResultLine(std::to_string(value)); }

void PrintIncrementalBaseLines(const std::string& baseStamp, const std::string& lastIncrementPath)
{
    // The output ends right after the path, with no newline, so the flush below has to be
    // explicit.
    std::cout << "base-timestamp=" << baseStamp << '\n' << "last-increment-path=" << lastIncrementPath;
    std::cout.flush();
}

} // namespace orlax
