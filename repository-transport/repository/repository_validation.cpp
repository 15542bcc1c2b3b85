// Validation of a dump and of the dumps included in it: signature, schema,
// content files and missing increments.
//
// Findings other than PARTIAL are kept as status items in the dump's
// metadata directory, so a dump is validated once: later reads return the
// stored findings, except that a lone SIGN-ERROR (left by an unsigned
// import) calls for a new validation and a stored CONTENT-ERROR is checked
// again.  Only a verdict on the dump itself is stored: when a checking tool
// cannot give one, the run fails and nothing is recorded for it.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/syslib/path_text.h"
#include "commons/xml_document.h"
#include "commons/xpath.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/signing/error_report.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/repository/repository_cache.h"
#include "repository-transport/transport/transport.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace orlax {

namespace {

const char kValidityError[] = "unable to check xml validity: ";

// A content path of a descriptor names a directory inside the dump's own
// directory: relative, without ".." components or control characters.
bool ContentPathStaysInside(const std::string& path)
{
    if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            return false;
    return PathStaysInRoot(path);
}

void logException(const IExTraceable& e)
{
    if (LogFacade* facade = LogFacade::instance())
        facade->logException(e);
}

// The listing of a content directory (the listing cache allowed), or none
// when the directory is not there.  A listing that failed is no finding on
// the dump: its failure ends the validation, and nothing is stored for it.
boost::optional<ListedFiles> listContentDir(tRepository& repository, tRepositoryTransport& transport,
                                            const std::string& dir)
{
    std::list<FileInfo> entries;
    try {
        transport.ListDirEx(dir, entries, true);
    } catch (const TransportException& e) {
        if (!repository.IsDirProvenMissing(dir))
            throw;
        logException(e);
        return boost::none;
    }
    return RegularFilesOf(std::move(entries));
}

// Every name is a listed file of non-zero size; the first one that is not
// is logged.
bool contentFilesPresent(const ListedFiles& files, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const auto found = files.find(name);
        if (found == files.end()) {
            logMessage(LevelVerbose, "File '%1%' does not found in the dump", name);
            return false;
        }
        if (found->second == 0) {
            logMessage(LevelVerbose, "File '%1%' has zero size", name);
            return false;
        }
    }
    return true;
}

// Every name is a file of non-zero size in dir, listed once per check
// while the listings kept fit.
bool checkContentFiles(tRepository& repository, tRepositoryTransport& transport, const std::string& dir, const std::vector<std::string>& names,
                       ContentListings& listings)
{
    logMessage(LevelVerbose, "Validate content files %1% at dir %2%", boost::algorithm::join(names, ", "), dir);
    const auto listed = listings.dirs.find(dir);
    if (listed != listings.dirs.end())
        return listed->second && contentFilesPresent(*listed->second, names);
    boost::optional<ListedFiles> files = listContentDir(repository, transport, dir);
    if (!files) {
        listings.dirs.emplace(dir, boost::none);
        return false;
    }
    const bool present = contentFilesPresent(*files, names);
    listings.Keep(dir, *files);
    return present;
}

} // namespace

const ListedFiles* ContentListings::Keep(const std::string& dir, ListedFiles& files)
{
    size_t size = 0;
    for (const auto& file : files)
        size += 4 * sizeof(void*) + sizeof(file) + file.first.capacity();
    if (bytes + size > kMaxBytes)
        return nullptr;
    bytes += size;
    boost::optional<ListedFiles>& kept = dirs[dir];
    kept = std::move(files);
    return &*kept;
}

ListedFiles RegularFilesOf(std::list<FileInfo>&& entries, std::unordered_set<std::string>* dirs)
{
    ListedFiles files;
    files.reserve(entries.size());
    for (; !entries.empty(); entries.pop_front()) {
        FileInfo& entry = entries.front();
        if (!entry.isDir)
            files.emplace(std::move(entry.name), entry.size);
        else if (dirs)
            dirs->insert(std::move(entry.name));
    }
    return files;
}

