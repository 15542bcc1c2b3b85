// Whether a process of this host named by a leftover (a file or directory
// that carries its process id, and maybe its start time) is gone, so that
// the leftover may be removed: one judgement for every kind of leftover.
//
// A process is gone when its id names no process, or names one that has
// ended and waits to be reaped (every thread of it a zombie): such a
// process writes nothing more, and may wait long for its parent.  A
// process whose state cannot be read counts as running.
#pragma once

#include <optional>
#include <string>

namespace orlax {

// When the process pid started, in seconds since the epoch (the boot time
// plus its start in clock ticks), so that a later process with the same id,
// in this boot or a later one, is told from it.  Empty when the process is
// gone; -1 when its start cannot be told.
std::optional<long long> ProcessStartTime(long pid);

// The parent of the process pid, 0 when it cannot be told.
long ParentProcessId(long pid);

// Whether the process pid is gone (any process of that id counts as it).
bool ProcessGone(long pid);

// Whether the process pid that started at start (as ProcessStartTime gives
// it) is gone: also when the id now names a process that started at
// another time.
bool ProcessGone(long pid, long long start);

// The mark a process of this host leaves in a name it writes (on a storage
// too, which may serve several hosts): the host tag (8 hexadecimal digits
// of the SHA-1 of the host name), the process id and the time the process
// started (as ProcessStartTime gives it), joined by '.'.  What a process
// left while it ran is removed only once the mark's process is gone.

// This process's mark (taken again after a fork).
std::string OwnProcessMark();
// The mark of the process pid of this host, "" when there is none.
std::string ProcessMark(long pid);
// Whether the text is a mark in form (any host's).
bool IsProcessMark(const std::string& mark);
// Whether the process a mark names is gone, as ProcessGone judges it.
// Only this host's processes are judged; one whose start cannot be read
// counts as running, and so does a mark that cannot be read.
bool MarkedProcessGone(const std::string& mark);

} // namespace orlax
