// Ready-made gzip streams for the compressed index files: a decompressing
// input stream over an open stream, and a compressing output stream into a
// file.  Both are shared: the stream, its filters and its source or sink live
// until the last holder releases the pointer.
#pragma once

#include <boost/iostreams/filtering_stream.hpp>
#include <boost/shared_ptr.hpp>
#include <istream>
#include <string>

namespace orlax {

// A file being written as one gzip member (RFC 1952).  Close() finishes it:
// it flushes the compressor, writes the trailer, closes the file and raises
// GzipFileError when any of that, or an earlier write, failed.  Call it
// before the file is used.  The destructor closes a stream that was not
// closed as a fallback and can only log what fails there.
//
// The compressor runs on a thread of its own, fed in blocks, so that the
// code writing the text and zlib work at the same time; the file's bytes are
// those of compressing the text in one go.  A write that fails on that
// thread fails a later write of the caller, or Close().
class GzipOutputStream : public boost::iostreams::filtering_ostream {
public:
    explicit GzipOutputStream(const std::string& path);
    ~GzipOutputStream() override;
    GzipOutputStream(const GzipOutputStream&) = delete;
    GzipOutputStream& operator=(const GzipOutputStream&) = delete;

    // Finishes the file; a second call does nothing.
    void Close();
    const std::string& GetPath() const { return path_; }

    struct SinkState;
    class Compressor;

private:
    std::string path_;
    boost::shared_ptr<SinkState> state_;
    boost::shared_ptr<Compressor> compressor_;
    bool closed_ = false;
};

// Decompressed bytes of the gzip data read from source, which is not owned
// and must outlive the result; members one after another read as one text.
// A member's stored name, comment and extra field are passed over, never
// kept, whatever their length.  Data that is not gzip, that ends before a
// gzip trailer or that goes on after the last member with bytes that are no
// member, and an empty source, put the stream into the bad state; every byte
// decompressed before the damage is read first.
boost::shared_ptr<boost::iostreams::filtering_istream> GunzipStream(std::istream& source);

// What put a stream made by GunzipStream into the bad state: the damage of
// its data or the read failure of its source; "" while there is none (and
// for any other stream).
std::string GunzipStreamDamage(boost::iostreams::filtering_istream& stream);

// A compressing stream into path, which is created or truncated.  Raises
// GzipFileError when the file cannot be opened.  The member carries no file
// name, no comment and modification time 0.
boost::shared_ptr<GzipOutputStream> GzipFileStream(const std::string& path);

// "Unable to write gzip file '%1%': %2%"
const char* GzipFileError(bool name);

} // namespace orlax
