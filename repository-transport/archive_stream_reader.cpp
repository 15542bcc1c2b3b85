/*
 * Reads a tar archive stored across several volumes as one stream and hands out its members one at
 * a time. ReadFile joins the volumes and advances archiveOffset, from which the header parser
 * works out block alignment and error positions. NextEntry parses headers, folding pax and GNU
 * long-name records into the member that follows, and ReadEntryData then serves that member's
 * bytes. The caller has to read a member's data to its end before asking for the next one, because
 * only the padding up to the next block is skipped.
 */
#include "repository-transport/archive_stream_reader.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"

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

const char kLongLinkName[] = "././@LongLink";
// Extension records (pax data, long names) larger than this are taken as damage.
const uint64_t kMaxRecordSize = 1 << 20;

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
// The values are indexes into kReadErrors and must stay in step with it; 0 is left free to mean
// that a header is not an extension record.
enum { kAlignError = 1, kHeaderError = 2, kGlobalError = 3, kExtendedError = 4, kLongNameError = 5,
       kAfterLongNameError = 6 };

// A NUL-terminated text of at most length bytes.
std::string fieldText(const char* field, size_t length)
{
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
        // Tested before the shift: a larger value would lose its top bits when moved up by three.
        if (value > (std::numeric_limits<uint64_t>::max() >> 3))
            return false;
        value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    return digits;
}

// A size field: octal (no digits: 0), or GNU base-256 when the high bit of
// its first byte is set.  False for a negative or oversized base-256 value.
bool parseSize(const char* field, uint64_t& value)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
    if (!(bytes[0] & 0x80)) {
        parseOctal(field, kSizeLength, value);
        return true;
    }
    if (bytes[0] & 0x40) // the sign bit of base-256: a negative size
        return false;
    // The lower six bits of the first byte begin a big-endian number. A field of 0x80, nine zero
    // bytes, 0x01 and 0x00 gives 256.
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
// header (GNU headers keep other data there).
std::string headerName(const char* block)
{
    const std::string name = fieldText(block + kNameOffset, kNameLength);
    // Compares magic and version together, eight bytes with the NUL between them. The literal is
    // written in two parts because \0 followed directly by 00 would be read as one octal escape.
    if (std::memcmp(block + kMagicOffset, "ustar\0" "00", 8) != 0)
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
        // The limit leaves room for any digit, so value * 10 + 9 still fits and the step below
        // cannot overflow.
        if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

} // namespace

const char* ArchiveStreamReader::BrokenTarArchive(bool name)
{
    return name ? "ArchiveStreamReader::BrokenTarArchive" : "Broken tar archive at byte %1%: %2%";
}

// Keeps only a pointer to the repository, which must outlive the reader, since the destructor may
// still close a file through it.
ArchiveStreamReader::ArchiveStreamReader(IRepository& repository, const std::list<FileInfo>& volumes)
    : repository(&repository), volumes(volumes.begin(), volumes.end())
{
}

ArchiveStreamReader::~ArchiveStreamReader()
{
    // An exception that left the destructor would end the program, so a failure to close is
    // swallowed here.
    try {
        CloseVolume();
    } catch (...) {
    }
}

void ArchiveStreamReader::CloseVolume()
{
    if (volumeOpen) {
        // Cleared before the call, so that if CloseFile throws, the destructor does not try to
        // close the same file again.
        volumeOpen = false;
        repository->GetTransport().CloseFile();
    }
}

// Fills the buffer across volume borders and returns fewer bytes than asked for when the volumes
// run out, one cannot be opened or the transport delivers nothing. With 100 bytes left in a volume
// and 300 wanted, it takes the 100, closes that volume, opens the next and reads 200 there.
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
        const uint64_t size = volume.size > 0 ? static_cast<uint64_t>(volume.size) : 0;
        const uint64_t remaining = size > volumeOffset ? size - volumeOffset : 0;
        // Also skips volumes whose size is zero or negative without opening them. A used-up volume
        // is closed on the next read, not at once.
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
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - got, remaining));
        const size_t n = transport.ReadFile(out + got, want);
        if (n == 0) {
            logMessage(LevelVerbose, "ArchiveStreamReader::ReadFile. Break 3");
            return got;
        }
        got += n;
        volumeOffset += n;
        archiveOffset += n;
        if (got >= length)
            return got;
    }
}

// Never reads past the member, so padding and the next header stay for GetNextTarEntry. Zero means
// the data is used up or nothing could be read.
size_t ArchiveStreamReader::ReadEntryData(void* buffer, size_t length)
{
    if (memberOffset >= current.size)
        return 0;
    const size_t n = ReadFile(buffer, static_cast<size_t>(std::min<uint64_t>(length, current.size - memberOffset)));
    memberOffset += n;
    return n;
}

bool ArchiveStreamReader::ReadBlock(char* block, int error)
{
    const size_t got = ReadFile(block, TAR_BLOCK_SIZE);
    if (got < TAR_BLOCK_SIZE) {
        logMessage(LevelVerbose, kReadErrors[error], got, TAR_BLOCK_SIZE);
        return false;
    }
    return true;
}

