/*
 * Drives the XML wrapper through reading, building, querying, saving, validating and transforming
 * documents. Input files are mostly written to a scratch directory, and the results are compared
 * as saved bytes or as exception texts, which makes the exact wording of messages part of what is
 * fixed here. A tXmlXrbDocument gets its root from initFileDoc after reading or from initNewDoc
 * when built anew, and the node calls start from that root. Several tests change state shared by
 * the whole process, such as standard input or the current directory, and put it back before they
 * check the outcome.
 */
#include "commons/xml_wrap.h"

#include "tests/support/sandbox.h"
#include "tests/support/exception_text.h"
#include "tests/support/file_owners.h"
#include "tests/support/scratch_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::readFile;
using xrbtest::Sandbox;
using xrbtest::ScratchDir;

namespace {

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string toText(tXmlDocument& doc)
{
    std::ostringstream out;
    doc.saveToStream(out);
    return out.str();
}

// Counts every entry but "." and "..", hidden ones included, so a leftover temporary file shows up
// whatever its name. The default-constructed iterator is the end of the range.
int entriesIn(const std::string& dir)
{
    return static_cast<int>(std::distance(boost::filesystem::directory_iterator(dir),
                                          boost::filesystem::directory_iterator()));
}

// libxml2 keeps its generic error handler and the context in global variables. A collector left
// installed after a parse would receive the errors of later, unrelated libxml2 calls, so both must
// be back at their defaults.
bool genericHandlerIsDefault()
{
    return xmlGenericError != collectXmlErrors && xmlGenericErrorContext == nullptr;
}

} // namespace

TEST(XmlDocumentTest, ParseErrorsNameTheFileAndPositionButNeverEchoTheContent)
{
    ScratchDir dir;
    // The document may be any file (a link to a secret one): nothing of its
    // text may reach the message, neither the offending line nor a name.
    const std::string bad = dir.write("bad.xml", "<a>\n<secret></a>\n");
    const std::string notXml = dir.write("shadow", "root:$6$hashhashhash:19000:0:99999:7:::\n");

    std::string message = messageOf([&] { tXmlDocument doc(bad.c_str()); });
    const std::string head = "The XML file " + bad + " was not parsed successfully with the following errors:\n";
    ASSERT_TRUE(startsWith(message, head)) << message;
    // The file name in the head is chosen by the caller and may appear. What follows it comes from
    // the parser and is checked for leaked content.
    const std::string collected = message.substr(head.size());
    // The second line, "<secret></a>", has 12 characters, so the parser stops at column 13. The
    // element names in the libxml2 message are replaced by "...".
    EXPECT_TRUE(startsWith(collected, "line 2 column 13: Opening and ending tag mismatch: ... line 2 and ...\n"))
        << collected;
    EXPECT_EQ(std::string::npos, message.find("secret")) << message;
    EXPECT_TRUE(genericHandlerIsDefault());

    message = messageOf([&] { tXmlDocument doc(notXml.c_str()); });
    EXPECT_NE(std::string::npos, message.find("line 1 column 1: Start tag expected")) << message;
    EXPECT_EQ(std::string::npos, message.find("root")) << message;
    EXPECT_EQ(std::string::npos, message.find("hash")) << message;

    // A document given as text has no file name and is reported as "-". The text has 10
    // characters, hence column 11.
    message = messageOf([] { tXmlDocument doc(std::string("<a><b></a>")); });
    EXPECT_TRUE(startsWith(message, "The XML file - was not parsed successfully with the following errors:\n"
                                    "line 1 column 11: Opening and ending tag mismatch"))
        << message;
    EXPECT_TRUE(genericHandlerIsDefault());

    // The braces matter: with parentheses around std::string() the line would declare a function
    // and construct nothing.
    EXPECT_EQ("Assertion failed: content.size()", messageOf([] { tXmlDocument doc{std::string()}; }));
}

