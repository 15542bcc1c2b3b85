/*
 * Checks XPath lookups on a small parsed document, from single nodes, attributes and cursors up to
 * running an operator over a selection and saving a node to a file. The fixture parses the same
 * header for each test, and root() is where relative expressions start. Much of the checking
 * concerns what happens when nothing is found: some calls throw with the expression in the
 * message, others give an empty string, false or a cursor already at its end.
 */
#include "commons/xml_wrap.h"

#include "tests/support/exception_text.h"
#include "tests/support/file_owners.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::readFile;
using xrbtest::ScratchDir;

namespace {

// There is no white space between the tags, so the root's only text node is the word before s:sig.
// The tests count on this, and on the three objects being in order.
const char kHeader[] =
    "<dump-header xmlns:s=\"urn:sig\" empty=\"\" name=\"h\">"
    "<content-index><object id=\"1\"/><object id=\"2\"/><object id=\"3\"/></content-index>"
    "<leaf/><!--note-->text<s:sig>v</s:sig></dump-header>";

class XPathTest : public ::testing::Test {
protected:
    XPathTest() : doc(std::string(kHeader)) { doc.initFileDoc("dump-header"); }
    XmlNode root() { return XmlNode(doc.get(), doc.root); }

    tXmlXrbDocument doc;
};

// The tests append the expression and a closing quote. Where a path is added, it has quotes of its
// own, so the message ends in two.
const std::string kCantEvaluate =
    "The XML document is invalid for XPath exception.\nCan not evaluate result of expression '";

} // namespace

TEST_F(XPathTest, LookupsRelativeToANode)
{
    XmlNode index = root().getNode("content-index");
    // XPath positions count from 1, so this is the object with id 2.
    EXPECT_EQ("2", index.getNode("object[2]").getAttribute("id"));
    EXPECT_EQ("h", index.getParent().getAttribute("name"));
    // The prefix in the document does not count for the query; it has to be bound to the namespace
    // in the call, as the map does here.
    EXPECT_EQ("v", root().getNode("s:sig", {{"s", "urn:sig"}}).getContent());
    EXPECT_EQ("h", root().getNode("@name").getContent());

    // The fallback stands in only for an attribute that is absent. One that is present but empty
    // gives its empty value.
    EXPECT_EQ("fallback", root().getAttribute("missing", "fallback"));
    EXPECT_EQ("", root().getAttribute("empty", "fallback"));

    // The parent of the root element is the document itself, which libxml2 lets one treat as a
    // node because both structures begin with the same fields. Above it there is nothing, hence
    // the error.
    XmlNode document = root().getParent();
    EXPECT_EQ(reinterpret_cast<xmlNode*>(doc.get()), document.node());
    EXPECT_EQ("No parent node on requested XML element", messageOf([&] { document.getParent(); }));
}

TEST_F(XPathTest, LookupFailuresNameTheExpressionAndThePlace)
{
    EXPECT_EQ(kCantEvaluate + "dump-info at path '/dump-header''", messageOf([&] { root().getNode("dump-info"); }));
    // A number that casts to true is no node set; zero casts to false.
    EXPECT_EQ("The result of expression 'count(*)' is not a 'nodeset' type",
              messageOf([&] { root().getNode("count(*)"); }));
    // The same expression fails in two ways. The root has three child elements, so the count is 3
    // and the complaint is about the type; leaf has none, so the count is 0 and it is reported
    // like an empty selection.
    EXPECT_EQ(kCantEvaluate + "count(*) at path '/dump-header/leaf''",
              messageOf([&] { root().getNode("leaf").getNode("count(*)"); }));
    // A prefix that is not registered cannot be evaluated at all.
    EXPECT_EQ(kCantEvaluate + "x:sig'", messageOf([&] { root().getNode("x:sig"); }));
}

TEST_F(XPathTest, ExpressionsReadAsNodeSetsStringsAndBooleans)
{
    // An expression can be given as a libxml2 string in the second argument or as a std::string in
    // the third, with a null pointer in the other's place.
    tXPathExpr objects(doc.get(), BAD_CAST "/dump-header/content-index/object", nullptr);
    ASSERT_NE(nullptr, objects.getNodeSet());
    EXPECT_EQ(3, objects.getNodeSet()->nodeNr);
    EXPECT_EQ("1", objects.getXmlNode().getAttribute("id"));

    // Reading an empty selection as a string gives an empty string, but asking it for a node
    // throws.
    tXPathExpr none(doc.get(), nullptr, std::string("/dump-header/none"));
    EXPECT_EQ("", none.getString());
    EXPECT_EQ(kCantEvaluate + "/dump-header/none'", messageOf([&] { none.getNode(); }));

    tXPathExpr text(doc.get(), BAD_CAST "string(/dump-header/@name)", nullptr);
    EXPECT_EQ("h", text.getString());
    EXPECT_EQ("The result of expression 'string(/dump-header/@name)' is not a 'nodeset' type",
              messageOf([&] { text.getNodeSet(); }));

    // A node set is true when it has a node in it, even one as empty as leaf.
    EXPECT_TRUE(evalXPathBoolean(doc.get(), BAD_CAST "/dump-header/leaf", nullptr));
    EXPECT_FALSE(evalXPathBoolean(doc.get(), BAD_CAST "/dump-header/none", nullptr));
    // A syntax error comes out of the constructor, before there is a result to ask for.
    EXPECT_EQ(kCantEvaluate + "///'", messageOf([&] { tXPathExpr bad(doc.get(), BAD_CAST "///", nullptr); }));
}

