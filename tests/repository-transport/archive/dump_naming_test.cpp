/*
 * Checks how dump file names and paths are taken apart and put together: stamps, labels, prefixes,
 * object levels, content directories and volume numbers. The pure string functions run over tables
 * of rows, and two of them are also compared with a regular expression over several hundred
 * thousand generated names. The functions that look at storage run on files in a scratch
 * directory, partly through a local transport rooted there. Errors are checked by code and full
 * message text, and log lines after the calls that write them, so changing a wording in the naming
 * code breaks tests here.
 */
#include "repository-transport/archive/dump_naming.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "repository-transport/transport/local_transport.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstdlib>
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orlax;

namespace {

// Googletest builds a new fixture object for each test, so the capture is in place before the test
// body starts. Tests that check log lines use this fixture instead of the plain DumpNaming suite.
class DumpNamingWithLog : public ::testing::Test {
protected:
    xrbtest::CapturedLog log;
};

// Runs fn and returns the RepositoryException it raises.
template <class Fn>
RepositoryException expectRepositoryError(Fn fn)
{
    // The exception is returned by value so that the caller can look at its code and text after
    // the handler has ended. An exception of another type is not caught here and fails the test.
    try {
        fn();
    } catch (const RepositoryException& e) {
        return e;
    }
    // ADD_FAILURE records the failure and goes on; FAIL would not compile here, because it returns
    // without a value. The code -1 returned next equals none of the codes the tests expect.
    ADD_FAILURE() << "no RepositoryException";
    return RepositoryException(-1, XRB_WHERE);
}

// ASSERT_EQ leaves only this function, which is why it returns void: after a failed command the
// calling test is marked as failed but still runs on.
void run(const std::string& command)
{
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

} // namespace

TEST(DumpNaming, ParseDumpTimestamps)
{
    // The last one or two groups of exactly ten digits before the end or a single extension count.
    // With three groups, "a_1111111111_2222222222_3333333333.xml" gives the second and third. When
    // only one is there, stamp2 is emptied; when none is, because of nine or eleven digits or a
    // double extension, neither output is touched.
    struct Row {
        std::string name, stamp1, stamp2;
    } rows[] = {
        {"c1_info_1201011230_1201021230.xml", "1201011230", "1201021230"},
        {"c1_1201011230.tar12", "1201011230", ""},
        {"c1_web_1201011230", "1201011230", ""},
        {"a_1111111111_2222222222_3333333333.xml", "2222222222", "3333333333"},
        // nothing found: the outputs keep what they held
        {"c1_1201011230.tar.gz", "old", "old"},
        {"c1_123456789.xml", "old", "old"},
        {"c1_12010112301.xml", "old", "old"},
        {"c1_1201011230.xml\nx", "old", "old"},
    };
    for (const Row& row : rows) {
        // The outputs start with a text no row yields as a stamp, which tells an output that was
        // cleared from one that was left alone.
        std::string stamp1 = "old", stamp2 = "old";
        ParseDumpTimestamps(row.name, stamp1, stamp2);
        EXPECT_EQ(row.stamp1, stamp1) << row.name;
        EXPECT_EQ(row.stamp2, stamp2) << row.name;
    }
}

// The stamps are found without a pattern search (every file of a listing is
// looked at): they are the ones the naming rule's pattern finds, for names of
// every shape, as the stamps, the label and the name before them.
TEST(DumpNaming, StampsAreThoseTheRulesPatternFinds)
{
    // Boost by default lets $ match before an embedded newline; no_mod_m turns that off. Without
    // it the pattern would find a stamp in "c1_1201011230.xml\nx", which the table above expects
    // to be rejected.
    const boost::regex rule(R"(_(\d{10})(?:_(\d{10}))?(?:\.[a-zA-Z0-9]+)?$)",
                            boost::regex::perl | boost::regex::no_mod_m);
    // Stamps, their parts and their neighbours, and the characters next to
    // digits and letters in the character table.
    const std::string pieces[] = {"_",    ".",      "1201011230", "120101123", "0", "x",  "Z",   ".tgz",
                                  ".tar12", "-",    "\n",         "/",         ":", "@",  "[",   "`",
                                  "{",    "\xc3\xa9", "_1201021230", "12010112:0"};
    // The fixed seed gives the same names in each run, so a failure can be repeated. Each name
    // joins zero to six pieces, which includes the empty name.
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        std::string name;
        for (unsigned parts = random() % 7; parts > 0; --parts)
            name += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // GetDumpBaseName below gets the whole name and has to drop the directories itself; the
        // other functions get this part after the last slash.
        const std::string file = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        boost::smatch m;
        const bool found = boost::regex_search(file, m, rule);
        std::string stamp1 = "kept", stamp2 = "kept";
        ParseDumpTimestamps(file, stamp1, stamp2);
        // The expected label is both stamps joined by an underscore, or the single one. It is
        // empty when the pattern finds nothing, so a name without stamps must equal the empty
        // label.
        const std::string label = !found ? "" : m[2].matched ? m.str(1) + "_" + m.str(2) : m.str(1);
        ASSERT_EQ(found ? m.str(1) : "kept", stamp1) << name;
        // With one stamp the second group did not take part in the match and reads as an empty
        // string, so stamp2 must be cleared, not kept.
        ASSERT_EQ(found ? m.str(2) : "kept", stamp2) << name;
        ASSERT_TRUE(DumpLabelEquals(file, label)) << name;
        // Besides its own label, each name is tried with one fixed label, which must be refused
        // unless it is exactly what the pattern found.
        ASSERT_EQ(label == "1201011230", DumpLabelEquals(file, "1201011230")) << name;
        // The match begins at the underscore before the first stamp, so its position is the length
        // of the base name: 1 for "x_1201011230.tgz", giving "x". Without stamps the whole file
        // name is the base name.
        ASSERT_EQ(found ? file.substr(0, static_cast<size_t>(m.position(size_t(0)))) : file, GetDumpBaseName(name))
            << name;
    }
}

