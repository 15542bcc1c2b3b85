// The writer behind every XML result printed on standard output.
//
// The writer builds the document in memory, UTF-8, indented by one space per
// level; the caller prints it whole at the end, so a failure half-way
// prints nothing of the document.  Its bytes are those of libxml2's
// indenting text writer on a memory buffer (the form the panel has always
// parsed): the same line breaks, indentation, empty-element form and
// escapes.  A failure raises XmlWriterError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// "Xml writer error: %1%"
const char* XmlWriterError(bool name);

// One document being written.  Use it through the functions below.
class XmlWriter {
public:
    XmlWriter() = default;
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // What has been written so far; the whole document after WriteEndDocument.
    const std::string& document() const { return out_; }

private:
    friend void WriteStartDocument(XmlWriter* writer);
    friend void WriteStartElement(XmlWriter* writer, std::string_view name);
    friend void WriteAttribute(XmlWriter* writer, std::string_view name, const std::string& value);
    friend void WriteText(XmlWriter* writer, const std::string& text);
    friend void WriteEndElement(XmlWriter* writer);
    friend void WriteEndDocument(XmlWriter* writer);

    struct OpenElement {
        std::string name;
        // Still inside its start tag (attributes may follow).
        bool inStartTag;
    };
    void closeStartTag();
    void indent();

    std::string out_;
    std::vector<OpenElement> open_;
    bool declared_ = false;
    // Whether an end tag goes on a line of its own; text clears it until the
    // next end tag, so "<a>text</a>" stays on one line.
    bool indentEndTag_ = true;
};

// Element, attribute and text calls also take a null writer: they then
// write nothing and raise only what a writer would be refused for (a value
// or text that is not IsXmlWritable), a dry run telling whether a part of a
// document can be written before it is begun.

// The declaration: version "1.0", encoding "UTF-8", no standalone.  Only
// first, with a writer.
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
// Closes every open element; with a writer only.
void WriteEndDocument(XmlWriter* writer);
