/*
 * Drives tInfoXmlReader over dump descriptors and checks what it extracts, what it refuses and how
 * it starts the signing and schema tools. The fixture copies a tree of dumps into a sandbox and
 * opens descriptors there through a local transport. A test then calls the Read or Validate
 * methods and looks at the reader's public fields, at the recorded log and at the argument files
 * under the sandbox's standin directory. Order matters for signed descriptors: ValidateBySign
 * swaps the reader's local file for an unwrapped copy, so the same Read calls give other results
 * before and after it.
 */
#include "repository-transport/repository/info_xml_reader.h"

#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/xml_document.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/signing/signing_tool.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <memory>
#include <sys/stat.h>

using namespace orlax;
using xrbtest::readFile;

namespace {

// Paths are relative to the dumps directory, the form both the reader and dump() take.
const char kClientDump[] = "clients/john/client_john_info_2401011200.xml";
const char kServerDump[] = "backup_info_2401011200.xml";
const char kSignedWithUnknownKey[] = "signed_info_2401011200.xml";
const char kMalformed[] = "malformed_info_2401011200.xml";
const char kOldVersion[] = "old_info_2401011200.xml";

// Info and error lines land in one list, so a test can't tell them apart by where they are. The
// has method compares whole lines, so an expected text must match to the last character.
class RecordingLog : public DebugLog {
public:
    std::vector<std::string> lines;
    void logInfo(const std::string& t) override { lines.push_back(t); }
    void logError(const std::string& t) override { lines.push_back(t); }
    bool isVerbose() const override { return true; }
    bool isDebug() const override { return true; }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// The fixture dumps in a sandbox's dumps directory, read through a local
// transport, with a text log at debug level.
class InfoXmlReaderTest : public ::testing::Test {
protected:
    // The trailing "/." makes cp copy what the fixture directory holds, not the directory itself,
    // so "clients/john/..." lies directly below dumpsDir().
    InfoXmlReaderTest()
    {
        const std::string copy =
            "cp -R '" + std::string(XRB_SOURCE_DIR) + "/tests/fixtures/dumps/.' '" + sandbox.dumpsDir() + "/'";
        // The ASSERT macros return from their function and can't be used in a constructor, so a
        // failed copy is raised as an exception that names the command.
        if (system(copy.c_str()) != 0)
            throw std::runtime_error(copy);
        transport.reset(new tRepositoryLocal(sandbox.dumpsDir()));
        LogFacade::setCurrentDebugLog(&log);
        LogFacade::acquire()->setLevel(LevelDebug);
    }
    ~InfoXmlReaderTest() override
    {
        // The facade was given a plain pointer to the log member, which is destroyed after this
        // body, so the pointer is cleared here.
        LogFacade::setCurrentDebugLog(nullptr);
        LogFacade::release();
    }

