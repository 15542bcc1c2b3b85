// The text writer behind every XML result printed on standard output.
//
// The writer writes into a memory buffer the caller owns, UTF-8, indented by
// one space per level; the buffer is printed whole at the end, so a
// failure half-way prints nothing of the document.  Each function makes one
// libxml2 writer call and turns a failure into XmlWriterError.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <string>

// "Xml writer error: %1%"
const char* XmlWriterError(bool name);

// Element, attribute and text calls also take a null writer: they then
// write nothing and raise only what a writer would be refused for (a value
// or text that is not IsXmlWritable), a dry run telling whether a part of a
// document can be written before it is begun.

// A writer on buffer with indentation on.  When the indentation is refused
// the writer has already been handed out through `writer`.
void GetXmlWriter(xmlTextWriter*& writer, xmlBuffer* buffer);
// The declaration: version "1.0", encoding "UTF-8", no standalone.
void WriteStartDocument(xmlTextWriter* writer);
void WriteStartElement(xmlTextWriter* writer, const std::string& name);
// Whether text can stand in an XML 1.0 document as it is: valid UTF-8 made
// only of characters XML allows (no control character but tab, line feed
// and carriage return).  Names read from a storage may hold any byte.
bool IsXmlWritable(const std::string& text);
// text with every byte that is not part of such a character written as
// "\xNN" (and '\' as "\\"), for log lines that name it.
std::string EscapeNonXmlBytes(const std::string& text);

// Only directly after the start of an element; the value is escaped.  A
// value that is not IsXmlWritable raises XmlWriterError and writes nothing,
// so no document ever holds it.
void WriteAttribute(xmlTextWriter* writer, const std::string& name, const std::string& value);
// The text is escaped; the same guard as WriteAttribute.
void WriteText(xmlTextWriter* writer, const std::string& text);
void WriteEndElement(xmlTextWriter* writer);
// Closes every open element and flushes everything into the buffer.
void WriteEndDocument(xmlTextWriter* writer);
// Flushes and frees the writer; the buffer stays with the caller.
void FreeXmlWriter(xmlTextWriter* writer);
// The buffer's content on standard output, nothing added.
void PrintXmlBuffer(xmlBuffer* buffer);
