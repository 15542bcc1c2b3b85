// Unpacking and archive access: archives lying in this repository are
// extracted into another repository or a local directory, listed and walked
// by GNU tar on local copies of their volumes (downloaded first from FTP).
// Archives in a repository may come from another server, so extraction
// always takes the archive layer's checked path: nothing is written outside
// the destination.  What is unpacked here is a dump, whose own tree holds
// files, directories and hard links between its files only: an archive with
// a symbolic link, a special member or any other member the archive layer
// does not approve is refused as a dump of the wrong format before anything
// is extracted.
#include "repository-transport/repository/repository.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/archive/packed_dump_header.h"

namespace orlax {

namespace {

std::vector<std::string> LocalCopies(tRepositoryTransport& transport, const std::vector<std::string>& volumes)
{
    std::vector<std::string> local;
    local.reserve(volumes.size());
    for (const std::string& volume : volumes)
        local.push_back(transport.GetLocalFile(volume));
    return local;
}

// tar names the extracted members relative to the extraction directory;
// the journal takes repository paths, so a rollback finds them wherever
// they were put.  Directories are left out: they may have existed before.
std::vector<std::string> JournaledPaths(tRepositoryTransport& target, const std::string& destinationDir,
                                        const std::vector<std::string>& lines)
{
    std::vector<std::string> files;
    for (const std::string& line : lines) {
        if (line.empty() || line[line.size() - 1] == '/')
            continue;
        files.push_back(destinationDir.empty() ? line : orlax::JoinPath(target, destinationDir, line));
    }
    return files;
}

} // namespace

boost::shared_ptr<TarArchiveMeta> tRepository::getTarArchiveMeta(const std::vector<std::string>& volumes)
{
    logMessage(LevelVerbose, "%1%: getTarArchiveMeta from %2%", logName, JoinStrings(volumes, ", "));
    return orlax::getTarArchiveMeta(LocalCopies(*transport, volumes));
}

void tRepository::UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                               const std::string& destinationDir, std::vector<std::string>* extracted,
                               const UnpackSettings& settings)
{
    UnpackToRepo(volumes, destination, destinationDir, UserInfo(), extracted, settings);
}

void tRepository::UnpackToRepo(const std::vector<std::string>& volumes, IRepository& destination,
                               const std::string& destinationDir, const UserInfo& user,
                               std::vector<std::string>* extracted, const UnpackSettings& settings)
{
    logMessage(LevelVerbose, "%1%: Unpack from %2% to %3%/%4%", logName, JoinStrings(volumes, ", "),
               destination.GetUrl(), destinationDir);
    const std::vector<std::string> localVolumes = LocalCopies(*transport, volumes);
    // The check and the extraction read the headers once.
    ArchiveVerdictReuse sameArchive;
    CheckDumpArchive(localVolumes);

    tRepositoryTransport& target = destination.GetTransport();
    CheckPathInRoot(destinationDir);
    const std::string localDestination =
        destinationDir.empty() ? target.GetLocalWorkDir()
                               : orlax::JoinPath(target, target.GetLocalWorkDir(), destinationDir);
    if (!CreateDirectories(localDestination))
        throw XRB_TRANSPORT_ERROR(LocalError, " unable to create directory " + localDestination);

    // tar may have written some members before it failed.  In a local
    // repository they are its files now, so the journal gets them and a
    // rollback removes them; for FTP nothing was sent to the server.
    auto journalPartial = [&](const std::vector<std::string>& written) {
        if (dynamic_cast<tRepositoryLocal*>(&target))
            destination.RegisterFiles(std::string(), JournaledPaths(target, destinationDir, written));
    };
    std::vector<std::string> lines;
    try {
        ExtractArchive(localVolumes, localDestination, user, lines, settings);
    } catch (ArchiveException& e) {
        journalPartial(e.outputLines);
        throw;
    } catch (const Exc<&NotEnoughSpaceAt, ExFatal>&) {
        journalPartial(lines);
        throw;
    }
    destination.RegisterFiles(std::string(), JournaledPaths(target, destinationDir, lines));
    target.ReceiveDir(destinationDir);
    if (extracted)
        extracted->swap(lines);
}

void tRepository::UnpackFileToRepo(const std::string& archive, IRepository& destination,
                                   const std::string& destinationDir, std::vector<std::string>* extracted)
{
    UnpackFileToRepo(archive, destination, destinationDir, UserInfo(), extracted, UnpackSettings());
}

void tRepository::UnpackFileToRepo(const std::string& archive, IRepository& destination,
                                   const std::string& destinationDir, const UserInfo& user,
                                   std::vector<std::string>* extracted, const UnpackSettings& settings)
{
    UnpackToRepo(std::vector<std::string>(1, archive), destination, destinationDir, user, extracted, settings);
}

void tRepository::UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir,
                              std::vector<std::string>* extracted, const UnpackSettings& settings)
{
    UnpackToDir(volumes, localDir, UserInfo(), extracted, settings);
}

void tRepository::UnpackToDir(const std::vector<std::string>& volumes, const std::string& localDir,
                              const UserInfo& user, std::vector<std::string>* extracted,
                              const UnpackSettings& settings)
{
    tRepository local(localDir, std::string(), std::string(), false);
    UnpackToRepo(volumes, local, std::string(), user, extracted, settings);
}

void tRepository::UnpackFileToDir(const std::string& archive, const std::string& localDir,
                                  std::vector<std::string>* extracted)
{
    UnpackFileToDir(archive, localDir, UserInfo(), extracted);
}

void tRepository::UnpackFileToDir(const std::string& archive, const std::string& localDir, const UserInfo& user,
                                  std::vector<std::string>* extracted)
{
    tRepository local(localDir, std::string(), std::string(), false);
    UnpackFileToRepo(archive, local, std::string(), user, extracted, UnpackSettings());
}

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

void tRepository::ForEachArchiveEntry(const std::vector<std::string>& volumes, const ArchiveEntryCallback& callback,
                                      const UnpackSettings&)
{
    orlax::ForEachArchiveEntry(LocalCopies(*transport, volumes), callback);
}

void tRepository::ExtractIndexFromPackedDump(const std::string& archive, const std::string& outDir)
{
    PackedDumpHeader header(*this);
    if (!header.ExtractIndex(archive, outDir))
        throw RepositoryException(0, XRB_WHERE) % "Unable to extract index from packed dump";
}

} // namespace orlax
