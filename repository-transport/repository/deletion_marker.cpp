#include "repository-transport/repository/deletion_marker.h"

#include "commons/exceptions.h"
#include "commons/file_info.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/part_names.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include "commons/temp_files.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orlax {

namespace {

const char kDeletingInfix[] = ".deleting.";

// The volumes an export of dumpName by the process of mark left under its
// passing names (base/part_names.h), in volume order: the first volume's
// name ends at the mark's "-", a later one's in its number, and the last
// one carries the "r" of its trial rename until the export places it (tried
// tells whether it does).  Empty unless they run from the first on.
std::vector<std::string> PassingVolumes(const std::string& dumpName, const std::string& mark,
                                        const std::list<FileBaseInfo>& entries, bool& tried)
{
    const std::string prefix = "." + dumpName + kPartInfix + mark + "-";
    std::map<unsigned long, std::pair<std::string, bool>> found;
    for (const FileBaseInfo& entry : entries) {
        if (entry.isDir || entry.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string number = entry.name.substr(prefix.size());
        const bool r = !number.empty() && number.back() == 'r';
        if (r)
            number.pop_back();
        if (number.size() > 9 || (!number.empty() && (number[0] == '0' || !std::all_of(number.begin(), number.end(),
                                                                                       ::isdigit))))
            continue;
        if (!found.emplace(number.empty() ? 0 : std::stoul(number), std::make_pair(entry.name, r)).second)
            return {};
    }
    std::vector<std::string> volumes;
    tried = false;
    for (const auto& volume : found) {
        if (volume.first != volumes.size() || tried)
            return {};
        volumes.push_back(volume.second.first);
        tried = volume.second.second;
    }
    return volumes;
}

// The text of the small marker at path, "" when it is larger than a
// marker's or cannot be read.
std::string MarkerText(tRepositoryTransport& transport, const std::string& path)
{
    try {
        const xrbrepo_int64_t size = transport.GetFileSize(path);
        if (size <= 0 || size > 64)
            return std::string();
    } catch (const std::exception& e) {
        logMessage(LevelDebug, "Unable to read %1%: %2%", path, std::string(e.what()));
        return std::string();
    }
    const std::pair<std::string, int> local = XRB_getTempFile(DefaultTempDir(), kRepoTransportTmpPrefix);
    std::string text;
    try {
        transport.AppendTo(path, local.second);
        char buffer[65];
        const ssize_t got = ::pread(local.second, buffer, sizeof buffer, 0);
        if (got > 0 && got <= 64)
            text.assign(buffer, static_cast<size_t>(got));
    } catch (const std::exception& e) {
        logMessage(LevelDebug, "Unable to read %1%: %2%", path, std::string(e.what()));
    }
    ::close(local.second);
    ::unlink(local.first.c_str());
    return text;
}

const char kPlacing[] = "placing ";

// Whether the volumes left say how to place them: the export stopped before
// it placed any (tried: what is left of the earlier archive goes first), or
// the marker says it was placing count volumes, of which those after the
// passing ones are under their names.
bool Placeable(const std::string& dumpName, const std::vector<std::string>& passing, bool tried,
               const std::string& text, const std::list<FileBaseInfo>& now)
{
    if (passing.empty())
        return false;
    if (text.compare(0, sizeof kPlacing - 1, kPlacing) != 0)
        return tried;
    const std::string digits = text.substr(sizeof kPlacing - 1);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return false;
    const unsigned long count = std::stoul(digits);
    if (passing.size() > count)
        return false;
    for (unsigned long i = passing.size(); i < count; ++i) {
        const std::string placed = dumpName + std::to_string(i);
        if (!ListsFile(now, placed))
            return false;
    }
    return true;
}

bool RestoreStoppedReplacement(tRepositoryTransport& transport, const std::string& logName, const std::string& dir,
                               const std::string& entry, const std::string& dumpName, const std::string& mark)
{
    std::string marker = InDir(dir, entry);
    switch (ClaimDeletionMarker(transport, dir, entry, dumpName)) {
    case MarkerClaim::Lost:
    case MarkerClaim::Kept: // a storage that renames nothing holds no part files to place
        return false;
    case MarkerClaim::Claimed:
        marker = InDir(dir, DeletionMarkerName(dumpName));
        break;
    }
    std::list<FileBaseInfo> now;
    if (!ListDirIfPresent(transport, dir, now))
        return true;
    bool tried = false;
    const std::vector<std::string> passing = PassingVolumes(dumpName, mark, now, tried);
    const std::string text = MarkerText(transport, marker);
    if (ListsFile(now, dumpName) || !Placeable(dumpName, passing, tried, text, now))
        return true; // the marker, now this process's, goes with the next completion
    logMessage(LevelWarning, "%1%: Placing the archive %2%, which an export that was stopped left whole under "
                             "its passing names",
               logName, InDir(dir, dumpName));
    if (tried) {
        for (const FileBaseInfo& other : now) {
            unsigned int number = 0;
            if (!other.isDir && ParseVolumeNumber(dumpName, other.name, number))
                transport.Delete(InDir(dir, other.name));
        }
    }
    for (size_t i = passing.size(); i-- > 0;)
        transport.Rename(InDir(dir, passing[i]), InDir(dir, i == 0 ? dumpName : dumpName + std::to_string(i)));
    transport.Delete(marker);
    return true;
}

} // namespace

bool ListsFile(const std::list<FileBaseInfo>& entries, const std::string& name)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const FileBaseInfo& entry) { return !entry.isDir && entry.name == name; });
}

