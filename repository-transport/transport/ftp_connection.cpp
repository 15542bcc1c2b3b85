#include "repository-transport/transport/ftp_connection.h"

#include "commons/fs_utils.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/syslib/platform_paths.h"
#include "repository-transport/transport/curl_library.h"
#include "repository-transport/transport/ftp_list_lines.h"
#include "repository-transport/transport/storage_string.h"

#include <boost/algorithm/string/predicate.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <string_view>

#define XRB_CURL_WHERE BOOST_CURRENT_FUNCTION, __FILE__, __LINE__
#define XRB_CHECK(code) CheckCurl((code), XRB_CURL_WHERE)
#define XRB_SETOPT(option, value) CheckCurl(Curl().easy_setopt(easyHandle, (option), (value)), XRB_CURL_WHERE)

namespace orlax {

namespace {

// text with its control characters shown as '?'.
std::string WithControlsShown(std::string_view text)
{
    std::string shown(text);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return shown;
}

const unsigned long kDefaultTimeout = 600000;
// A transfer or a reply wait that moves no byte for this long has stalled.
const long kDefaultNoProgressSeconds = 600;
// A transfer that moves less than this many bytes a second, averaged over
// the no-progress time, has stalled too: a server dripping a few bytes a
// second would otherwise hold a command for days.  No real storage is that
// slow.
const long kMinimumBytesPerSecond = 1024;
const long kConnectTimeout = 15;
const size_t kMaxTraceLines = 10000;
const long kListBufferSize = 100 * 1024;
const long kDownloadReadSize = 512 * 1024; // libcurl's largest receive buffer

bool HasControlCharacters(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// A run of decimal digits as a size.
bool ParseSize(std::string_view digits, int64_t& size)
{
    if (digits.empty()) {
        logMessage(LevelVerbose, "Ftp listing: no digits in size field");
        return false;
    }
    int64_t value = 0;
    for (char c : digits) {
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) {
            logMessage(LevelVerbose, "Ftp listing: size '%1%' is not a valid number", std::string(digits));
            return false;
        }
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

// The authority of "scheme://authority/path" (credentials included).
void SplitUrl(const std::string& url, std::string& scheme, std::string& authority, std::string& path,
              bool& hasScheme)
{
    std::string::size_type sep = url.find("://");
    hasScheme = sep != std::string::npos;
    if (!hasScheme) {
        scheme.clear();
        authority.clear();
        path = url;
        return;
    }
    scheme = url.substr(0, sep);
    std::string::size_type start = sep + 3;
    std::string::size_type slash = url.find('/', start);
    if (slash == std::string::npos) {
        authority = url.substr(start);
        path.clear();
    } else {
        authority = url.substr(start, slash - start);
        path = url.substr(slash + 1);
    }
}

// A line of libcurl's trace as it may be logged: none for the password
// command, and the password hidden wherever else it shows (a server may echo
// it in any reply, and a reply's text may come back in a command).
bool ShownTraceLine(const std::string& line, const std::string& password, std::string& shown)
{
    if (line.empty() || line.find("PASS") != std::string::npos)
        return false;
    shown = HidePassword(line, password);
    return true;
}

// The directory of the file open at fd, for messages.
std::string DirectoryOfDescriptor(int fd)
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    if (n <= 0)
        return "the destination's file system";
    const std::string file(path, static_cast<size_t>(n));
    const std::string::size_type slash = file.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : file.substr(0, slash);
}

} // namespace

// A download into a local file: its descriptor, the bytes the server
// announced from the offset on (-1 when unknown), what arrived, and the
// errno of a failed write.  Over TLS libcurl hands over one record (at most
// 16 KiB) a call; they are gathered and written kLocalWriteSize at a
// time.  A plain transfer hands over up to kDownloadReadSize at once, which
// is written from libcurl's buffer without being gathered first.
struct LocalDownload {
    int fd = -1;
    int64_t announced = -1;
    int64_t received = 0;
    bool overrun = false;
    int writeError = 0;
    std::vector<char> gathered = std::vector<char>(kLocalWriteSize);
    size_t filled = 0;

    // Writes length bytes; false (writeError set) when it fails.
    bool Write(const char* data, size_t length)
    {
        writeError = writeFully(fd, data, length);
        if (writeError != 0)
            logMessage(LevelDebug, "Error: Unable to write file: %1%", std::strerror(writeError));
        return writeError == 0;
    }
    // Writes what was gathered.
    bool Flush()
    {
        const size_t length = filled;
        filled = 0;
        return length == 0 || Write(gathered.data(), length);
    }
    bool Take(const char* data, size_t n)
    {
        while (n > 0) {
            if (filled == 0 && n >= gathered.size()) {
                if (!Write(data, gathered.size()))
                    return false;
                data += gathered.size();
                n -= gathered.size();
                continue;
            }
            const size_t take = std::min(n, gathered.size() - filled);
            std::memcpy(gathered.data() + filled, data, take);
            filled += take;
            data += take;
            n -= take;
            if (filled == gathered.size() && !Flush())
                return false;
        }
        return true;
    }
};

struct FtpCallbacks {
    static size_t OnListData(char* data, size_t size, size_t count, void* user)
    {
        auto* lines = static_cast<FtpListingLines*>(user);
        try {
            return lines->Feed(std::string_view(data, size * count)) ? size * count : 0;
        } catch (const std::bad_alloc&) {
            // Not the listing's fault: raised again once libcurl is out of
            // the way.
            lines->outOfMemory = true;
            return 0;
        } catch (const std::exception& e) {
            lines->failure = e.what();
            return 0;
        }
    }

    // The server's replies during a listing: its word that it cut the
    // listing short comes only here.
    static size_t OnListReply(char* data, size_t size, size_t count, void* user)
    {
        try {
            static_cast<FtpListingLines*>(user)->Reply(std::string_view(data, size * count));
        } catch (...) {
        }
        return size * count;
    }

    static size_t OnDiscardData(char*, size_t size, size_t count, void*) { return size * count; }

