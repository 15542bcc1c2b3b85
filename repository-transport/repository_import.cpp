// Import of a packed dump from another repository into this one, and the
// checks of a dump just imported.
//
// An import writes into the repository only through the conversion (which
// unpacks), the metadata store and the re-encryption tool; the front end
// runs it under the file journal and rolls the journal back when anything
// fails.  Three things keep that rollback exact:
//   - what the dump says about itself (object type, object id, GUID,
//     descriptor name) is checked before it becomes a path: nothing of a
//     refused dump is written;
//   - imports into one object directory are serialised by a lock file that
//     the repository holds until it is deleted (after the journal was
//     committed or rolled back), so a losing import never journals, and
//     never rolls back, what a winning one wrote;
//   - on a local repository the files and directories the conversion left
//     (also when a tool or tar failed half-way, before anything could be
//     journaled) are found by comparing the object directory before and
//     after, and journaled when they belong to the imported dump.
#include "repository-transport/repository.h"

#include "commons/exec_cmd.h"
#include "commons/file_guards.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/syslib/platform_paths.h"
#include "commons/temp_files.h"
#include "repository-transport/discovered_manager.h"
#include "repository-transport/dump_converter.h"
#include "repository-transport/dump_naming.h"
#include "repository-transport/files_transaction.h"
#include "repository-transport/info_xml_reader.h"
#include "repository-transport/object_dirs.h"
#include "repository-transport/packed_dump_header.h"
#include "repository-transport/path_component.h"
#include "repository-transport/signing_tool.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

const unsigned kImportLockTimeout = 120; // seconds
const unsigned kImportLockStep = 1;

// The last component of a repository path (the whole path without '/').
std::string LastComponent(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsKnownObjectType(const std::string& type)
{
    return type == "server" || type == "reseller" || type == "client" || type == "domain";
}

// A name from the dump that cannot be one path component makes it a dump of
// a wrong format, refused with the code of the other format checks.
void CheckForeignName(const std::string& name, const std::string& what)
{
    try {
        CheckPathComponent(name, what);
    } catch (RepositoryException& e) {
        e.code = 2;
        throw;
    }
}

// What the dump says about itself must fit before it names anything.
void CheckForeignDumpValues(const std::string& type, const std::string& objectId, const std::string& guid,
                            const std::list<std::string>& names)
{
    if (!IsKnownObjectType(type))
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Unknown object type '" + type + "'");
    if (type != "server")
        CheckForeignName(objectId, "object id");
    if (!guid.empty())
        CheckForeignName(guid, "object GUID");
    if (names.empty())
        throw RepositoryException(2, XRB_WHERE) % std::string("Dump has wrong format. No dump descriptor found");
    for (const std::string& name : names) {
        CheckForeignName(name, "dump descriptor name");
        if (!EndsWith(name, ".xml"))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Invalid dump descriptor name '" + name + "'");
    }
}

bool IsHeaderMember(const std::string& path)
{
    const std::string name = LastComponent(path);
    return name == kDumpHeaderMemberName || name == kDumpIndexMemberName;
}

// The ten-digit stamps in a label ("2401011200" or "2401011200_2401031200").
std::vector<std::string> LabelStamps(const std::string& label)
{
    std::vector<std::string> stamps;
    std::string::size_type start = 0;
    while (start <= label.size()) {
        std::string::size_type end = label.find('_', start);
        if (end == std::string::npos)
            end = label.size();
        if (end > start)
            stamps.push_back(label.substr(start, end - start));
        start = end + 1;
    }
    return stamps;
}

// The entries below one directory of a local repository, relative to the
// repository root, links not followed.  Directories end in '/'.
class LocalTree {
public:
    LocalTree(const std::string& root, const std::string& dir) : root(root), dir(dir) {}

    void Take(std::set<std::string>& entries) const
    {
        entries.clear();
        const fs::path base = dir.empty() ? fs::path(root) : fs::path(root) / dir;
        boost::system::error_code ec;
        if (!fs::is_directory(fs::symlink_status(base, ec)))
            return;
        for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const bool isDir = fs::is_directory(it->symlink_status(ec));
            std::string rel = it->path().lexically_relative(fs::path(root)).generic_string();
            entries.insert(isDir ? rel + "/" : rel);
        }
    }

private:
    std::string root;
    std::string dir;
};

} // namespace

