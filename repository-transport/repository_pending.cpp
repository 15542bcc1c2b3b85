// Operations whose implementation is not part of this build yet: each one
// raises RepositoryException code 0 "operation <name> is not available in
// this build".  An operation moves out of this file into its own source when
// it is implemented.
#include "repository-transport/repository.h"

#include "commons/exceptions.h"

namespace orlax {

namespace {

[[noreturn]] void notAvailable(const char* operation)
{
    throw RepositoryException(0, XRB_WHERE)
        % (std::string("operation ") + operation + " is not available in this build");
}

} // namespace

std::vector<std::string> tRepository::GetAllChildBackups(const std::string&)
{
    notAvailable("GetAllChildBackups");
}

std::string tRepository::GetChildBackup(const std::string&, const std::string&, const std::string&, const std::string&)
{
    notAvailable("GetChildBackup");
}

void tRepository::CheckAccess()
{
    notAvailable("CheckAccess");
}

void tRepository::DeleteBackup(const std::string&, const std::string&)
{
    notAvailable("DeleteBackup");
}

void tRepository::RotateBackups(const std::string&, const std::string&, int, bool)
{
    notAvailable("RotateBackups");
}

xrbrepo_int64_t tRepository::GetDumpsDiskUsage(const std::string&, const std::string&, const std::string&, bool)
{
    notAvailable("GetDumpsDiskUsage");
}


DumpImportResult tRepository::ImportFromRepo(tRepository&, const std::string&, const std::string&, const std::string&, bool, bool, bool)
{
    notAvailable("ImportFromRepo");
}

void tRepository::ExportToRepo(const std::string&, IRepository&, const std::string&, const std::string&, const std::string&, CompressionLevel, xrbrepo_int64_t, std::vector<std::string>*, std::vector<long>*, bool)
{
    notAvailable("ExportToRepo");
}



std::list<BackupInfo> tRepository::ListBackups(const std::string&, const std::string&, const std::string&, bool)
{
    notAvailable("ListBackups");
}

std::list<BackupInfo> tRepository::ListPackedBackups(const std::string&, const std::string&, bool, const std::string&, const std::string&, const std::string&, int*)
{
    notAvailable("ListPackedBackups");
}

std::vector<ValidationResult> tRepository::CheckImported(const std::string&, const std::string&)
{
    notAvailable("CheckImported");
}

BackupInfo tRepository::GetBackupInfo(const std::string&, bool)
{
    notAvailable("GetBackupInfo");
}

BackupInfo tRepository::GetPackedBackupInfo(const std::string&, bool, bool)
{
    notAvailable("GetPackedBackupInfo");
}

void tRepository::ValidateBackupNonRecursive(const std::string&, std::vector<std::string>&, bool, std::vector<ValidationResult>&)
{
    notAvailable("ValidateBackupNonRecursive");
}

std::vector<ValidationResult> tRepository::ValidateBackup(const std::string&, bool)
{
    notAvailable("ValidateBackup");
}

std::vector<ValidationResult> tRepository::ValidateBackupRecursive(const std::string&, std::vector<std::string>&, bool)
{
    notAvailable("ValidateBackupRecursive");
}

std::list<FileInfo> tRepository::FindObjectDumpDirs(const std::string&, const std::string&, const std::string&, std::vector<std::string>&, bool*)
{
    notAvailable("FindObjectDumpDirs");
}

std::list<ArchiveGroup> tRepository::ListDumpFiles(const std::string&, const std::string&, int*)
{
    notAvailable("ListDumpFiles");
}

BackupInfo tRepository::GetPackedBackupInfoFromFile(const std::string&, bool, bool, const std::list<FileInfo>&)
{
    notAvailable("GetPackedBackupInfoFromFile");
}

void tRepository::RemoveInvalidBackups(std::list<BackupInfo>&)
{
    notAvailable("RemoveInvalidBackups");
}

void tRepository::SortBackups(std::list<BackupInfo>&)
{
    notAvailable("SortBackups");
}

void tRepository::DeleteBackupWithIncrements(const std::string&, const std::string&, bool)
{
    notAvailable("DeleteBackupWithIncrements");
}

void tRepository::CheckImportedFiles(const std::string&, const std::vector<std::string>&)
{
    notAvailable("CheckImportedFiles");
}


} // namespace orlax
