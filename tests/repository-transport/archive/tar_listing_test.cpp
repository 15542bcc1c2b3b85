/*
 * Feeds lines in the format of tar's verbose listing to the parser and checks what comes out at
 * each stage. Single lines go through ParseListingLine and ParsePermissionSymbols; whole listings
 * go through TarArchiveMeta, which gives a flat entry list, a tree built by name prefix, and the
 * expansion of a selection over that tree. Trees are compared as text made by shape(). For random
 * listings the expected tree comes from LiteralTree, a slow model that is given the same entries
 * in the same order.
 */
#include "repository-transport/archive/tar_listing.h"

#include "tests/support/exception_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace orlax;

namespace {

// Owner, size and date are fixed, so tests that build lines here differ only in type and name. The
// type argument carries the kind letter and the nine permission symbols together, as in
// "-rw-r--r--".
std::string line(const std::string& type, const std::string& rest)
{
    return type + " root/root 1024 2014-03-01 10:20 " + rest;
}

// The tree as text: each node's name, its children in brackets.
std::string shape(const enode_base& node)
{
    // The given node's own name is left out, so a root needs no entry. Each child ends in a space,
    // inside brackets too: "data" holding "data2" gives "data[data2 ] ". This recurses once per
    // level, so keep it to shallow trees.
    std::string text;
    for (const enode_base* child : node.children) {
        text += child->entry()->name;
        if (!child->children.empty())
            text += "[" + shape(*child) + "]";
        text += " ";
    }
    return text;
}

// The placing rule done literally: descend from the roots, at each level
// into the first node that accepts the new one.
class LiteralTree : public enode_base {
public:
    // Entries must be added in listing order. A placed node is never moved, so a directory listed
    // after its members does not collect them.
    void add(const ArcEntryPtr& entry)
    {
        enode* node = new enode(entry);
        // The acceptance test is the library's own, so this model checks where nodes are placed,
        // not the prefix rule itself. TreeByPlainPrefix pins that rule with a written-out result.
        ArcEntryChildDetector accepts;
        enode_base* current = this;
        for (;;) {
            enode_base* next = nullptr;
            for (enode_base* child : current->children)
                if (accepts(*child, *node)) {
                    // Stopping at the first match matters when several siblings accept the node.
                    // With "ab" listed before "a", both are roots and both accept "abc", which
                    // goes under "ab".
                    next = child;
                    break;
                }
            if (!next)
                break;
            current = next;
        }
        // Here current is the deepest node reached, or the root itself when nothing accepted the
        // entry. Appending keeps siblings in listing order, on which the first-match search
        // depends.
        current->children.push_back(node);
    }
};

std::vector<std::string> names(const std::vector<ArcEntryPtr>& entries)
{
    std::vector<std::string> result;
    for (const ArcEntryPtr& entry : entries)
        result.push_back(entry->name);
    return result;
}

} // namespace

