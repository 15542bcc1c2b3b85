/*
 * Checks how the program's arguments are read and how its errors become exit codes. Argument lists
 * go through ParseCommandLine against the real option tables, and the results are read back as
 * typed values. The help page, the order of the command table and the numbers of declared options
 * are pinned exactly, so adding or moving a command means changing the lists here too. The last
 * tests cover the mapping from error codes to exit codes and the text of a converter error.
 */
#include "frontend/command_line.h"
#include "frontend/command_table.h"
#include "frontend/exit_codes.h"
#include "repository-transport/base/converter_error.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orlax;

namespace {

po::variables_map parse(std::vector<std::string> args)
{
    // Built once and used for all the calls, so parsing has to leave the option tables as they
    // were.
    static CommandLineOptions opts;
    // The parser takes the first argument for the program's name and skips it, so one has to be
    // put in front.
    args.insert(args.begin(), "xrb-ras");
    // The pointers lead into the strings of args, which is why nothing may be added to args once
    // this is being filled.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    return ParseCommandLine(opts, static_cast<int>(argv.size()), argv.data());
}

} // namespace

TEST(CommandLine, ParseErrors)
{
    // The last one fails because it begins several commands, get-dump-list and get-dump-info among
    // them, and is itself none of them. Each entry fails for a different reason, so the loop
    // accepts any standard exception.
    const std::vector<std::vector<std::string>> bad = {
        {"--verbose=1"},                       // a switch given a value
        {"--no-such-option"},                  // unknown
        {"--id=abc"},                          // bad type
        {"--dump-storage"},                    // missing value
        {"--guid=a", "--guid=b"},              // repeated
        {"--get-dump-list", "--get-dump-list"},// repeated command
        {"--get-dump"},                        // ambiguous prefix
    };
    for (const auto& args : bad)
        EXPECT_THROW(parse(args), std::exception) << args[0];
}

TEST(CommandLine, DefaultsPrefixesAndStrayWords)
{
    // Only get-dump-info begins with these letters, so the shortened form is accepted and stored
    // under the full name. The stray word is passed over without an error.
    auto vm = parse({"--get-dump-inf", "stray", "--id", "7"});
    EXPECT_TRUE(vm.count("get-dump-info"));
    EXPECT_EQ(7, vm["id"].as<int>());
    EXPECT_EQ("local", vm["storage-type"].as<std::string>());
    EXPECT_EQ(".", vm["session-path"].as<std::string>());
    // The value has to be read with the exact type it was declared with, long here but int for id;
    // as() throws on any other.
    EXPECT_EQ(-1L, vm["split-size"].as<long>());
    EXPECT_EQ("timestamp", vm["output-format"].as<std::string>());
    // An option without a default is absent from the map unless it was given, so count() tells
    // whether it was.
    EXPECT_FALSE(vm.count("dump-storage"));
    EXPECT_FALSE(vm.count("verbose"));
    EXPECT_EQ("abc", parse({"--get-dump-extended-info=abc"})["get-dump-extended-info"].as<std::string>());
}

TEST(CommandLine, CheckOption)
{
    auto vm = parse({"--rotate-dump"});
    // The type option was not given here, yet the check lets it pass; dump-rotation below is
    // reported as missing.
    EXPECT_NO_THROW(CheckOption(vm, "type"));
    try {
        CheckOption(vm, "dump-rotation");
        FAIL();
    } catch (const ExTraceableBase<ExDefault>& e) {
        EXPECT_STREQ("Missing option dump-rotation", e.what());
        EXPECT_EQ("MissingOptionError", e.getName());
    }
}

TEST(CommandLine, HelpPageLayout)
{
    CommandLineOptions opts;
    std::string page = HelpText(opts.helpSet);
    // The longest entry sets the column: "--dump-file-specification=arg" is 29 characters.
    EXPECT_EQ(0u, page.find("--get-dump-list                  Get local repository files list."));
    EXPECT_NE(std::string::npos, page.find("\n\n--help                           Display this help page.\n\n--type=arg  "));
    EXPECT_NE(std::string::npos, page.find("\n\n--id=arg (=-1)                   Database ID"));
    // Descriptions start four characters after the longest entry, at 29 + 4 = 33. This entry has
    // 27 characters, default included, so six blanks follow.
    EXPECT_NE(std::string::npos, page.find("\n\n--storage-type=arg (=local)      Dump storage type."));
    EXPECT_NE(std::string::npos, page.find("\n\n--split-size=arg (=-1)  "));
    EXPECT_NE(std::string::npos, page.find("\n\n--mask=arg                       Regex"));
    EXPECT_NE(std::string::npos, page.find("\n\n--session-path=arg (=.)  "));
    // The line break in front limits the search to the start of an entry, so a description that
    // mentions a hidden option would not count.
    for (const char* hidden : {"--get-diff", "--export-dump-as-file", "--lightweight-mode", "--output-format"})
        EXPECT_EQ(std::string::npos, page.find(std::string("\n") + hidden)) << hidden;
    const std::string last = "Used with --get-dump-content-list to list content of particular web directory\n\n";
    // The page ends with this entry and a blank line; nothing may follow.
    EXPECT_EQ(last, page.substr(page.size() - last.size()));
    // The visible set has 18 commands, help and 30 options. The 7 hidden commands and 12 hidden
    // options are counted apart below.
    EXPECT_EQ(18u + 1u + 30u, opts.helpSet.options().size());
    EXPECT_EQ(7u + 12u, opts.hiddenCommands.options().size() + opts.hiddenOptions.options().size());
}

