// Shared holders of libxml2 objects, node handles, XPath expressions and the
// atomic save of one node.
#pragma once

#include "commons/exceptions.h"

#include <boost/shared_ptr.hpp>
#include <functional>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <map>
#include <string>

namespace orlax {

// Tags shared by the document layer (xml_document.h) and this file.
// "Assertion failed: %1%" (the condition text)
const char* AssertionFailed(bool name);
// "%1%"
const char* tError_XmlInternal(bool name);
// "Cannot take ownership of %1%: %2%" (path, system error text)
const char* CantTakeFileOwnership(bool name);
// "Cannot rename %1% to %2%: %3%" (from, to, system error text)
const char* CantRenameFile(bool name);
// "Can not save the XML document to file '%1%'"
const char* tError_SaveFile(bool name);
// "The XML document is invalid for XPath exception.\nCan not evaluate result of expression '%1%'"
const char* tError_XPath_CantEvaluate(bool name);
// "The result of expression '%1%' is not a '%2%' type"
const char* tError_XPath_TypesMismatch(bool name);
// "No parent node on requested XML element"
const char* NoParentNode(bool name);

// libxml2 spells its UTF-8 texts as unsigned chars; these are the only casts
// between the two spellings the XML layer needs.
inline const xmlChar* toXmlChar(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
inline const xmlChar* toXmlChar(const std::string& text) { return toXmlChar(text.c_str()); }
inline const char* fromXmlChar(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Frees a libxml2 string (xmlFree is a variable, not a function).
void xrbFreeXmlChar(xmlChar* text);

// A shared owner of one libxml2 pointer, released with Free when the last copy
// goes.  A pointer is put under a holder right after libxml2 returns it; if the
// holder itself cannot be allocated the pointer is freed before the failure
// travels on.
template <class T, void (*Free)(T*)>
class ttPtrWrapper {
public:
    struct TWrapper {
        explicit TWrapper(T* p) : ptr(p) {}
        ~TWrapper()
        {
            if (ptr)
                Free(ptr);
        }
        TWrapper(const TWrapper&) = delete;
        TWrapper& operator=(const TWrapper&) = delete;
        T* ptr;
    };

    ttPtrWrapper() = default;
    explicit ttPtrWrapper(T* p) { reset(p); }

    void reset(T* p = nullptr)
    {
        if (!p) {
            holder_.reset();
            return;
        }
        try {
            holder_.reset(new TWrapper(p));
        } catch (...) {
            Free(p);
            throw;
        }
    }

    T* get() const { return holder_ ? holder_->ptr : nullptr; }
    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    boost::shared_ptr<TWrapper> holder_;
};

typedef ttPtrWrapper<xmlChar, xrbFreeXmlChar> XmlCharHolder;
typedef ttPtrWrapper<xmlXPathContext, xmlXPathFreeContext> XPathContextHolder;
typedef ttPtrWrapper<xmlXPathObject, xmlXPathFreeObject> XPathObjectHolder;
typedef ttPtrWrapper<xmlDoc, xmlFreeDoc> XmlDocHolder;

// The held libxml2 string as text; "" when nothing is held.
std::string xmlCharText(const XmlCharHolder& text);

// Prefix -> namespace URI, registered with an expression.
typedef std::map<std::string, std::string> XmlNamespaceMap;

// A non-owning handle of a node of a document; the document must outlive it.
class XmlNode {
public:
    XmlNode() = default;
    XmlNode(xmlDoc* doc, xmlNode* node) : doc_(doc), node_(node) {}

    xmlDoc* doc() const { return doc_; }
    xmlNode* node() const { return node_; }

    // The parent node; NoParentNode for a node without one.
    XmlNode getParent() const;
    // The first node the expression selects relative to this node;
    // tError_XPath_CantEvaluate when it selects nothing.
    XmlNode getNode(const std::string& expression, const XmlNamespaceMap& namespaces = XmlNamespaceMap()) const;
    // Text content (of an attribute node: its value); "" when there is none.
    std::string getContent() const;
    // The attribute's value, or the default when the element lacks it.
    std::string getAttribute(const std::string& name, const std::string& defaultValue = std::string()) const;
    // Writes this node (no declaration) to path through a temporary file in
    // path's directory that is flushed to disk, given to "orxadm" and renamed
    // over the target: the target holds either its old or its new content.
    void saveToFileAtomically(const std::string& path) const;

private:
    xmlDoc* doc_ = nullptr;
    xmlNode* node_ = nullptr;
};

// One expression, evaluated once at construction.
class tXPathExpr {
public:
    tXPathExpr(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode);
    tXPathExpr(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode, const XmlNamespaceMap& namespaces);
    tXPathExpr(xmlDoc* doc, xmlNode* contextNode, const std::string& expression);
    ~tXPathExpr();

    int evalExpression(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode,
                       const XmlNamespaceMap& namespaces);

    // The node set (null for an empty set libxml2 leaves unallocated);
    // tError_XPath_TypesMismatch when the result is not a node set.
    xmlNodeSet* getNodeSet() const;
    // The first selected node; tError_XPath_CantEvaluate when there is none.
    xmlNode* getNode() const;
    std::string getString() const;
    XmlNode getXmlNode() const;

    xmlXPathObject* getResult() const { return result_.get(); }
    const XPathObjectHolder& getResultHolder() const { return result_; }
    xmlDoc* getDoc() const { return doc_; }
    std::string getExpression() const;

private:
    XPathContextHolder xpathCtx_;
    XPathObjectHolder result_;
    XmlCharHolder expression_;
    xmlDoc* doc_ = nullptr;
};

// Walks the node set of one expression in document order.  A default cursor
// is the end.
class XPathNodeCursor {
public:
    XPathNodeCursor() = default;
    XPathNodeCursor(const XmlNode& node, const std::string& expression);

    XmlNode operator*() const;
    XPathNodeCursor& operator++();
    bool atEnd() const { return position_ < 0; }
    bool operator==(const XPathNodeCursor& other) const;
    bool operator!=(const XPathNodeCursor& other) const { return !(*this == other); }

private:
    xmlDoc* doc_ = nullptr;
    xmlNodeSet* nodes_ = nullptr;
    XPathObjectHolder result_;
    int position_ = -1;
};

// An operation applied to each node by foreach_xmlnode.
class tXmlOperator {
public:
    virtual ~tXmlOperator() = default;
    virtual void operator()(const XmlNode& node) = 0;
};

// First direct child of node named name (any node type), or null.
xmlNode* getXmlChild(xmlNode* node, const char* name);

// Applies op to every node of the expression's set; a framework error of one
// node goes to onError and the loop goes on.  0 (after reporting through
// onError) when the set is null, else 1.
int foreach_xmlnode(const tXPathExpr& expression, tXmlOperator& op,
                    const std::function<void(const IExTraceable&)>& onError);

bool evalXPathBoolean(xmlDoc* doc, const xmlChar* expression, xmlNode* contextNode);

bool isNonEmptyXmlChar(const XmlCharHolder& text);

namespace xml_detail {
// Replaces target with what write puts into a new file beside it: the file is
// made with mode 0600 in target's directory, filled by write (given its path
// and open descriptor), flushed to disk, given to the user "orxadm" and its
// primary group, and renamed over target.  On any failure the new file is
// removed and target is left as it was.
void replaceFileAtomically(const std::string& target,
                           const std::function<void(const std::string& tempPath, int fd)>& write);
} // namespace xml_detail

} // namespace orlax
