// Dump listing: the unpacked dumps of one panel object, the packed dumps of
// one directory, and the steps they are built from (finding an object's
// descriptors, selecting packed dumps, ordering by stamp, dropping dumps that
// cannot be restored, collecting the files of one dump).
#include "repository-transport/repository/repository.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/text_log.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/repository/temporary_names.h"
#include "repository-transport/base/object_dirs.h"
#include "repository-transport/transport/path_component.h"

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>

namespace orlax {

namespace {

void logException(const IExTraceable& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// Drops the later repetitions of each value; the order stays.
void KeepFirstOfEach(std::vector<std::string>& values)
{
    std::set<std::string> seen;
    values.erase(std::remove_if(values.begin(), values.end(),
                                [&seen](const std::string& value) { return !seen.insert(value).second; }),
                 values.end());
}

bool IsAnyType(const std::string& type) { return type.empty() || type == "any"; }

// Whether dir is ancestor or itself: the same directory, or one that lies
// below it ("" is the root and holds everything).  Compared component-wise,
// so "clients/jo" does not hold "clients/john".
bool DirHolds(const std::string& ancestor, const std::string& dir)
{
    if (ancestor.empty() || ancestor == dir)
        return true;
    return dir.size() > ancestor.size() && dir.compare(0, ancestor.size(), ancestor) == 0 &&
           dir[ancestor.size()] == '/';
}

// Only a value of the panel's GUID form (as the GUID index accepts it) goes
// to the object probe as an argument: anything else (a text starting with
// '-' would read as an option) names no object the tool could know.
bool IsGuidShaped(const std::string& value)
{
    static const boost::regex guid(R"(\{?[0-9A-Fa-f]{8}-(?:[0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}\}?)");
    return boost::regex_match(value, guid);
}

// Whether the panel object of this type and GUID still exists, asked of the
// panel's object probe at most once per GUID.
class ObjectExistenceCache {
public:
    explicit ObjectExistenceCache(const std::string& type) : type_(type) {}

    bool Exists(const std::string& guid)
    {
        auto found = known_.find(guid);
        if (found != known_.end())
            return found->second;
        bool exists = false;
        if (IsGuidShaped(guid)) {
            tLogExecCmd probe(getAdminBinTool("objprobe"));
            probe.addArg("--check-" + type_ + "-exists");
            probe.addArg(guid);
            // A tool that fails or cannot run prints nothing: the object
            // counts as gone.
            probe.executeLogged(0);
            exists = probe.getStdout().find("true") != std::string::npos;
        } else {
            logMessage(LevelVerbose, "Object guid '%1%' is not a guid, the object is taken as not existing", guid);
        }
        known_[guid] = exists;
        return exists;
    }

private:
    std::string type_;
    std::map<std::string, bool> known_;
};

// One dump of ListBackups with the descriptor it was read from.
struct ListingEntry {
    BackupInfo info;
    std::string descriptor;
};

// Runs step for one dump of a listing; a failure skips the dump with a log
// line, so one broken dump never hides the others.  Fatal errors (no space
// left) and memory running out still end the listing, and so does a storage
// that cannot be read while a deletion or rotation lists.
template <class Step>
bool ForOneDump(tRepository& repository, const std::string& descriptor, Step step)
{
    try {
        step();
        return true;
    } catch (const ExTraceableBase<ExFatal>&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const TransportException& e) {
        if (repository.UnreadableEndsCommand(descriptor, false))
            throw;
        logException(e);
    } catch (const RepositoryException& e) {
        logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: unable to retreave backup info from %1%: %2%", descriptor,
                   std::string(e.what()));
    } catch (...) {
        logMessage(LevelVerbose, "Error: unable to retreave backup info from %1%: %2%", descriptor,
                   std::string("unknown exception"));
    }
    return false;
}

// The fold-away key of a descriptor path: its directory, prefix and stamp
// (the ten characters that end four before the end of the file name).
struct DumpPathParts {
    std::string dir;
    std::string prefix;
    std::string stamp;
};

bool ParseDumpPath(const std::string& path, DumpPathParts& parts)
{
    const boost::filesystem::path p(path);
    const std::string name = p.filename().generic_string();
    if (name.size() < 14)
        return false;
    parts.dir = p.parent_path().generic_string();
    parts.prefix = GetDumpPrefix(path);
    parts.stamp = name.substr(name.size() - 14, 10);
    return true;
}

// Drops the dumps that lie below another listed dump of the same prefix and
// stamp (they are part of it); keeps the list in stamp order.
void FoldAwayIncludedDumps(std::list<ListingEntry>& entries)
{
    std::multimap<std::string, std::pair<DumpPathParts, ListingEntry>> kept;
    for (ListingEntry& entry : entries) {
        DumpPathParts parts;
        if (!ParseDumpPath(entry.info.fullName, parts)) {
            logMessage(LevelVerbose, "dump name is malformed");
            continue;
        }
        bool add = true;
        auto range = kept.equal_range(parts.stamp);
        for (auto it = range.first; it != range.second;) {
            const DumpPathParts& other = it->second.first;
            if (other.prefix == parts.prefix) {
                if (parts.dir.size() < other.dir.size() && DirHolds(parts.dir, other.dir)) {
                    it = kept.erase(it);
                    continue;
                }
                if (parts.dir.size() >= other.dir.size() && DirHolds(other.dir, parts.dir))
                    add = false;
            }
            ++it;
        }
        if (add)
            kept.emplace(parts.stamp, std::make_pair(parts, entry));
    }
    entries.clear();
    for (auto& item : kept)
        entries.push_back(item.second.second);
}


std::string EffectiveStamp(const BackupInfo& info)
{
    std::string stamp1 = info.firstStamp;
    std::string stamp2 = info.secondStamp;
    if (stamp1.empty())
        ParseDumpTimestamps(info.fullName, stamp1, stamp2);
    return stamp2.empty() ? stamp1 : stamp2;
}

} // namespace

bool CompareByEffectiveStamp(const BackupInfo& a, const BackupInfo& b)
{
    return EffectiveStamp(a) < EffectiveStamp(b);
}

// ---- unpacked dumps of one object --------------------------------------------

namespace {

// Whether a failed listing of a directory of an object's dumps, or of the
// walk to them, is an answer about it: a directory that is gone or that the
// account may not enter holds nothing to list.  A listing the storage failed
// to give (cut short, too large, unreadable, a server that stopped
// answering) is no answer: read as a directory without dumps, it would hide
// them.
bool ListingFailureIsAnswer(const TransportException& e)
{
    return e.kind == LocalError || e.kind == NotFound || e.kind == AccessDenied;
}

} // namespace

void tRepository::SearchObjectDirs(const std::string& objectType, const std::vector<std::string>& names,
                                   std::vector<std::string>& dirs, const std::string& base, int depth)
{
    logMessage(LevelVerbose, "Search object dirs");
    if (!transport->IsDirExist(base)) {
        RefuseUnenterable(base);
        return;
    }
    if (objectType == "server") {
        dirs.push_back(base);
        return;
    }
    if (IsAnyType(objectType) && depth == 0)
        dirs.push_back(base);

    const std::vector<std::string> groups = GetObjectTypeSearchDirs(objectType);
    std::list<FileBaseInfo> entries;
    try {
        transport->ListDir(base, entries);
    } catch (const TransportException& e) {
        if (UnreadableEndsCommand(base, true) || !ListingFailureIsAnswer(e))
            throw;
        logException(e);
        entries.clear();
    }
    for (const FileBaseInfo& entry : entries) {
        // Run directories hold copies of dumps on their way in or out.
        if (entry.name == kDiscoveredDirName || IsRepositoryTemporaryName(entry.name))
            continue;
        const std::string child = InDir(base, entry.name);
        if (std::find(groups.begin(), groups.end(), entry.name) != groups.end()) {
            for (const std::string& name : names) {
                const std::string objectDir = child + "/" + name;
                if (transport->IsDirExist(objectDir))
                    dirs.push_back(objectDir);
                else
                    RefuseUnenterable(objectDir);
            }
            if (IsAnyType(objectType) && entry.isDir)
                SearchObjectDirs(objectType, names, dirs, child, depth + 1);
        } else if (entry.isDir) {
            SearchObjectDirs(objectType, names, dirs, child, depth + 1);
        }
    }
}

void tRepository::RefuseUnenterable(const std::string& dir)
{
    if (UnreadableEndsCommand(dir, true))
        throw XRB_TRANSPORT_ERROR(AccessDenied, "The directory '" + dir + "' cannot be entered");
}

std::list<FileInfo> tRepository::FindObjectDumpDirs(const std::string& objectType, const std::string& objectGuid,
                                                    const std::string& objectName, std::vector<std::string>& names,
                                                    bool* namesCut)
{
    bool cut = false;
    try {
        names = discovered->GetDiscoveredNames(objectGuid, objectName, objectType, &cut);
    } catch (const ExTraceableBase<ExFatal>&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const TransportException& e) {
        // The store raises only what ends a deletion or rotation.
        if (changingReads > 0)
            throw;
        logException(e);
    } catch (const IExTraceable& e) {
        logException(e);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to retreave object ids from central repository: %1%", std::string(e.what()));
    } catch (...) {
        logMessage(LevelVerbose, "Unable to retreave object ids from central repository: unknown exception");
    }
    if (namesCut)
        *namesCut = cut;
    if (!objectName.empty())
        names.push_back(objectName);
    // The index may map several GUIDs to one object name: each directory,
    // and so each dump, is listed once.
    KeepFirstOfEach(names);

    std::vector<std::string> dirs;
    SearchObjectDirs(objectType, names, dirs, std::string(), 0);
    KeepFirstOfEach(dirs);

    std::list<FileInfo> descriptors;
    for (const std::string& dir : dirs) {
        std::list<FileBaseInfo> entries;
        try {
            transport->ListDir(dir, entries);
        } catch (const TransportException& e) {
            if (UnreadableEndsCommand(dir, true) || !ListingFailureIsAnswer(e))
                throw;
            logException(e);
            continue;
        }
        const std::set<std::string> hidden = HiddenMirroredCopies(dir);
        for (const FileBaseInfo& entry : entries) {
            if (!EndsWith(entry.name, ".xml"))
                continue;
            FileInfo descriptor;
            descriptor.name = entry.name;
            descriptor.isDir = entry.isDir;
            descriptor.path = InDir(dir, entry.name);
            if (hidden.count(entry.name.substr(0, entry.name.size() - 4)))
                continue;
            descriptors.push_back(descriptor);
        }
    }
    return descriptors;
}

std::list<BackupInfo> tRepository::ListBackups(const std::string& objectType, const std::string& objectGuid,
                                               const std::string& objectName, bool lightweight)
{
    // Several log lines for each of thousands of dumps: written in blocks.
    ScopedLogBatch logBatch;
    logMessage(LevelVerbose, "%1%: List backups of type %2% for guid %3% and name %4%", logName, objectType,
               objectGuid, objectName);
    std::vector<std::string> names;
    bool namesCut = false;
    const std::list<FileInfo> descriptors = FindObjectDumpDirs(objectType, objectGuid, objectName, names, &namesCut);
    // A dump an import placed and has not committed is none of the
    // repository's yet: it may still go, and its metadata is the import's to
    // write.  An import records a path before it places it, so the journals
    // read after the search name every such dump it found.
    const std::set<std::string> uncommitted = UncommittedImportPaths();

    const bool serverType = objectType == "server";
    const bool probedType = objectType == "domain" || objectType == "client" || objectType == "reseller";
    ObjectExistenceCache existing(objectType);

    // The dumps of one object directory share it: it is read once for all
    // of them, and each dump's metadata once for its info and validation.
    ListingReadsScope readsScope(*this);
    ListingReads& listingReads = *SharedReads();

    // The dumps without a stored verdict are validated below, one after the
    // other: their schema checks run ahead as they are found, beside the
    // listing's own work.  Without a type the dumps are put in another order
    // first, and some left out, so the checks are planned after that.
    std::unique_ptr<SchemaChecksAhead> checksAhead;
    if (!lightweight && !namesCut && IsLocal() && !mirrorSource)
        checksAhead.reset(new SchemaChecksAhead(transport));
    const bool planWhileFound = !objectType.empty();
    auto planCheck = [&](const std::string& path, const std::set<std::string>& stored) {
        if (checksAhead && DiscoveredManager::StatusesNeedValidation(stored))
            checksAhead->Plan(path);
    };

    std::list<ListingEntry> entries;
    for (const FileInfo& descriptor : descriptors) {
        const std::string& path = descriptor.path;
        if (IsUncommittedImport(uncommitted, path)) {
            logMessage(LevelVerbose, "%1%: Passing over %2%: its import has not finished", logName, path);
            continue;
        }
        ForOneDump(*this, path, [&] {
            std::set<std::string> statuses;
            BackupInfo info = GetInitialBackupInfo(path, &statuses);
            if (!serverType) {
                if (std::find(names.begin(), names.end(), info.objectId) == names.end())
                    return;
                if (!objectGuid.empty() && !info.objectGuid.empty() && info.objectGuid != objectGuid) {
                    // A dump of another object is offered to this one only
                    // when that object is gone.
                    if (!probedType || existing.Exists(info.objectGuid))
                        return;
                }
            }
            if (info.ignoredByUsers.count(objectGuid))
                return;
            SetBackupInfoPath(path, info);
            SetBackupInfoDate(info, path);
            entries.push_back(ListingEntry{info, path});
            if (planWhileFound)
                planCheck(path, statuses);
            if (!lightweight)
                listingReads.statuses[path].swap(statuses);
        });
    }

    if (objectType.empty()) {
        FoldAwayIncludedDumps(entries);
        if (checksAhead)
            for (const ListingEntry& entry : entries)
                planCheck(entry.descriptor, listingReads.statuses[entry.descriptor]);
    }

    if (checksAhead)
        checksAhead->EndOfPlan();

    std::list<BackupInfo> result;
    for (ListingEntry& entry : entries) {
        BackupInfo& info = entry.info;
        const std::string& path = entry.descriptor;
        ForOneDump(*this, path, [&] {
            info.objectName = objectName;
            if (namesCut && !objectName.empty()) {
                std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, path));
                if (reader->FindAttributeValue(objectType.c_str(), "name") != objectName)
                    return;
            }
            if (!lightweight) {
                BackupProperties properties;
                ReadBackupProperties(*transport, path, properties);
                ApplyBackupProperties(properties, info);
                std::vector<ValidationResult> results = ValidateBackup(path, false);
                if (info.isIncremental) {
                    const std::list<ValidationResult> partial =
                        ValidateIncrementalBackup(path, info.relatedDumps, false);
                    results.insert(results.end(), partial.begin(), partial.end());
                }
                info.validationResults = results;
            }
            result.push_back(info);
        });
    }

    FinishListing(result, lightweight);
    return result;
}

