#include "repository-transport/transport/ftp_streams.h"

#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/curl_library.h"
#include "repository-transport/transport/ftp_connection.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <unistd.h>

#define XRB_CURL_WHERE BOOST_CURRENT_FUNCTION, __FILE__, __LINE__
#define XRB_CHECK(code) CheckCurl((code), XRB_CURL_WHERE)
#define XRB_CHECK_MULTI(code) CheckCurlMulti((code), XRB_CURL_WHERE)
#define XRB_SETOPT(option, value) CheckCurl(Curl().easy_setopt(easyHandle, (option), (value)), XRB_CURL_WHERE)

namespace orlax {

namespace {

// The download pauses the server above this many waiting bytes and lets it
// go on once the reader has brought them down to the second figure.
const size_t kPauseAbove = 0x400000;
const size_t kResumeAtOrBelow = 0x1FFFFF;
const int kMaxResumeFailures = 49;
const int kMaxStalledResumes = 9;
const long kMaxWaitMs = 1000;
// The longest wait of a download for which libcurl sets no timer: while it
// sets up a data connection, this libcurl may set none and watch a socket
// that is not the one it waits for, and would sit out the whole wait (a
// second for some header reads of a packed listing, more often over TLS).
const long kUntimedDownloadWaitMs = 20;
// libcurl's buffer per socket write of a streamed upload: fewer rounds
// through the multi interface per megabyte.
const long kUploadBufferSize = 512 * 1024;
// libcurl's buffer per socket read of a streamed download.  What libcurl
// holds back while the reader is satisfied is at most one such read, so it
// stays small.
const long kDownloadBufferSize = 100 * 1024;

const char* const kServerLostFile =
    "Unable to resume interrupted upload. It seems like FTP server deleted the file, when the connection "
    "was lost. Try to repeat or perform upload manually";
const char* const kAppendRefused = "Unable to resume upload. Please, check FTP user has file appending permission";

// Failures of the connection itself, after which the server's size tells
// where to go on; anything else (a refused file, a bad login) is final.
bool IsBrokenConnection(int code)
{
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT ||
           code == CURLE_PARTIAL_FILE;
}

void SleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Removes a stream's local copy, if it has one.
void RemoveLocalCopy(std::string& localPath)
{
    if (!localPath.empty()) {
        ::unlink(localPath.c_str());
        localPath.clear();
    }
}

} // namespace

const char* UnableToResumeUpload(bool name)
{
    return name ? "Unable to resume interrupted upload" : "%1%";
}

const char* SeekOutOfStreamCache(bool name)
{
    return name ? "Seek out of scope of stream cache" : "%1%";
}

// ---- StreamCache -----------------------------------------------------------

void StreamCache::Reset()
{
    bytes.reset();
    capacity = 0;
    largestChunk = 0;
    head = 0;
    fill = 0;
    streamOffset = 0;
}

void StreamCache::LineUp()
{
    if (head != 0) {
        std::rotate(bytes.get(), bytes.get() + head, bytes.get() + capacity);
        head = 0;
    }
}

void StreamCache::Append(const void* data, size_t n)
{
    if (n > largestChunk) {
        largestChunk = n;
        if (capacity < 3 * n + kSlack) {
            LineUp();
            std::unique_ptr<char[]> larger(new char[3 * n + kSlack]);
            if (fill != 0)
                std::memcpy(larger.get(), bytes.get(), fill);
            bytes = std::move(larger);
            capacity = 3 * n + kSlack;
        }
    }
    if (fill + n > capacity) {
        // The oldest bytes make room; what stays is still the stream's tail.
        const size_t drop = fill + n - capacity;
        head = (head + drop) % capacity;
        fill -= drop;
        streamOffset += static_cast<int64_t>(drop);
    }
    const char* from = static_cast<const char*>(data);
    const size_t at = (head + fill) % capacity;
    const size_t first = std::min(n, capacity - at);
    std::memcpy(bytes.get() + at, from, first);
    std::memcpy(bytes.get(), from + first, n - first);
    fill += n;
}

std::pair<const char*, size_t> StreamCache::Seek(int64_t offset)
{
    if (offset < streamOffset || offset > GetStreamEnd()) {
        logMessage(LevelDebug,
                   "Seek out of scope of stream cache (requested offset: %1%, stream offset: %2%, cache size: %3%)",
                   offset, streamOffset, capacity);
        throw XRB_EXC(SeekOutOfStreamCache) %
            "Data transfer failed because of connectivity problems. Please, check connection to FTP and try again";
    }
    LineUp();
    const size_t from = static_cast<size_t>(offset - streamOffset);
    return std::make_pair(bytes.get() + from, fill - from);
}

// ---- libcurl callbacks of the streamed transfer ----------------------------

struct FtpStreamCallbacks {
    static size_t OnDiscardData(char*, size_t size, size_t count, void*) { return size * count; }

