// XML from outside (a dump's descriptor, a packed dump's header) with a
// document type that reaches for other files or expands without bound: no
// outside file is read into a value, no local DTD is loaded, and an entity
// bomb neither takes the memory nor the time of the machine.
#include "commons/log_facade.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace orlax;

namespace {

// Both outside files carry this marker, as plain text in secret.txt and as the value of entity s
// in secret.dtd, so finding it in a parsed value or an error message proves that a parser opened
// one of them.
const char kSecret[] = "MARKER-7d41c9";

// One document type and the text that makes use of it. The root name in doctype is a placeholder,
// the single letter r, which withRoot() swaps for the root element of the document under test.
struct HostileDoctype {
    const char* name;
    // The document type declaration; "@DIR@" is the directory of the secret
    // file and of the local DTD.
    const char* doctype;
    // The text placed where a value is read.
    const char* value;
};

// The first three cases make &s; resolve to the marker by different routes: an external entity, a
// parameter entity that pulls in the DTD, and the DTD as external subset. In the last, each of b
// to g repeats the one before it 16 times, so one &g; stands for 16^6 = 16777216 copies of a, and
// the value asks for four of those.
const HostileDoctype kCases[] = {
    {"ExternalEntity", "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://@DIR@/secret.txt\">]>", "v&s;"},
    {"ExternalParameterEntity",
     "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://@DIR@/secret.dtd\"> %p;]>", "v&s;"},
    {"LocalDtd", "<!DOCTYPE r SYSTEM \"file://@DIR@/secret.dtd\">", "v&s;"},
    {"EntityBomb",
     "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
     "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
     "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
     "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
     "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
     "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>",
     "v&g;&g;&g;&g;"},
};

class HostileXmlTest : public ::testing::TestWithParam<HostileDoctype> {
protected:
    // The targets have to exist before any parse: were they absent, a parser that follows the
    // references would find nothing and the marker check would prove nothing.
    HostileXmlTest()
    {
        sandbox.write("outside/secret.txt", kSecret);
        sandbox.write("outside/secret.dtd", std::string("<!ENTITY s \"") + kSecret + "\">");
    }

    std::string doctype() const
    {
        std::string text = GetParam().doctype;
        const std::string dir = sandbox.path("outside");
        // Each pass searches again from the start, so the loop ends only because the directory put
        // in does not itself contain the marker text.
        for (std::string::size_type at; (at = text.find("@DIR@")) != std::string::npos;)
            text.replace(at, 5, dir);
        return text;
    }
    // Fails when text holds the secret or grew far beyond any honest value.
    static void expectHarmless(const std::string& text)
    {
        EXPECT_EQ(std::string::npos, text.find(kSecret));
        // The limit leaves room for a long error message yet lies far below what the entity bomb
        // expands to.
        EXPECT_LT(text.size(), 100000u);
    }

    xrbtest::Sandbox sandbox;
};

// Offset 10 is the length of "<!DOCTYPE ", so the name runs from there to the next space:
// "<!DOCTYPE r [" becomes "<!DOCTYPE migration-dump [". A doctype with no space after its name
// would make substr throw.
std::string withRoot(const std::string& doctype, const std::string& root)
{
    const std::string::size_type space = doctype.find(' ', 10);
    return "<?xml version=\"1.0\"?>\n" + doctype.substr(0, 10) + root + doctype.substr(space) + "\n";
}

} // namespace

TEST_P(HostileXmlTest, DumpDescriptor)
{
    const std::string value = GetParam().value;
    // The value stands in two element texts and one attribute, since entities in attributes are
    // expanded by the parser as well.
    sandbox.write("var/lib/orx/dumps/c_info_2401011200.xml",
                  withRoot(doctype(), "migration-dump") +
                      "<migration-dump dump-version=\"12.0\"><dump-info><description>" + value +
                      "</description><related-dumps><related-dump>" + value +
                      "</related-dump></related-dumps></dump-info><client guid=\"g\" name=\"" + value +
                      "\"/></migration-dump>");
    tRepositoryLocal transport(sandbox.dumpsDir());
    const auto started = std::chrono::steady_clock::now();
    std::string seen;
    try {
        std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(&transport, "c_info_2401011200.xml"));
        reader->ReadDescription();
        reader->ReadObject();
        seen = reader->description + reader->objectName;
        for (const std::string& related : reader->relatedDumps)
            seen += related;
    } catch (const std::exception& e) {
        // Refusing the document is as good an outcome as reading it harmlessly, but the message is
        // checked too, because it could quote expanded text.
        seen = e.what();
    }
    expectHarmless(seen);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The same doctypes against the header parser, which takes its XML as a string rather than through
// a transport.
TEST_P(HostileXmlTest, PackedDumpHeader)
{
    const std::string value = GetParam().value;
    const std::string text = withRoot(doctype(), "dump-header") +
                             "<dump-header><dump-info name=\"" + value +
                             "\" fullname=\"clients/c1/c1_info_1201011230.xml\" size=\"1\" description=\"" + value +
                             "\"><dump-result>" + value + "</dump-result></dump-info></dump-header>";
    tRepository repository(sandbox.dumpsDir(), "", "", true);
    PackedDumpHeader header(repository);
    BackupInfo info;
    const auto started = std::chrono::steady_clock::now();
    std::string seen;
    try {
        header.Parse(text, info);
        // These are the three fields the value was placed in; fullname and size hold ordinary
        // constants.
        seen = info.name + info.description + info.dumpResult;
    } catch (const std::exception& e) {
        seen = e.what();
    }
    expectHarmless(seen);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Each case name becomes the suffix of a test name, as in DumpDescriptor/EntityBomb, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Doctypes, HostileXmlTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileDoctype>& info) {
                             return std::string(info.param.name);
                         });
