/*
 * Joins and splits paths purely as strings, so "." and ".." and links are not resolved.
 */
#include "commons/syslib/path_text.h"

namespace orlax {

std::string joinPath(const std::string& a, const std::string& b) { return a + "/" + b; }

std::string combinePath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    // Counts the slashes at the seam: none adds one, one is kept, and for two, as in "x/" + "/y",
    // the second is dropped to give "x/y".
    int slashes = (a.back() == '/') + (b.front() == '/');
    if (slashes == 0)
        return a + "/" + b;
    if (slashes == 1)
        return a + b;
    return a + b.substr(1);
}

std::string appendPathName(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string fileNameOf(const std::string& path, const char* separators)
{
    // Any one character of separators counts; a path ending in one gives an empty name.
    const std::string::size_type slash = path.find_last_of(separators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace orlax