// Serialises imports into one object directory of one repository across
// processes; held by the repository until it is deleted.
class ImportLocks {
public:
    void Take(const std::string& key, const std::string& logName)
    {
        if (locks.count(key))
            return;
        const std::string path = platformPath(platform::kLockFilesDir) + "/xrb-import-" + KeyName(key) + ".lock";
        std::shared_ptr<FileLock> lock;
        try {
            lock.reset(new FileLock(path, getuid(), getgid(), 0600));
            logMessage(LevelVerbose, "%1%: Waiting for the import lock %2%", logName, path);
            if (!lock->lockExclusive(kImportLockTimeout, kImportLockStep))
                throw RepositoryException(0, XRB_WHERE)
                    % ("Another import into the same object directory is still running (lock " + path + ")");
        } catch (const boost::system::system_error& e) {
            throw RepositoryException(0, XRB_WHERE) % ("Unable to take the import lock " + path + ": " + e.what());
        }
        locks[key] = lock;
    }

private:
    static std::string KeyName(const std::string& key)
    {
        std::ostringstream name;
        name << std::hex << std::hash<std::string>()(key);
        return name.str();
    }

    std::map<std::string, std::shared_ptr<FileLock>> locks;
};

void tRepository::ImportLocksDeleter::operator()(ImportLocks* locks) const
{
    delete locks;
}

namespace {

// Journals what an import left below objectDir of a local repository and
// that was not there before: the topmost new directory whose every file
// belongs to the dump (its name carries one of the dump's stamps) goes in
// whole; elsewhere only such files.  What another writer put there
// meanwhile is left alone.
class ImportLeftovers {
public:
    ImportLeftovers(tRepository& repository, const std::string& objectDir, const std::string& label)
        : repository(repository), stamps(LabelStamps(label)), active(repository.IsLocal())
    {
        if (!active)
            return;
        root = repository.GetLocalWorkDir();
        // The deepest existing level of the object directory is where new
        // things may appear.
        std::string level = objectDir;
        while (!level.empty() && !fs::is_directory(fs::symlink_status(fs::path(root) / level)))
            level = ParentDir(level);
        scope = level;
        LocalTree(root, scope).Take(before);
    }

    void Journal()
    {
        if (!active)
            return;
        active = false;
        std::set<std::string> after;
        LocalTree(root, scope).Take(after);
        tFilesTransaction& journal = repository.GetFilesTransaction();
        const std::set<std::string> journaled(journal.GetFiles().begin(), journal.GetFiles().end());

        std::string coveredDir; // a journaled new directory: everything below it goes with it
        for (const std::string& entry : after) {
            if (before.count(entry) || (!coveredDir.empty() && StartsWith(entry, coveredDir)))
                continue;
            const bool isDir = entry[entry.size() - 1] == '/';
            if (isDir) {
                if (AllOurs(entry, after, journaled)) {
                    journal.AddDir(entry.substr(0, entry.size() - 1));
                    coveredDir = entry;
                }
            } else if (IsOurs(entry) && !journaled.count(entry)) {
                journal.AddFile(entry);
            }
        }
    }

private:
    bool IsOurs(const std::string& file) const
    {
        const std::string name = LastComponent(file);
        for (const std::string& stamp : stamps)
            if (file.find(stamp) != std::string::npos)
                return true;
        return name == kDumpHeaderMemberName || name == kDumpIndexMemberName;
    }

    // Whether every file below the new directory dir is the dump's or
    // already journaled (and so goes on a rollback anyway).
    bool AllOurs(const std::string& dir, const std::set<std::string>& after,
                 const std::set<std::string>& journaled) const
    {
        for (auto it = after.upper_bound(dir); it != after.end() && StartsWith(*it, dir); ++it) {
            if ((*it)[it->size() - 1] == '/')
                continue;
            if (before.count(*it) || !(IsOurs(*it) || journaled.count(*it)))
                return false;
        }
        return true;
    }

