// A command stopped by SIGINT or SIGTERM ends as a failure does: the
// failure's own paths remove what the run made, and the exit code (128 +
// the signal's number) and one line saying so tell the interrupt.  A run
// whose work was in place before it saw the signal (an import committed,
// an archive placed) ends as a finished run does.
//
// The handler only notes the signal; a thread of its own then ends this
// process's children (their failure fails the step that waits for them)
// and the transfers already under way notice the note and stop (a request
// begun after it, such as the removal of a part file, runs on).  A second
// signal a second or more after the first, or a run that has not ended
// grace seconds later, ends the process at once with the same exit code:
// what it leaves then carries its process mark, and the next run in that
// place removes it.
#pragma once

#include <chrono>
#include <string>

namespace orlax {

// Takes SIGINT and SIGTERM over, each unless it was ignored when the
// program started (a run in the background of a shell without job
// control).  Call once, before any thread or child starts.
void InstallInterruptHandling(unsigned graceSeconds = 20);

// The signal that asked the run to stop, 0 while none has.
int InterruptSignal();

// From now on a signal no longer makes this a stopped run: its work is in
// place, and it ends as a finished run does.
void MarkWorkDone();

// Whether the run was asked to stop before its work was done.
bool RunStopped();

// 128 + InterruptSignal() when the run was stopped, else code.
int ExitCodeAfterInterrupt(int code);

// "The run was stopped by %1%" (the signal's name).
const char* InterruptedRun(bool name);

// The line that says the run was stopped, naming the signal.
std::string StoppedRunText();

// Pauses for length, or until the run is asked to stop: false then.  The
// note of a stop is looked at every tenth of a second (the signal itself
// may reach another thread, and is noted by the watching thread).
bool PauseUnlessStopped(std::chrono::steady_clock::duration length);

// Raises InterruptedRun (an ordinary failure) once the run was asked to
// stop: where a step must not go on, or must not read what a child ended
// by the interrupt said as a verdict.
void StopIfInterrupted();

} // namespace orlax
