/*
 * String functions for repository paths: one group judges or escapes a single name from outside,
 * the other splits, joins and trims paths that are already composed. CheckPathComponent ties the
 * first group together, testing the name and escaping it for the message it throws.
 */
#include "repository-transport/transport/path_component.h"

#include "commons/exceptions.h"

#include <algorithm>
#include <cstdio>

namespace orlax {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

std::string PrintableName(const std::string& name)
{
    std::string out;
    // The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up would count as a
    // control character. A newline becomes the four characters \x0a.
    for (unsigned char c : name) {
        if (isControl(c)) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool IsSafePathComponent(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name[0] == '-')
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || isControl(c))
            return false;
    return true;
}

void CheckPathComponent(const std::string& name, const std::string& what)
{
    if (!IsSafePathComponent(name))
        throw RepositoryException(0, XRB_WHERE)
            % ("Invalid " + what + " '" + PrintableName(name)
               + "': it must be one non-empty name without '/', '\\', control characters, "
                 "a leading '-', and not '.' or '..'");
}

std::string ParentDir(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string InDir(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

std::string WithoutLeadingSlashes(const std::string& path)
{
    // For "" or "///" the search gives npos; min lowers it to the size, so substr returns ""
    // instead of throwing.
    return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

} // namespace orlax