    tRepository& repository;
    std::vector<std::string> stamps;
    bool active;
    std::string root;
    std::string scope;
    std::set<std::string> before;
};

// Every file that arrived must carry the stamps of one of the dump's
// descriptors (a metadata item: its metadata directory must), so that
// nothing of another dump comes in under this one's name.
void CheckImportedLabels(const std::vector<std::string>& imported, const std::list<std::string>& names)
{
    std::vector<std::string> labels;
    for (const std::string& name : names)
        labels.push_back(GetInfoXmlsLabel(name));
    for (const std::string& file : imported) {
        std::string metadataName, key, value;
        const bool isItem = DiscoveredManager::SplitDiscoveredPath(file, metadataName, key, value);
        bool matches = false;
        for (const std::string& label : labels)
            matches = matches || (isItem ? DiscoveredManager::HasInfoLabel(metadataName, label)
                                         : DumpLabelEquals(LastComponent(file), label));
        if (!matches)
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + file + "' does not match to dump label '" +
                   labels.back() + "'");
    }
}

} // namespace

void tRepository::TakeImportLock(const std::string& objectDir)
{
    if (!importLocks)
        importLocks.reset(new ImportLocks());
    importLocks->Take(GetUrl() + "\n" + objectDir, logName);
}

DumpImportResult tRepository::ImportFromRepo(tRepository& source, const std::string& dumpFile,
                                             const std::string& objectType, const std::string&,
                                             bool allowPasswordReset, bool checkSignature, bool force)
{
    logMessage(LevelVerbose, "%1%: Import from %2%/%3%", logName, source.GetUrl(), dumpFile);
    SetOperationName("ImportFromRepo");

    std::unique_ptr<IConverter> converter(ConverterManager::getConverter(source, *this, dumpFile));
    if (!converter)
        throw RepositoryException(2, XRB_WHERE)
            % ("Unknown archive type. Could not get converter for specified dump file '" + dumpFile + "'");

    std::string dumpType = converter->getObjectType();
    if (dumpType.empty())
        dumpType = "server";
    const std::string objectId = converter->getObjectId();
    CheckForeignDumpValues(dumpType, objectId, converter->getObjectGuid(), converter->getInfoXmlNames());
    const std::string descriptorName = converter->getInfoXmlNames().back();

    if (!objectType.empty() && objectType != "server") {
        logMessage(LevelDebug, "%1%: Checking dump type match to %2%", logName, objectType);
        DiscoveredManager::CheckObjectType(dumpType, objectType);
    }

    const std::string objectDir = GetObjectDumpDir(dumpType, objectId);
    const std::string descriptor = objectDir.empty() ? descriptorName : JoinPath({objectDir, descriptorName});
    TakeImportLock(objectDir);

    DumpImportResult result;
    std::vector<std::string> reencrypted;
    bool runReencryption = true;
    if (transport->IsExistNoThrow(descriptor)) {
        result = DumpImportResult(descriptor, DumpImportResult::AlreadyPresent);
        {
            std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
            reader->ReadDescription();
            runReencryption = !reader->verificationString.empty();
        }
        if (runReencryption) {
            const std::string prefix = objectDir.empty() ? std::string() : objectDir + "/";
            for (const std::string& child : GetAllChildBackups(descriptor))
                if (StartsWith(child, prefix))
                    reencrypted.push_back(child.substr(prefix.size()));
        }
    } else {
        std::vector<std::string> volumes;
        source.GetFileParts(dumpFile, volumes);
        if (volumes.empty())
            throw RepositoryException(1, XRB_WHERE) % ("file " + dumpFile + " not exists");
        // The signing tool reads the earlier volumes beside the last one.
        std::string lastVolume;
        for (const std::string& volume : volumes)
            lastVolume = source.GetLocalFile(volume);
        const bool isSigned = VerifyDump(lastVolume);
        if (checkSignature && !isSigned && !force)
            return DumpImportResult(std::string(), DumpImportResult::NotSigned);

        ImportLeftovers leftovers(*this, objectDir, GetInfoXmlsLabel(descriptorName));
        try {
            std::vector<std::string> imported;
            if (!converter->convert(objectDir, imported))
                throw RepositoryException(2, XRB_WHERE)
                    % ("Unable to convert dump file '" + dumpFile + "' into the current format");
            PackedDumpHeader(*this).RemoveFiles(objectDir);
            imported.erase(std::remove_if(imported.begin(), imported.end(), IsHeaderMember), imported.end());
            leftovers.Journal();
            CheckImportedLabels(imported, converter->getInfoXmlNames());

            result = DumpImportResult(descriptor, DumpImportResult::Imported);
            if (!isSigned) {
                MarkUnsignedDump(objectDir, imported);
                result.code = DumpImportResult::NotSigned;
            }
            logMessage(LevelDebug, JoinStrings(imported, ", "));
            reencrypted = imported;
        } catch (...) {
            leftovers.Journal();
            throw;
        }
    }

    if (runReencryption) {
        TempFileGuard map(MakeTempFile(kRepoTransportTmpPrefix));
        WriteDumpFilesMap(map.path, reencrypted,
                          objectDir.empty() ? GetLocalWorkDir() : GetLocalWorkDir() + "/" + objectDir);
        tLogExecCmd encrypt = MakeBackupEncryptCmd();
        encrypt.addArg("--encrypt-by-orlax").addArg("-backup-files-map").addArg(map.path);
        if (allowPasswordReset)
            encrypt.addArg("-allow-reset-passwords");
        if (encrypt.executeLogged(1000) != 0 && result.code != DumpImportResult::NotSigned)
            result.code = DumpImportResult::ReencryptionFailed;
    }

    const std::vector<ConverterExceptionPtr>& errors = converter->getErrors();
    logMessage(LevelDebug, "%1% non-critical errors found", errors.size());
    for (const ConverterExceptionPtr& error : errors)
        logMessage(LevelDebug, error->what());
    result.code = ImportCodeAfterConverterErrors(result.code, errors);
    return result;
}

