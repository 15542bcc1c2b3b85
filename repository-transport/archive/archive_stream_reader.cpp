/*
 * Reads tar archives straight from their header blocks, from two kinds of source that share one
 * parser. TarHeaderParser::Next takes blocks through a small interface, checks checksum and size,
 * and folds pax and GNU long-name headers into the member they precede. ArchiveStreamReader feeds
 * it volumes fetched through a repository's transport, LocalTarReader feeds it local files and
 * inflates gzip. After a member is returned the stream stands just behind its header:
 * LocalTarReader passes over unread data itself, while ArchiveStreamReader passes over padding
 * only and needs the caller to read the data first. Global pax records stay in the parser between
 * calls, so members must be read in archive order.
 */
#include "repository-transport/archive/archive_stream_reader.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "repository-transport/archive/dump_naming.h"

#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orlax {

namespace {

// Header fields: offset and length within a header block.
const size_t kNameOffset = 0, kNameLength = 100;
const size_t kSizeOffset = 124, kSizeLength = 12;
const size_t kChecksumOffset = 148, kChecksumLength = 8;
const size_t kTypeOffset = 156;
const size_t kMagicOffset = 257;
const size_t kPrefixOffset = 345, kPrefixLength = 155;

// GNU tar gives this name to the header whose data is a long member or link name. Next takes a
// type L or K header as an extension only under this name; otherwise it comes out as an ordinary
// member.
const char kLongLinkName[] = "././@LongLink";
// Extension records (pax data, long names) larger than this are taken as damage.
const uint64_t kMaxRecordSize = 1 << 20;

// Indexed by the error numbers in the enum below, so the two must stay in step. Entry 0 is a
// filler: Next uses 0 for "not an extension header".
const char* const kReadErrors[] = {
    "",
    "ArchiveStreamReader::GetNextTarEntry. Error 1. Unable to read expected size. Readed %1%, expected %2%",
    "ArchiveStreamReader::GetNextTarEntry. Error 2. Unable to read expected size. Readed %1%, expected %2% "
    "(TAR_BLOCK_SIZE)",
    "ArchiveStreamReader::GetNextTarEntry. Error 3. Unable to read expected size. Readed %1%, expected %2% "
    "(TAR_BLOCK_SIZE)",
    "ArchiveStreamReader::GetNextTarEntry. Error 4. Unable to read expected size. Readed %1%, expected %2% "
    "(TAR_BLOCK_SIZE)",
    "ArchiveStreamReader::GetNextTarEntry. Error 5. Unable to read expected size. Readed %1%, expected %2% "
    "(TAR_BLOCK_SIZE)",
    "ArchiveStreamReader::GetNextTarEntry. Error 6. Unable to read expected size. Readed %1%, expected %2% "
    "(TAR_BLOCK_SIZE)",
};
enum { kAlignError = 1, kHeaderError = 2, kGlobalError = 3, kExtendedError = 4, kLongNameError = 5,
       kAfterLongNameError = 6 };

// A NUL-terminated text of at most length bytes.
std::string fieldText(const char* field, size_t length)
{
    // A field filled to its last byte carries no NUL, so the length has to bound the search.
    return std::string(field, strnlen(field, length));
}

// An octal field as tar writes it: leading spaces, octal digits up to the
// first other byte.  False when there are no digits or the value overflows.
bool parseOctal(const char* field, size_t length, uint64_t& value)
{
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    value = 0;
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Above this bound the shift by three would push set bits out of the value.
        if (value > (std::numeric_limits<uint64_t>::max() >> 3))
            return false;
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    return digits;
}

// A size field: octal digits between blanks and ending in NUL or blanks
// (a field of blanks and NULs alone is 0), or GNU base-256 when the high bit
// of its first byte is set.  False for anything else: a size that cannot be
// told for certain frames nothing after it.
bool parseSize(const char* field, uint64_t& value)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
    if (!(bytes[0] & 0x80)) {
        value = 0;
        size_t i = 0;
        while (i < kSizeLength && field[i] == ' ')
            ++i;
        // Ends up one past the last digit: for "  644 " i is 2 and digits is 5.
        size_t digits = i;
        while (digits < kSizeLength && field[digits] >= '0' && field[digits] <= '7')
            ++digits;
        // parseOctal stops quietly at the first other byte, so without this loop "12x" would pass
        // as octal 12, that is 10.
        for (size_t rest = digits; rest < kSizeLength; ++rest)
            if (field[rest] != ' ' && field[rest] != '\0')
                return false;
        // With no digits the value stays at the 0 set above; otherwise parseOctal reads the field
        // again from its start.
        return digits == i || parseOctal(field, kSizeLength, value);
    }
    if (bytes[0] & 0x40) // the sign bit of base-256: a negative size
        return false;
    // The two marker bits are masked off and the remaining bytes follow, highest first: a field of
    // 0x80, nine zero bytes, 0x01 and 0x00 gives 256.
    value = bytes[0] & 0x3f;
    for (size_t i = 1; i < kSizeLength; ++i) {
        if (value > (std::numeric_limits<uint64_t>::max() >> 8))
            return false;
        value = (value << 8) | bytes[i];
    }
    return true;
}

