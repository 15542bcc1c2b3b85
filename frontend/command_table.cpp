/*
 * Keeps the commands as rows of one constant table and serves them in two phases. Before argv is
 * parsed, DeclareCommands turns the rows of one group into option declarations; afterwards
 * FindCommand looks a row up by name and OpenCommandRepositories calls that row's opening
 * function. Opening and handler form a pair, because the handler works on what the opening
 * returned. The order of the rows and their places on the help page are independent of each other.
 */
#include "frontend/command_table.h"

#include "frontend/commands_listing.h"
#include "frontend/commands_maintenance.h"
#include "frontend/commands_node.h"
#include "frontend/commands_transfer.h"

#include <algorithm>

namespace orlax {

namespace {

// Names for the second column of the table, where a bare true or false would not show which group
// a row joins.
const bool kShown = false;
const bool kHidden = true;

} // namespace

// The table is built on the first call and is constant from then on, so row pointers taken by
// FindCommand and DeclareCommands stay valid while the program runs.
const std::vector<CommandRow>& CommandTable()
{
    // Help places must differ within a group, since the sort in DeclareCommands leaves equal ones
    // in no fixed order; they run from 1 to 18 for shown rows and 1 to 7 for hidden ones. A
    // required name must also be declared in CommandLineOptions, or it could not be present. Those
    // with a default there pass untyped: of the five that get-incremental-base requires, the user
    // has to type just dump-prefix and dump-storage.
    static const std::vector<CommandRow> table = {
        {"get-dump-list", kShown, 1, "Get local repository files list. Available options --type, --guid, --id.",
         false, {}, OpenDumpsDirectory, RunGetDumpList},
        {"get-ftp-dump-list", kShown, 2, "Get ftp repository files list. Avaiilable option --mask.", false,
         {"dump-storage"}, OpenStorage, RunGetFtpDumpList},
        {"get-backup-node-dump-list", kShown, 3,
         "Get backup node repository files list. Available options --type, --guid, --id.", false,
         {"dump-storage"}, OpenStorage, RunGetBackupNodeDumpList},
        {"get-dump-content-list", kShown, 4,
         "Get dump content list by type. Available options --content-type, --dump-specification.", false,
         {"content-type", "dump-file-specification"}, OpenStorageOrDumpsDirectory, RunGetDumpContentList},
        {"get-dump-info", kShown, 5,
         "Get local backup info. Available options --dump-file-specification, --dump-storage, --check-sign.", false,
         {"dump-file-specification"}, OpenStorageOrDumpsDirectory, RunGetDumpInfo},
        {"get-ftp-dump-info", kShown, 6,
         "Get ftp backup info. Available option --dump-storage, --dump-file-specification.", false,
         {"dump-file-specification", "dump-storage"}, OpenStorage, RunGetFtpDumpInfo},
        {"get-incremental-base", kHidden, 5,
         "Search for full backup timestamp of the latest backup suitable for incrementals", false,
         {"dump-prefix", "type", "guid", "output-format", "dump-storage"}, OpenStorage, RunGetIncrementalBase},
        {"extract-index", kHidden, 6, "Download and extract index to temporary folder", false,
         {"dump-file-specification", "out-dir", "dump-storage"}, OpenStorage, RunExtractIndex},
        {"get-dump-extended-info", kHidden, 1,
         "Get extended dump settings, including original settings, by dump path", true, {},
         OpenDirectoryOfExtendedInfo, RunGetDumpExtendedInfo},
        {"export-dump-as-file", kHidden, 2, "Export dump to file", false,
         {"dump-specification", "dump-file-specification"}, OpenExportSourceAndDestination, RunExportDumpAsFile},
        {"upload-file", kHidden, 3,
         "Upload file to FTP repository. Used with --file-from <full source file path>, --file-to <full target "
         "file URL>",
         false, {"file-from", "file-to"}, OpenUploadDestination, RunUploadFile},
        {"check-dump", kShown, 14, "Check local backup. Available options --dump-file-specification --type, --guid.",
         false, {"dump-file-specification"}, OpenDirectoryOfCheckedDump, RunCheckDump},
        {"convert-local-dump", kShown, 15,
         "Convert local backup to current Panel version. Available options --dump-storage, --dump-specification.",
         false, {"dump-specification", "dump-storage"}, OpenConvertedDirectory, RunConvertLocalDump},
        {"import-file-as-dump", kShown, 7,
         "Import dump to file. Available options --dump-file-specification, --dump-storage, --allow-reset-passwords.",
         false, {"dump-file-specification"}, OpenImportSourceAndDestination, RunImportFileAsDump},
        {"get-child-dumps", kShown, 16,
         "Get list of dumps that included in specified dump. Available options --dump-specification, --dump-storage.",
         false, {"dump-specification"}, OpenStorageOrDumpsDirectory, RunGetChildDumps},
        {"delete-dump", kShown, 8, "Delete dump. Available options --dump-specification, --dump-storage.", false,
         {"dump-specification"}, OpenStorageOrDumpsDirectory, RunDeleteDump},
        {"delete-exported-dump", kShown, 9,
         "Delete exported dump. Available options --dump-file-specification, --dump-storage.", false,
         {"dump-file-specification", "dump-storage"}, OpenStorage, RunDeleteExportedDump},
        {"rotate-dump", kShown, 11,
         "Rotate dump. Available options --dump-specification, --dump-rotation, --guid, --storage-structured, "
         "--dump-storage.",
         false, {"dump-specification", "dump-rotation", "guid"}, OpenStorageOrDumpsDirectory, RunRotateDump},
        {"get-dumps-storage-credentials", kShown, 10,
         "Get dump storage credentials. Use --storage-type to specify storage type.", false, {}, OpenNothing,
         RunGetDumpsStorageCredentials},
        {"get-domain-dumps-disc-usage", kShown, 12,
         "Get domain dumps disk usage. Available options --domain-guid, --owner-guid.", false, {"domain-guid"},
         OpenDumpsDirectory, RunGetDomainDumpsDiscUsage},
        {"export-file-as-file", kShown, 13,
         "Export already exported dump (even splitted) to one file. Available options --dump-specification, "
         "--dump-file-specification.",
         false, {"file-from", "file-to"}, OpenExportFileSource, RunExportFileAsFile},
        {"check-repository", kShown, 17,
         "Check storage repository access. Available options --dump-storage, --use-ftp-passive-mode.", false,
         {"dump-storage"}, OpenStorage, RunCheckRepository},
        {"clear-dump-content-index", kHidden, 7,
         "Remove index files for particular dump. Required option --dump-file-specification", false,
         {"dump-file-specification"}, OpenStorageOrDumpsDirectory, RunClearDumpContentIndex},
        {"get-diff", kHidden, 4, "Get current dump index and changed files list since previous incremental backup.",
         false, {"listing-file", "backup-file", "changes-file", "index-file", "dependencies-file"}, OpenDiffStorage,
         RunGetDiff},
        {"sync-cache", kShown, 18,
         "Sync backup node repository cache. Available options --type, --name, --update-modification-time.", false,
         {"type", "name", "dump-storage"}, OpenStorage, RunSyncCache},
    };
    return table;
}

// Compares whole names, case included, from the top of the table. The row belongs to the table, so
// the caller must not free it.
const CommandRow* FindCommand(const std::string& command)
{
    for (const CommandRow& row : CommandTable())
        if (command == row.name)
            return &row;
    return nullptr;
}

CommandRepositories OpenCommandRepositories(const std::string& command, const po::variables_map& vm)
{
    const CommandRow* row = FindCommand(command);
    // An unknown name gives an empty CommandRepositories, not an exception, so a normal return
    // does not prove that the command exists.
    return row ? row->open(vm) : CommandRepositories();
}

void DeclareCommands(po::options_description& group, bool hidden)
{
    // Pointers are sorted instead of rows, because the table is constant and its own order decides
    // which command is dispatched first.
    std::vector<const CommandRow*> rows;
    for (const CommandRow& row : CommandTable())
        if (row.hidden == hidden)
            rows.push_back(&row);
    // The sort must come before the declarations, as a group keeps its options in the order they
    // were added and HelpText prints them that way. The hidden rows, for example, are met with
    // places 5, 6, 1, 2, 3, 7, 4 and end up with get-dump-extended-info first and
    // clear-dump-content-index last.
    std::sort(rows.begin(), rows.end(),
              [](const CommandRow* a, const CommandRow* b) { return a->helpPlace < b->helpPlace; });
    for (const CommandRow* row : rows) {
        // A command with a value gets no default, because a default would make it count as present
        // on every run. The other commands are switches, and the parser rejects a value attached
        // to one with "=".
        if (row->takesPath)
            group.add_options()(row->name, po::value<std::string>(), row->help);
        else
            group.add_options()(row->name, row->help);
    }
}

} // namespace orlax
