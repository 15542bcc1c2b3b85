#include "commons/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orlax;

namespace {

// What /bin/sh makes of `commandLine`.
std::string shellOutput(const std::string& commandLine)
{
    std::string out;
    FILE* p = popen(commandLine.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

} // namespace

TEST(StringHelpers, CutsAndJoins)
{
    EXPECT_TRUE(StartsWith("ftp://x", "ftp://"));
    EXPECT_TRUE(StartsWith("x", ""));
    EXPECT_FALSE(StartsWith("ft", "ftp"));
    EXPECT_TRUE(EndsWith("a.tar.gz", ".gz"));
    EXPECT_TRUE(EndsWith("", ""));
    EXPECT_FALSE(EndsWith("gz", ".gz"));

    EXPECT_EQ("user", SubstrBeforeFirstOf("user:pw@host", ":@"));
    EXPECT_EQ("pw@host", SubstrAfterFirstOf("user:pw@host", ":@"));
    EXPECT_EQ("plain", SubstrBeforeFirstOf("plain", ":@"));
    EXPECT_EQ("plain", SubstrAfterFirstOf("plain", ":@"));
    EXPECT_EQ(".gz", SubstrAfterLast("a.tar.gz", '.', true));
    EXPECT_EQ("gz", SubstrAfterLast("a.tar.gz", '.', false));
    EXPECT_EQ("", SubstrAfterLast("noext", '.', true));

    EXPECT_EQ("c:/dir/file", ReplaceAll("c:\\dir\\file", "\\", "/"));
    EXPECT_EQ("a\\\\b", ReplaceAll("a\\b", "\\", "\\\\"));
    EXPECT_EQ("line", ReplaceAll("li\rne\r", "\r", ""));
    EXPECT_EQ("a,b,c", JoinStrings({"a", "b", "c"}, ","));
    EXPECT_EQ("", JoinStrings({}, ","));
}

TEST(StringHelpers, SplitPathTable)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"ftp://h/a/b.xml", "ftp://h/a/", "b.xml"},
        {"a/b/", "a/", "b/"},
        {"ftp://h", "ftp://", "h"},
        {"ftp://h/", "ftp://", "h/"},
        {"f", "", "f"},
        {"", "", ""},
        {"/var/dumps/x.tar", "/var/dumps/", "x.tar"},
    };
    for (const Case& c : cases) {
        std::string dir = "junk", name = "junk";
        SplitPath(c.path, dir, name);
        EXPECT_EQ(c.dir, dir) << c.path;
        EXPECT_EQ(c.name, name) << c.path;
    }
}

TEST(StringHelpers, AppendOutputLinesJoinsChunks)
{
    std::vector<std::string> lines;
    AppendOutputLines("first\nsec", lines, "\n\r", {"skip me"});
    EXPECT_EQ((std::vector<std::string>{"first", "sec\n"}), lines);
    AppendOutputLines("ond\r\n\nskip me\nthi", lines, "\n\r", {"skip me"});
    AppendOutputLines("rd\n", lines, "\n\r", {"skip me"});
    AppendOutputLines("tail", lines, "\n\r", {"skip me"});
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "tail\n"}), lines);
}