// A listing ends sorted by full name (std::list::sort is stable, std::string
// orders byte by byte); a lightweight one has not read the descriptors that
// name the increments' bases, so they are found in the list.
void tRepository::FinishListing(std::list<BackupInfo>& backups, bool lightweight)
{
    backups.sort([](const BackupInfo& a, const BackupInfo& b) { return a.fullName < b.fullName; });
    if (lightweight)
        LinkIncrementsToBases(backups);
}

void tRepository::LinkIncrementsToBases(std::list<BackupInfo>& backups)
{
    std::vector<const BackupInfo*> sorted;
    sorted.reserve(backups.size());
    for (const BackupInfo& info : backups)
        sorted.push_back(&info);
    for (BackupInfo& info : backups) {
        if (info.secondStamp.empty())
            continue;
        const std::string::size_type at = info.fullName.rfind("_" + info.secondStamp);
        const std::string baseName =
            at == std::string::npos ? info.fullName
                                    : info.fullName.substr(0, at) + info.fullName.substr(at + 1 + info.secondStamp.size());
        auto found = std::lower_bound(sorted.begin(), sorted.end(), baseName,
                                      [](const BackupInfo* a, const std::string& name) { return a->fullName < name; });
        if (found == sorted.end())
            continue;
        const std::string base = (*found)->fullName;
        info.incrementBaseFullName = base;
        info.isIncremental = base != info.fullName;
    }
}

