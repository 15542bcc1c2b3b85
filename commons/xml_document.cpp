/*
 * Reads, builds, saves, transforms and validates XML trees through libxml2 and libxslt, turning
 * their failure results into exceptions. Trees are kept in holders that free them, while the node
 * pointers handed out are borrowed from the tree. Library messages reach the exceptions through
 * callbacks that append to a local string, and scope objects install the library-wide hooks just
 * for the call that needs them. Schema validation is different: it runs an external tool on files,
 * in the order build, run, judge.
 */
#include "commons/xml_document.h"

#include "commons/exec_cmd.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"

#include <cstdarg>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <vector>

namespace orlax {

// Each of these tag functions gives its own name for true and its message template for false. The
// values after % at the throw sites fill the numbered places in order, so a template and its throw
// sites have to change together.
const char* tError_ParseFile(bool name)
{
    return name ? "tError_ParseFile"
                : "The XML file %1% was not parsed successfully with the following errors:\n%2%";
}
const char* tError_WrongInputFile(bool name)
{
    return name ? "tError_WrongInputFile"
                : "The XML file does not exist or is not a regular file. Check the file '%1%'";
}
const char* tError_EmptyDoc(bool name)
{
    return name ? "tError_EmptyDoc" : "The document is empty. Can not find root element <%1%>";
}
// The throw site passes the expected name first and the found one second, which is why %2% stands
// before %1% in the text.
const char* tError_WrongDoc(bool name)
{
    return name ? "tError_WrongDoc" : "The document has the wrong type, root node is <%2%>, but <%1%> was expected";
}
const char* tError_WrongContent(bool name) { return name ? "tError_WrongContent" : "%1%"; }
const char* NoSuchAttribute(bool name) { return name ? "NoSuchAttribute" : "Node %1% does not have attribute %2%"; }
const char* InvalidDtdFile(bool name) { return name ? "InvalidDtdFile" : "The DTD file %1% is invalid"; }
const char* InternalDtdValidationFailed(bool name)
{
    return name ? "InternalDtdValidationFailed"
                : "Failed validation of the document with its internal DTD. The errors are: %1%";
}
const char* ExternalDtdValidationFailed(bool name)
{
    return name ? "ExternalDtdValidationFailed"
                : "Failed validation of the document with external DTD %1%. The errors are: %2%.";
}
const char* tError_XslParse_CanNotParseFile(bool name)
{
    return name ? "tError_XslParse_CanNotParseFile" : "Can not parse XSLT file '%1%'";
}
const char* tError_Xslt_CantApplyStylesheet(bool name)
{
    return name ? "tError_Xslt_CantApplyStylesheet" : "Can not apply stylesheet";
}
const char* tError_Xslt_ApplyStylesheetTerminated(bool name)
{
    return name ? "tError_Xslt_ApplyStylesheetTerminated"
                : "The translation of XML document was terminated by XSLT stylesheet. Check for the error "
                  "reason and try again.";
}

namespace {

// Documents may come from outside: no network, no entity substitution, no
// external DTD (libxml2's defaults could be changed process-wide, so the
// options are given explicitly).
const int kSafeParseOptions = XML_PARSE_NONET;

// One parse error as "line L column C: message", the message without the
// document's content.
void collectParseError(void* context, xmlError* error)
{
    // Warnings are left out, so the text holds just the errors that explain a failed parse.
    if (!context || !error || error->level == XML_ERR_NONE || error->level == XML_ERR_WARNING)
        return;
    std::string& text = *static_cast<std::string*>(context);
    // For parser errors libxml2 keeps the column in int2. Entries are separated by a line end,
    // with none before the first.
    text += (text.empty() ? "" : "\n") + std::string("line ") + std::to_string(error->line) + " column " +
            std::to_string(error->int2) + ": " + XmlErrorMessageWithoutContent(*error);
}

// Parse errors go to a collecting text for one parse only.
class CollectErrorsScope {
public:
    // libxml2 keeps the bare address of the text, so the text has to outlive the scope, and the
    // handler must be gone before the text is. The destructor sets no handler instead of the
    // previous one, so these scopes are not for nesting.
    explicit CollectErrorsScope(std::string& text) { xmlSetStructuredErrorFunc(&text, collectParseError); }
    ~CollectErrorsScope() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    CollectErrorsScope(const CollectErrorsScope&) = delete;
    CollectErrorsScope& operator=(const CollectErrorsScope&) = delete;
};

// While it lives, external entities (DTDs included) are never fetched from the network.
class NoNetworkScope {
public:
    // The loader is a process-wide libxml2 setting. The previous one is remembered and put back
    // even when an exception leaves the scope, so nested scopes unwind correctly.
    NoNetworkScope() : previous_(xmlGetExternalEntityLoader())
    {
        xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
    }
    ~NoNetworkScope() { xmlSetExternalEntityLoader(previous_); }
    NoNetworkScope(const NoNetworkScope&) = delete;
    NoNetworkScope& operator=(const NoNetworkScope&) = delete;

private:
    xmlExternalEntityLoader previous_;
};

// The context is the stream given to xmlOutputBufferCreateIO. Returning the full length tells
// libxml2 that everything was taken, and -1 reports a write error.
int xmlOstreamWrite(void* context, const char* data, int length)
{
    std::ostream& stream = *static_cast<std::ostream*>(context);
    stream.write(data, length);
    return (stream.fail() || stream.bad()) ? -1 : length;
}

// The stream belongs to the caller of saveToStream, so closing the buffer leaves it open.
int xmlOstreamClose(void*) { return 0; }

typedef ttPtrWrapper<xmlValidCtxt, xmlFreeValidCtxt> ValidCtxtHolder;

// Errors and warnings of one validation go into `errors`.
void collectValidationErrors(xmlValidCtxt* ctxt, std::string& errors)
{
    // Warnings share the callback and may appear in the error text, but the return value of the
    // validation alone decides failure. The context keeps the address of errors, which must
    // therefore live until validation ends.
    ctxt->error = collectXmlErrors;
    ctxt->warning = collectXmlErrors;
    ctxt->userData = &errors;
}

} // namespace

std::string XmlErrorMessageWithoutContent(const xmlError& error)
{
    std::string message = error.message ? error.message : "";
    for (const char* inserted : {error.str1, error.str2, error.str3}) {
        if (!inserted || !*inserted)
            continue;
        // Only where it stands as a word of its own: a short name must not
        // take letters out of libxml2's words.
        const size_t length = std::strlen(inserted);
        // Bytes from 0x80 up count as word bytes, so the pieces of a multi-byte UTF-8 letter are
        // not taken for a word boundary.
        auto isWordByte = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
        for (std::string::size_type at = message.find(inserted); at != std::string::npos;) {
            const size_t end = at + length;
            // An edge blocks the replacement only if the bytes on both its sides are word bytes. A
            // text that starts with punctuation is thus replaced even directly after a letter.
            const bool alone = (at == 0 || !isWordByte(message[at - 1]) || !isWordByte(inserted[0])) &&
                               (end == message.size() || !isWordByte(message[end]) ||
                                !isWordByte(inserted[length - 1]));
            if (alone) {
                message.replace(at, length, "...");
                // The search goes on behind the three dots. If the inserted text were "." itself,
                // searching from the same place would find the new dots again and never end.
                at = message.find(inserted, at + 3);
            } else {
                // One byte further, not a whole length, so that an overlapping occurrence is still
                // examined.
                at = message.find(inserted, at + 1);
            }
        }
    }
    std::string clean;
    // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
    // negative and be dropped with the control characters.
    for (char c : message)
        if (static_cast<unsigned char>(c) >= 0x20)
            clean += c;
    return clean;
}

// Formats twice: the first pass only measures, the second writes into a buffer of that size plus
// the terminator, which is not appended. A formatting error or an empty message adds nothing.
void collectXmlErrors(void* context, const char* format, ...)
{
    if (!context || !format)
        return;
    va_list args;
    va_start(args, format);
    // A va_list cannot be reused after vsnprintf has read it, so the measuring pass gets its own
    // copy.
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        std::vector<char> buffer(size_t(length) + 1);
        vsnprintf(buffer.data(), buffer.size(), format, args);
        static_cast<std::string*>(context)->append(buffer.data(), size_t(length));
    }
    va_end(args);
}

