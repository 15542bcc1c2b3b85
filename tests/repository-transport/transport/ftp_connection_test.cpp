// LIST parsing and URL handling of the FTP connection, and its trace.
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/ftp_list_lines.h"
#include "tests/support/ftp_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace orlax;

namespace {

struct ListCase {
    const char* line;
    bool accepted;
    const char* name;
    int64_t size;
    bool isDir;
    const char* date;
};

} // namespace

TEST(FtpListParsing, LinesOfUnixAndWindowsServers)
{
    const ListCase cases[] = {
        {"drwxr-xr-x   2 user group 4096 Jan 01 12:00 my dir", true, "my dir", 4096, true, "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g 10 Dec 31 2013 f.txt", true, "f.txt", 10, false, "Dec 31 2013"},
        {"-rw-r--r--   1 root     root      3000000 Dec 31  2013 two  blanks", true, "two  blanks", 3000000, false,
         "Dec 31  2013"},
        {"-rw-r--r--   1 1000     1000            7 SEP  3 09:15 upper month", true, "upper month", 7, false,
         "SEP  3 09:15"},
        {"Drwxr-xr-x 1 u g 0 Jan 01 12:00 capital", true, "capital", 0, false, "Jan 01 12:00"},
        {"lrwxrwxrwx   1 root root 11 Jan 01 12:00 link -> target", false, "", 0, false, ""},
        {"lrwxrwxrwx    1 root root 11 Jan 01 12:00 link -> target", false, "", 0, false, ""},
        {"-rw-r--r--    1 u g 10 Okt 31 2013 german", false, "", 0, false, ""},
        {"01-02-14  10:00AM       <DIR>          backup", true, "backup", 0, true, "01-02-14  10:00AM"},
        {"01-02-14  10:00AM            1,234 f.xml", true, "f.xml", 1234, false, "01-02-14  10:00AM"},
        {"01-02-14  10:00AM            1.234.567 dotted name.xml", true, "dotted name.xml", 1234567, false,
         "01-02-14  10:00AM"},
        {"drwxr-xr-x 2 u g 4096 Jan 01 12:00 .", false, "", 0, false, ""},
        {"01-02-14  10:00AM       <DIR>          ..", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 99999999999999999999 Jan 01 12:00 huge", false, "", 0, false, ""},
        {"total 12", false, "", 0, false, ""},
        {"garbage", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a\\b", false, "", 0, false, ""},
        // Names with arrows and runs of blanks, sizes above 32 bits, dates
        // with and without a year, and the first place where size and date fit.
        {"-rw-r--r-- 1 u g 5000000000 Jan 01 12:00 big -> name", true, "big -> name", 5000000000LL, false,
         "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g 10 Dec 31 2013  lead blank", true, "lead blank", 10, false, "Dec 31 2013"},
        {"drwxr-xr-x 2 u g 4096 Feb 29  2020 a   b  ", true, "a   b  ", 4096, true, "Feb 29  2020"},
        {"-rw-r--r-- 1 1000 1000 12 Jan  1  2020 Jan 02 12:00 tricky", true, "Jan 02 12:00 tricky", 12, false,
         "Jan  1  2020"},
        {"-rw-r--r-- 1 user2 group3 77 Mar 05 2019 n", true, "n", 77, false, "Mar 05 2019"},
        {"-rw-r--r--+ 1 u g 10 Dec 31 2013 acl", true, "acl", 10, false, "Dec 31 2013"},
        {"-rw-r--r-- 1 u g 10 Dec 31 20131 five-digit year", false, "", 0, false, ""},
        {"01-02-14  10:00AM       5,000,000,000 big.tar", true, "big.tar", 5000000000LL, false, "01-02-14  10:00AM"},
        {"01-02-14  10:00AM            1,234 a  b.xml", true, "a  b.xml", 1234, false, "01-02-14  10:00AM"},
        {"01-02-14  10:00AM       abc", false, "", 0, false, ""},
        {"01-02-14  10:00AM       1234abc x", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a/b", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 ../x", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a\x01" "b", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a\x7f" "b", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 caf\xc3\xa9 \xe2\x86\x92 b", true, "caf\xc3\xa9 \xe2\x86\x92 b", 5, false,
         "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g 5 dEC 01 12:00 mixed case", true, "mixed case", 5, false, "dEC 01 12:00"},
        {"-rw-r--r-- 1 u g 5 J@N 01 12:00 not a month", false, "", 0, false, ""},
        // Blanks other than ' ', the first digit inside the mode field, a
        // failed start whose day is the next start's size, fields far into a
        // long line, a month across a 16-byte boundary, and ends that do not fit.
        {"-rw-r--r--\t1 u g\t10\vJan\f01 12:00\tname", true, "name", 10, false, "Jan\f01 12:00"},
        {"-rw1 10 Jan 01 12:00 n", true, "n", 10, false, "Jan 01 12:00"},
        {"-rw-r--r-- 1 u g 5 Jan 7 Feb 3 12:00 x", true, "x", 7, false, "Feb 3 12:00"},
        {"-rw-r--r-- 1 owner-with-a-long-name-that-fills-more-than-sixty-four-bytes group 42 Jan 01 12:00 far", true,
         "far", 42, false, "Jan 01 12:00"},
        {"-rw-r--r-- 1 5 Oct 1 2013 n", true, "n", 5, false, "Oct 1 2013"},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00\xa0name", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:0a name", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 123 name", false, "", 0, false, ""},
        // Names of sixteen bytes and more: a refused byte first, last or
        // in the middle.
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 \x1f-a-name-longer-than-sixteen", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a-name-of-twenty-two/", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a-name-of\\more-than-sixteen-bytes", false, "", 0, false, ""},
        {"-rw-r--r-- 1 u g 5 Jan 01 12:00 a-name-of-twenty-two-", true, "a-name-of-twenty-two-", 5, false,
         "Jan 01 12:00"},
    };
    for (const ListCase& c : cases) {
        std::vector<FtpFileInfo> entries;
        tFtpConnection::ParseListChunk(std::string(c.line) + "\r\n", entries);
        tFtpConnection::FinishListing(entries);
        ASSERT_EQ(entries.size(), c.accepted ? 1u : 0u) << c.line;
        if (!c.accepted)
            continue;
        EXPECT_EQ(entries[0].name, c.name) << c.line;
        EXPECT_EQ(entries[0].size, c.size) << c.line;
        EXPECT_EQ(entries[0].isDir, c.isDir) << c.line;
        EXPECT_EQ(entries[0].date.GetCreationDate(), c.date) << c.line;
    }
}

TEST(FtpListParsing, ChunksMaySplitLinesAnywhere)
{
    // A line may also end with a lone "\r".
    const std::string listing = "drwxr-xr-x 2 u g 4096 Jan 01 12:00 one\r\n"
                                "-rw-r--r-- 1 u g 10 Dec 31 2013 two\r\n\r\n"
                                "broken line\n"
                                "-rw-r--r-- 1 u g 7 Jan 01 12:00 four\r"
                                "01-02-14  10:00AM            1,234 three";
    // Every split point, "\r" | "\n" included; the last line has no line end.
    for (size_t cut = 0; cut <= listing.size(); ++cut) {
        std::vector<FtpFileInfo> entries;
        tFtpConnection::ParseListChunk(listing.substr(0, cut), entries);
        tFtpConnection::ParseListChunk(listing.substr(cut), entries);
        tFtpConnection::FinishListing(entries);
        ASSERT_EQ(entries.size(), 4u) << "cut at " << cut;
        EXPECT_EQ(entries[0].name, "one");
        EXPECT_EQ(entries[1].name, "two");
        EXPECT_EQ(entries[2].name, "four");
        EXPECT_EQ(entries[3].name, "three");
        EXPECT_EQ(entries[3].size, 1234);
    }
}

// What a listing as a whole gives: entries, or why it cannot be used.
TEST(FtpListParsing, ListingsThatCannotBeUsedSayWhy)
{
    const std::string file = "-rw-r--r-- 1 u g 10 Jan 01 12:00 ";
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> replies;
        size_t entries;
        const char* verdict; // "" for a usable listing
        size_t leftOut;
    };
    const std::string longName(FtpListingLines::kMaxLineLength, 'x');
    const Case cases[] = {
        {"ls's total line and a link are no loss", {"total 8\r\n" + file + "a\r\nlrwxrwxrwx 1 u g 4 Jan 01 12:00 l -> a\r\n"},
         {"226 Transfer complete."}, 1, "", 0},
        {"an empty directory", {"total 0\r\n"}, {}, 0, "", 0},
        {"a line too long, split over chunks",
         {file + longName.substr(0, 9000), longName.substr(9000), "\r\n"}, {}, 0,
         "the server's listing has a line longer than 16384 bytes", 0},
        {"a line too long within a chunk", {file + longName + "\r\n"}, {}, 0,
         "the server's listing has a line longer than 16384 bytes", 0},
        {"too large in all", {std::string(FtpListingLines::kMaxListingBytes + 1, '\n')}, {}, 0,
         "the server's listing is larger than 16777216 bytes", 0},
        {"truncated by the server", {file + "a\r\n"},
         {"150 Here comes the listing.\r\n", "226-Output truncated to 10000 matches\r\n", "226 Done\r\n"}, 1,
         "the server truncated the listing: 226-Output truncated to 10000 matches", 0},
        {"no line readable",
         {"-rw-r--r-- 1 u g 10 Mai 01 12:00 a\r\n-rw-r--r-- 1 u g 10 Okt 01 12:00 b\r\n"}, {}, 0,
         "unrecognised listing format: none of its 2 lines could be read (first: '-rw-r--r-- 1 u g 10 Mai 01 12:00 a')",
         2},
        {"some lines unreadable, one name refused",
         {file + "a\r\n-rw-r--r-- 1 u g 10 Dez 01 12:00 b\r\n" + file + "c\x01" + "d\r\n"}, {}, 1, "", 2},
    };
    for (const Case& c : cases) {
        size_t received = 0;
        FtpListingLines lines([&received](const FtpListedEntry&) { ++received; });
        bool fine = true;
        for (const std::string& chunk : c.chunks)
            fine = fine && lines.Feed(chunk);
        if (fine)
            lines.Finish();
        for (const std::string& reply : c.replies)
            lines.Reply(reply);
        EXPECT_EQ(c.entries, received) << c.what;
        EXPECT_EQ(c.verdict, lines.Verdict()) << c.what;
        EXPECT_EQ(c.leftOut, lines.unreadable + lines.refused) << c.what;
    }
}

TEST(FtpListParsing, EntriesBeyondTheLimitEndTheListing)
{
    size_t received = 0;
    FtpListingLines lines([&received](const FtpListedEntry&) { ++received; });
    std::string chunk;
    for (size_t i = 0; i < 1000; ++i)
        chunk += "-rw-r--r-- 1 u g 10 Jan 01 12:00 f" + std::to_string(i) + "\r\n";
    bool fine = true;
    size_t fed = 0;
    while (fine && fed <= FtpListingLines::kMaxEntries / 1000 + 1) {
        fine = lines.Feed(chunk);
        ++fed;
    }
    EXPECT_FALSE(fine);
    EXPECT_EQ(FtpListingLines::kMaxEntries, received);
    EXPECT_EQ("the server's listing has more than 100000 entries", lines.Verdict());
    EXPECT_FALSE(lines.Feed(chunk)); // nothing more is taken
}

TEST(FtpConnection, UrlsReachLibcurlEscapedAndWithTheRightTlsScheme)
{
    xrbtest::Sandbox sandbox;
    tFtpConnection c(true, 0);
    c.Init("ftps://host/dumps", "u", "p");
    EXPECT_EQ(c.GetUrl(), "ftp://host/dumps");
    EXPECT_TRUE(c.IsFtps());
    c.Init("ftps://host:990/dumps", "u", "p");
    EXPECT_EQ(c.GetUrl(), "ftps://host:990/dumps");
    c.Init("FTPS://host:21/x", "u", "p");
    EXPECT_EQ(c.GetUrl(), "ftp://host:21/x");

    tFtpConnection plain(true, 0);
    plain.Init("ftp://host/a\\b\\c", "", "");
    EXPECT_EQ(plain.GetUrl(), "ftp://host/a/b/c");
    EXPECT_FALSE(plain.IsFtps());
    plain.Init("ftp://host:2121/d 1/100%#?.tar", "", "");
    EXPECT_EQ(plain.GetEscapedUrl(), "ftp://host:2121/d%201/100%25%23%3F.tar");
}

TEST(FtpConnection, SizesAndExistenceAgainstAServer)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    boost::filesystem::create_directories(server.root() + "/dir");
    std::ofstream(server.root() + "/dir/f 1%.bin") << "12345";
    tFtpConnection::Prepare();
    tFtpConnection c(true, 30);

    c.Init(server.url("dir/f 1%.bin"), "tester", "secret");
    EXPECT_EQ(c.GetFileSize(), 5);
    c.Init(server.url("dir/f 1%.bin"), "tester", "secret");
    EXPECT_TRUE(c.FileExists());
    c.Init(server.url("dir/missing"), "tester", "secret");
    try {
        c.GetFileSize();
        ADD_FAILURE() << "no exception";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), 78);
    }
    c.Init(server.url("dir/missing"), "tester", "secret");
    EXPECT_FALSE(c.FileExists());
    c.Init(server.url("dir"), "tester", "secret");
    EXPECT_FALSE(c.FileExists());
    c.Init(server.url("dir/"), "tester", "secret");
    EXPECT_TRUE(c.IsDirExist());
    c.Init(server.url("nodir/"), "tester", "secret");
    EXPECT_FALSE(c.IsDirExist());
}

