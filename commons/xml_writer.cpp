#include "commons/xml_writer.h"

#include "commons/exceptions.h"
#include "commons/xpath.h"

#include <cstdio>

const char* XmlWriterError(bool name) { return name ? "XmlWriterError" : "Xml writer error: %1%"; }

using orlax::toXmlChar;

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
    if (xmlTextWriterStartElement(writer, toXmlChar(name)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterStartElement";
}

void WriteAttribute(xmlTextWriter* writer, const std::string& name, const std::string& value)
{
    if (xmlTextWriterWriteAttribute(writer, toXmlChar(name), toXmlChar(value)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterWriteAttribute";
}

void WriteText(xmlTextWriter* writer, const std::string& text)
{
    if (xmlTextWriterWriteString(writer, toXmlChar(text)) < 0)
        throw XRB_EXC(XmlWriterError) % "error at xmlTextWriterWriteText";
}

void WriteEndElement(xmlTextWriter* writer)
{
    if (xmlTextWriterEndElement(writer) < 0)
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
