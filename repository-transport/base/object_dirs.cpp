/*
 * Maps object types to the directories their dumps lie in, and back, through one table. "server"
 * is absent from that table because its dumps lie at the root, so each function that takes a type
 * treats it apart. Building a dump directory relies on the type lookup to reject unknown types.
 */
#include "repository-transport/base/object_dirs.h"

#include "commons/exceptions.h"
#include "repository-transport/transport/path_component.h"

namespace orlax {

namespace {

const struct {
    const char* type;
    const char* dir;
} kGroupDirs[] = {
    {"reseller", "resellers"},
    {"client", "clients"},
    {"domain", "domains"},
};

[[noreturn]] void unexpectedType(const std::string& objectType)
{
    throw RepositoryException(0, XRB_WHERE) % ("unexpected object type '" + objectType + "'");
}

} // namespace

std::string GetObjectTypeGroupDir(const std::string& objectType)
{
    if (objectType == "server")
        return std::string();
    for (const auto& entry : kGroupDirs)
        if (objectType == entry.type)
            return entry.dir;
    unexpectedType(objectType);
}

std::string GetObjectTypeOfGroupDir(const std::string& group)
{
    for (const auto& entry : kGroupDirs)
        if (group == entry.dir)
            return entry.type;
    // Unlike the lookup by type, an unknown directory is an ordinary answer here and does not
    // throw.
    return std::string();
}

std::vector<std::string> GetObjectTypeSearchDirs(const std::string& objectType)
{
    if (objectType.empty() || objectType == "any") {
        std::vector<std::string> all;
        for (const auto& entry : kGroupDirs)
            all.push_back(entry.dir);
        return all;
    }
    if (objectType == "server")
        return std::vector<std::string>();
    // An unknown type throws inside the call, so the result here holds exactly one directory.
    return std::vector<std::string>{GetObjectTypeGroupDir(objectType)};
}

std::string GetObjectDumpDir(const std::string& objectType, const std::string& objectName)
{
    const std::string group = GetObjectTypeGroupDir(objectType);
    // An empty group can only mean "server"; the object name is then ignored and not checked.
    if (group.empty())
        return std::string();
    // The name is checked before it is joined into the path: "domain" and "example.com" give
    // "domains/example.com".
    CheckPathComponent(objectName, "object name");
    return group + "/" + objectName;
}

} // namespace orlax