    static size_t OnFileRead(char* buffer, size_t size, size_t count, void* user)
    {
        FILE* file = static_cast<FILE*>(user);
        size_t read = std::fread(buffer, size, count, file);
        if (std::ferror(file)) {
            logMessage(LevelDebug, "Error: Unable to read file: %1%", std::strerror(errno));
            // A read error must fail the upload, never end it as if complete.
            return CURL_READFUNC_ABORT;
        }
        return size * read;
    }

    static size_t OnStreamData(char* data, size_t size, size_t count, void* user)
    {
        auto* c = static_cast<tFtpConnection*>(user);
        StreamState& s = c->m_file;
        if (s.discard)
            return size * count;
        if (s.posBuf > kPauseAbove || s.holdBack) {
            s.paused = 1;
            return CURL_WRITEFUNC_PAUSE;
        }
        size_t n = size * count;
        size_t taken = 0;
        if (s.direct && s.posBuf == 0) {
            taken = std::min(n, s.directRoom - s.directFill);
            std::memcpy(s.direct + s.directFill, data, taken);
            s.directFill += taken;
            data += taken;
            n -= taken;
            // The reader has what it asked for: what else libcurl receives
            // in this round waits with libcurl (and the server) until the
            // next read, instead of being copied twice.
            if (s.directFill == s.directRoom)
                s.holdBack = true;
        }
        if (n == 0) {
            s.received += static_cast<int64_t>(taken);
            return taken;
        }
        if (s.head + s.posBuf + n > s.buffer.size()) {
            if (s.head > 0) {
                std::memmove(s.buffer.data(), s.buffer.data() + s.head, s.posBuf);
                s.head = 0;
            }
            if (s.posBuf + n > s.buffer.size()) {
                try {
                    s.buffer.resize(s.posBuf + n);
                } catch (const std::bad_alloc&) {
                    logMessage(LevelDebug, "callback buffer grow failed");
                    n = s.buffer.size() - s.posBuf;
                }
            }
        }
        std::memcpy(s.buffer.data() + s.head + s.posBuf, data, n);
        s.posBuf += n;
        s.received += static_cast<int64_t>(taken + n);
        return taken + n;
    }

    static size_t OnStreamRead(char* buffer, size_t size, size_t count, void* user)
    {
        auto* c = static_cast<tFtpConnection*>(user);
        StreamState& s = c->m_file;
        const size_t n = std::min(size * count, s.sendLeft);
        if (n == 0) {
            // An empty hand is the end of the upload only once the writer
            // closed it; before that libcurl waits for the next chunk.
            return s.closing ? 0 : CURL_READFUNC_PAUSE;
        }
        std::memcpy(buffer, s.sendPtr, n);
        s.sendPtr += n;
        s.sendLeft -= n;
        return n;
    }
};

// ---- driving the multi handle ----------------------------------------------

void tFtpConnection::AttachToMulti()
{
    if (!multiHandle) {
        multiHandle = Curl().multi_init();
        if (!multiHandle)
            throw CurlException(XRB_CURL_WHERE) % "unable to init curl multi handle";
    }
    XRB_CHECK_MULTI(Curl().multi_add_handle(multiHandle, easyHandle));
    begunAfterInterrupt = InterruptSignal() != 0;
    lastReply.clear();
    replies = 0;
    m_file.attached = true;
    m_file.done = false;
    m_file.result = 0;
    m_file.running = 1;
}

void tFtpConnection::DetachTransfer()
{
    if (m_file.attached && multiHandle && easyHandle)
        Curl().multi_remove_handle(multiHandle, easyHandle);
    m_file.attached = false;
    m_file.running = 0;
}

void tFtpConnection::Pump()
{
    int running = 0;
    XRB_CHECK_MULTI(Curl().multi_perform(multiHandle, &running));
    m_file.running = running;
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multiHandle, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easyHandle) {
            m_file.done = true;
            m_file.result = msg->data.result;
        }
    }
    if (running == 0 && !m_file.done) {
        // libcurl ended the transfer without telling how: never a success.
        m_file.done = true;
        m_file.result = CURLE_RECV_ERROR;
    }
    // The same retries as a one-shot request's: the transfer starts again on
    // the multi handle, and the caller's loop drives it on.
    if (m_file.done && (AllowTls13After(m_file.result) || WaitOutRefusal(m_file.result))) {
        DetachTransfer();
        AttachToMulti();
    }
}

