/*
 * Classifies directory entry names for code that walks a repository, working from the spelling of
 * the name alone. The two tests are independent: one recognises temporary names, the other the
 * later volumes of a packed dump.
 */
#include "repository-transport/repository/temporary_names.h"

#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/part_names.h"
#include "repository-transport/repository/deletion_marker.h"

namespace orlax {

namespace {

const char kSyncStagingPrefix[] = "sync_staging_";

} // namespace

bool IsRepositoryTemporaryName(const std::string& name)
{
    if (StartsWith(name, kRepoTransportTmpPrefix) || StartsWith(name, kSyncStagingPrefix))
        return true;
    if (name.size() < 2 || name[0] != '.')
        return false;
    // ".<name>.part.<mark and suffix>": the named part is not empty, nor what
    // follows it.
    const std::string::size_type part = name.find(kPartInfix, 2);
    // sizeof counts the closing zero, hence the minus one. With the infix ".part.", ".a.part.7"
    // matches (2 + 6 < 9), while ".a.part." (2 + 6 = 8) goes on to the marker test.
    if (part != std::string::npos && part + sizeof kPartInfix - 1 < name.size())
        return true;
    std::string dump, mark;
    return ParseDeletionMarker(name, dump, mark);
}

bool IsLaterVolumeName(const std::string& name)
{
    const char last = name.empty() ? '\0' : name[name.size() - 1];
    return last >= '0' && last <= '9' && IsFtpDumpName(name);
}

} // namespace orlax