TEST(FtpConnection, TraceOnlyAtDebugLevelAndNeverThePassword)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    tFtpConnection::Prepare();
    {
        xrbtest::CapturedLog log(LevelVerbose);
        tFtpConnection c(true, 30);
        c.Init(server.url("/"), "tester", "secret");
        EXPECT_TRUE(c.IsDirExist());
        EXPECT_FALSE(log.has("Curl output :")) << log.all();
    }
    xrbtest::CapturedLog log(LevelDebug);
    tFtpConnection c(true, 30);
    c.Init(server.url("/"), "tester", "secret");
    EXPECT_TRUE(c.IsDirExist());
    EXPECT_TRUE(log.hasLine("Curl output :")) << log.all();
    EXPECT_TRUE(log.has("> USER tester")) << log.all();
    EXPECT_FALSE(log.has("PASS")) << log.all();
    EXPECT_FALSE(log.has("secret")) << log.all();
}

TEST(FtpConnection, RemovingADirectorySendsRmdWithItsNameOnTheParent)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    boost::filesystem::create_directories(server.root() + "/a/b");
    tFtpConnection::Prepare();
    tFtpConnection c(true, 30);

    c.Init(server.url("a/b/"), "tester", "secret");
    c.DeleteDir();
    EXPECT_FALSE(boost::filesystem::exists(server.root() + "/a/b"));
    const std::vector<std::string> commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "RMD b/"), commands.end());
    EXPECT_EQ(c.GetUrl(), server.url("a/b/"));

    // A URL without a directory name never sends "RMD /".
    c.Init(server.url("a//"), "tester", "secret");
    EXPECT_THROW(c.DeleteDir(), std::exception);
    EXPECT_TRUE(boost::filesystem::is_directory(server.root() + "/a"));
}