TEST(TarListing, ParsesEachKindOfMemberLine)
{
    // The kind numbers follow the type letter: 0 for '-', 1 for 'd', 2 for 'l' and 3 for 'h'. The
    // date is kept as the text in the line, double spaces included. In the last row "rwsr-sr-t"
    // gives 07755: 0755 plus the setuid, setgid and sticky bits.
    struct Row {
        std::string line;
        int kind;
        std::string name, target, owner, group, date;
        int64_t size;
        int mode;
    } rows[] = {
        {"-rw-r--r-- root/root 1024 2014-03-01 10:20 dump/a.xml", 0, "dump/a.xml", "", "root", "root",
         "2014-03-01 10:20", 1024, 0644},
        {"drwxr-xr-x admin/users 0 2014-03-01 10:20 dump/", 1, "dump/", "", "admin", "users", "2014-03-01 10:20", 0,
         0755},
        {"lrwxrwxrwx root/root 0 2014-03-01 10:20 dump/l -> ../x", 2, "dump/l", "../x", "root", "root",
         "2014-03-01 10:20", 0, 0777},
        // "link to" does not split a symbolic link line, nor "->" a hard link line
        {"lrwxrwxrwx root/root 0 2014-03-01 10:20 dump/l link to ../x", 2, "dump/l link to ../x", "", "root",
         "root", "2014-03-01 10:20", 0, 0777},
        {"hrw-r--r-- root/root 0 2014-03-01 10:20 dump/b link to dump/a.xml", 3, "dump/b", "dump/a.xml", "root",
         "root", "2014-03-01 10:20", 0, 0644},
        {"hrw-r--r-- root/root 0 2014-03-01 10:20 dump/b -> dump/a.xml", 3, "dump/b -> dump/a.xml", "", "root",
         "root", "2014-03-01 10:20", 0, 0644},
        // a name that holds the separator twice is kept whole
        {"lrwxrwxrwx root/root 0 2014-03-01 10:20 a -> b -> c", 2, "a -> b -> c", "", "root", "root",
         "2014-03-01 10:20", 0, 0777},
        {"-rw-r--r-- root/root 5 Mar 1 10:20 old", 0, "old", "", "root", "root", "Mar 1 10:20", 5, 0644},
        {"-rw-r--r-- root/root 5 Mar  1 2013 older", 0, "older", "", "root", "root", "Mar  1 2013", 5, 0644},
        {"-rw-r--r-- 1001/1001 5 2014-03-01 10:20:33 seconds", 0, "seconds", "", "1001", "1001",
         "2014-03-01 10:20:33", 5, 0644},
        // the owner token splits at its last '/'
        {"-rw-r--r-- a/b/c 5 2014-03-01 10:20 f", 0, "f", "", "a/b", "c", "2014-03-01 10:20", 5, 0644},
        // an upper-case type letter matches, but only the lower-case letters name kinds
        {"Drwxr-xr-x root/root 0 2014-03-01 10:20 d/", 0, "d/", "", "root", "root", "2014-03-01 10:20", 0, 0755},
        // tar's escapes are decoded in names and link targets
        {"-rw-r--r-- root/root 1 2014-03-01 10:20 a b\\\\c\\nd\\te caf\\303\\251", 0,
         "a b\\c\nd\te caf\xc3\xa9", "", "root", "root", "2014-03-01 10:20", 1, 0644},
        {"lrwxrwxrwx root/root 0 2014-03-01 10:20 x\\ty -> t\\\\u", 2, "x\ty", "t\\u", "root", "root",
         "2014-03-01 10:20", 0, 0777},
        {"-rwsr-sr-t root/root 9223372036854775807 2014-03-01 10:20 big", 0, "big", "", "root", "root",
         "2014-03-01 10:20", INT64_MAX, 07755},
    };
    for (const Row& row : rows) {
        ArcEntryPtr entry = ParseListingLine(row.line);
        // The checks below dereference the entry, so a null one has to end the test here.
        ASSERT_TRUE(entry) << row.line;
        EXPECT_EQ(row.kind, entry->kind) << row.line;
        EXPECT_EQ(row.name, entry->name) << row.line;
        EXPECT_EQ(row.target, entry->linkTarget) << row.line;
        EXPECT_EQ(row.owner, entry->owner) << row.line;
        EXPECT_EQ(row.group, entry->group) << row.line;
        EXPECT_EQ(row.date, entry->date) << row.line;
        EXPECT_EQ(row.size, entry->size) << row.line;
        EXPECT_EQ(row.mode, entry->mode) << row.line;
    }
}

TEST(TarListing, SkipsLinesThatAreNoMembers)
{
    // A line that does not match gives a null entry, not an exception. In order: an empty line, a
    // message from tar, a device with "1,3" in place of a size, a one-digit month, an owner
    // without '/', and a line with no name.
    for (const char* text : {"", "tar: Removing leading `/' from member names", "crw-r--r-- 0/0 1,3 1970-01-01 00:00 dev",
                             "-rw-r--r-- root/root 12 2014-3-01 10:20 bad-date", "-rw-r--r-- rootroot 12 2014-03-01 10:20 f",
                             "-rw-r--r-- root/root 1024 2014-03-01 10:20"})
        EXPECT_FALSE(ParseListingLine(text)) << text;
}

