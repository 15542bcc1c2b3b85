/*
 * Builds pieces of a tar archive as strings that can be joined. A member is a 512-byte header plus
 * data padded to whole blocks; long-name and pax records are members whose data carries the name.
 * The checksum is written last because it covers every other field.
 */
#include "tests/fuzz/tar_blocks.h"

#include <cstdio>
#include <cstring>

namespace xrbfuzz {

namespace {

void putOctal(std::string& block, size_t offset, size_t length, uint64_t value)
{
    char text[32];
    // Fills length - 1 zero-padded digits, so 0644 in 8 bytes gives "0000644" and the block's own
    // NUL ends the field.
    std::snprintf(text, sizeof text, "%0*llo", int(length - 1), static_cast<unsigned long long>(value));
    block.replace(offset, length - 1, text, length - 1);
}

} // namespace

std::string tarHeader(const std::string& name, uint64_t size, char type, bool base256, bool badChecksum,
                      const std::string& linkName)
{
    std::string block(512, '\0');
    block.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    putOctal(block, 100, 8, 0644);
    putOctal(block, 108, 8, 0);
    putOctal(block, 116, 8, 0);
    if (base256) {
        block[124] = char(0x80);
        // Big-endian, lowest byte last; the 0x80 before it marks the field as binary.
        for (int i = 11; i >= 1; --i, size >>= 8)
            block[124 + i] = char(size & 0xff);
    } else {
        putOctal(block, 124, 12, size);
    }
    putOctal(block, 136, 12, 0);
    block[156] = type;
    block.replace(157, std::min<size_t>(linkName.size(), 100), linkName.substr(0, 100));
    // Split so that "\0" does not absorb the following zeros as one octal escape.
    std::memcpy(&block[257], "ustar\0" "00", 8);
    // The sum counts its own field as spaces.
    std::memset(&block[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    if (badChecksum)
        sum += 1;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(&block[148], text, 7);
    return block;
}

std::string tarPadded(const std::string& data)
{
    std::string padded = data;
    // 513 bytes become 1024; empty data stays empty.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return padded;
}

std::string tarMember(const std::string& name, const std::string& data, char type)
{
    return tarHeader(name, data.size(), type) + tarPadded(data);
}

std::string tarLongName(const std::string& name)
{
    return tarMember("././@LongLink", name + '\0', 'L');
}

std::string tarPaxPath(const std::string& name)
{
    std::string record = " path=" + name + "\n";
    // The length prefix counts itself.
    size_t length = record.size() + 1;
    // A 99-byte record starts at 100 and settles at 102, three digits plus 99.
    while (std::to_string(length).size() + record.size() != length)
        ++length;
    return tarMember("PaxHeaders/x", std::to_string(length) + record, 'x');
}

std::string tarEnd() { return std::string(1024, '\0'); }

} // namespace xrbfuzz
