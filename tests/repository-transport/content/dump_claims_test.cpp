/*
 * Tests the check that a dump's descriptor, header path and props speak of the same object.
 * CheckDumpClaims gets one agreeing set of claims, changed a little for each row, and must either
 * return or throw a wrong-format RepositoryException that says what disagreed. ObjectIdNamesObject
 * is then tried at the exact lengths where a name begins to be cut, and with IDN, mixed case and
 * look-alike names. ObjectIdSpelling is compared on pairs of ids, and the last test bounds what a
 * refusal may quote from the dump.
 */
#include "repository-transport/content/dump_claims.h"

#include "commons/exceptions.h"
#include "commons/string_utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace orlax;

namespace {

// The set that passes unchanged: names, GUIDs and header directory agree, and the header's file
// name equals descriptorName. A row alters just what it is about, so a refusal can be traced to
// that change.
DumpClaims DomainClaims()
{
    DumpClaims claims;
    claims.descriptorName = "backup_info_2401021200.xml";
    claims.descriptorType = "domain";
    claims.descriptorObjectName = "example.com";
    claims.descriptorGuid = "d-1";
    claims.headerPath = "domains/example.com/backup_info_2401021200.xml";
    claims.propsObjectId = "example.com";
    claims.propsGuid = "d-1";
    return claims;
}

// "" when the claims pass, else the refusal's text; any other exception fails.
std::string Refusal(const DumpClaims& claims)
{
    try {
        CheckDumpClaims(claims);
        return "";
    } catch (const RepositoryException& e) {
        // Not fatal, so the text is still returned and the caller can report the row it belongs
        // to.
        EXPECT_EQ(2, e.code);
        return e.what();
    }
}

// A missing header, or a missing GUID on either side, is no disagreement; an empty object id in
// props is one.
TEST(DumpClaims, AgreeingClaimsPassAndEachDisagreementIsAWrongFormat)
{
    // 54 characters, more than the 47 a domain name may have before its id is cut.
    const std::string longName = std::string(50, 'l') + ".com";
    const struct {
        const char* what;
        std::function<void(DumpClaims&)> change;
        const char* refusal; // part of the message, "" to pass
    } cases[] = {
        {"as exported", [](DumpClaims&) {}, ""},
        {"no header", [](DumpClaims& c) { c.headerPath.clear(); }, ""},
        {"header of a nested layout",
         [](DumpClaims& c) { c.headerPath = "clients/bob/domains/example.com/" + c.descriptorName; }, ""},
        {"no GUID in props", [](DumpClaims& c) { c.propsGuid.clear(); }, ""},
        {"no GUID in the descriptor", [](DumpClaims& c) { c.descriptorGuid.clear(); }, ""},
        {"GUID in braces and another case", [](DumpClaims& c) { c.descriptorGuid = "{D-1}"; }, ""},
        {"object id cut to fit",
         [&](DumpClaims& c) {
             c.descriptorObjectName = longName;
             // The first 43 characters of the name, an underscore and a number: 46 characters in
             // all.
             c.propsObjectId = longName.substr(0, 43) + "_12";
             // The directory carries the cut id and not the full name, so the path has to change
             // together with propsObjectId.
             c.headerPath = "domains/" + c.propsObjectId + "/" + c.descriptorName;
         },
         ""},
        {"IDNA form of the domain",
         [](DumpClaims& c) {
             // The literal is split because a hex escape takes every hex digit after it: unsplit,
             // the c of cher would join the escape.
             c.descriptorObjectName = "b\xc3\xbc" "cher.example";
             c.propsObjectId = "xn--bcher-kva.example";
             c.headerPath = "domains/xn--bcher-kva.example/" + c.descriptorName;
         },
         ""},
        {"server dump with its header",
         [](DumpClaims& c) {
             c.descriptorType = "server";
             c.descriptorObjectName = "admin";
             c.propsObjectId = "admin";
             c.headerPath = c.descriptorName;
         },
         ""},
        {"header at the root", [](DumpClaims& c) { c.headerPath = c.descriptorName; }, "Descriptor path"},
        {"header leaving the repository",
         [](DumpClaims& c) { c.headerPath = "../../../etc/backup_root_info_2401021200.xml"; }, "Descriptor path"},
        {"header under clients", [](DumpClaims& c) { c.headerPath = "clients/bob/" + c.descriptorName; },
         "Descriptor path"},
        {"header of another domain",
         [](DumpClaims& c) { c.headerPath = "domains/aaa.victim.com/" + c.descriptorName; }, "Descriptor path"},
        {"header of another descriptor",
         [](DumpClaims& c) { c.headerPath = "domains/example.com/backup_info_2401031200.xml"; }, "Descriptor path"},
        {"header with a dot-dot step",
         [](DumpClaims& c) { c.headerPath = "domains/x/../example.com/" + c.descriptorName; }, "Descriptor path"},
        {"server header for a server descriptor of another name",
         [](DumpClaims& c) {
             // Name and id still agree here; the refusal comes from the file name,
             // backup_root_info_ against backup_info_.
             c.descriptorType = "server";
             c.headerPath = "backup_root_info_2401021200.xml";
         },
         "Descriptor path"},
        {"props of another domain", [](DumpClaims& c) { c.propsObjectId = "aaa.victim.com"; },
         "Object id 'aaa.victim.com'"},
        {"props without an object id", [](DumpClaims& c) { c.propsObjectId.clear(); }, "Object id ''"},
        {"cut form of a short name", [](DumpClaims& c) { c.propsObjectId = "example_1"; }, "Object id"},
        {"cut form of another long name",
         [&](DumpClaims& c) {
             c.descriptorObjectName = longName;
             // Length and suffix are right, but the first of the 43 characters is m instead of l,
             // so the prefix itself has to be compared.
             c.propsObjectId = "m" + longName.substr(1, 42) + "_12";
         },
         "Object id"},
        {"look-alike descriptor name",
         [](DumpClaims& c) { c.descriptorObjectName = "\xef\xbd\x85xample.com"; }, "Object id 'example.com'"},
        {"mixed case descriptor name", [](DumpClaims& c) { c.descriptorObjectName = "Example.COM"; }, ""},
        {"props of another GUID", [](DumpClaims& c) { c.propsGuid = "d-2"; }, "Object GUID 'd-2'"},
        {"refused props", [](DumpClaims& c) { c.propsRefusal = "Props are bad"; }, "Props are bad"},
    };
    for (const auto& row : cases) {
        DumpClaims claims = DomainClaims();
        row.change(claims);
        const std::string refusal = Refusal(claims);
        // Passing rows need their own branch: find with an empty string succeeds on any text and
        // would prove nothing.
        if (*row.refusal == '\0') {
            EXPECT_EQ("", refusal) << row.what;
        } else {
            EXPECT_NE(std::string::npos, refusal.find("Dump has wrong format. ")) << row.what << ": " << refusal;
            EXPECT_NE(std::string::npos, refusal.find(row.refusal)) << row.what << ": " << refusal;
        }
    }
}

// Object ids as the panel makes them from object names, and the near-misses
// that would place a dump in another object's directory.
TEST(DumpClaims, ObjectIdsAgreeWithTheNameAsThePanelNamesAndCutsIt)
{
    const std::string u = "\xc3\xbc"; // u with diaeresis
    // 36 characters (41 bytes), whose ASCII form has 58.
    const std::string idn = u + "ber\xc3\xa4lles.b" + u + "cher-m" + u + "ller.k\xc3\xb6ln.example";
    const std::string idnAscii = "xn--berlles-7wa6s.xn--bcher-mller-thbg.xn--kln-sna.example";
    // Fatal, because the rows below cut this text at byte 43 and would mislead if the conversion
    // gave another spelling.
    ASSERT_EQ(idnAscii, idn::toAscii(idn));
    // The two sides of the limit for domains: a name of 48 may appear as its first 43 characters,
    // an underscore and digits, a name of 47 may not.
    const std::string longDomain = std::string(44, 'd') + ".com";  // 48 characters
    const std::string shortDomain = std::string(43, 'd') + ".com"; // 47
    // For clients and resellers a name of 26 may be cut to 21 characters and a suffix; one of 25
    // may not.
    const std::string longClient = std::string(26, 'c');
    // The cut is counted on the ASCII form of an IDN. idn has 41 bytes, so idn.substr(0, 43) is
    // the whole name, and with _1 added it must not agree, while the 58 characters of idnAscii may
    // be cut at 43. The uncut form of a long name agrees too.
    const struct {
        const char* what;
        const char* type;
        std::string name, id;
        bool agrees;
    } cases[] = {
        {"the same domain", "domain", "example.com", "example.com", true},
        {"mixed case name, id in lower case", "domain", "Mixed-Case.Example", "mixed-case.example", true},
        {"domain id in upper case", "domain", "example.com", "EXAMPLE.COM", true},
        {"IDN name, ASCII id", "domain", "b" + u + "cher.example", "xn--bcher-kva.example", true},
        {"IDN name, ASCII id in upper case", "domain", "b" + u + "cher.example", "XN--BCHER-KVA.example", true},
        {"IDN name with ASCII capitals", "domain", "B" + u + "cher.Example", "xn--bcher-kva.example", true},
        {"IDN name as its own id", "domain", "b" + u + "cher.example", "b" + u + "cher.example", true},
        {"ASCII name of an IDN", "domain", "xn--bcher-kva.example", "xn--bcher-kva.example", true},
        {"long IDN, ASCII form cut", "domain", idn, idnAscii.substr(0, 43) + "_1", true},
        {"long IDN, ASCII form whole", "domain", idn, idnAscii, true},
        {"domain of 48, cut", "domain", longDomain, longDomain.substr(0, 43) + "_12", true},
        {"domain of 48, cut in upper case", "domain", longDomain, "DDD" + longDomain.substr(3, 40) + "_1", true},
        {"client of 26, cut", "client", longClient, longClient.substr(0, 21) + "_2", true},
        {"reseller of 26, cut", "reseller", longClient, longClient.substr(0, 21) + "_1", true},
        {"client of 26, whole", "client", longClient, longClient, true},
        // Near-misses.
        {"another domain", "domain", "example.com", "example.org", false},
        {"domain of 47, cut", "domain", shortDomain, shortDomain.substr(0, 43) + "_1", false},
        {"domain of 48, cut one short", "domain", longDomain, longDomain.substr(0, 42) + "_1", false},
        {"domain of 48, cut one long", "domain", longDomain, longDomain.substr(0, 44) + "_1", false},
        {"domain of 48, cut without digits", "domain", longDomain, longDomain.substr(0, 43) + "_", false},
        {"domain of 48, cut with a letter", "domain", longDomain, longDomain.substr(0, 43) + "_1a", false},
        {"long IDN cut as Unicode bytes", "domain", idn, idn.substr(0, 43) + "_1", false},
        {"long IDN, Unicode name cut", "domain", idn, idn.substr(0, 21) + "_1", false},
        {"client of 27, short prefix cut", "client", "shop" + std::string(23, 'a'), "shop_2", false},
        {"client of 26, cut one short", "client", longClient, longClient.substr(0, 20) + "_2", false},
        {"client of 25, cut", "client", longClient.substr(1), longClient.substr(0, 21) + "_2", false},
        {"client id in another case", "client", "Bob", "bob", false},
        {"full-width letter", "domain", "\xef\xbd\x85xample.com", "example.com", false},
        {"ideographic full stop", "domain", "example\xe3\x80\x82" "com", "example.com", false},
        {"soft hyphen", "domain", "exam\xc2\xad" "ple.com", "example.com", false},
        {"full-width letter as its own id", "domain", "\xef\xbd\x85xample.com", "\xef\xbd\x85xample.com", false},
        {"non-ASCII capital", "domain", "B" "\xc3\x9c" "CHER.example", "xn--bcher-kva.example", false},
        {"empty id", "domain", "example.com", "", false},
    };
    // The id goes first in this call, while the rows give the name first; both are strings, so a
    // swap would still compile.
    for (const auto& c : cases)
        EXPECT_EQ(c.agrees, ObjectIdNamesObject(c.id, c.name, c.type)) << c.what;
}

TEST(DumpClaims, SpellingsOfOneDomainIdCompareEqual)
{
    EXPECT_EQ(ObjectIdSpelling("example.com", "domain"), ObjectIdSpelling("EXAMPLE.COM", "domain"));
    EXPECT_EQ(ObjectIdSpelling("xn--bcher-kva.example", "domain"),
              ObjectIdSpelling("b\xc3\xbc" "cher.example", "domain"));
    EXPECT_EQ(ObjectIdSpelling("xn--bcher-kva.example", "domain"), ObjectIdSpelling("XN--BCHER-KVA.example", "domain"));
    // The full-width e counts as a plain e here, yet ObjectIdNamesObject refuses the same pair.
    // Equal spellings therefore do not show that an id agrees with a name.
    EXPECT_EQ(ObjectIdSpelling("example.com", "domain"), ObjectIdSpelling("\xef\xbd\x85xample.com", "domain"));
    EXPECT_NE(ObjectIdSpelling("example.com", "domain"), ObjectIdSpelling("example.org", "domain"));
    // Client ids keep their case, so bob and Bob stay two different ids.
    EXPECT_NE(ObjectIdSpelling("bob", "client"), ObjectIdSpelling("Bob", "client"));
}

TEST(DumpClaims, ValuesFromTheDumpAreShownPrintableAndShort)
{
    DumpClaims claims = DomainClaims();
    // A path that is refused and so quoted in the message, with a line feed in a directory name
    // and 5000 more characters.
    claims.headerPath = "domains/a\nb/" + std::string(5000, 'x');
    const std::string refusal = Refusal(claims);
    EXPECT_NE(std::string::npos, refusal.find("a\\x0ab")) << refusal;
    EXPECT_EQ(std::string::npos, refusal.find('\n'));
    // Far less than the 5000 characters of the path, so the quoted value must have been shortened.
    EXPECT_LT(refusal.size(), 1000u);
}

} // namespace
