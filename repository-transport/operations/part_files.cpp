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

// The start of the passing names of an archive's part files: hidden, in the
// archive's directory, never a dump's name: "." + name + ".part.".
std::string PartPrefix(const std::string& name)
{
    return "." + name + ".part.";
}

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

// The name a streamed archive is written under until it is complete: the
// part prefix, this process's mark and "-"; its volumes add their numbers.
std::string PassingArchiveName(const std::string& archiveName)
{
    const std::string::size_type slash = archiveName.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    return archiveName.substr(0, nameStart) + PartPrefix(archiveName.substr(nameStart)) + OwnProcessMark() + "-";
}

// The mark of the process that wrote a part file of the archive name, or ""
// when entry is no such file: the part prefix, a mark, "-" and a suffix of
// digits and small letters.
std::string PartFileMark(const std::string& name, const std::string& entry)
{
    std::string suffix;
    const std::string mark = MarkAfter(PartPrefix(name), entry, suffix);
    for (const char c : suffix) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return std::string();
    }
    return mark;
}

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


} // namespace orlax
