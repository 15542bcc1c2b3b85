// The content index: listings of the nine object content types, building and
// reading "object_index", clearing and collecting index files.  The web
// content type lives in web_content_listing.cpp.
#include "repository-transport/content/dump_content_index.h"

#include "commons/bounded_line_reader.h"
#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "commons/xml_document.h"
#include "commons/xpath.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/archive/gzip_streams.h"
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/base/repository_interface.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/transport/storage_string.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

namespace orlax {

// Lists the contents of a dump from tab-separated index files, and builds such a file from the XML
// descriptor when an unpacked dump has none that opens. A listing method first stores its request
// in contentType, indexFileName and lineFilter, then ListContent reads the index copies of a
// packed dump or the single index file of an unpacked one. These members, with dumpPath, indexPath
// and display, are shared state: the printing and building methods take no request of their own
// and depend on what was set last. Collecting reuses the same listing methods with display
// switched off, purely to get the files built.
const std::string kObjectIndexName = "object_index";
const std::string kWebContentIndexName = "webcontent_index";

namespace {

const char kTab = '\t';
const char* const kUnknownBuildError = "Unknown error in DumpContentIndex::PrintFromXmlAndAddToIndex";
const char* const kUnknownReadError = "Unknown error in DumpContentIndex::PrintFromIndex";

// The object content types of "object_index", in the order they are written.
struct ObjectContentType {
    const char* name;
    const char* expression;
};
// The name is the first column of an index line and also the filter the listing methods pass, so
// both must be spelled alike. A new type also needs a branch in ItemLine, or it is written as an
// account line. An index stored earlier is printed as it is, so it shows no items of a type added
// later.
const ObjectContentType kObjectTypes[] = {
    {"mailbox", "//mailusers/mailuser"},
    {"maillist", "//maillists/maillist"},
    {"database", "//database"},
    {"site", "//domain|//site"},
    {"dnszone", "//domain/properties/dns-zone|//site/properties/dns-zone|//domain-alias/dns-zone"},
    {"certificate", "//certificates/certificate"},
    {"subscription", "//domain-info"},
    {"customer", "//client-info"},
    {"reseller", "//reseller-info"},
};

// The web content type and the content kinds it indexes, in code order.
const char* const kWebContentType = "webcontent";

// Gives "" for null and for nodes that are no elements, so callers can compare names without a
// check of their own.
std::string ElementName(xmlNode* node)
{
    return node && node->type == XML_ELEMENT_NODE ? fromXmlChar(node->name) : std::string();
}

// The element n levels above node; null when there is none.
xmlNode* Up(xmlNode* node, int levels)
{
    for (; node && levels > 0; --levels)
        node = node->parent;
    // The parent of the root element is the document node, which is no element. Climbing one level
    // too far therefore gives null, as climbing further does.
    return node && node->type == XML_ELEMENT_NODE ? node : nullptr;
}

// A value that cannot be one column of an index line: a TAB would split the
// column, a line feed the line.  The item holding it is left out.
struct UnstorableValue {
    std::string value;
};

// value as one column of an index line, byte for byte.
std::string Column(const std::string& value)
{
    // With a TAB kept, a name such as "a<TAB>b" would move every later column one place to the
    // right. The thrown type has no base class, so only a handler that names it, or a catch-all,
    // stops it.
    if (value.find_first_of("\t\n") != std::string::npos)
        throw UnstorableValue{value};
    return value;
}

// An attribute as an index column; "" for a missing element or attribute.
std::string Attr(xmlNode* node, const char* name)
{
    if (!node || node->type != XML_ELEMENT_NODE)
        return std::string();
    // xmlGetProp gives null for a missing attribute and an empty string for an empty one; both
    // become "" here, so the index does not tell them apart.
    XmlCharHolder value(xmlGetProp(node, toXmlChar(name)));
    return Column(value ? fromXmlChar(value.get()) : "");
}

// The string value of a relative expression, as an index column.
std::string Text(xmlDoc* doc, xmlNode* node, const std::string& expression)
{
    return Column(tXPathExpr(doc, node, expression).getString());
}

bool EndsWithInfo(const std::string& name) { return EndsWith(name, "-info"); }

void LogFailure(const IExTraceable& e) { logExceptionAt(LevelDebug, e); }

// Runs action and turns whatever it throws into a debug log line, so nothing reaches the caller. A
// caller that must know the outcome sets a flag as the last step of the action and tests it
// afterwards.
template <class Action>
void LoggingFailures(const char* unknownText, Action action)
{
    try {
        action();
    } catch (const ExTraceableBase<ExDefault>& e) {
        LogFailure(e);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, std::string(e.what()));
    } catch (...) {
        logMessage(LevelDebug, std::string(unknownText));
    }
}

bool IsRepositoryRelative(const std::string& spec)
{
    // The test for emptiness comes first because the next two read the first character.
    return !spec.empty() && spec[0] != '/' && spec[0] != '\\' && StorageString(spec).Scheme().empty();
}

// Removes the temporary copies of a packed dump's index files.
struct CopiesGuard {
    std::list<ExtractedIndexFile>& copies;
    ~CopiesGuard()
    {
        for (ExtractedIndexFile& copy : copies)
            TempFileGuard remove(copy.tempFilePath);
    }
};

} // namespace