void tFtpConnection::WaitForActivity()
{
    long ms = -1;
    Curl().multi_timeout(multiHandle, &ms);
    if (ms < 0 && openMode == 1)
        ms = kUntimedDownloadWaitMs;
    else if (ms < 0 || ms > kMaxWaitMs)
        ms = kMaxWaitMs;
    if (ms > 0)
        XRB_CHECK_MULTI(Curl().multi_poll(multiHandle, nullptr, 0, static_cast<int>(ms), nullptr));
}

// ---- streamed transfer -----------------------------------------------------

// An upload's data connection is closed only once the server has closed its
// end, that is once it has read every byte: a socket closed with bytes of
// the server still unread (under TLS 1.3 the session tickets, which the
// server may send after it has answered the transfer command) is reset, and
// the reset drops the upload's bytes the server had not read yet, while the
// server may still answer 226 for what it got.  The wait is bounded by the
// no-progress time.
int LingeringClose(void* user, int fd)
{
    auto* connection = static_cast<tFtpConnection*>(user);
    if (fd != connection->m_file.lingerSocket)
        return ::close(fd);
    connection->m_file.lingerSocket = -1;
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connection->noProgress);
    char discard[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        if (n > 0)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            logMessage(LevelDebug, "Ftp: the server did not close the upload's data connection");
            break;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    return ::close(fd);
}