bool isZeroBlock(const char* block)
{
    return std::all_of(block, block + TAR_BLOCK_SIZE, [](char c) { return c == 0; });
}

// The stored checksum equals the sum of the header's bytes with the checksum
// field counted as spaces; old tars summed signed bytes, so both are taken.
bool checksumMatches(const char* block)
{
    // An all-zero block fails here, as its checksum field has no digits. That is why Next looks
    // for the zero block before it checks the sum.
    uint64_t stored = 0;
    if (!parseOctal(block + kChecksumOffset, kChecksumLength, stored))
        return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        const char c = inField ? ' ' : block[i];
        unsignedSum += static_cast<unsigned char>(c);
        signedSum += static_cast<signed char>(c);
    }
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

// The member name: the name field, behind the prefix field of a POSIX ustar
// header (GNU headers keep other data there).  tar looks at the magic only,
// not at the version behind it.
std::string headerName(const char* block)
{
    const std::string name = fieldText(block + kNameOffset, kNameLength);
    // Six bytes are compared so that the NUL counts: GNU headers have a blank in that place and so
    // keep their name field alone.
    if (std::memcmp(block + kMagicOffset, "ustar\0", 6) != 0)
        return name;
    const std::string prefix = fieldText(block + kPrefixOffset, kPrefixLength);
    return prefix.empty() ? name : prefix + "/" + name;
}

bool parseDecimal(const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        // The bound leaves room for any next digit, so value * 10 + 9 cannot wrap. It is slightly
        // strict: the largest number accepted is 18446744073709551609.
        if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

} // namespace

// ---- Header parsing -------------------------------------------------------------

