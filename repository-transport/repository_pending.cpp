// Operations whose implementation is not part of this build yet: each one
// raises RepositoryException code 0 "operation <name> is not available in
// this build".  An operation moves out of this file into its own source when
// it is implemented.
#include "repository-transport/repository.h"

#include "commons/exceptions.h"

namespace orlax {

namespace {

[[noreturn]] void notAvailable(const char* operation)
{
    throw RepositoryException(0, XRB_WHERE)
        % (std::string("operation ") + operation + " is not available in this build");
}

} // namespace

DumpImportResult tRepository::ImportFromRepo(tRepository&, const std::string&, const std::string&, const std::string&, bool, bool, bool)
{
    notAvailable("ImportFromRepo");
}

std::vector<ValidationResult> tRepository::CheckImported(const std::string&, const std::string&)
{
    notAvailable("CheckImported");
}

void tRepository::CheckImportedFiles(const std::string&, const std::vector<std::string>&)
{
    notAvailable("CheckImportedFiles");
}

} // namespace orlax
