// Version: cutting, parsing, ordering, printing.
#include "commons/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace orlax {
namespace {

// Reduces a comparison result to -1, 0 or 1, so that the tables fix only its direction and not its
// size: for -7 the result is 0 - 1 = -1.
int Sign(int value) { return (value > 0) - (value < 0); }

// The return code is dropped on purpose of the tables: texts such as "" or "4:" give -1 and still
// leave a Version that can be compared and printed. ParseVersion does not cut off a release, so a
// dash stays among the version parts.
Version Ver(const char* text) {
    Version v;
    v.ParseVersion(text);
    return v;
}

// Parse cuts at the last dash, so "12.5-3" gives the version parts 12 and 5 and the release part
// 3, where Ver would keep everything as version parts.
Version Full(const char* text) {
    Version v;
    v.Parse(text);
    return v;
}

// Walks up to the first index for which GetVersionPart returns null, so it depends on null one
// past the end and not on the part count.
std::vector<std::string> VersionParts(const Version& v) {
    std::vector<std::string> parts;
    for (size_t i = 0; v.GetVersionPart(i); ++i) parts.push_back(*v.GetVersionPart(i));
    return parts;
}

std::vector<std::string> ReleaseParts(const Version& v) {
    std::vector<std::string> parts;
    for (size_t i = 0; v.GetReleasePart(i); ++i) parts.push_back(*v.GetReleasePart(i));
    return parts;
}

std::string Printed(const Version& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string Dumped(const Version& v) {
    char* data = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&data, &size);
    v.Dump(file);
    // The stream has to be closed before data and size are read, since open_memstream sets them
    // only on a flush or close. The buffer then belongs to the caller, hence the free after the
    // copy.
    fclose(file);
    std::string text(data, size);
    free(data);
    return text;
}

// The order every caller uses: epoch, then all version and release parts.
struct OrderCase {
    const char* a;
    const char* b;
    int sign;  // sign of a.Compare(b, true, -1, -1)
};

// Parts are compared from left to right and the first difference decides. For "10.4" and "9.6"
// that is 10 against 9, although as text "10" sorts first. In the row with twenty nines the right
// side has 21 digits and is larger, although 9 sorts after 1. A part "0" counts as text too, so
// "0" is below "1" by its kind.
const OrderCase kVersionOrder[] = {
    {"12.0", "12.0", 0},
    {"11.5", "12.0", -1},
    {"10.4", "9.6", 1},            // numeric, not text order
    {"12", "12.0", -1},            // a missing part is smaller
    {"12.0.1", "12.0", 1},
    {"12.0.18", "12.0", 1},
    {"012", "12", -1},             // 012 counts as text
    {"0", "1", -1},
    {"12.0a", "12.0", 1},
    {"2.6.32a", "2.6.32", 1},
    {"12.0", "12.00", -1},         // two text parts: strcmp
    {"1..2", "1.2", 0},
    {"12.0-beta", "12.0", 1},      // ParseVersion keeps "-beta" as a part
    {"1:1.0", "2.0", 1},           // an epoch beats no epoch
    {"2:1.0", "1:9.9", 1},
    {"1:1.0", "1:1.0", 0},
    {":5", "5", 1},                // epoch 0, present
    {"", "12.0", -1},              // no parts: less than any version
    {"", "", 0},
    {"abc", "abd", -1},
    {"a", "1", -1},                // numeric beats text
    // Numeric parts beyond 32 bits, where a 32-bit strtol would overflow.
    {"2147483648", "2147483647", 1},
    {"12345678901", "9999999999", 1},
    {"4294967297", "4294967296", 1},
    {"1.4294967297", "1.4294967296", 1},
    {"99999999999999999999", "100000000000000000000", -1},
    {"123456789012345678901234567890", "123456789012345678901234567890", 0},
};

TEST(VersionTest, FullComparisonOrdersVersionTexts) {
    for (const OrderCase& c : kVersionOrder) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const Version a = Ver(c.a), b = Ver(c.b);
        EXPECT_EQ(c.sign, Sign(a.Compare(b, true, -1, -1)));
        // Swapped operands must give the opposite sign. Each pair is therefore listed just once,
        // and a rule that treats left and right differently fails here.
        EXPECT_EQ(-c.sign, Sign(b.Compare(a, true, -1, -1)));
        EXPECT_EQ(c.sign < 0, a.IsLess(b, true, -1, -1));
        EXPECT_EQ(c.sign > 0, a.IsGreater(b, true, -1, -1));
        EXPECT_EQ(c.sign == 0, a.IsEqual(b, true, -1, -1));
        // The default arguments must mean the same as true, -1, -1, or callers that leave them out
        // would get another order than the table.
        EXPECT_EQ(c.sign < 0, a.IsLess(b));  // defaults: the callers' form
    }
}

