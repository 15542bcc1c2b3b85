// Directories this process holds open are reached through the path of their
// descriptor ("/proc/<pid>/fd/<n>"), which says nothing to a reader: texts
// that a person reads (log lines, error messages) name them by their real
// path instead.
#pragma once

#include <string>

namespace orlax {

// The text with every "/proc/<this process's id>/fd/<n>" and
// "/proc/self/fd/<n>" replaced by the absolute path that descriptor names
// now; one that names no path (closed, a pipe or a socket) stays as it is.
std::string showHeldPaths(const std::string& text);

} // namespace orlax
