#include "commons/backup_info.h"

#include <boost/filesystem/path.hpp>

namespace orlax {

void ValidationResult::AppendFiles(const std::string& directory, const std::vector<std::string>& names)
{
    if (directory.empty()) {
        files.insert(files.end(), names.begin(), names.end());
        return;
    }
    files.reserve(files.size() + names.size());
    for (const std::string& name : names)
        files.push_back((boost::filesystem::path(directory) / name).string());
}

BackupInfo::BackupInfo() { validationResults.emplace_back(BackupStatus::OK, std::vector<std::string>(), ""); }

BackupInfo::~BackupInfo() = default;

BackupInfoEx::~BackupInfoEx() = default;

} // namespace orlax
