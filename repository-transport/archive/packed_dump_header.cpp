/*
 * Builds the XML header and the index member that open a packed dump, and reads both back from the
 * start of the archive. Create lays the index files of the given objects end to end in one
 * temporary file and records in the header the offset and length of each. The readers expect the
 * header as first entry and the index as second, and Parse fills a BackupInfo from the header
 * alone. The two extraction methods turn the recorded offsets into requests, which PlanCopies
 * sorts and joins and CopyIndexFile serves in a single forward pass. That pass shares one reader
 * and one position, so copies must run in ascending order of offset.
 */
#include "repository-transport/archive/packed_dump_header.h"

#include "commons/beneath_root.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "commons/version.h"
#include "commons/xml_document.h"
#include "repository-transport/archive/archive_stream_reader.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/repository_interface.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orlax {

// Both names belong to the archive format: the readers compare the first and second entry with
// them, and the first is also the name of the header's root element.
const std::string kDumpHeaderMemberName = "dump-header";
const std::string kDumpIndexMemberName = "dump-index";

namespace {

// One tar block; members are read in steps of this size into buffers on the stack.
const size_t kTarStep = 512;
const size_t kCopyBlock = 64 * 1024;

// The internal failure of Create; never leaves it.
const char* DumpHeaderAppendingFailure(bool name)
{
    return name ? "Dump header appending failure" : "%1%";
}

// ---- XML helpers ----------------------------------------------------------

void SetAttr(xmlNode* node, const char* name, const std::string& value)
{
    // xmlSetProp replaces an attribute that is already there, so the last value set under a name
    // is the one saved. Null is its sign of failure.
    if (!xmlSetProp(node, toXmlChar(name), toXmlChar(value)))
        throw XRB_EXC(tError_XmlInternal) % "Can not set attribute";
}

xmlNode* AddElement(xmlNode* parent, const char* name)
{
    // The child belongs to the parent's tree and is freed with the document, so the returned
    // pointer must not outlive that document.
    xmlNode* child = xmlNewChild(parent, nullptr, toXmlChar(name), nullptr);
    if (!child)
        throw XRB_EXC(tError_XmlInternal) % "Can not create new node";
    return child;
}

xmlNode* AddTextElement(xmlNode* parent, const char* name, const std::string& text)
{
    // xmlNewTextChild escapes '&' and the like in the text. xmlNewChild would take its content as
    // already escaped, which free texts such as messages are not.
    xmlNode* child = xmlNewTextChild(parent, nullptr, toXmlChar(name), toXmlChar(text));
    if (!child)
        throw XRB_EXC(tError_XmlInternal) % "Can not create new node";
    return child;
}

bool IsElement(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, toXmlChar(name)) == 0;
}

std::vector<xmlNode*> ChildElements(xmlNode* parent, const char* name)
{
    // Looks at direct children only and keeps document order. A null parent gives an empty list,
    // so callers need no test of their own.
    std::vector<xmlNode*> found;
    for (xmlNode* child = parent ? parent->children : nullptr; child; child = child->next)
        if (IsElement(child, name))
            found.push_back(child);
    return found;
}

xmlNode* FirstChildElement(xmlNode* parent, const char* name)
{
    for (xmlNode* child = parent ? parent->children : nullptr; child; child = child->next)
        if (IsElement(child, name))
            return child;
    return nullptr;
}

std::string Attr(xmlNode* node, const char* name)
{
    // xmlGetProp returns a copy which its receiver has to free, hence the holder.
    XmlCharHolder value(xmlGetProp(node, toXmlChar(name)));
    return xmlCharText(value);
}

std::string Text(xmlNode* node)
{
    // xmlNodeGetContent joins the text of all descendants into a new string, which has to be freed
    // as well.
    XmlCharHolder value(xmlNodeGetContent(node));
    return xmlCharText(value);
}

// ---- Numbers --------------------------------------------------------------

int64_t ParseSignedSize(const std::string& text)
{
    // Takes an optional sign and then decimal digits only; an empty text, a lone sign or a blank
    // raises. The digits are gathered unsigned, which leaves room for the magnitude of INT64_MIN.
    std::string::size_type i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw RepositoryException(0, XRB_WHERE) % ("size is not a number: '" + text + "'");
    uint64_t value = 0;
    // The negative side reaches one further: 9223372036854775808 is accepted after '-' and refused
    // without it.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before multiplying, so the value cannot overflow: value * 10 + digit fits exactly
        // when value <= (limit - digit) / 10. With the positive limit and value
        // 922337203685477580, a digit 7 still passes and an 8 raises.
        if (c < '0' || c > '9' || value > (limit - unsigned(c - '0')) / 10)
            throw RepositoryException(0, XRB_WHERE) % ("size is not a number: '" + text + "'");
        value = value * 10 + unsigned(c - '0');
    }
    // The magnitude of INT64_MIN does not fit int64_t and so cannot be cast and then negated; it
    // is returned by name.
    if (negative)
        return value == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(value);
    return int64_t(value);
}

