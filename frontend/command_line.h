// The command-line vocabulary of xrb-ras: option groups, parsing, help page.
#pragma once

#include <boost/program_options.hpp>
#include <string>

// Front-end error tags.
const char* MissingOptionError(bool name);
const char* UnexpectedValueError(bool name);

namespace orlax {

namespace po = boost::program_options;

// The four option groups, and the sets built from them; the two command
// groups come from the command table.
struct CommandLineOptions {
    CommandLineOptions();
    po::options_description commands;       // "Allowed commands"
    po::options_description options;        // "Allowed options"
    po::options_description hiddenCommands; // "Hidden commands"
    po::options_description hiddenOptions;  // "Hidden options"
    po::options_description parseSet;       // all four
    po::options_description helpSet;        // the visible two
};

// Parses argv over the parse set and stores it with defaults; throws the
// parser's errors (std::exception) on anything malformed.
po::variables_map ParseCommandLine(const CommandLineOptions& opts, int argc, char** argv);

// `count` copies of `text`.
std::string RepeatString(const std::string& text, unsigned count);

// The help page of `helpSet` as printed by PrintHelp.
std::string HelpText(const po::options_description& helpSet);
void PrintHelp(const po::options_description& helpSet);

// Throws MissingOptionError unless `name` is present in `vm`.
void CheckOption(const po::variables_map& vm, const std::string& name);
// The value of a string option (which must be present or have a default).
inline std::string StringOption(const po::variables_map& vm, const char* name) { return vm[name].as<std::string>(); }
// Whether a switch or an option was given.
inline bool Present(const po::variables_map& vm, const char* name) { return vm.count(name) != 0; }

} // namespace orlax
