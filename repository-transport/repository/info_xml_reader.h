// The reader of one dump info XML (the descriptor of a dump, root
// "migration-dump") out of a repository.
//
// It works on a local copy that the transport gives it, streams that copy on
// every read (no tree is built except for schema validation), and never
// unwraps a signed descriptor ("Envelope" around "migration-dump") itself:
// ValidateBySign has the signing tool write the unsigned descriptor into a
// temporary file, which then becomes the local copy.  The temporary files and
// directories it makes are removed when it is destroyed.
#pragma once

#include "commons/exceptions.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/transport.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace orlax {

// The bounds of a dump's descriptor.  The panel's largest, that of a server
// dump of 10,000 domains, holds about 2.2 MB in some 170,000 nodes, each
// domain with its content (1.3 MB and 80,000 nodes where each refers to a
// dump of its own); one over either bound is damaged, for reading it (and
// the schema tool's tree of it) would take memory that follows what it
// holds.  The size stays below the XML parser's own limit on one text
// (10,000,000 bytes), so that every reader takes a descriptor within it
// whole or none does; a tree of the most nodes takes some 150 MiB.  Nodes
// are counted as a tree of the document holds them: one per element and
// per text, two per attribute.
constexpr std::size_t kMaxDescriptorBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxDescriptorNodes = 1000 * 1000;

// Why the descriptor file at path is over the bounds above ("" when it is
// within them, or cannot be read: the reads find that out).  Streams the
// file once when it is larger than a few nodes could make a tree of note.
std::string DescriptorOverBounds(const std::string& path);

// Raises RepositoryException code 2 "Dump has wrong format. ..." when the
// descriptor (relative to the transport's root) is over those bounds: for
// the commands that take a dump whole (its content listing, its export, its
// import), which stop at such a dump.
void RefuseDescriptorOverBounds(tRepositoryTransport* transport, const std::string& descriptor);

struct CidEntry {
    std::string path;               // the "path" attribute of a "cid" element
    std::vector<std::string> files; // its "content-file" texts
};

class tInfoXmlReader {
public:
    // "Xml reader error: %1%"
    static const char* XmlReaderError(bool name);

    // transport is not owned and must outlive the reader; path is relative
    // to the transport's root.
    tInfoXmlReader(tRepositoryTransport* transport, const std::string& infoXmlPath);
    ~tInfoXmlReader();
    tInfoXmlReader(const tInfoXmlReader&) = delete;
    tInfoXmlReader& operator=(const tInfoXmlReader&) = delete;

    // Fetches the local copy through the transport once.
    void EnsureLocalCopy();
    const std::string& GetLocalInfoXml();
    // A copy of the local copy's path, for the signature code.
    std::string GetLocalInfoXmlForSign();

    // Root attributes, description and related dumps (values found overwrite,
    // related dumps are appended); stops at the first child of the root
    // that is not "dump-info".  A signed descriptor yields nothing.
    void ReadDescription();
    // The "cid" entries with their "content-file" texts, in document order.
    void ReadContent();
    // The same entries handed to each one by one, none kept.
    void ReadContent(const std::function<void(const CidEntry&)>& each);
    // Type, GUID and name of the first object element ("admin" is the server).
    void ReadObject();
    // The attribute of the first element of that name; "" when none.
    std::string FindAttributeValue(const char* element, const char* attribute);

    // True when the signing tool accepts the signed descriptor; its output,
    // the unsigned descriptor, then becomes the local copy.  A rejected
    // descriptor stays the local copy.
    bool ValidateBySign();
    // Schema validation of dumps of version 12.0 and later: returns when valid;
    // XsdNotValidException when invalid, XmlValidationException when the
    // document cannot be loaded or the tool fails.  A check run ahead
    // (SchemaChecksAhead) of the local copy gives its verdict instead.
    void ValidateOrlaxXsd();
    // Why the descriptor (its local copy as the reads take it) is over the
    // bounds of a descriptor; "" when it is within them.  The reads of one
    // over them find nothing, and SchemaCheckDue raises
    // XmlValidationException with this text.
    const std::string& OverBounds();

    // ReadDescription, then whether ValidateOrlaxXsd has the schema tool
    // check this descriptor (version 12.0 or later); signedDocument tells
    // whether the check is on its unsigned copy.  XmlValidationException when
    // the document cannot be loaded.  With log false nothing is logged.
    bool SchemaCheckDue(bool& signedDocument, bool log);

    // What the reads found.
    std::vector<CidEntry> contentEntries;
    std::string description;
    std::string verificationString;
    std::string encryptionType;
    std::string dumpVersion;
    std::string dumpOriginalVersion;
    std::string dumpFormat;
    std::string contentIncluded;
    std::list<std::string> relatedDumps; // inner markup of each related dump
    std::string objectType;              // "server", "reseller", "client" or "domain"
    std::string objectGuid;
    std::string objectName;

private:
    xmlTextReader* openLocalCopy();

    tRepositoryTransport* transport_;
    std::string infoXmlPath_;
    std::string localCopy_;
    // The bytes of a small descriptor of a local repository, read once for
    // every pass over it, and the local copy they are of ("" when none).
    std::string bytes_;
    std::string bytesOf_;
    // What OverBounds found, and the local copy it is of.
    std::string overBounds_;
    std::string boundsOf_;
    std::vector<TempFileGuard> tempFiles_;
    std::vector<TempDirGuard> tempDirs_;
};

// Schema checks run ahead of the validations that need them: the schema
// tool checks the local copies of the planned descriptors that
// ValidateOrlaxXsd would check as they are (unsigned, version 12.0 or later),
// in other threads, in the order planned, from the second one planned on.
// Once the plan is complete, ValidateOrlaxXsd of one of them takes that run's
// verdict (once, waiting for it if need be) instead of running the tool
// itself.  One is consulted at a time (while another is, a new one runs
// nothing); a single planned check is left to its validation, runs not taken
// are dropped, and the destructor waits for the ones under way.  Only for a
// transport whose local copies are the stored files themselves.
class SchemaChecksAhead {
public:
    explicit SchemaChecksAhead(tRepositoryTransport* transport);
    ~SchemaChecksAhead();
    SchemaChecksAhead(const SchemaChecksAhead&) = delete;
    SchemaChecksAhead& operator=(const SchemaChecksAhead&) = delete;

    // Plans the check of descriptor; one the validation would not check as
    // it is, or cannot read, is left to it.
    void Plan(const std::string& descriptor);
    // The plan is complete: validations take their verdicts from here.
    void EndOfPlan();

    // False when no run ahead covers copy against schema; else that run's
    // verdict as judgeSchemaCheck gives it (what the run raised, raised here).
    static bool TakeVerdict(const std::string& copy, const std::string& schema);

private:
    struct State;
    // The runs ValidateOrlaxXsd consults; null while none are.
    static State* current;
    tRepositoryTransport* transport;
    std::unique_ptr<State> state;
};

class InfoXmlReaderFactory {
public:
    // A new reader, owned and deleted by the caller.
    static tInfoXmlReader* Create(tRepositoryTransport* transport, const std::string& infoXmlPath);
};

// Whether the file's first element is named "Envelope".
bool IsSigned(const std::string& file);

// Helpers of the reader.
std::string getReaderAttribute(xmlTextReader* reader, const char* name);
bool isEnvelopeDocument(xmlDoc* doc);
bool isDumpObjectElement(const std::string& name);
std::string normalizeObjectType(const std::string& name);
// libxml2 structured error callback; context is the collecting std::string.
void collectStructuredXmlError(void* context, xmlError* error);
std::string xmlErrorLevelName(int level);

} // namespace orlax
