// The passing names an archive is written under until it is complete, and
// what they say of the process that wrote them, so that a later run in the
// same directory removes what a stopped one left while never touching the
// files of one that still runs (nor another host's).
//
// A part file of the archive "dir/name" is "dir/.name.part.<mark>-<suffix>":
// hidden, in the archive's directory, never a dump's name.  The mark is the
// writing process's (base/process_mark.h); the suffix is a volume number, a
// random text of digits and small letters, or empty.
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
// The same for a part file of any archive.
std::string AnyPartFileMark(const std::string& entry);
// Whether entry is a part file whose process is gone (MarkedProcessGone).
bool IsAbandonedPartFile(const std::string& entry);

} // namespace orlax
