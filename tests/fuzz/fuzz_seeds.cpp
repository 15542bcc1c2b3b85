// Writes each fuzz target's seeds into DIR/<target>/ and its tokens into
// DIR/<target>.dict (libFuzzer's dictionary form), to start a long run.
#include "tests/fuzz/fuzz_targets.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const boost::filesystem::path dir(argv[1]);
    for (const xrbfuzz::Target& target : xrbfuzz::allTargets()) {
        boost::filesystem::create_directories(dir / target.name);
        // Numbering restarts for each target: seed-0, seed-1 and so on.
        int n = 0;
        for (const std::string& seed : target.seeds())
            std::ofstream((dir / target.name / ("seed-" + std::to_string(n++))).string(), std::ios::binary)
                << seed;
        std::ofstream dict((dir / (std::string(target.name) + ".dict")).string());
        for (const std::string& token : target.tokens()) {
            dict << '"';
            for (unsigned char c : token) {
                char hex[8];
                // With every byte written as an escape, quotes, backslashes and line ends need no
                // special case: a carriage return and a line feed become \x0d\x0a. The unsigned
                // char keeps the value to two hex digits, so four characters and the NUL fit in
                // hex.
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                dict << hex;
            }
            dict << "\"\n";
        }
    }
    return 0;
}
