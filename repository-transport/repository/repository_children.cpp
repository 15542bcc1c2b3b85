// The dumps included in a dump: the recursive search of what one backup run
// stored below a dump's directory, the list of included descriptors, the
// descriptor of one included object, and the deletion of a dump's files.
//
// Every file of one backup run carries the run's prefix and label; the dumps
// of resellers, clients and domains lie in object directories below the group
// directories "resellers", "clients" and "domains" of the enclosing dump.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/repository/temporary_names.h"
#include "repository-transport/base/object_dirs.h"
#include "repository-transport/transport/path_component.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

namespace orlax {

namespace {

// Runs of '/' and '\' become one '/', leading ones go, and one '/' is put in
// front: the form the child lookup matches its patterns against.
std::string normalizeDumpPath(const std::string& path)
{
    std::string collapsed;
    for (char c : path) {
        const bool separator = c == '/' || c == '\\';
        if (!separator)
            collapsed += c;
        else if (collapsed.empty() || collapsed[collapsed.size() - 1] != '/')
            collapsed += '/';
    }
    if (!collapsed.empty() && collapsed[0] == '/')
        collapsed.erase(0, 1);
    return "/" + collapsed;
}

// Whether pattern lies in path with no further component after it: the file
// lies directly in the object's directory the pattern names.
bool liesDirectlyUnder(const std::string& path, const std::string& pattern)
{
    const std::string::size_type at = path.rfind(pattern);
    return at != std::string::npos && path.find('/', at + pattern.size()) == std::string::npos;
}

// How deep below a dump's directory the files of it and of its child dumps
// can lie: a reseller's client's domain
// ("resellers/R/clients/C/domains/D") and the mailbox directories of that
// domain ("mailnames/M").  A server whose directories go on and on has
// nothing of the dump deeper down.
const size_t kMaxChildSearchDepth = 8;

// The memory the listings a listing command keeps for its later dumps may
// hold together; a directory listed beyond it is read again when needed.
const size_t kMaxHeldListingBytes = 32 * 1024 * 1024;

// Counts the directories one search enters, across its recursion: the
// outermost call owns the count.
class SearchedDirCount {
public:
    explicit SearchedDirCount(size_t*& slot) : slot(slot), owner(!slot)
    {
        if (owner)
            slot = &count;
    }
    ~SearchedDirCount()
    {
        if (owner)
            slot = nullptr;
    }
    SearchedDirCount(const SearchedDirCount&) = delete;
    SearchedDirCount& operator=(const SearchedDirCount&) = delete;

private:
    size_t*& slot;
    bool owner;
    size_t count = 0;
};

size_t depthOf(const std::string& relative)
{
    if (relative.empty())
        return 0;
    return 1 + std::count(relative.begin(), relative.end(), '/');
}

} // namespace

std::string GetParentPath(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void tRepository::FindChildBackups(const std::string& dir, const std::string& prefix, const std::string& label,
                                   const std::string& relativeBase, bool includeDiscovered,
                                   std::list<FileBaseInfo>& out, bool skipArchives, bool recurse,
                                   bool collectFiles, bool skipDescriptors)
{
    logMessage(LevelDebug, "Search info xml and discovered by label '%1%' and prefix '%2%' in dir %3%", label, prefix,
               dir);
    // Depth alone does not bound a search: a storage can list wide trees
    // without end.
    OperationScope operationScope(*this);
    size_t*& entered = operationScope.context().childSearchEntered;
    SearchedDirCount counted(entered);
    if (++*entered > childSearchDirLimit)
        throw XRB_TRANSPORT_ERROR(OtherError, "The search for included dumps stopped at " + dir + ": it would enter " +
                                                  "more than " + std::to_string(childSearchDirLimit) + " directories");
    // A directory that is not there has nothing of the dump; one that could
    // not be listed ends the search, which would otherwise miss files.
    // While a listing runs, a directory is read once for all its dumps.
    std::list<FileBaseInfo> listed;
    const std::list<FileBaseInfo>& entries = ReadDirOnce(dir, listed);

    // A directory is searched once, however often the listing names it.
    std::set<std::string> searched;
    // The entries of this search's own listing go once looked at: a
    // directory of many files is not held both as listed and as found.
    const bool own = &entries == &listed;
    for (auto at = entries.cbegin(); at != entries.cend(); at = own ? listed.erase(at) : std::next(at)) {
        const FileBaseInfo& entry = *at;
        // Files count only when collected: a search for included dumps looks
        // at directories alone, and an object directory holds thousands of
        // files.
        if (!entry.isDir && !collectFiles)
            continue;
        if (entry.isDir) {
            const std::string full = orlax::JoinPath(*transport, dir, entry.name);
            const std::string relative = orlax::JoinPath(*transport, relativeBase, entry.name);
            if (entry.name == kDiscoveredDirName && includeDiscovered) {
                std::string found;
                if (discovered->SearchDiscovered(full, prefix, label, relative, found))
                    out.push_back(FileBaseInfo(found, true));
                continue;
            }
            // A metadata store holds item files of dumps, never a dump's
            // own files: it is not searched as an object tree, which would
            // read every metadata directory of a busy object directory once
            // per dump looked at.
            if (!recurse || entry.name == kDiscoveredDirName || IsRepositoryTemporaryName(entry.name) ||
                !searched.insert(entry.name).second)
                continue;
            if (depthOf(relative) > kMaxChildSearchDepth) {
                logMessage(LevelWarning, "Not searching %1%: deeper than the dumps of a dump lie", full);
                continue;
            }
            // Group directories and object directories alternate, so the
            // metadata directory of every child dump is looked for in the
            // child's own directory; below "phosting" and "mailnames" it
            // stays on.
            const bool childIncludesDiscovered =
                !includeDiscovered || entry.name == "phosting" || entry.name == "mailnames";
            FindChildBackups(full, prefix, label, relative, childIncludesDiscovered, out, skipArchives, true, true,
                             false);
            continue;
        }
        if (!DumpLabelEquals(entry.name, label) || !HasDumpPrefix(entry.name, prefix))
            continue;
        if (skipDescriptors && EndsWith(entry.name, ".xml"))
            continue;
        if (skipArchives && IsArchiveName(entry.name))
            continue;
        if (collectFiles) {
            std::string relative = orlax::JoinPath(*transport, relativeBase, entry.name);
            logMessage(LevelDebug, "Found file %1%", relative);
            out.emplace_back(std::move(relative), false);
        }
    }
}

const std::list<FileBaseInfo>& tRepository::ReadDirOnce(const std::string& dir, std::list<FileBaseInfo>& own)
{
    ListingReads* const listingReads = SharedReads();
    if (listingReads) {
        const auto known = listingReads->dirs.find(dir);
        if (known != listingReads->dirs.end())
            return known->second;
    }
    if (!ListDirIfPresent(*transport, dir, own))
        logMessage(LevelVerbose, "Directory %1% is not there", dir);
    if (!listingReads)
        return own;
    // Kept for the dumps still to come only while what is kept stays small:
    // a storage may list hundreds of directories, each of many long names.
    size_t bytes = 0;
    for (const FileBaseInfo& entry : own)
        bytes += sizeof(FileBaseInfo) + 2 * sizeof(void*) + entry.name.capacity();
    if (listingReads->dirsBytes + bytes > kMaxHeldListingBytes)
        return own;
    listingReads->dirsBytes += bytes;
    return listingReads->dirs[dir] = std::move(own);
}

std::vector<std::string> tRepository::GetAllChildBackups(const std::string& descriptor)
{
    logMessage(LevelVerbose, "%1%: Get all child backups for %2%", logName, descriptor);
    const std::string label = GetInfoXmlsLabel(descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string dir = GetParentPath(descriptor);

    // Only a note for the log: whether an enclosing object directory holds a
    // dump of the same run.
    std::string p = dir;
    while (!p.empty()) {
        p = GetParentPath(p);
        if (p.empty())
            break;
        p = GetParentPath(p);
        if (HoldsDescriptorOfRun(p, prefix, label)) {
            logMessage(LevelDebug, "backup '%1%' is part of another backup", descriptor);
            break;
        }
    }

    std::vector<std::string> children;
    const FoundIncluded* foundIncluded = operation ? operation->foundIncluded : nullptr;
    if (foundIncluded && foundIncluded->dir == dir && foundIncluded->prefix == prefix &&
        foundIncluded->label == label) {
        for (const std::string& file : foundIncluded->files)
            children.push_back(orlax::JoinPath(*transport, dir, file));
        return children;
    }
    std::list<FileBaseInfo> found;
    FindChildBackups(dir, prefix, label, "", false, found, true, true, false, true);
    for (const FileBaseInfo& entry : found)
        if (!entry.isDir)
            children.push_back(orlax::JoinPath(*transport, dir, entry.name));
    return children;
}

bool tRepository::HoldsDescriptorOfRun(const std::string& dir, const std::string& prefix, const std::string& label)
{
    logMessage(LevelDebug, "Check info xml by label %1% in dir %2%", label, dir);
    std::list<FileBaseInfo> own;
    const std::list<FileBaseInfo>* entries = nullptr;
    try {
        entries = &ReadDirOnce(dir, own);
    } catch (const TransportException& e) {
        if (UnreadableEndsCommand(dir, true))
            throw;
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
        return false;
    }
    const std::string ending = "info_" + label + ".xml";
    return std::any_of(entries->begin(), entries->end(), [&](const FileBaseInfo& entry) {
        return !entry.isDir && EndsWith(entry.name, ending) && HasDumpPrefix(entry.name, prefix);
    });
}

std::string tRepository::GetChildBackup(const std::string& descriptor, const std::string& objectType,
                                        const std::string& objectName, const std::string& objectGuid)
{
    logMessage(LevelVerbose, "%1%: Get child backup of %2% for %3% %4%", logName, descriptor, objectType,
               objectName);
    bool namesCut = false;
    std::vector<std::string> names = discovered->GetDiscoveredNames(objectGuid, objectName, objectType, &namesCut);
    if (!objectName.empty() && std::find(names.begin(), names.end(), objectName) == names.end())
        names.push_back(objectName);

    const std::string normalized = normalizeDumpPath(descriptor);
    // "server" has no group directory: its pattern begins with "//" and
    // never matches a normalised path.
    const std::string groupDir = GetObjectTypeGroupDir(objectType);
    auto patternOf = [&groupDir](const std::string& name) { return "/" + groupDir + "/" + name + "/"; };

    for (const std::string& name : names) {
        const std::string pattern = patternOf(name);
        logMessage(LevelDebug, "Try to find %1% in original path %2%", pattern, descriptor);
        if (normalized.find(pattern) != std::string::npos)
            return normalized;
    }

    std::list<FileBaseInfo> found;
    FindChildBackups(GetParentPath(descriptor), GetDumpPrefix(descriptor), GetInfoXmlsLabel(descriptor), "", false,
                     found, true, true, false, true);
    const std::string base = normalized.substr(0, normalized.rfind('/'));

    for (const std::string& name : names) {
        const std::string pattern = patternOf(name);
        for (const FileBaseInfo& entry : found) {
            if (entry.isDir)
                continue;
            const std::string childPath = base + normalizeDumpPath(entry.name);
            logMessage(LevelDebug, "Try to find %1% in child path %2%", pattern, childPath);
            if (!liesDirectlyUnder(childPath, pattern))
                continue;
            if (namesCut) {
                // A cut stored name only narrows the search: the descriptor
                // says which object it really is.
                logMessage(LevelDebug, "Candidate found. Check %1% name in XML %2%", objectName, childPath);
                std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, childPath));
                if (reader->FindAttributeValue(objectType.c_str(), "name") != objectName)
                    continue;
            }
            logMessage(LevelDebug, "Child XML found: %1%", childPath);
            return childPath;
        }
    }

    throw RepositoryException(0, XRB_WHERE) % ("Unable to find child of backup " + descriptor + " Needed type " +
                                              objectType + " name " + objectName);
}

void tRepository::DeleteDumpFiles(const std::string& dir, const std::string& prefix, const std::string& label,
                                  bool partOfAnotherDump)
{
    // The search passes over a directory it cannot list; a dump whose
    // directory lies behind a link must fail, not read as deleted.  A
    // directory that is simply not there still deletes nothing.
    if (IsLocal() && !dir.empty())
        transport->IsDirExist(dir);
    std::list<FileBaseInfo> found;
    FindChildBackups(dir, prefix, label, "", true, found, partOfAnotherDump, !partOfAnotherDump, true, false);
    logMessage(LevelVerbose, "%1%: Found %2% files for deleting", logName, found.size());
    // What an import that has not committed placed is its own, and a
    // directory holding some of it goes with that import, not here.
    const std::set<std::string> uncommitted = UncommittedImportPaths();
    for (const FileBaseInfo& entry : found) {
        const std::string path = orlax::JoinPath(*transport, dir, entry.name);
        const std::string key = WithoutLeadingSlashes(path);
        const auto below = uncommitted.lower_bound(key + "/");
        if (uncommitted.count(key) ||
            (entry.isDir && below != uncommitted.end() && below->compare(0, key.size() + 1, key + "/") == 0)) {
            logMessage(LevelVerbose, "%1%: %2% is passed over: an import that has not finished placed it", logName,
                       path);
            continue;
        }
        if (entry.isDir)
            transport->DeleteDir(path);
        else
            transport->Delete(path);
    }
}

} // namespace orlax