// ---- tXmlDocument ----

tXmlDocument::tXmlDocument() { createNewDoc(); }

tXmlDocument::tXmlDocument(const char* file) { readFromFile(file); }

tXmlDocument::tXmlDocument(const boost::filesystem::path& file) { readFromFile(file.string().c_str()); }

// Text to parse has to arrive as a std::string; a char pointer selects the constructor that takes
// it as a file name.
tXmlDocument::tXmlDocument(const std::string& content) { parseText(content); }

tXmlDocument::~tXmlDocument() = default;

void tXmlDocument::createNewDoc()
{
    xmlDoc* doc = xmlNewDoc(toXmlChar("1.0"));
    if (!doc)
        throw XRB_EXC(tError_XmlInternal) % "#0001: Can not create new XML document.";
    doc_.reset(doc);
}

int tXmlDocument::readFromFile(const char* file)
{
    if (!file)
        throw XRB_EXC(AssertionFailed) % "filename != NULL";
    if (!*file)
        throw XRB_EXC(AssertionFailed) % "*filename != 0";
    // Checked first so that a missing file or a directory gets its own error instead of a parse
    // error. "-" is exempt, as libxml2 reads standard input for it.
    if (std::string(file) != "-" && !isRegularFile(file))
        throw XRB_EXC(tError_WrongInputFile) % file;
    std::string errors;
    {
        CollectErrorsScope collect(errors);
        // Without the recover option a document that is not well-formed comes back as null. The
        // earlier document is given up in that case too, so after tError_ParseFile this object
        // holds none.
        doc_.reset(xmlReadFile(file, nullptr, kSafeParseOptions));
    }
    if (!doc_)
        throw XRB_EXC(tError_ParseFile) % file % errors;
    return 1;
}

