// Streamed FTP transfers: the state of the one streamed transfer of a
// connection, the window of recently uploaded bytes an upload resumes from,
// and the FTP transport's input and output streams.
#pragma once

#include "repository-transport/transport/transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orlax {

class tFtpConnection;

// "Unable to resume interrupted upload": the server lost the file after the
// cache dropped the stream's start.
const char* UnableToResumeUpload(bool name);
// "Seek out of scope of stream cache": the server's size lies outside the
// kept bytes.
const char* SeekOutOfStreamCache(bool name);

// The last bytes written to the current upload, kept so that a broken upload
// can go on from whatever offset the server reached.  A ring: appending
// never moves the kept bytes; Seek, which runs only to resume, lines them up.
class StreamCache {
public:
    // Capacity beyond three times the largest chunk: room for what the
    // socket buffers of both ends may hold when a connection breaks.
    static constexpr size_t kSlack = 0x800000;

    // Empties the window and forgets the capacity.
    void Reset();
    // Empties the window for a new stream; the capacity stays.
    void Clear()
    {
        head = 0;
        fill = 0;
        streamOffset = 0;
    }
    void Append(const void* data, size_t n);
    // Kept bytes from stream offset on: address and length.  Raises
    // SeekOutOfStreamCache when the offset is not inside the window.
    std::pair<const char*, size_t> Seek(int64_t offset);
    int64_t GetStreamOffset() const { return streamOffset; }
    // Number of bytes written to the stream so far.
    int64_t GetStreamEnd() const { return streamOffset + static_cast<int64_t>(fill); }
    size_t Capacity() const { return capacity; }

private:
    void LineUp();

    // Not cleared when it grows: each page is first touched when the stream
    // reaches it, not all of them before the first chunk goes out (megabytes,
    // which held up the start of an upload by tens of milliseconds).  Every
    // byte is written before it is read: head leaves 0 only once the window
    // has wrapped.
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t largestChunk = 0;
    size_t head = 0; // index of the oldest kept byte
    size_t fill = 0;
    int64_t streamOffset = 0;
};

// The streamed transfer of a connection.
struct StreamState {
    int running = 0;   // transfers libcurl reports as running; 0 once it ended
    bool attached = false; // the easy handle is on the multi handle
    bool done = false;     // libcurl reported the transfer's end
    int result = 0;        // its libcurl result
    int paused = 0;        // download paused while the reader falls behind
    bool holdBack = false; // download: the reader is served, take nothing more
    bool discard = false;  // download closed early: drop what still arrives
    int dataSocket = -1;   // the newest socket libcurl opened: the data connection
    bool uploading = false; // an upload request runs on the easy handle
    int lingerSocket = -1;  // an upload's data connection, closed gracefully
    // Download: bytes received, and the bytes the server's size promises
    // from the offset on (-1 when it reports none).
    int64_t received = 0;
    int64_t expected = -1;
    bool closing = false;  // upload: no more data, let libcurl finish
    bool failed = false;   // upload failed; later writes raise
    int failCode = 0;      // the failure's libcurl code and text
    std::string failText;
    // Download: received bytes waiting at buffer[head, head + posBuf).
    std::vector<char> buffer;
    size_t head = 0;
    size_t posBuf = 0;
    // Download: while a reader waits with an empty buffer, libcurl's bytes
    // go straight into the reader's memory.
    char* direct = nullptr;
    size_t directRoom = 0;
    size_t directFill = 0;
    // Upload: bytes not yet handed to libcurl.
    const char* sendPtr = nullptr;
    size_t sendLeft = 0;
};

// Reads a local copy of the remote file, downloaded when opened.
class tFtpInStream : public irepostream {
public:
    tFtpInStream(tFtpConnection* connection, const std::string& url, const std::string& user,
                 const std::string& password);
    ~tFtpInStream() override;

    // Downloads the remote file from offset into a local temporary file and
    // opens it; on failure the copy is deleted and the exception passes on.
    void Open(int64_t offset);
    void Open() override { Open(0); }
    void Close() override;
    bool IsOpen() override;

private:
    std::string url;
    std::string user;
    std::string password;
    std::string localPath;
    tFtpConnection* connection;
};

// Writes a local temporary file that Close() uploads.
class tFtpOutStream : public orepostream {
public:
    tFtpOutStream(tFtpConnection* connection, const std::string& url, const std::string& user,
                  const std::string& password);
    ~tFtpOutStream() override;

    void Open() override;
    // Uploads once; the local file is deleted in every case and an upload
    // failure passes on (with the failbit set).
    void Close() override;
    bool IsOpen() override;

    // Runs after every upload attempt of Close, failed ones included (the
    // server's directory may have changed either way).  It must not raise.
    void SetAfterUpload(std::function<void()> hook) { afterUpload = std::move(hook); }

private:
    std::string url;
    std::string user;
    std::string password;
    std::string localPath;
    tFtpConnection* connection;
    std::function<void()> afterUpload;
};

} // namespace orlax
