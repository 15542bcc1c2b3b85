// Part files: the passing names an export writes a streamed archive under
// until it is complete, and what they say of the process that wrote them,
// so that the next export of the same name removes what a stopped one left
// while never touching the files of one that still runs.  Staging
// directories of exports carry the same mark, and go the same way.
//
// A part file of the archive "dir/name" is "dir/.name.part.<mark>-<suffix>":
// hidden, in the archive's directory, never a dump's name.  The mark is the
// writing process's host tag (8 hexadecimal digits of the SHA-1 of the host
// name: a storage may serve several hosts), its process id and the time it
// started (seconds since the epoch), joined by '.' (base/process_mark.h);
// the suffix is a volume number or empty, and may end in small letters.
#pragma once

#include "repository-transport/base/process_mark.h"

#include <string>

namespace orlax {

// The first volume's passing name of the archive (a path), written by this
// process: the part prefix, the mark and "-".
std::string PassingArchiveName(const std::string& archiveName);
// The mark of the process that wrote entry (a file name) as a part file of
// the archive named name (no directory), or "" when entry is none.
std::string PartFileMark(const std::string& name, const std::string& entry);

// The mkdtemp template of a staging directory of this process:
// prefix, this process's mark, "-XXXXXX".
std::string MarkedDirTemplate(const std::string& prefix);
// Removes the directories of dir that MarkedDirTemplate(prefix) made for
// processes of this host that are gone, each with what it holds (links
// inside removed, never followed); never those of a running process, nor
// any other entry.  Failures are logged; never raises.
void RemoveLeftStagingDirs(const std::string& dir, const std::string& prefix);

} // namespace orlax
