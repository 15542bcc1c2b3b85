// What a process of this host leaves its mark with in a name it writes on a
// storage, so that a later process tells whether the writer still runs:
// what it left while it ran is removed only once it is gone.  The mark is
// the host tag (8 hexadecimal digits of the SHA-1 of the host name: a
// storage may serve several hosts), the process id and the time the process
// started (seconds since the epoch), joined by '.'.
#pragma once

#include <string>

namespace orlax {

// This process's mark.
const std::string& OwnProcessMark();
// The mark of the process pid of this host, "" when there is none.
std::string ProcessMark(long pid);
// Whether the process a mark names is gone, as commons/process_liveness.h
// judges it.  Only this host's processes are judged; one whose start cannot
// be read counts as running, and so does a mark that cannot be read.
bool MarkedProcessGone(const std::string& mark);

} // namespace orlax