    // Every reply line of the server (libcurl hands them over as headers).
    static size_t OnReply(char* data, size_t size, size_t count, void* user)
    {
        try {
            static_cast<tFtpConnection*>(user)->NoteReply(std::string_view(data, size * count));
        } catch (...) {
        }
        return size * count;
    }

    static size_t OnFileWrite(char* data, size_t size, size_t count, void* user)
    {
        auto* target = static_cast<LocalDownload*>(user);
        const size_t n = size * count;
        target->received += static_cast<int64_t>(n);
        if (target->announced >= 0 && target->received > target->announced) {
            // A server that sends more than it announced could fill the disk.
            target->overrun = true;
            return 0;
        }
        return target->Take(data, n) ? n : 0;
    }

    // Every socket libcurl opens or accepts: the newest one of a transfer is
    // its data connection.
    static int OnSocket(void* user, curl_socket_t fd, curlsocktype)
    {
        auto* connection = static_cast<tFtpConnection*>(user);
        connection->m_file.dataSocket = fd;
        connection->m_file.lingerSocket = connection->m_file.uploading ? fd : -1;
        return CURL_SOCKOPT_OK;
    }

    // A transfer under way when the run was asked to stop ends; one begun
    // after it (the removal of what the run made) goes on.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        const auto* connection = static_cast<const tFtpConnection*>(user);
        return InterruptSignal() != 0 && !connection->begunAfterInterrupt ? 1 : 0;
    }

    // libcurl's protocol trace, kept in memory as ShownTraceLine shows it.
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        const char* mark;
        switch (type) {
        case CURLINFO_TEXT:
            mark = "* ";
            break;
        case CURLINFO_HEADER_IN:
            mark = "< ";
            break;
        case CURLINFO_HEADER_OUT:
            mark = "> ";
            break;
        default:
            return 0;
        }
        try {
            auto* connection = static_cast<tFtpConnection*>(user);
            std::string text(data, size);
            std::string::size_type pos = 0;
            while (pos < text.size()) {
                std::string::size_type end = text.find_first_of("\r\n", pos);
                std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                std::string shown;
                if (ShownTraceLine(line, connection->password, shown) && connection->traceLines.size() < kMaxTraceLines)
                    connection->traceLines.push_back(mark + shown);
                if (end == std::string::npos)
                    break;
                pos = text.find_first_not_of("\r\n", end);
            }
        } catch (...) {
        }
        return 0;
    }
};

const char* tFtpConnection::InvalidPath(bool name)
{
    return name ? "tFtpConnection::InvalidPath" : "Invalid path: %1%";
}

const char* tFtpConnection::FileOpenError(bool name)
{
    return name ? "tFtpConnection::FileOpenError" : "Unable to open file %1%: %2%";
}

void tFtpConnection::Prepare()
{
    logMessage(LevelVerbose, "Curl version: %1$#x", LIBCURL_VERSION_NUM);
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = Curl().global_init(CURL_GLOBAL_ALL); });
    if (result != CURLE_OK)
        throw CurlException(XRB_CURL_WHERE) % static_cast<int>(result);
}

long tFtpConnection::NoProgressSeconds()
{
    const char* text = std::getenv(kNoProgressVariable);
    if (!text || !*text)
        return kDefaultNoProgressSeconds;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1) {
        logMessage(LevelVerbose, "Ignoring %1%='%2%': not a positive number of seconds", kNoProgressVariable,
                   std::string(text));
        return kDefaultNoProgressSeconds;
    }
    return value;
}

tFtpConnection::tFtpConnection(bool passive, unsigned long timeout)
    : passive(passive), timeout(timeout == 0 ? kDefaultTimeout : timeout), noProgress(NoProgressSeconds())
{
    cache.Reset();
}

tFtpConnection::~tFtpConnection()
{
    try {
        CloseFileQuietly();
        if (multiHandle && easyHandle && m_file.attached)
            Curl().multi_remove_handle(multiHandle, easyHandle);
        if (easyHandle)
            Curl().easy_cleanup(easyHandle);
        easyHandle = nullptr;
        if (multiHandle)
            Curl().multi_cleanup(multiHandle);
        multiHandle = nullptr;
        // Last: closing the shared connections says goodbye to the server.
        if (connections)
            Curl().share_cleanup(connections);
        connections = nullptr;
        if (quoteList)
            Curl().slist_free_all(quoteList);
        quoteList = nullptr;
        if (restList)
            Curl().slist_free_all(restList);
        restList = nullptr;
        FlushCurlLog();
    } catch (...) {
    }
}

std::string tFtpConnection::EscapePath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(path.size());
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += hex[c >> 4];
            result += hex[c & 15];
        }
    }
    return result;
}

std::string tFtpConnection::BuildUrl(const std::string& text)
{
    std::string scheme, authority, path;
    bool hasScheme;
    SplitUrl(text, scheme, authority, path, hasScheme);
    if (!hasScheme)
        return "ftp://" + EscapePath(text);
    return scheme + "://" + authority + "/" + EscapePath(path);
}

std::string tFtpConnection::GetShortFileName(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        throw XRB_EXC(InvalidPath) % path;
    return path.substr(slash + 1);
}

bool tFtpConnection::ActiveModeWorksOverTls()
{
    // Before 8.0 libcurl stalls an active-mode data connection over TLS after
    // the server's first 150.
    const curl_version_info_data* info = Curl().version_info(CURLVERSION_NOW);
    return info && info->version_num >= 0x080000;
}

void tFtpConnection::Init(const std::string& target, const std::string& newUser, const std::string& newPassword)
{
    CloseFileQuietly();
    logMessage(LevelVerbose, "Ftp init url %1%", MaskStorageString(target));
    url = ReplaceAll(target, "\\", "/");
    if (boost::istarts_with(url, "ftps://")) {
        ftps = true;
        // Implicit TLS only on its own port; elsewhere libcurl upgrades a
        // plain control connection with AUTH TLS.
        url = (StorageString(url).Port() == "990" ? "ftps://" : "ftp://") + url.substr(7);
    } else if (boost::istarts_with(url, "ftp://")) {
        url = "ftp://" + url.substr(6);
    }
    if (ftps && !passive && !ActiveModeWorksOverTls()) {
        passive = true;
        static std::once_flag warned;
        std::call_once(warned, [] {
            const curl_version_info_data* info = Curl().version_info(CURLVERSION_NOW);
            logMessage(LevelWarning,
                       "Warning: libcurl %1% cannot use FTP active mode over TLS; FTPS storage is used in passive mode",
                       std::string(info && info->version ? info->version : "?"));
        });
    }
    user = newUser;
    password = newPassword;
    escapedUrl = BuildUrl(url);
    ResetOptionsToInitial();
}