namespace {

const size_t kModeOffset = 100, kModeLength = 8;
const size_t kUidOffset = 108, kGidOffset = 116, kIdLength = 8;
const size_t kMtimeOffset = 136, kMtimeLength = 12;
const size_t kLinkNameOffset = 157, kLinkNameLength = 100;
const size_t kUnameOffset = 265, kGnameOffset = 297, kOwnerNameLength = 32;

// A numeric field: octal, or base-256 when the high bit of its first byte is
// set (negative values read as 0).
uint64_t numericField(const char* field, size_t length)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
    uint64_t value = 0;
    if (!(bytes[0] & 0x80)) {
        // The result is not needed: a field without digits leaves 0, and the 8 or 12 digits the
        // callers pass cannot overflow 64 bits.
        parseOctal(field, length, value);
        return value;
    }
    if (bytes[0] & 0x40)
        return 0;
    value = bytes[0] & 0x3f;
    for (size_t i = 1; i < length; ++i) {
        // An oversized number saturates instead of being refused as in parseSize, since ids, mode
        // and time do not decide where the next header starts.
        if (value > (std::numeric_limits<uint64_t>::max() >> 8))
            return std::numeric_limits<uint64_t>::max();
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The integer part of a pax number ("-12.5" gives -12); false when there is none.
bool parsePaxInteger(const std::string& text, int64_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    // For "-12.5" the dot is at 3, so two characters are taken from position 1: "12". Without a
    // dot the count runs past the end and takes the rest. ".5" and "-" leave nothing, which
    // parseDecimal refuses.
    const std::string digits = text.substr(negative ? 1 : 0, text.find('.') - (negative ? 1 : 0));
    uint64_t magnitude = 0;
    // Keeping the magnitude within int64_t makes both the cast and the negation below well
    // defined.
    if (!parseDecimal(digits, magnitude) || magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
        return false;
    value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return true;
}

// Records "<length> <key>=<value>\n", the length counting the whole record.
std::vector<std::pair<std::string, std::string>> paxRecords(const std::string& data, uint64_t headerOffset)
{
    // For "13 path=abcd\n" the blank is at 2 and the length is 13, so byte 12 must be the line end
    // and the nine bytes from 3, "path=abcd", are the record.
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t at = 0; at < data.size();) {
        const size_t space = data.find(' ', at);
        uint64_t recordLength = 0;
        // The order matters: the length must parse, reach past its own digits and blank, and fit
        // in the data before its last byte may be looked at. A length that passes is above zero,
        // so the loop always moves on.
        if (space == std::string::npos || !parseDecimal(data.substr(at, space - at), recordLength) ||
            recordLength <= space + 1 - at || recordLength > data.size() - at ||
            data[at + recordLength - 1] != '\n')
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % "malformed pax record";
        const std::string record = data.substr(space + 1, at + recordLength - 1 - (space + 1));
        // The first equals sign ends the key, so a value may itself contain more of them.
        const size_t equals = record.find('=');
        // A key is a word of printable bytes: a blank, a NUL or a line end
        // in it leaves the record open to more than one reading.
        const bool wordKey = equals != std::string::npos && equals > 0 &&
                             std::all_of(record.begin(), record.begin() + equals,
                                         [](char c) { return c > ' ' && c != 0x7f; });
        if (!wordKey)
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % "malformed pax record";
        records.emplace_back(record.substr(0, equals), record.substr(equals + 1));
        at += recordLength;
    }
    return records;
}

// Applies one pax record to the member.  tar reads a value as a C string,
// so it ends at its first NUL here too.
void applyPaxRecord(const std::string& key, const std::string& rawValue, TarMember& member, uint64_t headerOffset)
{
    const std::string value = rawValue.substr(0, rawValue.find('\0'));
    auto number = [&](int64_t& out) {
        if (!parsePaxInteger(value, out))
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % ("invalid pax " + key);
    };
    int64_t n = 0;
    if (key == "path") {
        member.name = value;
    } else if (key == "linkpath") {
        member.linkName = value;
    } else if (key == "size") {
        // Stricter than the other numbers, with no sign and no fraction, because the size tells
        // where the next header is.
        uint64_t size = 0;
        if (!parseDecimal(value, size))
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % "invalid pax size";
        member.size = size;
    } else if (key == "uname") {
        member.uname = value;
    } else if (key == "gname") {
        member.gname = value;
    } else if (key == "uid") {
        number(n);
        // A negative id becomes 0, as numericField does for negative base-256 ids.
        member.uid = n < 0 ? 0 : uint64_t(n);
    } else if (key == "gid") {
        number(n);
        member.gid = n < 0 ? 0 : uint64_t(n);
    } else if (key == "mtime") {
        number(n);
        member.mtime = n;
    } else if ((key.compare(0, 10, "GNU.sparse") == 0 || key == "GNU.dumpdir") && member.unsupportedRecord.empty()) {
        // The record is not interpreted, only its key is kept for whoever judges the member. The
        // first such key stays, and other unknown keys are passed over.
        member.unsupportedRecord = key;
    }
}

} // namespace

// Reads headers until one describes a member, gathering the extension headers in front of it.
// ShortRead means the blocks ran out, be it at the first header or within an extension;
// EndOfArchive means a zero block was met. On Member the source stands right behind the header,
// and the caller has to get past member.size bytes and their padding before calling again.
TarHeaderParser::Result TarHeaderParser::Next(Blocks& blocks, TarMember& member)
{
    char block[TAR_BLOCK_SIZE];
    if (!blocks.ReadBlock(block, kHeaderError))
        return ShortRead;

    // These are local because they belong to the next member alone, whereas globals lives in the
    // parser and applies to the members that follow.
    std::vector<std::pair<std::string, std::string>> extended;
    bool haveLongName = false, haveLongLink = false;
    std::string longName, longLink;
    for (;;) {
        // One zero block is enough to end the archive, and extension records gathered just before
        // it are dropped.
        if (isZeroBlock(block)) {
            member = TarMember();
            return EndOfArchive;
        }
        // Offset() already counts the block just read, so one block is taken off to name the
        // header's own position.
        const uint64_t headerOffset = blocks.Offset() - TAR_BLOCK_SIZE;
        if (!checksumMatches(block))
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % "header checksum mismatch";
        uint64_t size = 0;
        if (!parseSize(block + kSizeOffset, size))
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % headerOffset % "invalid member size";
        const char type = block[kTypeOffset];
        const std::string name = headerName(block);
        const bool longLinkName = name == kLongLinkName;
        // Stays 0 for an ordinary member. Otherwise it marks an extension header and picks the log
        // text used if its data ends early.
        int error = 0;
        if (type == 'g')
            error = kGlobalError;
        else if (type == 'x')
            error = kExtendedError;
        else if ((type == 'L' || type == 'K') && longLinkName)
            error = kLongNameError;
        if (error == 0) {
            // Starts from a fresh member so that nothing of the previous one, such as its
            // unsupportedRecord, carries over.
            member = TarMember();
            member.type = type;
            // Names are settled in rising precedence: header field, GNU long name, global pax
            // path, then the member's own pax path, since the records are applied further down.
            member.name = haveLongName ? longName : name;
            member.linkName =
                haveLongLink ? longLink : fieldText(block + kLinkNameOffset, kLinkNameLength);
            member.size = size;
            // Keeps the permission, set-id and sticky bits and drops any file type bits an
            // archiver stored with them.
            member.mode = static_cast<uint32_t>(numericField(block + kModeOffset, kModeLength) & 07777);
            member.uid = numericField(block + kUidOffset, kIdLength);
            member.gid = numericField(block + kGidOffset, kIdLength);
            member.mtime = static_cast<int64_t>(numericField(block + kMtimeOffset, kMtimeLength));
            member.uname = fieldText(block + kUnameOffset, kOwnerNameLength);
            member.gname = fieldText(block + kGnameOffset, kOwnerNameLength);
            // Globals go first so that the member's own records, applied after them, win for the
            // same key.
            for (const auto& record : globals)
                applyPaxRecord(record.first, record.second, member, headerOffset);
            for (const auto& record : extended)
                applyPaxRecord(record.first, record.second, member, headerOffset);
            return Member;
        }
        // Checked before any data is gathered, so a header's claimed size cannot make the string
        // below grow beyond 1 MiB. The offset reported is that of the record's data, behind its
        // header.
        if (size > kMaxRecordSize)
            throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % blocks.Offset()
                % ("extension record of " + std::to_string(size) + " bytes");
        std::string data;
        // Whole blocks are read but only size bytes are kept. With 512-byte blocks a record of 700
        // bytes takes 512 from the first and 188 from the second, whose other 324 are padding. A
        // size of 0 reads no block.
        for (uint64_t left = size; left > 0;) {
            if (!blocks.ReadBlock(block, error))
                return ShortRead;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left, TAR_BLOCK_SIZE));
            data.append(block, take);
            left -= take;
        }
        if (type == 'x') {
            // Several x headers before one member add up, and because records are applied in order
            // a later duplicate wins.
            for (auto& record : paxRecords(data, headerOffset))
                extended.push_back(std::move(record));
        } else if (type == 'g') {
            // A later global record replaces an earlier one with the same key; the others stay in
            // force.
            for (auto& record : paxRecords(data, headerOffset))
                globals[record.first] = record.second;
        } else if (type == 'L') {
            // The data usually carries its closing NUL, which must not become part of the name.
            longName = fieldText(data.data(), data.size());
            haveLongName = true;
        } else {
            longLink = fieldText(data.data(), data.size());
            haveLongLink = true;
        }
        // Fetches the next header for another round of the loop. The log number tells this read
        // from the one for the data only after a long name.
        if (!blocks.ReadBlock(block, type == 'g' ? kGlobalError : type == 'x' ? kExtendedError : kAfterLongNameError))
            return ShortRead;
    }
}

