// One FTP or FTPS connection of the FTP transport, over libcurl.
//
// The transport points the connection at the full URL of its target with
// Init() before every operation (a directory URL ends with "/"), then runs
// exactly one request.  Every libcurl failure becomes a CurlException with
// the libcurl result code (0 for failures this layer detects itself).
//
// Only the ftp and ftps protocols are allowed.  "ftps://" means explicit TLS
// (AUTH TLS on a plain control connection) unless the port is 990, where TLS
// starts with the first byte; either way TLS is required on the control and
// data connections and the server's certificate and host name are verified.
//
// The streamed transfers (OpenFile .. CloseFile) and the resuming upload are
// implemented in ftp_streams.cpp.
#pragma once

#include "commons/creation_date.h"
#include "repository-transport/transport/ftp_streams.h"
#include "repository-transport/transport/transport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
struct curl_slist;

namespace orlax {

struct LocalDownload;

// One entry of a directory listing.  The date is the text the server printed.
class FtpFileInfo {
public:
    CreationDateMixin date;
    std::string name;
    // -1 only while the line's end has not arrived yet (never in a result).
    int64_t size = 0;
    bool isDir = false;
};

// One accepted line of a LIST answer, as views into the line: valid only
// while the sink it is handed to runs.
struct FtpListedEntry {
    std::string_view name;
    std::string_view date; // as printed
    int64_t size = 0;
    bool isDir = false;
};

using FtpListingSink = std::function<void(const FtpListedEntry&)>;

// A LIST answer as it arrives in chunks that may split a line anywhere:
// every complete line is parsed, and an accepted entry that is not "." or
// ".." goes to the sink.  What a server sends is bounded: a line longer than
// kMaxLineLength, more than kMaxListingBytes in all or more than kMaxEntries
// entries end the listing with a failure, so that its memory stays bounded
// whatever the server sends.
class FtpListingLines {
public:
    static constexpr size_t kMaxLineLength = 16 * 1024;
    static constexpr size_t kMaxListingBytes = 16 * 1024 * 1024;
    static constexpr size_t kMaxEntries = 100000;

    explicit FtpListingLines(FtpListingSink sink) : sink(std::move(sink)) {}
    // False once the listing has failed (failure says why): the rest of the
    // answer is not wanted.
    bool Feed(std::string_view chunk);
    // The last line, when the answer ended without a line end.
    bool Finish();
    // One reply line of the server during the listing request.
    void Reply(std::string_view line);
    // Why the listing cannot be used, or empty: a limit was passed, the
    // server said it truncated the listing, or no line could be read.
    std::string Verdict() const;
    std::string TruncationVerdict() const;

    FtpListingSink sink;
    // Handed every reply line as well, when set.
    std::function<void(std::string_view)> onReply;
    // The start of a line whose end has not arrived yet.
    std::string pending;
    bool hasPending = false;
    size_t received = 0;
    size_t entries = 0;
    // Lines other than blank ones and a "total" line, and those of them that
    // neither form could read or whose name was refused.
    size_t lines = 0;
    size_t unreadable = 0;
    size_t refused = 0;
    std::string firstUnreadable;
    std::string failure;
    // Memory ran out while the listing was read.
    bool outOfMemory = false;
    std::string truncatedReply;

private:
    bool Line(std::string_view line);
};

class tFtpConnection {
public:
    static const char* InvalidPath(bool name);   // "Invalid path: %1%"
    static const char* FileOpenError(bool name); // "Unable to open file %1%: %2%"

    // Process-wide start of libcurl; run before the first connection.
    static void Prepare();
    // Whether the linked libcurl can run active-mode transfers over TLS;
    // where it cannot, an FTPS connection uses passive mode (said once per
    // process at warning level).
    static bool ActiveModeWorksOverTls();

    // The environment variable that sets the no-progress time in seconds:
    // a transfer or a reply wait that moves no byte for that long fails as
    // timed out (libcurl code 28).  Unset, empty or invalid: 600.
    static constexpr const char* kNoProgressVariable = "XRB_FTP_NO_PROGRESS_SECONDS";
    static long NoProgressSeconds();

    // timeout in seconds, the bound of a whole transfer; 0 gives the default
    // of 600000.
    tFtpConnection(bool passive, unsigned long timeout);
    ~tFtpConnection();
    tFtpConnection(const tFtpConnection&) = delete;
    tFtpConnection& operator=(const tFtpConnection&) = delete;

    // Ends an open streamed transfer, then points the connection at url (no
    // credentials in it) with the given account and a fresh option set.
    void Init(const std::string& url, const std::string& user, const std::string& password);
    void ResetOptionsToInitial();
    void InitCredentials();