// ---- packed dumps of one directory -------------------------------------------

std::list<ArchiveGroup> tRepository::ListDumpFiles(const std::string& dir, const std::string& namePattern,
                                                   uint64_t* skippedFiles)
{
    return ListDumpFilesOf(dir, namePattern, skippedFiles, true);
}

std::list<ArchiveGroup> tRepository::ListDumpFilesOf(const std::string& dir, const std::string& namePattern,
                                                     uint64_t* skippedFiles, bool cacheListing)
{
    // A storage that cannot be reached or refuses the login is an error of
    // the listing, not a directory without dumps: only a directory that does
    // not exist lists nothing.
    std::list<FileInfo> entries;
    if (!ListDirIfPresent(*transport, dir, entries, cacheListing)) {
        logMessage(LevelVerbose, "%1%: Directory '%2%' does not exist, it holds no dumps", logName, dir);
        return std::list<ArchiveGroup>();
    }
    std::list<ArchiveGroup> groups = GroupVolumes(std::move(entries));
    boost::regex pattern;
    try {
        pattern.assign(namePattern.empty() ? std::string(".*") : namePattern, boost::regex::basic);
    } catch (const boost::regex_error& e) {
        throw RepositoryException(0, XRB_WHERE)
            % ("invalid dump name pattern '" + namePattern + "': " + e.what());
    }
    // A later volume whose first volume is missing (a deletion or an export
    // of the name under way, or stopped) is no dump: it would read as a
    // whole one.  It is counted; the repository's temporary names are not.
    for (auto it = groups.begin(); it != groups.end();) {
        const std::string& name = it->front().name;
        if (IsRepositoryTemporaryName(name)) {
            it = groups.erase(it);
            continue;
        }
        const bool keep = (namePattern.empty() || boost::regex_match(name, pattern)) && IsFtpDumpName(name) &&
                          !IsLaterVolumeName(name);
        if (keep) {
            ++it;
            continue;
        }
        if (skippedFiles)
            ++*skippedFiles;
        it = groups.erase(it);
    }
    return groups;
}

