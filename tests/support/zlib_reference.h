// zlib itself as the reference for what a damaged compressed file still
// holds, and small compressors for fixtures of other shapes.
#pragma once

#include <string>
#include <zlib.h>

namespace xrbtest {

// What zlib decompresses of data before its first damage: the gzip members
// one after another, up to the first byte that is no gzip.
inline std::string DecompressedBeforeDamage(const std::string& data)
{
    z_stream z = {};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return std::string();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    std::string out;
    char buffer[4096];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        const int result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (result == Z_STREAM_END) {
            if (z.avail_in == 0 || inflateReset(&z) != Z_OK)
                break;
        } else if (result != Z_OK) {
            break;
        }
    }
    inflateEnd(&z);
    return out;
}

// text as one gzip member.
inline std::string GzipOf(const std::string& text)
{
    std::string out(compressBound(uLong(text.size())) + 64, '\0');
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// text as a zlib stream (no gzip header).
inline std::string ZlibOf(const std::string& text)
{
    uLongf size = compressBound(uLong(text.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
    out.resize(size);
    return out;
}

} // namespace xrbtest
