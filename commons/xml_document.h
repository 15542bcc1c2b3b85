// XML documents over libxml2: reading, building, saving, DTD and schema
// validation, and stylesheets.
//
// Every document read here may come from outside (dump descriptors, packed-
// dump headers): parsing never touches the network, never substitutes
// entities and never loads an external DTD.
#pragma once

#include "commons/exceptions.h"
#include "commons/xpath.h"

#include <boost/filesystem/path.hpp>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/valid.h>
#include <libxslt/xsltInternals.h>
#include <ostream>
#include <stdexcept>
#include <string>

namespace orlax {

// Tags of the document layer (the shared ones are in xpath.h).
// "The XML file %1% was not parsed successfully with the following errors:\n%2%"
const char* tError_ParseFile(bool name);
// "The XML file does not exist or is not a regular file. Check the file '%1%'"
const char* tError_WrongInputFile(bool name);
// "The document is empty. Can not find root element <%1%>"
const char* tError_EmptyDoc(bool name);
// "The document has the wrong type, root node is <%2%>, but <%1%> was expected"
const char* tError_WrongDoc(bool name);
// "%1%"
const char* tError_WrongContent(bool name);
// "Node %1% does not have attribute %2%"
const char* NoSuchAttribute(bool name);
// "The DTD file %1% is invalid"
const char* InvalidDtdFile(bool name);
// "Failed validation of the document with its internal DTD. The errors are: %1%"
const char* InternalDtdValidationFailed(bool name);
// "Failed validation of the document with external DTD %1%. The errors are: %2%."
const char* ExternalDtdValidationFailed(bool name);
// "Can not parse XSLT file '%1%'"
const char* tError_XslParse_CanNotParseFile(bool name);
// "Can not apply stylesheet"
const char* tError_Xslt_CantApplyStylesheet(bool name);
// "The translation of XML document was terminated by XSLT stylesheet. ..."
const char* tError_Xslt_ApplyStylesheetTerminated(bool name);

// The schema tool found the document invalid; the text is the tool's output.
class XsdNotValidException : public std::runtime_error {
public:
    explicit XsdNotValidException(const std::string& text) : std::runtime_error(text) {}
};

// The document could not be validated at all (tool failure, unreadable document).
class XmlValidationException : public std::runtime_error {
public:
    explicit XmlValidationException(const std::string& text) : std::runtime_error(text) {}
};

// The schema tool gave no verdict (missing, killed, or an exit code other
// than 0 and 11): it says nothing about the document.  The text is still
// the tool's output; exitCode is -1 for a tool ended by a signal.
class SchemaToolError : public XmlValidationException {
public:
    SchemaToolError(const std::string& text, int exitCode) : XmlValidationException(text), exitCode(exitCode) {}
    int exitCode;
};

// True for a name equal to the one it holds (xmlStrcmp); the name is not copied.
struct xmlNameEquals {
    explicit xmlNameEquals(const xmlChar* name) : name(name) {}
    bool operator()(const xmlChar* other) const { return xmlStrcmp(name, other) == 0; }
    const xmlChar* name;
};

typedef ttPtrWrapper<xmlDtd, xmlFreeDtd> XmlDtdHolder;
typedef ttPtrWrapper<xsltStylesheet, xsltFreeStylesheet> XsltStylesheetHolder;

// One document; copies share it.
class tXmlDocument {
public:
    // A new empty document.
    tXmlDocument();
    // The parsed file; "-" is standard input.
    explicit tXmlDocument(const char* file);
    explicit tXmlDocument(const boost::filesystem::path& file);
    // The parsed text; "-" names it in errors.
    explicit tXmlDocument(const std::string& content);
    virtual ~tXmlDocument();

    xmlDoc* get() const { return doc_.get(); }

    void createNewDoc();
    // Replaces the held document by the parsed file; returns 1.
    int readFromFile(const char* file);

    // "-" is standard output; no indentation is added.  Without an encoding
    // the document is written in its own encoding.
    void saveToFile(const char* file, const char* encoding);
    virtual void saveToFile(const std::string& file);
    // The document on standard output.
    virtual void print();
    int saveToBuffer(xmlOutputBuffer* buffer);
    // Declaration first, UTF-8; a write failure shows in the stream's state.
    bool saveToStream(std::ostream& stream);
    // Replaces path in one step: it holds either its old or its new content,
    // owned by "orxadm" with mode 0600.
    void saveToFileAtomically(const std::string& path);