void tRepository::MarkUnsignedDump(const std::string& objectDir, const std::vector<std::string>& imported)
{
    for (const std::string& path : imported) {
        if (!EndsWith(path, ".xml"))
            continue;
        const std::string descriptor = objectDir.empty() ? path : JoinPath({objectDir, path});
        discovered->AddStatusItem(descriptor, "SIGN-ERROR", std::string());
    }
}

std::vector<ValidationResult> tRepository::CheckImported(const std::string& descriptor,
                                                         const std::string& objectType)
{
    logMessage(LevelVerbose, "%1%: Check imported %2%", logName, descriptor);
    std::string dumpType;
    {
        std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
        reader->ReadObject();
        dumpType = reader->objectType;
    }
    const std::string dir = ParentDir(descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string label = GetInfoXmlsLabel(descriptor);

    if (!objectType.empty() && objectType != "server") {
        logMessage(LevelDebug, "%1%: Checking dump type match to %2%", logName, objectType);
        DiscoveredManager::CheckObjectType(dumpType, objectType);
    }

    std::vector<std::string> files;
    CollectDumpFiles(dir, prefix, label, std::string(), files, false);
    CheckImportedFiles(descriptor, files);
    discovered->CreateRepositoryIndexFromImported(dir, files);
    discovered->MarkDumpFull(descriptor);
    return ValidateBackup(descriptor, false);
}

void tRepository::CheckImportedFiles(const std::string& descriptor, const std::vector<std::string>& paths)
{
    logMessage(LevelDebug, "Check %1% exported files match to name %2%", paths.size(), descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string label = GetInfoXmlsLabel(descriptor);
    // The paths are relative to the descriptor's directory; a stale status
    // item is dropped by its path in the repository.
    const std::string dir = ParentDir(descriptor);
    for (const std::string& file : paths) {
        if (discovered->CheckImportedPathAndClearStatus(dir.empty() ? file : dir + "/" + file, prefix, label))
            continue;
        const std::string name = LastComponent(file);
        if (!HasDumpPrefix(name, prefix))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + file + "' does not match to dump prefix '" + prefix + "'");
        if (!DumpLabelEquals(name, label))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + file + "' does not match to dump label '" + label + "'");
    }
    logMessage(LevelDebug, "All files match to name %1%", descriptor);
}

} // namespace orlax