    // The caller owns the reader. It is handed the fixture's transport as a plain pointer, which
    // outlives the readers that are local to a test body.
    std::unique_ptr<tInfoXmlReader> reader(const std::string& path)
    {
        return std::unique_ptr<tInfoXmlReader>(InfoXmlReaderFactory::Create(transport.get(), path));
    }
    std::string dump(const std::string& rel) const { return sandbox.dumpsDir() + "/" + rel; }
    // The tools' argument files, dumpseal.args and schemacheck.args, are read from here. A missing
    // file is how the tests tell that a tool was not started.
    std::string standin(const std::string& file) const { return sandbox.productRoot() + "/standin/" + file; }
    // Signs a dump of the tree with the sandbox's key into a new descriptor.
    std::string sign(const std::string& rel, const std::string& signedRel)
    {
        const std::string command = sandbox.productRoot() + "/admin/sbin/dumpseal --sign-envelope '" + dump(rel) +
                                    "' '" + dump(signedRel) + "'";
        if (system(command.c_str()) != 0)
            throw std::runtime_error(command);
        // Signing runs the same dumpseal that verification does, so its argument file is removed.
        // What a test reads there later comes from its own verification.
        unlink(standin("dumpseal.args").c_str());
        return signedRel;
    }
    // Entries of the default temporary directory left by the reader.
    std::vector<std::string> leftovers() const
    {
        // Looks at the top level of the temporary directory alone, which is enough to notice a
        // directory left behind.
        std::vector<std::string> names;
        for (auto& entry : boost::filesystem::directory_iterator(sandbox.tmpDir()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Members are destroyed in reverse order, so the transport goes while the sandbox it was
    // opened on still exists. The constructor's body also needs the sandbox ready before it
    // creates the transport.
    xrbtest::Sandbox sandbox;
    std::unique_ptr<tRepositoryTransport> transport;
    RecordingLog log;
};

} // namespace

TEST_F(InfoXmlReaderTest, ReadsTheDescriptorOfAClientDump)
{
    // The three Read calls go to one reader one after the other, and each starts from the
    // beginning of the document as far as its results show: objectType is found although
    // ReadContent already went past it.
    auto r = reader(kClientDump);
    r->ReadDescription();
    EXPECT_EQ("c0ffee", r->verificationString);
    EXPECT_EQ("none", r->encryptionType);
    EXPECT_EQ("12.0.18", r->dumpVersion);
    EXPECT_EQ("11.5.30", r->dumpOriginalVersion);
    EXPECT_EQ("panel", r->dumpFormat);
    EXPECT_EQ("true", r->contentIncluded);
    // A bare ampersand is not allowed in XML text, so this compares the decoded value, not the
    // characters of the file.
    EXPECT_EQ("Nightly dump & checks of john", r->description);
    EXPECT_EQ((std::list<std::string>{"<name>clients/john/client_john_info_2312311200.xml</name>", "base <b>full</b>"}),
              r->relatedDumps);

    r->ReadContent();
    ASSERT_EQ(3u, r->contentEntries.size());
    EXPECT_EQ("clients/john/content", r->contentEntries[0].path);
    EXPECT_EQ((std::vector<std::string>{"john_user-data_2401011200.tgz", "john_user-data_2401011200.tgz1"}),
              r->contentEntries[0].files);
    EXPECT_EQ("clients/john/logs", r->contentEntries[1].path);
    // An entry without files is still reported, with an empty list, so callers must not assume
    // that files has a first element.
    EXPECT_TRUE(r->contentEntries[1].files.empty());
    EXPECT_EQ((std::vector<std::string>{"example.com_vhost_2401011200.tgz"}), r->contentEntries[2].files);

    r->ReadObject();
    EXPECT_EQ("client", r->objectType);
    EXPECT_EQ("11111111-2222-3333-4444-555555555555", r->objectGuid);
    EXPECT_EQ("john", r->objectName);
    EXPECT_TRUE(log.has("Xml reader: object type found: client"));

    // The three lookups show the one result for two failures: an absent element and an absent
    // attribute both give an empty string, so a caller can't tell which was missing.
    EXPECT_EQ("example.com", r->FindAttributeValue("domain", "name"));
    EXPECT_EQ("", r->FindAttributeValue("reseller", "name"));
    EXPECT_EQ("", r->FindAttributeValue("domain", "missing"));
    // With a local transport an unsigned descriptor is read in place: the local path is the file
    // in the dumps directory, not a copy.
    EXPECT_EQ(dump(kClientDump), r->GetLocalInfoXml());
}

TEST_F(InfoXmlReaderTest, AdminIsTheServerWhateverItsName)
{
    auto r = reader(kServerDump);
    r->ReadObject();
    // The type is normalized while the name is kept, so the type says "server" and objectName
    // still says "admin".
    EXPECT_EQ("server", r->objectType);
    EXPECT_EQ("00000000-0000-0000-0000-000000000001", r->objectGuid);
    EXPECT_EQ("admin", r->objectName);
}

TEST_F(InfoXmlReaderTest, DescriptionStopsAtTheFirstChildThatIsNotDumpInfo)
{
    // The client element comes before dump-info, so reading ends there: "late" is not taken, nor
    // is "deep" inside x. The dump version is still found because it is an attribute of the root,
    // met before any child.
    sandbox.write("var/lib/orx/dumps/odd_info.xml",
                  "<migration-dump dump-version=\"12.0\"><client guid=\"g\"/>"
                  "<dump-info><description>late</description></dump-info>"
                  "<x><dump-info><related-dumps><related-dump>deep</related-dump></related-dumps></dump-info></x>"
                  "</migration-dump>");
    // A related-dump counts as a direct child of related-dumps. The one wrapped in group is passed
    // over, and reading goes on to "kept" after it.
    sandbox.write("var/lib/orx/dumps/nested_info.xml",
                  "<migration-dump><dump-info><related-dumps>"
                  "<group><related-dump>too deep</related-dump></group><related-dump>kept</related-dump>"
                  "</related-dumps></dump-info></migration-dump>");
    auto odd = reader("odd_info.xml");
    odd->ReadDescription();
    EXPECT_EQ("12.0", odd->dumpVersion);
    EXPECT_EQ("", odd->description);
    EXPECT_TRUE(odd->relatedDumps.empty());

    auto nested = reader("nested_info.xml");
    nested->ReadDescription();
    EXPECT_EQ((std::list<std::string>{"kept"}), nested->relatedDumps);
}

TEST_F(InfoXmlReaderTest, EmptyContentFileDoesNotSwallowTheNextEntry)
{
    // The cases in one document: a content-file outside any cid makes no entry, an empty
    // content-file adds no name and leaves the following "a1" intact, and a self-closed cid is an
    // entry like the others. Three cid elements therefore give exactly three entries.
    sandbox.write("var/lib/orx/dumps/sparse_info.xml",
                  "<migration-dump><content-file>orphan</content-file>"
                  "<cid path=\"a\"><content-file/><content-file>a1</content-file></cid>"
                  "<cid path=\"b\"><content-file></content-file></cid><cid path=\"c\"/></migration-dump>");
    auto r = reader("sparse_info.xml");
    r->ReadContent();
    ASSERT_EQ(3u, r->contentEntries.size());
    EXPECT_EQ((std::vector<std::string>{"a1"}), r->contentEntries[0].files);
    EXPECT_EQ("b", r->contentEntries[1].path);
    EXPECT_EQ("c", r->contentEntries[2].path);
}

// A descriptor over a bound reads as an empty document and is no document
// for the schema check; one just within both reads whole.  Nodes count as a
// tree holds them: an element one, each attribute two.
TEST_F(InfoXmlReaderTest, DescriptorsOverTheirBoundsReadAsNothing)
{
    const std::string head = "<migration-dump dump-version=\"12.0\"><dump-info><description>d</description>"
                             "</dump-info><client guid=\"g\" name=\"c\">";
    const std::string tail = "<cid path=\"last\"/></client></migration-dump>";
    const auto elements = [](size_t count, const std::string& element) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += element;
        return text;
    };
    // The root with one attribute, dump-info, description and its text,
    // client with two attributes, the last cid with one.
    const size_t fixed = 3 + 1 + 1 + 1 + 5 + 3;
    // The fixed part is 14 nodes, so kMaxDescriptorNodes - 14 bare cid elements land exactly on
    // the bound and one more passes it. A cid with a path counts three, so with 7 nodes left the
    // attribute case writes 7 / 3 + 1 = 3 elements, which is 9 nodes. The byte cases pad with
    // spaces inside client, which raises the size without adding elements.
    const struct {
        const char* name;
        std::string text;
        std::string overBounds;
    } cases[] = {
        {"nodes at the bound", head + elements(kMaxDescriptorNodes - fixed, "<cid/>") + tail, ""},
        {"a node over it", head + elements(kMaxDescriptorNodes - fixed + 1, "<cid/>") + tail,
         "it holds more than " + std::to_string(kMaxDescriptorNodes) + " nodes"},
        {"attributes over it", head + elements((kMaxDescriptorNodes - fixed) / 3 + 1, "<cid path=\"\"/>") + tail,
         "it holds more than " + std::to_string(kMaxDescriptorNodes) + " nodes"},
        {"bytes at the bound", head + std::string(kMaxDescriptorBytes - head.size() - tail.size(), ' ') + tail, ""},
        {"a byte over it", head + std::string(kMaxDescriptorBytes - head.size() - tail.size() + 1, ' ') + tail,
         "it holds more than " + std::to_string(kMaxDescriptorBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.write("var/lib/orx/dumps/big_info_2401011200.xml", c.text);
        // An empty string means within bounds; otherwise the result is the reason, which
        // OverBounds() later puts behind the descriptor's name.
        EXPECT_EQ(c.overBounds, DescriptorOverBounds(dump("big_info_2401011200.xml")));
        auto r = reader("big_info_2401011200.xml");
        r->ReadDescription();
        r->ReadObject();
        std::string last;
        size_t entries = 0;
        // This form of ReadContent hands over entries through a callback. Keeping the last path
        // proves that a document at the bound is read to its very end, since that cid stands in
        // the tail.
        r->ReadContent([&](const CidEntry& entry) {
            last = entry.path;
            ++entries;
        });
        if (c.overBounds.empty()) {
            EXPECT_EQ("", r->OverBounds());
            EXPECT_EQ("d", r->description);
            EXPECT_EQ("c", r->objectName);
            EXPECT_EQ("last", last);
            continue;
        }
        // The Read calls above did not throw for such a document: they left the fields empty. A
        // caller has to ask OverBounds() to tell it from a descriptor that really holds nothing.
        EXPECT_EQ("Dump descriptor big_info_2401011200.xml is damaged: " + c.overBounds, r->OverBounds());
        EXPECT_EQ("", r->description);
        EXPECT_EQ("", r->objectName);
        EXPECT_EQ(0u, entries);
        bool signedDocument = false;
        try {
            r->SchemaCheckDue(signedDocument, false);
            ADD_FAILURE() << "no exception";
        } catch (const XmlValidationException& e) {
            // The schema check does throw, with the same text OverBounds() gives, so both ways
            // report one reason.
            EXPECT_EQ(r->OverBounds(), std::string(e.what()));
        }
        // This check takes a transport and a path instead of a reader, and reports through
        // RepositoryException, not XmlValidationException.
        EXPECT_THROW(RefuseDescriptorOverBounds(transport.get(), "big_info_2401011200.xml"), RepositoryException);
    }
}

TEST_F(InfoXmlReaderTest, OutsideEntitiesAreNotExpanded)
{
    const std::string secret = sandbox.write("secret.txt", "TOP-SECRET");
    sandbox.write("var/lib/orx/dumps/entity_info.xml",
                  "<!DOCTYPE migration-dump [<!ENTITY s SYSTEM \"file://" + secret +
                      "\">]>\n<migration-dump dump-version=\"12.0\"><dump-info><description>d&s;</description>"
                      "<related-dumps><related-dump>&s;</related-dump></related-dumps></dump-info>"
                      "<client guid=\"g\" name=\"n\"/></migration-dump>");
    // The name is read from an element after the entity references, so an unexpanded entity must
    // not end the reading.
    auto r = reader("entity_info.xml");
    r->ReadDescription();
    r->ReadObject();
    EXPECT_EQ("n", r->objectName);
    // The entry survives although its whole text was the entity. The size is asserted first
    // because front() on an empty list is undefined.
    ASSERT_EQ(1u, r->relatedDumps.size());
    // Joining both values lets one search cover the two places where the entity is used.
    const std::string seen = r->description + r->relatedDumps.front();
    EXPECT_EQ(std::string::npos, seen.find("TOP-SECRET")) << seen;
}

TEST_F(InfoXmlReaderTest, SignedDescriptorIsCheckedAndUnwrappedByTheTool)
{
    const std::string signedDump = sign(kClientDump, "clients/john/signed_john_info_2401011200.xml");
    auto r = reader(signedDump);
    EXPECT_TRUE(IsSigned(r->GetLocalInfoXml()));

    // Until the tool unwrapped it, the signed form yields nothing and is not validated.
    r->ReadDescription();
    // The version is looked for on the root, and the root is now the envelope, so it comes out
    // empty. An empty version then counts as lower than the current one, which is why the
    // validation below is skipped.
    EXPECT_EQ("", r->dumpVersion);
    r->ValidateOrlaxXsd();
    EXPECT_TRUE(log.has("Validation is skipped because backup version less than current."));
    EXPECT_FALSE(boost::filesystem::exists(standin("schemacheck.args")));

    EXPECT_TRUE(r->ValidateBySign());
    // One argument a line, closed by a line "--". No session was created in this test, so no
    // session option stands between them.
    EXPECT_EQ("verify\n" + dump(signedDump) + "\n--\n", readFile(standin("dumpseal.args")));
    // From here on the reader's local path is the unwrapped copy; the signed file in the dumps
    // directory is no longer what it reads.
    const std::string unsignedCopy = r->GetLocalInfoXml();
    // A position of 0 means the path starts with this prefix, so the copy lies in the sandbox's
    // temporary directory.
    EXPECT_EQ(0u, unsignedCopy.find(sandbox.tmpDir() + "/repo_transport_tmp_")) << unsignedCopy;
    EXPECT_FALSE(IsSigned(unsignedCopy));
    struct stat st;
    ASSERT_EQ(0, stat(unsignedCopy.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode has to be exactly
    // 0600 and no other user can read the copy.
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // The same reader that gave an empty version above now gives 12.0.18, so a repeated call must
    // read the new local file and not reuse earlier results.
    r->ReadDescription();
    r->ReadObject();
    EXPECT_EQ("12.0.18", r->dumpVersion);
    EXPECT_EQ("Nightly dump & checks of john", r->description);
    EXPECT_EQ("john", r->objectName);
    r->ValidateOrlaxXsd();
    // The schema tool has to get the unwrapped copy. The newline in the searched text makes the
    // whole path match, not just its beginning.
    EXPECT_NE(std::string::npos, readFile(standin("schemacheck.args")).find("--xml-file=" + unsignedCopy + "\n"));

    // The unsigned copy and its directory go with the reader.
    EXPECT_FALSE(leftovers().empty());
    // The directory is checked as non-empty first; without that, the check after the reset would
    // also pass if nothing had ever been written there.
    r.reset();
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InfoXmlReaderTest, BadSignatureIsReportedAsFalse)
{
    auto r = reader(kSignedWithUnknownKey);
    EXPECT_FALSE(r->ValidateBySign());
    // The rejected descriptor stays the local copy, so it can still be read
    // (its signed form yields no description).
    EXPECT_EQ(dump(kSignedWithUnknownKey), r->GetLocalInfoXml());
    // The object is found inside the envelope while the description is not, so a name read here
    // says nothing about whether the signature was accepted.
    r->ReadObject();
    EXPECT_EQ("carol", r->objectName);
    r->ReadDescription();
    EXPECT_EQ("", r->description);

    const std::string tampered = sign(kClientDump, "tampered_info.xml");
    std::string text = readFile(dump(tampered));
    // Both texts are 11 characters long, so the file keeps its length and differs in content
    // alone. If the name were not found, replace would throw on the bad position, so the test
    // can't go on with an unaltered file.
    text.replace(text.find("name=\"john\""), 11, "name=\"joan\"");
    sandbox.write("var/lib/orx/dumps/" + tampered, text);
    // This reader is a temporary and is destroyed at the end of the statement, so with the reset
    // below no reader is left when the leftovers are counted.
    EXPECT_FALSE(reader(tampered)->ValidateBySign());
    r.reset();
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InfoXmlReaderTest, SigningToolGetsTheSessionAndMayFailToRun)
{
    const std::string session = sandbox.path("session");
    createSession(session);
    const bool accepted = VerifySignedFile(dump(kSignedWithUnknownKey), sandbox.path("out.xml"));
    // The session is ended before the expectations, so it does not reach later tests whatever they
    // report.
    destroySession();
    EXPECT_FALSE(accepted);
    // An open session adds its path as an option between the file and the closing "--".
    EXPECT_EQ("verify\n" + dump(kSignedWithUnknownKey) + "\n--session-path=" + session + "\n--\n",
              readFile(standin("dumpseal.args")));

    unlink((sandbox.productRoot() + "/admin/sbin/dumpseal").c_str());
    // With the tool gone the call returns false and does not throw, the same answer a bad
    // signature gets.
    EXPECT_FALSE(VerifySignedFile(dump(kClientDump), sandbox.path("out2.xml")));
}

TEST_F(InfoXmlReaderTest, SchemaValidationByVersion)
{
    // 11.5 would fail the schema: it is not checked at all.
    auto old = reader(kOldVersion);
    old->ValidateOrlaxXsd();
    EXPECT_TRUE(log.has("ValidateOrlaxXsd. Backup version is 11.5"));
    EXPECT_TRUE(log.has("Validation is skipped because backup version less than current."));
    EXPECT_FALSE(boost::filesystem::exists(standin("schemacheck.args")));

    // Version 12.0.18 is high enough to be checked, so this call does start the schema tool and
    // leaves the argument file compared below.
    EXPECT_NO_THROW(reader(kClientDump)->ValidateOrlaxXsd());
    EXPECT_EQ("--validate-xml\n--xml-file=" + dump(kClientDump) + "\n--xsd-file=" + sandbox.productRoot() +
                  "/XRB/orlax.xsd\n--\n",
              readFile(standin("schemacheck.args")));

    // The whole text is the version: "12.1-" is 12.1 and a part "-", above 12.0.
    sandbox.write("var/lib/orx/dumps/dash_info.xml", "<migration-dump dump-version=\"12.1-\"><bogus/></migration-dump>");
    // The exception is the proof that 12.1- was checked: a version judged too low would have been
    // skipped without one, as 11.5 was above.
    EXPECT_THROW(reader("dash_info.xml")->ValidateOrlaxXsd(), XsdNotValidException);

    sandbox.write("var/lib/orx/dumps/invalid_info.xml", "<migration-dump dump-version=\"12.0\"><bogus/></migration-dump>");
    try {
        reader("invalid_info.xml")->ValidateOrlaxXsd();
        ADD_FAILURE() << "no exception";
    } catch (const XsdNotValidException& e) {
        // The validator's own message is passed on, naming the element that broke the schema.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("bogus")) << e.what();
    }

    sandbox.write("usr/local/orx/standin/schemacheck.fail", "3");
    // The descriptor is the one that passed above; with the file just written, validation of it
    // raises XmlValidationException.
    EXPECT_THROW(reader(kClientDump)->ValidateOrlaxXsd(), XmlValidationException);
}

TEST_F(InfoXmlReaderTest, MalformedDescriptor)
{
    auto r = reader(kMalformed);
    r->ReadContent();
    // ReadContent does not throw on the broken document and returns what came before the break, so
    // its success is no sign that a descriptor is well formed. ValidateOrlaxXsd below is what
    // reports it.
    ASSERT_EQ(2u, r->contentEntries.size());
    EXPECT_EQ((std::vector<std::string>{"dave_1.tgz"}), r->contentEntries[0].files);
    // The entry open at the break is kept with what was read of it.
    EXPECT_EQ("clients/dave/logs", r->contentEntries[1].path);

    try {
        r->ValidateOrlaxXsd();
        ADD_FAILURE() << "no exception";
    } catch (const XmlValidationException& e) {
        const std::string text = e.what();
        EXPECT_EQ(0u, text.find("Failed to load XML document. \nLine 74 ")) << text;
        // The position, never the document's own names or text.
        EXPECT_NE(std::string::npos, text.find(" fatal error: Opening and ending tag mismatch: ... line 72 and ...\n"))
            << text;
    }
    // Loading fails before the schema is reached, so the tool is never started.
    EXPECT_FALSE(boost::filesystem::exists(standin("schemacheck.args")));
}

// Whether a descriptor loads, and whether it is an envelope, is judged
// without holding its whole tree; the verdict is the one loading it whole
// gives, for the shapes where a reader could stop early or read a root
// otherwise.
TEST_F(InfoXmlReaderTest, SchemaCheckDueJudgesTheDocumentAsLoadingItWholeDoes)
{
    // Hostile shapes too: entities that expand a billionfold, and elements
    // nested deeper than a parser goes.
    std::string laughs = "<!DOCTYPE d [<!ENTITY l0 \"lol\">";
    // Ten references a level over nine levels make 10 to the 9th copies of the three-letter text,
    // about three billion characters, from a document of well under a thousand.
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int copy = 0; copy < 10; ++copy)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><d dump-version=\"12.0\">&l9;</d>";
    // The 5000 elements are never closed either, so the document has no way to load whole.
    std::string deep = "<migration-dump dump-version=\"12.0\">";
    for (int level = 0; level < 5000; ++level)
        deep += "<e>";
    // A stream meets what follows a long document's root only well after
    // the root: a short one fails before the root is read at all.
    std::string large = "<migration-dump dump-version=\"12.0\">";
    // Each element is 7 characters, so the body is 140000 characters long, enough to keep the text
    // after the root out of the stream's first look.
    for (int file = 0; file < 20000; ++file)
        large += "<file/>";
    large += "</migration-dump>";
    // The list pairs shapes that load with near twins that don't: the same root with a comment
    // after it and with text after it, an envelope alone and one followed by a second root.
    // Prefixed and plain envelopes both occur, as do an empty file and one without a root.
    const std::string documents[] = {
        laughs,
        deep,
        large,
        large + "trailing text",
        large + "<second/>",
        "<Envelope>" + large + "</Envelope><Envelope/>",
        "<migration-dump dump-version=\"12.0\"/>",
        "<?xml version=\"1.0\"?>\n<!-- before --><migration-dump dump-version=\"12.0\"/><!-- after --><?pi x?>\n",
        "\xEF\xBB\xBF<migration-dump dump-version=\"12.0\"><![CDATA[<x>]]></migration-dump>",
        "<!DOCTYPE d [<!ENTITY e \"x\">]><d dump-version=\"12.0\">&e;</d>",
        "<ds:Envelope xmlns:ds=\"urn:x\"><migration-dump dump-version=\"12.0\"/></ds:Envelope>",
        "<Envelope><migration-dump dump-version=\"12.0\"/></Envelope>",
        "<migration-dump dump-version=\"12.0\"/>trailing text",
        "<migration-dump dump-version=\"12.0\"/><second/>",
        "<migration-dump dump-version=\"12.0\"><open></migration-dump>",
        "<migration-dump dump-version=\"12.0\"><open>",
        "<migration-dump dump-version=\"12.0\">&undefined;</migration-dump>",
        "<migration-dump dump-version=\"12.0\">\xFF\xFE</migration-dump>",
        "<Envelope><migration-dump dump-version=\"12.0\"/></Envelope><Envelope/>",
        "<!-- only a comment -->",
        "",
    };
    for (const std::string& document : documents) {
        // Used in failure messages alone, since the long documents would flood them.
        const std::string text = document.substr(0, 200);
        sandbox.write("var/lib/orx/dumps/judged_info.xml", document);
        // Loading broken documents would print libxml2's errors, so they are swallowed for this
        // one call. The handler is reset right after it, before the reader runs.
        xmlSetStructuredErrorFunc(nullptr, [](void*, xmlError*) {});
        xmlDoc* whole = xmlReadFile(dump("judged_info.xml").c_str(), nullptr, XML_PARSE_NONET);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        const bool loads = whole != nullptr;
        const bool envelope = isEnvelopeDocument(whole);
        xmlFreeDoc(whole);
        // Starts as the opposite of the expected answer, so a call that returns without setting it
        // fails the comparison.
        bool signedDocument = !envelope;
        try {
            reader("judged_info.xml")->SchemaCheckDue(signedDocument, false);
            // The verdicts are compared both ways: returning normally requires that the whole
            // document loaded, and the exception requires that it did not.
            EXPECT_TRUE(loads) << text;
            EXPECT_EQ(envelope, signedDocument) << text;
        } catch (const XmlValidationException& e) {
            EXPECT_FALSE(loads) << text;
            EXPECT_EQ(0u, std::string(e.what()).find("Failed to load XML document. \nLine ")) << text;
        }
    }
}

TEST_F(InfoXmlReaderTest, UnreadableFilesRaiseTheReaderError)
{
    auto r = reader("missing_info.xml");
    try {
        r->ReadObject();
        ADD_FAILURE() << "no exception";
    } catch (const Exc<&tInfoXmlReader::XmlReaderError>& e) {
        // The message carries the full local path, not the relative one the reader was created
        // with.
        EXPECT_EQ("Xml reader error: unable to open file " + dump("missing_info.xml"), std::string(e.what()));
        EXPECT_EQ("tInfoXmlReader::XmlReaderError", e.getName());
    } catch (const TransportException&) {
        // a transport may refuse a missing file itself
    }
    // IsSigned takes a local path and no transport, so here the reader's error is the one accepted
    // outcome.
    EXPECT_THROW(IsSigned(dump("missing_info.xml")), Exc<&tInfoXmlReader::XmlReaderError>);
    EXPECT_FALSE(IsSigned(dump(kClientDump)));
    EXPECT_TRUE(IsSigned(dump(kSignedWithUnknownKey)));
}

TEST(InfoXmlReaderHelpersTest, ErrorLevelsAndObjectNames)
{
    EXPECT_EQ("message", xmlErrorLevelName(0));
    EXPECT_EQ("warning", xmlErrorLevelName(1));
    EXPECT_EQ("error", xmlErrorLevelName(2));
    EXPECT_EQ("fatal error", xmlErrorLevelName(3));
    // A level outside 0 to 3 is reported by its number instead of being mapped to a neighbouring
    // name.
    EXPECT_EQ("message of level 7", xmlErrorLevelName(7));
    for (const char* name : {"server", "admin", "reseller", "client", "domain"})
        EXPECT_TRUE(isDumpObjectElement(name)) << name;
    // Element names are compared with their case, as XML names are.
    EXPECT_FALSE(isDumpObjectElement("Client"));
    // Of the two names tried, "admin" is mapped to another type and "domain" comes back unchanged.
    EXPECT_EQ("server", normalizeObjectType("admin"));
    EXPECT_EQ("domain", normalizeObjectType("domain"));
}
