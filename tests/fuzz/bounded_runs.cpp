// Runs every fuzz target over a fixed number of inputs made by mutating its
// seeds with a seeded generator, so a run is the same every time.  The
// count is XRB_FUZZ_INPUTS (default 1500) and the generator's seed
// XRB_FUZZ_SEED (default 1).  On a crash or a failed check the input is
// written to standard error in hex before the process dies.
#include "tests/fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <unistd.h>

namespace {

// The input being run, for the signal handler.
const std::string* g_current = nullptr;

void writeHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    char out[2];
    for (unsigned char c : bytes) {
        out[0] = digits[c >> 4];
        out[1] = digits[c & 15];
        if (::write(2, out, 2) < 0)
            return;
    }
}

extern "C" void onFatalSignal(int signal)
{
    static const char text[] = "\nfuzz input (hex): ";
    if (g_current && ::write(2, text, sizeof text - 1) > 0)
        writeHex(*g_current);
    if (::write(2, "\n", 1) < 0) {
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

unsigned long fromEnv(const char* name, unsigned long fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// Applies one to six edits: bit flips, special bytes, tokens, cut, copied
// and spliced stretches, random bytes.
std::string mutate(std::mt19937& random, const std::vector<std::string>& seeds,
                   const std::vector<std::string>& tokens)
{
    auto below = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
    std::string input = seeds[below(seeds.size())];
    static const char special[] = {'\0', '\xff', '\x7f', '\x80', '0', '7', '9', ' ', '\n', '\t', '/', '\\', '.'};
    const int edits = 1 + int(below(6));
    for (int e = 0; e < edits; ++e) {
        const size_t at = below(input.size() + 1);
        switch (below(8)) {
        case 0:
            if (!input.empty())
                input[below(input.size())] ^= char(1u << below(8));
            break;
        case 1:
            if (!input.empty())
                input[below(input.size())] = special[below(sizeof special)];
            break;
        case 2:
        case 3:
            input.insert(at, tokens[below(tokens.size())]);
            break;
        case 4:
            input.erase(at, 1 + below(input.size() / 4 + 1));
            break;
        case 5: {
            const std::string piece = input.substr(below(input.size() + 1), 1 + below(64));
            input.insert(below(input.size() + 1), piece);
            break;
        }
        case 6: {
            const std::string& other = seeds[below(seeds.size())];
            input = input.substr(0, at) + other.substr(below(other.size() + 1));
            break;
        }
        default:
            for (size_t n = 1 + below(8); n > 0; --n)
                input.insert(input.begin() + below(input.size() + 1), char(random()));
        }
    }
    if (input.size() > 65536)
        input.resize(65536);
    return input;
}

class BoundedFuzz : public ::testing::TestWithParam<xrbfuzz::Target> {};

TEST_P(BoundedFuzz, SurvivesMutatedInputs)
{
    const xrbfuzz::Target& target = GetParam();
    const std::vector<std::string> seeds = target.seeds();
    const std::vector<std::string> tokens = target.tokens();
    const unsigned long count = fromEnv("XRB_FUZZ_INPUTS", 1500);
    std::mt19937 random(static_cast<unsigned>(fromEnv("XRB_FUZZ_SEED", 1)));
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signal, onFatalSignal);
    for (unsigned long i = 0; i < count; ++i) {
        const std::string input = i < seeds.size() ? seeds[i] : mutate(random, seeds, tokens);
        g_current = &input;
        target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        g_current = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Parsers, BoundedFuzz, ::testing::ValuesIn(xrbfuzz::allTargets()),
                         [](const ::testing::TestParamInfo<xrbfuzz::Target>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
