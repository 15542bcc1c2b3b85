// Unpacking and archive access: archives lying in this repository are
// extracted into another repository or a local directory, listed and walked
// by GNU tar on local copies of their volumes (downloaded first from FTP).
#include "repository-transport/repository.h"

#include "commons/log_facade.h"
#include "repository-transport/packed_dump_header.h"

namespace orlax {

std::vector<std::string> tRepository::GetLocalFiles(const std::vector<std::string>& paths, bool* temporary)
{
    if (temporary)
        *temporary = !IsLocal();
    std::vector<std::string> local;
    local.reserve(paths.size());
    for (const std::string& path : paths) {
        logMessage(LevelVerbose, "%1%: Getting local file %2%", logName, path);
        local.push_back(transport->GetLocalFile(path));
        logMessage(LevelVerbose, "%1%: Downloaded %2%", logName, local.back());
    }
    logMessage(LevelVerbose, "%1%: Downloading finished", logName);
    return local;
}

void tRepository::ExtractIndexFromPackedDump(const std::string& archive, const std::string& outDir)
{
    PackedDumpHeader header(*this);
    if (!header.ExtractIndex(archive, outDir))
        throw RepositoryException(0, XRB_WHERE) % "Unable to extract index from packed dump";
}

} // namespace orlax
