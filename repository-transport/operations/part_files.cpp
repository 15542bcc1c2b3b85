#include "repository-transport/operations/part_files.h"

#include "commons/beneath_root.h"
#include "commons/log_facade.h"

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
        const tBeneathRoot root(dir);
        std::vector<unsigned char> types;
        const std::vector<std::string> names = root.list("", nullptr, false, &types);
        for (size_t i = 0; i < names.size(); ++i) {
            std::string suffix;
            const std::string mark = MarkAfter(prefix, names[i], suffix);
            const bool unique = suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) != 0;
                                });
            if (mark.empty() || !unique || (types[i] != DT_DIR && types[i] != DT_UNKNOWN) || !MarkedProcessGone(mark))
                continue;
            try {
                logMessage(LevelVerbose, "Removing %1% left by an export that was stopped", root.fullPath(names[i]));
                root.removeTree(names[i]);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to remove %1%: %2%", root.fullPath(names[i]), std::string(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for what stopped exports left in %1%: %2%", dir,
                   std::string(e.what()));
    }
}

void RemoveAbandonedPartFiles(const tBeneathRoot& root, const std::string& dir)
{
    try {
        std::vector<unsigned char> types;
        const std::vector<std::string> names = root.list(dir, nullptr, false, &types);
        for (size_t i = 0; i < names.size(); ++i) {
            if (types[i] == DT_DIR || !IsAbandonedPartFile(names[i]))
                continue;
            const std::string rel = dir.empty() ? names[i] : dir + "/" + names[i];
            try {
                logMessage(LevelVerbose, "Removing %1% left by a copy that was stopped", root.fullPath(rel));
                root.remove(rel);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to remove %1%: %2%", root.fullPath(rel), std::string(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for what stopped copies left in %1%: %2%", root.fullPath(dir),
                   std::string(e.what()));
    }
}

} // namespace orlax
