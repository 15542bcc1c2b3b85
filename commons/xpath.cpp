/*
 * Evaluates XPath expressions on libxml2 documents, reads nodes through small handles, and
 * replaces files in one step. A tXPathExpr evaluates in its constructor and keeps the context and
 * result; its getters then convert that result or raise an error naming the expression. XmlNode
 * and XPathNodeCursor only point into the document, which must outlive them. Saving a node goes
 * through xml_detail::replaceFileAtomically, which supplies a temporary file and renames it over
 * the target once everything has succeeded.
 */
#include "commons/xpath.h"

#include "commons/syslib/accounts.h"
#include "commons/temp_files.h"

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libxml/xpathInternals.h>
#include <unistd.h>

namespace orlax {

// The flag chooses between the error's name and its message text, whose numbered places take the
// values given with the % operator.
const char* AssertionFailed(bool name) { return name ? "AssertionFailed" : "Assertion failed: %1%"; }
const char* tError_XmlInternal(bool name) { return name ? "tError_XmlInternal" : "%1%"; }
const char* CantTakeFileOwnership(bool name)
{
    return name ? "CantTakeFileOwnership" : "Cannot take ownership of %1%: %2%";
}
const char* CantRenameFile(bool name) { return name ? "CantRenameFile" : "Cannot rename %1% to %2%: %3%"; }
const char* tError_SaveFile(bool name)
{
    return name ? "tError_SaveFile" : "Can not save the XML document to file '%1%'";
}
const char* tError_XPath_CantEvaluate(bool name)
{
    return name ? "tError_XPath_CantEvaluate"
                : "The XML document is invalid for XPath exception.\nCan not evaluate result of expression '%1%'";
}
const char* tError_XPath_TypesMismatch(bool name)
{
    return name ? "tError_XPath_TypesMismatch" : "The result of expression '%1%' is not a '%2%' type";
}
const char* NoParentNode(bool name) { return name ? "NoParentNode" : "No parent node on requested XML element"; }

void xrbFreeXmlChar(xmlChar* text) { xmlFree(text); }

std::string xmlCharText(const XmlCharHolder& text)
{
    return text ? std::string(fromXmlChar(text.get())) : std::string();
}

namespace {

// " at path '<path>'" for node, or "" when libxml2 gives no path.
std::string nodePathSuffix(xmlNode* node)
{
    if (!node)
        return std::string();
    XmlCharHolder path(xmlGetNodePath(node));
    if (!path)
        return std::string();
    return std::string(" at path '") + fromXmlChar(path.get()) + "'";
}

} // namespace

// ---- tXPathExpr ----

tXPathExpr::tXPathExpr(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode)
{
    evalExpression(doc, expression, contextNode, XmlNamespaceMap());
}

tXPathExpr::tXPathExpr(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode,
                       const XmlNamespaceMap& namespaces)
{
    evalExpression(doc, expression, contextNode, namespaces);
}

tXPathExpr::tXPathExpr(xmlDoc* doc, xmlNode* contextNode, const std::string& expression)
{
    evalExpression(doc, toXmlChar(expression), contextNode, XmlNamespaceMap());
}

tXPathExpr::~tXPathExpr()
{
    // Text, then result, then the context the result was made in.
    expression_.reset();
    result_.reset();
    xpathCtx_.reset();
}

int tXPathExpr::evalExpression(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode,
                               const XmlNamespaceMap& namespaces)
{
    doc_ = doc;
    // A private copy, so the caller's buffer may go away while getExpression still serves the
    // error messages.
    expression_.reset(xmlStrdup(expression ? expression : toXmlChar("")));
    xpathCtx_.reset(xmlXPathNewContext(doc));
    if (!xpathCtx_)
        throw XRB_EXC(AssertionFailed) % "xpathCtx_.get() != NULL";
    // Relative paths start at this node.
    if (contextNode)
        xpathCtx_->node = contextNode;
    // Prefixes have to be known before the evaluation, which fails on an unregistered one.
    for (const auto& ns : namespaces)
        xmlXPathRegisterNs(xpathCtx_.get(), toXmlChar(ns.first), toXmlChar(ns.second));
    result_.reset(xmlXPathEvalExpression(expression_.get(), xpathCtx_.get()));
    // Null means that the expression could not be evaluated. One that merely selects nothing still
    // gives a result, and only getNode raises for it.
    if (!result_)
        throw XRB_EXC(tError_XPath_CantEvaluate) % getExpression();
    return 1;
}

std::string tXPathExpr::getExpression() const { return xmlCharText(expression_); }

xmlNodeSet* tXPathExpr::getNodeSet() const
{
    if (result_->type != XPATH_NODESET)
        throw XRB_EXC(tError_XPath_TypesMismatch) % getExpression() % "nodeset";
    // libxml2 may represent an empty set by a null pointer, so callers test for it.
    return result_->nodesetval;
}

xmlNode* tXPathExpr::getNode() const
{
    xmlNodeSet* nodes = getNodeSet();
    if (nodes && nodes->nodeNr > 0)
        return nodes->nodeTab[0];
    throw XRB_EXC(tError_XPath_CantEvaluate) % (getExpression() + nodePathSuffix(xpathCtx_->node));
}

std::string tXPathExpr::getString() const
{
    // The cast accepts every result type, so this raises no type mismatch: a node set gives the
    // text of its first node, an empty one gives "".
    XmlCharHolder text(xmlXPathCastToString(result_.get()));
    return xmlCharText(text);
}

XmlNode tXPathExpr::getXmlNode() const { return XmlNode(doc_, getNode()); }

// ---- XmlNode ----

XmlNode XmlNode::getParent() const
{
    // The root element does have a parent, the document node; the error is for the document node
    // itself and for detached nodes.
    if (!node_ || !node_->parent)
        throw XRB_EXC(NoParentNode);
    return XmlNode(doc_, node_->parent);
}

XmlNode XmlNode::getNode(const std::string& expression, const XmlNamespaceMap& namespaces) const
{
    tXPathExpr expr(doc_, toXmlChar(expression), node_, namespaces);
    // An empty node set casts to false and is reported below. A true result of another type, such
    // as a non-zero number, passes here and is refused by getNodeSet.
    if (xmlXPathCastToBoolean(expr.getResult()))
        return XmlNode(doc_, expr.getNode());
    throw XRB_EXC(tError_XPath_CantEvaluate) % (expression + nodePathSuffix(node_));
}

std::string XmlNode::getContent() const
{
    if (!node_)
        return std::string();
    XmlCharHolder content(xmlNodeGetContent(node_));
    return xmlCharText(content);
}

std::string XmlNode::getAttribute(const std::string& name, const std::string& defaultValue) const
{
    if (!node_)
        return defaultValue;
    // Null means the attribute is absent, and only then does the default apply; a present but
    // empty attribute gives "".
    XmlCharHolder value(xmlGetProp(node_, toXmlChar(name)));
    if (!value)
        return defaultValue;
    return xmlCharText(value);
}

void XmlNode::saveToFileAtomically(const std::string& path) const
{
    xml_detail::replaceFileAtomically(path, [this](const std::string& tempPath, int fd) {
        // The stream gets its own descriptor so that closing it leaves ours open.
        int copy = dup(fd);
        FILE* file = copy >= 0 ? fdopen(copy, "w+") : nullptr;
        if (!file) {
            if (copy >= 0)
                close(copy);
            throw XRB_EXC(tError_SaveFile) % tempPath;
        }
        xmlElemDump(file, doc_, node_);
        // xmlElemDump returns nothing, so a write error shows only in the stream's state.
        bool failed = ferror(file) != 0;
        // Closing flushes the buffered rest, so a full disk may be noticed only here. It also
        // hands all data to the system before replaceFileAtomically calls fsync.
        if (fclose(file) != 0)
            failed = true;
        if (failed)
            throw XRB_EXC(tError_SaveFile) % tempPath;
    });
}

// ---- XPathNodeCursor ----

XPathNodeCursor::XPathNodeCursor(const XmlNode& node, const std::string& expression)
{
    tXPathExpr expr(node.doc(), node.node(), expression);
    doc_ = node.doc();
    // expr ends with this constructor; result_ keeps the result that nodes_ points into.
    result_ = expr.getResultHolder();
    xmlXPathObject* result = result_.get();
    // A result that is no node set gives a cursor already at its end instead of an error.
    nodes_ = result->type == XPATH_NODESET ? result->nodesetval : nullptr;
    position_ = (nodes_ && nodes_->nodeNr > 0) ? 0 : -1;
}

XmlNode XPathNodeCursor::operator*() const
{
    if (position_ < 0)
        return XmlNode(doc_, nullptr);
    return XmlNode(doc_, nodes_->nodeTab[position_]);
}

XPathNodeCursor& XPathNodeCursor::operator++()
{
    // With two nodes the position runs 0, 1, -1. Once at -1 it stays there, however often it is
    // advanced.
    if (position_ >= 0 && ++position_ >= nodes_->nodeNr)
        position_ = -1;
    return *this;
}

bool XPathNodeCursor::operator==(const XPathNodeCursor& other) const
{
    // Ended cursors are equal whatever they ran over, so a loop can compare with any ended one.
    // Otherwise both must share the same node set, not just the same expression.
    if (atEnd() && other.atEnd())
        return true;
    return nodes_ == other.nodes_ && position_ == other.position_;
}

// ---- free functions ----

xmlNode* getXmlChild(xmlNode* node, const char* name)
{
    if (!node)
        throw XRB_EXC(AssertionFailed) % "node != NULL";
    // Looks at direct children only and returns the first match, or null when there is none.
    for (xmlNode* child = node->children; child; child = child->next)
        if (child->name && xmlStrcmp(child->name, toXmlChar(name)) == 0)
            return child;
    return nullptr;
}

int foreach_xmlnode(const tXPathExpr& expression, tXmlOperator& op,
                    const std::function<void(const IExTraceable&)>& onError)
{
    // A result of the wrong type raises from here to the caller and does not reach onError.
    xmlNodeSet* nodes = expression.getNodeSet();
    if (!nodes) {
        auto error = XRB_EXC(tError_XmlInternal) % ("Can not evaluate XPath expression: " + expression.getExpression());
        onError(error);
        return 0;
    }
    for (int i = 0; i < nodes->nodeNr; ++i) {
        // The try sits inside the loop, so one failing node is reported and the rest still run.
        // Exceptions of other types end the loop and reach the caller.
        try {
            op(XmlNode(expression.getDoc(), nodes->nodeTab[i]));
        } catch (const ExTraceableBase<ExDefault>& e) {
            onError(e);
        }
    }
    return 1;
}

bool evalXPathBoolean(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode)
{
    tXPathExpr expr(doc, expression, contextNode);
    // By the XPath rules a non-empty node set, a non-zero number and a non-empty string count as
    // true.
    return xmlXPathCastToBoolean(expr.getResult()) != 0;
}

bool isNonEmptyXmlChar(const XmlCharHolder& text) { return text && text.get()[0] != 0; }

namespace xml_detail {

void replaceFileAtomically(const std::string& target,
                           const std::function<void(const std::string& tempPath, int fd)>& write)
{
    boost::filesystem::path targetPath(target);
    std::string dir = targetPath.parent_path().string();
    // The new file must live on the target's file system for the rename to
    // replace the target in one step, so a bare name means the current directory.
    if (dir.empty())
        dir = ".";
    std::pair<std::string, int> temp = XRB_getTempFile(dir, targetPath.filename().string());
    const std::string& tempPath = temp.first;
    int fd = temp.second;
    try {
        // The callback must leave fd open, as the sync and the change of owner below still use it.
        write(tempPath, fd);
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on an incomplete file.
        if (fsync(fd) != 0)
            throw XRB_EXC(tError_SaveFile) % tempPath;
        // A missing account is reported by the lookup and gives 0 and 0.
        uid_t uid = 0;
        gid_t gid = 0;
        if (get_user_info("orxadm", &uid, &gid, nullptr) != 0)
            uid = gid = 0;
        // Done on the temporary file, so the target appears under its name with the owner already
        // set.
        if (fchown(fd, uid, gid) != 0) {
            int error = errno;
            throw XRB_EXC(CantTakeFileOwnership) % tempPath % strerror(error);
        }
        int closed = close(fd);
        // Cleared even if close failed, so the handler below does not close the same number twice.
        fd = -1;
        if (closed != 0)
            throw XRB_EXC(tError_SaveFile) % tempPath;
        if (rename(tempPath.c_str(), target.c_str()) != 0) {
            // Saved first, because building the exception may change errno.
            int error = errno;
            throw XRB_EXC(CantRenameFile) % tempPath % target % strerror(error);
        }
    } catch (...) {
        if (fd >= 0)
            close(fd);
        // Each failure up to and including the rename ends here: the temporary file goes, and the
        // old target stays as it was.
        unlink(tempPath.c_str());
        throw;
    }
}

} // namespace xml_detail

} // namespace orlax