std::vector<ValidationResult> tRepository::ValidateBackup(const std::string& descriptor, bool checkSignature)
{
    logMessage(LevelVerbose, "%1%: Validate backup %2%", logName, descriptor);
    if (mirrorSource && IsMirroredCacheCopy(*this, descriptor)) {
        // A mirrored copy holds no content: the status stored with it is
        // the remote one, and what calls for a check is checked on the
        // remote storage, where the content lies.
        std::vector<ValidationResult> stored;
        GetStoredStatuses(descriptor, stored);
        const bool contentError =
            std::any_of(stored.begin(), stored.end(),
                        [](const ValidationResult& r) { return r.status == BackupStatus::CONTENT_ERROR; });
        if (!DiscoveredManager::NeedsValidation(stored) && !contentError)
            return stored;
        logMessage(LevelVerbose, "%1%: Backup %2% is a mirrored copy, validate it in %3%", logName, descriptor,
                   mirrorSource->GetLogName());
        return mirrorSource->ValidateBackup(descriptor, checkSignature);
    }
    std::vector<std::string> reportedDirs;
    return ValidateBackupRecursive(descriptor, reportedDirs, checkSignature);
}

std::vector<ValidationResult> tRepository::ValidateBackupRecursive(const std::string& descriptor,
                                                                   std::vector<std::string>& reportedDirs,
                                                                   bool checkSignature)
{
    std::vector<ValidationResult> results;
    GetStoredStatuses(descriptor, results);
    // An outdated verdict is replaced in one step by the verdict stored
    // under its name, or removed once the new ones are stored.
    OperationScope scope(*this);
    std::set<std::string> outdated;
    struct Outdated {
        tRepository& repository;
        std::set<std::string>& paths;
        bool own;
        ~Outdated()
        {
            if (!own)
                return;
            repository.operation->verdictsReplaced = nullptr;
            try {
                repository.DeleteStaleVerdicts(paths);
            } catch (const std::exception& e) {
                logMessage(LevelWarning, "Unable to remove the stale verdicts: %1%", std::string(e.what()));
            }
        }
    } drop{*this, outdated, false};
    const std::string stale = DropOutdatedWrongFormat(descriptor, results);
    if (!stale.empty()) {
        if (!scope.context().verdictsReplaced) {
            scope.context().verdictsReplaced = &outdated;
            drop.own = true;
        }
        scope.context().verdictsReplaced->insert(stale);
    }

    // Content may have been put back since it was found missing.
    for (ValidationResult& result : results) {
        if (result.status != BackupStatus::CONTENT_ERROR)
            continue;
        try {
            std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
            result = ValidateDumpContent(descriptor, *reader, reportedDirs);
        } catch (const ExTraceableBase<ExFatal>&) {
            throw;
        } catch (const TransportException&) {
            throw;
        } catch (const std::exception&) {
            logMessage(LevelVerbose,
                       "Dump %1% has CONTENT-ERROR status but content validation of the dump was failed. As a "
                       "result restore may be unblocked, but the restored data may be incomplete, because of "
                       "corruption of the backup",
                       descriptor);
        }
        break;
    }

    if (DiscoveredManager::NeedsValidation(results)) {
        ValidateBackupNonRecursive(descriptor, reportedDirs, checkSignature, results);
        for (const std::string& child : GetAllChildBackups(descriptor)) {
            std::vector<ValidationResult> childResults;
            GetStoredStatuses(child, childResults);
            if (DiscoveredManager::NeedsValidation(childResults))
                ValidateBackupNonRecursive(child, reportedDirs, checkSignature, childResults);
            results.insert(results.end(), childResults.begin(), childResults.end());
        }
    }
    return results;
}

void tRepository::DeleteStaleVerdicts(const std::set<std::string>& paths)
{
    for (const std::string& path : paths) {
        try {
            DeleteJournaled(path);
        } catch (const TransportException& e) {
            logExceptionAt(LevelWarning, e);
        }
    }
}