// The line rules as regular expressions (Perl syntax, the Unix one without
// regard to case, whole line): the hand-written splitters must find exactly
// their fields, on well-formed lines and on random mixtures of line parts.
TEST(FtpListParsing, FieldsAreThoseOfTheLineExpressions)
{
    const boost::regex unixRule(
        "(d|-).*?[\\d+].*?\\s+(\\d+)\\s+((jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+\\d+\\s+"
        "(\\d+:\\d+|\\d{4}))\\s+(.*)",
        boost::regex::perl | boost::regex::icase);
    const boost::regex windowsRule(
        "(.+?)[[:space:]]{3,}[[:space:]]+(([[:digit:]]|\\,|\\.)*|<\\S*)[[:space:]]+(.*?)", boost::regex::perl);
    const std::vector<std::string> parts = {
        " ", "  ", "    ", "     ", "\t", "d", "D", "-", "l", "rwxr-xr-x", "1", "12", "4096", "+", "2013", "12:00",
        "1:2", "Jan", "FEB", "Dec", "Okt", "Janx", "<DIR>", "<", "1,234", "1.234", ",", ".", ":", "name", "a b",
        "->", "0", "99999999999999999999", "01-02-14", "10:00AM", "20130", "1:", ":5"};
    std::mt19937 gen(20140102);
    std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
    std::uniform_int_distribution<int> count(1, 16);
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        if (i % 2) {
            for (int n = count(gen); n > 0; --n)
                line += parts[pick(gen)];
        } else {
            // Shaped like a Unix line, each field mostly of its own kind.
            auto field = [&](std::initializer_list<const char*> own) {
                if (gen() % 4 == 0)
                    return parts[pick(gen)];
                return std::string(own.begin()[gen() % own.size()]);
            };
            line = field({"d", "-", "D"}) + field({"rwxr-xr-x", "1", "+", ""}) + field({" ", "  "}) +
                   field({"1", "u2", "x"}) + field({" ", "   "}) + field({"12", "5000000000", "0"}) + field({" "}) +
                   field({"Jan", "dec", "Okt"}) + field({" ", "  "}) + field({"1", "31"}) + field({" ", "  "}) +
                   field({"12:00", "2013", "1:2", "20131"}) + field({" ", "  "}) + field({"a b", "x -> y", ""});
        }
        boost::smatch m;
        ftp_list::UnixFields u;
        const bool unixMatch = boost::regex_match(line, m, unixRule);
        ASSERT_EQ(ftp_list::SplitUnixLine(line, u), unixMatch) << "[" << line << "]";
        if (unixMatch) {
            EXPECT_EQ(u.type, m.str(1)) << "[" << line << "]";
            EXPECT_EQ(u.size, m.str(2)) << "[" << line << "]";
            EXPECT_EQ(u.date, m.str(3)) << "[" << line << "]";
            EXPECT_EQ(u.name, m.str(6)) << "[" << line << "]";
        }
        ftp_list::WindowsFields w;
        const bool windowsMatch = boost::regex_match(line, m, windowsRule);
        ASSERT_EQ(ftp_list::SplitWindowsLine(line, w), windowsMatch) << "[" << line << "]";
        if (windowsMatch) {
            EXPECT_EQ(w.date, m.str(1)) << "[" << line << "]";
            EXPECT_EQ(w.size, m.str(2)) << "[" << line << "]";
            EXPECT_EQ(w.name, m.str(4)) << "[" << line << "]";
        }
    }
}
