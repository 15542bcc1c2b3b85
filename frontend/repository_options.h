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

// Splits an upload destination "ftp[s]://[user@]host[:port]/dir/name" into
// the storage of its directory and the file name.  Raises
// InvalidDestinationPath unless the value begins with "ftp://" or "ftps://"
// (any case) and names a file after the host.
void SplitUploadTarget(const std::string& target, std::string& directory, std::string& fileName);

// Whether --use-ftp-passive-mode is present.
bool IsPassiveMode(const po::variables_map& vm);

// CreateRepository with the storage string unchanged (the factory takes the
// user name out of it), the password of variable and the passive flag.
tRepository* CreateRepositoryFromUrl(const std::string& storage, bool passive, const std::string& variable);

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

// Opens what the command (its name without "--") works on, in the order of
// its table: the source (or only repository) first.  --upload-file opens
// only a destination; --get-dumps-storage-credentials opens nothing.  The
// destinations of --export-file-as-file and of the exports of
// --get-child-dumps are opened by the export itself, with
// GetEnvPassword(kDumpStoragePasswordDstVar).  A command's required path
// options must be checked before; an unknown command opens nothing.
CommandRepositories OpenCommandRepositories(const std::string& command, const po::variables_map& vm);

} // namespace orlax