uint64_t ParseUnsigned(const std::string& text, const char* what)
{
    // Same overflow test as in ParseSignedSize, with UINT64_MAX as the limit. A sign is refused
    // like any other character that is not a digit; the parameter what only names the value in the
    // error text.
    if (text.empty())
        throw RepositoryException(0, XRB_WHERE) % (std::string(what) + " is not a number: ''");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - unsigned(c - '0')) / 10)
            throw RepositoryException(0, XRB_WHERE) % (std::string(what) + " is not a number: '" + text + "'");
        value = value * 10 + unsigned(c - '0');
    }
    return value;
}

// ---- Paths a header names -------------------------------------------------

// One plain name: no separator, no control character, not "." or "..".
bool IsPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    // Read as unsigned char, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative
    // and fall under the control character test.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The components of a relative path that stays where it is joined; raises
// for anything else (absolute, "..", empty components, control characters).
std::vector<std::string> SafeComponents(const std::string& path)
{
    // Splits at each '/' and checks every piece at once: "clients/c1/a.xml" gives three
    // components. "/a", "a//b" and "a/" each produce an empty piece, which IsPlainName refuses, so
    // absolute paths need no test of their own.
    std::vector<std::string> components;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type slash = path.find('/', start);
        components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (!IsPlainName(components.back()))
            throw RepositoryException(0, XRB_WHERE)
                % ("dump header names a path outside the output directory: '" + path + "'");
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return components;
}

// ---- Writing under the output directory without following links ----------

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int error)
{
    throw RepositoryException(0, XRB_WHERE) % (what + " '" + path + "': " + std::strerror(error));
}

// The output directory, opened once; everything below it is reached from
// there, never through a symbolic link.
class OutputTree {
public:
    explicit OutputTree(const std::string& root) : root_(root), tree_(Open(root)) {}

    // The directory of components (created when missing), as a descriptor.
    UniqueFd OpenDir(const std::vector<std::string>& components, size_t count)
    {
        // Only the first count components are used, so that a caller holding a file path can ask
        // for its parent directory without copying the vector.
        const std::string rel = JoinStrings(std::vector<std::string>(components.begin(), components.begin() + count), "/");
        try {
            tree_.makeDirs(rel, 0755);
            return tree_.openDir(rel);
        } catch (const BeneathRootError& e) {
            RaiseFileError("Unable to open directory", e.path(), e.code());
        }
    }

    // Creates or empties the file of components, open for access (O_WRONLY
    // or O_RDWR); -1 with errno on failure.
    int CreateFile(const std::vector<std::string>& components, int access = O_WRONLY)
    {
        // Called for its effect of creating the parent directories; the descriptor it returns is
        // closed at once. A failure here raises, so the -1 below stands for a failure of the file
        // itself.
        OpenDir(components, components.size() - 1);
        try {
            // release() hands the descriptor to the caller, who must close it.
            return tree_.open(JoinStrings(components, "/"), access | O_CREAT | O_TRUNC, 0644).release();
        } catch (const BeneathRootError& e) {
            // Puts the saved code back into errno, because callers build their message from errno
            // as they would after a plain open.
            errno = e.code();
            return -1;
        }
    }

    std::string PathOf(const std::vector<std::string>& components) const
    {
        return root_ + "/" + JoinStrings(components, "/");
    }

private:
    static tBeneathRoot Open(const std::string& root)
    {
        // CreateDirectories reports failure only as false and may leave errno at 0, which would
        // read as success in the message; EIO stands in then.
        if (!CreateDirectories(root))
            RaiseFileError("Unable to create directory", root, errno ? errno : EIO);
        try {
            return tBeneathRoot(root);
        } catch (const BeneathRootError& e) {
            RaiseFileError("Unable to open directory", root, e.code());
        }
    }

    std::string root_;
    tBeneathRoot tree_;
};

// The "dump-info" element of a header document, null when it has none;
// raises unless the root is "dump-header".
xmlNode* DumpInfoOf(tXmlXrbDocument& doc)
{
    doc.initFileDoc(kDumpHeaderMemberName.c_str());
    return FirstChildElement(doc.root, "dump-info");
}

bool HeaderVersionIsTooOld(const std::string& text)
{
    Version version, threshold;
    version.Parse(text);
    threshold.Parse("12.1");
    // A header without any version text counts as too old, whatever the parsed version compares
    // to.
    return text.empty() || version.IsLess(threshold, true, -1, -1);
}

} // namespace

// ---- Writing ---------------------------------------------------------------

PackedDumpHeader::PackedDumpHeader(IRepository& repository) : repository(&repository) {}