const char* ArchiveStreamReader::BrokenTarArchive(bool name)
{
    // The message takes two values, so a raise has to supply the offset first and the reason
    // second.
    return name ? "ArchiveStreamReader::BrokenTarArchive" : "Broken tar archive at byte %1%: %2%";
}

ArchiveStreamReader::ArchiveStreamReader(IRepository& repository, const std::list<FileInfo>& volumes)
    : repository(&repository), volumes(volumes.begin(), volumes.end())
{
}

ArchiveStreamReader::~ArchiveStreamReader()
{
    // Closing goes through the transport and may throw, and an exception leaving a destructor
    // would end the process.
    try {
        CloseVolume();
    } catch (...) {
    }
}

void ArchiveStreamReader::CloseVolume()
{
    if (volumeOpen) {
        // Cleared before the call, so that when CloseFile throws, the destructor does not close
        // the same file again.
        volumeOpen = false;
        repository->GetTransport().CloseFile();
    }
}

// Fills the buffer across volume borders and returns less than length only when the volumes end,
// one cannot be opened or the transport yields nothing. Position is kept in currentVolume,
// volumeOffset and archiveOffset, so calls continue where the last one stopped.
size_t ArchiveStreamReader::ReadFile(void* buffer, size_t length)
{
    if (length == 0)
        return 0;
    if (currentVolume >= volumes.size()) {
        logMessage(LevelVerbose, "ArchiveStreamReader::ReadFile. Break 1");
        return 0;
    }
    tRepositoryTransport& transport = repository->GetTransport();
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    for (;;) {
        const FileInfo& volume = volumes[currentVolume];
        // A negative size counts as empty; cast directly it would become a huge number.
        const uint64_t size = volume.size > 0 ? static_cast<uint64_t>(volume.size) : 0;
        const uint64_t remaining = size > volumeOffset ? size - volumeOffset : 0;
        // A volume read to its end stays open until the next read comes by here. Empty volumes are
        // stepped over the same way without being opened.
        if (remaining == 0) {
            CloseVolume();
            volumeOffset = 0;
            ++currentVolume;
            if (got >= length)
                return got;
            if (currentVolume >= volumes.size()) {
                logMessage(LevelVerbose, "ArchiveStreamReader::ReadFile. Break 1");
                return got;
            }
            continue;
        }
        if (!volumeOpen) {
            if (!transport.OpenFile(volume.path.empty() ? volume.name : volume.path, false, 0)) {
                logMessage(LevelVerbose, "ArchiveStreamReader::ReadFile. Break 2");
                return got;
            }
            volumeOpen = true;
        }
        // Bounded by the volume's listed size, which alone decides where one volume ends and the
        // next begins.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - got, remaining));
        const size_t n = transport.ReadFile(out + got, want);
        if (n == 0) {
            logMessage(LevelVerbose, "ArchiveStreamReader::ReadFile. Break 3");
            return got;
        }
        got += n;
        volumeOffset += n;
        // Counts over all volumes, headers, data and padding alike; GetNextTarEntry works out the
        // block alignment from it.
        archiveOffset += n;
        if (got >= length)
            return got;
    }
}

