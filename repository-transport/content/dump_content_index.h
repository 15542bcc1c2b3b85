// The content index of one dump: what the panel may pick for a restore
// (mailboxes, mailing lists, databases, sites, DNS zones, certificates,
// subscriptions, customers, resellers, web content files), listed by type.
//
// Reading a descriptor (and, for web content, walking the dump's archives)
// is slow, so the answer is kept in index files in the dump's metadata
// directory and read by every later listing:
//
//   object_index       "<content type> TAB <display line>" per item, the nine
//                      object types in a fixed order, each in document order
//   webcontent_index   "<code> TAB path TAB type TAB size TAB mtime TAB owner
//                      TAB group TAB mode" per archive member, code 'a' for
//                      "apache-files", 'u' for "user-data"
//   cid_<kind>         gzip index lines of an incremental backup (ten-digit
//                      dump ID first); read, never written here
//
// Columns in these files hold the names from a descriptor or an archive byte
// for byte; listings print the lines as they are.  An item or member whose
// name holds a TAB or a line feed cannot be carried by the format and is left
// out with a log line.  The listing that builds "webcontent_index" shows
// every member in four columns (path, type, size, time) as it is indexed.
// Index lines are read as a stream, each up to BoundedLineReader's bound: a
// longer one is passed over with a log line naming its file, and a member
// whose line would be longer is left out when the index is built.
//
// An index is built once, by the first listing that cannot open it, in a
// local temporary file that is stored under the index name only when it is
// complete; the listing is then printed from the built index, so the first
// listing prints exactly what later ones print.  A packed dump carries the
// same files in its header (PackedDumpHeader); they are only read.
//
// One object serves one command: construct it, call one listing or
// maintenance operation, destroy it.  Display lines go to standard output,
// one per item, buffered.
#pragma once

#include <boost/function.hpp>
#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <libxml/tree.h>

namespace orlax {

class IRepository;
class UnpackSettings;
struct ArchiveEntryProps;
struct ContentIndexFiles;

// Names of the index files in a dump's metadata directory.
extern const std::string kObjectIndexName;     // "object_index"
extern const std::string kWebContentIndexName; // "webcontent_index"

namespace content_index_detail {
// Puts a variable back to the value it had when the scope began.
template <class T>
class Restore {
public:
    explicit Restore(T& target) : target(target), saved(target) {}
    ~Restore() { target = saved; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& target;
    T saved;
};
} // namespace content_index_detail

class DumpContentIndex {
public:
    // Prints one web content index line (the cid name is that of the file
    // the line was read from, "" for "webcontent_index").
    typedef boost::function<void(const std::string& line, const std::string& cidName)> LinePrinter;
    // Names of accounts already printed by one packed-dump listing, kept
    // within kMaxBytes: a header's index files may name any number of
    // accounts.  Once the names fill it, a name not yet kept is still
    // printed, but no longer kept, so a later repeat of it prints again
    // (logged once, naming the dump).  The panel's largest dumps name far
    // fewer accounts.
    struct AccountSet {
        static constexpr size_t kMaxBytes = 32 * 1024 * 1024;
        // Memory of one kept name beside its bytes (node, hash, bucket).
        static constexpr size_t kPerName = 64;

        explicit AccountSet(const std::string& dumpName) : names(11), dumpName(dumpName) {}
        std::unordered_set<std::string> names;
        size_t bytes = 0;
        bool full = false;
        std::string dumpName;
    };

    // dumpSpec is the descriptor (ends in ".xml") or the packed dump as the
    // caller knows it: a path under the repository's root directory or a URL
    // under its URL.  For an unpacked dump with a non-empty objectType the
    // listings are about that object's own dump inside the given one
    // (IRepository::GetChildBackup).  A dump named outside the repository
    // and a child that cannot be found raise.
    DumpContentIndex(IRepository& repository, const std::string& dumpSpec, const std::string& objectType,
                     const std::string& objectName, const std::string& objectGuid);
    ~DumpContentIndex();
    DumpContentIndex(const DumpContentIndex&) = delete;
    DumpContentIndex& operator=(const DumpContentIndex&) = delete;

    // ---- listings: one display line per item --------------------------------

