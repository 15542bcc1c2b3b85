/*
 * Checks the text-only path helpers: three ways of joining two parts, which differ in how they
 * treat slashes at the seam, and the split of a path into file name and parent.
 */
#include "commons/syslib/path_text.h"

#include <gtest/gtest.h>

using namespace orlax;

namespace {

struct Join {
    const char* a;
    const char* b;
    const char* joined;
};

TEST(CombinePath, AddsOrRemovesAtMostOneSlash)
{
    // Only the seam counts. "x//" and "/y" both bring a slash, so one goes and "x//y" remains; "x"
    // and "//y" already have one side's slash and are joined as they are. An empty part adds no
    // slash.
    const Join cases[] = {
        {"", "b", "b"},          {"a", "", "a"},          {"", "", ""},
        {"a", "b", "a/b"},       {"a/", "b", "a/b"},      {"a", "/b", "a/b"},
        {"a/", "/b", "a/b"},     {"x//", "/y", "x//y"},   {"x", "//y", "x//y"},
        {"/", "/", "/"},         {"/", "etc", "/etc"},
    };
    for (const Join& c : cases)
        EXPECT_EQ(c.joined, combinePath(c.a, c.b)) << "'" << c.a << "' + '" << c.b << "'";
}

// The other two joins, side by side where they differ.
TEST(PathText, JoinPathAddsASlashAlwaysAppendPathNameOnlyWhereNeeded)
{
    const struct {
        const char* dir;
        const char* name;
        const char* joined;
        const char* appended;
    } cases[] = {
        {"a", "b", "a/b", "a/b"},
        {"a/", "b", "a//b", "a/b"},
        {"", "b", "/b", "b"},
        {"/", "b", "//b", "/b"},
        {"a", "/b", "a//b", "a//b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.joined, joinPath(c.dir, c.name)) << "'" << c.dir << "' + '" << c.name << "'";
        EXPECT_EQ(c.appended, appendPathName(c.dir, c.name)) << "'" << c.dir << "' + '" << c.name << "'";
    }
}

TEST(PathText, FileNameAndParent)
{
    // The parent of "/c" keeps its slash, since an empty parent means the path has no directory
    // part. A backslash is an ordinary character unless passed as a separator.
    const struct {
        const char* path;
        const char* name;
        const char* parent;
    } cases[] = {
        {"a/b/c.xml", "c.xml", "a/b"}, {"c.xml", "c.xml", ""}, {"/c", "c", "/"},
        {"a/", "", "a"},               {"", "", ""},            {"a\\b", "a\\b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, fileNameOf(c.path)) << c.path;
        EXPECT_EQ(c.parent, parentOf(c.path)) << c.path;
    }
    // A descriptor path may come with either separator.
    EXPECT_EQ("c.xml", fileNameOf("a\\b/c.xml", "/\\"));
    EXPECT_EQ("c.xml", fileNameOf("a/b\\c.xml", "/\\"));
}

} // namespace