size_t ArchiveStreamReader::ReadEntryData(void* buffer, size_t length)
{
    if (memberOffset >= current.size)
        return 0;
    // Bounded by what is left of the member, so a large buffer does not swallow the padding or the
    // next header.
    const size_t n = ReadFile(buffer, static_cast<size_t>(std::min<uint64_t>(length, current.size - memberOffset)));
    memberOffset += n;
    return n;
}

// A partial block counts as a failed read, though the bytes it took remain consumed.
bool ArchiveStreamReader::ReadBlock(char* block, int error)
{
    const size_t got = ReadFile(block, TAR_BLOCK_SIZE);
    if (got < TAR_BLOCK_SIZE) {
        logMessage(LevelVerbose, kReadErrors[error], got, TAR_BLOCK_SIZE);
        return false;
    }
    return true;
}

// The streaming reader's blocks: its byte stream, with its log lines.
class ArchiveStreamReader::Blocks : public TarHeaderParser::Blocks {
public:
    explicit Blocks(ArchiveStreamReader& reader) : reader(reader) {}
    bool ReadBlock(char* block, int error) override { return reader.ReadBlock(block, error); }
    uint64_t Offset() const override { return reader.archiveOffset; }

private:
    ArchiveStreamReader& reader;
};

// Moves to the next block border and parses one header. The caller must have read the member's
// data to its end, since only padding is passed over here: at offset 1212 with 512-byte blocks,
// 188 bytes are into a block and 324 are skipped.
bool ArchiveStreamReader::GetNextTarEntry(TarStreamEntry& entry)
{
    char block[TAR_BLOCK_SIZE];
    const size_t misalignment = static_cast<size_t>(archiveOffset % TAR_BLOCK_SIZE);
    if (misalignment != 0) {
        const size_t padding = TAR_BLOCK_SIZE - misalignment;
        const size_t got = ReadFile(block, padding);
        if (got < padding) {
            logMessage(LevelVerbose, kReadErrors[kAlignError], got, padding);
            return false;
        }
    }
    Blocks blocks(*this);
    TarMember member;
    switch (parser.Next(blocks, member)) {
    case TarHeaderParser::ShortRead:
        return false;
    case TarHeaderParser::EndOfArchive:
        // The end of the archive returns true with a default entry marked as a file, while false
        // means the data ran out. Callers have to tell the two apart.
        entry = TarStreamEntry();
        entry.isFile = true;
        return true;
    case TarHeaderParser::Member:
        break;
    }
    entry.name = member.name;
    entry.size = member.size;
    // Old tars mark a regular file with a NUL type instead of '0'.
    entry.isFile = member.type == '0' || member.type == '\0';
    return true;
}