TEST(XmlDocumentTest, OnlyRegularFilesAreRead)
{
    ScratchDir dir;
    // A directory exists but is no regular file, and it gets the same message as a missing path.
    for (const std::string& path : {dir.path(), dir / "missing.xml"}) {
        EXPECT_EQ("The XML file does not exist or is not a regular file. Check the file '" + path + "'",
                  messageOf([&] { tXmlDocument doc(path.c_str()); }));
    }
    EXPECT_EQ("Assertion failed: *filename != 0", messageOf([] { tXmlDocument doc(""); }));

    // A failed read keeps the document it had.
    tXmlDocument doc(std::string("<kept/>"));
    // The exception must come before the old document is given up, so that a caller can go on
    // using it.
    EXPECT_THROW(doc.readFromFile((dir / "missing.xml").c_str()), ExTraceableBase<ExDefault>);
    ASSERT_NE(nullptr, doc.get());
    EXPECT_STREQ("kept", reinterpret_cast<const char*>(xmlDocGetRootElement(doc.get())->name));
}

TEST(XmlDocumentTest, DashReadsStandardInput)
{
    ScratchDir dir;
    const std::string file = dir.write("in.xml", "<from-stdin/>");
    // Keeps a second descriptor for the real standard input, because the dup2 below closes
    // descriptor 0 when it puts the file there.
    const int saved = dup(0);
    const int input = open(file.c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    dup2(input, 0);
    close(input);
    tXmlXrbDocument doc("-");
    // Standard input is restored before the check, so later tests get the real one back whatever
    // the outcome.
    dup2(saved, 0);
    close(saved);
    // The end-of-file flag of stdin stays set until it is cleared, and later reads in this process
    // would see it.
    clearerr(stdin);
    EXPECT_EQ(1, doc.initFileDoc("from-stdin"));
}

TEST(XmlDocumentTest, EntitiesAndExternalDtdsFromOutsideAreNotLoaded)
{
    ScratchDir dir;
    const std::string secret = dir.write("secret.txt", "TOP-SECRET");
    // The DTD offers two things that would show if it were loaded: the text of an entity and a
    // default attribute for r.
    const std::string dtd = dir.write("local.dtd", "<!ENTITY word \"FROM-DTD\">\n"
                                                   "<!ATTLIST r added CDATA \"DEFAULTED\">\n");
    // Here the DTD is internal, but its entity points to another file, whose content would replace
    // &x; if it were loaded.
    const std::string withEntity = dir.write("entity.xml", "<?xml version=\"1.0\"?>\n"
                                                           "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                                                               "\">]>\n<r>before &x; after</r>\n");
    const std::string withDtd =
        dir.write("dtd.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"" + dtd + "\">\n<r>&word;</r>\n");

    for (const std::string& file : {withEntity, withDtd}) {
        tXmlXrbDocument doc(file.c_str());
        doc.initFileDoc("r");
        // The content is read in three ways, as node text, through XmlNode and as saved output,
        // because an entity could be expanded in one of them and left alone in another.
        const std::string text = doc.getNodeText(doc.root) + XmlNode(doc.get(), doc.root).getContent() + toText(doc);
        EXPECT_EQ(std::string::npos, text.find("TOP-SECRET")) << text;
        EXPECT_EQ(std::string::npos, text.find("FROM-DTD")) << text;
        EXPECT_EQ(std::string::npos, text.find("DEFAULTED")) << text;
    }
    // The same from text.
    tXmlXrbDocument fromText(readFile(withEntity));
    fromText.initFileDoc("r");
    EXPECT_EQ(std::string::npos, toText(fromText).find("TOP-SECRET"));
}

TEST(XmlDocumentTest, RootElementIsCheckedByExactName)
{
    tXmlXrbDocument any(std::string("<DUMP-HEADER/>"));
    // Without a name any root element is accepted, and the call still sets root.
    EXPECT_EQ(1, any.initFileDoc());
    EXPECT_STREQ("DUMP-HEADER", reinterpret_cast<const char*>(any.root->name));

    tXmlXrbDocument upper(std::string("<DUMP-HEADER/>"));
    EXPECT_EQ("The document has the wrong type, root node is <DUMP-HEADER>, but <dump-header> was expected",
              messageOf([&] { upper.initFileDoc("dump-header"); }));

    // A document that was never filled has no root element, which is reported separately from a
    // wrong one.
    tXmlXrbDocument empty;
    EXPECT_EQ("The document is empty. Can not find root element <dump-header>",
              messageOf([&] { empty.initFileDoc("dump-header"); }));
}

TEST(XmlDocumentTest, BuildsQueriesAndWritesDocuments)
{
    tXmlXrbDocument doc;
    doc.initNewDoc("execution-result");
    doc.setAttribute(doc.root, "status", "ok");
    // The text is passed unescaped. Escaping happens on saving, where "<" becomes "&lt;", so a
    // caller that escapes first would get it twice.
    doc.addTextChild(doc.root, "message", "a < b & c > d");
    xmlNode* object = doc.addChild(doc.root, "object");
    doc.addText(object, "one ");
    // libxml2 merges adjacent text nodes. The second call therefore returns the node that is
    // already there, and object keeps one child with the text "one two". Callers have to use the
    // returned pointer.
    xmlNode* merged = doc.addText(object, "two");
    doc.addCData(doc.root, "raw <data>");
    XmlNode added = doc.addChildNode(doc.root, "last");

    EXPECT_EQ(object->children, merged);
    EXPECT_EQ("one two", doc.getNodeText(object));
    // An element without content gives an empty text and no error, unlike a missing attribute or
    // child.
    EXPECT_EQ("", doc.getNodeText(added.node()));
    EXPECT_EQ("ok", doc.getAttribute(doc.root, "status"));
    EXPECT_EQ("Node execution-result does not have attribute missing",
              messageOf([&] { doc.getAttribute(doc.root, "missing"); }));
    EXPECT_EQ(object, doc.getRootNodeChild("object"));
    EXPECT_TRUE(xmlNameEquals(BAD_CAST "object")(object->name));
    EXPECT_FALSE(xmlNameEquals(BAD_CAST "Object")(object->name));
    EXPECT_EQ("Can not find 'absent' element in 'execution-result' element.",
              messageOf([&] { doc.getRootNodeChild("absent"); }));

    EXPECT_EQ("<?xml version=\"1.0\"?>\n"
              "<execution-result status=\"ok\"><message>a &lt; b &amp; c &gt; d</message>"
              "<object>one two</object><![CDATA[raw <data>]]><last/></execution-result>\n",
              toText(doc));

    // Copies share the document.
    tXmlDocument copy = doc;
    // Both hold the same xmlDoc, so a change made through one is seen through the other.
    EXPECT_EQ(doc.get(), copy.get());
}

TEST(XmlDocumentTest, SavesToFilesStandardOutputAndStreams)
{
    ScratchDir dir;
    tXmlXrbDocument doc;
    doc.initNewDoc("r");
    // The bytes c3 a9 are an accented e in UTF-8. The hex escape ends before the t, which is no
    // hex digit.
    doc.addTextChild(doc.root, "t", "\xc3\xa9t\xc3\xa9");

    // A named encoding appears in the XML declaration and lets the UTF-8 bytes through unchanged.
    doc.saveToFile((dir / "enc.xml").c_str(), "UTF-8");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><t>\xc3\xa9t\xc3\xa9</t></r>\n",
              readFile(dir / "enc.xml"));

    testing::internal::CaptureStdout();
    doc.print();
    const std::string printed = testing::internal::GetCapturedStdout();
    // The comparison stops at the opening <t>, since without a named encoding libxml2 writes the
    // accented letters as character references.
    EXPECT_EQ(0u, printed.find("<?xml version=\"1.0\"?>\n<r><t>")) << printed;

    EXPECT_EQ("Assertion failed: *filename != 0", messageOf([&] { doc.saveToFile(std::string()); }));
    EXPECT_EQ("Can not save the XML document to file '" + (dir / "no/such/dir.xml") + "'",
              messageOf([&] { doc.saveToFile(dir / "no/such/dir.xml"); }));

    // A failing stream is left failed; nothing is thrown.
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    // The result is true even for a broken stream, so a caller has to look at the state of the
    // stream to learn of a failed write.
    EXPECT_TRUE(doc.saveToStream(broken));
    EXPECT_TRUE(broken.bad());
}