TEST(DumpNaming, PrefixesAndLabels)
{
    // The prefix ends at the first underscore after the last slash: the underscore in the
    // directory "x_y" does not count, and a name without any is its own prefix.
    EXPECT_EQ("c1", GetDumpPrefix("/d/x_y/c1_info_1201011230.xml"));
    EXPECT_EQ("noprefix.xml", GetDumpPrefix("d/noprefix.xml"));
    EXPECT_TRUE(HasDumpPrefix("anything", ""));
    EXPECT_TRUE(HasDumpPrefix("c1_info_1201011230.xml", "c1"));
    // A prefix has to be followed by an underscore, otherwise "c1" would also claim the dumps of
    // "c10".
    EXPECT_FALSE(HasDumpPrefix("c10_info_1201011230.xml", "c1"));

    // The whole name before the stamps tells one object's packed dumps from
    // another's with the same prefix and stamps.
    EXPECT_EQ("backup_d1.com", GetDumpBaseName("dir/backup_d1.com_1201011230_1201021230.tar12"));
    // The base name keeps what stands between prefix and stamps, here "_x", while GetDumpPrefix
    // would stop at "backup".
    EXPECT_EQ("backup_d1.com_x", GetDumpBaseName("backup_d1.com_x_1201011230.tgz"));
    EXPECT_EQ("c1_info", GetDumpBaseName("clients/c1/c1_info_1201011230.xml"));
    EXPECT_EQ("no-stamps.tar", GetDumpBaseName("d/no-stamps.tar"));

    EXPECT_TRUE(DumpLabelEquals("c1_info_1201011230_1201021230.xml", "1201011230_1201021230"));
    EXPECT_TRUE(DumpLabelEquals("c1_info_1201011230.xml", "1201011230"));
    // The label has to cover both stamps: an increment is not found by the stamp of the full dump
    // it builds on.
    EXPECT_FALSE(DumpLabelEquals("c1_info_1201011230_1201021230.xml", "1201011230"));
    EXPECT_TRUE(DumpLabelEquals("no-stamps.xml", ""));
    // The label must be the stamps the rule finds, not merely stand in the name.
    for (const char* name : {"backup_x_1201011230_1201021230.tgz", "backup_1201011230x.tgz", "1201011230.tgz",
                             "backup_x1201011230.tgz", "backup_1201011230.tar.gz", "backup_.1201011230.tgz"})
        EXPECT_FALSE(DumpLabelEquals(name, "1201011230")) << name;
    EXPECT_FALSE(DumpLabelEquals("backup_x_1201011230_1201021230.tgz", "1201021230"));
    // The earlier stamp is followed by "_x_", so only the one at the end is the label.
    EXPECT_TRUE(DumpLabelEquals("backup_1201011230_x_1201011230.tgz", "1201011230"));
    // The first ten digits have no underscore before them and so are no stamp; the label is the
    // second group alone.
    EXPECT_TRUE(DumpLabelEquals("1201011230_1201011230", "1201011230"));
    EXPECT_TRUE(HasDumpPrefix("backup_x", "backup"));
    EXPECT_TRUE(HasDumpPrefix("x", ""));
    EXPECT_FALSE(HasDumpPrefix("backup", "backup"));
    EXPECT_FALSE(HasDumpPrefix("backupx_1", "backup"));

    // The label is what follows the last "info_" up to ".xml", so an object whose own name
    // contains "info_" still works. An empty remainder, as in "c1_info_.xml", gives an empty label
    // and no error.
    EXPECT_EQ("1201011230", GetInfoXmlsLabel("/d/info_x_info_1201011230.xml"));
    EXPECT_EQ("1201011230_1201021230", GetInfoXmlsLabel("c1_info_1201011230_1201021230.xml"));
    EXPECT_EQ("", GetInfoXmlsLabel("c1_info_.xml"));

    // The messages quote the file name without its directory.
    RepositoryException notXml = expectRepositoryError([] { GetInfoXmlsLabel("/d/c1_info_1201011230.tar"); });
    EXPECT_EQ(2, notXml.code);
    EXPECT_STREQ("Repository error: file name 'c1_info_1201011230.tar' not ends with '.xml'", notXml.what());
    RepositoryException noInfo = expectRepositoryError([] { GetInfoXmlsLabel("/d/c1_1201011230.xml"); });
    EXPECT_EQ(2, noInfo.code);
    EXPECT_STREQ("Repository error: file name 'c1_1201011230.xml' not contains 'info_'", noInfo.what());
}