// ---- construction ------------------------------------------------------------

DumpContentIndex::DumpContentIndex(IRepository& repository, const std::string& dumpSpec,
                                   const std::string& objectType, const std::string& objectName,
                                   const std::string& objectGuid)
    : repository(repository),
      objectType(objectType),
      objectName(objectName),
      packed(!EndsWith(dumpSpec, ".xml")),
      contentCode(0),
      defaultPrinter(true),
      display(&std::cout)
{
    // The default printer drops the cid name it is given. It holds a pointer to this object, so it
    // is only valid as long as the object stays where it is.
    linePrinter = [this](const std::string& line, const std::string&) { PrintLineWithoutCode(line); };
    const std::string& url = repository.GetUrl();
    const StorageString root(url);
    // A path relative to the repository already (no scheme, not absolute) is
    // taken as it is, as the other commands take a dump's path.
    if (IsRepositoryRelative(dumpSpec))
        dumpPath = GetRelativePath(std::string(), dumpSpec);
    else if (root.IsRemote())
        dumpPath = GetRelativePath(root.RemotePath(), StorageString(dumpSpec).RemotePath());
    else
        dumpPath = GetRelativePath(url, dumpSpec);
    // In an unpacked dump an object has a descriptor of its own, so the path is moved to that one
    // here. For a packed dump the path stays on the archive, and type and name pick the object
    // when the index files are extracted.
    if (!packed && !objectType.empty())
        dumpPath = repository.GetChildBackup(dumpPath, objectType, objectName, objectGuid);
}

DumpContentIndex::~DumpContentIndex() = default;

// ---- listings ------------------------------------------------------------------

void DumpContentIndex::SetRequest(const std::string& type, const std::string& indexFile,
                                  const std::string& filter)
{
    if (!packed)
        CheckDescriptorBounds();
    contentType = type;
    indexFileName = indexFile;
    lineFilter = filter;
}

void DumpContentIndex::CheckDescriptorBounds()
{
    if (descriptorChecked)
        return;
    RefuseDescriptorOverBounds(&repository.GetTransport(), dumpPath);
    descriptorChecked = true;
}

void DumpContentIndex::ListMailboxes() { SetRequest("mailbox", kObjectIndexName, "mailbox"), ListContent(); }
void DumpContentIndex::ListMailLists() { SetRequest("maillist", kObjectIndexName, "maillist"), ListContent(); }
void DumpContentIndex::ListDatabases() { SetRequest("database", kObjectIndexName, "database"), ListContent(); }
void DumpContentIndex::ListSites() { SetRequest("site", kObjectIndexName, "site"), ListContent(); }
void DumpContentIndex::ListDnsZones() { SetRequest("dnszone", kObjectIndexName, "dnszone"), ListContent(); }
void DumpContentIndex::ListCertificates()
{
    SetRequest("certificate", kObjectIndexName, "certificate");
    ListContent();
}
void DumpContentIndex::ListSubscriptions()
{
    SetRequest("subscription", kObjectIndexName, "subscription");
    ListContent();
}
void DumpContentIndex::ListCustomers() { SetRequest("customer", kObjectIndexName, "customer"), ListContent(); }
void DumpContentIndex::ListResellers() { SetRequest("reseller", kObjectIndexName, "reseller"), ListContent(); }