TEST_F(XPathTest, CursorWalksTheNodeSetInOrder)
{
    std::vector<std::string> ids;
    // A default-constructed cursor serves as the end of any walk.
    for (XPathNodeCursor it(root(), "content-index/object"), end; it != end; ++it)
        ids.push_back((*it).getAttribute("id"));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), ids);

    EXPECT_TRUE(XPathNodeCursor(root(), "content-index/none").atEnd());
    // A result that is no node set gives a cursor at its end instead of the exception getNode
    // throws.
    EXPECT_TRUE(XPathNodeCursor(root(), "string(@name)").atEnd());

    XPathNodeCursor last(root(), "content-index/object[3]");
    EXPECT_FALSE(last.atEnd());
    ++last;
    EXPECT_TRUE(last.atEnd());
    // Moving on from the end is allowed and changes nothing.
    ++last;
    EXPECT_TRUE(last == XPathNodeCursor());
}

TEST_F(XPathTest, ChildLookupTakesAnyDirectChildByName)
{
    // libxml2 gives comment and text nodes the fixed names comment and text, so they are found
    // like elements. The object elements lie one level deeper and are not.
    EXPECT_EQ(XML_COMMENT_NODE, getXmlChild(doc.root, "comment")->type);
    EXPECT_EQ(XML_TEXT_NODE, getXmlChild(doc.root, "text")->type);
    EXPECT_EQ(nullptr, getXmlChild(doc.root, "object"));
    EXPECT_EQ("Assertion failed: node != NULL", messageOf([] { getXmlChild(nullptr, "x"); }));
}

TEST_F(XPathTest, ForeachReportsEachFailureAndGoesOn)
{
    struct FailOnTwo : tXmlOperator {
        std::vector<std::string> seen;
        void operator()(const XmlNode& node) override
        {
            // Recorded before the throw, so seen also lists the object that fails and shows that
            // the walk went on to the third.
            seen.push_back(node.getAttribute("id"));
            if (seen.back() == "2")
                throw XRB_EXC(tError_XmlInternal) % "bad object";
        }
    } op;
    std::vector<std::string> errors;
    auto onError = [&](const IExTraceable& e) { errors.push_back(e.what()); };

    tXPathExpr objects(doc.get(), BAD_CAST "//object", nullptr);
    // The return value is 1 although one object failed, and 1 again for the empty selection below.
    // Failures reach the caller through onError alone.
    EXPECT_EQ(1, foreach_xmlnode(objects, op, onError));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), op.seen);
    EXPECT_EQ((std::vector<std::string>{"bad object"}), errors);

    // An empty selection is no failure.
    errors.clear();
    op.seen.clear();
    tXPathExpr none(doc.get(), BAD_CAST "//none", nullptr);
    EXPECT_EQ(1, foreach_xmlnode(none, op, onError));
    EXPECT_TRUE(op.seen.empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(XPathTest, NodeIsSavedAtomicallyWithoutTheRestOfTheDocument)
{
    ScratchDir dir;
    const std::string target = dir.write("index.xml", "old", 0644);
    root().getNode("content-index").saveToFileAtomically(target);
    // The saved node is indented by two blanks a level, with no declaration before it and no line
    // break after it.
    EXPECT_EQ("<content-index>\n  <object id=\"1\"/>\n  <object id=\"2\"/>\n  <object id=\"3\"/>\n"
              "</content-index>",
              readFile(target));
    ASSERT_NO_FATAL_FAILURE(xrbtest::expectOwnedByOrxadmPrivately(target));

    // What stands at the target is never removed first: an empty directory
    // there survives a failed save, and no temporary file is left.
    const std::string blocked = dir / "blocked.xml";
    ASSERT_EQ(0, mkdir(blocked.c_str(), 0755));
    const std::string message = messageOf([&] { root().saveToFileAtomically(blocked); });
    EXPECT_EQ(0u, message.find("Cannot rename " + blocked)) << message;
    EXPECT_TRUE(boost::filesystem::is_directory(blocked));
    int entries = 0;
    for (auto& entry : boost::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The two are index.xml and blocked.xml; a temporary file left in the directory would be a
    // third.
    EXPECT_EQ(2, entries);
}