std::list<BackupInfo> tRepository::ListPackedBackups(const std::string& dir, const std::string& namePattern,
                                                     bool lightweight, const std::string& objectType,
                                                     const std::string& objectName, const std::string& objectGuid,
                                                     uint64_t* skippedFiles)
{
    logMessage(LevelVerbose, "%1%: List packed backups at %2%", logName, dir);
    // A lightweight listing reads nothing more of the directory: a copy of
    // its thousands of entries kept for later reads would go unused.
    const std::list<ArchiveGroup> groups =
        lightweight ? ListDumpFilesOf(dir, namePattern, skippedFiles, false)
                    : ListDumpFiles(dir, namePattern, skippedFiles);
    // A lightweight listing reads nothing more from the storage: its lines
    // for each of thousands of dumps are written in blocks.
    std::unique_ptr<ScopedLogBatch> logBatch(lightweight ? new ScopedLogBatch() : nullptr);
    std::list<BackupInfo> result;
    for (const ArchiveGroup& group : groups) {
        const std::string& path = group.front().path;
        // An unreadable header is no error: the dump is then described by
        // its volumes.
        BackupInfo info = GetPackedBackupInfoFromFile(path, true, lightweight, group);
        if (!objectName.empty() && objectName != info.objectName) {
            logMessage(LevelVerbose, "Dump object name '%1%' does not match object name '%2%', skip.",
                       info.objectName, objectName);
            continue;
        }
        if (!objectType.empty() && objectType != info.objectType) {
            logMessage(LevelVerbose, "Dump type '%1%' does not match object type '%2%', skip.", info.objectType,
                       objectType);
            continue;
        }
        if (!objectGuid.empty() && objectGuid != info.objectGuid) {
            logMessage(LevelVerbose, "Dump object guid '%1%' does not match object guid '%2%', skip.",
                       info.objectGuid, objectGuid);
            continue;
        }
        result.push_back(std::move(info));
    }
    FinishListing(result, lightweight);
    return result;
}

