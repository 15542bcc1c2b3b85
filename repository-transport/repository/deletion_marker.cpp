#include "repository-transport/repository/deletion_marker.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include "commons/temp_files.h"

#include <ctime>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace orlax {

namespace {

const char kDeletingInfix[] = ".deleting.";

} // namespace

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
