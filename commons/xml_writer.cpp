/*
 * Writes indented XML straight into a list of memory blocks, with no tree behind it. open_ holds
 * the elements not yet ended, and a start tag stays unfinished until text, a child or its end
 * arrives, which is why attributes can still follow it. Values are checked as XML-valid UTF-8
 * before a byte of them is appended, then escaped. A part may be undone with mark and rollBack, or
 * written in a second XmlWriter and spliced in by WriteContent.
 */
#include "commons/xml_writer.h"

#include "commons/exceptions.h"

#include <algorithm>
#include <cstdint>

const char* XmlWriterError(bool name) { return name ? "XmlWriterError" : "Xml writer error: %1%"; }

namespace {

// The length of the XML character that begins text at `at`, or 0 when the
// bytes there are no valid UTF-8 or no character XML 1.0 allows.
size_t XmlCharLength(std::string_view text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    size_t length;
    uint32_t code;
    // The leading bits give the length, and the rest of the lead byte starts the code. For C3 A9
    // the length is 2 and the code 3; the next byte adds 0x29, so (3 << 6) | 0x29 = 0xE9.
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
    // A sequence cut off by the end of the text is refused here, which also keeps the loop below
    // inside the text.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length])
        return 0; // overlong
    // Leaves out the surrogates D800 to DFFF, FFFE and FFFF, and what four bytes can express
    // beyond 10FFFF.
    const bool allowed = (code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    return allowed ? length : 0;
}

bool IsWritable(std::string_view text)
{
    const size_t size = text.size();
    for (size_t at = 0; at < size;) {
        // Most names are printable ASCII: checked a byte at a time.
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            ++at;
            continue;
        }
        const size_t length = XmlCharLength(text, at);
        if (!length)
            return false;
        at += length;
    }
    return true;
}

void CheckWritable(const std::string& text, const char* what)
{
    if (!IsWritable(text))
        throw XRB_EXC(XmlWriterError) % (std::string(what) + " '" + EscapeNonXmlBytes(text) +
                                         "' is not valid UTF-8 text for XML");
}

} // namespace

bool IsXmlWritable(const std::string& text) { return IsWritable(text); }

std::string EscapeNonXmlBytes(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    for (size_t at = 0; at < text.size();) {
        const size_t length = XmlCharLength(text, at);
        // A backslash is a valid character but is doubled below, so that it can't be mistaken for
        // the start of an escape. On a bad byte only that byte is consumed, and the next one is
        // tested afresh.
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

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The bytes below 64 that text escapes, as bits; attribute values escape
// tab and line feed too.
constexpr uint64_t Bit(char c) { return uint64_t(1) << static_cast<unsigned char>(c); }
// All of these characters lie below 64 ('>' is the highest, at 62), so one 64-bit mask holds them.
// A character from 64 up would need another test in AppendEscaped.
constexpr uint64_t kTextEscapes = Bit('<') | Bit('>') | Bit('&') | Bit('"') | Bit('\r');
constexpr uint64_t kAttributeEscapes = kTextEscapes | Bit('\t') | Bit('\n');

// Call it only for bytes in the escape masks: whatever is not listed comes out as a tab reference.
const char* Reference(unsigned char byte)
{
    switch (byte) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\r': return "&#13;";
    case '\n': return "&#10;";
    default: return "&#9;";
    }
}

// "&#x" + the code point in upper-case hexadecimal + ";".
void AppendHexReference(std::string& out, uint32_t code)
{
    char digits[8];
    int count = 0;
    do {
        // The lowest digit comes first, so the loop below reads them backwards: 0xE9 is stored as
        // '9', 'E' and written as "&#xE9;".
        digits[count++] = kHexDigits[code & 0x0F];
        code >>= 4;
    } while (code);
    out += "&#x";
    while (count)
        out += digits[--count];
    out += ';';
}

// text, already known to be IsXmlWritable, escaped onto out.  Runs of bytes
// that need no reference are appended whole.
void AppendEscaped(std::string& out, std::string_view text, uint64_t escapes, bool asciiOnly)
{
    const char* const begin = text.data();
    const size_t size = text.size();
    // Start of the bytes passed over but not yet copied. Each reference first flushes them, and
    // the append after the loop takes the rest.
    size_t run = 0;
    for (size_t at = 0; at < size;) {
        const unsigned char byte = static_cast<unsigned char>(begin[at]);
        if (byte < 64 && ((escapes >> byte) & 1)) {
            out.append(begin + run, at - run);
            out += Reference(byte);
            run = ++at;
        } else if (byte >= 0x80 && asciiOnly) {
            out.append(begin + run, at - run);
            const size_t length = XmlCharLength(text, at);
            // The shift strips the length marker: 0x1F for two bytes, 0x0F for three, 0x07 for
            // four. length can't be 0 in checked text; if it were, the loop would stop advancing.
            uint32_t code = byte & (0x7F >> length);
            for (size_t i = 1; i < length; ++i)
                code = (code << 6) | (static_cast<unsigned char>(begin[at + i]) & 0x3F);
            AppendHexReference(out, code);
            at += length;
            run = at;
        } else {
            ++at;
        }
    }
    out.append(begin + run, size - run);
}

} // namespace

namespace {

// A block is begun before the last one would outgrow its reserve.
const size_t kBlockSize = 64 * 1024;
// A block holding up to 64512 bytes still takes the next write. A value longer than the room left
// is not split; the string grows for it.
const size_t kBlockRoom = 1024;

} // namespace