TEST(CommandLine, CommandsInDispatchOrderAndInDeclarationOrder)
{
    // The panel relies on both: the first command present runs, and the help
    // page lists the commands in this order.
    const std::vector<std::string> dispatch = {
        "get-dump-list", "get-ftp-dump-list", "get-backup-node-dump-list", "get-dump-content-list",
        "get-dump-info", "get-ftp-dump-info", "get-incremental-base", "extract-index", "get-dump-extended-info",
        "export-dump-as-file", "upload-file", "check-dump", "convert-local-dump", "import-file-as-dump",
        "get-child-dumps", "delete-dump", "delete-exported-dump", "rotate-dump", "get-dumps-storage-credentials",
        "get-domain-dumps-disc-usage", "export-file-as-file", "check-repository", "clear-dump-content-index",
        "get-diff", "sync-cache"};
    const std::vector<std::string> shown = {
        "get-dump-list", "get-ftp-dump-list", "get-backup-node-dump-list", "get-dump-content-list",
        "get-dump-info", "get-ftp-dump-info", "import-file-as-dump", "delete-dump", "delete-exported-dump",
        "get-dumps-storage-credentials", "rotate-dump", "get-domain-dumps-disc-usage", "export-file-as-file",
        "check-dump", "convert-local-dump", "get-child-dumps", "check-repository", "sync-cache", "help"};
    const std::vector<std::string> hidden = {"get-dump-extended-info", "export-dump-as-file", "upload-file",
                                             "get-diff", "get-incremental-base", "extract-index",
                                             "clear-dump-content-index"};
    std::vector<std::string> table;
    for (const CommandRow& row : CommandTable())
        table.push_back(row.name);
    // The table has 25 rows: the 18 visible commands and the 7 hidden ones. Help is in the list of
    // options shown but has no row here.
    EXPECT_EQ(dispatch, table);

    CommandLineOptions opts;
    // Reads the long names in the order the options were added to the group, which is the order
    // compared below.
    const auto names = [](const po::options_description& group) {
        std::vector<std::string> out;
        for (const auto& option : group.options())
            out.push_back(option->long_name());
        return out;
    };
    EXPECT_EQ(shown, names(opts.commands));
    EXPECT_EQ(hidden, names(opts.hiddenCommands));
    EXPECT_EQ("/d/x_info_1201010101.xml",
              parse({"--get-dump-extended-info=/d/x_info_1201010101.xml"})["get-dump-extended-info"].as<std::string>());
}

TEST(ExitCodes, Tables)
{
    struct Row {
        int (*map)(int);
        int in;
        int out;
    };
    // Codes without an entry of their own end as 1, among them 0, a negative one and those past
    // the end. Repository codes 1 to 4 give 150 plus the code. Transport codes 2 to 7 give 119
    // plus the code, but 1 gives 127, so no single sum covers that table.
    const Row rows[] = {
        {ExitCodeOfConverterError, 4, 114}, {ExitCodeOfConverterError, 5, 115}, {ExitCodeOfConverterError, 8, 117},
        {ExitCodeOfConverterError, 0, 1},   {ExitCodeOfConverterError, 7, 1},
        {ExitCodeOfTransportError, 0, 1},   {ExitCodeOfTransportError, 1, 127}, {ExitCodeOfTransportError, 2, 121},
        {ExitCodeOfTransportError, 3, 122}, {ExitCodeOfTransportError, 4, 123}, {ExitCodeOfTransportError, 5, 124},
        {ExitCodeOfTransportError, 6, 125}, {ExitCodeOfTransportError, 7, 126}, {ExitCodeOfTransportError, 8, 1},
        {ExitCodeOfRepositoryError, 0, 1},  {ExitCodeOfRepositoryError, 1, 151}, {ExitCodeOfRepositoryError, 2, 152},
        {ExitCodeOfRepositoryError, 3, 153}, {ExitCodeOfRepositoryError, 4, 154}, {ExitCodeOfRepositoryError, 5, 1},
        {ExitCodeOfRepositoryError, -1, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.out, r.map(r.in)) << r.in;
}

TEST(ConverterErrors, MessageAndCode)
{
    try {
        // The exception is thrown inside a pointer type and must be caught as that type, which is
        // why its members are reached with an arrow. The code stays a plain number; by the table
        // above, 8 would end the program with 117.
        throw ConverterExceptionPtr(new ConverterException(8, XRB_WHERE, "tool said no"));
    } catch (const ConverterExceptionPtr& e) {
        EXPECT_EQ(8, e->code);
        EXPECT_STREQ("Converter error: tool said no", e->what());
        EXPECT_EQ("ConverterError", e->getException().getName());
    }
}
