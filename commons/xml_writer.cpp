#include "commons/xml_writer.h"

#include "commons/exceptions.h"
#include "commons/xpath.h"

#include <cstdint>
#include <cstdio>

const char* XmlWriterError(bool name) { return name ? "XmlWriterError" : "Xml writer error: %1%"; }

using orlax::toXmlChar;

namespace {

// The length of the XML character that begins text at `at`, or 0 when the
// bytes there are no valid UTF-8 or no character XML 1.0 allows.
size_t XmlCharLength(const std::string& text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    size_t length;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length])
        return 0; // overlong
    const bool allowed = (code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    return allowed ? length : 0;
}

void CheckWritable(const std::string& text, const char* what)
{
    if (!IsXmlWritable(text))
        throw XRB_EXC(XmlWriterError) % (std::string(what) + " '" + EscapeNonXmlBytes(text) +
                                         "' is not valid UTF-8 text for XML");
}

} // namespace

bool IsXmlWritable(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = XmlCharLength(text, at);
        if (!length)
            return false;
        at += length;
    }
    return true;
}

std::string EscapeNonXmlBytes(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    for (size_t at = 0; at < text.size();) {
        const size_t length = XmlCharLength(text, at);
        if (length && text[at] != '\\') {
            escaped.append(text, at, length);
            at += length;
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(text[at++]);
        if (byte == '\\') {
            escaped += "\\\\";
            continue;
        }
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0x0F];
    }
    return escaped;
}

void GetXmlWriter(xmlTextWriter*& writer, xmlBuffer* buffer)
{
    writer = xmlNewTextWriterMemory(buffer, 0);
    if (!writer)
        throw XRB_EXC(XmlWriterError) % "error creating the xml writer";
    if (xmlTextWriterSetIndent(writer, 1) < 0)
        throw XRB_EXC(XmlWriterError) % "Error at xmlTextWriterSetIndent";
}

void WriteStartDocument(xmlTextWriter* writer)
{
    if (xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr) < 0)
        throw XRB_EXC(XmlWriterError) % "Error at xmlTextWriterStartDocument";
}

void WriteStartElement(xmlTextWriter* writer, const std::string& name)
{
    if (writer && xmlTextWriterStartElement(writer, toXmlChar(name)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterStartElement";
}

void WriteAttribute(xmlTextWriter* writer, const std::string& name, const std::string& value)
{
    CheckWritable(value, "attribute value");
    if (writer && xmlTextWriterWriteAttribute(writer, toXmlChar(name), toXmlChar(value)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterWriteAttribute";
}

void WriteText(xmlTextWriter* writer, const std::string& text)
{
    CheckWritable(text, "text");
    if (writer && xmlTextWriterWriteString(writer, toXmlChar(text)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterWriteText";
}

void WriteEndElement(xmlTextWriter* writer)
{
    if (writer && xmlTextWriterEndElement(writer) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterEndElement";
}

void WriteEndDocument(xmlTextWriter* writer)
{
    if (xmlTextWriterEndDocument(writer) < 0)
        throw XRB_EXC(XmlWriterError) % "Error at xmlTextWriterEndDocument";
}

void FreeXmlWriter(xmlTextWriter* writer) { xmlFreeTextWriter(writer); }

void PrintXmlBuffer(xmlBuffer* buffer)
{
    const xmlChar* content = buffer ? xmlBufferContent(buffer) : nullptr;
    if (content)
        printf("%s", orlax::fromXmlChar(content));
    fflush(stdout);
}