void tXmlDocument::parseText(const std::string& content)
{
    if (content.empty())
        throw XRB_EXC(AssertionFailed) % "content.size()";
    std::string errors;
    {
        CollectErrorsScope collect(errors);
        doc_.reset(xmlReadMemory(content.data(), int(content.size()), nullptr, nullptr, kSafeParseOptions));
    }
    if (!doc_)
        throw XRB_EXC(tError_ParseFile) % "-" % errors;
}

void tXmlDocument::saveToFile(const char* file, const char* encoding)
{
    if (!file)
        throw XRB_EXC(AssertionFailed) % "filename != NULL";
    if (!*file)
        throw XRB_EXC(AssertionFailed) % "*filename != 0";
    // Cleared so that a value left by some earlier call is not logged as the reason. If it is
    // still 0 after a failure, nothing is logged and only the exception tells.
    errno = 0;
    int result = encoding ? xmlSaveFileEnc(file, doc_.get(), encoding) : xmlSaveFile(file, doc_.get());
    if (result < 0) {
        // The message is fixed; the log says why (a full disk, say).
        const int error = errno;
        if (error)
            logMessage(LevelVerbose, "Unable to save the XML document to file %1%: %2%", std::string(file),
                       std::string(strerror(error)));
        throw XRB_EXC(tError_SaveFile) % file;
    }
}

void tXmlDocument::saveToFile(const std::string& file) { saveToFile(file.c_str(), nullptr); }

// Goes through the virtual saveToFile, so an override of it in a derived class also changes what
// is printed.
void tXmlDocument::print() { saveToFile(std::string("-")); }