    // Size of the file at the URL; code 78 when the server has no such file,
    // code 0 "Unable to get file size" when it reports none.
    int64_t GetFileSize();
    // Modification time of the file at the URL (MDTM) in seconds since the
    // epoch; -1 when the server does not tell it.  Code 78 when the server
    // has no such file.
    int64_t GetFileTime();
    // Whether the server reports a size for the URL (a directory gives false,
    // so does a directory that cannot be entered); a failure to reach the
    // server or to log in raises.
    bool FileExists();
    // Appends the entries of the directory (without "." and "..", and without
    // names that could leave a directory: '/', '\' or control characters).
    void ListEx(std::vector<FtpFileInfo>& entries);
    // The same entries, each handed to sink as its line is parsed, so that
    // the caller builds its own result from the line; nothing is kept in
    // between.  A listing the server says it cut short (pure-ftpd stops at
    // 10,000 entries) fails, unless truncated is given: then it is set and
    // the entries sent are all the caller gets.
    void ListEach(const FtpListingSink& sink, bool* truncated = nullptr);
    // Whether the last listing failed only because the server cut it short.
    bool LastListingTruncated() const { return lastListingTruncated; }
    void List(std::vector<std::string>& names);
    // Whether the directory URL can be entered and listed; a failure to reach
    // the server or to log in raises rather than reading as "no directory".
    bool IsDirExist();
    // Creates the directory and every missing parent.
    void CreateDir();
    // MKD of the directory at the URL (which ends with "/") in its parent:
    // fails unless the server answers that it made it.
    void MakeNewDir();
    // Removes the empty directory at the URL (which ends with "/").
    void DeleteDir();
    // Deletes the file at the URL; code 78 when the server refuses because
    // its directory does not hold the file.
    void DeleteFile_();
    // Gives the file at the URL the name newName in its directory.
    void RenameFile_(const std::string& newName);
    // Whole remote file, or the remote file from offset on, into localPath.
    void DownloadFile(const std::string& localPath);
    void DownloadFilePart(const std::string& localPath, int64_t offset);
    // Whole remote file appended to the local file open for writing at fd;
    // a failure to write fd raises OutputStreamException.
    void DownloadToDescriptor(int fd);

    // Streamed transfer of the URL: a download for the mode "r" or "rb" from
    // offset, an upload otherwise.  A failed or broken transfer raises from
    // ReadFile, WriteFile or CloseFile; it never looks like a shorter file.
    bool OpenFile(const char* mode, uint64_t offset);
    // Next bytes of the download, at most length; 0 at its complete end.
    size_t ReadFile(void* buffer, size_t length);
    // Hands the whole chunk to the upload (resuming a broken connection from
    // the server's size) and returns length, or raises.
    size_t WriteFile(const void* data, size_t length);
    // Ends the streamed transfer; an upload is finished, its result read and
    // the size the server stored compared with the bytes sent.
    void CloseFile();
    // Uploads a local file to the URL, creating missing directories, and
    // resumes a broken connection from the server's size; the size stored at
    // the end must be the file's.
    void UploadFile(const std::string& localPath);

    // Text after the last '/'; InvalidPath without one.
    static std::string GetShortFileName(const std::string& path);
    // scheme://authority/ followed by the path, each element percent-escaped.
    static std::string BuildUrl(const std::string& url);
    static std::string EscapePath(const std::string& path);

    // LIST output: chunks may split a line anywhere; FinishListing handles a
    // last line without a line end.
    static void ParseListChunk(const std::string& chunk, std::vector<FtpFileInfo>& entries);
    static void ParseListChunk(const char* data, size_t size, std::vector<FtpFileInfo>& entries);
    static void FinishListing(std::vector<FtpFileInfo>& entries);
    static bool ParseUnixListLine(const std::string& line, FtpFileInfo& entry);
    static bool ParseWindowsListLine(const std::string& line, FtpFileInfo& entry);

    // For tests and logs.
    const std::string& GetUrl() const { return url; }
    const std::string& GetEscapedUrl() const { return escapedUrl; }
    bool IsFtps() const { return ftps; }
    bool IsPassive() const { return passive; }

    // Delay before each resume attempt of an upload, in seconds.
    static constexpr unsigned kResumeDelaySeconds = 5;

private:
    friend struct FtpCallbacks;
    friend struct FtpStreamCallbacks;