    void ListMailboxes();
    void ListMailLists();
    void ListDatabases();
    void ListSites();
    void ListDnsZones();
    void ListCertificates();
    void ListSubscriptions();
    void ListCustomers();
    void ListResellers();
    // "webcontent_index" alone (read, taken from a packed dump or built).
    void ListWebContentIndex();
    // The dump's web content: its "cid_" files when there are any, else
    // "webcontent_index".  With a directory only the entries directly in it,
    // named relative to it; "/" (or "") is the top level.
    void ListWebContent(const std::string* directory);

    // ---- maintenance ---------------------------------------------------------

    // Deletes "object_index" and "webcontent_index" of the dump and of every
    // child dump; "cid_" files stay.  Transport failures propagate.
    void ClearIndex();
    // Makes sure the index files of the dump and of each child dump exist
    // (building what is missing) and appends one record per dump to out
    // (when not null).  Nothing for a packed dump.  Failures propagate after
    // the object's state is put back.
    void CollectIndexFiles(std::list<ContentIndexFiles>* out);

    // ---- web content helpers ---------------------------------------------------

    // "cid_apache-files", "cid_user-data": one per content kind, in code order.
    static std::vector<std::string> GetCidIndexNames();
    // Those names in the dump's metadata directory.
    std::vector<std::string> GetCidIndexPaths();
    // The content kind a "cid_" file name or path names ("" for any other).
    static std::string GetCidName(const std::string& path);
    // The browsing directory as the printers compare it: '\' read as '/',
    // no leading or trailing '/', then one '/' unless empty.
    static std::string NormalizeWebContentDir(const std::string& directory);

    // The repository path of the index file the last listing opened or built.
    const std::string& GetIndexPath() const { return indexPath; }
    // The dump the listings are about (after the child dump lookup).
    const std::string& GetDumpPath() const { return dumpPath; }

private:
    // What one listing asks for.  The listing of a dump whose descriptor
    // is over the bounds of one raises, as its other commands do, even where
    // an index was stored for it.
    void SetRequest(const std::string& type, const std::string& indexFile, const std::string& filter);
    // Raises where the dump's descriptor is over a descriptor's bounds;
    // reads it once for all the listings of this object.
    void CheckDescriptorBounds();
    void ListContent();

    // Index building.  BuildIndexFile writes the whole index into the local
    // file localCopy and stores it at indexPath when it is complete (a
    // storage failure is logged: the listing still comes from localCopy).
    // complete turns false when a content type or an archive could not be
    // indexed to its end; single items that fail are left out silently.
    void BuildIndexFile(const std::string& localCopy);
    void BuildIndex(std::ostream& out, bool& complete);
    void PrintFromXmlAndAddToIndex(const std::string& type, xmlDoc* doc, xmlNode* root, std::ostream& index,
                                   bool& complete);
    static std::string ObjectExpression(const std::string& type);
    static std::string WebContentExpression();
    std::string ItemLine(const std::string& type, xmlDoc* doc, xmlNode* node);

    // Index reading.
    bool PrintFromIndexFile(const std::string& path);
    // Prints the lines of one index; sourceName names it in log lines.  A
    // line longer than BoundedLineReader's bound is skipped.
    void PrintFromIndex(std::istream& stream, const std::string& sourceName, const std::string& cidName,
                        AccountSet* printed);
    bool PrintFromPackedDump(const std::string& path, const std::list<std::string>& indexFiles);
    void PrintFilteredLine(const std::string& line, const std::string& prefix, AccountSet* printed);
    static bool IsAlreadyPrinted(const std::string& line, AccountSet* printed);
    void Display(const std::string& text);

    // The display line of a subscription, customer or reseller.
    std::string AccountLine(xmlNode* node);
    void ReadAccountDetails(xmlNode* node, std::string& systemUser, std::string& contact, std::string& company);

    // Web content (web_content_listing.cpp).
    void AddWebContent(xmlNode* cid, const std::string& dumpDir, std::ostream& index,
                       const UnpackSettings& settings);
    void AddArchiveEntry(std::ostream& index, const ArchiveEntryProps& entry);
    void PrintLineWithoutCode(const std::string& line);
    void PrintDirectoryEntry(const std::string& line);

    IRepository& repository;
    const std::string objectType;
    const std::string objectName;
    std::string contentType;
    std::string indexFileName;
    std::string lineFilter;
    std::string dumpPath;
    std::string indexPath;
    bool packed;
    bool descriptorChecked = false; // CheckDescriptorBounds passed
    char contentCode;
    LinePrinter linePrinter;
    bool defaultPrinter;
    std::string webContentDir;
    std::ostream* display;
};

} // namespace orlax