bool ArchiveStreamReader::NextEntry(TarStreamEntry& entry)
{
    memberOffset = 0;
    // Cleared before the header is read, so after a failure or an exception ReadEntryData no
    // longer works from the previous member's size. The caller's entry is written only on success.
    current = TarStreamEntry();
    TarStreamEntry read;
    if (!GetNextTarEntry(read))
        return false;
    current = read;
    entry = current;
    return true;
}

// ---- Local archives -------------------------------------------------------------

// The bytes of the volumes in order, decompressed when the archive is gzip.
class LocalTarReader::Source : public TarHeaderParser::Blocks {
public:
    Source(const std::vector<std::string>& volumes, bool gzip) : volumes(volumes), gzip(gzip)
    {
        if (gzip) {
            // Zeroed fields make zlib use its own allocator, and avail_in of 0 makes the first
            // Read fetch input.
            std::memset(&stream, 0, sizeof stream);
            // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check
            // the trailer's checksum.
            if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
                throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % 0 % "unable to start gzip decompression";
            // Set only once zlib is set up, as the destructor calls inflateEnd on the strength of
            // it.
            inflating = true;
        }
    }
    ~Source() override
    {
        if (inflating)
            inflateEnd(&stream);
        if (fd >= 0)
            ::close(fd);
    }

    // The error number is not used here: a short read ends the walk without a log line.
    bool ReadBlock(char* block, int) override { return Read(block, TAR_BLOCK_SIZE) == TAR_BLOCK_SIZE; }
    uint64_t Offset() const override { return offset; }
    // Up to length bytes of the archive; fewer only where it ends.
    size_t ReadBytes(char* out, size_t length) { return Read(out, length); }