    void CheckCurl(int code, const char* function, const char* file, int line);
    int CheckCurlMulti(int code, const char* function, const char* file, int line);
    void ReleaseOnDenied(int code);
    void FlushCurlLog();
    void ApplyOptionSet();
    // The no-progress time of this connection's requests, in seconds.
    long StallSeconds() const;
    static CURLSH* MakeShare();
    // Whether a request that ended with code is to run once more, now with
    // TLS 1.3 allowed: an FTPS server refused the TLS 1.2 handshake (then no
    // byte of the transfer has moved).  Sets the options for the retry.
    bool AllowTls13After(int code);
    // curl_easy_perform, once more after AllowTls13After, and again after a
    // short wait while the server refuses the connection at its greeting.
    int Perform();
    // Whether a request that ended with code was refused at its first reply
    // with 421 (as a server that allows one connection per address answers
    // while it has not yet let the previous one go) before anything moved:
    // it may start again on a new connection.  Waits a second before that
    // retry; false once the retries are used up or the run was asked to
    // stop.
    bool WaitOutRefusal(int code);
    // One reply line of the server: the last final one is kept.
    void NoteReply(std::string_view line);
    // Whether a failed upload's reply says the server has no room for it
    // (452, 552, or 451 naming space or quota): no retry will store it.
    bool StorageFull(int code);
    // StorageFull, or an upload the server answered 451 (it could not write
    // what it received): sending it again stores nothing more.
    bool UploadNotStored(int code);
    void EnsureTrailingSlash();
    // The request without a transfer that SIZE (and with withTime MDTM)
    // answers for the URL.
    void AskAboutFile(bool withTime);
    // Sends "command name" in the directory parentUrl; the libcurl code and
    // the server's last reply.
    int RunQuoteOnParent(const std::string& command, const std::string& name, const std::string& parentUrl,
                         long& reply);
    // The same for several commands, sent in order; the first refused one
    // ends the request.
    int RunQuoteOnParent(const std::vector<std::pair<std::string, std::string>>& commands,
                         const std::string& parentUrl, long& reply);
    // Sends "command name/" in the parent of the directory URL.
    void RunOnDirInParent(const std::string& command);
    // Whether the directory's listing lacks name (false when it cannot be
    // listed).
    bool IsMissingFromListing(const std::string& dirUrl, const std::string& name);
    // Downloads into localPath and removes it when the download fails.
    void DownloadInto(const std::string& localPath, int64_t offset);
    // Downloads into the descriptor of target, each received chunk in one
    // write; a file larger than the free space, or a server that sends more
    // than it announced, fails the download.
    void DownloadInto(LocalDownload& target, int64_t offset);
    long ResponseCode();
    std::string ErrorText(int code, bool withResponse);

    // Streamed transfer internals (ftp_streams.cpp).
    void SetStreamUploadOptions();
    // An upload's options for its connections (see ftp_streams.cpp).
    void SetUploadConnectionOptions();
    // Every request: libcurl closes sockets through LingeringClose.
    void SetSocketClosing();
    friend int LingeringClose(void* connection, int fd);
    void AttachToMulti();
    void DetachTransfer();
    void Pump();
    void WaitForActivity();
    void FillFileCache(size_t wanted);
    bool SendData(bool closing);
    bool ResumeUpload(int64_t& lastSize, int& stalled, bool closing);
    void FinishUpload();
    void CloseFileQuietly();
    void EndDownloadEarly();
    // How long the server's reply to a download closed early is waited for.
    static constexpr long kEarlyEndReplySeconds = 2;
    // Raises CURLE_PARTIAL_FILE unless the server's size of the URL is sent.
    void VerifyStoredSize(int64_t sent);
    // VerifyStoredSize for the streamed upload just closed, which first
    // appends, a few times, what the server lost of it.
    void VerifyStreamStored();
    // The server's size of the URL (0 when it has no such file), -1 when it
    // cannot tell.
    int64_t StoredSize(int64_t sent);
    [[noreturn]] void FailShortStore(int64_t stored, int64_t sent);
    static constexpr int kMaxShortStoreAppends = 2;
    [[noreturn]] void FailUpload(int code, const std::string& text);

    CURL* easyHandle = nullptr;
    CURLM* multiHandle = nullptr;
    // The one-shot requests and the streamed transfers find the logged-in
    // control connection here: otherwise each kept its own and a stream
    // after a request logged in again.
    CURLSH* connections = nullptr;
    curl_slist* quoteList = nullptr;
    curl_slist* restList = nullptr; // the REST of a streamed download
    std::string url;
    std::string escapedUrl;
    bool passive;
    unsigned long timeout;
    long noProgress;
    std::string user;
    std::string password;
    bool ftps = false;
    bool tls13 = false; // the server refused TLS 1.2: TLS 1.3 is offered too
    bool tracing = false;
    bool lastListingTruncated = false;
    std::vector<std::string> traceLines;
    int openMode = 0;
    StreamCache cache;
    StreamState m_file;
    // Whether the transfer under way began after the run was asked to stop.
    bool begunAfterInterrupt = false;
    // The server's last final reply line of the request under way (password
    // hidden), and how many replies it has had.
    std::string lastReply;
    int replies = 0;
    // Refused greetings waited out since the request began.
    int refusedGreetings = 0;
    static constexpr int kMaxRefusedGreetings = 5;
};

} // namespace orlax