PackedDumpHeader::~PackedDumpHeader() = default;

// Adds the "dump-info" element that Parse reads back. Element and attribute names must stay in
// step with that method.
void PackedDumpHeader::WriteDumpInfo(const BackupInfo& info, XmlNode parent)
{
    xmlNode* dumpInfo = AddElement(parent.node(), "dump-info");
    for (const auto& attribute : BackupInfoAttributes(info, BackupInfoXml::PackedHeader))
        SetAttr(dumpInfo, attribute.first, attribute.second);

    for (const ValidationResult& result : info.validationResults) {
        // Partial results are left out, so a header read back does not list them.
        if (result.status == BackupStatus::PARTIAL)
            continue;
        xmlNode* status = AddElement(dumpInfo, "dump-status");
        SetAttr(status, "status", GetBackupStatusStr(result.status));
        // A message takes precedence: the file names are written only when the result has no
        // message, so a result carrying both loses its files in the header.
        if (!result.message.empty()) {
            AddTextElement(AddElement(status, "details"), "message", result.message);
        } else if (!result.files.empty()) {
            xmlNode* details = AddElement(status, "details");
            for (const std::string& file : result.files)
                AddTextElement(details, "content-file-name", file);
        }
    }
    if (!info.relatedDumps.empty()) {
        xmlNode* related = AddElement(dumpInfo, "related-dumps");
        for (const std::string& dump : info.relatedDumps)
            AddTextElement(related, "related-dump", dump);
    }
    // Base64 keeps the stored result free of markup and of characters that XML cannot hold; Parse
    // decodes it. The element is written even when the result is empty.
    AddTextElement(dumpInfo, "dump-result", base64EncodeString(info.dumpResult));
}