bool RestoreStoppedReplacements(tRepositoryTransport& transport, const std::string& logName, const std::string& dir,
                                const std::list<FileBaseInfo>& entries)
{
    bool changed = false;
    for (const FileBaseInfo& entry : entries) {
        std::string marked, mark;
        if (entry.isDir || !ParseDeletionMarker(entry.name, marked, mark) || IsDescriptorName(marked) ||
            !MarkedProcessGone(mark))
            continue;
        // Taken over only where its volumes can be placed: else the marker
        // stays the stopped deletion's that a completion acts on.
        if (ListsFile(entries, marked))
            continue;
        bool tried = false;
        const std::vector<std::string> passing = PassingVolumes(marked, mark, entries, tried);
        if (passing.empty() ||
            !Placeable(marked, passing, tried, MarkerText(transport, InDir(dir, entry.name)), entries))
            continue;
        try {
            changed = RestoreStoppedReplacement(transport, logName, dir, entry.name, marked, mark) || changed;
        } catch (const std::exception& e) {
            changed = true;
            logMessage(LevelWarning, "%1%: Unable to place the archive %2% that an export left: %3%", logName,
                       InDir(dir, marked), std::string(e.what()));
        }
    }
    return changed;
}

std::string DeletionMarkerName(const std::string& dumpName)
{
    return "." + dumpName + kDeletingInfix + OwnProcessMark();
}

bool IsDescriptorName(const std::string& name)
{
    if (!EndsWith(name, ".xml"))
        return false;
    std::string stamp1, stamp2;
    ParseDumpTimestamps(name, stamp1, stamp2);
    try {
        return !stamp1.empty() && !GetInfoXmlsLabel(name).empty();
    } catch (const RepositoryException&) {
        return false;
    }
}

bool ParseDeletionMarker(const std::string& entry, std::string& dumpName, std::string& mark)
{
    // A process mark holds no ".deleting.": the last one ends the dump name.
    const std::string::size_type at = entry.rfind(kDeletingInfix);
    if (entry.empty() || entry[0] != '.' || at == std::string::npos || at < 2)
        return false;
    dumpName = entry.substr(1, at - 1);
    mark = entry.substr(at + sizeof kDeletingInfix - 1);
    return !mark.empty() && (IsDescriptorName(dumpName) || IsFtpDumpName(dumpName));
}

std::string PlacingMarkerText(size_t volumes) { return kPlacing + std::to_string(volumes); }

void PutDeletionMarker(tRepositoryTransport& transport, const std::string& path, const std::string& text)
{
    // Sent from a local file, so that a storage refusing it (a read-only
    // account) raises the transport's failure, not a stream's.
    const std::pair<std::string, int> local = XRB_getTempFile(DefaultTempDir(), kRepoTransportTmpPrefix);
    const bool written = ::write(local.second, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(local.second) == 0;
    try {
        if (!written || !closed)
            throw XRB_TRANSPORT_ERROR(LocalError, "unable to write the deletion marker " + local.first);
        transport.PutFile(local.first, path);
    } catch (...) {
        ::unlink(local.first.c_str());
        throw;
    }
    ::unlink(local.first.c_str());
}

bool DeletionMarkerStopped(tRepositoryTransport& transport, const std::string& path, const std::string& mark)
{
    if (MarkedProcessGone(mark))
        return true;
    const std::string own = OwnProcessMark();
    const std::string ownHost = own.substr(0, own.find('.') + 1);
    const bool judged = IsProcessMark(mark) && StartsWith(mark, ownHost) && !EndsWith(mark, ".-1");
    if (judged)
        return false;
    const time_t modified = transport.ModificationTime(path);
    const time_t now = ::time(nullptr);
    if (modified <= 0 || now - modified <= kUnjudgedMarkerSeconds)
        return false;
    logMessage(LevelVerbose, "%1% names a process this host cannot tell about and was written %2% seconds ago: "
                             "its deletion has stopped",
               path, std::to_string(now - modified));
    return true;
}

MarkerClaim ClaimDeletionMarker(tRepositoryTransport& transport, const std::string& dir, const std::string& entry,
                                const std::string& dumpName)
{
    const std::string from = InDir(dir, entry);
    try {
        transport.Rename(from, InDir(dir, DeletionMarkerName(dumpName)));
        return MarkerClaim::Claimed;
    } catch (const TransportException& e) {
        if (transport.IsExist(from)) {
            logMessage(LevelVerbose, "Unable to take over %1%: %2%; it is acted on without being taken over", from,
                       std::string(e.what()));
            return MarkerClaim::Kept;
        }
        logMessage(LevelDebug, "%1% was taken over by another process: %2%", from, std::string(e.what()));
        return MarkerClaim::Lost;
    }
}

} // namespace orlax
