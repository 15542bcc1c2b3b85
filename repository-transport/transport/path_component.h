// Repository paths ('/'-separated, relative to a repository's root), and
// names from outside (a GUID, an object id, a cache name read from a dump,
// an index entry or an option) that are joined to them as one component.
#pragma once

#include <string>

namespace orlax {

// Whether name is one non-empty path component that cannot lead anywhere
// else: no '/' or '\', not "." or "..", no control character, no leading
// '-' (which a tool could read as an option).
bool IsSafePathComponent(const std::string& name);

// A name from outside as it may appear in a message: control characters
// as \xNN.
std::string PrintableName(const std::string& name);

// RepositoryException code 0 "Invalid <what> '<name>': ..." unless
// IsSafePathComponent(name); control characters are shown escaped.
void CheckPathComponent(const std::string& name, const std::string& what);

// The directory of a repository path: the text before its last '/' ("" when
// it has none).
std::string ParentDir(const std::string& path);

// The path of name in the repository directory dir, ParentDir's converse:
// dir + "/" + name, and name alone in the root (dir "").  Nothing is trimmed
// nor checked: a name from outside is checked before (CheckPathComponent).
std::string InDir(const std::string& dir, const std::string& name);

// path without its leading '/'s: a repository path as journals, verdict
// sets and the lists of uncommitted imports hold it.
std::string WithoutLeadingSlashes(const std::string& path);

} // namespace orlax
