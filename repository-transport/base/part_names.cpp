/*
 * Builds the hidden names that unfinished archives are written under, and parses them back to find
 * the process that wrote them. Cleanup takes a directory listing, extracts the mark from each file
 * name and deletes the file only when that mark's process is gone. Building and parsing share one
 * prefix and infix, so a change to the name format must keep both in step.
 */
#include "repository-transport/base/part_names.h"

#include "commons/file_info.h"
#include "commons/log_facade.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

namespace orlax {

namespace {

// The start of the passing names of an archive's part files.
std::string PartPrefix(const std::string& name)
{
    return "." + name + kPartInfix;
}

bool SmallLettersAndDigits(const std::string& text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// The mark at the start of rest, which a "-" and a suffix follow; "" when
// rest does not begin so.  A mark's start may be "-1" (not told).
std::string MarkBeforeSuffix(const std::string& rest)
{
    const std::string::size_type hostEnd = rest.find('.');
    const std::string::size_type pidEnd = hostEnd == std::string::npos ? hostEnd : rest.find('.', hostEnd + 1);
    if (pidEnd == std::string::npos)
        return std::string();
    // A start of "-1" holds a dash itself, so the search for the separating dash begins after it.
    // In "1a2b3c4d.77.-1-002" the second dot is at 11 and the search starts at 14, which gives the
    // mark "1a2b3c4d.77.-1" and the suffix "002".
    const std::string::size_type from = rest.compare(pidEnd + 1, 2, "-1") == 0 ? pidEnd + 3 : pidEnd + 1;
    const std::string::size_type dash = rest.find('-', from);
    if (dash == std::string::npos)
        return std::string();
    const std::string mark = rest.substr(0, dash);
    // An empty suffix passes, which a name straight from PassingArchiveName needs, as it ends in
    // the dash.
    return IsProcessMark(mark) && SmallLettersAndDigits(rest.substr(dash + 1)) ? mark : std::string();
}

} // namespace

std::string PassingArchiveName(const std::string& archiveName)
{
    // Only the last path component gets the prefix, so the part file stays in the archive's
    // directory: "clients/a.tar" becomes "clients/.a.tar.part.", then the mark and a dash.
    const std::string::size_type slash = archiveName.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    return archiveName.substr(0, nameStart) + PartPrefix(archiveName.substr(nameStart)) + OwnProcessMark() + "-";
}

std::string PartFileMark(const std::string& name, const std::string& entry)
{
    const std::string prefix = PartPrefix(name);
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return MarkBeforeSuffix(entry.substr(prefix.size()));
}

std::string AnyPartFileMark(const std::string& entry)
{
    // The archive's own name may hold the infix too: the mark follows the
    // last one.
    const std::string::size_type infix = entry.rfind(kPartInfix);
    // An infix position below 2 leaves no room for an archive name between the leading dot and the
    // infix.
    if (entry.empty() || entry[0] != '.' || infix == std::string::npos || infix < 2)
        return std::string();
    // sizeof counts the terminating zero of the array, hence the minus one.
    return MarkBeforeSuffix(entry.substr(infix + sizeof kPartInfix - 1));
}

bool IsAbandonedPartFile(const std::string& entry)
{
    const std::string mark = AnyPartFileMark(entry);
    return !mark.empty() && MarkedProcessGone(mark);
}

std::vector<std::string> RemoveAbandonedPartFiles(tRepositoryTransport& transport, const std::string& logName,
                                                  const std::string& dir, const std::list<FileBaseInfo>& entries)
{
    std::vector<std::string> kept;
    for (const FileBaseInfo& entry : entries) {
        if (entry.isDir || !IsAbandonedPartFile(entry.name))
            continue;
        const std::string leftover = InDir(dir, entry.name);
        logMessage(LevelVerbose, "%1%: Remove %2% left by a run that was stopped", logName, leftover);
        try {
            // A false result means the file had already vanished, so it is not reported as kept.
            if (!DeleteNotingUnlessGone(transport, leftover))
                logMessage(LevelVerbose, "%1%: %2% was removed meanwhile", logName, leftover);
        } catch (const std::exception& e) {
            // One failed removal is logged and recorded, and the loop goes on with the remaining
            // entries.
            logMessage(LevelVerbose, "%1%: Unable to remove %2%: %3%", logName, leftover, std::string(e.what()));
            kept.push_back(leftover);
        }
    }
    return kept;
}

} // namespace orlax
