// One run of xrb-ras after its command line was parsed: start-up, dispatch of
// the first command present, error handlers, shut-down.
#pragma once

#include "frontend/command_line.h"

namespace orlax {

// Runs the first command present (in the order of the command table): its
// required options are checked, its repositories opened, its handler run;
// no command prints the help page.  Returns the exit status.
int DispatchCommand(const CommandLineOptions& opts, const po::variables_map& vm);

// Whether --with-feedback was given, as looked up at start-up.
bool WithFeedback();

// Start-up, dispatch and shut-down of one run whose options are parsed.
int RunProgram(const CommandLineOptions& opts, const po::variables_map& vm, int argc, char** argv);

// The whole program: parsing and the outer error handlers.
int XrbRasMain(int argc, char** argv);

} // namespace orlax
