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

// A writer on buffer with indentation on.  When the indentation is refused
// the writer has already been handed out through `writer`.
void GetXmlWriter(xmlTextWriter*& writer, xmlBuffer* buffer);
// The declaration: version "1.0", encoding "UTF-8", no standalone.
void WriteStartDocument(xmlTextWriter* writer);
void WriteStartElement(xmlTextWriter* writer, const std::string& name);
// Only directly after the start of an element; the value is escaped.
void WriteAttribute(xmlTextWriter* writer, const std::string& name, const std::string& value);
// The text is escaped.
void WriteText(xmlTextWriter* writer, const std::string& text);
void WriteEndElement(xmlTextWriter* writer);
// Closes every open element and flushes everything into the buffer.
void WriteEndDocument(xmlTextWriter* writer);
// Flushes and frees the writer; the buffer stays with the caller.
void FreeXmlWriter(xmlTextWriter* writer);
// The buffer's content on standard output, nothing added.
void PrintXmlBuffer(xmlBuffer* buffer);
