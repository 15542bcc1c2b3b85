/*
 * Runs commands that report on dumps: lists, the details of one dump, and where local dumps are
 * stored. Each Run function takes its options from the map and passes them to a plain function
 * above it, which gathers the data and hands it to a Write function as its last step. Nothing is
 * caught here, so a failure leaves as an exception and a handler that returns at all returns
 * ExitSuccess.
 */
#include "frontend/commands_listing.h"

#include "commons/exceptions.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "frontend/dispatch.h"
#include "frontend/exit_codes.h"
#include "frontend/repository_options.h"
#include "frontend/result_documents.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/signing/signing_tool.h"

#include <memory>

namespace orlax {

void GetDumpList(IRepository& repository, const std::string& objectType, const std::string& objectGuid,
                 const int& objectId, const std::string& objectName)
{
    // With an ID of 1 or more and no name the repository is not asked, and an empty list is
    // written. The default ID of -1 does ask it, and so does ID 7 with a name; the ID itself is
    // not passed on.
    std::list<BackupInfo> dumps;
    if (objectId < 1 || !objectName.empty())
        dumps = repository.ListBackups(objectType, objectGuid, objectName, false);
    WriteDumpListXml(dumps);
}

void GetFtpDumpList(IRepository& repository, const std::string& namePattern, bool lightweight)
{
    // Filled through the pointer during the listing, so it can be written only after that call; it
    // starts at 0 in case nothing is stored.
    uint64_t skipped = 0;
    const std::list<BackupInfo> dumps =
        repository.ListPackedBackups(std::string(), namePattern, lightweight, std::string(), std::string(),
                                     std::string(), &skipped);
    WritePackedDumpListXml(dumps, skipped);
}

void GetDumpInfo(IRepository& repository, const std::string& descriptor, bool checkSignature)
{
    WriteBackupInfoXml(repository.GetBackupInfo(descriptor, checkSignature));
}

bool IsXmlFileName(const std::string& path)
{
    // The length test demands a character before the extension: "a.xml" passes with 5, ".xml"
    // fails with 4.
    return path.size() >= 5 && EndsWith(path, ".xml");
}

// A packed dump whose signature does not cover every byte of every volume an
// import reads (volumes of two archives under one name, a volume missing or
// added, no signature) never reads as OK: its OK verdicts give way to a
// SIGN-ERROR.
void CheckPackedSignature(IRepository& repository, const std::string& path, BackupInfo& info)
{
    // The two lists run in step: copies[i] is the local file of volumes[i].
    std::vector<std::string> volumes;
    repository.GetFileParts(StorageString(path).Path(), volumes);
    std::vector<std::string> copies;
    for (const std::string& volume : volumes)
        copies.push_back(repository.GetLocalFile(volume));
    if (VerifyDumpVolumes(volumes, copies))
        return;
    // Results other than OK stay in their order and one SIGN_ERROR naming the path is added, so
    // even an empty list ends up with an entry.
    std::vector<ValidationResult> results;
    for (const ValidationResult& result : info.validationResults) {
        if (result.status != BackupStatus::OK)
            results.push_back(result);
    }
    results.push_back(ValidationResult(BackupStatus::SIGN_ERROR, std::vector<std::string>(), path));
    info.validationResults = results;
}

void FtpDumpInfo(IRepository& repository, const std::string& path, bool lightweight, bool checkSignature)
{
    // A descriptor leaves the signature check to the repository and ignores lightweight. For a
    // packed dump the check is made below, before the writing, because it replaces the verdicts in
    // info.
    if (IsXmlFileName(path)) {
        WriteStorageDumpXml(repository.GetBackupInfo(path, checkSignature));
        return;
    }
    BackupInfo info = repository.GetPackedBackupInfo(path, lightweight, false);
    if (checkSignature)
        CheckPackedSignature(repository, path, info);
    WriteStorageDumpXml(info);
}

void GetDumpExtendedInfo(tRepository& repository, const std::string& descriptorPath)
{
    std::string dir, relative;
    SplitDumpPath(descriptorPath, dir, relative);
    WriteBackupInfoXml(GetBackupInfoEx(repository, relative));
}

void DumpsStorageCredentials(const std::string& storageType)
{
    // The option defaults to "local". A value of ftp gives "'storage-type' has unexpected value
    // 'ftp'". Both tests precede the writing, so no document with an empty path is produced.
    if (storageType != "local")
        throw XRB_EXC(UnexpectedValueError) % "storage-type" % storageType;
    const std::string dumpsDir = GetDumpDir();
    if (dumpsDir.empty())
        throw RepositoryException(0, XRB_WHERE) % "unable to get local storage path";
    WriteStorageCredentialsXml(dumpsDir);
}

// ---- handlers ----------------------------------------------------------------

int RunGetDumpList(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetDumpList(*repositories.repository, StringOption(vm, "type"), StringOption(vm, "guid"), vm["id"].as<int>(),
                StringOption(vm, "name"));
    return ExitSuccess;
}

int RunGetFtpDumpList(const po::variables_map& vm, CommandRepositories& repositories)
{
    GetFtpDumpList(*repositories.repository, StringOption(vm, "mask"), Present(vm, "lightweight-mode"));
    return ExitSuccess;
}

int RunGetDumpInfo(const po::variables_map& vm, CommandRepositories& repositories)
{
    // Must come before GetDumpInfo, so that reports are already enabled while the repository reads
    // the dump.
    if (WithFeedback())
        repositories.repository->EnableErrorReports();
    GetDumpInfo(*repositories.repository, StringOption(vm, "dump-file-specification"), Present(vm, "check-sign"));
    return ExitSuccess;
}

int RunGetFtpDumpInfo(const po::variables_map& vm, CommandRepositories& repositories)
{
    FtpDumpInfo(*repositories.repository, StringOption(vm, "dump-file-specification"),
                Present(vm, "lightweight-mode"), Present(vm, "check-sign"));
    return ExitSuccess;
}

int RunGetDumpExtendedInfo(const po::variables_map& vm, CommandRepositories& repositories)
{
    // The path is the value of the command option itself; its table row is the one declared to
    // take a value.
    GetDumpExtendedInfo(*repositories.repository, StringOption(vm, "get-dump-extended-info"));
    return ExitSuccess;
}

// The repositories go unused, as this command's row opens nothing.
int RunGetDumpsStorageCredentials(const po::variables_map& vm, CommandRepositories&)
{
    DumpsStorageCredentials(StringOption(vm, "storage-type"));
    return ExitSuccess;
}

} // namespace orlax