    // Up to length bytes of a plain archive into the pipe, from one volume
    // (see LocalTarReader::SpliceData); 0 where the archive ends.
    ssize_t SpliceBytes(int pipeFd, size_t length)
    {
        // Compressed bytes have to be inflated in this process, so they cannot go from file to
        // pipe. EINVAL is what splice itself gives for a file it cannot handle, so the caller sees
        // one kind of answer for both.
        if (gzip) {
            errno = EINVAL;
            return -1;
        }
        if (!OpenNext())
            return 0;
        // One call stays within one volume and may move less than asked, so callers loop. length
        // must be above zero, or the 0 returned by splice would be taken for a shortened volume.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, volumeLeft));
        ssize_t n;
        do
            n = ::splice(fd, nullptr, pipeFd, nullptr, want, SPLICE_F_MOVE);
        while (n < 0 && errno == EINTR);
        // A pipe closed at its other end and an unsupported splice go back to the caller as -1
        // with errno set, nothing having been moved; other errors raise.
        if (n < 0 && errno != EPIPE && errno != EINVAL)
            Fail("unable to read", errno);
        if (n == 0)
            Fail("unable to read", EIO); // the volume is shorter than it was
        if (n > 0) {
            volumeLeft -= static_cast<uint64_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return n;
    }

    // Passes over count bytes; false when the archive ends first.
    bool Skip(uint64_t count)
    {
        if (!gzip) {
            // Plain volumes: seek, volume by volume, by their sizes.
            while (count > 0) {
                if (!OpenNext())
                    return false;
                // lseek succeeds even beyond the end of a file, so the step is held to what the
                // volume has left. Skipping 1500 bytes over two volumes of 1000 seeks 1000 in the
                // first and 500 in the second.
                const uint64_t step = std::min<uint64_t>(count, volumeLeft);
                if (::lseek(fd, static_cast<off_t>(step), SEEK_CUR) < 0)
                    Fail("unable to read", errno);
                volumeLeft -= step;
                offset += step;
                count -= step;
            }
            return true;
        }
        // A gzip stream cannot be seeked, so the bytes are inflated and thrown away.
        char buffer[64 * 1024];
        while (count > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
            const size_t got = Read(buffer, want);
            count -= got;
            if (got < want)
                return false;
        }
        return true;
    }

private:
    // With the system's reason when error is set.
    [[noreturn]] void Fail(const std::string& what, int error = 0)
    {
        // After the last volume current is past the list, and the message then carries an empty
        // name.
        const std::string volume = current < volumes.size() ? volumes[current] : std::string();
        throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % offset
            % (what + " '" + volume + "'" + (error ? std::string(": ") + std::strerror(error) : std::string()));
    }

    // Makes fd the volume with bytes left; false after the last one.
    bool OpenNext()
    {
        // Loops rather than tests once, so that empty volumes are opened, found to have nothing
        // left and passed over.
        while (fd < 0 || volumeLeft == 0) {
            if (fd >= 0) {
                ::close(fd);
                // Reset at once, so that neither a later call nor the destructor closes the
                // descriptor twice. After the last volume it stays -1 and further calls keep
                // returning false.
                fd = -1;
                ++current;
            }
            if (current >= volumes.size())
                return false;
            fd = ::open(volumes[current].c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0)
                Fail("unable to open", errno);
            // The size at opening is what gets read; bytes appended to the volume later are left
            // out.
            volumeLeft = static_cast<uint64_t>(st.st_size);
        }
        return true;
    }

    // Raw bytes of the volumes.
    size_t ReadRaw(char* out, size_t length)
    {
        size_t got = 0;
        while (got < length && OpenNext()) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length - got, volumeLeft));
            const ssize_t n = ::read(fd, out + got, want);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 while volumeLeft is above zero means the volume became shorter since it
            // was opened, which is reported as EIO.
            if (n <= 0)
                Fail("unable to read", n < 0 ? errno : EIO);
            got += static_cast<size_t>(n);
            volumeLeft -= static_cast<uint64_t>(n);
        }
        return got;
    }

    // Both forms of archive come through here. Once finished is set, gzip reads return 0 from then
    // on. For gzip, length has to fit zlib's uInt.
    size_t Read(char* out, size_t length)
    {
        size_t got = 0;
        if (!gzip) {
            got = ReadRaw(out, length);
        } else {
            while (got < length && !finished) {
                // Refilled only when used up, because zlib leaves unread input in the buffer for
                // the next call.
                if (stream.avail_in == 0) {
                    stream.next_in = input;
                    stream.avail_in = static_cast<uInt>(ReadRaw(reinterpret_cast<char*>(input), sizeof input));
                    if (stream.avail_in == 0) {
                        finished = true; // the data ends: whatever came so far is all
                        break;
                    }
                }
                stream.next_out = reinterpret_cast<Bytef*>(out + got);
                stream.avail_out = static_cast<uInt>(length - got);
                const int status = inflate(&stream, Z_NO_FLUSH);
                got = length - stream.avail_out;
                if (status == Z_STREAM_END) {
                    // Concatenated gzip members read as one stream, as gzip -d
                    // reads them; anything else after a member ends the data.
                    if (stream.avail_in == 0) {
                        // The buffer may end exactly with a gzip member, so one more byte is
                        // fetched to see whether another follows.
                        stream.avail_in = static_cast<uInt>(ReadRaw(reinterpret_cast<char*>(input), 1));
                        stream.next_in = input;
                    }
                    // 0x1f is the first byte of a gzip header. Zero padding behind the last member
                    // therefore ends the data quietly, while a byte that matches restarts inflate
                    // on the input still buffered.
                    if (stream.avail_in == 0 || stream.next_in[0] != 0x1f)
                        finished = true;
                    else
                        inflateReset(&stream);
                } else if (status != Z_OK && status != Z_BUF_ERROR) {
                    // Z_BUF_ERROR does not come here: it only says that no progress was possible,
                    // and the loop goes on. A failed gzip checksum does come here.
                    Fail("damaged gzip data in");
                }
            }
        }
        // Counts bytes of the tar stream, so for a gzip archive the positions in error messages
        // are those after decompression.
        offset += got;
        return got;
    }

    std::vector<std::string> volumes;
    bool gzip;
    // The volume fd belongs to, or the one to open next while fd is -1.
    size_t current = 0;
    int fd = -1;
    // Bytes between fd's position and the volume's end; each read, seek and splice has to lower it
    // by the amount moved.
    uint64_t volumeLeft = 0;
    uint64_t offset = 0;
    z_stream stream;
    bool inflating = false;
    bool finished = false;
    Bytef input[64 * 1024];
};