void tFtpConnection::ResetOptionsToInitial()
{
    CloseFileQuietly();
    ApplyOptionSet();
}

void tFtpConnection::ApplyOptionSet()
{
    if (!easyHandle) {
        easyHandle = Curl().easy_init();
        if (!easyHandle)
            throw CurlException(XRB_CURL_WHERE) % "unable to init curl";
    } else {
        Curl().easy_reset(easyHandle);
    }
    if (!connections)
        connections = MakeShare();
    XRB_SETOPT(CURLOPT_SHARE, connections);
    // Without this an "sftp://" storage would log in over SSH with no host
    // key check.
    XRB_SETOPT(CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    XRB_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "ftp,ftps");
    XRB_SETOPT(CURLOPT_TIMEOUT, static_cast<long>(timeout));
    XRB_SETOPT(CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    // A server that goes silent (a reply that never comes, a transfer that
    // stops moving) ends after the no-progress time, not after the whole
    // time-out of days.  A paused transfer, which waits for us, is exempt.
    const long stall = StallSeconds();
    XRB_SETOPT(CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
    XRB_SETOPT(CURLOPT_LOW_SPEED_LIMIT, kMinimumBytesPerSecond);
    XRB_SETOPT(CURLOPT_LOW_SPEED_TIME, stall);
    XRB_SETOPT(CURLOPT_NOSIGNAL, 1L);
    XRB_SETOPT(CURLOPT_SOCKOPTFUNCTION, &FtpCallbacks::OnSocket);
    XRB_SETOPT(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    XRB_SETOPT(CURLOPT_NOPROGRESS, 0L);
    XRB_SETOPT(CURLOPT_XFERINFOFUNCTION, &FtpCallbacks::OnProgress);
    XRB_SETOPT(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    XRB_SETOPT(CURLOPT_HEADERFUNCTION, &FtpCallbacks::OnReply);
    XRB_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(this));
    refusedGreetings = 0;
    SetSocketClosing();
    if (!passive) {
        XRB_SETOPT(CURLOPT_FTPPORT, "-");
        XRB_SETOPT(CURLOPT_FTP_USE_EPRT, 0L);
    } else {
        XRB_SETOPT(CURLOPT_FTP_USE_EPSV, 0L);
    }
    if (ftps) {
        XRB_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
        XRB_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
        XRB_SETOPT(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // At most TLS 1.2 unless the server refused it: under TLS 1.3 the
        // server sends its session tickets after the handshake, and this
        // libcurl may close an upload's data connection before they arrive.
        // The tickets then meet a closed socket, which resets the connection
        // and drops whatever the server had not received yet, while many
        // servers still answer 226 (the stored size shows such an upload).
        XRB_SETOPT(CURLOPT_SSLVERSION, static_cast<long>(tls13 ? CURL_SSLVERSION_TLSv1_2
                                                                : CURL_SSLVERSION_DEFAULT | CURL_SSLVERSION_MAX_TLSv1_2));
        const std::string bundle = platformCaBundle();
        if (!bundle.empty())
            XRB_SETOPT(CURLOPT_CAINFO, bundle.c_str());
    }
    LogFacade* facade = LogFacade::instance();
    tracing = facade && facade->getLevel() >= LevelDebug;
    if (tracing) {
        XRB_SETOPT(CURLOPT_DEBUGFUNCTION, &FtpCallbacks::OnDebug);
        XRB_SETOPT(CURLOPT_DEBUGDATA, static_cast<void*>(this));
        XRB_SETOPT(CURLOPT_VERBOSE, 1L);
    }
}

long tFtpConnection::StallSeconds() const { return std::min(noProgress, static_cast<long>(timeout)); }

CURLSH* tFtpConnection::MakeShare()
{
    CURLSH* share = Curl().share_init();
    // The TLS sessions go with the connections: a server that requires its
    // data connections to resume the control connection's session (vsftpd's
    // default) refuses every one that a new easy handle (after a denied
    // request) would open without it.
    if (!share || Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        Curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (share)
            Curl().share_cleanup(share);
        throw CurlException(XRB_CURL_WHERE) % "unable to init curl share handle";
    }
    return share;
}

bool tFtpConnection::AllowTls13After(int code)
{
    if (code != CURLE_SSL_CONNECT_ERROR || !ftps || tls13)
        return false;
    // A server that speaks TLS 1.3 only: from now on this connection offers
    // it too.
    tls13 = true;
    logMessage(LevelVerbose, "Ftp: the TLS 1.2 handshake failed, trying again with TLS 1.3 allowed");
    FlushCurlLog();
    XRB_SETOPT(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An upload's connections under TLS 1.3 (see SetUploadConnectionOptions).
    if (m_file.uploading)
        SetUploadConnectionOptions();
    return true;
}

int tFtpConnection::Perform()
{
    begunAfterInterrupt = InterruptSignal() != 0;
    for (;;) {
        lastReply.clear();
        replies = 0;
        int code = Curl().easy_perform(easyHandle);
        if (AllowTls13After(code)) {
            lastReply.clear();
            replies = 0;
            code = Curl().easy_perform(easyHandle);
        }
        if (!WaitOutRefusal(code))
            return code;
    }
}

void tFtpConnection::NoteReply(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // "NNN text" ends a reply; "NNN-text" and other lines continue one.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' '))
        return;
    ++replies;
    lastReply = HidePassword(WithControlsShown(line.substr(0, 200)), password);
}

bool tFtpConnection::WaitOutRefusal(int code)
{
    // libcurl ends a request on any 421 as timed out.
    if (code != CURLE_OPERATION_TIMEDOUT || ResponseCode() != 421 || replies != 1)
        return false;
    curl_off_t up = 0, down = 0;
    Curl().easy_getinfo(easyHandle, CURLINFO_SIZE_UPLOAD_T, &up);
    Curl().easy_getinfo(easyHandle, CURLINFO_SIZE_DOWNLOAD_T, &down);
    if (up != 0 || down != 0 || refusedGreetings >= kMaxRefusedGreetings || InterruptSignal() != 0)
        return false;
    ++refusedGreetings;
    FlushCurlLog();
    logMessage(LevelVerbose, "Ftp: the server refused the connection (%1%); trying again in a second", lastReply);
    // A stop is not kept waiting.
    return PauseUnlessStopped(std::chrono::seconds(1));
}

bool tFtpConnection::StorageFull(int code)
{
    if (code == CURLE_REMOTE_DISK_FULL)
        return true;
    if (code != CURLE_PARTIAL_FILE && code != CURLE_UPLOAD_FAILED)
        return false;
    const long response = ResponseCode();
    if (response == 452 || response == 552)
        return true;
    if (response != 451)
        return false;
    std::string lower = lastReply;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* reason : {"space", "quota", "disk full", "disk is full", "storage"})
        if (lower.find(reason) != std::string::npos)
            return true;
    return false;
}

bool tFtpConnection::UploadNotStored(int code)
{
    // 451 after the data: the server could not write what it received (a
    // full disk or quota where it gives no reason).  A cut data connection
    // is answered 426 and is resumed.
    return StorageFull(code) || (code == CURLE_PARTIAL_FILE && ResponseCode() == 451);
}

void tFtpConnection::InitCredentials()
{
    XRB_SETOPT(CURLOPT_URL, escapedUrl.c_str());
    if (!user.empty()) {
        // Separate options: a ':' in the user name or password stays data.
        XRB_SETOPT(CURLOPT_USERNAME, user.c_str());
        XRB_SETOPT(CURLOPT_PASSWORD, password.c_str());
    }
}

void tFtpConnection::EnsureTrailingSlash()
{
    if (!EndsWith(url, "/"))
        url += "/";
    if (!EndsWith(escapedUrl, "/"))
        escapedUrl += "/";
}

long tFtpConnection::ResponseCode()
{
    long response = 0;
    if (easyHandle)
        Curl().easy_getinfo(easyHandle, CURLINFO_RESPONSE_CODE, &response);
    return response;
}

std::string tFtpConnection::ErrorText(int code, bool withResponse)
{
    // What the server said, in its own words, where its reply is the reason.
    if (withResponse && !lastReply.empty()) {
        if (code == CURLE_OPERATION_TIMEDOUT && ResponseCode() == 421)
            return (replies == 1 ? "The FTP server refused the connection: " : "The FTP server closed the connection: ") +
                   lastReply;
        if (StorageFull(code))
            return "Not enough space on the FTP server: " + lastReply;
        if (UploadNotStored(code))
            return "The FTP server could not store the upload: " + lastReply;
    }
    std::string text = Curl().easy_strerror(static_cast<CURLcode>(code));
    long response = withResponse ? ResponseCode() : 0;
    if (response >= 400) {
        if (!text.empty())
            text += ". ";
        text += "Server response code: " + std::to_string(response);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        if (!text.empty())
            text += ". ";
        text += "Less than " + std::to_string(kMinimumBytesPerSecond) + " bytes a second moved for " +
                std::to_string(std::min(noProgress, static_cast<long>(timeout))) + " seconds, or the time limit of " +
                std::to_string(timeout) + " seconds passed";
    }
    if (code == CURLE_FTP_COULDNT_RETR_FILE && !passive) {
        if (!text.empty())
            text += ". ";
        text += "Please, try to use passive mode";
    }
    return text;
}

void tFtpConnection::ReleaseOnDenied(int code)
{
    FlushCurlLog();
    if (code == CURLE_REMOTE_ACCESS_DENIED && easyHandle) {
        if (multiHandle && m_file.attached)
            Curl().multi_remove_handle(multiHandle, easyHandle);
        m_file.attached = false;
        Curl().easy_cleanup(easyHandle);
        easyHandle = nullptr;
    }
}

void tFtpConnection::CheckCurl(int code, const char* function, const char* file, int line)
{
    if (code == CURLE_OK) {
        FlushCurlLog();
        return;
    }
    std::string text = ErrorText(code, code != CURLE_REMOTE_ACCESS_DENIED);
    // No room on the server is a failure of its own, whatever libcurl made
    // of the reply.
    if (code != CURLE_REMOTE_ACCESS_DENIED && StorageFull(code))
        code = CURLE_REMOTE_DISK_FULL;
    ReleaseOnDenied(code);
    logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
    throw CurlException(code, function, file, line) % text;
}

int tFtpConnection::CheckCurlMulti(int code, const char* function, const char* file, int line)
{
    if (code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM)
        return code;
    std::string text = Curl().multi_strerror(static_cast<CURLMcode>(code));
    logMessage(LevelDebug, "Curl multi error (%1%): %2%", code, text);
    throw CurlException(code, function, file, line) % text;
}

void tFtpConnection::FlushCurlLog()
{
    if (traceLines.empty())
        return;
    std::vector<std::string> lines;
    lines.swap(traceLines);
    logMessage(LevelDebug, "Curl output :");
    for (const std::string& line : lines)
        logMessage(LevelDebug, line);
}

void tFtpConnection::AskAboutFile(bool withTime)
{
    InitCredentials();
    XRB_SETOPT(CURLOPT_NOBODY, 1L);
    if (withTime)
        XRB_SETOPT(CURLOPT_FILETIME, 1L);
    XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnDiscardData);
    XRB_CHECK(Perform());
}

int64_t tFtpConnection::GetFileSize()
{
    AskAboutFile(false);
    curl_off_t size = -1;
    if (Curl().easy_getinfo(easyHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0)
        throw CurlException(XRB_CURL_WHERE) % "Unable to get file size";
    return size;
}

int64_t tFtpConnection::GetFileTime()
{
    // An MDTM answered with anything but 213 or 550 leaves the time unknown.
    AskAboutFile(true);
    curl_off_t time = -1;
    if (Curl().easy_getinfo(easyHandle, CURLINFO_FILETIME_T, &time) != CURLE_OK)
        return -1;
    return time;
}

bool tFtpConnection::FileExists()
{
    try {
        return GetFileSize() >= 0;
    } catch (const CurlException& e) {
        // The server says there is no such file, or its directory cannot be
        // entered: absent.  A failure to reach or log in to the server is no
        // answer and passes on; so does a server that names no size (one
        // without SIZE), which says nothing about the file.
        if (e.GetCode() == CURLE_REMOTE_FILE_NOT_FOUND || e.GetCode() == CURLE_REMOTE_ACCESS_DENIED)
            return false;
        if (e.GetCode() == 0)
            throw CurlException(XRB_CURL_WHERE)
                % ("the size of " + MaskStorageString(url) + " cannot be read: the server does not answer SIZE");
        throw;
    }
}

void tFtpConnection::ListEach(const FtpListingSink& sink, bool* truncated)
{
    lastListingTruncated = false;
    logMessage(LevelDebug, "Ftp extended list dir");
    EnsureTrailingSlash();
    InitCredentials();
    FtpListingLines lines(sink);
    XRB_SETOPT(CURLOPT_NOBODY, 0L);
    // A large listing arrives in a few large reads rather than many small
    // ones.  Only a hint: where libcurl refuses it (as after a request it
    // could not start), its default size stays.
    Curl().easy_setopt(easyHandle, CURLOPT_BUFFERSIZE, kListBufferSize);
    XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnListData);
    XRB_SETOPT(CURLOPT_WRITEDATA, static_cast<void*>(&lines));
    lines.onReply = [this](std::string_view line) { NoteReply(line); };
    XRB_SETOPT(CURLOPT_HEADERFUNCTION, &FtpCallbacks::OnListReply);
    XRB_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(&lines));
    XRB_SETOPT(CURLOPT_CUSTOMREQUEST, "LIST -a");
    int code = Perform();
    // Some servers refuse the option for good; the plain command then lists
    // the same directory.
    if (code == CURLE_FTP_COULDNT_RETR_FILE && lines.received == 0 && ResponseCode() >= 500) {
        logMessage(LevelVerbose, "Ftp listing: 'LIST -a' refused with %1%, trying 'LIST'", ResponseCode());
        FlushCurlLog();
        XRB_SETOPT(CURLOPT_CUSTOMREQUEST, "LIST");
        code = Perform();
    }
    if (lines.outOfMemory)
        throw std::bad_alloc();
    if (code == CURLE_OK)
        lines.Finish();
    // A failed transfer is reported as what it is, unless the listing was
    // given up here.
    // The verdict may quote the server's reply or listing, which may echo the password.
    const std::string verdict =
        code == CURLE_OK || !lines.failure.empty() ? HidePassword(lines.Verdict(), password) : std::string();
    const bool cutShort = code == CURLE_OK && lines.failure.empty() && !lines.truncatedReply.empty();
    if (cutShort && truncated && lines.unreadable < lines.lines) {
        logMessage(LevelVerbose, "Ftp listing of %1% is incomplete: %2%", MaskStorageString(url), verdict);
        *truncated = true;
        return;
    }
    if (!verdict.empty()) {
        lastListingTruncated = cutShort;
        FlushCurlLog();
        logMessage(LevelDebug, "Ftp listing failed: %1%", verdict);
        throw CurlException(CURLE_WEIRD_SERVER_REPLY, XRB_CURL_WHERE) % verdict;
    }
    if (code == CURLE_FTP_COULDNT_RETR_FILE) {
        // libcurl names a refused listing as a refused file download.
        std::string text = ErrorText(code, true);
        const std::string retr = Curl().easy_strerror(CURLE_FTP_COULDNT_RETR_FILE);
        if (StartsWith(text, retr))
            text = "the server refused the directory listing" + text.substr(retr.size());
        ReleaseOnDenied(code);
        logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
        throw CurlException(code, XRB_CURL_WHERE) % text;
    }
    XRB_CHECK(code);
    if (lines.unreadable + lines.refused > 0)
        logMessage(LevelWarning, "Ftp listing of %1%: %2% of %3% lines could not be read and were left out",
                   MaskStorageString(url), lines.unreadable + lines.refused, lines.lines);
}

void tFtpConnection::List(std::vector<std::string>& names)
{
    // Only a complete listing is handed over.
    std::vector<std::string> received;
    ListEach([&received](const FtpListedEntry& entry) { received.emplace_back(entry.name); });
    names.insert(names.end(), std::make_move_iterator(received.begin()), std::make_move_iterator(received.end()));
}

bool tFtpConnection::IsDirExist()
{
    logMessage(LevelDebug, "Ftp check dir exist");
    InitCredentials();
    XRB_SETOPT(CURLOPT_DIRLISTONLY, 1L);
    XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnDiscardData);
    const int code = Perform();
    switch (code) {
    case CURLE_OK:
    // Some servers refuse the name listing of an empty directory.
    case CURLE_FTP_COULDNT_RETR_FILE:
        ReleaseOnDenied(code);
        return true;
    // The directory cannot be entered, or the scheme is not FTP at all.
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_UNSUPPORTED_PROTOCOL:
        ReleaseOnDenied(code);
        return false;
    default:
        // No answer about the directory: the server could not be reached,
        // refused the login or stopped answering.
        XRB_CHECK(code);
        return false;
    }
}

void tFtpConnection::CreateDir()
{
    logMessage(LevelDebug, "Ftp create dir");
    EnsureTrailingSlash();
    XRB_SETOPT(CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
    InitCredentials();
    // Only the changes into the directories are wanted, not its listing.
    XRB_SETOPT(CURLOPT_NOBODY, 1L);
    XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnDiscardData);
    XRB_CHECK(Perform());
}

int tFtpConnection::RunQuoteOnParent(const std::string& command, const std::string& name,
                                     const std::string& parentUrl, long& reply)
{
    return RunQuoteOnParent({{command, name}}, parentUrl, reply);
}

int tFtpConnection::RunQuoteOnParent(const std::vector<std::pair<std::string, std::string>>& commands,
                                     const std::string& parentUrl, long& reply)
{
    for (const auto& command : commands) {
        if (command.second.empty() || HasControlCharacters(command.second))
            throw CurlException(XRB_CURL_WHERE)
                % ("invalid name for " + command.first + ": '" + command.second + "'");
    }
    const std::string savedUrl = url;
    const std::string savedEscaped = escapedUrl;
    // The connection points at its own URL again and holds no command list,
    // however the request ends.
    auto restore = [&] {
        if (easyHandle)
            Curl().easy_setopt(easyHandle, CURLOPT_PREQUOTE, nullptr);
        Curl().slist_free_all(quoteList);
        quoteList = nullptr;
        url = savedUrl;
        escapedUrl = savedEscaped;
    };
    url = parentUrl;
    escapedUrl = BuildUrl(url);
    int code = CURLE_OK;
    try {
        // Sent after the change into the parent directory; a refused command
        // fails the request (a post-transfer command would be skipped when
        // the transfer before it fails).
        for (const auto& command : commands) {
            curl_slist* appended = Curl().slist_append(quoteList, (command.first + " " + command.second).c_str());
            if (!appended)
                throw CurlException(XRB_CURL_WHERE) % "out of memory";
            quoteList = appended;
        }
        InitCredentials();
        XRB_SETOPT(CURLOPT_NOBODY, 1L);
        XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnDiscardData);
        XRB_SETOPT(CURLOPT_PREQUOTE, quoteList);
        code = Perform();
        reply = ResponseCode();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return code;
}

void tFtpConnection::DeleteDir()
{
    logMessage(LevelDebug, "Ftp delete dir");
    RunOnDirInParent("RMD");
}

void tFtpConnection::MakeNewDir()
{
    logMessage(LevelDebug, "Ftp make new dir");
    RunOnDirInParent("MKD");
}

void tFtpConnection::RunOnDirInParent(const std::string& command)
{
    // The name is the last element with the directory URL's trailing '/'
    // ("RMD b/" on the parent "ftp://host/a/"); the '/' it follows must lie
    // in the path, never in the scheme or before the host.
    const std::string::size_type sep = url.find("://");
    const std::string::size_type pathStart = url.find('/', sep == std::string::npos ? 0 : sep + 3);
    const std::string::size_type slash = url.size() < 2 ? std::string::npos : url.rfind('/', url.size() - 2);
    if (pathStart == std::string::npos || slash == std::string::npos || slash < pathStart)
        throw XRB_EXC(InvalidPath) % url;
    const std::string name = url.substr(slash + 1);
    // "RMD /" would name the server's root, not a directory of the parent.
    if (name[0] == '/')
        throw XRB_EXC(InvalidPath) % url;
    long reply = 0;
    XRB_CHECK(RunQuoteOnParent(command, name, url.substr(0, slash + 1), reply));
}

void tFtpConnection::DeleteFile_()
{
    logMessage(LevelDebug, "Ftp delete file");
    const std::string name = GetShortFileName(url);
    const std::string parentUrl = url.substr(0, url.size() - name.size());
    long reply = 0;
    int code = RunQuoteOnParent("DELE", name, parentUrl, reply);
    if (code != CURLE_QUOTE_ERROR || reply != 550) {
        XRB_CHECK(code);
        return;
    }
    // 550 says "no such file" as well as "not allowed"; a file that the
    // directory's listing does not hold is missing, which callers treat as
    // absent rather than as a failure.
    std::string text = ErrorText(code, true);
    if (IsMissingFromListing(parentUrl, name)) {
        code = CURLE_REMOTE_FILE_NOT_FOUND;
        text = std::string(Curl().easy_strerror(CURLE_REMOTE_FILE_NOT_FOUND)) + ". Server response code: 550";
    }
    FlushCurlLog();
    logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
    throw CurlException(code, XRB_CURL_WHERE) % text;
}

void tFtpConnection::RenameFile_(const std::string& newName)
{
    logMessage(LevelDebug, "Ftp rename file");
    const std::string name = GetShortFileName(url);
    long reply = 0;
    XRB_CHECK(RunQuoteOnParent({{"RNFR", name}, {"RNTO", newName}}, url.substr(0, url.size() - name.size()), reply));
}

bool tFtpConnection::IsMissingFromListing(const std::string& dirUrl, const std::string& name)
{
    const std::string savedUrl = url;
    const std::string savedEscaped = escapedUrl;
    bool missing = false;
    try {
        url = dirUrl;
        escapedUrl = BuildUrl(url);
        ApplyOptionSet();
        std::vector<FtpFileInfo> entries;
        ListEx(entries);
        missing = std::none_of(entries.begin(), entries.end(),
                               [&](const FtpFileInfo& entry) { return entry.name == name; });
    } catch (const std::exception& e) {
        // Not listable: nothing is known about the file.
        logMessage(LevelDebug, "Ftp listing after a refused deletion failed: %1%", e.what());
    }
    url = savedUrl;
    escapedUrl = savedEscaped;
    return missing;
}

void tFtpConnection::DownloadFile(const std::string& localPath)
{
    logMessage(LevelDebug, "Ftp download file from %1% to %2%", MaskStorageString(url), localPath);
    DownloadInto(localPath, 0);
}

void tFtpConnection::DownloadFilePart(const std::string& localPath, int64_t offset)
{
    logMessage(LevelDebug, "Ftp download file from %1% to %2%", MaskStorageString(url), localPath);
    DownloadInto(localPath, offset);
}

void tFtpConnection::DownloadToDescriptor(int fd)
{
    logMessage(LevelDebug, "Ftp download file from %1% to descriptor %2%", MaskStorageString(url), fd);
    LocalDownload target;
    target.fd = fd;
    try {
        DownloadInto(target, 0);
    } catch (const CurlException&) {
        if (target.writeError != 0)
            throw OutputStreamException();
        throw;
    }
}

void tFtpConnection::DownloadInto(const std::string& localPath, int64_t offset)
{
    LocalDownload target;
    target.fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (target.fd < 0)
        throw XRB_EXC(FileOpenError) % localPath % "for write";
    // The partial file never stays behind, whatever ends the download.
    try {
        DownloadInto(target, offset);
    } catch (...) {
        ::close(target.fd);
        ::unlink(localPath.c_str());
        throw;
    }
    if (::close(target.fd) != 0) {
        ::unlink(localPath.c_str());
        XRB_CHECK(CURLE_WRITE_ERROR);
    }
}

void tFtpConnection::DownloadInto(LocalDownload& target, int64_t offset)
{
    // What the server announces has to fit the local file system first.
    try {
        const int64_t size = GetFileSize();
        target.announced = size - std::min(size, offset);
    } catch (const CurlException& e) {
        if (e.GetCode() != 0)
            throw;
    }
    ApplyOptionSet();
    struct statvfs fsInfo;
    if (target.announced > 0 && ::fstatvfs(target.fd, &fsInfo) == 0) {
        const int64_t available = static_cast<int64_t>(fsInfo.f_bavail) * static_cast<int64_t>(fsInfo.f_frsize);
        if (target.announced > available) {
            const std::string text = "Not enough free disk space to download " + MaskStorageString(url) +
                                     ": the server announces " + std::to_string(target.announced) + " bytes, " +
                                     std::to_string(available) + " are free in " + DirectoryOfDescriptor(target.fd);
            logMessage(LevelDebug, "Curl error (%1%): %2%", static_cast<int>(CURLE_WRITE_ERROR), text);
            throw CurlException(CURLE_WRITE_ERROR, XRB_CURL_WHERE) % text;
        }
    }
    XRB_SETOPT(CURLOPT_DIRLISTONLY, 0L);
    InitCredentials();
    // libcurl's own resume sends REST after TYPE and knows the expected size,
    // so a short transfer is still seen as one.
    if (offset > 0)
        XRB_SETOPT(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    XRB_SETOPT(CURLOPT_WRITEFUNCTION, &FtpCallbacks::OnFileWrite);
    // The bytes are taken from the socket in large reads.
    Curl().easy_setopt(easyHandle, CURLOPT_BUFFERSIZE, kDownloadReadSize);
    XRB_SETOPT(CURLOPT_WRITEDATA, static_cast<void*>(&target));
    const int code = Perform();
    if (target.overrun) {
        FlushCurlLog();
        const std::string text = "The FTP server sent more than the " + std::to_string(target.announced) +
                                 " bytes it announced for " + MaskStorageString(url);
        logMessage(LevelDebug, "Curl error (%1%): %2%", code, text);
        throw CurlException(CURLE_WRITE_ERROR, XRB_CURL_WHERE) % text;
    }
    XRB_CHECK(code);
    if (!target.Flush())
        XRB_CHECK(CURLE_WRITE_ERROR);
}

// ---- LIST output -----------------------------------------------------------

namespace {

bool SplitUnixListLine(std::string_view line, FtpListedEntry& parsed)
{
    ftp_list::UnixFields fields;
    if (!ftp_list::SplitUnixLine(line, fields) || !ParseSize(fields.size, parsed.size))
        return false;
    parsed.isDir = fields.type == "d";
    parsed.name = fields.name;
    parsed.date = fields.date;
    return true;
}

bool SplitWindowsListLine(std::string_view line, FtpListedEntry& parsed)
{
    ftp_list::WindowsFields fields;
    if (!ftp_list::SplitWindowsLine(line, fields))
        return false;
    if (!fields.size.empty() && fields.size[0] == '<') {
        parsed.isDir = true;
        parsed.size = 0;
    } else {
        // Digit-group separators do not count.
        std::string digits;
        digits.reserve(fields.size.size());
        for (char c : fields.size) {
            if (c >= '0' && c <= '9')
                digits += c;
        }
        if (!ParseSize(digits, parsed.size))
            return false;
        parsed.isDir = false;
    }
    parsed.name = fields.name;
    parsed.date = fields.date;
    return true;
}

void Fill(const FtpListedEntry& parsed, FtpFileInfo& entry)
{
    entry.isDir = parsed.isDir;
    entry.name.assign(parsed.name);
    entry.size = parsed.size;
    entry.date.SetCreationDate(std::string(parsed.date));
}

// One line read by one form alone, into entry.
bool ParseWith(bool (*split)(std::string_view, FtpListedEntry&), std::string_view line, FtpFileInfo& entry)
{
    FtpListedEntry parsed;
    if (!split(line, parsed))
        return false;
    Fill(parsed, entry);
    return true;
}

} // namespace

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Index of the first line end at or after pos, or npos.
size_t FindLineEnd(std::string_view text, size_t pos)
{
    if (pos >= text.size())
        return std::string_view::npos;
    const size_t end = ftp_list::FindLineEnd(text.substr(pos));
    return end == std::string_view::npos ? end : pos + end;
}

// Index of the first character at or after pos that is no line end, or npos.
size_t SkipLineEnds(std::string_view text, size_t pos)
{
    for (; pos < text.size(); ++pos) {
        if (!IsLineEnd(text[pos]))
            return pos;
    }
    return std::string_view::npos;
}

} // namespace

namespace {

// "total 12", which ls prints before the entries.
bool IsTotalLine(std::string_view line)
{
    if (line.size() < 7 || line.substr(0, 6) != "total ")
        return false;
    return std::all_of(line.begin() + 6, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Unix line of a type the listing leaves out (a link, a device, a pipe, a
// socket) that is otherwise well formed.
bool IsOtherUnixType(std::string_view line)
{
    if (line.empty() || line[0] == '-' || line[0] == 'd' || line[0] == 'D' || !ftp_list::StartsWithUnixMode(line))
        return false;
    std::string asFile(line);
    asFile[0] = '-';
    ftp_list::UnixFields fields;
    return ftp_list::SplitUnixLine(asFile, fields);
}

// Why a listing with a line over the limit was given up.
std::string LongLineFailure()
{
    return "the server's listing has a line longer than " + std::to_string(FtpListingLines::kMaxLineLength) +
           " bytes";
}

// A line fit for a log line: control characters shown as '?', cut short.
std::string Shown(std::string_view line)
{
    const std::string shown = WithControlsShown(line.substr(0, 120));
    return line.size() > 120 ? shown + "..." : shown;
}

} // namespace

bool FtpListingLines::Line(std::string_view line)
{
    if (line.empty() || IsTotalLine(line))
        return true;
    if (line.size() > kMaxLineLength) {
        failure = LongLineFailure();
        return false;
    }
    ++lines;
    FtpListedEntry parsed;
    bool accepted = SplitUnixListLine(line, parsed);
    // Lines that begin like "drwxr-xr-x" come from a Unix server: when the
    // Unix form rejects one (a link, a device, a month in another language),
    // reading it as a Windows line would invent a name out of its owner and
    // date fields.
    if (!accepted && !ftp_list::StartsWithUnixMode(line))
        accepted = SplitWindowsListLine(line, parsed);
    if (!accepted) {
        if (IsOtherUnixType(line)) {
            logMessage(LevelDebug, "Ftp listing: '%1%' is neither a file nor a directory, left out", Shown(line));
            return true;
        }
        logMessage(LevelDebug, "Unable to get file info from line '%1%'", Shown(line));
        if (unreadable++ == 0)
            firstUnreadable = Shown(line);
        return true;
    }
    if (parsed.name == "." || parsed.name == "..")
        return true;
    // A name from a listing is used as a path element, locally and remotely.
    if (!ftp_list::IsSafeName(parsed.name)) {
        logMessage(LevelDebug, "Ftp listing: name '%1%' refused", Shown(parsed.name));
        ++refused;
        return true;
    }
    if (++entries > kMaxEntries) {
        failure = "the server's listing has more than " + std::to_string(kMaxEntries) + " entries";
        return false;
    }
    sink(parsed);
    return true;
}

bool FtpListingLines::Feed(std::string_view chunk)
{
    if (!failure.empty())
        return false;
    received += chunk.size();
    if (received > kMaxListingBytes) {
        failure = "the server's listing is larger than " + std::to_string(kMaxListingBytes) + " bytes";
        return false;
    }
    size_t pos = 0;
    if (hasPending) {
        const size_t end = FindLineEnd(chunk, 0);
        if (end == std::string_view::npos) {
            if (pending.size() + chunk.size() > kMaxLineLength) {
                failure = LongLineFailure();
                return false;
            }
            pending.append(chunk);
            return true;
        }
        pending.append(chunk.substr(0, end));
        hasPending = false;
        const bool fine = Line(pending);
        pending.clear();
        if (!fine)
            return false;
        pos = end;
    }
    for (pos = SkipLineEnds(chunk, pos); pos != std::string_view::npos; pos = SkipLineEnds(chunk, pos)) {
        const size_t end = FindLineEnd(chunk, pos);
        if (end == std::string_view::npos) {
            if (chunk.size() - pos > kMaxLineLength) {
                failure = LongLineFailure();
                return false;
            }
            pending.assign(chunk.substr(pos));
            hasPending = true;
            return true;
        }
        if (!Line(chunk.substr(pos, end - pos)))
            return false;
        pos = end;
    }
    return true;
}

bool FtpListingLines::Finish()
{
    if (!hasPending)
        return failure.empty();
    hasPending = false;
    const bool fine = Line(pending);
    pending.clear();
    return fine;
}

void FtpListingLines::Reply(std::string_view line)
{
    if (onReply)
        onReply(line);
    // "226-Output truncated to 10000 matches": a success code that says the
    // listing is not whole.
    if (line.size() < 4 || line[0] != '2' || !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2])) || (line[3] != ' ' && line[3] != '-'))
        return;
    std::string lower(line.substr(0, 200));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("truncated") != std::string::npos && truncatedReply.empty())
        truncatedReply = Shown(line.substr(0, line.find_last_not_of("\r\n") + 1));
}

