#include "repository-transport/content/dump_claims.h"

#include "commons/exceptions.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/transport/path_component.h"

#include <cctype>
#include <vector>

namespace orlax {

namespace {

[[noreturn]] void Refuse(const std::string& why)
{
    throw RepositoryException(2, XRB_WHERE) % ("Dump has wrong format. " + why);
}

// A value from the dump as a message shows it: printable and not too long.
std::string Shown(const std::string& value)
{
    const std::size_t kShownLength = 256;
    return value.size() <= kShownLength ? PrintableName(value) : PrintableName(value.substr(0, kShownLength)) + "...";
}

// A stored name cut to fit: a non-empty prefix of name, '_' and digits.
bool IsCutName(const std::string& objectId, const std::string& name)
{
    const std::string::size_type underscore = objectId.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == objectId.size())
        return false;
    for (std::string::size_type i = underscore + 1; i < objectId.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(objectId[i])))
            return false;
    return name.compare(0, underscore, objectId, 0, underscore) == 0;
}

// A GUID as compared: without surrounding braces, in lower case.
std::string ComparedGuid(const std::string& guid)
{
    std::string text = guid;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool SameDomain(const std::string& a, const std::string& b)
{
    try {
        return idn::toAscii(a) == idn::toAscii(b);
    } catch (const std::exception&) {
        return false;
    }
}

// The components of a relative repository path, '\' read as '/'; empty when
// the path is absolute or has an empty, "." or ".." component.
std::vector<std::string> SoundComponents(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (std::string::size_type i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') {
            part += path[i];
            continue;
        }
        if (part.empty() || part == "." || part == "..")
            return std::vector<std::string>();
        parts.push_back(part);
        part.clear();
    }
    return parts;
}

} // namespace

bool ObjectIdNamesObject(const std::string& objectId, const std::string& objectName, const std::string& type)
{
    if (objectId == objectName)
        return true;
    const std::size_t limit = (type == "client" || type == "reseller") ? 25 : 47;
    if (objectName.size() > limit && IsCutName(objectId, objectName))
        return true;
    return type == "domain" && !objectId.empty() && SameDomain(objectId, objectName);
}

void CheckDumpClaims(const DumpClaims& claims)
{
    if (!claims.propsRefusal.empty())
        Refuse(claims.propsRefusal);
    const std::string& type = claims.descriptorType;
    if (!claims.propsGuid.empty() && !claims.descriptorGuid.empty() &&
        ComparedGuid(claims.propsGuid) != ComparedGuid(claims.descriptorGuid))
        Refuse("Object GUID '" + Shown(claims.propsGuid) + "' of dump properties does not match to GUID '" +
               Shown(claims.descriptorGuid) + "' of dump descriptor");
    if (type != "server" && !ObjectIdNamesObject(claims.propsObjectId, claims.descriptorObjectName, type))
        Refuse("Object id '" + Shown(claims.propsObjectId) + "' of dump properties does not match to " + type +
               " '" + Shown(claims.descriptorObjectName) + "' of dump descriptor");
    if (claims.headerPath.empty())
        return;
    const std::vector<std::string> parts = SoundComponents(claims.headerPath);
    bool agrees = !parts.empty() && parts.back() == claims.descriptorName &&
                  GetDumpObjectType(claims.headerPath) == type;
    if (agrees && type != "server") {
        const std::string parent = GetInfoXmlParentDir(claims.headerPath);
        agrees = parent == claims.propsObjectId || ObjectIdNamesObject(parent, claims.descriptorObjectName, type);
    }
    if (!agrees)
        Refuse("Descriptor path '" + Shown(claims.headerPath) + "' of dump header does not match to dump descriptor '" +
               Shown(claims.descriptorName) + "' of " + type + " '" + Shown(claims.descriptorObjectName) + "'");
}

} // namespace orlax