// Tells how many bytes, padding included, follow a header block; bytes is left alone when it
// returns false. Only the header's own size field counts, so a pax size record has no effect here.
bool TarBytesAfterHeader(const char* block, uint64_t& bytes)
{
    uint64_t size = 0;
    if (!checksumMatches(block) || !parseSize(block + kSizeOffset, size) ||
        size > std::numeric_limits<uint64_t>::max() - TAR_BLOCK_SIZE)
        return false;
    // Rounds up to whole blocks: with 512-byte blocks, 700 becomes 1024, 512 stays 512 and 0 stays
    // 0. The limit tested above keeps the addition from wrapping. Directories count as 0, as in
    // LocalTarReader::Next.
    bytes = block[kTypeOffset] == '5' ? 0 : (size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    return true;
}

bool IsTarEndBlock(const char* block) { return isZeroBlock(block); }

LocalTarReader::LocalTarReader(const std::vector<std::string>& archives)
{
    if (archives.empty())
        throw XRB_EXC(IRepository::ArchiverError) % "no files to extract";
    // The first volume decides for the whole set, as later volumes merely continue its bytes. The
    // list has been found not empty by now, which front() requires.
    source.reset(new Source(archives, IsGzipped(archives.front())));
}

// Defaulted here because deleting source needs the complete Source class, which is known only in
// this file.
LocalTarReader::~LocalTarReader() = default;

// Passes over what the caller left unread of the last member, then parses the next header, so
// reading a member's data is optional. False covers both a zero block and data that runs out at a
// header, so an archive without closing zero blocks still yields its members.
bool LocalTarReader::Next(TarMember& member)
{
    // The rest of the last member's data and its padding to whole blocks:
    // an archive that ends within them is damaged, as tar finds it.
    const uint64_t skipped = pendingData + pendingPadding;
    // Cleared before the skip, so a call after a failed one does not skip the same bytes again.
    pendingData = pendingPadding = 0;
    if (!source->Skip(skipped))
        throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % source->Offset() % "the archive ends within a member";
    if (parser.Next(*source, member) != TarHeaderParser::Member)
        return false;
    // tar passes over the data of links and other members by their size,
    // but not over a directory's.
    pendingData = member.IsDirectory() ? 0 : member.size;
    // With 512-byte blocks 700 bytes need 324 of padding; for 1024 the outer remainder turns 512
    // into 0.
    pendingPadding = (TAR_BLOCK_SIZE - pendingData % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
    return true;
}

// Returns 0 once the member's data is used up, and otherwise the full amount asked for or left. An
// archive ending early raises instead of giving a short count.
size_t LocalTarReader::ReadData(char* out, size_t length)
{
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, pendingData));
    if (want == 0)
        return 0;
    const size_t got = source->ReadBytes(out, want);
    if (got < want)
        throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % source->Offset() % "the archive ends within a member";
    pendingData -= got;
    return got;
}

ssize_t LocalTarReader::SpliceData(int pipeFd, size_t length)
{
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, pendingData));
    if (want == 0)
        return 0;
    // Since want is above zero, a 0 from here can only mean that the archive ended. On -1
    // pendingData is unchanged, so the caller can go on with ReadData from the same place.
    const ssize_t moved = source->SpliceBytes(pipeFd, want);
    if (moved == 0)
        throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % source->Offset() % "the archive ends within a member";
    if (moved > 0)
        pendingData -= static_cast<uint64_t>(moved);
    return moved;
}

// Collects the members without reading the data of plain archives, which Next seeks over; gzip
// archives are inflated throughout. Damage raises out of the loop, so the caller gets no partial
// list.
std::vector<TarMember> ReadArchiveMembers(const std::vector<std::string>& archives)
{
    LocalTarReader reader(archives);
    std::vector<TarMember> members;
    TarMember member;
    while (reader.Next(member))
        members.push_back(member);
    return members;
}

} // namespace orlax