TEST(TarListing, PermissionSymbols)
{
    // Lower-case 's' and 't' mean the special bit plus execute; upper-case 'S' and 'T' mean the
    // special bit alone. So "rwSr-Sr-T" is 07000 + 0644. In the last place 's' counts as 't',
    // which makes "rwxr-xr-s" 01755.
    struct Row {
        const char* symbols;
        int mode;
    } good[] = {{"rwxr-x---", 0750}, {"rwsr-sr-t", 07755}, {"rwSr-Sr-T", 07644}, {"---------", 0}, {"--s--s--t", 07111},
                  {"rwxr-xr-s", 01755}};
    for (const Row& row : good)
        EXPECT_EQ(row.mode, ParsePermissionSymbols(row.symbols)) << row.symbols;

    // The string must have exactly nine symbols, and a wrong length has its own message. Positions
    // in the other message count from 0, and a symbol valid elsewhere is still refused in the
    // wrong place.
    struct Bad {
        const char* symbols;
        const char* message;
    } bad[] = {
        {"rwxr-xr", "unable to parse permission symbols: length of permissions string is invalid"},
        {"rwxr-xr-x-", "unable to parse permission symbols: length of permissions string is invalid"},
        {"xwxr-xr-x", "Invalid permission symbol 'x' at 0 position."},
        {"rsxr-xr-x", "Invalid permission symbol 's' at 1 position."},
        {"Rwxr-xr-x", "Invalid permission symbol 'R' at 0 position."},
    };
    for (const Bad& row : bad) {
        EXPECT_EQ(row.message, xrbtest::messageOf([&] { ParsePermissionSymbols(row.symbols); })) << row.symbols;
    }
    // An upper-case symbol passes the line pattern and fails the whole listing.
    EXPECT_EQ("Invalid permission symbol 'R' at 0 position.",
              xrbtest::messageOf([] { TarArchiveMeta({line("-Rw-r--r--", "f")}); }));

    // The text has four digits and drops the special bits, so 07644 prints as "0644".
    EXPECT_EQ("0755", FormatPermissionOctal(0755));
    EXPECT_EQ("0644", FormatPermissionOctal(07644));
    EXPECT_EQ("0000", FormatPermissionOctal(0));
}

TEST(TarListing, SizeBeyondSixtyFourBitsFailsTheListing)
{
    // The size is INT64_MAX + 1. The line has the shape of a member, so it is not skipped like a
    // message from tar: the constructor throws and no entries are available at all.
    EXPECT_THROW(TarArchiveMeta({"-rw-r--r-- root/root 9223372036854775808 2014-03-01 10:20 huge"}), std::exception);
}

// A hard link line changes two entries: its own, and the earlier one it names.
TEST(TarListing, HardLinkAndItsTargetNameEachOther)
{
    TarArchiveMeta meta({
        "-rw-r--r-- root/root 1024 2014-03-01 10:20 dump/a.xml",
        "hrw-r--r-- root/root 0 2014-03-02 11:00 dump/b link to dump/a.xml",
        "hrw-r--r-- root/root 0 2014-03-02 11:00 dump/c link to missing",
    });
    const std::vector<ArcEntryPtr>& entries = meta.GetEntries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("dump/a.xml", entries[0]->name);
    // This line began with '-', so on its own it parses as kind 0. The link line after it turns it
    // into a hard link pointing back at "dump/b", while its size, date and mode stay as listed.
    EXPECT_EQ(ArcEntry::HardLink, entries[0]->kind);
    EXPECT_EQ("dump/b", entries[0]->linkTarget);
    EXPECT_EQ(1024, entries[0]->size);
    EXPECT_EQ("2014-03-01 10:20", entries[0]->date);
    EXPECT_EQ(0644, entries[0]->mode);
    EXPECT_EQ("dump/a.xml", entries[1]->linkTarget);
    EXPECT_EQ(0, entries[1]->size);
    // With no such member in the listing, the link keeps the target name it was given.
    EXPECT_EQ("missing", entries[2]->linkTarget);
}

// The prefix is compared as plain text, not by path component, so "data2" goes under "data"
// although neither is a directory.
TEST(TarListing, TreeByPlainPrefix)
{
    TarArchiveMeta meta({
        "drwxr-xr-x admin/users 0 2014-03-01 10:20 dump/",
        "tar: some other output",
        "-rw-r--r-- root/root 1 2014-03-01 10:20 dump/a.xml",
        "-rw-r--r-- root/root 1 2014-03-01 10:20 data",
        "-rw-r--r-- root/root 1 2014-03-01 10:20 data2",
        "drwxr-xr-x root/root 0 2014-03-01 10:20 dump/sub/",
        "-rw-r--r-- root/root 1 2014-03-01 10:20 dump/sub/f",
        "-rw-r--r-- root/root 1 2014-03-01 10:20 dump/a.xml",
    });
    // Eight lines give seven entries, because the message from tar is dropped. The repeated
    // "dump/a.xml" keeps an entry of its own.
    EXPECT_EQ(7u, meta.GetEntries().size());
    // A repeated name becomes the child of its first occurrence.
    EXPECT_EQ("dump/[dump/a.xml[dump/a.xml ] dump/sub/[dump/sub/f ] ] data[data2 ] ", shape(meta.GetTree()));
}

