/*
 * Keeps the repository and log name it is given, doing no other work.
 */
#include "repository-transport/discovered_manager.h"

#include "repository-transport/repository_interface.h"

namespace orlax {

DiscoveredManager::DiscoveredManager(IRepository& repository, const std::string& logName)
    : repository(repository), logName(logName)
{
}

} // namespace orlax
