// A command stopped by SIGINT or SIGTERM ends as a failure does: the
// failure's own paths remove what the run made, and only the exit code
// tells the interrupt (128 + the signal's number).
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

namespace orlax {

// Takes SIGINT and SIGTERM over, each unless it was ignored when the
// program started (a run in the background of a shell without job
// control).  Call once, before any thread or child starts.
void InstallInterruptHandling(unsigned graceSeconds = 20);

// The signal that asked the run to stop, 0 while none has.
int InterruptSignal();

// 128 + InterruptSignal() after an interrupt, else code.
int ExitCodeAfterInterrupt(int code);

// "The run was stopped by %1%" (the signal's name).
const char* InterruptedRun(bool name);

// Raises InterruptedRun (an ordinary failure) once the run was asked to
// stop: where a step must not go on, or must not read what a child ended
// by the interrupt said as a verdict.
void StopIfInterrupted();

} // namespace orlax
