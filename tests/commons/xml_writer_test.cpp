/*
 * Holds the XML writer to two standards: exact expected text, and the bytes libxml2's indenting
 * text writer gives for the same calls. A document is described as a list of calls and played
 * through both writers, so a difference in escaping, indentation or closing shows up as a string
 * mismatch. Other tests write elements apart and insert them later, roll back to a mark, or make
 * calls the writer has to refuse. The state at stake throughout is the chain of open elements and
 * whether the last start tag can still take attributes.
 */
#include "commons/xml_writer.h"

#include "commons/exceptions.h"

#include <libxml/xmlwriter.h>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The writer calls of one document as the front end makes them, then its end.
std::string written(const std::function<void(XmlWriter*)>& content)
{
    XmlWriter writer;
    // The content may leave elements open, even the root: WriteEndDocument closes them, so
    // document() is read only after it.
    content(&writer);
    WriteEndDocument(&writer);
    return writer.document();
}

// One writer call of a document, run on this writer and on libxml2's
// indenting text writer alike.
struct Call {
    // Start uses only the name, Text only the value, and End neither; the helpers below fill the
    // unused strings with empty ones.
    enum Kind { Start, Attribute, Text, End } kind;
    std::string name, value;
};
Call start(const std::string& name) { return {Call::Start, name, ""}; }
Call attribute(const std::string& name, const std::string& value) { return {Call::Attribute, name, value}; }
Call text(const std::string& value) { return {Call::Text, "", value}; }
Call end() { return {Call::End, "", ""}; }

std::string writtenByLibxml2(bool declaration, const std::vector<Call>& calls)
{
    xmlBuffer* buffer = xmlBufferCreate();
    xmlTextWriter* writer = xmlNewTextWriterMemory(buffer, 0);
    // Indenting by one blank per level is what the writer under test does as well, so whole
    // documents can be compared byte for byte.
    xmlTextWriterSetIndent(writer, 1);
    // The pointer is good only while the string lives, which holds here as the calls outlast the
    // loop. A NUL would cut the value short, so values compared this way must not contain one.
    auto x = [](const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); };
    if (declaration)
        xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
    for (const Call& call : calls) {
        switch (call.kind) {
        case Call::Start: xmlTextWriterStartElement(writer, x(call.name)); break;
        case Call::Attribute: xmlTextWriterWriteAttribute(writer, x(call.name), x(call.value)); break;
        case Call::Text: xmlTextWriterWriteString(writer, x(call.value)); break;
        case Call::End: xmlTextWriterEndElement(writer); break;
        }
    }
    // Closes whatever elements the calls left open, the counterpart of WriteEndDocument in
    // written().
    xmlTextWriterEndDocument(writer);
    // The writer must go before the buffer is read, since freeing it flushes what it still holds.
    // The content belongs to the buffer, so it is copied into a string before xmlBufferFree.
    xmlFreeTextWriter(writer);
    const std::string document = reinterpret_cast<const char*>(xmlBufferContent(buffer));
    xmlBufferFree(buffer);
    return document;
}

std::string writtenHere(bool declaration, const std::vector<Call>& calls)
{
    // Going through written() adds the end of the document, just as the libxml2 side does.
    // Capturing by reference is fine because the lambda runs before this function returns.
    return written([&](XmlWriter* writer) {
        if (declaration)
            WriteStartDocument(writer);
        for (const Call& call : calls) {
            switch (call.kind) {
            case Call::Start: WriteStartElement(writer, call.name); break;
            case Call::Attribute: WriteAttribute(writer, call.name, call.value); break;
            case Call::Text: WriteText(writer, call.value); break;
            case Call::End: WriteEndElement(writer); break;
            }
        }
    });
}

} // namespace