TEST(DumpNaming, IsArchiveName)
{
    // Only the last extension decides, and it need only begin with a known one in lower case:
    // "a.tarball" is accepted, while "a.tar.gz" ends in "gz" and is refused.
    struct Row {
        std::string name;
        bool archive;
    } rows[] = {
        {"a.tar", true}, {"a.tgz3", true},   {"a.zip", true},  {"a.b.tar12", true}, {"a.tarball", true},
        {"a", false},    {"a.", false},      {"a.gz", false},  {"a.tar.gz", false}, {"a.TAR", false},
        {"a.xtar", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.archive, IsArchiveName(row.name)) << row.name;
}

TEST_F(DumpNamingWithLog, IsFtpDumpName)
{
    // At least one character must come before the underscore of the stamp: "__1201011230.tar"
    // passes with "_" as its name, "_1201011230.tar" does not. The row beginning with a zero byte
    // passes its length, 17, because a string built from the bare literal would be empty.
    struct Row {
        std::string name;
        bool dump;
    } rows[] = {
        {"Domain.Com_1201011230_1201021230.TGZ17", true},
        {"a_b_1201011230.tar", true},
        {"c1_1201011230.tgz", true},
        {"c1_1201011230.Tar0010", true},
        {"x_1201011230.tGz", true},
        {"__1201011230.tar", true},
        {std::string("\0\n_1201011230.tar", 17), true},
        {"_1201011230.tar", false},
        {"a_1201011230.zip", false},
        {"a_1201011230.tar.part", false},
        {"a_120101123.tar", false},
        {"a1201011230.tar", false},
        {"a_1201011230.tar\n", false},
        {"a_1201011230.taz", false},
        {"a_1201011230.tgr", false},
        {"a_1201011230tar", false},
        {"a_1201011230.ta", false},
        {"a_12010112300.tar", false},
        {"a-1201011230.tar", false},
        {"a_12010x1230.tar", false},
        {"a_1201011230.tar1x", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.dump, IsFtpDumpName(row.name)) << row.name;
    EXPECT_TRUE(log.has("Matching name 'a_b_1201011230.tar' to ftp dumps naming rule."));
}

// The rule is read by hand (every entry of a storage listing is looked at):
// it accepts exactly what the rule's pattern accepts, for names of every
// shape around its parts.
TEST(DumpNaming, FtpDumpNamesAreThoseTheRulesPatternAccepts)
{
    // The optional groups do not widen the rule, since the leading .+ can take their text too.
    // What remains is any text, an underscore, ten digits, a dot, tar or tgz in either case, and
    // optional digits.
    const boost::regex rule(R"(^(?:.+)(?:_.+)?(?:_\d{10})?_\d{10}\.(?:tar|tgz)\d*$)",
                            boost::regex::perl | boost::regex::no_mod_m | boost::regex::icase);
    const std::string pieces[] = {"_", ".",   "1201011230", "120101123", "0",      "7",    "x",  "TaR", "tgz",
                                  "t", "ar",  "gZ",         ".tar",      ".TGZ12", "\n",   "/",  ":",   "\xc3\xa9",
                                  "/", "_12", "1201021230", "12010112:0", "\xd9\xa3", ".tar1"};
    std::mt19937 random(11);
    for (int i = 0; i < 300000; ++i) {
        std::string name;
        for (unsigned parts = random() % 8; parts > 0; --parts)
            name += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // regex_match must cover the whole name, unlike the regex_search used for the stamps.
        ASSERT_EQ(boost::regex_match(name, rule), IsFtpDumpName(name)) << name;
    }
}

TEST(DumpNaming, SplitDumpPath)
{
    // For a dump file the path is cut before the outermost clients, resellers or domains level,
    // and the directory keeps its separator, so directory plus name gives the path again. Both
    // kinds of slash are accepted and stay as written, doubled ones included.
    struct Row {
        std::string path, dir, name;
    } rows[] = {
        {"/d/clients/c1/c1_info_1201011230.xml", "/d/", "clients/c1/c1_info_1201011230.xml"},
        {"/d/resellers/r1/clients/c1/domains/x.com/x.com_info_1201011230.xml", "/d/",
         "resellers/r1/clients/c1/domains/x.com/x.com_info_1201011230.xml"},
        {"d\\domains\\\\x.com\\x_1201011230.tgz", "d\\", "domains\\\\x.com\\x_1201011230.tgz"},
        {"/d/s_info_1201011230.xml", "/d/", "s_info_1201011230.xml"},
        {"s_1201011230.tar", "", "s_1201011230.tar"},
        // no dump file name: cut at the last separator, which is dropped
        {"/d/clients/c1/x.tar1", "/d/clients/c1", "x.tar1"},
        {"a\\b", "a", "b"},
        {"plain", "", "plain"},
        // the name at the end is cut off, not an earlier copy of its text
        {"/d/ab.xml/b.xml", "/d/ab.xml/", "b.xml"},
        // a storage directory merely ending in "clients" is no clients level
        {"/srv/oldclients/2020/a_1201011230.tar", "/srv/oldclients/2020/", "a_1201011230.tar"},
    };
    for (const Row& row : rows) {
        // Starting from "x" shows that an empty directory part is really written, as for
        // "s_1201011230.tar".
        std::string dir = "x", name = "x";
        SplitDumpPath(row.path, dir, name);
        EXPECT_EQ(row.dir, dir) << row.path;
        EXPECT_EQ(row.name, name) << row.path;
    }
}

TEST(DumpNaming, ObjectLevelsOfDescriptorPaths)
{
    // The parent is the directory right above the file, and the type comes from the one above
    // that. Only a whole directory name counts, so "myclients" gives no type directory and the
    // object falls back to "server", though its parent is still reported.
    struct Row {
        std::string path, parent, typeDir, type;
    } rows[] = {
        {"/d/clients/c1/c1_info_1201011230.xml", "c1", "clients", "client"},
        {"/d/resellers/r1/r1_info_1201011230.xml", "r1", "resellers", "reseller"},
        {"/d/clients/c1/domains/d1/d1_info_1201011230.xml", "d1", "domains", "domain"},
        {"d\\domains\\d1\\d1_info_1201011230.xml", "d1", "domains", "domain"},
        {"/d/s_info_1201011230.xml", "d", "", "server"},
        {"s_info_1201011230.xml", "", "", "server"},
        {"/srv/myclients/c1/c1_info_1201011230.xml", "c1", "", "server"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.parent, GetInfoXmlParentDir(row.path)) << row.path;
        EXPECT_EQ(row.typeDir, GetObjectTypeDir(row.path)) << row.path;
        EXPECT_EQ(row.type, GetDumpObjectType(row.path)) << row.path;
    }
}

TEST(DumpNaming, GetDiscoveredPath)
{
    // The .discovered level goes between directory and file name, and ".xml" is dropped only at
    // the very end, so "a.xml.bak" stays whole.
    struct Row {
        std::string path, discovered;
    } rows[] = {
        {"/d/clients/c1/c1_info_1201011230.xml", "/d/clients/c1/.discovered/c1_info_1201011230"},
        {"x.xml", ".discovered/x"},
        {"/x.xml", "/.discovered/x"},
        {"d/c1_info_1201011230", "d/.discovered/c1_info_1201011230"},
        {"d/a.xml.bak", "d/.discovered/a.xml.bak"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.discovered, GetDiscoveredPath(row.path)) << row.path;
}

TEST_F(DumpNamingWithLog, GetContentDirPath)
{
    // The content part is the text between prefix and stamps: "c1_mail_x_1201011230" gives
    // "cid_mail_x". Prefix and first stamp must agree between dump and descriptor, but the second
    // may differ, as 1201051230 and 1201031230 do in the first row. A directory in the
    // descriptor's name is ignored, and backslashes in the result become slashes.
    struct Row {
        std::string dir, dumpName, infoName, result;
    } rows[] = {
        {"d", "c1_web_1201011230_1201051230", "c1_info_1201011230_1201031230.xml",
         "d/.discovered/c1_info_1201011230_1201031230/cid_web"},
        {"", "c1_mail_x_1201011230", "c1_info_1201011230.xml", ".discovered/c1_info_1201011230/cid_mail_x"},
        {"d\\e", "c1_web_1201011230", "other/c1_info_1201011230.xml", "d/e/.discovered/c1_info_1201011230/cid_web"},
        // names that do not fit give nothing
        {"d", "c1_1201011230", "c1_info_1201011230.xml", ""},
        {"d", "c1__1201011230", "c1_info_1201011230.xml", ""},
        {"d", "c1_web", "c1_info_1201011230.xml", ""},
        {"d", "c1_web_1201011230", "c1_info_1301011230.xml", ""},
        {"d", "c2_web_1201011230", "c1_info_1201011230.xml", ""},
        {"d", "c1", "c1_info_1201011230.xml", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.result, GetContentDirPath(row.dir, row.dumpName, row.infoName)) << row.dumpName;
    EXPECT_TRUE(log.has("Dump name 'c1_1201011230' has no content part"));
}

TEST_F(DumpNamingWithLog, FindLastIncremental)
{
    // The current increment is stamped 1201051230. Of the list below, 1201021230 and 1201031230
    // are earlier, 1201051230 is the dump itself and 1201061230 is later, so 1201031230 is
    // expected. The full dump is the answer when no earlier increment is offered.
    const std::string current = "c1_web_1201011230_1201051230";
    const std::vector<std::string> all = {
        "c1_info_1201011230.xml",
        "c1_info_1201011230_1201021230.xml",
        "c1_info_1201011230_1201031230.xml",
        "c1_info_1201011230_1201061230.xml",
        "c1_info_1201011230_1201051230.xml",
    };
    struct Row {
        std::string current;
        std::vector<std::string> candidates;
        std::string result;
    } rows[] = {
        {current, all, "d/.discovered/c1_info_1201011230_1201031230/cid_web"},
        {current, {all[0]}, "d/.discovered/c1_info_1201011230/cid_web"},
        // another full dump's increments and a later increment do not count
        {current, {"c1_info_1101011230_1201041230.xml", all[3], all[4]}, ""},
        // a stray file that carries no stamps is skipped, not fatal
        {current, {"c1_info_1201011230_1201021230.xml.bak", all[1]},
         "d/.discovered/c1_info_1201011230_1201021230/cid_web"},
        // the full dump is not an increment
        {"c1_web_1201011230", all, ""},
        {"c1_web", all, ""},
        // another object whose prefix begins with the current one counts not
        {current, {"c1x_info_1201011230_1201021230.xml"}, ""},
        {current, {all[1], "c10_info_1201011230_1201041230.xml", all[2], "c1x_info_1201011230_1201041230.xml"},
         "d/.discovered/c1_info_1201011230_1201031230/cid_web"},
        {current, {"c10_info_1201011230_1201041230.xml", all[0]}, "d/.discovered/c1_info_1201011230/cid_web"},
        // a dump name without a content part gives no content path
        {"c1_1201011230_1201051230", all, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.result, FindLastIncremental("d", row.current, row.candidates)) << row.candidates.size();
    // A current dump with a single stamp is a full one; the search gives an empty path and says so
    // in the log instead of raising.
    EXPECT_TRUE(log.has("Unable to find last incremental backup, because of current backup has no version mark in "
                        "the file name c1_web_1201011230"));
    EXPECT_TRUE(log.has("Unable to find last incremental backup for 'c1_1201011230_1201051230', full backup "
                        "will be performed instead"));
}

TEST(DumpNaming, GetRelativePath)
{
    // Both kinds of slash are equal, and repeated, leading and trailing ones do not matter. The
    // result is joined with forward slashes and is empty when path and base are the same
    // directory.
    struct Row {
        std::string base, path, relative;
    } rows[] = {
        {"/d//a/", "\\d\\a\\b\\c", "b/c"},
        {"/d/a", "/d/a/", ""},
        {"/d/a", "/d/a//b", "b"},
        {"", "/d/a", "d/a"},
        {"/", "/d/a", "d/a"},
        {"d", "d\\x.xml", "x.xml"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.relative, GetRelativePath(row.base, row.path)) << row.base << " " << row.path;

    // Whole path components are compared, so "/d/ab/c" does not lie below "/d/a" although the text
    // begins alike. A path above the base is refused too.
    struct Bad {
        std::string base, path;
    } bad[] = {{"/d/a", "/e/a/b"}, {"/d/a", "/d/ab/c"}, {"/d/a/b", "/d/a"}};
    for (const Bad& row : bad) {
        RepositoryException e = expectRepositoryError([&] { GetRelativePath(row.base, row.path); });
        EXPECT_EQ(0, e.code);
        EXPECT_EQ("Repository error: Unable to make relative path from " + row.base + " to " + row.path,
                  std::string(e.what()));
    }
}

TEST_F(DumpNamingWithLog, CreateDirectories)
{
    xrbtest::ScratchDir scratch;
    // Missing parents are created as well, and the repeated call below shows that an existing
    // directory counts as success.
    EXPECT_TRUE(CreateDirectories(scratch / "a/b"));
    EXPECT_TRUE(boost::filesystem::is_directory(scratch / "a/b"));
    EXPECT_TRUE(CreateDirectories(scratch / "a/b"));

    // A regular file stands where a directory is needed. That comes back as false with a log line,
    // not as an exception.
    scratch.write("file", "x");
    EXPECT_FALSE(CreateDirectories(scratch / "file/c"));
    EXPECT_TRUE(log.has("Error: "));
}

TEST_F(DumpNamingWithLog, IsGzippedOnRealFiles)
{
    xrbtest::ScratchDir scratch;
    scratch.write("in/member.txt", "some content\n");
    // The slash binds tighter than the plus, so each scratch path is built first and then joined
    // into the command.
    run("tar -cf '" + scratch / "a.tar" + "' -C '" + scratch / "in" + "' member.txt");
    run("gzip -c '" + scratch / "a.tar" + "' > '" + scratch / "a.tgz" + "'");
    scratch.write("empty", "");
    // 600 bytes are more than one 512-byte tar block, so this file is refused for its content and
    // not for being short.
    scratch.write("text", std::string(600, 'x'));

    EXPECT_TRUE(IsGzipped(scratch / "a.tgz"));
    EXPECT_FALSE(IsGzipped(scratch / "a.tar"));
    EXPECT_TRUE(log.has("Check file " + scratch / "a.tar" + " is gzipped"));
    EXPECT_TRUE(log.has("File is gzipped"));
    EXPECT_TRUE(log.has("File is not gzipped"));

    // A missing file raises the same code and text as one of the wrong format, so callers cannot
    // tell the two apart.
    for (const char* name : {"empty", "text", "missing"}) {
        RepositoryException e = expectRepositoryError([&] { IsGzipped(scratch / name); });
        EXPECT_EQ(2, e.code) << name;
        EXPECT_STREQ("Repository error: File has wrong format", e.what()) << name;
    }

    // The probes rewind a stream that was read to its end.
    std::istringstream gzip(std::string("\x1f\x8b rest", 7));
    // Reading through the iterators leaves the stream's position at the end. A probe that started
    // from there would not see the two gzip magic bytes 1f 8b.
    std::string all((std::istreambuf_iterator<char>(gzip)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(IsGzipStream(gzip));
    // Two bytes are too few for a tar header; the probe answers false and does not raise.
    std::istringstream shortStream("ab");
    EXPECT_FALSE(IsTarStream(shortStream));
}

TEST_F(DumpNamingWithLog, ParseVolumeNumber)
{
    // The bare archive name is volume 0, and leading zeros are allowed, so "x.tar007" is 7. The
    // largest number is 4294967295, the top of 32 bits; one more is refused instead of wrapping to
    // 0.
    struct Row {
        std::string archive, entry;
        bool ok;
        unsigned int number;
    } rows[] = {
        {"x.tar", "x.tar007", true, 7},
        {"x.tar", "x.tar", true, 0},
        {"x.tar", "x.tar12", true, 12},
        {"x.tar", "x.tar4294967295", true, 4294967295u},
        {"x.tar", "x.tar1a", false, 99},
        {"x.tar", "x.tarball", false, 99},
        {"x.tar", "y.tar1", false, 99},
        {"x.tar", "x.ta", false, 99},
        // a number beyond 32 bits is a stray file, not a volume
        {"x.tar", "x.tar4294967296", false, 99},
        {"x.tar", "x.tar99999999999", false, 99},
    };
    for (const Row& row : rows) {
        // 99 is no row's volume number, so finding it again shows that a refused name leaves the
        // output alone.
        unsigned int number = 99;
        EXPECT_EQ(row.ok, ParseVolumeNumber(row.archive, row.entry, number)) << row.entry;
        EXPECT_EQ(row.number, number) << row.entry;
    }
    EXPECT_TRUE(log.has("Skipping 'x.tar99999999999'"));
}

TEST_F(DumpNamingWithLog, GetFilePartsListsVolumesInOrder)
{
    xrbtest::ScratchDir scratch;
    // The files are written out of order, and sorted as text "x.tar10" would come before "x.tar2".
    // Joining volumes in that order would damage the archive, so the numeric order is checked.
    for (const char* name : {"x.tar2", "x.tar", "x.tar10", "x.tar1", "x.tarball", "y.tar1", "x.tar99999999999"})
        scratch.write(std::string("dir/") + name, "v");
    scratch.write("top.tgz", "v");
    tRepositoryLocal transport(scratch.path());

    std::vector<std::string> parts;
    GetFileParts(transport, "dir/x.tar", parts);
    EXPECT_EQ((std::vector<std::string>{"dir/x.tar", "dir/x.tar1", "dir/x.tar2", "dir/x.tar10"}), parts);
    EXPECT_TRUE(log.has("Skipping 'x.tar99999999999'"));

    // The output is appended to; an archive at the root has an empty directory part.
    GetFileParts(transport, "top.tgz", parts);
    EXPECT_EQ(5u, parts.size());
    EXPECT_EQ("top.tgz", parts.back());

    // An archive without a single volume raises code 1 instead of giving an empty list; a path
    // that ends in a slash has no file name and raises code 0.
    RepositoryException missing = expectRepositoryError([&] { GetFileParts(transport, "dir/z.tar", parts); });
    EXPECT_EQ(1, missing.code);
    EXPECT_STREQ("Repository error: file 'dir/z.tar' does not exists", missing.what());
    RepositoryException noName = expectRepositoryError([&] { GetFileParts(transport, "dir/", parts); });
    EXPECT_EQ(0, noName.code);
    EXPECT_STREQ("Repository error: name of exporting file is empty", noName.what());
}

TEST_F(DumpNamingWithLog, FindInfoXmlByLabel)
{
    xrbtest::ScratchDir scratch;
    scratch.write("clients/c1/c1_info_1201011230.xml", "<x/>");
    scratch.write("clients/c1/c1_info_1201011230_1201021230.xml", "<x/>");
    scratch.write("clients/c1/.discovered/c1_info_1301011230.xml", "<x/>");
    boost::filesystem::create_directories(scratch / "clients/c1/c1_info_1401011230.xml");
    tRepositoryLocal transport(scratch.path());

    EXPECT_TRUE(FindInfoXmlByLabel(transport, "clients/c1", "c1", "1201011230"));
    // An empty prefix accepts a descriptor of any object in the directory; the label must still
    // fit as a whole.
    EXPECT_TRUE(FindInfoXmlByLabel(transport, "clients/c1", "", "1201011230_1201021230"));
    EXPECT_FALSE(FindInfoXmlByLabel(transport, "clients/c1", "c2", "1201011230"));
    // This stamp occurs only below .discovered, so the search must not go down into
    // subdirectories.
    EXPECT_FALSE(FindInfoXmlByLabel(transport, "clients/c1", "c1", "1301011230"));
    // a directory carrying a descriptor's name is no descriptor
    EXPECT_FALSE(FindInfoXmlByLabel(transport, "clients/c1", "c1", "1401011230"));
    EXPECT_TRUE(log.has("Check info xml by label 1201011230 in dir clients/c1"));
    // an unreadable directory is logged and simply holds nothing
    EXPECT_FALSE(FindInfoXmlByLabel(transport, "clients/none", "c1", "1201011230"));
}

TEST(DumpNaming, TarProgramFollowsSysroot)
{
    // The environment belongs to the whole process, so the old value is put back at the end. It is
    // copied because setenv and unsetenv may invalidate the pointer from getenv.
    const char* old = getenv("XRB_SYSROOT");
    const std::string saved = old ? old : "";
    unsetenv("XRB_SYSROOT");
    EXPECT_EQ("/usr/lib64/orlax-9.0/hv-tar", GetTarProgramPath());
    setenv("XRB_SYSROOT", "/tmp/root", 1);
    // The second answer differs within one process, so the path must not be remembered from the
    // first call.
    EXPECT_EQ("/tmp/root/usr/lib64/orlax-9.0/hv-tar", GetTarProgramPath());
    // An unset variable is unset again and not set to an empty text. The checks above are EXPECT,
    // so a failure does not skip this.
    if (old)
        setenv("XRB_SYSROOT", saved.c_str(), 1);
    else
        unsetenv("XRB_SYSROOT");
    EXPECT_STREQ(".discovered", kDiscoveredDirName);
}

TEST(DumpNaming, IsBackupStatusOk)
{
    const ValidationResult ok(BackupStatus::OK, {}, "");
    const ValidationResult partial(BackupStatus::PARTIAL, {"a"}, "m");
    EXPECT_TRUE(IsBackupStatusOk({ok}));
    EXPECT_TRUE(IsBackupStatusOk({ok, ok}));
    // An empty list of results is not OK, and one partial result spoils the whole list.
    EXPECT_FALSE(IsBackupStatusOk({}));
    EXPECT_FALSE(IsBackupStatusOk({ok, partial}));
    // A newly made BackupInfo counts as OK although an empty list does not, so its results must
    // not start out empty.
    EXPECT_TRUE(IsBackupStatusOk(BackupInfo().validationResults));
}
