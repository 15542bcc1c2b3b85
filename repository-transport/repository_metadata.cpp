// The repository's operations on its metadata store, object types and names.
#include "repository-transport/repository.h"

#include "commons/exceptions.h"
#include "repository-transport/discovered_manager.h"

namespace orlax {

// Raises code 0 whatever the argument, so control never reaches the closing brace and a caller
// gets no empty name to test for.
std::string tRepository::GetObjectName(const std::string&)
{
    throw RepositoryException(0, XRB_WHERE) % "operation GetObjectName is not available in this build";
}

std::string tRepository::GetObjectTypeByPath(const std::string&)
{
    throw RepositoryException(0, XRB_WHERE) % "operation GetObjectTypeByPath is not available in this build";
}

// The arguments are unnamed and unread, and the exception leaves before anything is stored; a
// caller must take it as a failure, not as an empty success.
void tRepository::CreateDiscovered(const std::string&, const std::string&, const DiscoveredProps&)
{
    throw RepositoryException(0, XRB_WHERE) % "operation CreateDiscovered is not available in this build";
}

std::string tRepository::GetDiscoveredPath(const std::string&)
{
    throw RepositoryException(0, XRB_WHERE) % "operation GetDiscoveredPath is not available in this build";
}

} // namespace orlax
