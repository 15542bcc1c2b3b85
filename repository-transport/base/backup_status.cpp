/*
 * Translates a backup status to its fixed text and back through one shared table, so the two
 * directions cannot disagree. Both lookups scan the table and throw when nothing matches, so no
 * default status or text is ever returned.
 */
#include "repository-transport/base/backup_status.h"

#include "commons/exceptions.h"

namespace orlax {

namespace {

const struct {
    BackupStatus value;
    const char* text;
} kStatusTexts[] = {
    {BackupStatus::OK, "OK"},
    {BackupStatus::WRONG_FORMAT, "WRONG-FORMAT"},
    {BackupStatus::SIGN_ERROR, "SIGN-ERROR"},
    {BackupStatus::CONTENT_ERROR, "CONTENT-ERROR"},
    {BackupStatus::PARTIAL, "PARTIAL"},
};

} // namespace

std::string GetBackupStatusStr(BackupStatus status)
{
    for (const auto& entry : kStatusTexts)
        if (entry.value == status)
            return entry.text;
    // A value outside the table has no text, so the message carries its number.
    throw RepositoryException(0, XRB_WHERE) % ("status value incorrect: " + std::to_string(static_cast<int>(status)));
}

BackupStatus GetBackupStatusVal(const std::string& text)
{
    // The match is exact and case-sensitive: "ok" or an empty text throws.
    for (const auto& entry : kStatusTexts)
        if (text == entry.text)
            return entry.value;
    throw RepositoryException(0, XRB_WHERE) % ("status string value incorrect: " + text);
}

} // namespace orlax
