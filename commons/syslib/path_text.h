// Paths as text: joined and taken apart without asking the file system.
// The joins keep different rules on purpose; each caller names the one it
// relies on.
#pragma once

#include <string>

namespace orlax {

// a + "/" + b, with no normalisation.
std::string joinPath(const std::string& a, const std::string& b);

// Joins a and b with exactly one '/' between them: an empty side gives the
// other unchanged; at most one '/' is added or removed ("x//" + "/y" is "x//y").
std::string combinePath(const std::string& a, const std::string& b);

// dir + "/" + name, without the '/' after an empty dir or one that already
// ends with '/'.
std::string appendPathName(const std::string& dir, const std::string& name);

// The text after the last of the separators; the whole path without one.
std::string fileNameOf(const std::string& path, const char* separators = "/");

// The text before the last '/', keeping a lone root ("/x" gives "/"); ""
// without a '/'.
std::string parentOf(const std::string& path);

} // namespace orlax