// "2.0-3.el7" has the release parts 3, el and 7, so against el8 the third one decides. In "12.6-1"
// and "12.5-9" the version parts 6 and 5 settle the order before 1 and 9 are looked at.
const OrderCase kReleaseOrder[] = {
    {"12.5-3", "12.5-3", 0},
    {"12.5-3", "12.5-4", -1},
    {"12.5-10", "12.5-9", 1},
    {"12.5-3", "12.5", 1},          // a release beats no release
    {"12.6-1", "12.5-9", 1},        // versions decide before releases
    {"1:2.0-3.el7", "2.0-3.el7", 1},
    {"2.0-3.el7", "2.0-3.el8", -1},
};

TEST(VersionTest, FullComparisonIncludesReleaseParts) {
    for (const OrderCase& c : kReleaseOrder) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const Version a = Full(c.a), b = Full(c.b);
        EXPECT_EQ(c.sign, Sign(a.Compare(b, true, -1, -1)));
        EXPECT_EQ(-c.sign, Sign(b.Compare(a, true, -1, -1)));
    }
}

TEST(VersionTest, CountsLimitTheComparedParts) {
    // The two differ in the epoch (1, 2), the second version part (5, 6) and the release (3, 4),
    // so each result tells which of these the arguments let through.
    const Version a = Full("1:12.5.1-3"), b = Full("2:12.6.1-4");
    EXPECT_EQ(-1, Sign(a.Compare(b, true, -1, -1)));
    // With the epoch switched off and two version parts allowed, 12 equals 12 and then 5 is less
    // than 6.
    EXPECT_EQ(-1, Sign(a.Compare(b, false, 2, 0)));
    EXPECT_EQ(0, Sign(a.Compare(b, false, 1, 0)));   // only 12 vs 12
    EXPECT_EQ(0, Sign(a.Compare(b, false, 0, 0)));   // nothing compared
    EXPECT_EQ(-1, Sign(a.Compare(b, false, 0, -1)));  // releases only
    EXPECT_EQ(0, Sign(a.CompareVersion(b, 0)));      // 0 given directly: first part
    // The second part is missing on the left, which makes it smaller. With a limit of one part the
    // comparison ends at 12 against 12.
    EXPECT_EQ(-1, Sign(Ver("12").CompareVersion(Ver("12.0"), 2)));
    EXPECT_EQ(0, Sign(Ver("12").CompareVersion(Ver("12.0"), 1)));
}

TEST(VersionTest, CompareEpoch) {
    // CompareEpoch is checked without Sign, so it has to return exactly -1, 0 or 1. The version
    // parts play no role: 1 and 2 are equal here because neither has an epoch.
    EXPECT_EQ(0, Ver("1").CompareEpoch(Ver("2")));
    // A missing epoch ranks below a written epoch 0, so the two are not interchangeable.
    EXPECT_EQ(-1, Ver("1").CompareEpoch(Ver("0:1")));
    EXPECT_EQ(1, Ver("0:1").CompareEpoch(Ver("1")));
    EXPECT_EQ(-1, Ver("3:1").CompareEpoch(Ver("4:1")));
    EXPECT_EQ(0, Ver("4:1").CompareEpoch(Ver("4:2")));
    // Epochs compare unsigned: -1 wraps to the largest value.
    EXPECT_EQ(1, Ver("-1:1").CompareEpoch(Ver("5:1")));
}

TEST(VersionTest, ComparePart) {
    Version v;
    EXPECT_EQ(0, Sign(v.ComparePart("12", "12")));
    EXPECT_EQ(1, Sign(v.ComparePart("10", "9")));
    EXPECT_EQ(1, Sign(v.ComparePart("1", "abc")));
    // A leading zero makes "05" a text part, and text is below a number whatever its value.
    EXPECT_EQ(-1, Sign(v.ComparePart("05", "5")));
    EXPECT_EQ(-1, Sign(v.ComparePart("abc", "abd")));
    EXPECT_EQ(1, Sign(v.ComparePart("12345678901", "9999999999")));
    EXPECT_EQ(1, Sign(v.ComparePart("4294967297", "4294967296")));
    // As strtol: only the leading digits count.
    EXPECT_EQ(0, Sign(v.ComparePart("12x", "12y")));
}