std::string FtpListingLines::TruncationVerdict() const
{
    return "the server truncated the listing: " + truncatedReply;
}

std::string FtpListingLines::Verdict() const
{
    if (!failure.empty())
        return failure;
    if (!truncatedReply.empty())
        return TruncationVerdict();
    if (lines > 0 && unreadable == lines)
        return "unrecognised listing format: none of its " + std::to_string(lines) + " lines could be read (first: '" +
               firstUnreadable + "')";
    return std::string();
}

namespace {

// The vector form keeps an unfinished line as a last entry of size -1.
FtpListingSink AppendTo(std::vector<FtpFileInfo>& entries)
{
    return [&entries](const FtpListedEntry& parsed) { Fill(parsed, entries.emplace_back()); };
}

} // namespace

void tFtpConnection::ListEx(std::vector<FtpFileInfo>& entries)
{
    ListEach(AppendTo(entries));
}

void tFtpConnection::ParseListChunk(const std::string& chunk, std::vector<FtpFileInfo>& entries)
{
    ParseListChunk(chunk.data(), chunk.size(), entries);
}

void tFtpConnection::ParseListChunk(const char* data, size_t size, std::vector<FtpFileInfo>& entries)
{
    FtpListingLines lines(AppendTo(entries));
    if (!entries.empty() && entries.back().size == -1) {
        lines.pending = std::move(entries.back().name);
        lines.hasPending = true;
        entries.pop_back();
    }
    lines.Feed(std::string_view(data, size));
    if (lines.hasPending) {
        FtpFileInfo pending;
        pending.name = std::move(lines.pending);
        pending.size = -1;
        entries.push_back(std::move(pending));
    }
}

void tFtpConnection::FinishListing(std::vector<FtpFileInfo>& entries)
{
    if (entries.empty() || entries.back().size != -1)
        return;
    FtpListingLines lines(AppendTo(entries));
    lines.pending = std::move(entries.back().name);
    lines.hasPending = true;
    entries.pop_back();
    lines.Finish();
}

bool tFtpConnection::ParseUnixListLine(const std::string& line, FtpFileInfo& entry)
{
    return ParseWith(SplitUnixListLine, line, entry);
}

bool tFtpConnection::ParseWindowsListLine(const std::string& line, FtpFileInfo& entry)
{
    return ParseWith(SplitWindowsListLine, line, entry);
}

} // namespace orlax