int tXmlDocument::saveToBuffer(xmlOutputBuffer* buffer)
{
    if (!buffer)
        throw XRB_EXC(AssertionFailed) % "buffer != 0";
    // libxml2 closes the buffer in every case.
    if (xmlSaveFileTo(buffer, doc_.get(), nullptr) < 0)
        throw XRB_EXC(tError_SaveFile) % "in-memory buffer";
    return 1;
}

// The result is true on every path, so a caller learns of a failure only from the stream: a failed
// write marks it, and a buffer that could not be created sets badbit here.
bool tXmlDocument::saveToStream(std::ostream& stream)
{
    xmlCharEncodingHandler* utf8 = xmlFindCharEncodingHandler("UTF-8");
    xmlOutputBuffer* buffer = xmlOutputBufferCreateIO(xmlOstreamWrite, xmlOstreamClose, &stream, utf8);
    if (!buffer) {
        stream.setstate(std::ios::badbit);
        return true;
    }
    // This call also closes and frees the buffer, so it must not be used or closed afterwards.
    xmlSaveFileTo(buffer, doc_.get(), nullptr);
    return true;
}

void tXmlDocument::saveToFileAtomically(const std::string& path)
{
    // The document is written under the temporary name that the helper passes in; the second
    // argument is not needed, as saveToFile opens by name.
    xml_detail::replaceFileAtomically(path, [this](const std::string& tempPath, int) { saveToFile(tempPath); });
}

xmlAttr* tXmlDocument::setAttribute(xmlNode* node, const std::string& name, const std::string& value)
{
    // xmlSetProp overwrites an attribute of the same name, so a repeated call does not add a
    // duplicate.
    return xmlSetProp(node, toXmlChar(name), toXmlChar(value));
}

xmlNode* tXmlDocument::addTextChild(xmlNode* parent, const std::string& name, const std::string& text)
{
    // xmlNewTextChild takes the text literally, so '&' and '<' need no escaping by the caller.
    // With a null namespace the new element takes that of its parent, unlike one made by addChild.
    return xmlNewTextChild(parent, nullptr, toXmlChar(name), toXmlChar(text));
}

xmlNode* tXmlDocument::addChild(xmlNode* parent, const std::string& name)
{
    xmlNode* child = xmlNewDocNode(doc_.get(), nullptr, toXmlChar(name), nullptr);
    if (!child)
        throw XRB_EXC(tError_XmlInternal) % "#0002: Can not create new node";
    // Linking hands the node to the tree, which frees it with the document.
    return xmlAddChild(parent, child);
}

XmlNode tXmlDocument::addChildNode(xmlNode* parent, const std::string& name)
{
    return XmlNode(doc_.get(), addChild(parent, name));
}

xmlNode* tXmlDocument::addText(xmlNode* node, const std::string& text)
{
    // xmlAddChild may merge the new text into a neighbouring text node and free the new one, so
    // only the returned pointer may be used.
    return xmlAddChild(node, xmlNewText(toXmlChar(text)));
}

xmlNode* tXmlDocument::addCData(xmlNode* node, const std::string& text)
{
    return xmlAddChild(node, xmlNewCDataBlock(doc_.get(), toXmlChar(text), int(text.size())));
}

std::string tXmlDocument::getNodeText(xmlNode* node)
{
    if (!node)
        return std::string();
    // Collects direct text, CDATA and entity references, the latter replaced by their content
    // because of the 1. Child elements are passed over: "x", an element holding "y", then "z" give
    // "xz".
    return xmlCharText(XmlCharHolder(xmlNodeListGetString(doc_.get(), node->children, 1)));
}

// ---- tXmlXrbDocument ----