void tFtpConnection::SetSocketClosing()
{
    m_file.uploading = false;
    XRB_SETOPT(CURLOPT_CLOSESOCKETFUNCTION, &LingeringClose);
    XRB_SETOPT(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
}

void tFtpConnection::SetUploadConnectionOptions()
{
    m_file.uploading = true;
    // Under TLS 1.3 a data connection spends the session it resumes, and the
    // server's tickets for the next one come on that data connection, which
    // this libcurl does not read during an upload.  The next data connection
    // would offer the spent session, and a server that requires resumption
    // refuses it (vsftpd 522, proftpd 425).  So the control connection ends
    // with the upload, and the next request logs in afresh and gets new
    // tickets with the login.
    if (ftps && tls13)
        XRB_SETOPT(CURLOPT_FORBID_REUSE, 1L);
}

void tFtpConnection::SetStreamUploadOptions()
{
    SetUploadConnectionOptions();
    XRB_SETOPT(CURLOPT_UPLOAD, 1L);
    XRB_SETOPT(CURLOPT_NOPROGRESS, 1L);
    // The length is open: the upload ends when CloseFile says so.
    XRB_SETOPT(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    XRB_SETOPT(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    XRB_SETOPT(CURLOPT_READFUNCTION, &FtpStreamCallbacks::OnStreamRead);
    XRB_SETOPT(CURLOPT_READDATA, static_cast<void*>(this));
}

bool tFtpConnection::OpenFile(const char* mode, uint64_t offset)
{
    CloseFileQuietly();
    const std::string m = mode ? mode : "";
    openMode = (m == "rb" || m == "r") ? 1 : 2;
    logMessage(LevelDebug, "Open file %1%", MaskStorageString(url));
    m_file.head = 0;
    m_file.posBuf = 0;
    m_file.paused = 0;
    // Nothing is taken from libcurl before the reader asks for it.
    m_file.holdBack = openMode == 1;
    m_file.closing = false;
    m_file.discard = false;
    m_file.dataSocket = -1;
    m_file.received = 0;
    m_file.expected = -1;
    m_file.failed = false;
    m_file.failCode = 0;
    m_file.failText.clear();
    m_file.sendPtr = nullptr;
    m_file.sendLeft = 0;
    try {
        if (openMode == 1) {
            // libcurl is told to ignore the size, so that a download closed
            // early ends cleanly (see EndDownloadEarly); the size is checked
            // here instead.
            try {
                const int64_t size = GetFileSize();
                m_file.expected = size - std::min<int64_t>(size, static_cast<int64_t>(offset));
            } catch (const CurlException& e) {
                // Unknown; a missing file fails the transfer itself.
                logMessage(LevelDebug, "Ftp download of %1% without a known size: %2%", MaskStorageString(url),
                           e.what());
            }
            ApplyOptionSet();
        }
        InitCredentials();
        XRB_SETOPT(CURLOPT_DIRLISTONLY, 0L);
        if (openMode == 1) {
            XRB_SETOPT(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
            // Without the size libcurl sends no REST of its own: it goes
            // after TYPE, right before RETR.
            Curl().slist_free_all(restList);
            restList = nullptr;
            if (offset > 0) {
                restList = Curl().slist_append(nullptr, ("REST " + std::to_string(offset)).c_str());
                if (!restList)
                    throw CurlException(XRB_CURL_WHERE) % "out of memory";
                XRB_SETOPT(CURLOPT_PREQUOTE, restList);
            }
            XRB_SETOPT(CURLOPT_BUFFERSIZE, kDownloadBufferSize);
            XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpStreamCallbacks::OnStreamData);
            XRB_SETOPT(CURLOPT_WRITEDATA, static_cast<void*>(this));
        } else {
            cache.Clear();
            SetStreamUploadOptions();
        }
        AttachToMulti();
        Pump();
    } catch (...) {
        DetachTransfer();
        openMode = 0;
        throw;
    }
    return true;
}

void tFtpConnection::FillFileCache(size_t wanted)
{
    while (!m_file.done && !m_file.paused && m_file.posBuf + m_file.directFill < wanted) {
        WaitForActivity();
        Pump();
    }
}

size_t tFtpConnection::ReadFile(void* buffer, size_t length)
{
    if (openMode != 1)
        throw CurlException(XRB_CURL_WHERE) % "Attempt to read file, which was not open for reading";
    if (length == 0)
        return 0;
    char* out = static_cast<char*>(buffer);
    // Bytes kept from an earlier delivery come first.
    size_t got = std::min(m_file.posBuf, length);
    if (got > 0) {
        std::memcpy(out, m_file.buffer.data() + m_file.head, got);
        m_file.head += got;
        m_file.posBuf -= got;
        if (m_file.posBuf == 0)
            m_file.head = 0;
    }
    // The rest goes from libcurl straight into the caller's memory; only
    // what does not fit there is kept.
    const bool more = got < length && !m_file.done;
    if (more) {
        m_file.direct = out + got;
        m_file.directRoom = length - got;
        m_file.directFill = 0;
    }
    try {
        if (more)
            m_file.holdBack = false;
        if (m_file.paused && !m_file.holdBack && m_file.posBuf <= kResumeAtOrBelow) {
            // libcurl may hand over what it held back right here.
            m_file.paused = 0;
            Curl().easy_pause(easyHandle, CURLPAUSE_CONT);
        }
        if (more)
            FillFileCache(length - got);
    } catch (...) {
        m_file.direct = nullptr;
        m_file.directFill = 0;
        throw;
    }
    if (more) {
        got += m_file.directFill;
        m_file.direct = nullptr;
        m_file.directFill = 0;
    }
    if (got == 0) {
        if (m_file.done && m_file.result == CURLE_OK && m_file.expected >= 0 &&
            m_file.received != m_file.expected) {
            // The server ended the transfer short of (or past) its own size.
            m_file.result = CURLE_PARTIAL_FILE;
            logMessage(LevelDebug, "Ftp download of %1% ended after %2% of %3% bytes", MaskStorageString(url),
                       m_file.received, m_file.expected);
        }
        if (m_file.done && m_file.result != CURLE_OK) {
            // A broken download is an error, not a shorter file.
            const int code = m_file.result;
            DetachTransfer();
            FlushCurlLog();
            const std::string text = ErrorText(code, true);
            logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
            throw CurlException(code, XRB_CURL_WHERE) % text;
        }
        logMessage(LevelVerbose, "tFtpConnection::ReadFile. !m_file.posBuf");
        return 0;
    }
    return got;
}

void tFtpConnection::FailUpload(int code, const std::string& text)
{
    m_file.failed = true;
    m_file.failCode = code;
    m_file.failText = text;
    DetachTransfer();
    FlushCurlLog();
    logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
    throw CurlException(code, XRB_CURL_WHERE) % text;
}

size_t tFtpConnection::WriteFile(const void* data, size_t length)
{
    if (openMode != 2)
        throw CurlException(XRB_CURL_WHERE) % "Attempt to write file, which was not open for writing";
    if (m_file.failed)
        throw CurlException(m_file.failCode, XRB_CURL_WHERE) % m_file.failText;
    if (length == 0)
        return 0;
    cache.Append(data, length);
    m_file.sendPtr = static_cast<const char*>(data);
    m_file.sendLeft = length;
    if (!SendData(false))
        FailUpload(m_file.failCode, m_file.failText);
    // Bytes the resume sent from the cache may point there; the caller's
    // buffer is not kept past this call.
    if (m_file.sendLeft != 0)
        FailUpload(0, "upload stopped before the data was sent");
    return length;
}

bool tFtpConnection::SendData(bool closing)
{
    m_file.closing = closing;
    int64_t lastSize = 0;
    int failures = 0;
    int stalled = 0;
    bool resumed = false;
    for (bool first = true;; first = false) {
        if (!first) {
            // A run asked to stop resumes nothing.
            if (InterruptSignal() != 0)
                return false;
            resumed = true;
            SleepSeconds(kResumeDelaySeconds);
            if (!ResumeUpload(lastSize, stalled, closing)) {
                if (++failures > kMaxResumeFailures || stalled > kMaxStalledResumes)
                    return false;
                continue;
            }
        }
        if (m_file.attached && !m_file.done) {
            Curl().easy_pause(easyHandle, CURLPAUSE_CONT);
            for (;;) {
                Pump();
                if (m_file.done || (!closing && m_file.sendLeft == 0))
                    break;
                WaitForActivity();
            }
        }
        if (!m_file.done)
            return true;
        const int code = m_file.result;
        if (code == CURLE_OK) {
            if (closing)
                return true;
            logMessage(LevelVerbose, "Error %1% %2%", code, "upload ended before the data was sent");
            m_file.failCode = CURLE_SEND_ERROR;
            m_file.failText = "upload ended before the data was sent";
        } else {
            FlushCurlLog();
            const long response = ResponseCode();
            if (resumed && response == 550) {
                logMessage(LevelVerbose, kAppendRefused);
                m_file.failCode = code;
                m_file.failText = kAppendRefused;
                return false;
            }
            m_file.failCode = code;
            m_file.failText = ErrorText(code, true);
            // A full storage is not made less full by sending again.
            if (UploadNotStored(code)) {
                if (StorageFull(code))
                    m_file.failCode = CURLE_REMOTE_DISK_FULL;
                return false;
            }
            if (!IsBrokenConnection(code))
                return false;
            logMessage(LevelVerbose, "Error %1% %2%", code, Curl().easy_strerror(static_cast<CURLcode>(code)));
        }
        if (++failures > kMaxResumeFailures || stalled > kMaxStalledResumes)
            return false;
    }
}

bool tFtpConnection::ResumeUpload(int64_t& lastSize, int& stalled, bool closing)
{
    ++stalled;
    DetachTransfer();
    ApplyOptionSet();
    logMessage(LevelVerbose, "Trying to resume upload...");
    int64_t size = 0;
    try {
        size = GetFileSize();
    } catch (const CurlException& e) {
        if (e.GetCode() == 0 || e.GetCode() == CURLE_REMOTE_FILE_NOT_FOUND) {
            FlushCurlLog();
            if (cache.GetStreamOffset() > 0) {
                logMessage(LevelVerbose, kServerLostFile);
                m_file.failed = true;
                throw XRB_EXC(UnableToResumeUpload) % kServerLostFile;
            }
            size = 0;
        } else if (e.GetCode() == CURLE_LOGIN_DENIED) {
            m_file.failed = true;
            throw;
        } else {
            FlushCurlLog();
            m_file.failCode = e.GetCode();
            m_file.failText = e.what();
            return false;
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Getting of uploaded file size failed with error '%1%'", e.what());
        m_file.failCode = 0;
        m_file.failText = e.what();
        return false;
    }
    if (size > lastSize) {
        lastSize = size;
        stalled = 0;
    }
    std::pair<const char*, size_t> kept;
    try {
        kept = cache.Seek(size);
    } catch (...) {
        m_file.failed = true;
        throw;
    }
    m_file.sendPtr = kept.first;
    m_file.sendLeft = kept.second;
    if (closing && kept.second == 0) {
        // The server holds the whole stream already.
        m_file.done = true;
        m_file.result = CURLE_OK;
        return true;
    }
    ApplyOptionSet();
    openMode = 2;
    InitCredentials();
    XRB_SETOPT(CURLOPT_DIRLISTONLY, 0L);
    XRB_SETOPT(CURLOPT_APPEND, 1L);
    SetStreamUploadOptions();
    AttachToMulti();
    Pump();
    return true;
}

void tFtpConnection::FinishUpload()
{
    m_file.sendPtr = nullptr;
    m_file.sendLeft = 0;
    if (!SendData(true))
        FailUpload(m_file.failCode, m_file.failText);
}

// A download closed before its end.  Taken off the multi handle while it
// runs, libcurl would drop the logged-in control connection, and the next
// request would log in again (which a server that allows one connection per
// address refuses while it has not yet seen the old one go).  Instead the
// data connection is shut: libcurl sees its end, reads the server's reply to
// the transfer on the control connection and keeps that for the next
// request.  That reply is waited for only briefly: some servers never send
// it after a transfer the client cut short (pure-ftpd over TLS, now and
// then), and libcurl would otherwise sit out the whole no-progress time.  Without a reply in that time libcurl takes the
// control connection for dead and closes it, and the next request logs in
// again.
void tFtpConnection::EndDownloadEarly()
{
    XRB_SETOPT(CURLOPT_SERVER_RESPONSE_TIMEOUT, std::min(kEarlyEndReplySeconds, StallSeconds()));
    m_file.discard = true;
    m_file.holdBack = false;
    m_file.direct = nullptr;
    m_file.directFill = 0;
    m_file.posBuf = 0;
    m_file.head = 0;
    if (m_file.dataSocket >= 0)
        ::shutdown(m_file.dataSocket, SHUT_RD);
    if (m_file.paused) {
        m_file.paused = 0;
        Curl().easy_pause(easyHandle, CURLPAUSE_CONT);
    }
    while (!m_file.done) {
        Pump();
        if (!m_file.done)
            WaitForActivity();
    }
    XRB_SETOPT(CURLOPT_SERVER_RESPONSE_TIMEOUT, StallSeconds());
    logMessage(LevelDebug, "Ftp download closed before its end (%1%)", m_file.result);
}

void tFtpConnection::CloseFile()
{
    if (openMode == 0)
        return;
    const bool upload = openMode == 2 && !m_file.failed;
    try {
        if (openMode == 1 && m_file.attached && !m_file.done)
            EndDownloadEarly();
        if (upload)
            FinishUpload();
    } catch (...) {
        DetachTransfer();
        openMode = 0;
        m_file.closing = false;
        FlushCurlLog();
        throw;
    }
    DetachTransfer();
    openMode = 0;
    m_file.closing = false;
    m_file.paused = 0;
    FlushCurlLog();
    if (upload)
        VerifyStreamStored();
}

// A streamed upload the server stored short (a TLS close that cut off the
// bytes still in flight) is appended to from where the stored file ends,
// as an interrupted upload is, while the stream cache holds that part.
void tFtpConnection::VerifyStreamStored()
{
    const int64_t sent = cache.GetStreamEnd();
    for (int appends = 0;; ++appends) {
        const int64_t stored = StoredSize(sent);
        if (stored < 0 || stored == sent)
            return;
        if (stored > sent || stored < cache.GetStreamOffset() || appends == kMaxShortStoreAppends)
            FailShortStore(stored, sent);
        logMessage(LevelVerbose, "The FTP server stored %1% of the %2% bytes uploaded to %3%: sending the rest again",
                   stored, sent, MaskStorageString(url));
        int64_t lastSize = stored;
        int stalled = 0;
        const bool appended = ResumeUpload(lastSize, stalled, true) && SendData(true);
        DetachTransfer();
        openMode = 0;
        m_file.closing = false;
        m_file.paused = 0;
        FlushCurlLog();
        if (!appended)
            FailShortStore(stored, sent);
    }
}

void tFtpConnection::VerifyStoredSize(int64_t sent)
{
    const int64_t stored = StoredSize(sent);
    if (stored >= 0 && stored != sent)
        FailShortStore(stored, sent);
}

int64_t tFtpConnection::StoredSize(int64_t sent)
{
    // A server may answer 226 for a file it did not store whole (a full
    // disk, a quota, a broken TLS close): what it holds is what counts.
    ApplyOptionSet();
    try {
        return GetFileSize();
    } catch (const CurlException& e) {
        if (e.GetCode() == 0) {
            logMessage(LevelWarning, "Warning: the FTP server reports no size for %1%: the upload of %2% bytes "
                                  "could not be checked", MaskStorageString(url), sent);
            return -1;
        }
        if (e.GetCode() != CURLE_REMOTE_FILE_NOT_FOUND)
            throw;
    }
    return 0;
}

void tFtpConnection::FailShortStore(int64_t stored, int64_t sent)
{
    const std::string text = "The FTP server stored " + std::to_string(stored) + " of the " + std::to_string(sent) +
                             " bytes uploaded to " + MaskStorageString(url);
    logMessage(LevelDebug, "Curl error (%1%): %2%", static_cast<int>(CURLE_PARTIAL_FILE), text);
    throw CurlException(CURLE_PARTIAL_FILE, XRB_CURL_WHERE) % text;
}

void tFtpConnection::CloseFileQuietly()
{
    try {
        CloseFile();
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Ftp streamed transfer ended with error: %1%", e.what());
    }
}

// ---- whole-file upload -----------------------------------------------------

void tFtpConnection::UploadFile(const std::string& localPath)
{
    logMessage(LevelDebug, "Ftp upload file from %1% to %2%", localPath, MaskStorageString(url));
    struct stat st;
    if (::stat(localPath.c_str(), &st) != 0)
        throw XRB_EXC(FileOpenError) % localPath % std::strerror(errno);
    const int64_t size = st.st_size;
    logMessage(LevelDebug, "File size: %1%", size);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(localPath.c_str(), "rb"), &std::fclose);
    if (!file)
        throw XRB_EXC(FileOpenError) % localPath % "for read";

    int64_t lastSize = 0;
    int failures = 0;
    int stalled = 0;
    int code = CURLE_OK;
    for (int attempt = 0;; ++attempt) {
        int64_t remote = 0;
        if (attempt > 0) {
            SleepSeconds(kResumeDelaySeconds);
            ++stalled;
            bool ready = true;
            try {
                ApplyOptionSet();
                logMessage(LevelDebug, "Trying to resume upload...");
                try {
                    remote = GetFileSize();
                } catch (const CurlException& e) {
                    // The server lost the file: send it again from its start.
                    if (e.GetCode() != 0 && e.GetCode() != CURLE_REMOTE_FILE_NOT_FOUND)
                        throw;
                    remote = 0;
                }
                if (remote > size)
                    throw CurlException(XRB_CURL_WHERE) % "the remote file is larger than the local one";
                if (fseeko(file.get(), remote, SEEK_SET) != 0)
                    throw XRB_EXC(FileOpenError) % localPath % std::strerror(errno);
            } catch (const CurlException& e) {
                if (e.GetCode() == 0 || e.GetCode() == CURLE_LOGIN_DENIED)
                    throw;
                ready = false;
            } catch (const std::exception&) {
                ready = false;
            }
            if (!ready) {
                if (++failures > kMaxResumeFailures || stalled > kMaxStalledResumes)
                    break;
                continue;
            }
            if (remote > lastSize) {
                lastSize = remote;
                stalled = 0;
            }
            ApplyOptionSet();
            XRB_SETOPT(CURLOPT_APPEND, 1L);
        }
        XRB_SETOPT(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size - remote));
        InitCredentials();
        XRB_SETOPT(CURLOPT_UPLOAD, 1L);
        SetUploadConnectionOptions();
        XRB_SETOPT(CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
        XRB_SETOPT(CURLOPT_DIRLISTONLY, 0L);
        XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpStreamCallbacks::OnDiscardData);
        XRB_SETOPT(CURLOPT_READFUNCTION, &FtpStreamCallbacks::OnFileRead);
        XRB_SETOPT(CURLOPT_READDATA, static_cast<void*>(file.get()));
        code = Perform();
        if (!IsBrokenConnection(code) || UploadNotStored(code)) {
            if (attempt > 0 && code != CURLE_OK) {
                if (ResponseCode() == 550)
                    logMessage(LevelDebug, kAppendRefused);
                else
                    logMessage(LevelDebug, "Unable to resume upload");
            }
            break;
        }
        FlushCurlLog();
        // A run asked to stop resumes nothing.
        if (++failures > kMaxResumeFailures || stalled > kMaxStalledResumes || InterruptSignal() != 0)
            break;
    }
    XRB_CHECK(code);
    VerifyStoredSize(size);
}

// ---- streams ---------------------------------------------------------------

tFtpInStream::tFtpInStream(tFtpConnection* connection, const std::string& url, const std::string& user,
                           const std::string& password)
    : url(url), user(user), password(password), connection(connection)
{
}

// A stream dropped without Close must not leave its local copy behind.
tFtpInStream::~tFtpInStream()
{
    if (is_open())
        close();
    RemoveLocalCopy(localPath);
}

void tFtpInStream::Open(int64_t offset)
{
    try {
        localPath = MakeTempFile(kRepoTransportTmpPrefix);
        connection->Init(url, user, password);
        if (offset == 0)
            connection->DownloadFile(localPath);
        else
            connection->DownloadFilePart(localPath, offset);
        // Sets the failbit when it fails, clears the state when it succeeds.
        open(localPath.c_str(), std::ios::in | std::ios::binary);
    } catch (...) {
        Close();
        throw;
    }
}

void tFtpInStream::Close()
{
    // close sets the failbit when it fails.
    if (is_open())
        close();
    RemoveLocalCopy(localPath);
}

bool tFtpInStream::IsOpen() { return is_open(); }

tFtpOutStream::tFtpOutStream(tFtpConnection* connection, const std::string& url, const std::string& user,
                             const std::string& password)
    : url(url), user(user), password(password), connection(connection)
{
}

// A stream dropped without Close uploads nothing (only Close reports how the
// upload went) and must not leave its local file behind.
tFtpOutStream::~tFtpOutStream()
{
    if (is_open())
        close();
    RemoveLocalCopy(localPath);
}

void tFtpOutStream::Open()
{
    localPath = MakeTempFile(kRepoTransportTmpPrefix);
    // Sets the failbit when it fails, clears the state when it succeeds.
    open(localPath.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
}

void tFtpOutStream::Close()
{
    if (!is_open())
        return;
    // A local file that was not written completely is never uploaded.
    const bool writeFailed = bad() || fail();
    close();
    if (writeFailed || fail()) {
        setstate(std::ios::failbit);
        RemoveLocalCopy(localPath);
        return;
    }
    try {
        connection->Init(url, user, password);
        connection->UploadFile(localPath);
    } catch (...) {
        setstate(std::ios::failbit);
        RemoveLocalCopy(localPath);
        if (afterUpload)
            afterUpload();
        throw;
    }
    RemoveLocalCopy(localPath);
    if (afterUpload)
        afterUpload();
}

bool tFtpOutStream::IsOpen() { return is_open(); }

} // namespace orlax