TEST(XmlDocumentTest, AtomicSaveReplacesTheTargetInOneStep)
{
    ScratchDir dir;
    // The old file is given mode 0644, so that the later check can tell a new file with its own
    // mode from one that took over the old mode.
    const std::string target = dir.write("result.xml", "old content", 0644);
    struct stat before;
    ASSERT_EQ(0, stat(target.c_str(), &before));

    tXmlXrbDocument doc;
    doc.initNewDoc("execution-result");
    doc.saveToFileAtomically(target);

    EXPECT_EQ("<?xml version=\"1.0\"?>\n<execution-result/>\n", readFile(target));
    // A fatal assertion inside a helper leaves only that helper, and this wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(xrbtest::expectOwnedByOrxadmPrivately(target));
    struct stat after;
    ASSERT_EQ(0, stat(target.c_str(), &after));
    // A new inode shows that another file took over the name. Writing into the old file would keep
    // the number, and a reader could then see half a document.
    EXPECT_NE(before.st_ino, after.st_ino);

    // Only the target is left in the directory.
    EXPECT_EQ(1, entriesIn(dir.path()));
}

TEST(XmlDocumentTest, FailedAtomicSaveKeepsTheOldTargetAndNoTemporaryFile)
{
    ScratchDir dir;
    // A directory in the way cannot be replaced by a file; it must survive untouched.
    const std::string target = dir / "result.xml";
    // Writing a file below result.xml makes the target a directory, and one that is not empty.
    dir.write("result.xml/keep.txt", "kept");
    tXmlXrbDocument doc;
    doc.initNewDoc("r");

    const std::string message = messageOf([&] { doc.saveToFileAtomically(target); });
    // The name of the temporary file begins with the target path, so it lies in the same
    // directory. That matters because rename cannot move a file across file systems.
    EXPECT_TRUE(startsWith(message, "Cannot rename " + target)) << message;
    EXPECT_NE(std::string::npos, message.find(" to " + target + ": Is a directory")) << message;
    EXPECT_EQ("kept", readFile(target + "/keep.txt"));
    // Just the directory itself is left, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(1, entriesIn(dir.path()));
}

