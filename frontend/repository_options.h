// How a command opens its repositories: from the storage string of
// --dump-storage, from the directory part of a path option, from a local
// directory or on the configured dumps directory, always through the
// repository factories.  A storage password comes only from one of three
// environment variables, never from the command line; a value in the
// panel's encrypted form is decrypted first.
#pragma once

#include "repository-transport/repository/repository.h"

#include <boost/program_options.hpp>
#include <memory>
#include <string>

// "Invalid destination file path" / "%1%": a destination that is not an FTP
// or FTPS file URL.
const char* InvalidDestinationPath(bool name);

namespace orlax {

namespace po = boost::program_options;

// The password variables.
extern const char* const kDumpStoragePasswordVar;    // "DUMP_STORAGE_PASSWD"
extern const char* const kDumpStoragePasswordSrcVar; // "DUMP_STORAGE_PASSWD_SRC"
extern const char* const kDumpStoragePasswordDstVar; // "DUMP_STORAGE_PASSWD_DST"

// The variable's value, decrypted when it starts with "$AES-128-CBC$" (a
// value that cannot be decrypted raises DecryptError and is never used as
// the password); "" when the variable is not set.
std::string GetEnvPassword(const std::string& variable);

// A local path without any '/' ("x.tgz") is a file in the current
// directory: "./x.tgz"; any other text unchanged.
std::string InCurrentDirIfBare(const std::string& path);

// Splits an upload destination "ftp[s]://[user@]host[:port]/dir/name" into
// the storage of its directory and the file name.  Raises
// InvalidDestinationPath unless the value begins with "ftp://" or "ftps://"
// (any case) and names a file after the host.
void SplitUploadTarget(const std::string& target, std::string& directory, std::string& fileName);

// Whether --use-ftp-passive-mode is present.
bool IsPassiveMode(const po::variables_map& vm);

// CreateRepository with the storage string unchanged (the factory takes the
// user name out of it), the password of variable and the passive flag.
tRepository* CreateRepositoryFromUrl(const StorageString& storage, bool passive, const std::string& variable);

// The repository of --dump-storage ("Missing option dump-storage" without
// it) with the password of DUMP_STORAGE_PASSWD.
tRepository* GetStorageRepository(const po::variables_map& vm);
// GetStorageRepository with --dump-storage, else the configured dumps
// directory.
tRepository* GetStorageRepositoryOrLocal(const po::variables_map& vm);

// The repositories one command works on.  `repository` is the command's
// repository, or the source of a command that reads from one storage and
// writes to another; `destination` is the second one.  Either may be
// empty.  They are deleted in the reverse order of opening: the
// destination first.
struct CommandRepositories {
    CommandRepositories() = default;
    CommandRepositories(CommandRepositories&&) = default;
    CommandRepositories& operator=(CommandRepositories&&) = default;
    ~CommandRepositories();

    std::unique_ptr<tRepository> repository;
    std::unique_ptr<tRepository> destination;
};

// How a command opens its repositories (its row of the command table names
// one), the source (or only repository) first.  A command's required
// options are checked before.  The destinations of --export-file-as-file
// and of the exports of --get-child-dumps are opened by the export itself,
// with GetEnvPassword(kDumpStoragePasswordDstVar).
typedef CommandRepositories (*RepositoryOpening)(const po::variables_map& vm);

CommandRepositories OpenNothing(const po::variables_map& vm);
// The configured dumps directory; --dump-storage is not looked at.
CommandRepositories OpenDumpsDirectory(const po::variables_map& vm);
// GetStorageRepository.
CommandRepositories OpenStorage(const po::variables_map& vm);
// GetStorageRepositoryOrLocal.
CommandRepositories OpenStorageOrDumpsDirectory(const po::variables_map& vm);
// The local directory of the dump path of --get-dump-extended-info.
CommandRepositories OpenDirectoryOfExtendedInfo(const po::variables_map& vm);
// Source GetStorageRepositoryOrLocal; destination the directory of
// --dump-file-specification (all of it when it ends with '/').
CommandRepositories OpenExportSourceAndDestination(const po::variables_map& vm);
// Only a destination: the directory of the --file-to URL.
CommandRepositories OpenUploadDestination(const po::variables_map& vm);
// The local directory of --dump-file-specification.
CommandRepositories OpenDirectoryOfCheckedDump(const po::variables_map& vm);
// The local directory --dump-storage names, taken as it is.
CommandRepositories OpenConvertedDirectory(const po::variables_map& vm);
// Source the directory of --dump-file-specification; destination
// GetStorageRepositoryOrLocal.
CommandRepositories OpenImportSourceAndDestination(const po::variables_map& vm);
// The directory of --file-from, with the password of
// kDumpStoragePasswordSrcVar.
CommandRepositories OpenExportFileSource(const po::variables_map& vm);
// The directory of the dump path --backup-file: remote when its scheme is
// neither empty nor "local", else a local directory.
CommandRepositories OpenDiffStorage(const po::variables_map& vm);

} // namespace orlax
