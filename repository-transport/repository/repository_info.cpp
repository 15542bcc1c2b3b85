// Dump descriptor info: the BackupInfo of one dump.  An unpacked dump is
// described by its metadata store record, the stamps of its descriptor path
// and the descriptor itself, its status by validation.  A packed dump is
// described by its "dump-header" member, or, without one, by its volume names
// and sizes and, when asked, by the descriptor extracted from it into a
// temporary repository.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/repository/repository_cache.h"

#include <boost/filesystem/path.hpp>
#include <memory>

namespace orlax {

namespace {

const char* const kDefaultStamp = "0000000000";

void logException(const IExTraceable& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// text with the last occurrence of what replaced by by (unchanged without one).
std::string ReplaceLast(const std::string& text, const std::string& what, const std::string& by)
{
    const std::string::size_type at = text.rfind(what);
    if (at == std::string::npos)
        return text;
    return text.substr(0, at) + by + text.substr(at + what.size());
}

std::string FileNameOf(const std::string& path)
{
    return boost::filesystem::path(path).filename().generic_string();
}

void AppendResults(std::vector<ValidationResult>& to, const std::list<ValidationResult>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

// ---- values of one descriptor ------------------------------------------------

void ComputeIncrementBase(BackupInfo& info)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(info.fullName, stamp1, stamp2);
    info.isIncremental = !stamp2.empty();
    if (stamp2.empty()) {
        info.incrementBaseFullName = info.fullName;
        return;
    }
    // An increment follows either the full dump or the increment named by
    // its first related dump.
    std::string replacement;
    if (!info.relatedDumps.empty() && info.relatedDumps.front() != info.firstStamp)
        replacement = "_" + info.relatedDumps.front();
    info.incrementBaseFullName = ReplaceLast(info.fullName, "_" + stamp2, replacement);
}

void SetBackupInfoDate(BackupInfo& info, const std::string& path)
{
    std::string text = kDefaultStamp;
    try {
        std::string stamp1, stamp2;
        ParseDumpTimestamps(path, stamp1, stamp2);
        if (!stamp2.empty())
            text = stamp2;
        else if (!stamp1.empty())
            text = stamp1;
    } catch (const RepositoryException& e) {
        logException(e);
    }
    info.SetCreationDate(text);
}

void ReadBackupProperties(tRepositoryTransport& transport, const std::string& descriptor,
                          BackupProperties& properties)
{
    // This line and the ones below are logged for each dump a listing
    // shows: joined, not formatted (the same text).
    logMessage(LevelVerbose, "Read properties from xml " + descriptor);
    std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(&transport, descriptor));
    reader->ReadDescription();
    properties.description = reader->description;
    properties.verificationString = reader->verificationString;
    properties.encryptionType = reader->encryptionType;
    properties.dumpOriginalVersion = reader->dumpOriginalVersion;
    properties.dumpFormat = reader->dumpFormat;
    properties.contentIncluded = reader->contentIncluded;
    properties.relatedDumps = reader->relatedDumps;
    reader->ReadObject();
    properties.objectName = reader->objectName;
}

void ApplyBackupProperties(const BackupProperties& properties, BackupInfo& info)
{
    info.description = properties.description;
    info.verificationString = properties.verificationString;
    info.encryptionType = properties.encryptionType;
    info.dumpOriginalVersion = properties.dumpOriginalVersion;
    info.dumpFormat = properties.dumpFormat;
    info.contentIncluded = properties.contentIncluded;
    info.relatedDumps = properties.relatedDumps;
    ComputeIncrementBase(info);
    info.objectName = info.objectType == "server" ? "admin" : properties.objectName;
}

BackupInfoEx GetBackupInfoEx(tRepository& repository, const std::string& descriptor)
{
    BackupInfoEx info(repository.GetBackupInfo(descriptor, false));
    info.SetPrefix(GetDumpPrefix(descriptor));
    info.SetLevel(GetObjectTypeDir(descriptor));
    return info;
}

// ---- unpacked dumps ----------------------------------------------------------

BackupInfo tRepository::GetInitialBackupInfo(const std::string& descriptor, std::set<std::string>* statuses)
{
    logMessage(LevelVerbose, logName + ": Get initial backup info for " + descriptor);
    BackupInfo info;
    const DiscoveredItems items = discovered->GetDiscoveredItems(descriptor);
    if (statuses)
        *statuses = items.statuses;
    info.ownerGuid = items.props.owner;
    info.ownerType = items.props.ownertype;
    info.objectGuid = items.props.GUID;
    info.objectId = items.props.objectid;
    info.isFull = items.props.full;
    info.size = items.props.size;
    info.ignoredByUsers = items.props.ignoredByUser;
    info.processStatus = items.dumpResult;
    info.objectType = GetDumpObjectType(descriptor);
    std::string stamp1, stamp2;
    ParseDumpTimestamps(descriptor, stamp1, stamp2);
    info.firstStamp = stamp1;
    info.secondStamp = stamp2;
    info.isIncremental = !stamp2.empty();
    return info;
}

BackupInfo tRepository::GetBackupInfo(const std::string& descriptor, bool checkSignature)
{
    logMessage(LevelVerbose, "%1%: Get backup info from %2%", logName, descriptor);
    SetOperationName("GetBackupInfo");
    CheckNotHiddenMirroredCopy(*this, descriptor);

    BackupInfo info = GetInitialBackupInfo(descriptor);
    SetBackupInfoPath(descriptor, info);

    BackupProperties properties;
    ReadBackupProperties(*transport, descriptor, properties);
    ApplyBackupProperties(properties, info);

    std::vector<ValidationResult> results = ValidateBackup(descriptor, checkSignature);
    if (info.isIncremental)
        AppendResults(results, ValidateIncrementalBackup(descriptor, info.relatedDumps, false));
    info.validationResults = results;

    SetBackupInfoDate(info, descriptor);
    info.dumpResult = discovered->ReadDumpResult(descriptor, info.processStatus);
    return info;
}

// ---- packed dumps ------------------------------------------------------------

BackupInfo tRepository::GetPackedBackupInfo(const std::string& archive, bool lightweight, bool headerNotRead)
{
    const std::string path = StorageString(archive).Path();
    const std::string name = FileNameOf(path);
    const ArchiveGroup volumes = GetDumpVolumes(path);
    if (!volumes.empty())
        return GetPackedBackupInfoFromFile(name, lightweight, headerNotRead, volumes);
    throw RepositoryException(1, XRB_WHERE) % ("File '" + StorageString(archive).Masked() + "' not found");
}

BackupInfo tRepository::GetPackedBackupInfoFromFile(const std::string& archive, bool descriptorNotExtracted,
                                                    bool headerNotRead, const std::list<FileInfo>& volumes)
{
    logMessage(LevelVerbose, logName + ": Get packed backup info from file " + archive);
    if (!headerNotRead) {
        BackupInfo info;
        PackedDumpHeader header(*this);
        // A deletion or rotation that cannot read a header must not take the
        // dump for one without it: it would count or delete other dumps.
        if (header.ReadFromArchive(volumes, info, changingReads > 0)) {
            SetBackupInfoPath(StorageString(archive).Path(), info);
            ComputeIncrementBase(info);
            info.volumes = volumes;
            // The chain of an increment lies beside its first volume.
            if (info.isIncremental)
                AppendResults(info.validationResults,
                              ValidateIncrementalBackup(volumes.empty() ? info.name : volumes.front().path,
                                                        info.relatedDumps, true));
            return info;
        }
    }
    return GetPackedBackupInfoFromVolumes(volumes, !descriptorNotExtracted);
}

BackupInfo tRepository::GetPackedBackupInfoFromVolumes(const std::list<FileInfo>& volumes, bool readDescriptor)
{
    const std::string first = volumes.empty() ? std::string() : volumes.front().path;
    logMessage(LevelVerbose, "%1%: Get backup info from file %2%", logName, first);

    BackupInfo info;
    int64_t size = 0;
    std::vector<std::string> paths;
    for (const FileInfo& volume : volumes) {
        size += volume.size;
        paths.push_back(volume.path);
    }
    SetBackupInfoDate(info, first);
    if (readDescriptor)
        GetPackedBackupProperties(paths, info);

    SetBackupInfoPath(first, info);
    info.size = size;
    info.volumes = volumes;
    std::string stamp1, stamp2;
    ParseDumpTimestamps(info.name, stamp1, stamp2);
    info.firstStamp = stamp1;
    info.secondStamp = stamp2;
    info.isIncremental = !stamp2.empty();
    info.incrementBaseFullName = stamp2.empty() ? info.fullName : ReplaceLast(info.fullName, "_" + stamp2, "");
    return info;
}

void tRepository::GetPackedBackupProperties(const std::vector<std::string>& volumes, BackupInfo& info)
{
    logMessage(LevelVerbose, "Get packed backup properties");
    // The guard outlives the repository on it, so the tree goes last.
    TempDirGuard tempDir(MakeTransportTempDir());
    std::unique_ptr<tRepository> temporary(CreateLocalRepository(tempDir.path));

    // The archive may come from another server: the archive layer's checked
    // extraction refuses members that would land outside the directory, and
    // restores no owners or set-id bits.
    std::vector<std::string> extracted;
    try {
        UnpackToRepo(volumes, *temporary, std::string(), &extracted, UnpackSettings());
    } catch (const ExTraceableBase<ExFatal>&) {
        // No room to look into the dump says nothing of the dump.
        throw;
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "%1%: Unable to extract packed dump: %2%", logName, std::string(e.what()));
        info.validationResults.assign(
            1, ValidationResult(BackupStatus::WRONG_FORMAT, std::vector<std::string>(), "Unable to import backup"));
        return;
    }

    const std::string* descriptor = nullptr;
    for (const std::string& name : extracted) {
        if (EndsWith(name, ".xml") && (!descriptor || name.size() < descriptor->size()))
            descriptor = &name;
    }
    if (!descriptor) {
        const std::string archive = volumes.empty() ? std::string() : volumes.front();
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Archive '" + archive + "' holds no dump descriptor");
    }
    info = temporary->GetBackupInfo(*descriptor, false);
}

} // namespace orlax