// ---- ordering and selection --------------------------------------------------

void tRepository::SortBackups(std::list<BackupInfo>& backups)
{
    backups.sort(CompareByEffectiveStamp);
}

void tRepository::RemoveInvalidBackups(std::list<BackupInfo>& backups)
{
    for (auto it = backups.begin(); it != backups.end();) {
        bool remove = it->isIncremental || !it->isFull;
        if (!remove && !it->validationResults.empty()) {
            const bool anyOk = std::any_of(it->validationResults.begin(), it->validationResults.end(),
                                           [](const ValidationResult& r) { return r.status == BackupStatus::OK; });
            if (!anyOk) {
                logMessage(LevelDebug, "%1%: The backup: %2% is not valid!", logName, it->fullName);
                remove = true;
            }
        }
        it = remove ? backups.erase(it) : std::next(it);
    }
}

// ---- files of one dump -------------------------------------------------------

void tRepository::CollectDumpFiles(const std::string& dir, const std::string& prefix, const std::string& label,
                                   const std::string& relativeBase, std::vector<std::string>& out,
                                   bool skipArchives)
{
    std::vector<std::string> names;
    try {
        transport->ListDir(dir, names);
    } catch (const TransportException&) {
        logMessage(LevelVerbose, "Unable to list dir %1%", dir);
        names.clear();
    }
    // A local directory's extended listing tells each regular file and
    // directory apart (links followed, as the checks below do) in one pass
    // over the directory: a dump directory holds thousands of files.
    // Anything it leaves out is asked about one by one.  Its files are held
    // once: where reads are shared, as the content check's listing.
    ListedFiles ownFiles;
    const ListedFiles* files = &ownFiles;
    std::unordered_set<std::string> dirs;
    if (IsLocal() && !names.empty()) {
        std::list<FileInfo> entries;
        try {
            transport->ListDirEx(dir, entries, true);
        } catch (const TransportException&) {
            entries.clear();
        }
        const bool listedAny = !entries.empty();
        ownFiles = RegularFilesOf(std::move(entries), &dirs);
        // While reads are shared, the content check finds its files here.
        ListingReads* const listingReads = SharedReads();
        if (listingReads && listedAny && !listingReads->content.dirs.count(dir)) {
            if (const ListedFiles* kept = listingReads->content.Keep(dir, ownFiles))
                files = kept;
        }
    }
    for (const std::string& name : names) {
        if (IsRepositoryTemporaryName(name))
            continue;
        const std::string full = InDir(dir, name);
        const std::string relative = InDir(relativeBase, name);
        const bool isDir = dirs.count(name) != 0;
        const bool listed = isDir || files->count(name) != 0;
        if (name == kDiscoveredDirName) {
            discovered->ListDumpItemPaths(full, prefix, label, relative, out);
        } else if (DumpLabelEquals(name, label) && HasDumpPrefix(name, prefix) &&
                   (listed ? !isDir : transport->IsExistNoThrow(full))) {
            if (!(skipArchives && IsArchiveName(name)))
                out.push_back(relative);
        } else if (listed ? isDir : transport->IsDirExist(full)) {
            CollectDumpFiles(full, prefix, label, relative, out, skipArchives);
        }
    }
}

} // namespace orlax