struct SplitCase {
    const char* text;
    // The number of parts, or -1 for a null or empty text. Dots alone give 0, as there was text
    // but no part in it.
    int result;
    std::vector<std::string> parts;
};

TEST(VersionTest, SplitCutsDigitAndNonDigitRuns) {
    // A run is cut after 255 characters: 300 digits give 255 + 45, and 510 letters give twice 255.
    // Both strings must outlive the table, which keeps only their c_str pointers.
    const std::string digits300(300, '7');
    const std::string letters510(510, 'a');
    const std::vector<SplitCase> cases = {
        {"12.5.30", 3, {"12", "5", "30"}},
        {"2.6.32a", 4, {"2", "6", "32", "a"}},
        {"1..2", 2, {"1", "2"}},
        {"12.0-beta", 3, {"12", "0", "-beta"}},
        {".12.", 1, {"12"}},
        {"...", 0, {}},
        {"1:2", 3, {"1", ":", "2"}},
        {"a.b", 2, {"a", "b"}},
        {"", -1, {}},
        {nullptr, -1, {}},
        {digits300.c_str(), 2, {std::string(255, '7'), std::string(45, '7')}},
        {letters510.c_str(), 2, {std::string(255, 'a'), std::string(255, 'a')}},
    };
    Version v;
    for (const SplitCase& c : cases) {
        // A std::string must not be built from a null pointer, and the cut at 20 characters keeps
        // the long runs out of the trace.
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 20) : "(null)");
        // The old entry must be gone afterwards, also when Split returns -1.
        std::vector<std::string> parts = {"stale"};
        EXPECT_EQ(c.result, v.Split(parts, c.text));
        EXPECT_EQ(c.parts, parts);
    }
}

TEST(VersionTest, ParseVersion) {
    Version v;
    EXPECT_EQ(-1, v.ParseVersion(static_cast<const char*>(nullptr)));
    EXPECT_EQ(-1, v.ParseVersion(""));
    EXPECT_EQ(0u, v.GetVersionPartCount());
    EXPECT_EQ("", v.GetVersionText());

    EXPECT_EQ(0, v.ParseVersion("3:12.0.18"));
    EXPECT_TRUE(v.HasEpoch());
    EXPECT_EQ(3u, v.GetEpoch());
    EXPECT_EQ((std::vector<std::string>{"12", "0", "18"}), VersionParts(v));
    EXPECT_EQ("3:12.0.18", v.GetVersionText());
    EXPECT_EQ(nullptr, v.GetVersionPart(3));

    EXPECT_EQ(0, v.ParseVersion(":5"));
    EXPECT_TRUE(v.HasEpoch());
    EXPECT_EQ(0u, v.GetEpoch());
    EXPECT_EQ((std::vector<std::string>{"5"}), VersionParts(v));

    EXPECT_EQ(0, v.ParseVersion("12.0"));  // a later parse clears the epoch
    EXPECT_FALSE(v.HasEpoch());

    // The first colon ends the epoch. strtol skips the blank, reads 7 and stops at x.
    EXPECT_EQ(0, v.ParseVersion(" 7x:1:2"));  // strtol; later ':' are parts
    EXPECT_EQ(7u, v.GetEpoch());
    EXPECT_EQ((std::vector<std::string>{"1", ":", "2"}), VersionParts(v));

    // A result of -1 does not mean an unchanged object: the former parts are gone and the new
    // epoch is in place.
    EXPECT_EQ(-1, v.ParseVersion("4:"));  // no parts, epoch still set
    EXPECT_TRUE(v.HasEpoch());
    EXPECT_EQ(4u, v.GetEpoch());
    EXPECT_EQ(0u, v.GetVersionPartCount());

    EXPECT_EQ(0, v.ParseVersion(std::string("12.1")));
}

