/*
 * Builds the option groups of the command line, turns argv into a variables map and lays out the
 * help page. The groups are filled first, commands from the command table and plain options from
 * the lists here, and are then added to two sets. ParseCommandLine works over the set of all four,
 * HelpText is meant for the set of the two visible ones, so a hidden option parses but is not
 * printed there.
 */
#include "frontend/command_line.h"

#include "commons/exceptions.h"
#include "frontend/command_table.h"

#include <iostream>

// An error tag called with true gives its name, with false its message format, whose %1% and %2%
// are filled in order by the % operators at the throw.
const char* MissingOptionError(bool name) { return name ? "MissingOptionError" : "Missing option %1%"; }
const char* UnexpectedValueError(bool name)
{
    return name ? "UnexpectedValueError" : "'%1%' has unexpected value '%2%'";
}

namespace orlax {

// Each group must be complete before it is added to a set: the set takes the options the group
// holds at that moment and does not see later additions.
CommandLineOptions::CommandLineOptions()
    : commands("Allowed commands"), options("Allowed options"), hiddenCommands("Hidden commands"),
      hiddenOptions("Hidden options")
{
    using std::string;
    DeclareCommands(commands, false);
    // help is not a row of the command table, so FindCommand returns null for it; on the help page
    // it follows the table's commands.
    commands.add_options()
        ("help", "Display this help page.");

    // A name without a value is a switch. One with a value but no default is absent from the map
    // until typed, and StringOption throws on it, so test it first with CheckOption or Present. A
    // default makes the option present on every run: untyped, type reads as "" and id as -1.
    options.add_options()
        ("type", po::value<string>()->default_value(""), "Orlax Object Type ('server', 'reseller', 'client', 'domain', 'any', ''). Used with --get-dump-list")
        ("content-type", po::value<string>()->default_value(""), "Type of content to list (mailbox, maillist, database, webcontent, site, dnszone, certificate, subscription, customer, reseller). Used with --get-dump-content-list")
        ("guid", po::value<string>()->default_value(""), "Guid of object who wants to see list of backups. Used with --get-dump-list")
        ("id", po::value<int>()->default_value(-1), "Database ID of object. Used with --get-dump-list")
        ("name", po::value<string>()->default_value(""), "Name of object.  Used in case when there are no top .discovered directory. For admin: not required, for reseller and client: login, for domain: ASCII-name. Used with --get-dump-list")
        ("dump-storage", po::value<string>(), "Dump Storage Credentials in format: [<type>://][<login>@][<server>/]<dumpstoragepath>, where <type> is 'ftp' or 'local'. Used with --delete-dump, --get-dump-info, --get-ftp-dump-info, --get-ftp-dump-list, --import-file-as-dump, --export-file-as-file")
        ("mask", po::value<string>()->default_value(""), "Regex to search backup files. Used with --get-ftp-dump-list")
        ("dump-file-specification", po::value<string>(), "Path to the dump file. Used with --import-file-as-dump, --delete-dump, --get-dump-info. For commands --get-dump-info - relative to dump storage path.")
        ("dump-specification", po::value<string>(), "Path to an <info>.xml file. Used with --export-dump-as-file, --delete-dump. Relative to dump storage path")
        ("storage-type", po::value<string>()->default_value("local"), "Dump storage type. Used with --get-dumps-storage-credentials")
        ("session-path", po::value<string>()->default_value("."), "Session path.")
        ("dump-rotation", po::value<int>(), "Maximum counts of backup in the storage. Used with rotate-dump")
        ("storage-structured", "Used with centralized storage")
        ("domain-guid", po::value<string>(), "Guid of domain. Used with --get-domain-dumps-disc-usage")
        ("owner-guid", po::value<string>(), "Guid of object's owner. Used with --get-domain-dumps-disc-usage")
        ("file-from", po::value<string>(), "Path to source file.")
        ("file-to", po::value<string>(), "Path to destination file.")
        ("skip-server-dumps", "Skip portion of server-wide backup files when calculate domain dumps disk usage")
        ("check-sign", "Check sign of dump")
        ("use-ftp-passive-mode", "Use passive mode with ftp operations")
        ("verbose", "Log verbose.")
        ("debug", "Log debug.")
        ("with-feedback", "Allow to sent error report to Halvardyn.")
        ("allow-reset-passwords", "Allow replace passwords with newly generated random passwords.")
        ("force", "Allow import even unsigned backups to the repository")
        ("split-size", po::value<long>()->default_value(-1), "Volume size in bytes. Used with --export-dump-as-file")
        ("include-increments", "Used with --export-dump-as-file to perform whole dump export including all incremental dumps")
        ("dst-dump-storage", po::value<string>(), "Path to store files from FTP. Used with get-child-dumps if dump-storage is backup-node")
        ("update-modification-time", "Update modification time in repository.")
        ("web-content-dir", po::value<string>(), "Used with --get-dump-content-list to list content of particular web directory");

    DeclareCommands(hiddenCommands, true);

    hiddenOptions.add_options()
        ("lightweight-mode", "Execute only actions, which does not require whole dump downloading, even if data recieved will be incomplete")
        ("join-volumes", "Used with export-file-as-file to perform whole dump export if only the first dump volume is provided")
        ("listing-file", po::value<string>(), "Input file with 'ls'-like recursive directory listing")
        ("last-index-path", po::value<string>()->default_value(""), "Last incremental dump index storage path. Used with --get-diff command to calculate diff of exported dump")
        ("last-increment-file", po::value<string>()->default_value(""), "Last incremental dump file")
        ("backup-file", po::value<string>(), "Path where incremental backup will be stored")
        ("changes-file", po::value<string>(), "Output file where changed files list will be stored (since previous incremental backup)")
        ("index-file", po::value<string>(), "Output file where current directory index will be stored with links to previous incremental backups")
        ("dependencies-file", po::value<string>(), "Output file where links to previous incremental backups will be stored")
        ("dump-prefix", po::value<string>(), "Backup prefix")
        ("out-dir", po::value<string>(), "Used with --extract-index to set directory where data to extract to")
        ("output-format", po::value<string>()->default_value("timestamp"), "Used with --get-incremental-base command to identify view of output <timestamp|dump-info>.");

    parseSet.add(commands).add(options).add(hiddenCommands).add(hiddenOptions);
    helpSet.add(commands).add(options);
}

po::variables_map ParseCommandLine(const CommandLineOptions& opts, int argc, char** argv)
{
    po::variables_map vm;
    // Throws on an unknown name or a value of the wrong type, such as --id=abc, and fills in the
    // defaults. The parser's default style also accepts an unambiguous beginning of a name, so
    // --verb means --verbose. notify is not called: it serves required() and bound variables,
    // which no declaration here uses.
    po::store(po::command_line_parser(argc, argv).options(opts.parseSet).run(), vm);
    return vm;
}

// A count of 0 gives an empty string, which HelpText needs for its longest entry.
std::string RepeatString(const std::string& text, unsigned count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (unsigned i = 0; i < count; ++i)
        out += text;
    return out;
}

namespace {
// format_parameter is empty for a switch, which gives "--force"; for storage-type it is "arg
// (=local)", which gives "--storage-type=arg (=local)".
std::string EntryText(const po::option_description& option)
{
    std::string entry = "--" + option.long_name();
    std::string parameter = option.format_parameter();
    if (!parameter.empty())
        entry += "=" + parameter;
    return entry;
}
} // namespace

std::string HelpText(const po::options_description& helpSet)
{
    // Two passes: the first finds the widest entry, the second pads every entry to that width plus
    // two spaces, so the descriptions line up. In the visible set the widest is
    // --get-dumps-storage-credentials with 31 characters, so --help, with 6, gets 25 spaces and
    // then the two.
    size_t longest = 0;
    for (const auto& option : helpSet.options())
        longest = std::max(longest, EntryText(*option).size());
    std::string page;
    for (const auto& option : helpSet.options()) {
        // The text must be the same as in the first pass: then longest is at least entry.size()
        // and the unsigned subtraction cannot wrap round.
        std::string entry = EntryText(*option);
        page += entry + RepeatString(" ", static_cast<unsigned>(longest - entry.size())) + "  " +
                option->description() + "\n\n";
    }
    return page;
}

void PrintHelp(const po::options_description& helpSet) { std::cout << HelpText(helpSet) << std::flush; }

// Tests presence, not content: guid passes with its default of "" even if the user did not type
// it.
void CheckOption(const po::variables_map& vm, const std::string& name)
{
    if (!vm.count(name))
        throw XRB_EXC(MissingOptionError) % name;
}

} // namespace orlax