int tXmlXrbDocument::initNewDoc(const char* rootName)
{
    xmlNode* node = xmlNewDocNode(get(), nullptr, toXmlChar(rootName), nullptr);
    if (!node)
        throw XRB_EXC(tError_XmlInternal) % "#0002: Can not create new node";
    xmlDocSetRootElement(get(), node);
    // Borrowed from the tree: once the object is given another document, root is stale until
    // initNewDoc or initFileDoc sets it again.
    root = node;
    return 1;
}

// Has to be called after the document was parsed, as the constructors leave root null. The name
// comparison is case-sensitive. When the name is wrong, root is already set as the exception
// leaves.
int tXmlXrbDocument::initFileDoc(const char* rootName)
{
    root = xmlDocGetRootElement(get());
    if (!root)
        throw XRB_EXC(tError_EmptyDoc) % (rootName ? rootName : "");
    if (rootName && xmlStrcmp(root->name, toXmlChar(rootName)) != 0)
        throw XRB_EXC(tError_WrongDoc) % rootName % fromXmlChar(root->name);
    return 1;
}

std::string tXmlXrbDocument::getAttribute(xmlNode* node, const std::string& name)
{
    // xmlGetProp returns an allocated copy, which the holder frees on the throwing path as well.
    // Null means the attribute is absent; an attribute present but empty gives "".
    XmlCharHolder value(xmlGetProp(node, toXmlChar(name)));
    if (!value)
        throw XRB_EXC(NoSuchAttribute) % (node && node->name ? fromXmlChar(node->name) : "")
            % name;
    return fromXmlChar(value.get());
}

// Needs root to be set beforehand, since the error text reads its name.
xmlNode* tXmlXrbDocument::getRootNodeChild(const char* name)
{
    xmlNode* child = getXmlChild(root, name);
    if (!child)
        throw XRB_EXC(tError_WrongContent) % (std::string("Can not find '") + name + "' element in '" +
                                              fromXmlChar(root->name) + "' element.");
    return child;
}

// ---- stylesheets ----

int tXsltStylesheet::readFromFile(const char* file)
{
    xsltStylesheet* sheet = xsltParseStylesheetFile(toXmlChar(file));
    if (!sheet)
        throw XRB_EXC(tError_XslParse_CanNotParseFile) % file;
    // Replaced only after a successful parse, so a failure leaves the earlier stylesheet in place.
    sheet_.reset(sheet);
    return 1;
}

// The empty tag keeps the base class from creating a document that would be thrown away at once.
// The object then owns result and shares the stylesheet, which saveToFile needs for the output
// settings.
tXmlDocFromXslt::tXmlDocFromXslt(xmlDoc* result, const XsltStylesheetHolder& sheet)
    : tXmlDocument(EmptyTag()), sheet_(sheet)
{
    setDoc(result);
}

// Selected by a char pointer. A std::string argument selects the base class's save, which does not
// consult the stylesheet.
void tXmlDocFromXslt::saveToFile(const char* file)
{
    if (xsltSaveResultToFilename(file, get(), sheet_.get(), 0) == -1)
        throw XRB_EXC(tError_SaveFile) % file;
}

tXmlDocFromXslt apply_stylesheet(tXsltStylesheet& sheet, tXmlDocument& doc)
{
    typedef ttPtrWrapper<xsltTransformContext, xsltFreeTransformContext> TransformContextHolder;
    // An own context is made because the final state is read from it after the run; the returned
    // document alone does not tell whether the run was stopped.
    TransformContextHolder ctxt(xsltNewTransformContext(sheet.get(), doc.get()));
    if (!ctxt)
        throw XRB_EXC(AssertionFailed) % "ctxt != NULL";
    xmlDoc* result = xsltApplyStylesheetUser(sheet.get(), doc.get(), nullptr, nullptr, nullptr, ctxt.get());
    const xsltTransformState state = ctxt->state;
    if (state == XSLT_STATE_ERROR || state == XSLT_STATE_STOPPED) {
        // A stopped or failed run can still leave a partial tree, which no holder owns yet.
        // xmlFreeDoc accepts null, so no test is needed.
        xmlFreeDoc(result);
        if (state == XSLT_STATE_ERROR)
            throw XRB_EXC(tError_XmlInternal)
                % "Some error while applying stylesheet. Check the error reason and try again.";
        throw XRB_EXC(tError_Xslt_ApplyStylesheetTerminated);
    }
    if (!result)
        throw XRB_EXC(tError_Xslt_CantApplyStylesheet);
    return tXmlDocFromXslt(result, sheet.holder());
}

