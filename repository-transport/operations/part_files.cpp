/*
 * Names staging directories after the process that makes them, and clears out staging directories
 * and part files left by processes that are gone. Both removals pass RemoveLeftEntries a test on
 * an entry's name and type; the staging test takes apart the name MarkedDirTemplate builds, so the
 * two must change together.
 */
#include "repository-transport/operations/part_files.h"

#include "commons/beneath_root.h"
#include "commons/log_facade.h"
#include "commons/temp_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <vector>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace orlax {

namespace {

// The mark of entry when it is prefix, a mark and "-": empty when it is
// not; suffix receives what follows the "-".
std::string MarkAfter(const std::string& prefix, const std::string& entry, std::string& suffix)
{
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    // With prefix "exp-", "exp-a1-Qw3rT9" gives mark "a1" and suffix "Qw3rT9"; "exp--Qw3rT9" has
    // an empty mark and is turned down.
    const std::string::size_type dash = entry.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size())
        return std::string();
    suffix = entry.substr(dash + 1);
    return entry.substr(prefix.size(), dash - prefix.size());
}

} // namespace

std::string MarkedDirTemplate(const std::string& prefix)
{
    return prefix + OwnProcessMark() + "-XXXXXX";
}

void RemoveLeftStagingDirs(const std::string& dir, const std::string& prefix)
{
    try {
        const auto left = [&prefix](const std::string& name, unsigned char type) {
            std::string suffix;
            const std::string mark = MarkAfter(prefix, name, suffix);
            // mkdtemp replaces the six X's with letters and digits, so any other length or
            // character means a foreign entry.
            const bool unique = suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) != 0;
                                });
            // Some filesystems report no entry type, so DT_UNKNOWN passes too; the process is
            // checked last, for matching names only.
            return !mark.empty() && unique && (type == DT_DIR || type == DT_UNKNOWN) && MarkedProcessGone(mark);
        };
        RemoveLeftEntries(tBeneathRoot(dir), "", left, "an export that was stopped");
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for what stopped exports left in %1%: %2%", dir,
                   std::string(e.what()));
    }
}

void RemoveAbandonedPartFiles(const tBeneathRoot& root, const std::string& dir)
{
    // Here an entry of unknown type is judged by its name alone.
    RemoveLeftEntries(
        root, dir,
        [](const std::string& name, unsigned char type) { return type != DT_DIR && IsAbandonedPartFile(name); },
        "a copy that was stopped");
}

} // namespace orlax
