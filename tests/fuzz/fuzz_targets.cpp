/*
 * Ends the process when a check fails and holds the table that ties each target to the seeds and
 * tokens its inputs are made from.
 */
#include "tests/fuzz/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>

namespace xrbfuzz {

void checkFailed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    // An exception would not do here: several targets catch std::exception around their checks and
    // would swallow the failure.
    std::abort();
}

const std::vector<Target>& allTargets()
{
    static const std::vector<Target> targets = {
        {"FtpListLines", FtpListLines, FtpListLinesSeeds, FtpListLinesTokens},
        {"TarListing", TarListing, TarListingSeeds, TarListingTokens},
        {"IndexLines", IndexLines, IndexLinesSeeds, IndexLinesTokens},
        {"ConfigFile", ConfigFile, ConfigFileSeeds, ConfigFileTokens},
        {"StreamReader", StreamReader, StreamReaderSeeds, StreamReaderTokens},
        {"ArchiveMembers", ArchiveMembers, ArchiveMembersSeeds, ArchiveMembersTokens},
        {"PackedDumpHeader", PackedDumpHeader, PackedDumpHeaderSeeds, PackedDumpHeaderTokens},
    };
    return targets;
}

} // namespace xrbfuzz
