// Fuzz targets for the parsers that read outside input.  Each takes one input
// of any bytes; the parser may refuse it with an exception or a false result,
// but must not crash, hang or break the invariant the target checks (a broken
// invariant aborts through FUZZ_CHECK, which libFuzzer and the bounded driver
// both report as a crash).
//
// The same targets run two ways: for a fixed number of generated inputs in
// the test suite (bounded_runs.cpp, any compiler), and as libFuzzer programs
// in a clang build (libfuzzer_entry.cpp, see CMakeLists.txt here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xrbfuzz {

typedef void (*TargetFn)(const uint8_t* data, size_t size);

struct Target {
    const char* name;
    TargetFn run;
    // Valid and nearly valid inputs the bounded driver mutates.
    std::vector<std::string> (*seeds)();
    // Fragments worth inserting: the parser's separators and keywords.
    std::vector<std::string> (*tokens)();
};

// Every target, in a fixed order.
const std::vector<Target>& allTargets();

// Aborts after printing what failed; the bounded driver adds the input.
[[noreturn]] void checkFailed(const char* what, const char* file, int line);

#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition))                                                                                      \
            ::xrbfuzz::checkFailed(#condition, __FILE__, __LINE__);                                            \
    } while (0)

// The targets (fuzz_text_targets.cpp, fuzz_archive_targets.cpp).
void FtpListLines(const uint8_t* data, size_t size);
void TarListing(const uint8_t* data, size_t size);
void IndexLines(const uint8_t* data, size_t size);
void ConfigFile(const uint8_t* data, size_t size);
void StreamReader(const uint8_t* data, size_t size);
void ArchiveMembers(const uint8_t* data, size_t size);
void PackedDumpHeader(const uint8_t* data, size_t size);

std::vector<std::string> FtpListLinesSeeds();
std::vector<std::string> TarListingSeeds();
std::vector<std::string> IndexLinesSeeds();
std::vector<std::string> ConfigFileSeeds();
std::vector<std::string> StreamReaderSeeds();
std::vector<std::string> ArchiveMembersSeeds();
std::vector<std::string> PackedDumpHeaderSeeds();

std::vector<std::string> FtpListLinesTokens();
std::vector<std::string> TarListingTokens();
std::vector<std::string> IndexLinesTokens();
std::vector<std::string> ConfigFileTokens();
std::vector<std::string> StreamReaderTokens();
std::vector<std::string> ArchiveMembersTokens();
std::vector<std::string> PackedDumpHeaderTokens();

} // namespace xrbfuzz