TEST(VersionTest, ParseSplitsAtTheLastDash) {
    Version v;
    EXPECT_EQ(0, v.Parse("12.5-3"));
    EXPECT_EQ((std::vector<std::string>{"12", "5"}), VersionParts(v));
    EXPECT_EQ((std::vector<std::string>{"3"}), ReleaseParts(v));
    EXPECT_EQ("12.5", v.GetVersionText());
    EXPECT_EQ("3", v.GetReleaseText());

    // The last dash stands before the 4, so the earlier one remains a version part of its own.
    EXPECT_EQ(0, v.Parse("1:2.0-3-4.el7"));
    EXPECT_EQ(1u, v.GetEpoch());
    EXPECT_EQ((std::vector<std::string>{"2", "0", "-", "3"}), VersionParts(v));
    EXPECT_EQ((std::vector<std::string>{"4", "el", "7"}), ReleaseParts(v));

    // A dash at either end leaves the version or the release empty, and both are refused.
    EXPECT_EQ(-1, Version().Parse("-12"));
    EXPECT_EQ(-1, Version().Parse("12-"));
    EXPECT_EQ(-1, Version().Parse(""));
    EXPECT_EQ(-1, Version().Parse(static_cast<const char*>(nullptr)));

    // Without a '-' the release parts are emptied, the release text kept.
    Version r;
    EXPECT_EQ(0, r.ParseRelease("r1"));
    EXPECT_EQ(0, r.Parse("2.0"));
    EXPECT_EQ(0u, r.GetReleasePartCount());
    EXPECT_EQ("r1", r.GetReleaseText());
    EXPECT_EQ(nullptr, r.GetReleasePart(0));
}

TEST(VersionTest, ParseRelease) {
    Version v;
    EXPECT_EQ(-1, v.ParseRelease(""));
    EXPECT_EQ(-1, v.ParseRelease(static_cast<const char*>(nullptr)));
    EXPECT_EQ(0, v.ParseRelease("..."));  // 0 even without parts
    EXPECT_EQ(0, v.ParseRelease("3.el7"));
    EXPECT_EQ((std::vector<std::string>{"3", "el", "7"}), ReleaseParts(v));
}

TEST(VersionTest, StreamOutputIsBuiltFromTheParts) {
    // The parts 1, 2 and a are joined with dots, so the printed text can differ from the parsed
    // one.
    EXPECT_EQ("1.2.a", Printed(Ver("1.2a")));
    EXPECT_EQ("12.0", Printed(Ver("12..0")));
    EXPECT_EQ("1:12.0", Printed(Ver("1:12.0")));
    EXPECT_EQ("0:5", Printed(Ver(":5")));
    EXPECT_EQ("1:2.0-3.el.7", Printed(Full("1:2.0-3.el7")));
    EXPECT_EQ("", Printed(Ver("")));
    // The epoch is printed unsigned, and -1 wraps to 2^64 - 1.
    EXPECT_EQ("18446744073709551615:1", Printed(Ver("-1:1")));
}

TEST(VersionTest, Dump) {
    EXPECT_EQ("[ --- empty version data --- ]", Dumped(Ver("")));
    EXPECT_EQ("[ --- empty version data --- ]", Dumped(Ver("4:")));
    EXPECT_EQ("[12] [0] ", Dumped(Ver("12.0")));
    // Digit parts stand in brackets and others in quotes, with "[ --- ]" between version and
    // release.
    EXPECT_EQ("[1] : [2] [0] \"a\"  [ --- ] [3] \"el\" [7] ", Dumped(Full("1:2.0a-3.el7")));
}

TEST(VersionTest, CopiesAreIndependent) {
    Version a = Full("1:2.0-3");
    Version b(a);
    a.Parse("5.0");
    EXPECT_EQ("1:2.0-3", Printed(b));
    b = a;
    // Assignment must also replace the epoch and release of b, or "1:" and "-3" would still be
    // printed.
    EXPECT_EQ("5.0", Printed(b));
}

// The comparisons reach ComparePart through its virtual slot.
class ReversedVersion : public Version {
public:
    int ComparePart(const std::string& a, const std::string& b) const override {
        // Swapping the arguments reverses the order of parts: for 11 against 12 the base rule sees
        // 12 against 11 and returns a positive value, which makes 11.5 the greater version.
        return Version::ComparePart(b, a);
    }
};

TEST(VersionTest, DerivedClassReplacesThePartRule) {
    ReversedVersion a, b;
    a.ParseVersion("11.5");
    b.ParseVersion("12.0");
    EXPECT_TRUE(a.IsGreater(b));
}

}  // namespace
}  // namespace orlax
