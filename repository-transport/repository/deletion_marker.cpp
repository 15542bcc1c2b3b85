#include "repository-transport/repository/deletion_marker.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/process_mark.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include <sstream>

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
    std::istringstream input(text);
    transport.PutFile(input, path);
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