TEST(XmlDocumentTest, AtomicSaveOfABareNameStaysInTheCurrentDirectory)
{
    ScratchDir dir;
    // The current directory belongs to the whole process. The save is checked with EXPECT and not
    // ASSERT, so the line that restores the directory is reached even if it throws.
    const std::string previous = boost::filesystem::current_path().string();
    boost::filesystem::current_path(dir.path());
    tXmlXrbDocument doc;
    doc.initNewDoc("bare");
    EXPECT_NO_THROW(doc.saveToFileAtomically("bare.xml"));
    boost::filesystem::current_path(previous);
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<bare/>\n", readFile(dir / "bare.xml"));
}

TEST(XmlDocumentTest, DtdValidationInternalAndExternal)
{
    ScratchDir dir;
    const std::string dtd = dir.write("r.dtd", "<!ELEMENT r (a)>\n<!ELEMENT a (#PCDATA)>\n");
    tXmlDocument good(std::string("<!DOCTYPE r [<!ELEMENT r (a)><!ELEMENT a (#PCDATA)>]><r><a>x</a></r>"));
    // The document is well-formed, so reading it succeeds. It breaks only the DTD, which wants one
    // a inside r, and that is left to the validator.
    tXmlDocument bad(std::string("<!DOCTYPE r [<!ELEMENT r (a)><!ELEMENT a (#PCDATA)>]><r><b/></r>"));
    tDtdValidator validator;

    EXPECT_NO_THROW(validator.validateXml(good));
    std::string message = messageOf([&] { validator.validateXml(bad); });
    EXPECT_TRUE(startsWith(message, "Failed validation of the document with its internal DTD. The errors are: "))
        << message;
    EXPECT_NE(std::string::npos, message.find("No declaration for element b")) << message;

    // The same validator is used again after a failure, so errors from the previous document must
    // not carry over.
    EXPECT_NO_THROW(validator.validateXml(good, dtd));
    message = messageOf([&] { validator.validateXml(bad, dtd); });
    EXPECT_TRUE(startsWith(message, "Failed validation of the document with external DTD " + dtd + ". The errors are: "))
        << message;
    EXPECT_EQ("The DTD file " + (dir / "none.dtd") + " is invalid",
              messageOf([&] { validator.validateXml(good, dir / "none.dtd"); }));
}