TEST(UrlParts, StorageStringTable)
{
    struct Case {
        const char* url;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
        const char* remotePath;
        const char* withoutCredentials;
    } cases[] = {
        {"ftp://user:secret@host:2121/dir/file", "ftp", "user", "secret", "host", "2121", "dir/file", "dir/file",
         "ftp://host:2121/dir/file"},
        {"ftps://me@mail.example:p@ss@backup.example/dumps", "ftps", "me@mail.example", "p@ss", "backup.example",
         "", "dumps", "dumps", "ftps://backup.example/dumps"},
        {"ftp://[::1]:21/x", "ftp", "", "", "[::1]", "21", "x", "x", "ftp://[::1]:21/x"},
        {"ftp://[::1]/x", "ftp", "", "", "[::1]", "", "x", "x", "ftp://[::1]/x"},
        {"ftp://u:pw@[::1]:2121/x", "ftp", "u", "pw", "[::1]", "2121", "x", "x", "ftp://[::1]:2121/x"},
        {"ftp://host", "ftp", "", "", "host", "", "", "", "ftp://host"},
        {"ftp://host/", "ftp", "", "", "host", "", "", "", "ftp://host"},
        {"ftp://host//", "ftp", "", "", "host", "", "/", "/", "ftp://host"},
        {"ftp://anon@host/d", "ftp", "anon", "", "host", "", "d", "d", "ftp://host/d"},
        {"ftp://u:p:q@host:21", "ftp", "u", "p:q", "host", "21", "", "", "ftp://host:21"},
        // The user text also occurs in the scheme, the host text in the password.
        {"ftp://ftp:pw@ftp.example/d", "ftp", "ftp", "pw", "ftp.example", "", "d", "d", "ftp://ftp.example/d"},
        {"ftp://u:xhostx@host/d", "ftp", "u", "xhostx", "host", "", "d", "d", "ftp://host/d"},
        {"/var/dumps", "", "", "", "", "", "/var/dumps", "", "/var/dumps"},
        {"local:/var/dumps", "", "", "", "", "", "local:/var/dumps", "", "local:/var/dumps"},
        {"x://h/p", "x", "", "", "h", "", "p", "", "x://h/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.scheme, GetUrlScheme(c.url));
        EXPECT_EQ(c.user, GetUrlUser(c.url));
        EXPECT_EQ(c.password, GetUrlPassword(c.url));
        EXPECT_EQ(c.host, GetUrlHost(c.url));
        EXPECT_EQ(c.port, GetUrlPort(c.url));
        EXPECT_EQ(c.path, GetUrlPath(c.url));
        EXPECT_EQ(c.remotePath, GetRemoteUrlPath(c.url));
        EXPECT_EQ(c.withoutCredentials, GetUrlWithoutCredentials(c.url));
    }
}

// Whatever the shape of a storage string, its password does not survive the
// mask; strings whose password could be read as server or path are refused.
TEST(StorageStrings, MaskHidesEveryPasswordAndAmbiguousStringsAreRefused)
{
    const struct {
        const char* storage;
        const char* masked;
        bool ambiguous;
    } cases[] = {
        {"ftp://user:pw@host:21/dir", "ftp://user:***@host:21/dir", false},
        {"ftp://user:pa/ss@host/dir", "ftp://user:***@host/dir", true},
        {"ftp://user:pa ss@host/dir", "ftp://user:***@host/dir", false},
        {"ftp://user:p@s@s@host/dir", "ftp://user:***@host/dir", false},
        {"ftp://user:p@/ss@host/dir", "ftp://user:***@host/dir", true},
        {"ftps://me@mail.example:p/w@host/d", "ftps://me@mail.example:***@host/d", true},
        {"ftp://user:pw@host/dir@x", "ftp://user:***@x", true},
        {"--dump-storage=ftp://u:a b/c@h/d", "--dump-storage=ftp://u:***@h/d", true},
        {"user:pw@host/dir", "user:***@host/dir", false},
        {"ftp://user@host/d", "ftp://user@host/d", false},
        {"ftp://host:21/a@b", "ftp://host:***@b", false},
        {"ftp://host/a:b@c", "ftp://host/a:***@c", false},
        {"ftp://host:21/dir", "ftp://host:21/dir", false},
        {"/var/dumps", "/var/dumps", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage);
        EXPECT_EQ(c.masked, MaskStorageString(c.storage));
        EXPECT_EQ(c.ambiguous, HasAmbiguousCredentials(c.storage));
    }
}

TEST(TrailingNumber, SplitTable)
{
    struct Case {
        const char* name;
        const char* prefix;
        int64_t number;
    } cases[] = {
        {"x.tar10", "x.tar", 10},
        {"vol007", "vol", 7},
        {"x.tar", "x.tar", -1},
        {"", "", -1},
        {"42", "", 42},
        {"n9223372036854775807", "n", INT64_MAX},
        {"n9223372036854775808", "n", -1},
    };
    for (const Case& c : cases) {
        std::string prefix = "junk";
        int64_t number = -1;
        SplitTrailingNumber(c.name, prefix, number);
        EXPECT_EQ(c.prefix, prefix) << c.name;
        EXPECT_EQ(c.number, number) << c.name;
    }
}

TEST(TrailingNumber, OrdersVolumes)
{
    std::vector<std::string> names = {"x.tar10", "y.tar1", "x.tar", "x.tar2", "x.ta", "x.tar1"};
    std::sort(names.begin(), names.end(), CompareByTrailingNumber);
    EXPECT_EQ((std::vector<std::string>{"x.ta", "x.tar", "x.tar1", "x.tar2", "x.tar10", "y.tar1"}), names);
    EXPECT_FALSE(CompareByTrailingNumber("x.tar0", "x.tar"));
    EXPECT_FALSE(CompareByTrailingNumber("x.tar", "x.tar0"));
}

TEST(Base64Text, LenientDecodingAndEncoding)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\n", "foobar"},
        {" Zm9v\tYm Fy\r\n", "foobar"},
        {"Zm9vYg==", "foob"},
        {"Zg==Zm9v", "f"},
        {"Zm9vY", "foo`"},
        {"", ""},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, base64DecodeString(c.text)) << c.text;
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ("foo", base64DecodeString("Zm!9v"));
    EXPECT_EQ("Bad base64 symbol: !\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    EXPECT_EQ("Zm9vYmFy", base64EncodeString("foobar"));
    EXPECT_EQ("", base64EncodeString(""));
    EXPECT_EQ("YQ==", base64EncodeString(std::string("a\0b", 3)));
    std::string binary = "\xff\xfe\x01 text";
    EXPECT_EQ(binary, base64DecodeString(base64EncodeString(binary)));
}