bool ArchiveStreamReader::ReadRecordData(uint64_t size, int error, std::string& data)
{
    if (size > kMaxRecordSize)
        throw XRB_EXC(BrokenTarArchive) % archiveOffset % ("extension record of " + std::to_string(size) + " bytes");
    data.clear();
    char block[TAR_BLOCK_SIZE];
    // Reads whole blocks even when the record ends inside one, so the next header starts right
    // after. A record of one block and 88 bytes takes two reads, and the second adds 88 bytes to
    // data.
    for (uint64_t left = size; left > 0;) {
        if (!ReadBlock(block, error))
            return false;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, TAR_BLOCK_SIZE));
        data.append(block, take);
        left -= take;
    }
    return true;
}

// Returns false when the archive ends too early and throws when a header is malformed. Extension
// records are collected in the loop until the member's own header arrives; they are local, so
// nothing carries over to the next member.
bool ArchiveStreamReader::GetNextTarEntry(TarStreamEntry& entry)
{
    char block[TAR_BLOCK_SIZE];
    // With 512-byte blocks, a first member of 700 bytes ends at offset 1212, which is 188 into its
    // block, so 324 bytes of padding are read away.
    const size_t misalignment = static_cast<size_t>(archiveOffset % TAR_BLOCK_SIZE);
    if (misalignment != 0) {
        const size_t padding = TAR_BLOCK_SIZE - misalignment;
        const size_t got = ReadFile(block, padding);
        if (got < padding) {
            logMessage(LevelVerbose, kReadErrors[kAlignError], got, padding);
            return false;
        }
    }
    if (!ReadBlock(block, kHeaderError))
        return false;

    // Records in front of the member's own header: pax extended ("x", for the
    // next member) and global ("g", nothing here needs it), GNU long name
    // ("L") and long link target ("K", not needed either).
    bool haveLongName = false, havePaxPath = false, havePaxSize = false;
    std::string longName, paxPath;
    uint64_t paxSize = 0;
    for (;;) {
        // Has to come before the checksum test, which a zero block fails for want of digits. The
        // end of the archive is reported as true with a default entry marked as a file, unlike a
        // short read.
        if (isZeroBlock(block)) {
            entry = TarStreamEntry();
            entry.isFile = true;
            return true;
        }
        const uint64_t headerOffset = archiveOffset - TAR_BLOCK_SIZE;
        if (!checksumMatches(block))
            throw XRB_EXC(BrokenTarArchive) % headerOffset % "header checksum mismatch";
        uint64_t size = 0;
        if (!parseSize(block + kSizeOffset, size))
            throw XRB_EXC(BrokenTarArchive) % headerOffset % "invalid member size";
        const char type = block[kTypeOffset];
        const std::string name = headerName(block);
        const bool longLink = name == kLongLinkName;
        int error = 0;
        std::string data;
        if (type == 'g')
            error = kGlobalError;
        else if (type == 'x')
            error = kExtendedError;
        else if ((type == 'L' || type == 'K') && longLink)
            error = kLongNameError;
        // This is the member's own header. A pax path wins over a GNU long name, which wins over
        // the header's name, and a pax size replaces the header's size.
        if (error == 0) {
            entry.name = havePaxPath ? paxPath : haveLongName ? longName : name;
            entry.size = havePaxSize ? paxSize : size;
            entry.isFile = type == '0' || type == '\0';
            return true;
        }
        if (!ReadRecordData(size, error, data))
            return false;
        if (type == 'x') {
            // Records "<length> <key>=<value>\n", the length counting the whole record.
            for (size_t at = 0; at < data.size();) {
                // For the record "12 path=abc" and its newline, space is 2 and recordLength 12, so
                // the text between them is the eight characters path=abc. The checks make sure
                // that the length reaches past the space, stays within data and ends on a newline,
                // which also guarantees that at moves forward.
                const size_t space = data.find(' ', at);
                uint64_t recordLength = 0;
                if (space == std::string::npos || !parseDecimal(data.substr(at, space - at), recordLength) ||
                    recordLength <= space + 1 - at || recordLength > data.size() - at ||
                    data[at + recordLength - 1] != '\n')
                    throw XRB_EXC(BrokenTarArchive) % headerOffset % "malformed pax record";
                const std::string record = data.substr(space + 1, at + recordLength - 1 - (space + 1));
                const size_t equals = record.find('=');
                if (equals == std::string::npos)
                    throw XRB_EXC(BrokenTarArchive) % headerOffset % "malformed pax record";
                const std::string key = record.substr(0, equals);
                const std::string value = record.substr(equals + 1);
                if (key == "path") {
                    paxPath = value;
                    havePaxPath = true;
                } else if (key == "size") {
                    if (!parseDecimal(value, paxSize))
                        throw XRB_EXC(BrokenTarArchive) % headerOffset % "invalid pax size";
                    havePaxSize = true;
                }
                at += recordLength;
            }
        } else if (type == 'L') {
            longName = fieldText(data.data(), data.size());
            haveLongName = true;
        }
        if (!ReadBlock(block, type == 'g' ? kGlobalError : type == 'x' ? kExtendedError : kAfterLongNameError))
            return false;
    }
}

// Clears the state of the previous member first, so a failed read leaves no old size for
// ReadEntryData to go by. The header is parsed into a local entry, which leaves the caller's entry
// untouched on failure or an exception.
bool ArchiveStreamReader::NextEntry(TarStreamEntry& entry)
{
    memberOffset = 0;
    current = TarStreamEntry();
    TarStreamEntry read;
    if (!GetNextTarEntry(read))
        return false;
    current = read;
    entry = current;
    return true;
}

} // namespace orlax
