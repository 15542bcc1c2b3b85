#include "commons/xml_writer.h"

#include "commons/exceptions.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs the writer calls of one result document as the front end does and
// returns what reached standard output (also into `printed`, kept when a call
// throws); the buffer is printed only when every call succeeded.
std::string printDocument(const std::function<void(xmlTextWriter*)>& content, std::string* printed = nullptr)
{
    xmlBuffer* buffer = xmlBufferCreate();
    testing::internal::CaptureStdout();
    xmlTextWriter* writer = nullptr;
    try {
        GetXmlWriter(writer, buffer);
        content(writer);
        WriteEndDocument(writer);
        FreeXmlWriter(writer);
        writer = nullptr;
        PrintXmlBuffer(buffer);
    } catch (...) {
        if (writer)
            FreeXmlWriter(writer);
        const std::string output = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = output;
        xmlBufferFree(buffer);
        throw;
    }
    xmlBufferFree(buffer);
    const std::string output = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = output;
    return output;
}

} // namespace

TEST(XmlWriterTest, DocumentWithDeclarationIndentationAndEscaping)
{
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<dumps repository=\"a&lt;b&amp;c&gt;&quot;\">\n"
              " <dump name=\"x\">\n"
              "  <description>1 &lt; 2 &amp; 3 &gt; 2</description>\n"
              " </dump>\n"
              " <empty/>\n"
              "</dumps>\n",
              printDocument([](xmlTextWriter* w) {
                  WriteStartDocument(w);
                  WriteStartElement(w, "dumps");
                  WriteAttribute(w, "repository", "a<b&c>\"");
                  WriteStartElement(w, "dump");
                  WriteAttribute(w, "name", "x");
                  WriteStartElement(w, "description");
                  WriteText(w, "1 < 2 & 3 > 2");
                  WriteEndElement(w);
                  WriteEndElement(w);
                  WriteStartElement(w, "empty");
                  // the end of the document closes it and the root
              }));
}

TEST(XmlWriterTest, DocumentWithoutDeclaration)
{
    EXPECT_EQ("<storage password=\"p\">text</storage>\n", printDocument([](xmlTextWriter* w) {
                  WriteStartElement(w, "storage");
                  WriteAttribute(w, "password", "p");
                  WriteText(w, "text");
              }));
}

TEST(XmlWriterTest, FailuresRaiseTheTagWithTheFailingCallAndPrintNothing)
{
    struct Case {
        const char* detail;
        std::function<void(xmlTextWriter*)> call;
    };
    // Without a writer libxml2 refuses the document calls; the element calls
    // are a dry run then (below), so they are refused with a writer that has
    // no element open.
    const Case cases[] = {
        {"Error at xmlTextWriterStartDocument", [](xmlTextWriter* w) { WriteStartDocument(w); }},
        {"Error at xmlTextWriterEndDocument", [](xmlTextWriter* w) { WriteEndDocument(w); }},
    };
    for (const Case& c : cases) {
        try {
            c.call(nullptr);
            ADD_FAILURE() << c.detail;
        } catch (const orlax::Exc<&XmlWriterError>& e) {
            EXPECT_EQ(std::string("Xml writer error: ") + c.detail, e.what());
            EXPECT_EQ("XmlWriterError", e.getName());
        }
    }
    const Case refused[] = {
        {"error at xmlTextWriterWriteAttribute", [](xmlTextWriter* w) { WriteAttribute(w, "a", "b"); }},
        {"error at xmlTextWriterEndElement", [](xmlTextWriter* w) { WriteEndElement(w); }},
    };
    for (const Case& c : refused) {
        std::string printed = "<not run>";
        EXPECT_THROW(printDocument(c.call, &printed), orlax::Exc<&XmlWriterError>) << c.detail;
        EXPECT_EQ("", printed) << c.detail;
    }

    // A call refused half-way through a document: nothing of it is printed.
    std::string printed = "<not run>";
    try {
        printDocument(
            [](xmlTextWriter* w) {
                WriteStartDocument(w);
                WriteStartElement(w, "dumps");
                WriteText(w, "text");
                WriteAttribute(w, "late", "attribute");
            },
            &printed);
        ADD_FAILURE() << "no exception";
    } catch (const orlax::Exc<&XmlWriterError>& e) {
        EXPECT_STREQ("Xml writer error: error at xmlTextWriterWriteAttribute", e.what());
    }
    EXPECT_EQ("", printed);
}

TEST(XmlWriterTest, WithoutAWriterElementCallsOnlyCheckWhatTheyWouldWrite)
{
    EXPECT_NO_THROW({
        WriteStartElement(nullptr, "dump");
        WriteAttribute(nullptr, "name", "caf\xc3\xa9 & <x>");
        WriteText(nullptr, "text\twith\ttabs\n");
        WriteEndElement(nullptr);
    });
    EXPECT_THROW(WriteAttribute(nullptr, "name", std::string("a\x01b")), orlax::Exc<&XmlWriterError>);
    EXPECT_THROW(WriteText(nullptr, "\xff"), orlax::Exc<&XmlWriterError>);
}