void DumpContentIndex::ListWebContentIndex()
{
    // Web content lines are handed whole to the line printer, so there is no first column to
    // filter by.
    SetRequest(kWebContentType, kWebContentIndexName, "");
    ListContent();
}

void DumpContentIndex::ListContent()
{
    if (packed) {
        // The result is not looked at: a packed dump that yields no index files lists nothing, and
        // no index is built for it.
        if (!dumpPath.empty())
            PrintFromPackedDump(dumpPath, std::list<std::string>(1, indexFileName));
        return;
    }
    // The path stays set after the call. CollectIndexFiles reads it to learn which file the
    // listing used.
    indexPath = repository.GetDiscoveredPath(dumpPath) + "/" + indexFileName;
    // A file that opens counts as the listing even when it is empty or damaged further on. Only
    // when it cannot be opened, or its reading cannot be started, does the build below run.
    if (PrintFromIndexFile(indexPath))
        return;

    // The index is built whole into a local file first.  The web content
    // members were shown while they were indexed; the object listing is
    // printed from that file, so it shows what every later listing shows.
    TempFileGuard built(MakeTempFile(kRepoTransportTmpPrefix));
    BuildIndexFile(built.path);
    // With no display and the default printer the caller wanted only the file, so reading it back
    // would show nothing.
    if ((!display && defaultPrinter) || contentType == kWebContentType)
        return;
    std::ifstream in(built.path.c_str(), std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw XRB_EXC(IRepository::StreamError) % ("Unable to read the built index " + built.path);
    PrintFromIndex(in, built.path, std::string(), nullptr);
}

// ---- building ------------------------------------------------------------------

void DumpContentIndex::BuildIndexFile(const std::string& localCopy)
{
    // Turns false when the walk over a type ends early or a web content archive fails. Single
    // object items that are left out do not change it, so an index without them is still stored.
    bool complete = true;
    {
        std::ofstream out(localCopy.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        if (!out.is_open())
            throw XRB_EXC(IRepository::StreamError) % ("Unable to write the index " + localCopy);
        BuildIndex(out, complete);
        // Closing writes out what is still buffered, so a full disk may show only now. The state
        // is therefore tested after the close, and the upload starts only once the stream is gone.
        out.close();
        if (out.fail())
            throw XRB_EXC(IRepository::StreamError) % ("Unable to write the index " + localCopy);
    }
    if (!complete) {
        // What could be indexed is listed, but never stored: a later listing
        // tries again rather than taking half an index for the whole.
        logMessage(LevelWarning, "Content index %1% is incomplete and is not stored", indexPath);
        return;
    }
    tRepositoryTransport& transport = repository.GetTransport();
    try {
        transport.PutFile(localCopy, indexPath);
    } catch (const ExTraceableBase<ExDefault>& e) {
        // A storage that cannot keep the index still gets its listing; a
        // partial upload must not stay behind under the index name.
        logExceptionAt(LevelWarning, e);
        logMessage(LevelWarning, "Content index %1% is not stored", indexPath);
        try {
            transport.Delete(indexPath);
        } catch (const ExTraceableBase<ExDefault>&) {
        }
    }
}

void DumpContentIndex::BuildIndex(std::ostream& out, bool& complete)
{
    // The whole descriptor becomes a tree: only one within the bounds of a
    // descriptor, whose tree is small.
    CheckDescriptorBounds();
    const std::string text = repository.GetInfo(dumpPath);
    tXmlXrbDocument document(text);
    document.initFileDoc("migration-dump");
    // The file name, not the content type, decides what is built, so the two kinds never mix in
    // one file.
    if (indexFileName == kWebContentIndexName) {
        PrintFromXmlAndAddToIndex(kWebContentType, document.get(), document.root, out, complete);
        return;
    }
    // All object types are written whichever one was asked for. A first listing of mailboxes thus
    // also prepares the later listings of databases, sites and the rest.
    for (const ObjectContentType& type : kObjectTypes)
        PrintFromXmlAndAddToIndex(type.name, document.get(), document.root, out, complete);
}

void DumpContentIndex::PrintFromXmlAndAddToIndex(const std::string& type, xmlDoc* doc, xmlNode* root,
                                                 std::ostream& index, bool& complete)
{
    // Failures are swallowed by LoggingFailures, so a flag still false after it is the only sign
    // that the walk stopped midway.
    bool finished = false;
    LoggingFailures(kUnknownBuildError, [&] {
        if (type == kWebContentType) {
            const UnpackSettings settings;
            const size_t slash = dumpPath.find_last_of('/');
            // The directory of the descriptor: "domains/a/dump.xml" gives "domains/a", and a
            // descriptor at the top of the repository gives "".
            const std::string dumpDir = slash == std::string::npos ? std::string() : dumpPath.substr(0, slash);
            for (XPathNodeCursor node(XmlNode(doc, root), WebContentExpression()); !node.atEnd(); ++node) {
                // An archive that cannot be walked leaves the index incomplete.
                try {
                    AddWebContent((*node).node(), dumpDir, index, settings);
                } catch (const ExTraceableBase<ExDefault>& e) {
                    LogFailure(e);
                    complete = false;
                }
            }
        } else {
            for (XPathNodeCursor node(XmlNode(doc, root), ObjectExpression(type)); !node.atEnd(); ++node) {
                // An item that fails (an account whose own dump is missing)
                // is left out; the other items are still indexed.
                try {
                    // The line is made in full before anything is written. An item that throws
                    // halfway through its columns therefore leaves no broken line in the index.
                    const std::string line = ItemLine(type, doc, (*node).node());
                    index << type << kTab << line << '\n';
                } catch (const ExTraceableBase<ExDefault>&) {
                } catch (const UnstorableValue& unstorable) {
                    logMessage(LevelWarning,
                               "A %1% item is left out of the content index: '%2%' holds a TAB or line feed, "
                               "which an index line cannot carry",
                               type, LoggableName(unstorable.value));
                }
            }
        }
        finished = true;
    });
    if (!finished)
        complete = false;
}

std::string DumpContentIndex::ObjectExpression(const std::string& type)
{
    for (const ObjectContentType& known : kObjectTypes) {
        if (type == known.name)
            return known.expression;
    }
    // Inside a build this is caught by LoggingFailures, which marks the index incomplete instead
    // of ending the command.
    throw RepositoryException(0, XRB_WHERE) % ("unknown content type " + type);
}

// Makes the columns after the type. The number of levels passed to Up follows the nesting of the
// descriptor, so it must change with it. A missing ancestor does not drop the item: its name
// becomes "", and a mailbox reads "info@".
std::string DumpContentIndex::ItemLine(const std::string& type, xmlDoc* doc, xmlNode* node)
{
    if (type == "mailbox")
        return Attr(node, "name") + "@" + Attr(Up(node, 3), "name");
    if (type == "maillist")
        return Attr(node, "name") + "@" + Attr(Up(node, 2), "name");
    // Three columns, for example "shop", "localhost:3306" and "mysql". Host and port share one
    // column, which is ":" when the database has no db-server element.
    if (type == "database")
        return Attr(node, "name") + kTab + Text(doc, node, "db-server/host") + ":" +
               Text(doc, node, "db-server/port") + kTab + Attr(node, "type");
    if (type == "site")
        return Attr(node, "name");
    if (type == "dnszone") {
        xmlNode* parent = Up(node, 1);
        // The zone of an alias sits directly in the domain-alias element. For a domain or site the
        // properties element lies between, so the name is one level further up.
        return ElementName(parent) == "domain-alias" ? Attr(parent, "name") : Attr(Up(node, 2), "name");
    }
    if (type == "certificate") {
        std::string line = Attr(node, "name");
        xmlNode* holder = Up(node, 2);
        const std::string holderName = ElementName(holder);
        // Only a certificate held by a domain or site gets the second column. For any other holder
        // the line ends after the certificate's name.
        if (holderName == "domain" || holderName == "site")
            line += kTab + Attr(holder, "name");
        return line;
    }
    return AccountLine(node);
}

// Columns after the type: name, GUID, owner name, owner type, then the account details that are
// not empty. The details come from the account's own descriptor, so a failure to read that one
// passes through here and the caller leaves the account out.
std::string DumpContentIndex::AccountLine(xmlNode* node)
{
    std::string line = Attr(node, "name") + kTab + Attr(node, "guid");
    // The parent is the owner only if it is itself an "-info" element. Otherwise it is taken for a
    // grouping element and the owner is its parent, such as a client or reseller element, or
    // admin.
    xmlNode* owner = Up(node, 1);
    if (!EndsWithInfo(ElementName(owner)))
        owner = Up(node, 2);
    const std::string ownerElement = ElementName(owner);
    std::string ownerName, ownerType;
    if (ownerElement == "client-info" || ownerElement == "client") {
        ownerName = Attr(owner, "name");
        ownerType = "customer";
    } else if (ownerElement == "reseller-info" || ownerElement == "reseller") {
        ownerName = Attr(owner, "name");
        ownerType = "reseller";
    } else if (ownerElement == "admin") {
        ownerName = "admin";
        ownerType = "admin";
    } else {
        // Owner name and type stay empty but keep their two columns, so the columns before and
        // after them do not move.
        logMessage(LevelDebug, "Unexpected owner node: %1%", ownerElement);
    }
    std::string systemUser, contact, company;
    ReadAccountDetails(node, systemUser, contact, company);
    line += kTab + ownerName + kTab + ownerType;
    for (const std::string* detail : {&systemUser, &contact, &company}) {
        // An empty detail gets no column at all, unlike an empty owner. The values were read
        // without the column check, so it is made here.
        if (!detail->empty())
            line += kTab + Column(*detail);
    }
    return line;
}

void DumpContentIndex::ReadAccountDetails(xmlNode* node, std::string& systemUser, std::string& contact,
                                          std::string& company)
{
    systemUser.clear();
    contact.clear();
    company.clear();
    const std::string element = ElementName(node);
    std::string type;
    if (element == "domain-info")
        type = "domain";
    else if (element == "client-info")
        type = "client";
    else if (element == "reseller-info")
        type = "reseller";
    else
        return;
    const XmlNode account(node->doc, node);
    // Finds the account's descriptor by type, name and GUID. Each account in the index costs one
    // more descriptor to fetch and parse.
    const std::string child =
        repository.GetChildBackup(dumpPath, type, account.getAttribute("name"), account.getAttribute("guid"));
    // The size is tested before GetInfo, since the text is loaded whole and then made into a tree.
    RefuseDescriptorOverBounds(&repository.GetTransport(), child);
    tXmlXrbDocument document(repository.GetInfo(child));
    document.initFileDoc("migration-dump");
    const struct {
        std::string* value;
        const char* expression;
    } details[] = {
        {&contact, "reseller/@contact | client/@contact"},
        {&company, "reseller/preferences/pinfo[@name = 'company'] | client/preferences/pinfo[@name = 'company']"},
        {&systemUser, "domain/phosting/preferences/sysuser/@name"},
    };
    for (const auto& detail : details) {
        const tXPathExpr expression(document.get(), document.root, detail.expression);
        // A node set is true when it holds a node, so getNode is called only when there is one;
        // otherwise the value stays "".
        if (xmlXPathCastToBoolean(expression.getResult()))
            *detail.value = XmlNode(document.get(), expression.getNode()).getContent();
    }
}

// ---- reading ---------------------------------------------------------------------

bool DumpContentIndex::PrintFromIndexFile(const std::string& path)
{
    // Set as the last step below, so it stays false for a file that is missing, cannot be opened
    // or fails before its lines are read. ListContent takes false as the order to build.
    bool opened = false;
    LoggingFailures(kUnknownReadError, [&] {
        std::unique_ptr<irepostream> stream(repository.GetTransport().GetFile(path));
        if (!stream || !stream->IsOpen())
            return;
        const std::string cidName = GetCidName(path);
        // A web content index with a cid name is gzip data; other index files are read as plain
        // text.
        if (contentType == kWebContentType && !cidName.empty())
            PrintFromIndex(*GunzipStream(*stream), path, cidName, nullptr);
        else
            PrintFromIndex(*stream, path, cidName, nullptr);
        stream->Close();
        opened = true;
    });
    return opened;
}

void DumpContentIndex::PrintFromIndex(std::istream& stream, const std::string& sourceName, const std::string& cidName,
                                      AccountSet* printed)
{
    // Without display the default printer has nothing to do: opening the
    // file was the whole test.
    if (!display && defaultPrinter)
        return;
    // The TAB belongs to the prefix, so a filter matches only the whole first column and never the
    // beginning of a longer type name.
    const std::string prefix = lineFilter.empty() ? std::string() : lineFilter + kTab;
    // What the reader or a printer throws ends here. The callers go on as if the file was read,
    // and lines already shown stay shown.
    LoggingFailures(kUnknownReadError, [&] {
        BoundedLineReader lines(stream, sourceName);
        std::string line;
        while (lines.Next(line)) {
            if (line.empty())
                continue;
            if (contentType == kWebContentType)
                linePrinter(line, cidName);
            else
                PrintFilteredLine(line, prefix, printed);
        }
        // A normal end of the data does not set the bad state, so this holds only for a real read
        // error or damaged compressed data.
        if (stream.bad()) {
            // The lines read before the damage are listed; the file counts
            // as listed, so no other source stands in for it.
            auto* gunzip = dynamic_cast<boost::iostreams::filtering_istream*>(&stream);
            const std::string damage = gunzip ? GunzipStreamDamage(*gunzip) : std::string();
            logMessage(LevelWarning, "Index file '%1%' could not be read to its end (%2%); only the lines before the "
                                     "damage are listed",
                       sourceName, damage.empty() ? std::string("read error") : damage);
        }
    });
}

void DumpContentIndex::PrintFilteredLine(const std::string& line, const std::string& prefix, AccountSet* printed)
{
    // The duplicate test comes last because it also records the account. Lines of other types, and
    // lines that are not shown, thus take nothing from the memory it may use.
    if (display && StartsWith(line, prefix) && !IsAlreadyPrinted(line, printed))
        Display(line.substr(prefix.size()));
}

// Only accounts are tracked, by type and name without the other columns. From
// "customer<TAB>alice<TAB>..." begin is 9 and end is 14, which gives the key "c|alice"; a reseller
// of that name has "r|alice" and is still listed. Without a set every line counts as new.
bool DumpContentIndex::IsAlreadyPrinted(const std::string& line, AccountSet* printed)
{
    if (!printed)
        return false;
    static const struct {
        const char* start;
        const char* key;
    } accounts[] = {{"subscription\t", "s|"}, {"customer\t", "c|"}, {"reseller\t", "r|"}};
    for (const auto& account : accounts) {
        if (!StartsWith(line, account.start))
            continue;
        const size_t begin = std::strlen(account.start);
        const size_t end = line.find(kTab, begin);
        if (end == std::string::npos)
            return false;
        std::string key = account.key + line.substr(begin, end - begin);
        if (printed->names.count(key))
            return true;
        const size_t cost = key.size() + AccountSet::kPerName;
        // Past the limit an unknown name is shown but not remembered, so memory stays bounded and
        // no account is lost from the listing. The full flag keeps the warning to one per dump.
        if (printed->bytes + cost > AccountSet::kMaxBytes) {
            if (!printed->full)
                logMessage(LevelWarning,
                           "The index files of '%1%' name more accounts than a listing keeps (%2% bytes); an account "
                           "named again after this point may be listed more than once",
                           printed->dumpName, AccountSet::kMaxBytes);
            printed->full = true;
            return false;
        }
        printed->bytes += cost;
        printed->names.insert(std::move(key));
        return false;
    }
    return false;
}

bool DumpContentIndex::PrintFromPackedDump(const std::string& path, const std::list<std::string>& indexFiles)
{
    // One set serves all copies below, so an account named in several index files of the dump is
    // listed once.
    AccountSet printed(path);
    std::list<ExtractedIndexFile> copies;
    // Made before the extraction, so copies already in the list are removed even if the extraction
    // throws. It refers to the list and must be declared after it, to be destroyed first.
    CopiesGuard removeCopies{copies};
    PackedDumpHeader header(repository);
    const bool found = header.ExtractIndexFiles(path, objectType, objectName, indexFiles, copies);
    if (!found)
        return false;
    for (const ExtractedIndexFile& copy : copies) {
        std::ifstream in(copy.tempFilePath.c_str(), std::ios::in | std::ios::binary);
        // A copy that does not open is skipped and the others are still listed; the result remains
        // true.
        if (!in.is_open()) {
            logMessage(LevelDebug, "Unable to open index copy %1%", copy.tempFilePath);
            continue;
        }
        const std::string cidName = GetCidName(copy.indexFileName);
        const std::string source = path + ": " + copy.indexFileName;
        if (contentType == kWebContentType && !cidName.empty())
            PrintFromIndex(*GunzipStream(in), source, cidName, &printed);
        else
            PrintFromIndex(in, source, cidName, &printed);
    }
    return true;
}

// Does not test display itself, so a caller must know that it is set.
void DumpContentIndex::Display(const std::string& text)
{
    // Buffered: a listing of millions of lines costs its bytes, not a write
    // per line.  The stream is flushed when the command ends.
    *display << text << '\n';
}

// ---- maintenance -----------------------------------------------------------------

void DumpContentIndex::ClearIndex()
{
    // Each dump keeps its index in its own metadata directory, so the child dumps are visited as
    // well as this one.
    std::vector<std::string> dumps = repository.GetAllChildBackups(dumpPath);
    dumps.push_back(dumpPath);
    tRepositoryTransport& transport = repository.GetTransport();
    for (const std::string& dump : dumps) {
        const std::string dir = repository.GetDiscoveredPath(dump);
        // An index that is not there is as cleared as it gets, also on a
        // server that refuses to delete a missing file: only the index files
        // the metadata directory holds are deleted.
        if (!transport.IsDirExist(dir))
            continue;
        std::vector<std::string> present;
        transport.ListDir(dir, present);
        // Only the two index files that a listing builds are deleted; cid index files are left
        // alone.
        for (const std::string* name : {&kObjectIndexName, &kWebContentIndexName}) {
            if (std::find(present.begin(), present.end(), *name) != present.end())
                transport.Delete(dir + "/" + *name);
        }
    }
}

// Makes one record per dump, with full paths of its object index and its web content indexes,
// building those that do not open. With a null out the files are still built but nothing is
// returned. A packed dump is left as it is.
void DumpContentIndex::CollectIndexFiles(std::list<ContentIndexFiles>* out)
{
    if (packed)
        return;
    // Both members are changed below and must have their old values again on every way out,
    // including an exception.
    content_index_detail::Restore<std::ostream*> restoreDisplay(display);
    content_index_detail::Restore<std::string> restoreDumpPath(dumpPath);
    // A listing without display only opens or builds its index, which is all that is wanted here.
    display = nullptr;

    std::vector<std::string> dumps = repository.GetAllChildBackups(dumpPath);
    dumps.push_back(dumpPath);
    tRepositoryTransport& transport = repository.GetTransport();
    for (const std::string& dump : dumps) {
        dumpPath = dump;
        // Stands for all object types, since they share one index file. It also sets indexPath,
        // which has to be read before ListWebContentIndex points it elsewhere.
        ListMailboxes();
        ContentIndexFiles record;
        record.objectName = repository.GetObjectName(dump);
        record.objectType = repository.GetObjectTypeByPath(dump);
        // Stored in a packed dump's header, where it names a file below the
        // extraction directory: always relative.
        record.infoFile = dump.substr(dump.find_first_not_of("/\\") == std::string::npos
                                          ? dump.size()
                                          : dump.find_first_not_of("/\\"));
        record.indexFiles.push_back(transport.GetFullPath(indexPath));
        bool cidFound = false;
        for (const std::string& cid : GetCidIndexPaths()) {
            // Used only to learn whether the file opens, as display is off. A single cid index
            // that does is enough for no separate web content index to be built.
            if (PrintFromIndexFile(cid)) {
                record.indexFiles.push_back(transport.GetFullPath(cid));
                cidFound = true;
            }
        }
        if (!cidFound) {
            ListWebContentIndex();
            record.indexFiles.push_back(transport.GetFullPath(indexPath));
        }
        if (out)
            out->push_back(record);
    }
}

} // namespace orlax
