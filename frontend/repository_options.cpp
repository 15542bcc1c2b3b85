#include "frontend/repository_options.h"

#include "commons/encrypted_value.h"
#include "commons/exceptions.h"
#include "commons/string_utils.h"
#include "frontend/command_line.h"
#include "repository-transport/archive/dump_naming.h"

#include <cctype>
#include <cstdlib>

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
    CheckOption(vm, name);
    return vm[name].as<std::string>();
}

// The directory part of a path option, as SplitPath cuts it.
std::string DirOfPath(const std::string& path)
{
    std::string dir, name;
    SplitPath(path, dir, name);
    return dir;
}

// The storage directory of a dump path, as SplitDumpPath cuts it.
std::string DirOfDumpPath(const std::string& path)
{
    std::string dir, relative;
    SplitDumpPath(path, dir, relative);
    return dir;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::string::size_type i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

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
            % ("Invalid destination file path. No file name in '" + MaskStorageString(target) + "'");
    directory = target.substr(0, slash);
    fileName = target.substr(slash + 1);
}

CommandRepositories::~CommandRepositories()
{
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

tRepository* CreateRepositoryFromUrl(const std::string& storage, bool passive, const std::string& variable)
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

CommandRepositories OpenCommandRepositories(const std::string& command, const po::variables_map& vm)
{
    CommandRepositories opened;
    const bool passive = IsPassiveMode(vm);
    std::unique_ptr<tRepository>& repository = opened.repository;

    if (command == "get-dump-list" || command == "get-domain-dumps-disc-usage") {
        repository.reset(CreateDefaultLocalRepository());
    } else if (command == "get-ftp-dump-list" || command == "get-backup-node-dump-list" ||
               command == "get-incremental-base" || command == "extract-index" ||
               command == "delete-exported-dump" || command == "check-repository" || command == "sync-cache") {
        repository.reset(GetStorageRepository(vm));
    } else if (command == "get-dump-content-list" || command == "get-dump-info" || command == "get-child-dumps" ||
               command == "delete-dump" || command == "rotate-dump" || command == "clear-dump-content-index") {
        repository.reset(GetStorageRepositoryOrLocal(vm));
    } else if (command == "get-ftp-dump-info") {
        repository.reset(CreateRepositoryFromUrl(OptionValue(vm, "dump-storage"), passive, kDumpStoragePasswordVar));
    } else if (command == "get-dump-extended-info") {
        repository.reset(CreateLocalRepository(DirOfDumpPath(OptionValue(vm, "get-dump-extended-info"))));
    } else if (command == "export-dump-as-file") {
        repository.reset(GetStorageRepositoryOrLocal(vm));
        const std::string target = OptionValue(vm, "dump-file-specification");
        const std::string dir = EndsWith(target, "/") ? target : DirOfPath(target);
        opened.destination.reset(CreateRepositoryFromUrl(dir, passive, kDumpStoragePasswordVar));
    } else if (command == "upload-file") {
        std::string dir, fileName;
        SplitUploadTarget(OptionValue(vm, "file-to"), dir, fileName);
        opened.destination.reset(CreateRepositoryFromUrl(dir, passive, kDumpStoragePasswordVar));
    } else if (command == "check-dump") {
        repository.reset(CreateLocalRepository(DirOfPath(OptionValue(vm, "dump-file-specification"))));
    } else if (command == "convert-local-dump") {
        // A local directory: no user name is split off, no password read.
        repository.reset(CreateLocalRepository(OptionValue(vm, "dump-storage")));
    } else if (command == "import-file-as-dump") {
        repository.reset(CreateRepositoryFromUrl(DirOfPath(OptionValue(vm, "dump-file-specification")), passive,
                                                 kDumpStoragePasswordVar));
        opened.destination.reset(GetStorageRepositoryOrLocal(vm));
    } else if (command == "export-file-as-file") {
        repository.reset(CreateRepositoryFromUrl(DirOfPath(OptionValue(vm, "file-from")), passive,
                                                 kDumpStoragePasswordSrcVar));
    } else if (command == "get-diff") {
        const std::string dir = DirOfDumpPath(OptionValue(vm, "backup-file"));
        const std::string scheme = GetUrlScheme(dir);
        if (!scheme.empty() && scheme != "local")
            repository.reset(CreateRepositoryFromUrl(dir, passive, kDumpStoragePasswordVar));
        else
            repository.reset(CreateLocalRepository(dir));
    }
    return opened;
}

} // namespace orlax
