// The commands of xrb-ras, one row each: its name, its declaration on the
// command line, the options it requires, how its repositories open and its
// handler.  The dispatch order, the two command option groups and the
// opening of every command are read from this one table, so a new command
// is one row.
#pragma once

#include "frontend/command_line.h"
#include "frontend/repository_options.h"

#include <string>
#include <vector>

namespace orlax {

// A command handler: runs the command on the repositories its row opened
// and returns the exit status.
typedef int (*CommandRun)(const po::variables_map& vm, CommandRepositories& repositories);

struct CommandRow {
    const char* name;                  // without "--"
    bool hidden;                       // a hidden command: not on the help page
    int helpPlace;                     // place among the declarations of its group
    const char* help;                  // help text
    bool takesPath;                    // takes a string value (a dump path) without default
    std::vector<const char*> required; // checked in this order before anything opens
    RepositoryOpening open;
    CommandRun run;
};

// Every command, in dispatch order: the first one present runs.
const std::vector<CommandRow>& CommandTable();

// The row of `command` (its name without "--"), or null.
const CommandRow* FindCommand(const std::string& command);

// Opens what the command's row says (its required options are checked
// before); an unknown command opens nothing.
CommandRepositories OpenCommandRepositories(const std::string& command, const po::variables_map& vm);

// Adds the declarations of the commands of one group (hidden or not), in
// their help places.
void DeclareCommands(po::options_description& group, bool hidden);

} // namespace orlax
