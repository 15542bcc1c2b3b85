// Staging directories of exports, which carry the exporting process's mark
// as part files do (base/part_names.h) and go the same way once their
// process is gone.
#pragma once

#include "repository-transport/base/part_names.h"

#include <string>

namespace orlax {

class tBeneathRoot;

// The mkdtemp template of a staging directory of this process:
// prefix, this process's mark, "-XXXXXX".
std::string MarkedDirTemplate(const std::string& prefix);
// Removes the directories of dir that MarkedDirTemplate(prefix) made for
// processes of this host that are gone, each with what it holds (links
// inside removed, never followed); never those of a running process, nor
// any other entry.  Failures are logged; never raises.
void RemoveLeftStagingDirs(const std::string& dir, const std::string& prefix);

// Removes the part files (of any archive) in the directory dir beneath root
// ("" for the root itself) whose processes are gone; never one of a
// running process or of another host, nor any other entry.  Failures are
// logged; never raises.
void RemoveAbandonedPartFiles(const tBeneathRoot& root, const std::string& dir);

} // namespace orlax
