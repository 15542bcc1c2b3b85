#include "commons/bounded_line_reader.h"
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace orlax;

namespace {

struct LinesCase {
    std::string input;
    std::vector<std::string> lines;
    uint64_t skipped;
};

} // namespace

// With a bound of 4 bytes: lines up to the bound are returned byte for byte,
// longer ones are passed over to their line feed and logged once per source.
TEST(BoundedLineReader, ReturnsLinesUpToTheBoundAndSkipsLongerOnes)
{
    const LinesCase cases[] = {
        {"", {}, 0},
        {"ab\ncd", {"ab", "cd"}, 0},
        {"abcd\nabcd", {"abcd", "abcd"}, 0},
        {"\n\nab\n", {"", "", "ab"}, 0},
        {std::string("a\0\r\n", 4), {std::string("a\0\r", 3)}, 0},
        {"abcde\nxy\n", {"xy"}, 1},
        {"xy\nabcde", {"xy"}, 1},
        {"abcdefgh\nabcdefghij\nz\nabcde\n", {"z"}, 3},
    };
    for (const LinesCase& c : cases) {
        xrbtest::CapturedLog log;
        std::istringstream in(c.input);
        BoundedLineReader reader(in, "the source", 4);
        std::vector<std::string> got;
        for (std::string line; reader.Next(line);)
            got.push_back(line);
        EXPECT_EQ(c.lines, got) << c.input;
        EXPECT_EQ(c.skipped, reader.SkippedLines()) << c.input;
        EXPECT_EQ(c.skipped ? 1u : 0u, log.lines.size()) << log.all();
        if (c.skipped) {
            EXPECT_TRUE(log.has("'the source' is longer than 4 bytes and is skipped")) << log.all();
        }
    }
}

// The reader takes nothing past the line it returns: the rest of the stream
// is still there for another reader.
TEST(BoundedLineReader, LeavesTheRestOfTheStream)
{
    std::istringstream in("first\n" + std::string(100, 'x') + "\nthird\nrest\n");
    {
        BoundedLineReader reader(in, "s", 8);
        std::string line;
        ASSERT_TRUE(reader.Next(line));
        EXPECT_EQ("first", line);
        ASSERT_TRUE(reader.Next(line));
        EXPECT_EQ("third", line);
    }
    EXPECT_EQ("rest\n", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// A line of the default bound is a line; one byte more is not.
TEST(BoundedLineReader, DefaultBound)
{
    const std::string longest(BoundedLineReader::kMaxLineLength, 'p');
    std::istringstream in(longest + "\n" + longest + "q\nend");
    BoundedLineReader reader(in, "s");
    std::string line;
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ(longest, line);
    ASSERT_TRUE(reader.Next(line));
    EXPECT_EQ("end", line);
    EXPECT_FALSE(reader.Next(line));
}
