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

#include <list>
#include <string>
#include <vector>

namespace orlax {

class FileBaseInfo;
class tRepositoryTransport;

// What follows the archive's name in a part file's name.
inline constexpr char kPartInfix[] = ".part.";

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
// Removes through transport the part files among entries (a listing of the
// directory dir) whose processes are gone.  Failures are logged under
// logName; never raises.  Returns those the storage kept (paths), a refused
// removal noted (DeleteNoting); one that another run removed meanwhile is
// not kept.
std::vector<std::string> RemoveAbandonedPartFiles(tRepositoryTransport& transport, const std::string& logName, const std::string& dir,
                              const std::list<FileBaseInfo>& entries);

} // namespace orlax
