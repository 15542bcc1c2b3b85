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

namespace orlax {

// When the process pid started, in seconds since the epoch (the boot time
// plus its start in clock ticks), so that a later process with the same id,
// in this boot or a later one, is told from it.  Empty when the process is
// gone; -1 when its start cannot be told.
std::optional<long long> ProcessStartTime(long pid);

// Whether the process pid is gone (any process of that id counts as it).
bool ProcessGone(long pid);

// Whether the process pid that started at start (as ProcessStartTime gives
// it) is gone: also when the id now names a process that started at
// another time.
bool ProcessGone(long pid, long long start);

} // namespace orlax