TEST(XmlDocumentTest, DtdValidationFetchesNothingFromTheNetwork)
{
    // A listener stands for the network: a fetch would show as a connection.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one. getsockname
    // below reads it back for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/r.dtd";

    // The listener is already open here, so a fetch during parsing would be noticed too, not just
    // one during validation.
    tXmlDocument doc(std::string("<!DOCTYPE r SYSTEM \"" + url + "\"><r/>"));
    tDtdValidator validator;
    // The DTD is named once by the document and once by the caller. Both must end in an exception,
    // as a DTD that was not loaded must not count as passed.
    EXPECT_THROW(validator.validateXml(doc), ExTraceableBase<ExDefault>);
    EXPECT_THROW(validator.validateXml(doc, url), ExTraceableBase<ExDefault>);

    pollfd waiting{listener, POLLIN, 0};
    // A connection would wait in the queue of the listener and make it readable, even though
    // nothing accepts it. The timeout of 0 asks for the state at this moment.
    EXPECT_EQ(0, poll(&waiting, 1, 0)) << "the validator connected to " << url;
    close(listener);
}

TEST(XmlDocumentTest, SchemaToolResultsBecomeTheTwoSchemaExceptions)
{
    Sandbox sandbox;
    const std::string xsd = sandbox.productRoot() + "/XRB/orlax.xsd";
    const std::string valid = sandbox.write("valid.xml", "<migration-dump dump-version=\"12.0\"/>");
    const std::string invalid = sandbox.write("invalid.xml", "<migration-dump/>");

    EXPECT_NO_THROW(validateXmlBySchema(valid, xsd));
    // Fixes the arguments handed to the schema tool, including their order and the closing "--".
    EXPECT_EQ("--validate-xml\n--xml-file=" + valid + "\n--xsd-file=" + xsd + "\n--\n",
              readFile(sandbox.productRoot() + "/standin/schemacheck.args"));

    try {
        // A document that breaks the schema gives XsdNotValidException with the text of the schema
        // error, so callers can tell a bad document from a tool that did not work.
        validateXmlBySchema(invalid, xsd);
        ADD_FAILURE() << "no exception";
    } catch (const XsdNotValidException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("attribute 'dump-version' is required")) << e.what();
    }

    sandbox.write("usr/local/orx/standin/schemacheck.fail", "1");
    try {
        // The document is valid here, so the other exception type comes from the failing tool
        // alone, and its output becomes the message.
        validateXmlBySchema(valid, xsd);
        ADD_FAILURE() << "no exception";
    } catch (const XmlValidationException& e) {
        EXPECT_EQ("schemacheck: forced failure\n", std::string(e.what()));
    }

    // Neither is a framework exception.
    unlink((sandbox.productRoot() + "/admin/sbin/schemacheck").c_str());
    // A tool that cannot be started is reported with the same type as one that fails.
    EXPECT_THROW(validateXmlBySchema(valid, xsd), XmlValidationException);
}

TEST(XmlDocumentTest, StylesheetsTransformAndCanStop)
{
    ScratchDir dir;
    // The sheet writes plain text, and stops by itself when the root has a stop attribute.
    const std::string sheet = dir.write("s.xsl",
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/>"
        "<xsl:template match=\"/r\"><xsl:if test=\"@stop\"><xsl:message terminate=\"yes\">stop</xsl:message>"
        "</xsl:if>name=<xsl:value-of select=\"@name\"/></xsl:template></xsl:stylesheet>");
    tXsltStylesheet stylesheet;
    stylesheet.readFromFile(sheet.c_str());

    tXmlDocument input(std::string("<r name=\"x\"/>"));
    tXmlDocFromXslt result = apply_stylesheet(stylesheet, input);
    // The result is saved by the output method of the stylesheet, so the file holds the bare text
    // without an XML declaration.
    result.saveToFile((dir / "out.txt").c_str());
    EXPECT_EQ("name=x", readFile(dir / "out.txt"));

    tXmlDocument stopping(std::string("<r stop=\"1\"/>"));
    // The sheet that worked above is used again, so the stop is caused by the input document
    // alone.
    EXPECT_TRUE(startsWith(messageOf([&] { apply_stylesheet(stylesheet, stopping); }),
                           "The translation of XML document was terminated by XSLT stylesheet."));
    EXPECT_EQ("Can not parse XSLT file '" + (dir / "none.xsl") + "'",
              messageOf([&] { tXsltStylesheet().readFromFile((dir / "none.xsl").c_str()); }));
}
