// Work on dumps that lie in a local directory: packing a local directory
// into an archive of this repository, and converting an unpacked dump of an
// older panel version in place.
#include "repository-transport/repository/repository.h"

#include "commons/exec_cmd.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/syslib/path_text.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/content/dump_converter.h"
#include "repository-transport/transport/path_component.h"

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A copy of a descriptor in a directory of this run made beside it (the
// repository's temporary name, which no walk of the repository enters),
// removed with the directory unless it replaced the descriptor.
class ConversionCopy {
public:
    ConversionCopy(const std::string& dir, const std::string& name)
        : work_(XRB_makeTempFileDirectory(dir, kRepoTransportTmpPrefix)), path_(joinPath(work_.path, name))
    {
        const UniqueFd in = OpenRegular(joinPath(dir, name));
        UniqueFd out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            throw RepositoryException(0, XRB_WHERE) % ("Unable to create " + path_ + ": " + std::strerror(errno));
        copyFdToFd(in.get(), out.get());
        if (out.close() != 0)
            throw RepositoryException(0, XRB_WHERE) % ("Unable to write " + path_ + ": " + std::strerror(errno));
    }

    // The name of the run's directory beside the descriptor.
    std::string DirName() const { return boost::filesystem::path(work_.path).filename().string(); }

    // Puts the converted copy in the place of original, with its owner and
    // mode, in one rename.
    void Replace(const std::string& original)
    {
        struct stat was;
        {
            const UniqueFd in = OpenRegular(original);
            if (::fstat(in.get(), &was) != 0)
                throw RepositoryException(0, XRB_WHERE) % ("Unable to read " + original + ": " + std::strerror(errno));
        }
        const UniqueFd converted = OpenRegular(path_);
        if (::fchown(converted.get(), was.st_uid, was.st_gid) != 0 || ::fchmod(converted.get(), was.st_mode & 0777) != 0 ||
            ::fsync(converted.get()) != 0 || ::rename(path_.c_str(), original.c_str()) != 0)
            throw RepositoryException(0, XRB_WHERE)
                % ("Unable to put the converted " + original + " in place: " + std::strerror(errno));
    }

private:
    // The regular file at path, opened without following a link there and
    // without waiting on a special file.
    static UniqueFd OpenRegular(const std::string& path)
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
            throw RepositoryException(0, XRB_WHERE) % ("Unable to open " + path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            throw RepositoryException(0, XRB_WHERE) % (path + " is no regular file");
        return fd;
    }

    TempDirGuard work_;
    std::string path_;
};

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

    // The tool rewrites the descriptor it is given, step by step: it is given
    // a copy in a directory of this run beside the descriptor, which takes
    // the descriptor's place only once every step succeeded.  A conversion
    // that fails or is stopped leaves the descriptor as it was; the next one
    // in the directory removes what a stopped one left.
    const std::string original = GetLocalFile(dumpPath);
    std::string localDir, name;
    SplitLocalSource(original, localDir, name);
    RemoveAbandonedTempEntries(localDir);
    ConversionCopy copy(localDir, name);
    const std::string working = InDir(ParentDir(dumpPath), copy.DirName() + "/" + name);

    for (int step = 0;; ++step) {
        std::unique_ptr<ILocalConverter> converter(ConverterManager::getLocalConverter(*this, working));
        if (!converter) {
            if (step > 0)
                copy.Replace(original);
            return;
        }
        if (step == kMaxConversionSteps)
            throw RepositoryException(0, XRB_WHERE)
                % ("conversion of " + dumpPath + " did not finish after " + std::to_string(kMaxConversionSteps) +
                   " steps");
        // A failed step leaves the copy in a state nobody asked for: the
        // command must not report success.
        if (!converter->convert())
            throw RepositoryException(0, XRB_WHERE)
                % ("conversion of " + dumpPath + " failed at step " + std::to_string(step + 1));
    }
}

} // namespace orlax
