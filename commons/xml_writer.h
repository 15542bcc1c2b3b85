// The writer behind every XML result printed on standard output.
//
// The writer builds the document in memory, UTF-8, indented by one space per
// level; the caller prints it whole at the end, so a failure half-way
// prints nothing of the document.  Its bytes are those of libxml2's
// indenting text writer on a memory buffer (the form the panel has always
// parsed): the same line breaks, indentation, empty-element form and
// escapes.  A failure raises XmlWriterError.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// "Xml writer error: %1%"
const char* XmlWriterError(bool name);

// One document being written.  Use it through the functions below.
class XmlWriter {
public:
    // A writer of a whole document, or (depth > 0) of the elements inside an
    // element `depth` levels down, for WriteContent: they are indented as
    // that element's children.
    explicit XmlWriter(size_t depth = 0) : depth_(depth) {}
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // What has been written so far; the whole document after WriteEndDocument.
    std::string document() const;
    // The same bytes written to file as they are.
    void writeTo(FILE* file) const;

    // A point between two calls, and the way back to it: rollBack takes back
    // whatever was written since mark, so a part that fails half-way (a
    // value refused) leaves no trace.
    struct Mark {
        size_t blocks, size, open;
        bool inStartTag, indentEndTag;
    };
    Mark mark() const;
    void rollBack(const Mark& mark);

private:
    friend void WriteStartDocument(XmlWriter* writer);
    friend void WriteStartElement(XmlWriter* writer, std::string_view name);
    friend void WriteAttribute(XmlWriter* writer, std::string_view name, const std::string& value);
    friend void WriteText(XmlWriter* writer, const std::string& text);
    friend void WriteEndElement(XmlWriter* writer);
    friend void WriteEndDocument(XmlWriter* writer);
    friend void WriteContent(XmlWriter* writer, XmlWriter& content);

    struct OpenElement {
        std::string name;
        // Still inside its start tag (attributes may follow).
        bool inStartTag;
    };
    // The block to append to.  The document is kept in blocks of a fixed
    // size, so a long one is never copied to grow.
    std::string& out();
    void closeStartTag(std::string& out);
    void indent(std::string& out);

    std::vector<std::string> blocks_;
    std::vector<OpenElement> open_;
    size_t depth_;
    bool declared_ = false;
    // Whether an end tag goes on a line of its own; text clears it until the
    // next end tag, so "<a>text</a>" stays on one line.
    bool indentEndTag_ = true;
};

// The declaration: version "1.0", encoding "UTF-8", no standalone.  Only
// first, in a writer of a whole document.
void WriteStartDocument(XmlWriter* writer);
void WriteStartElement(XmlWriter* writer, std::string_view name);
// Whether text can stand in an XML 1.0 document as it is: valid UTF-8 made
// only of characters XML allows (no control character but tab, line feed
// and carriage return).  Names read from a storage may hold any byte.
bool IsXmlWritable(const std::string& text);
// text with every byte that is not part of such a character written as
// "\xNN" (and '\' as "\\"), for log lines that name it.
std::string EscapeNonXmlBytes(const std::string& text);

// Only directly after the start of an element; the value is escaped ('"',
// '&', '<', '>', tab, line feed and carriage return as references; in a
// document without declaration every non-ASCII character as a hexadecimal
// reference too).  A value that is not IsXmlWritable raises XmlWriterError
// and writes nothing, so no document ever holds it.
void WriteAttribute(XmlWriter* writer, std::string_view name, const std::string& value);
// The text is escaped ('"', '&', '<', '>' and carriage return as
// references); the same guard as WriteAttribute.
void WriteText(XmlWriter* writer, const std::string& text);
void WriteEndElement(XmlWriter* writer);
// Closes every open element.
void WriteEndDocument(XmlWriter* writer);
// The elements written into content (made with the depth of the element
// open in writer, and holding no open element) as children of that
// element; content is left empty.  Nothing when content is empty.
void WriteContent(XmlWriter* writer, XmlWriter& content);
