// The fixed texts of BackupStatus; they name the status items of the
// metadata store and appear in every result that reports a dump.
#pragma once

#include "commons/backup_info.h"

#include <string>

namespace orlax {

// "OK", "WRONG-FORMAT", "SIGN-ERROR", "CONTENT-ERROR" or "PARTIAL";
// RepositoryException code 0 "status value incorrect: N" for another value.
std::string GetBackupStatusStr(BackupStatus status);
// The value of one of those exact texts; RepositoryException code 0
// "status string value incorrect: TEXT" for any other text.
BackupStatus GetBackupStatusVal(const std::string& text);

} // namespace orlax