std::string& XmlWriter::out()
{
    if (blocks_.empty() || blocks_.back().size() + kBlockRoom > kBlockSize) {
        // Adding a block may move the string objects, so a reference from out() holds only until
        // the next call of out().
        blocks_.emplace_back();
        blocks_.back().reserve(kBlockSize);
    }
    return blocks_.back();
}

std::string XmlWriter::document() const
{
    std::string text;
    for (const std::string& block : blocks_)
        text += block;
    return text;
}

void XmlWriter::writeTo(FILE* file) const
{
    for (const std::string& block : blocks_)
        fwrite(block.data(), 1, block.size(), file);
}

XmlWriter::Mark XmlWriter::mark() const
{
    return {blocks_.size(), blocks_.empty() ? 0 : blocks_.back().size(), open_.size(),
            !open_.empty() && open_.back().inStartTag, indentEndTag_};
}

void XmlWriter::rollBack(const Mark& mark)
{
    // Only the last block ever grows, so dropping the later blocks and cutting the marked one to
    // its old size restores the text. The elements open at the mark must still be open, since one
    // ended meanwhile can't be put back.
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(mark.blocks), blocks_.end());
    if (!blocks_.empty())
        blocks_.back().resize(mark.size);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(mark.open), open_.end());
    if (!open_.empty())
        open_.back().inStartTag = mark.inStartTag;
    indentEndTag_ = mark.indentEndTag;
}

void XmlWriter::closeStartTag(std::string& out)
{
    if (!open_.empty() && open_.back().inStartTag) {
        out += '>';
        open_.back().inStartTag = false;
    }
}

// One space per level of the innermost open element.
void XmlWriter::indent(std::string& out) { out.append(depth_ + open_.size() - 1, ' '); }

void WriteStartDocument(XmlWriter* writer)
{
    if (!writer->blocks_.empty() || writer->depth_)
        throw XRB_EXC(XmlWriterError) % "the declaration must begin a document";
    writer->out() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // From here on attributes keep non-ASCII characters as UTF-8 instead of turning them into
    // references.
    writer->declared_ = true;
}

void WriteStartElement(XmlWriter* writer, std::string_view name)
{
    std::string& out = writer->out();
    // Only a first child has to finish its parent's start tag and break the line; after a sibling,
    // WriteEndElement has already written the break.
    if (!writer->open_.empty() && writer->open_.back().inStartTag) {
        writer->closeStartTag(out);
        out += '\n';
    }
    // Pushed before indent(), which counts the new element too.
    writer->open_.push_back({std::string(name), true});
    writer->indent(out);
    out += '<';
    out += name;
}

void WriteAttribute(XmlWriter* writer, std::string_view name, const std::string& value)
{
    CheckWritable(value, "attribute value");
    if (writer->open_.empty() || !writer->open_.back().inStartTag)
        throw XRB_EXC(XmlWriterError) % "an attribute outside a start tag";
    std::string& out = writer->out();
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, kAttributeEscapes, !writer->declared_);
    out += '"';
}

void WriteText(XmlWriter* writer, const std::string& text)
{
    CheckWritable(text, "text");
    std::string& out = writer->out();
    // Even an empty text ends the start tag, so the element closes as "<a></a>" and not as "<a/>".
    writer->closeStartTag(out);
    writer->indentEndTag_ = false;
    AppendEscaped(out, text, kTextEscapes, false);
}

void WriteEndElement(XmlWriter* writer)
{
    if (writer->open_.empty())
        throw XRB_EXC(XmlWriterError) % "no element to end";
    std::string& out = writer->out();
    XmlWriter::OpenElement& element = writer->open_.back();
    if (element.inStartTag) {
        out += "/>";
    } else {
        // In "<a><b>t</b></a>" the end of b follows its text directly, and the end of a, whose
        // flag is set again below, goes on its own line.
        if (writer->indentEndTag_)
            writer->indent(out);
        out += "</";
        out += element.name;
        out += '>';
    }
    writer->indentEndTag_ = true;
    out += '\n';
    writer->open_.pop_back();
}

void WriteEndDocument(XmlWriter* writer)
{
    while (!writer->open_.empty())
        WriteEndElement(writer);
}

void WriteContent(XmlWriter* writer, XmlWriter& content)
{
    // The indentation is already part of the content's text, so the depths must agree: a
    // whole-document writer with two open elements takes content made with depth 2.
    if (content.depth_ != writer->depth_ + writer->open_.size() || !content.open_.empty())
        throw XRB_EXC(XmlWriterError) % "content written for another place";
    // Returning before the start tag is touched lets the parent still take attributes or end as
    // "/>".
    if (std::all_of(content.blocks_.begin(), content.blocks_.end(), [](const std::string& b) { return b.empty(); }))
        return;
    // As the start of its first element would: the open start tag ends.
    std::string& out = writer->out();
    if (!writer->open_.empty() && writer->open_.back().inStartTag) {
        writer->closeStartTag(out);
        out += '\n';
    }
    // The blocks are moved, not copied, and later writes continue in the last of them. The
    // moved-from strings are then cleared away, which leaves content ready for use again.
    for (std::string& block : content.blocks_)
        writer->blocks_.push_back(std::move(block));
    content.blocks_.clear();
    writer->indentEndTag_ = true;
}
