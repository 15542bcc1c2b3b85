#include "repository-transport/content/dump_claims.h"

#include "commons/exceptions.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/transport/path_component.h"

#include <algorithm>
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

bool IsAsciiText(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string AsciiLower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// The characters of a UTF-8 text (a byte that starts no sequence counts as one).
std::size_t Utf8Length(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first count characters of a UTF-8 text.
std::string Utf8Head(const std::string& text, std::size_t count)
{
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            break;
    }
    return text.substr(0, i);
}

// The canonical ASCII form of an object's name, "" when it has none: a
// domain's IDNA form when the name is the Unicode form that form converts
// back to (letters aside, compared without case); any other name as it is.
std::string CanonicalForm(const std::string& name, const std::string& type)
{
    if (type != "domain" || IsAsciiText(name))
        return name;
    try {
        const std::string ascii = idn::toAscii(name);
        return SameIgnoringAsciiCase(idn::toUnicode(ascii), name) ? ascii : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// Whether objectId is form cut to fit as the panel cuts names: the first
// kept characters of a form of at least longName characters, '_' and digits.
bool IsCutForm(const std::string& objectId, const std::string& form, const std::string& type)
{
    const bool domain = type == "domain";
    const std::size_t longName = domain ? 48 : 26;
    const std::size_t kept = domain ? 43 : 21;
    if (Utf8Length(form) < longName)
        return false;
    const std::string head = Utf8Head(form, kept);
    if (objectId.size() < head.size() + 2 || objectId[head.size()] != '_')
        return false;
    const std::string digits = objectId.substr(head.size() + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::string idHead = objectId.substr(0, head.size());
    return domain ? SameIgnoringAsciiCase(idHead, head) : idHead == head;
}

// A GUID as compared: without surrounding braces, in lower case.
std::string ComparedGuid(const std::string& guid)
{
    std::string text = guid;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    return AsciiLower(text);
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
    const std::string form = CanonicalForm(objectName, type);
    if (objectId.empty() || form.empty())
        return false;
    const bool domain = type == "domain";
    auto same = [domain](const std::string& a, const std::string& b) {
        return domain ? SameIgnoringAsciiCase(a, b) : a == b;
    };
    return same(objectId, form) || same(objectId, objectName) || IsCutForm(objectId, form, type);
}

bool SameObjectGuid(const std::string& a, const std::string& b)
{
    return ComparedGuid(a) == ComparedGuid(b);
}

std::string ObjectIdSpelling(const std::string& objectId, const std::string& type)
{
    if (type != "domain")
        return objectId;
    if (IsAsciiText(objectId))
        return AsciiLower(objectId);
    try {
        return AsciiLower(idn::toAscii(objectId));
    } catch (const std::exception&) {
        return objectId;
    }
}

void CheckDumpClaims(const DumpClaims& claims)
{
    if (!claims.propsRefusal.empty())
        Refuse(claims.propsRefusal);
    const std::string& type = claims.descriptorType;
    if (!claims.propsGuid.empty() && !claims.descriptorGuid.empty() &&
        !SameObjectGuid(claims.propsGuid, claims.descriptorGuid))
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
        agrees = ObjectIdNamesObject(parent, claims.descriptorObjectName, type);
    }
    if (!agrees)
        Refuse("Descriptor path '" + Shown(claims.headerPath) + "' of dump header does not match to dump descriptor '" +
               Shown(claims.descriptorName) + "' of " + type + " '" + Shown(claims.descriptorObjectName) + "'");
}

} // namespace orlax