TEST(ShellQuoting, QuoteTable)
{
    struct Case {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"a b", "'a b'"},
        {"''", "''\\'''\\'''"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.quoted, shellQuote(c.text)) << c.text;
}

// The shell must read back exactly the quoted or escaped word, whatever it holds.
TEST(ShellQuoting, ShellReadsTheWordBack)
{
    std::string everyByte;
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    std::vector<std::string> words = {"it's", "$(touch pwned)", "`id`", "a\nb", "-n", "*", "~root", "x;y|z&",
                                      "\"q\" \\ 'r'", "\xC3\xA9t\xC3\xA9", everyByte};
    for (const std::string& word : words) {
        EXPECT_EQ(word, shellOutput("printf '%s' " + shellQuote(word))) << word;
    }
    for (const std::string& word : {std::string("a b"), std::string("a\nb"), std::string("$HOME;`id` 'x' \"y\" #z"),
                                    std::string("<in >out (sub) [g]? ~ &bg | \\ \t")}) {
        EXPECT_EQ(word, shellOutput("printf '%s' " + shellEscape(word))) << word;
    }
}

TEST(ShellQuoting, EscapeTable)
{
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"a b", "a\\ b"},
        {"a\nb", "a'\n'b"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"", ""},
        {"x;y|z", "x\\;y\\|z"},
        {"$v 'q'", "\\$v\\ \\'q\\'"},
        {"plain-text_1.2/=%!{}]^", "plain-text_1.2/=%!{}]^"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.escaped, shellEscape(c.text)) << c.text;
        bool plain = c.escaped == c.text;
        EXPECT_EQ(plain, is_shell_plain(c.text.c_str())) << c.text;
        if (plain)
            EXPECT_TRUE(requireShellSafe(c.text));
        else
            EXPECT_THROW(requireShellSafe(c.text), std::runtime_error);
    }
    EXPECT_TRUE(is_shell_plain(nullptr));
    try {
        requireShellSafe("a b");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Internal error: bad escape_chars value", e.what());
    }
}

TEST(MailHeaders, EncodeTable)
{
    EXPECT_EQ("a_b=3Dc", qEncode("a b=c"));
    EXPECT_EQ("=C3=A9=5F=3F=00", qEncode(std::string("\xC3\xA9_?\0", 5)));
    EXPECT_TRUE(isQSpecial(0x7F) == false && isQSpecial(' ') == false && isQSpecial('-') && isQSpecial(0x80));
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"Hello world", "Hello world"},
        {"Hello w\xC3\xB6rld", "Hello =?utf-8?Q?w=C3=B6rld?="},
        {"Hello w\xC3\xB6rld again", "Hello =?utf-8?Q?w=C3=B6rld_again?="},
        {"\xC3\xBC", "=?utf-8?Q?=C3=BC?="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.encoded, encodeHeaderText(c.text)) << c.text;
}