namespace {

std::string StatusItemPath(tRepository& repository, const std::string& descriptor, const std::string& status)
{
    return WithoutLeadingSlashes(
        repository.JoinPath({repository.GetDiscoveredPath(descriptor), kKeyStatus + "_" + status}));
}

const unsigned kStatusReadAttempts = 3;

// The modification time of the stored file, 0 when it is not known: a
// storage that cannot be asked leaves the stored status as it is.
time_t StoredTime(tRepositoryTransport& transport, const std::string& path)
{
    try {
        return transport.ModificationTime(path);
    } catch (const TransportException& e) {
        logExceptionAt(LevelWarning, e);
        return 0;
    }
}

} // namespace

// A descriptor read while it was still being written is found malformed,
// but that finding holds only for the descriptor it was made on: a
// descriptor written since (newer than the stored status) is validated
// again.
std::string tRepository::DropOutdatedWrongFormat(const std::string& descriptor, std::vector<ValidationResult>& results)
{
    const auto wrong = std::find_if(results.begin(), results.end(), [](const ValidationResult& r) {
        return r.status == BackupStatus::WRONG_FORMAT;
    });
    if (wrong == results.end())
        return std::string();
    const std::string status = GetBackupStatusStr(BackupStatus::WRONG_FORMAT);
    const std::string item = kKeyStatus + "_" + status;
    const std::string discoveredDir = GetDiscoveredPath(descriptor);
    const time_t found = StoredTime(*transport, JoinPath({discoveredDir, item}));
    const time_t written = StoredTime(*transport, descriptor);
    if (found == 0 || written == 0 || written <= found)
        return std::string();
    logMessage(LevelVerbose, "%1%: Backup %2% was changed after it was found %3%, validate it again", logName,
               descriptor, status);
    results.erase(wrong);
    return StatusItemPath(*this, descriptor, status);
}

// A check or a listing beside this one may replace the dump's verdicts
// between the listing of its items and their reading: an item gone by then
// makes the statuses be read again from a fresh listing, and the last
// attempt takes what is left.  A missing item is no failure of this command.
void tRepository::GetStoredStatuses(const std::string& descriptor, std::vector<ValidationResult>& results)
{
    std::set<std::string> statuses;
    ListingReads* const listingReads = SharedReads();
    if (listingReads && listingReads->statuses.count(descriptor))
        statuses = std::move(listingReads->statuses.extract(descriptor).mapped());
    else
        statuses = discovered->GetDiscoveredItems(descriptor).statuses;
    std::vector<ValidationResult> read;
    for (unsigned attempt = 1;; ++attempt) {
        bool vanished = false;
        for (const std::string& text : statuses) {
            if (operation && operation->verdictsReplaced &&
                operation->verdictsReplaced->count(StatusItemPath(*this, descriptor, text)))
                continue; // judged anew by the check that runs
            BackupStatus status;
            std::string itemText;
            try {
                status = GetBackupStatusVal(text);
                itemText = discovered->ReadStatusText(descriptor, text);
            } catch (const RepositoryException& e) {
                logException(e);
                continue;
            } catch (const TransportException& e) {
                if (e.kind != NotFound)
                    throw;
                logMessage(LevelVerbose, "%1%: The status %2% of backup %3% was replaced while it was read", logName,
                           text, descriptor);
                vanished = true;
                continue;
            }
            if (status == BackupStatus::WRONG_FORMAT && itemText.empty())
                continue;
            read.push_back(ValidationResult(status, std::vector<std::string>(), descriptor + ": " + itemText));
        }
        if (!vanished || attempt == kStatusReadAttempts)
            break;
        read.clear();
        statuses = discovered->GetDiscoveredItems(descriptor).statuses;
    }
    results.insert(results.end(), read.begin(), read.end());
}