TEST(TarListing, TreeMatchesTheLiteralPlacingRule)
{
    // Short names over a small alphabet make plain prefixes, repeats and
    // members listed before their directories frequent.
    const char alphabet[] = {'a', 'b', '/'};
    // The fixed seed gives the same listings on each run, so the round number in a failure message
    // is enough to reproduce it.
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> lines;
        LiteralTree literal;
        // Each round has 1 to 40 names of 1 to 5 characters. Longer names or a larger alphabet
        // would make shared prefixes rare and the comparison weak.
        const int count = 1 + random() % 40;
        for (int i = 0; i < count; ++i) {
            std::string name(1 + random() % 5, 'a');
            for (char& c : name)
                c = alphabet[random() % 3];
            lines.push_back(line("-rw-r--r--", name));
        }
        TarArchiveMeta meta(lines);
        // The model takes the parsed entries instead of parsing the lines again, so a mismatch
        // points to the tree building.
        for (const ArcEntryPtr& entry : meta.GetEntries())
            literal.add(entry);
        ASSERT_EQ(shape(literal), shape(meta.GetTree())) << "round " << round;
    }
}

// One call per level in building, expanding or destroying the tree could exhaust the stack at this
// depth. The test therefore does not call shape(), which recurses.
TEST(TarListing, DeepTreesNeedNoDeepStack)
{
    // Every copy of a repeated name is the child of the one before: a tree
    // as deep as the listing is long.
    std::vector<std::string> lines(200000, line("-rw-r--r--", "same"));
    // These outlive the block below, whose end destroys the tree inside the test before the
    // results are checked.
    std::vector<std::string> selected, excluded;
    {
        TarArchiveMeta meta(lines);
        meta.ExpandSelection({"same"}, selected, excluded);
    }
    EXPECT_EQ(std::vector<std::string>{"same"}, selected);
    // The single name selects one copy; the remaining 199999 come back as excluded.
    EXPECT_EQ(199999u, excluded.size());
}

// Selecting a node covers its whole subtree, so a named node below another named one is dropped
// from the selection, and descendants that were not named are listed as excluded.
TEST(TarListing, ExpandSelection)
{
    TarArchiveMeta meta({
        line("drwxr-xr-x", "d/"),
        line("-rw-r--r--", "d/f"),
        line("-rw-r--r--", "d/g"),
        line("drwxr-xr-x", "e/"),
        line("drwxr-xr-x", "e/s/"),
        line("-rw-r--r--", "e/s/x"),
        line("-rw-r--r--", "e/t"),
    });
    // Both vectors are input and output: results are appended to what they hold. Names already in
    // selectedIn are candidates too. In the fourth row the candidates are "d/g" and "e/s/x", and
    // appending them to the existing "d/g" gives "d/g" twice. In the third, "e/s/" is a candidate
    // twice and excludedIn removes one of them.
    struct Row {
        std::vector<std::string> names, selectedIn, excludedIn, selected, excluded;
    } rows[] = {
        {{"d/", "d/f"}, {}, {}, {"d/"}, {"d/g"}},
        // the deeper node goes whatever the order; unknown names drop out
        {{"e/s/x", "nothing", "e/"}, {}, {}, {"e/"}, {"e/s/", "e/t"}},
        // an excluded name takes one occurrence off the candidates
        {{"d/", "e/s/"}, {"e/s/"}, {"e/s/"}, {"e/s/", "d/", "e/s/"}, {"e/s/", "d/f", "d/g", "e/s/x"}},
        {{"e/s/x"}, {"d/g"}, {}, {"d/g", "d/g", "e/s/x"}, {}},
        {{}, {}, {}, {}, {}},
    };
    for (const Row& row : rows) {
        // The call changes its arguments, so each row works on copies.
        std::vector<std::string> selected = row.selectedIn, excluded = row.excludedIn;
        meta.ExpandSelection(row.names, selected, excluded);
        EXPECT_EQ(row.selected, selected);
        EXPECT_EQ(row.excluded, excluded);
    }
    // One meta serves all the rows, so this also shows that expanding leaves the entry list in
    // listing order.
    EXPECT_EQ((std::vector<std::string>{"d/", "d/f", "d/g", "e/", "e/s/", "e/s/x", "e/t"}), names(meta.GetEntries()));
}