    xmlAttr* setAttribute(xmlNode* node, const std::string& name, const std::string& value);
    xmlNode* addTextChild(xmlNode* parent, const std::string& name, const std::string& text);
    xmlNode* addChild(xmlNode* parent, const std::string& name);
    XmlNode addChildNode(xmlNode* parent, const std::string& name);
    xmlNode* addText(xmlNode* node, const std::string& text);
    xmlNode* addCData(xmlNode* node, const std::string& text);
    // The node's children as text; "" when it has none.
    std::string getNodeText(xmlNode* node);

protected:
    struct EmptyTag {};
    explicit tXmlDocument(EmptyTag) {}
    void parseText(const std::string& content);
    void setDoc(xmlDoc* doc) { doc_.reset(doc); }

private:
    XmlDocHolder doc_;
};

// A document that keeps its root element.
class tXmlXrbDocument : public tXmlDocument {
public:
    tXmlXrbDocument() = default;
    explicit tXmlXrbDocument(const char* file) : tXmlDocument(file) {}
    explicit tXmlXrbDocument(const boost::filesystem::path& file) : tXmlDocument(file) {}
    explicit tXmlXrbDocument(const std::string& content) : tXmlDocument(content) {}

    // A new root element of that name; returns 1.
    int initNewDoc(const char* rootName);
    // Takes the root element; with a name, it must be exactly that. Returns 1.
    int initFileDoc(const char* rootName = nullptr);

    std::string getAttribute(xmlNode* node, const std::string& name);
    // First direct child of the root of that name; tError_WrongContent when none.
    xmlNode* getRootNodeChild(const char* name);

    // Points into the held document; null until initNewDoc or initFileDoc.
    xmlNode* root = nullptr;
};

class tXsltStylesheet {
public:
    int readFromFile(const char* file);
    xsltStylesheet* get() const { return sheet_.get(); }
    const XsltStylesheetHolder& holder() const { return sheet_; }

private:
    XsltStylesheetHolder sheet_;
};

// The result of a transformation, keeping its stylesheet alive.
class tXmlDocFromXslt : public tXmlDocument {
public:
    tXmlDocFromXslt(xmlDoc* result, const XsltStylesheetHolder& sheet);
    using tXmlDocument::saveToFile;
    // Written with the stylesheet's output settings.
    virtual void saveToFile(const char* file);

private:
    XsltStylesheetHolder sheet_;
};

tXmlDocFromXslt apply_stylesheet(tXsltStylesheet& sheet, tXmlDocument& doc);

class tExternalDtdDoc {
public:
    explicit tExternalDtdDoc(const std::string& file) : file_(file) {}
    // Parses the DTD; InvalidDtdFile on failure.  Nothing is fetched from the network.
    void readFromFile();
    xmlDtd* get() const { return dtd_.get(); }

private:
    std::string file_;
    XmlDtdHolder dtd_;
};

// DTD validation; never fetches anything from the network.
class tDtdValidator {
public:
    // Against the document's own DTD; InternalDtdValidationFailed.
    void validateXml(tXmlDocument& doc);
    // Against an external DTD file; InvalidDtdFile, ExternalDtdValidationFailed.
    void validateXml(tXmlDocument& doc, const std::string& dtdFile);
};

// Runs the panel's schema tool: returns when valid, XsdNotValidException when
// it reports the document invalid (exit 11), SchemaToolError otherwise.
void validateXmlBySchema(const std::string& xmlFile, const std::string& xsdFile);

class ExecCmd;
// The two halves of validateXmlBySchema, for a run made elsewhere (another
// thread among them): the tool's command, not yet run; its run (a framework
// error of the runner counts as a run without exit code, anything else
// raises); and the verdict of the finished run.
ExecCmd schemaCheckCommand(const std::string& xmlFile, const std::string& xsdFile);
void runSchemaCheck(ExecCmd& command);
void judgeSchemaCheck(const ExecCmd& command);

// libxml2's generic error callback; context is the collecting std::string.
void collectXmlErrors(void* context, const char* format, ...);

// libxml2's message of a parse error without anything taken from the
// document: the texts libxml2 put into it from there (names, values) are
// left out, and so are line ends.  libxml2's own printed form adds the
// offending line of the document, which is why a document from outside is
// never reported through it: an error names its file and position only.
std::string XmlErrorMessageWithoutContent(const xmlError& error);

} // namespace orlax
