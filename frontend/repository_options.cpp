/*
 * Turns parsed options into the repositories a command works on. An opening function that needs an
 * option reads it through OptionValue, cuts the directory out of a path or URL where necessary and
 * hands it to a repository factory. Storages opened through CreateRepositoryFromUrl also get a
 * password from the environment. The factories return raw pointers, which CommandRepositories
 * takes over at once, so a source already opened is deleted when opening the destination throws.
 */
#include "frontend/repository_options.h"

#include "commons/encrypted_value.h"
#include "commons/exceptions.h"
#include "commons/string_utils.h"
#include "frontend/command_line.h"
#include "repository-transport/archive/dump_naming.h"

#include <cctype>
#include <cstdlib>

// Serves as the tag of the exception raised with XRB_EXC: true gives its name, false the format
// that the text after % fills.
const char* InvalidDestinationPath(bool name)
{
    return name ? "Invalid destination file path" : "%1%";
}

namespace orlax {

const char* const kDumpStoragePasswordVar = "DUMP_STORAGE_PASSWD";
const char* const kDumpStoragePasswordSrcVar = "DUMP_STORAGE_PASSWD_SRC";
const char* const kDumpStoragePasswordDstVar = "DUMP_STORAGE_PASSWD_DST";

namespace {

std::string OptionValue(const po::variables_map& vm, const std::string& name)
{
    // Checked first so that a missing option is reported by its name; as() on an absent value
    // would throw a cast error instead.
    CheckOption(vm, name);
    return vm[name].as<std::string>();
}

// The directory part of a path option, as SplitPath cuts it; a bare name
// is in the current directory.
std::string DirOfPath(const std::string& path)
{
    std::string dir, name;
    SplitPath(InCurrentDirIfBare(path), dir, name);
    return dir;
}

// The storage directory of a dump path, as SplitDumpPath cuts it.
std::string DirOfDumpPath(const std::string& path)
{
    std::string dir, relative;
    SplitDumpPath(path, dir, relative);
    return dir;
}

// prefix has to be given in lower case, because only the characters of text are lowered before the
// comparison.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (std::string::size_type i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

std::string InCurrentDirIfBare(const std::string& path)
{
    // An empty path stays empty; with the prefix it would turn into "./", the current directory.
    if (path.empty() || path.find('/') != std::string::npos)
        return path;
    return "./" + path;
}

void SplitUploadTarget(const std::string& target, std::string& directory, std::string& fileName)
{
    std::string::size_type schemeEnd = std::string::npos;
    if (StartsWithNoCase(target, "ftp://"))
        schemeEnd = 6;
    else if (StartsWithNoCase(target, "ftps://"))
        schemeEnd = 7;
    if (schemeEnd == std::string::npos)
        throw XRB_EXC(InvalidDestinationPath) % "Invalid destination file path. URL to FTP or FTPS expected";
    const std::string::size_type hostEnd = target.find('/', schemeEnd);
    const std::string::size_type slash = target.rfind('/');
    if (hostEnd == std::string::npos || hostEnd == schemeEnd || slash == target.size() - 1)
        throw XRB_EXC(InvalidDestinationPath)
            % ("Invalid destination file path. No file name in '" + StorageString(target).Masked() + "'");
    directory = target.substr(0, slash);
    fileName = target.substr(slash + 1);
}

CommandRepositories::~CommandRepositories()
{
    // The explicit resets fix the order whatever the order of the members; on a moved-from object
    // both pointers are null and nothing happens.
    destination.reset();
    repository.reset();
}

std::string GetEnvPassword(const std::string& variable)
{
    const char* value = std::getenv(variable.c_str());
    if (!value)
        return std::string();
    return DecryptIfEncrypted(value);
}

bool IsPassiveMode(const po::variables_map& vm)
{
    return vm.count("use-ftp-passive-mode") != 0;
}

// The caller owns the result. The password is read from the environment anew on each call.
tRepository* CreateRepositoryFromUrl(const StorageString& storage, bool passive, const std::string& variable)
{
    return CreateRepository(storage, GetEnvPassword(variable), passive);
}

tRepository* GetStorageRepository(const po::variables_map& vm)
{
    const std::string storage = OptionValue(vm, "dump-storage");
    return CreateRepositoryFromUrl(storage, IsPassiveMode(vm), kDumpStoragePasswordVar);
}

tRepository* GetStorageRepositoryOrLocal(const po::variables_map& vm)
{
    if (vm.count("dump-storage"))
        return GetStorageRepository(vm);
    return CreateDefaultLocalRepository();
}

namespace {

CommandRepositories OnlyRepository(tRepository* repository)
{
    CommandRepositories opened;
    opened.repository.reset(repository);
    return opened;
}

} // namespace

CommandRepositories OpenNothing(const po::variables_map&) { return CommandRepositories(); }

CommandRepositories OpenDumpsDirectory(const po::variables_map&)
{
    return OnlyRepository(CreateDefaultLocalRepository());
}

CommandRepositories OpenStorage(const po::variables_map& vm) { return OnlyRepository(GetStorageRepository(vm)); }

CommandRepositories OpenStorageOrDumpsDirectory(const po::variables_map& vm)
{
    return OnlyRepository(GetStorageRepositoryOrLocal(vm));
}

CommandRepositories OpenDirectoryOfExtendedInfo(const po::variables_map& vm)
{
    return OnlyRepository(CreateLocalRepository(DirOfDumpPath(OptionValue(vm, "get-dump-extended-info"))));
}

CommandRepositories OpenExportSourceAndDestination(const po::variables_map& vm)
{
    // The source and the destination below both take their password from DUMP_STORAGE_PASSWD, so
    // one value has to serve for both.
    CommandRepositories opened = OnlyRepository(GetStorageRepositoryOrLocal(vm));
    const std::string target = OptionValue(vm, "dump-file-specification");
    // A target ending in '/' names a directory and is passed whole; "x.tgz" is first made
    // "./x.tgz", so that there is a directory part to cut.
    const std::string dir = EndsWith(target, "/") ? target : DirOfPath(target);
    opened.destination.reset(CreateRepositoryFromUrl(dir, IsPassiveMode(vm), kDumpStoragePasswordVar));
    return opened;
}

CommandRepositories OpenUploadDestination(const po::variables_map& vm)
{
    // Only the directory is used here; the file name is dropped. A malformed URL throws before any
    // repository is created.
    std::string dir, fileName;
    SplitUploadTarget(OptionValue(vm, "file-to"), dir, fileName);
    CommandRepositories opened;
    opened.destination.reset(CreateRepositoryFromUrl(dir, IsPassiveMode(vm), kDumpStoragePasswordVar));
    return opened;
}

CommandRepositories OpenDirectoryOfCheckedDump(const po::variables_map& vm)
{
    return OnlyRepository(CreateLocalRepository(DirOfPath(OptionValue(vm, "dump-file-specification"))));
}

CommandRepositories OpenConvertedDirectory(const po::variables_map& vm)
{
    // A local directory: no user name is split off, no password read.
    return OnlyRepository(CreateLocalRepository(OptionValue(vm, "dump-storage")));
}

CommandRepositories OpenImportSourceAndDestination(const po::variables_map& vm)
{
    const std::string dir = DirOfPath(OptionValue(vm, "dump-file-specification"));
    CommandRepositories opened =
        OnlyRepository(CreateRepositoryFromUrl(dir, IsPassiveMode(vm), kDumpStoragePasswordVar));
    opened.destination.reset(GetStorageRepositoryOrLocal(vm));
    return opened;
}

CommandRepositories OpenExportFileSource(const po::variables_map& vm)
{
    // The source has its own password variable, so it can differ from the password of the
    // destination the export opens later.
    const std::string dir = DirOfPath(OptionValue(vm, "file-from"));
    return OnlyRepository(CreateRepositoryFromUrl(dir, IsPassiveMode(vm), kDumpStoragePasswordSrcVar));
}

CommandRepositories OpenDiffStorage(const po::variables_map& vm)
{
    const std::string dir = DirOfDumpPath(OptionValue(vm, "backup-file"));
    const StorageString storage(dir);
    // Only a remote storage gets a password and the passive flag; a local one is opened from the
    // plain directory text.
    if (storage.IsRemote())
        return OnlyRepository(CreateRepositoryFromUrl(storage, IsPassiveMode(vm), kDumpStoragePasswordVar));
    return OnlyRepository(CreateLocalRepository(dir));
}

} // namespace orlax
