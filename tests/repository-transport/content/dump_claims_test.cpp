#include "repository-transport/content/dump_claims.h"

#include "commons/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace orlax;

namespace {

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
        EXPECT_EQ(2, e.code);
        return e.what();
    }
}

TEST(DumpClaims, AgreeingClaimsPassAndEachDisagreementIsAWrongFormat)
{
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
             c.propsObjectId = longName.substr(0, 43) + "_12";
             c.headerPath = "domains/" + c.propsObjectId + "/" + c.descriptorName;
         },
         ""},
        {"IDNA form of the domain",
         [](DumpClaims& c) {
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
             c.propsObjectId = "m" + longName.substr(1, 42) + "_12";
         },
         "Object id"},
        {"props of another GUID", [](DumpClaims& c) { c.propsGuid = "d-2"; }, "Object GUID 'd-2'"},
        {"refused props", [](DumpClaims& c) { c.propsRefusal = "Props are bad"; }, "Props are bad"},
    };
    for (const auto& row : cases) {
        DumpClaims claims = DomainClaims();
        row.change(claims);
        const std::string refusal = Refusal(claims);
        if (*row.refusal == '\0') {
            EXPECT_EQ("", refusal) << row.what;
        } else {
            EXPECT_NE(std::string::npos, refusal.find("Dump has wrong format. ")) << row.what << ": " << refusal;
            EXPECT_NE(std::string::npos, refusal.find(row.refusal)) << row.what << ": " << refusal;
        }
    }
}

TEST(DumpClaims, ValuesFromTheDumpAreShownPrintableAndShort)
{
    DumpClaims claims = DomainClaims();
    claims.headerPath = "domains/a\nb/" + std::string(5000, 'x');
    const std::string refusal = Refusal(claims);
    EXPECT_NE(std::string::npos, refusal.find("a\\x0ab")) << refusal;
    EXPECT_EQ(std::string::npos, refusal.find('\n'));
    EXPECT_LT(refusal.size(), 1000u);
}

} // namespace
