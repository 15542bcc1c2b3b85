// Where the dumps of each kind of panel object lie in a repository: server
// dumps at the root, reseller, client and domain dumps in a directory named
// after the object inside "resellers", "clients" or "domains".
#pragma once

#include <string>
#include <vector>

namespace orlax {

// "resellers", "clients", "domains", or "" for "server"; RepositoryException
// code 0 "unexpected object type '<type>'" for any other text, "" included.
std::string GetObjectTypeGroupDir(const std::string& objectType);
// The group directories to search for an object type: its own one, none for
// "server", all three (resellers, clients, domains) for "" and "any"; raises
// as GetObjectTypeGroupDir for any other text.
std::vector<std::string> GetObjectTypeSearchDirs(const std::string& objectType);
// The object type whose group directory is group ("domains" -> "domain"),
// "" for any other text.
std::string GetObjectTypeOfGroupDir(const std::string& group);
// "" for "server", else "<group directory>/<object name>".  The name must be
// one safe path component (path_component.h).
std::string GetObjectDumpDir(const std::string& objectType, const std::string& objectName);

} // namespace orlax