TEST(XmlWriterTest, DocumentWithDeclarationIndentationAndEscaping)
{
    // The layout depends on content: dump holds only an element, so its end tag gets a line and
    // indentation of its own, while description holds text and is closed on the same line, as any
    // added white space would change the text. An element with nothing in it becomes a single
    // empty tag. In the attribute the quote is escaped along with the three markup characters.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<dumps repository=\"a&lt;b&amp;c&gt;&quot;\">\n"
              " <dump name=\"x\">\n"
              "  <description>1 &lt; 2 &amp; 3 &gt; 2</description>\n"
              " </dump>\n"
              " <empty/>\n"
              "</dumps>\n",
              written([](XmlWriter* w) {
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

// Names and texts from a storage may hold any character XML allows: each one
// escaped in every place of a document, with and without the declaration
// (without it, non-ASCII characters of attribute values are references).
TEST(XmlWriterTest, AwkwardValuesComeOutAsLibxml2WritesThem)
{
    // Among these, a text that already looks escaped must have its ampersand escaped again, and
    // tabs, line feeds and carriage returns have to match libxml2 in attributes and in text, where
    // the rules differ. The remaining byte sequences are valid UTF-8 of two to four bytes, some of
    // them next to markup characters.
    const std::string values[] = {
        "",
        "plain_name_2401011200.tar",
        "q\"uo'te",
        "a&b&&amp;",
        "<x>y</x>",
        "]]>",
        "tab\there",
        "line\nfeed\r\nand\rreturn",
        " lead and trail ",
        "caf\xc3\xa9",
        "\xe2\x82\xac \xef\xbf\xbd \xed\x9f\xbf \xee\x80\x80",
        "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbd",
        "\xc2\x80\xc3\xbf&\xe0\xa0\x80<\xf0\x90\x80\x80>",
        "\xd0\x90\xd0\xb1\"\t\n",
        "del\x7f",
    };
    for (const std::string& value : values) {
        // The first document puts the value in attributes at several depths and in text, once by
        // two text calls in a row. The second mixes text with child elements, where indentation
        // has to stop and resume. The last two end with the root still open, with and without
        // content.
        const std::vector<std::vector<Call>> documents = {
            {start("dump-list"), attribute("skipped-files-count", value), start("dump"), attribute("name", value),
             attribute("fullname", "x" + value), start("dump-status"), attribute("dump-status", "OK"), end(),
             start("volumes"), start("volume"), attribute("size", "1"), text(value), end(), start("volume"),
             text(value), text(value), end(), end(), start("related-dumps"), start("related-dump"), end(), end()},
            // Text beside elements, and elements left for the end to close.
            {start("a"), text(value), start("b"), attribute("v", value), end(), text(value), start("c"), start("d"),
             text(value), end(), text(value), end(), start("e"), start("f")},
            {start("root-dir"), text(value)},
            {start("empty")},
        };
        // With 15 values, 2 settings of the declaration and 4 documents this makes 120
        // comparisons.
        for (const bool declaration : {true, false}) {
            for (const std::vector<Call>& document : documents)
                EXPECT_EQ(writtenByLibxml2(declaration, document), writtenHere(declaration, document))
                    << EscapeNonXmlBytes(value) << (declaration ? " with" : " without") << " the declaration";
        }
    }
}

// A list's elements written apart, each refused one taken back, then put
// under the list's root: the bytes of the same elements written in place,
// across the blocks the document is kept in.
TEST(XmlWriterTest, ContentWrittenApartWithRefusedPartsTakenBackIsWhatWritingInPlaceGives)
{
    // Closes everything it opens, so the depth is the same before and after an item. The number
    // goes into both the name and the volume text, so that a lost, repeated or misplaced item
    // changes the bytes.
    auto item = [](XmlWriter* w, int i) {
        WriteStartElement(w, "dump");
        WriteAttribute(w, "name", "backup_" + std::to_string(i) + "_2401011200.tar");
        WriteStartElement(w, "volumes");
        WriteStartElement(w, "volume");
        WriteText(w, "v" + std::to_string(i));
        WriteEndElement(w);
        WriteEndElement(w);
        WriteEndElement(w);
    };
    // With no items the inserted content is empty, and the root must still come out exactly as it
    // does when nothing is written under it. 3000 items make the document long.
    for (const int count : {0, 1, 3000}) {
        // The argument is the number of elements the content will lie under: 1 for the list's
        // root. It has to be known from the start, because the indentation is written along with
        // the elements.
        XmlWriter content(1);
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            // Taken before any call for the item, so that rolling back drops all of its bytes and
            // also the elements left open when the exception came.
            const XmlWriter::Mark mark = content.mark();
            try {
                // Hits i = 3, 10, 17, 24, 31 and so on. The text before the refusal has 1200, 0,
                // 800, 1600 and 400 characters in turn, so the rollback has to drop amounts of
                // different size.
                if (i % 7 == 3) { // refused half-way, after more each time
                    WriteStartElement(&content, "dump");
                    WriteAttribute(&content, "name", "ok");
                    WriteStartElement(&content, "volumes");
                    WriteText(&content, std::string(static_cast<size_t>(i % 5) * 400, 'x'));
                    WriteEndElement(&content);
                    WriteStartElement(&content, "volumes");
                    // This byte can't occur in UTF-8, so the call throws with dump and the second
                    // volumes still open, and item() below is not reached for this i.
                    WriteAttribute(&content, "name", "\xff");
                }
                item(&content, i);
            } catch (const orlax::Exc<&XmlWriterError>&) {
                content.rollBack(mark);
                ++refused;
            }
        }
        const std::string apart = written([&](XmlWriter* w) {
            WriteStartDocument(w);
            WriteStartElement(w, "dump-list");
            WriteAttribute(w, "skipped-files-count", std::to_string(refused));
            WriteContent(w, content);
        });
        const std::string inPlace = written([&](XmlWriter* w) {
            WriteStartDocument(w);
            WriteStartElement(w, "dump-list");
            WriteAttribute(w, "skipped-files-count", std::to_string(refused));
            // Leaves out the same numbers that were refused above, so both documents should hold
            // the same items in the same order.
            for (int i = 0; i < count; ++i)
                if (i % 7 != 3)
                    item(w, i);
        });
        EXPECT_EQ(inPlace, apart) << count;
        // Each full seven numbers contain one refusal, and a remainder above 3 contains one more.
        // For 3000 that is 428 full sevens and a remainder of 4, so 429.
        EXPECT_EQ(count / 7 + (count % 7 > 3), refused);
    }
    // This content was made to lie under two elements, but the document has only one open, so its
    // indentation would not fit and WriteContent refuses it.
    XmlWriter deeper(2), document;
    WriteStartElement(&document, "dump-list");
    EXPECT_THROW(WriteContent(&document, deeper), orlax::Exc<&XmlWriterError>);
}

// Taken back inside an open element: in its start tag, and after a child.
TEST(XmlWriterTest, RollingBackRestoresTheOpenElementsState)
{
    const std::string rolledBack = written([](XmlWriter* w) {
        WriteStartDocument(w);
        WriteStartElement(w, "root");
        // At this point the start tag of root is still open. The child then closes it, and the
        // rollback must open it again, or the late attribute would be refused.
        XmlWriter::Mark mark = w->mark();
        WriteStartElement(w, "gone");
        WriteText(w, "text");
        w->rollBack(mark);
        WriteAttribute(w, "late", "ok");
        WriteStartElement(w, "mid");
        WriteStartElement(w, "kept");
        WriteEndElement(w);
        // So far mid has only an element inside. The text written after this mark would make its
        // end tag follow without a line break, so the rollback must also forget that there was
        // text.
        mark = w->mark();
        WriteStartElement(w, "gone");
        WriteEndElement(w);
        WriteText(w, "text");
        w->rollBack(mark);
    });
    EXPECT_EQ(writtenByLibxml2(true, {start("root"), attribute("late", "ok"), start("mid"), start("kept"), end()}),
              rolledBack);
}

TEST(XmlWriterTest, MisplacedCallsRaiseTheTagAndLeaveTheDocumentAsItWas)
{
    // In each sequence only the last call is to be refused; the ones before it set up the state
    // that makes it wrong.
    const std::function<void(XmlWriter*)> refused[] = {
        [](XmlWriter* w) { WriteAttribute(w, "a", "b"); },
        [](XmlWriter* w) { WriteEndElement(w); },
        [](XmlWriter* w) {
            WriteStartElement(w, "dumps");
            WriteText(w, "text");
            WriteAttribute(w, "late", "attribute");
        },
        [](XmlWriter* w) {
            WriteStartElement(w, "dumps");
            WriteStartDocument(w);
        },
        [](XmlWriter* w) { WriteStartElement(w, "dumps"); WriteText(w, "bad \x01"); },
        [](XmlWriter* w) { WriteStartElement(w, "dumps"); WriteAttribute(w, "name", "bad \xc3"); },
    };
    for (const auto& calls : refused) {
        XmlWriter writer;
        std::string before;
        try {
            calls(&writer);
            ADD_FAILURE() << "no exception";
        } catch (const orlax::Exc<&XmlWriterError>& e) {
            EXPECT_EQ("XmlWriterError", e.getName());
            EXPECT_EQ(0u, std::string(e.what()).find("Xml writer error: ")) << e.what();
        }
        const std::string document = writer.document();
        // The three outcomes are nothing at all for calls made without an element, an unfinished
        // start tag where only dumps was started, and the text case with its tag closed. A refused
        // text must not close the start tag either, so values have to be checked before anything
        // is written.
        EXPECT_TRUE(document.empty() || document == "<dumps" || document == "<dumps>text") << document;
    }
    // Content meant to lie under a root can't begin with a declaration, even while it is still
    // empty.
    XmlWriter content(1);
    EXPECT_THROW(WriteStartDocument(&content), orlax::Exc<&XmlWriterError>);
}

// Control characters, bytes that are no UTF-8, overlong forms, surrogates
// and the two non-characters XML leaves out: refused, nothing written.
TEST(XmlWriterTest, ValuesThatAreNoXmlTextAreRefused)
{
    // The literal is split after the escape because b is a hexadecimal digit and would otherwise
    // be read as part of it. The string with the NUL needs its length given, or it would end
    // before that byte.
    const std::string refused[] = {
        std::string("a\x01" "b"), std::string("nul\0", 4), "\x7f\x1b", "\xff", "\xc3", "caf\xc3(",
        "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf4\x90\x80\x80",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(IsXmlWritable(text)) << EscapeNonXmlBytes(text);
        // One writer takes both refusals in turn, which shows that the first leaves it usable and
        // that neither closes the start tag.
        XmlWriter writer;
        WriteStartElement(&writer, "dump");
        EXPECT_THROW(WriteAttribute(&writer, "name", text), orlax::Exc<&XmlWriterError>) << EscapeNonXmlBytes(text);
        EXPECT_THROW(WriteText(&writer, text), orlax::Exc<&XmlWriterError>) << EscapeNonXmlBytes(text);
        EXPECT_EQ("<dump", writer.document());
    }
    // The counterpart: markup characters are writable because they get escaped, and tab, line feed
    // and carriage return are the control characters XML allows.
    EXPECT_TRUE(IsXmlWritable("caf\xc3\xa9 & <x> \t\n\r \xf4\x8f\xbf\xbd"));
}