TEST(MailHeaders, DecodeTable)
{
    struct Case {
        const char* text;
        std::string decoded;
        const char* errors;
    } cases[] = {
        {"=?utf-8?Q?a_b=3Dc?=", "a b=c", ""},
        {"=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9", ""},
        {"=?utf-8?B?Zm9vYmFy?=", "foobar", ""},
        {"=?utf-8?x?abc?=", "", ""},
        {"=?utf-8?Q?a?=tail", "atail", "wrong rfc1522 sequence (trailing stuff): =?utf-8?Q?a?=tail\n"},
        {"=?utf-8", "=?utf-8", "wrong rfc1522 sequence (no charset): =?utf-8\n"},
        {"=?utf-8?Q", "=?utf-8?Q", "wrong rfc1522 sequence (no encoding): =?utf-8?Q\n"},
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc", "wrong rfc1522 sequence (no data): =?utf-8?Q?abc\n"},
        {"=?utf-8?Q?x=ZZy?=", std::string("x\0y", 3), "Bad hex in quoted-printable string: ZZ\n"},
        {"plain", "plain", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string decoded = decodeEncodedWord(c.text);
        EXPECT_EQ(c.errors, testing::internal::GetCapturedStderr()) << c.text;
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.decoded, decoded) << c.text;
    }

    struct Header {
        const char* text;
        const char* decoded;
    } headers[] = {
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?=\t \t=?utf-8?Q?b?=", "ab"},
        {"plain =?utf-8?Q?b?=", "plain b"},
        {"=?utf-8?Q?a?= plain", "a plain"},
        {"ends with blank ", "ends with blank "},
        {"  leading", "  leading"},
    };
    for (const Header& h : headers)
        EXPECT_EQ(h.decoded, decodeHeaderText(h.text)) << h.text;
}

TEST(MailHeaders, ConvertCharset)
{
    EXPECT_EQ("\xC3\xA9", convertCharset("\xE9", "ISO-8859-1", "utf-8", false));
    EXPECT_EQ("a?b", convertCharset("a\xFF" "b", "utf-8", "utf-8", true));
    std::string big(10000, 'x');
    EXPECT_EQ(big, convertCharset(big, "ISO-8859-1", "utf-8", false));
    try {
        convertCharset("a\xFF", "utf-8", "utf-8", false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Conversion from utf-8 to utf-8", e.what());
    }
    try {
        convertCharset("a", "NO-SUCH-CHARSET", "utf-8", true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Cannot convert from NO-SUCH-CHARSET to utf-8", e.what());
    }
}

TEST(Idna, ConvertsDomainNames)
{
    EXPECT_EQ("xn--bcher-kva.example", idn::toAscii("b\xC3\xBC" "cher.example"));
    EXPECT_EQ("b\xC3\xBC" "cher.example", idn::toUnicode("xn--bcher-kva.example"));
    EXPECT_EQ("plain.example", idn::toAscii("plain.example"));
    EXPECT_EQ("m\xC3\xBC@xn--bcher-kva.example", idn::mailToAscii("m\xC3\xBC@b\xC3\xBC" "cher.example"));
    EXPECT_EQ("no-at-sign", idn::mailToAscii("no-at-sign"));
    try {
        idn::toAscii(std::string(64, 'a') + ".example");
        ADD_FAILURE() << "no exception";
    } catch (const idn::IdnaError& e) {
        EXPECT_EQ(5, e.code());
        EXPECT_STREQ("Invalid length", e.what());
    }
    EXPECT_STREQ("Cannot allocate buffer", idn::IdnaError(201).what());
    EXPECT_STREQ("Unknown error", idn::IdnaError(42).what());
    EXPECT_STREQ("Success", idna_status_text(0));
    EXPECT_STREQ("Iconv error", idna_status_text(9));
}
