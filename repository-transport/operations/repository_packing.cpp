// Work on dumps that lie in a local directory: packing a local directory
// into an archive of this repository, and converting an unpacked dump of an
// older panel version in place.
#include "repository-transport/repository/repository.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/syslib/path_text.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/content/dump_converter.h"

#include <memory>

namespace orlax {

namespace {

// Each step of the conversion tool moves a dump on by at least one panel
// version; a tool that still offers a step after this many is not making
// progress.
const int kMaxConversionSteps = 32;

// "a/b/c" -> "a/b", "c"; a trailing '/' is dropped first.
void SplitLocalSource(const std::string& source, std::string& parent, std::string& last)
{
    std::string trimmed = source;
    while (trimmed.size() > 1 && trimmed[trimmed.size() - 1] == '/')
        trimmed.erase(trimmed.size() - 1);
    SplitPath(trimmed, parent, last);
    if (parent.empty())
        parent = ".";
}

} // namespace

void tRepository::PackFromDir(const std::string& localSourceDir, const std::string& destination)
{
    std::string parent, last;
    SplitLocalSource(localSourceDir, parent, last);
    tRepository local(parent, std::string(), std::string(), false);
    logMessage(LevelVerbose, "%1%: Pack from %2%/%3% to %4%", logName, local.GetUrl(), last, destination);

    TempDirGuard work(MakeTransportTempDir());
    std::string destinationDir, destinationName;
    SplitPath(destination, destinationDir, destinationName);
    const std::string archive = joinPath(work.path, destinationName);
    PackSettings settings;
    settings.names.push_back(last);
    settings.compression = 1;
    settings.splitSize = -1;
    CreateArchive(local.GetLocalWorkDir(), archive, settings, UserInfo(), nullptr, nullptr);
    Put(archive, destination);
}

void tRepository::PackDirToRepo(const std::string& localSource, const std::string& archiveName,
                                const PackSettings& settings, std::vector<std::string>* volumeNames,
                                std::vector<long>* volumeSizes, const std::string& userName,
                                const std::string& userThird)
{
    std::string parent, last;
    SplitLocalSource(localSource, parent, last);
    tRepository local(parent, std::string(), std::string(), false);
    Pack(local, last, archiveName, settings, volumeNames, volumeSizes, false,
         UserInfo(userName, std::string(), userThird));
}

void tRepository::ConvertLocalDumpToCurrentPanelVersion(const std::string& dumpPath)
{
    logMessage(LevelVerbose, "%1%: Convert local backup to current Panel version %2%", logName, dumpPath);
    if (dumpPath.empty())
        throw RepositoryException(0, XRB_WHERE) % std::string("path to conversion file is empty");
    if (!transport->IsExistNoThrow(dumpPath))
        throw RepositoryException(1, XRB_WHERE) % ("file " + dumpPath + " not exists");

    for (int step = 0;; ++step) {
        std::unique_ptr<ILocalConverter> converter(ConverterManager::getLocalConverter(*this, dumpPath));
        if (!converter)
            return;
        if (step == kMaxConversionSteps)
            throw RepositoryException(0, XRB_WHERE)
                % ("conversion of " + dumpPath + " did not finish after " + std::to_string(kMaxConversionSteps) +
                   " steps");
        // A failed step leaves the dump in a state nobody asked for: the
        // command must not report success.
        if (!converter->convert())
            throw RepositoryException(0, XRB_WHERE)
                % ("conversion of " + dumpPath + " failed at step " + std::to_string(step + 1));
    }
}

} // namespace orlax