// ---- DTDs ----

void tExternalDtdDoc::readFromFile()
{
    NoNetworkScope noNetwork;
    // The file goes in as the system identifier, with no public one. It is fetched through the
    // entity loader, hence the scope above.
    xmlDtd* dtd = xmlParseDTD(nullptr, toXmlChar(file_));
    if (!dtd)
        throw XRB_EXC(InvalidDtdFile) % file_;
    dtd_.reset(dtd);
}

void tDtdValidator::validateXml(tXmlDocument& doc)
{
    NoNetworkScope noNetwork;
    ValidCtxtHolder ctxt(xmlNewValidCtxt());
    if (!ctxt)
        throw XRB_EXC(tError_XmlInternal) % "Can not allocate memory for xmlValidCtxtPtr";
    std::string errors;
    collectValidationErrors(ctxt.get(), errors);
    // Zero means invalid, which includes a document without any DTD. An external DTD named by the
    // document is loaded here and not during parsing, which is why the network scope is needed at
    // this point.
    if (xmlValidateDocument(ctxt.get(), doc.get()) == 0)
        throw XRB_EXC(InternalDtdValidationFailed) % errors;
}

void tDtdValidator::validateXml(tXmlDocument& doc, const std::string& dtdFile)
{
    NoNetworkScope noNetwork;
    ValidCtxtHolder ctxt(xmlNewValidCtxt());
    if (!ctxt)
        throw XRB_EXC(tError_XmlInternal) % "Can not allocate memory for xmlValidCtxtPtr";
    std::string errors;
    collectValidationErrors(ctxt.get(), errors);
    // Loaded before validation, so an unusable DTD ends as InvalidDtdFile and is not blamed on the
    // document.
    tExternalDtdDoc dtd(dtdFile);
    dtd.readFromFile();
    // libxml2 puts this DTD in place of the document's own for the check and restores that
    // afterwards, so declarations inside the document do not count.
    if (xmlValidateDtd(ctxt.get(), doc.get(), dtd.get()) == 0)
        throw XRB_EXC(ExternalDtdValidationFailed) % dtdFile % errors;
}

// ---- schema ----

ExecCmd schemaCheckCommand(const std::string& xmlFile, const std::string& xsdFile)
{
    ExecCmd command(getSchemacheckPath());
    command.addArg("--validate-xml").addArg("--xml-file=" + xmlFile).addArg("--xsd-file=" + xsdFile);
    return command;
}

void runSchemaCheck(ExecCmd& command)
{
    try {
        // Only the framework's own error is swallowed, since the verdict is read from the command
        // later; other exceptions pass through.
        command.runProcess();
    } catch (const ExTraceableBase<ExDefault>&) {
    }
}

// Meant for a command that has been run. Exit code 11 raises XsdNotValidException, while 1, for
// example, raises SchemaToolError carrying 1. The two share only std::runtime_error, so a handler
// for XmlValidationException does not catch an invalid document.
void judgeSchemaCheck(const ExecCmd& command)
{
    if (command.getExitCode() == 0)
        return;
    if (command.getExitCode() == 11)
        throw XsdNotValidException(command.getStdout());
    throw SchemaToolError(command.getStdout(), command.getExitCode());
}

void validateXmlBySchema(const std::string& xmlFile, const std::string& xsdFile)
{
    ExecCmd command = schemaCheckCommand(xmlFile, xsdFile);
    runSchemaCheck(command);
    judgeSchemaCheck(command);
}

} // namespace orlax