void tRepository::ValidateBackupNonRecursive(const std::string& descriptor, std::vector<std::string>& reportedDirs,
                                             bool checkSignature, std::vector<ValidationResult>& results)
{
    logMessage(LevelVerbose, "%1%: Validate backup (common phase) %2%", logName, descriptor);
    // A verdict that cannot be stored (a storage that refuses writes) is
    // still the answer; the next run finds none stored and checks again.
    auto store = [&](BackupStatus status, const std::string& message) {
        if (operation && operation->verdictsStoredFor && !operation->verdictsStoredFor->count(descriptor)) {
            logMessage(LevelVerbose, "%1%: The status %2% of backup %3% is not stored: the backup is no part of "
                       "the import checked", logName, GetBackupStatusStr(status), descriptor);
            return;
        }
        try {
            discovered->AddStatusItem(descriptor, GetBackupStatusStr(status), message);
            if (operation && operation->verdictsReplaced)
                operation->verdictsReplaced->erase(StatusItemPath(*this, descriptor, GetBackupStatusStr(status)));
        } catch (const ExTraceableBase<ExFatal>&) {
            throw;
        } catch (const ExTraceableBase<ExDefault>& e) {
            logExceptionAt(LevelWarning, e);
            logMessage(LevelWarning, "%1%: Unable to store the status %2% of backup %3%", logName,
                       GetBackupStatusStr(status), descriptor);
        }
    };
    std::unique_ptr<tInfoXmlReader> reader;
    try {
        reader.reset(InfoXmlReaderFactory::Create(transport, descriptor));
        // Neither the signing tool nor the schema tool is given one over the bounds.
        if (!reader->OverBounds().empty())
            throw XmlValidationException(reader->OverBounds());
        if (checkSignature && !reader->ValidateBySign()) {
            results.push_back(ValidationResult(BackupStatus::SIGN_ERROR, std::vector<std::string>(), descriptor));
            store(BackupStatus::SIGN_ERROR, "");
        }
        reader->ValidateOrlaxXsd();
    } catch (const SchemaToolError& e) {
        // No verdict on the dump: nothing is stored, the next run checks again.
        std::string text = e.exitCode == -1 ? std::string("the schema validation tool did not finish")
                                            : "the schema validation tool failed with exit code " +
                                                  std::to_string(e.exitCode);
        if (*e.what())
            text += ": " + std::string(e.what());
        logMessage(LevelVerbose, "%1%", text);
        throw RepositoryException(0, XRB_WHERE) % (kValidityError + text);
    } catch (const XmlValidationException& e) {
        // The descriptor itself cannot be loaded: a lasting finding.
        const std::string text = e.what();
        logMessage(LevelDebug, "%1%", text);
        results.push_back(
            ValidationResult(BackupStatus::WRONG_FORMAT, std::vector<std::string>(), descriptor + ": " + text));
        store(BackupStatus::WRONG_FORMAT, text);
        if (errorReports)
            SendFeedback(operationName, "Validation", text);
        return;
    } catch (const XsdNotValidException& e) {
        logMessage(LevelVerbose, "%1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (kValidityError + std::string(e.what()));
    } catch (const Exc<&tError_XmlInternal>& e) {
        logExceptionAt(LevelVerbose, e);
        throw RepositoryException(2, XRB_WHERE) % (kValidityError + std::string(e.what()));
    } catch (const Exc<&tInfoXmlReader::XmlReaderError>& e) {
        logExceptionAt(LevelVerbose, e);
        throw RepositoryException(2, XRB_WHERE) % (kValidityError + std::string(e.what()));
    } catch (const ExTraceableBase<ExFatal>&) {
        throw;
    } catch (const TransportException&) {
        // The storage failed, not the dump: the command fails as the
        // storage did.
        throw;
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "%1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (kValidityError + std::string(e.what()));
    }

    const ValidationResult content = ValidateDumpContent(descriptor, *reader, reportedDirs);
    if (content.status == BackupStatus::CONTENT_ERROR) {
        results.push_back(content);
        store(BackupStatus::CONTENT_ERROR, boost::algorithm::join(content.files, "\n"));
    }

    // Nothing that blocks restore: a lone SIGN-ERROR does not.
    if (DiscoveredManager::NeedsValidation(results)) {
        results.push_back(ValidationResult(BackupStatus::OK, std::vector<std::string>(), descriptor));
        store(BackupStatus::OK, "");
    }
}

ValidationResult tRepository::ValidateDumpContent(const std::string& descriptor, tInfoXmlReader& reader,
                                                  std::vector<std::string>& reportedDirs)
{
    ValidationResult result(BackupStatus::OK, std::vector<std::string>(), "");
    const std::string dir = GetParentPath(descriptor);
    // Entries often share a directory: each is listed once per check, or
    // once per listing while one runs.
    ContentListings ownListings;
    ListingReads* const listingReads = SharedReads();
    ContentListings& listings = listingReads ? listingReads->content : ownListings;
    reader.ReadContent([&](const CidEntry& entry) {
        if (!ContentPathStaysInside(entry.path)) {
            // Never joined to the dump's directory: the files are reported
            // by name, and the dump cannot be restored from them.
            logMessage(LevelWarning, "Content path '%1%' of dump %2% leads outside the dump's directory",
                       entry.path, descriptor);
            result.status = BackupStatus::CONTENT_ERROR;
            result.AppendFiles("", entry.files);
            return;
        }
        // Joined as the child dumps' paths are, so that a directory shared
        // with an included dump has one spelling.
        const std::string contentDir =
            entry.path.empty() ? dir : orlax::JoinPath(*transport, dir, entry.path);
        if (std::find(reportedDirs.begin(), reportedDirs.end(), contentDir) != reportedDirs.end())
            return;
        if (!checkContentFiles(*this, *transport, contentDir, entry.files, listings)) {
            result.status = BackupStatus::CONTENT_ERROR;
            result.AppendFiles(contentDir, entry.files);
            reportedDirs.push_back(contentDir);
        }
    });
    return result;
}

bool tRepository::ValidateContentFiles(const std::string& dir, const std::vector<std::string>& names)
{
    ContentListings listings;
    return checkContentFiles(*this, *transport, dir, names, listings);
}

std::list<ValidationResult> tRepository::ValidateIncrementalBackup(const std::string& descriptor,
                                                                   const std::list<std::string>& relatedDumps,
                                                                   bool packed)
{
    logMessage(LevelVerbose, "%1%: Validate incremental backup %2%", logName, descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    std::string stamp1, stamp2;
    ParseDumpTimestamps(descriptor, stamp1, stamp2);

    // The chain of an increment lies beside it, packed or not.
    const std::string dir = GetParentPath(descriptor);
    const std::list<std::string> names =
        packed ? FindPackedIncrementalBackups(dir, GetDumpBaseName(descriptor), stamp1)
               : FindIncrementalBackups(dir, prefix, stamp1);
    std::set<std::string> present;
    for (const std::string& name : names) {
        std::string s1, s2;
        ParseDumpTimestamps(name, s1, s2);
        present.insert(s2.empty() ? s1 : s2);
    }

    const std::string fileName = fileNameOf(descriptor, "/\\");
    const std::string ownStamp = "_" + stamp2;
    std::vector<std::string> missing;
    for (const std::string& related : relatedDumps) {
        if (present.count(related))
            continue;
        std::string name = fileName;
        const std::string::size_type at = name.rfind(ownStamp);
        if (at != std::string::npos)
            name.replace(at, ownStamp.size(), related == stamp1 ? std::string() : "_" + related);
        // The name is handed to the panel as a dump of this directory: a
        // related dump that would make it a path is not one of them.
        if (!IsSafePathComponent(name)) {
            logMessage(LevelWarning, "Related dump '%1%' of %2% is not a dump name; it is ignored", related,
                       descriptor);
            continue;
        }
        missing.push_back(name);
    }

    std::list<ValidationResult> results;
    if (!missing.empty())
        results.push_back(ValidationResult(BackupStatus::PARTIAL, missing, ""));
    return results;
}

} // namespace orlax