// Returns false instead of raising, and leaves no entry in staged for a failure before both files
// are complete. On success the caller takes over the two temporary files, given as local path to
// member name.
bool PackedDumpHeader::Create(const BackupInfo& info, const std::list<ContentIndexFiles>& objects,
                              std::map<std::string, std::string>& staged)
{
    // Declared outside the try block so that the handler can delete whichever file was already
    // made; an empty path means it was not.
    std::string indexPath, headerPath;
    try {
        try {
            indexPath = MakeTempFile(MarkedTempPrefix("dump.idx."));
        } catch (const std::exception&) {
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to open temporary file for dump index";
        }
        std::fstream index(indexPath, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
        if (!index)
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to open temporary file for dump index";

        tXmlXrbDocument doc;
        doc.initNewDoc(kDumpHeaderMemberName.c_str());
        WriteDumpInfo(info, XmlNode(doc.get(), doc.root));

        xmlNode* contentIndex = AddElement(doc.root, "content-index");
        // Running position in the index member. Files of 100 bytes, one that cannot be opened, and
        // 50 bytes get offsets 0, 100 and 100 with lengths 100, 0 and 50; the total stored at the
        // end is 150.
        uint64_t offset = 0;
        std::vector<char> buffer(kCopyBlock);
        for (const ContentIndexFiles& object : objects) {
            xmlNode* objectNode = AddElement(contentIndex, "object");
            SetAttr(objectNode, "name", object.objectName);
            SetAttr(objectNode, "type", object.objectType);
            SetAttr(objectNode, "info-file", object.infoFile);
            for (const std::string& path : object.indexFiles) {
                xmlNode* fileNode = AddElement(objectNode, "index-file");
                // The '/' put in front guarantees a separator to cut after, also when the path is
                // a bare file name.
                SetAttr(fileNode, "name", SubstrAfterLast("/" + path, '/', false));
                uint64_t length = 0;
                std::ifstream input(path, std::ios::in | std::ios::binary);
                // A file that cannot be opened is still listed, with length 0, and does not stop
                // the header. One that opens but fails while being read does, since part of its
                // bytes is already in the index.
                if (input) {
                    // The length is what was actually copied, so the offsets
                    // always describe the member's bytes.
                    while (input.read(buffer.data(), buffer.size()) || input.gcount() > 0) {
                        // The last block is usually short: read() then fails but gcount() is above
                        // 0, so the loop condition lets it through. A failed write is noticed
                        // after the loop, through the state of the stream.
                        index.write(buffer.data(), input.gcount());
                        length += uint64_t(input.gcount());
                    }
                    if (input.bad())
                        throw XRB_EXC(DumpHeaderAppendingFailure) % ("Unable to read index file " + path);
                    if (!index)
                        throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to write temporary file for dump index";
                } else {
                    logMessage(LevelVerbose, "Dump header appending failure. Unable to open index file %1%", path);
                }
                SetAttr(fileNode, "offset", std::to_string(offset));
                SetAttr(fileNode, "length", std::to_string(length));
                offset += length;
            }
        }
        // Known only after every object has been copied, so it is set last; the document must not
        // be saved before this.
        SetAttr(contentIndex, "length", std::to_string(offset));

        try {
            headerPath = MakeTempFile(MarkedTempPrefix("dump.hdr."));
        } catch (const std::exception&) {
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to open temporary file for dump header";
        }
        std::ofstream header(headerPath, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!header)
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to open temporary file for dump header";
        doc.saveToStream(header);
        // Closing flushes the buffered bytes, so a full disk may show only here. The stream is
        // therefore tested after close() and not merely after writing; the index is treated the
        // same way.
        header.close();
        if (!header)
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to write temporary file for dump header";
        index.close();
        if (!index)
            throw XRB_EXC(DumpHeaderAppendingFailure) % "Unable to write temporary file for dump index";

        // Reached only when both files are completely written. The map iterates in path order, so
        // two paths that are alike up to "dump.hdr." and "dump.idx." put the header first, the
        // order the readers insist on.
        staged[headerPath] = kDumpHeaderMemberName;
        staged[indexPath] = kDumpIndexMemberName;
        return true;
    } catch (const std::exception& e) {
        logMessage(LevelVerbose,
                   "Error occured while making dump archive header. Dump archive will be created without index. %1%",
                   std::string(e.what()));
        // Both streams were closed when the try block was left, so the files can go now. One that
        // has already vanished is not worth a log line.
        for (const std::string* path : {&indexPath, &headerPath}) {
            if (!path->empty() && ::unlink(path->c_str()) != 0 && errno != ENOENT)
                logMessage(LevelVerbose, "Unable to delete file '%1%': %2%", *path, std::string(std::strerror(errno)));
        }
        return false;
    }
}

// ---- Reading the header ----------------------------------------------------

bool PackedDumpHeader::Parse(const std::string& text, BackupInfo& info)
{
    // Returns false only when the element is missing; malformed XML, another root element or a bad
    // size raises, and the two callers turn that into false.
    tXmlXrbDocument doc(text);
    xmlNode* dumpInfo = DumpInfoOf(doc);
    if (!dumpInfo) {
        logMessage(LevelVerbose, "dump-info element not found in dump-header.");
        return false;
    }

    const std::string fullName = Attr(dumpInfo, "fullname");
    const std::string creationDate = Attr(dumpInfo, "creation-date");
    const std::string baseStamp = Attr(dumpInfo, "full-dump-ts");
    // Parsed before the first assignment, so a size that is not a number raises while info is
    // still untouched.
    const int64_t size = ParseSignedSize(Attr(dumpInfo, "size"));

    info.name = Attr(dumpInfo, "name");
    info.fullName = fullName;
    info.fullName2 = fullName;
    info.isFull = Attr(dumpInfo, "isFull") == "true";
    info.SetCreationDate(creationDate);
    info.description = Attr(dumpInfo, "description");
    info.size = size;
    info.objectGuid = Attr(dumpInfo, "guid");
    // The type is not read from an attribute but follows from the directory levels in the full
    // name: "clients/c1/c1_info_1201011230.xml" gives "client", and the next line then takes "c1"
    // as the id.
    info.objectType = GetDumpObjectType(fullName);
    info.objectId = info.objectType == "server" ? "admin" : GetInfoXmlParentDir(fullName);
    info.ownerGuid = Attr(dumpInfo, "owner-guid");
    info.ownerType = Attr(dumpInfo, "owner-type");
    info.verificationString = Attr(dumpInfo, "verification-string");
    info.encryptionType = Attr(dumpInfo, "encryption-type");
    info.dumpOriginalVersion = Attr(dumpInfo, "dump-original-version");
    info.dumpFormat = Attr(dumpInfo, "dump-format");
    info.contentIncluded = Attr(dumpInfo, "content-included");
    info.incrementBaseFullName = Attr(dumpInfo, "full-dump-full-name");
    info.firstStamp = baseStamp;
    // A full dump was created at its own base stamp, so it has no second one. With base
    // 1201011230, a creation date of 1201021230 becomes the second stamp, while 1201011230 leaves
    // it empty.
    info.secondStamp = creationDate == baseStamp ? std::string() : creationDate;
    info.isIncremental = Attr(dumpInfo, "is-increment") == "true";
    info.objectName = Attr(dumpInfo, "object-name");

    std::vector<ValidationResult> results;
    for (xmlNode* statusNode : ChildElements(dumpInfo, "dump-status")) {
        // Each status is tried by itself: one that cannot be understood is logged and skipped, and
        // the others are kept.
        try {
            // Read directly and not through Attr, because the null pointer tells a missing
            // attribute from an empty one.
            XmlCharHolder statusText(xmlGetProp(statusNode, toXmlChar("status")));
            if (!statusText)
                throw RepositoryException(0, XRB_WHERE) % "status attribute is missing";
            const BackupStatus status = GetBackupStatusVal(xmlCharText(statusText));
            std::vector<std::string> files;
            std::string message;
            if (xmlNode* details = FirstChildElement(statusNode, "details")) {
                for (xmlNode* file : ChildElements(details, "content-file-name"))
                    files.push_back(Text(file));
                if (xmlNode* messageNode = FirstChildElement(details, "message"))
                    message = Text(messageNode);
            }
            results.push_back(ValidationResult(status, files, message));
        } catch (const std::exception& e) {
            logMessage(LevelVerbose, "Unable to get backup status from dump header: %1%", std::string(e.what()));
        }
    }
    // Replaces whatever info held, also with an empty list; the related dumps below are treated
    // likewise. The dump result, in contrast, keeps its former value when the header has no such
    // element.
    info.validationResults = results;

    std::list<std::string> related;
    for (xmlNode* group : ChildElements(dumpInfo, "related-dumps"))
        for (xmlNode* dump : ChildElements(group, "related-dump"))
            related.push_back(Text(dump));
    info.relatedDumps = related;

    if (xmlNode* result = FirstChildElement(dumpInfo, "dump-result"))
        info.dumpResult = base64DecodeString(Text(result));
    return true;
}

// Reads the header as a plain file of the repository, for a dump that is not packed into an
// archive. Failures of every standard kind are logged and give false.
bool PackedDumpHeader::ReadFromFile(BackupInfo& info)
{
    try {
        // The size is asked for first, so that an oversized file is refused before its content is
        // loaded into memory.
        const xrbrepo_int64_t size = repository->GetTransport().GetFileSize(kDumpHeaderMemberName);
        if (size > xrbrepo_int64_t(kMaxHeaderSize))
            throw RepositoryException(0, XRB_WHERE)
                % (boost::format("dump header is too large: %1% bytes (at most %2%)") % size % kMaxHeaderSize).str();
        return Parse(repository->GetInfo(kDumpHeaderMemberName), info);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to get backup info from dump header: %1%", std::string(e.what()));
        return false;
    }
}

// Looks no further than the first entry of the archive. A missing or malformed header gives false
// in either mode; storageFailuresRaise only decides whether a curl or transport failure is passed
// on, so that the caller can tell an unreachable storage from a dump without a header.
bool PackedDumpHeader::ReadFromArchive(const std::list<FileInfo>& volumes, BackupInfo& info,
                                       bool storageFailuresRaise)
{
    try {
        ArchiveStreamReader reader(*repository, volumes);
        TarStreamEntry entry;
        if (!reader.NextEntry(entry)) {
            logMessage(LevelVerbose, "Unable to read first entry from archive.");
            return false;
        }
        if (entry.name != kDumpHeaderMemberName) {
            logMessage(LevelVerbose, "File %1% not found on first position in archive. First entry is \"%2%\".",
                       kDumpHeaderMemberName, entry.name);
            return false;
        }
        return Parse(ReadMemberText(reader), info);
    } catch (const CurlException& e) {
        if (storageFailuresRaise)
            throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to read the dump header: ");
        logMessage(LevelVerbose, "Unable to get backup info from dump header: %1%", std::string(e.what()));
        return false;
    } catch (const TransportException& e) {
        if (storageFailuresRaise)
            throw;
        logMessage(LevelVerbose, "Unable to get backup info from dump header: %1%", std::string(e.what()));
        return false;
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to get backup info from dump header: %1%", std::string(e.what()));
        return false;
    }
}

// Reads the current entry to its end. It must run before NextEntry is called again, since the
// reader only moves forward.
std::string PackedDumpHeader::ReadMemberText(ArchiveStreamReader& reader)
{
    std::string text;
    char buffer[kTarStep];
    while (const size_t n = reader.ReadEntryData(buffer, sizeof buffer)) {
        // Checked before appending, so the text never grows beyond the limit, whatever size the
        // entry claims to have.
        if (text.size() + n > kMaxHeaderSize)
            throw RepositoryException(0, XRB_WHERE)
                % (boost::format("dump header is too large: more than %1% bytes") % kMaxHeaderSize).str();
        text.append(buffer, n);
    }
    return text;
}

// ---- Reading the index -----------------------------------------------------

void PackedDumpHeader::CopyIndexFile(const IndexCopy& copy, ArchiveStreamReader& reader, uint64_t& position)
{
    // The position counts the bytes of the index member read so far, over all copies of one run. A
    // stretch that begins before it has already passed by and cannot be read again.
    if (copy.offset < position)
        throw RepositoryException(0, XRB_WHERE) % "dump index is read forward only";
    char buffer[kTarStep];
    // Reads and drops the gap in front of the stretch. From position 0 to offset 1000 this takes
    // reads of at most 512 and then 488 bytes, so not a byte of the stretch is lost.
    while (position < copy.offset) {
        const size_t n = reader.ReadEntryData(buffer, size_t(std::min<uint64_t>(kTarStep, copy.offset - position)));
        if (n == 0)
            return; // the member ended before the offset: nothing to copy
        position += n;
    }
    // The first output that opens receives the stretch as it is read; every
    // further one is then filled from that file.
    UniqueFd first;
    IndexCopyOutput* firstOutput = nullptr;
    size_t next = 0;
    while (!firstOutput && next < copy.outputs.size()) {
        // An output that fails to open is marked and the next one is tried, so one bad target does
        // not cost the others their copy.
        IndexCopyOutput* output = copy.outputs[next++];
        if (output->openFailed)
            continue;
        first = UniqueFd(output->open());
        if (first.get() < 0)
            output->openFailed = true;
        else
            firstOutput = output;
    }
    uint64_t copied = 0;
    bool written = true;
    // Runs even when no output could be opened or a write has failed: the stretch must be read
    // past, or the stretches after it would start at the wrong place.
    while (copied < copy.length) {
        const size_t n = reader.ReadEntryData(buffer, size_t(std::min<uint64_t>(kTarStep, copy.length - copied)));
        if (n == 0)
            break;
        // Once a write has failed, the file is left alone and only the reading goes on.
        if (firstOutput && written)
            written = writeFully(first.get(), buffer, n) == 0;
        copied += n;
    }
    position += copied;
    if (!firstOutput)
        return;
    for (; next < copy.outputs.size(); ++next) {
        IndexCopyOutput* output = copy.outputs[next];
        if (output->openFailed)
            continue;
        // The first file is incomplete and cannot serve as the source for the others, so they
        // count as failed too.
        if (!written) {
            output->writeFailed = true;
            continue;
        }
        UniqueFd fd(output->open());
        if (fd.get() < 0) {
            output->openFailed = true;
            continue;
        }
        // The first output holds the stretch and nothing else.
        bool filled = ::lseek(first.get(), 0, SEEK_SET) == 0;
        try {
            if (filled)
                copyFdToFd(first.get(), fd.get());
        } catch (const std::exception&) {
            filled = false;
        }
        // The close stands first in the condition so that it runs whether or not the copy
        // succeeded. Its result matters because some file systems report a failed write only
        // there.
        if (::close(fd.release()) != 0 || !filled)
            output->writeFailed = true;
    }
    // Closed only now, because the loop above reads the first file back through this descriptor.
    if (::close(first.release()) != 0 || !written)
        firstOutput->writeFailed = true;
}

namespace {

// One wanted stretch of the index member, in the order it was asked for.
struct Request {
    uint64_t offset = 0;
    uint64_t length = 0;
    IndexCopyOutput* output = nullptr;
    bool refused = false; // overlaps another stretch: cannot be served forward
};

// Sorts the requests by offset, joins identical stretches and marks those
// that overlap the stretch before them.
template <class Copy>
std::vector<Copy> PlanCopies(std::vector<Request*> requests)
{
    // A stable sort keeps requests with equal offsets in the order they were asked for, which
    // decides which of two different stretches is served and which is refused.
    std::stable_sort(requests.begin(), requests.end(),
                     [](const Request* a, const Request* b) { return a->offset < b->offset; });
    std::vector<Copy> plan;
    uint64_t end = 0;
    for (Request* request : requests) {
        // Skipped before the overlap test, so an empty file is never refused, wherever its offset
        // lies.
        if (request->length == 0)
            continue; // stays empty; needs no bytes
        // For the requests (0,100), (0,100), (50,20) and (100,50) the second joins the first as
        // another output, the third begins before the end at 100 and is refused, and the fourth
        // begins exactly at the end and is planned.
        if (!plan.empty() && plan.back().offset == request->offset && plan.back().length == request->length) {
            plan.back().outputs.push_back(request->output);
            continue;
        }
        if (request->offset < end) {
            request->refused = true;
            continue;
        }
        plan.push_back(Copy{request->offset, request->length, {request->output}});
        end = request->offset + request->length;
        // Offset plus length has wrapped around. The end is pinned to the maximum, since a small
        // wrapped value would let later overlapping stretches pass.
        if (end < request->offset)
            end = UINT64_MAX;
    }
    return plan;
}

} // namespace

// Rebuilds the metadata directories of all objects under outputDir: an empty file at each
// descriptor's path and the index files in its discovered directory. False means the archive has
// no usable header or index; an unsuitable name or number, a failed descriptor or a failed write
// raises.
bool PackedDumpHeader::ExtractIndex(const std::string& archivePath, const std::string& outputDir)
{
    ArchiveStreamReader reader(*repository, repository->GetDumpVolumes(archivePath));
    TarStreamEntry entry;
    if (!reader.NextEntry(entry) || entry.name != kDumpHeaderMemberName) {
        logMessage(LevelVerbose, "Index extraction impossible, because dump header was not found");
        return false;
    }
    // Must be read here, while the header is the current entry; the next call moves the reader on
    // to the index, where it then stays for the copying.
    const std::string text = ReadMemberText(reader);
    if (!reader.NextEntry(entry) || entry.name != kDumpIndexMemberName) {
        logMessage(LevelVerbose, "Index extraction impossible, because dump index file was not found");
        return false;
    }
    tXmlXrbDocument doc(text);
    xmlNode* dumpInfo = DumpInfoOf(doc);
    if (!dumpInfo) {
        logMessage(LevelVerbose, "Index extraction impossible, because dump header has wrong format");
        return false;
    }
    if (HeaderVersionIsTooOld(Attr(dumpInfo, "dump-original-version"))) {
        logMessage(LevelVerbose, "Index extraction does not supported for dumps created in Orlax version less than 12.1");
        return false;
    }

    // Everything the header names is checked before anything is written.
    struct ObjectTarget {
        std::vector<std::string> infoFile;
        std::vector<std::string> indexDir;
    };
    struct FileTarget {
        size_t object;
        std::vector<std::string> path;
        Request request;
        IndexCopyOutput output;
    };
    std::vector<ObjectTarget> objects;
    std::list<FileTarget> files;
    for (xmlNode* contentIndex : ChildElements(doc.root, "content-index")) {
        for (xmlNode* object : ChildElements(contentIndex, "object")) {
            const std::string infoFile = Attr(object, "info-file");
            // The descriptor path comes from the header and so does the directory derived from it;
            // each is split and checked separately.
            ObjectTarget target{SafeComponents(infoFile), SafeComponents(GetDiscoveredPath(infoFile))};
            objects.push_back(target);
            for (xmlNode* indexFile : ChildElements(object, "index-file")) {
                const std::string name = Attr(indexFile, "name");
                if (!IsPlainName(name))
                    throw RepositoryException(0, XRB_WHERE)
                        % ("dump header names a path outside the output directory: '" + name + "'");
                FileTarget file{objects.size() - 1, target.indexDir, Request(), IndexCopyOutput()};
                file.path.push_back(name);
                file.request.offset = ParseUnsigned(Attr(indexFile, "offset"), "offset");
                file.request.length = ParseUnsigned(Attr(indexFile, "length"), "length");
                files.push_back(file);
            }
        }
    }
    std::vector<Request*> requests;
    for (FileTarget& file : files)
        requests.push_back(&file.request);
    // The plan is thrown away: this call only sets the refused marks, so that overlapping
    // stretches raise before the output directory is touched. The plan that is used is made again
    // below, once the outputs are attached.
    PlanCopies<IndexCopy>(requests);
    for (const Request* request : requests)
        if (request->refused)
            throw RepositoryException(0, XRB_WHERE) % "dump header lists overlapping index files";

    OutputTree tree(outputDir);
    for (const ObjectTarget& object : objects) {
        // Only the path matters here, and the file stays empty. Unlike an index file, a descriptor
        // that cannot be created ends the extraction.
        UniqueFd stub(tree.CreateFile(object.infoFile));
        if (stub.get() < 0)
            RaiseFileError("Unable to create file", tree.PathOf(object.infoFile), errno);
        // Called so that the directory exists even for an object that lists no index files.
        tree.OpenDir(object.indexDir, object.indexDir.size());
    }
    // Every index file is made at once, empty; it is opened again only while
    // its stretch is copied.  A file that cannot be opened receives nothing.
    const auto open = [&tree](const FileTarget& file, int access) {
        const int fd = tree.CreateFile(file.path, access);
        if (fd < 0)
            logMessage(LevelVerbose, "Unable to open index file %1%: %2%", tree.PathOf(file.path),
                       std::string(std::strerror(errno)));
        return fd;
    };
    for (FileTarget& file : files) {
        file.request.output = &file.output;
        // The temporary descriptor is closed at the end of the condition, so a header with many
        // files does not hold them all open.
        if (UniqueFd(open(file, O_WRONLY)).get() < 0)
            file.output.openFailed = true;
        else
            file.output.open = [&open, &file] { return open(file, O_RDWR); };
    }

    // Starts at 0 because the index has just become the current entry and none of its bytes has
    // been read.
    uint64_t position = 0;
    for (const IndexCopy& copy : PlanCopies<IndexCopy>(requests))
        CopyIndexFile(copy, reader, position);
    // Looked at after all copies are done. Files that could not be opened were logged and do not
    // count here, so the result can be true without them.
    for (const FileTarget& file : files)
        if (file.output.writeFailed)
            throw RepositoryException(0, XRB_WHERE) % ("Unable to write index files into '" + outputDir + "'");
    return true;
}

// Copies the wanted index files of the matching objects into temporary files, which then belong to
// the caller. An empty type or name matches every object. True means that a matching object lists
// a wanted name, not that its copy succeeded: what was really copied is told by copies.
bool PackedDumpHeader::ExtractIndexFiles(const std::string& archivePath, const std::string& objectType,
                                         const std::string& objectName, const std::list<std::string>& wanted,
                                         std::list<ExtractedIndexFile>& copies)
{
    ArchiveStreamReader reader(*repository, repository->GetDumpVolumes(archivePath));
    TarStreamEntry entry;
    if (!reader.NextEntry(entry) || entry.name != kDumpHeaderMemberName)
        return false;
    const std::string text = ReadMemberText(reader);
    if (!reader.NextEntry(entry) || entry.name != kDumpIndexMemberName)
        return false;
    tXmlXrbDocument doc(text);
    doc.initFileDoc(kDumpHeaderMemberName.c_str());

    struct Pending {
        std::string name;
        std::string path;
        IndexCopyOutput output;
        Request request;
    };
    // A list, because each request keeps a pointer to the output beside it, and these addresses
    // must stay valid while more entries are added.
    std::list<Pending> pending;
    bool found = false;
    for (xmlNode* contentIndex : ChildElements(doc.root, "content-index")) {
        for (xmlNode* object : ChildElements(contentIndex, "object")) {
            // Marks where this object's entries begin, so that the handler removes exactly those
            // and spares the copies of earlier objects.
            const size_t before = pending.size();
            try {
                if ((!objectName.empty() && objectName != Attr(object, "name")) ||
                    (!objectType.empty() && objectType != Attr(object, "type")))
                    continue;
                const std::vector<xmlNode*> indexFiles = ChildElements(object, "index-file");
                for (const std::string& name : wanted) {
                    auto match = std::find_if(indexFiles.begin(), indexFiles.end(),
                                              [&](xmlNode* file) { return Attr(file, "name") == name; });
                    if (match == indexFiles.end())
                        continue;
                    found = true;
                    // Added to the list before the temporary file is made, so that the handler
                    // finds the file if a later step, such as parsing the offset, raises.
                    pending.emplace_back();
                    Pending& copy = pending.back();
                    copy.name = name;
                    // Made empty now, opened again only while its stretch is copied.
                    copy.path = getTempFileName(getModuleTmpDir(), "arch.idx.");
                    copy.request.offset = ParseUnsigned(Attr(*match, "offset"), "offset");
                    copy.request.length = ParseUnsigned(Attr(*match, "length"), "length");
                    copy.request.output = &copy.output;
                    const std::string path = copy.path;
                    copy.output.open = [path] {
                        // Without O_CREAT the file must still exist, and O_NOFOLLOW makes the call
                        // fail on a symbolic link put in its place. O_RDWR is needed because
                        // CopyIndexFile may read the first output back.
                        return ::open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
                    };
                }
            } catch (const std::exception&) {
                // This object is given up; its copies made so far go with it.
                while (pending.size() > before) {
                    // Still empty when making the temporary file was itself what failed.
                    if (!pending.back().path.empty())
                        ::unlink(pending.back().path.c_str());
                    pending.pop_back();
                }
            }
        }
    }

    std::vector<Request*> requests;
    for (Pending& copy : pending)
        requests.push_back(&copy.request);
    uint64_t position = 0;
    for (const IndexCopy& copy : PlanCopies<IndexCopy>(requests)) {
        // A failure costs this stretch and the later ones only: requests with smaller offsets are
        // already complete and are delivered.
        try {
            CopyIndexFile(copy, reader, position);
        } catch (const std::exception&) {
            // Where the reader stands is unknown now: nothing after this
            // point can be copied from the right place.
            for (Request* request : requests)
                if (request->offset >= copy.offset && request->length > 0)
                    request->refused = true;
            break;
        }
    }

    for (Pending& copy : pending) {
        // A copy that is refused or failed is deleted and left out. A stretch of length 0 passes
        // this test and is delivered as an empty file.
        if (copy.request.refused || copy.output.openFailed || copy.output.writeFailed) {
            ::unlink(copy.path.c_str());
            continue;
        }
        copies.push_back(ExtractedIndexFile{copy.name, copy.path});
    }
    return found;
}

// Deletes the unpacked header and index from a storage directory as far as possible.
void PackedDumpHeader::RemoveFiles(const std::string& dir)
{
    for (const std::string& member : {kDumpHeaderMemberName, kDumpIndexMemberName}) {
        // Inside the loop, so that a failure on the header does not keep the index from being
        // deleted.
        try {
            repository->GetTransport().Delete(InDir(dir, member));
        } catch (...) {
            // a missing member or an unreachable storage changes nothing here
        }
    }
}

} // namespace orlax
