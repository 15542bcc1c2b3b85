#include "repository-transport/transport/ftp_transport.h"

#include <algorithm>

#include "commons/log_facade.h"
#include "repository-transport/transport/path_component.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/storage_string.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <curl/curl.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

// Which directory of which server a full URL names, for dropping listings:
// host and port in lower case (ftp and ftps reach the same files), and the
// path with its separators collapsed and no leading or trailing ones.
struct ServerPlace {
    std::string server;
    std::string dir;
};

ServerPlace PlaceOnServer(const std::string& fullUrl)
{
    ServerPlace place;
    const StorageString url(fullUrl);
    place.server = boost::algorithm::to_lower_copy(url.Host()) + ":" + (url.Port().empty() ? "21" : url.Port());
    for (char c : url.Path()) {
        if (transport_detail::IsSeparator(c)) {
            if (!place.dir.empty() && place.dir.back() != '/')
                place.dir += '/';
        } else {
            place.dir += c;
        }
    }
    if (!place.dir.empty() && place.dir.back() == '/')
        place.dir.pop_back();
    return place;
}

struct CachedListing {
    ServerPlace place;
    std::list<FileInfo> entries;
    size_t bytes = 0; // ListingBytes of entries
};

// Shared by every FTP transport of the process, keyed by the account and
// the directory's full URL: transports with nested roots on one server meet
// in the same entries, and accounts on one server never share them.
std::map<std::string, CachedListing>& ListingCache()
{
    static std::map<std::string, CachedListing> cache;
    return cache;
}

// Transports on other threads (an export checks its destination on one of
// its own) use the cache too: it is reached under this lock only.
std::mutex g_listingCacheMutex;

const size_t kListingCacheLimit = 100;
// The memory the cached listings may hold together: a server's listings are
// each bounded, but a command lists hundreds of directories, and a cache of
// a hundred listings of long names would hold gigabytes.  A listing larger
// than this is not cached.
const size_t kListingCacheBytes = 32 * 1024 * 1024;

// About the memory a listing holds: its texts and the list's nodes.
size_t ListingBytes(const std::list<FileInfo>& entries)
{
    size_t bytes = 0;
    for (const FileInfo& entry : entries)
        bytes += sizeof(FileInfo) + 2 * sizeof(void*) + entry.name.capacity() + entry.path.capacity() +
                 entry.date.GetCreationDate().size();
    return bytes;
}

size_t CachedBytes()
{
    size_t bytes = 0;
    for (const auto& cached : ListingCache())
        bytes += cached.second.bytes;
    return bytes;
}

std::string CacheKey(const std::string& user, const std::string& fullUrl) { return user + "\n" + fullUrl; }

bool IsPathPrefixOf(const std::string& dir, const std::string& path)
{
    if (dir.empty())
        return true;
    return path == dir || StartsWith(path, dir + "/");
}

// Drops the cached listings that may show the entry at fullUrl: those of the
// directories above it, and with withTree those of it and below it.  Every
// account's listings go, since another account may see the same files.
void ForgetListingsAt(const std::string& fullUrl, bool withTree)
{
    const ServerPlace target = PlaceOnServer(fullUrl);
    std::lock_guard<std::mutex> lock(g_listingCacheMutex);
    auto& cache = ListingCache();
    for (auto it = cache.begin(); it != cache.end();) {
        const ServerPlace& cached = it->second.place;
        const bool above = cached.dir != target.dir && IsPathPrefixOf(cached.dir, target.dir);
        const bool inside = withTree && IsPathPrefixOf(target.dir, cached.dir);
        if (cached.server == target.server && (above || inside))
            it = cache.erase(it);
        else
            ++it;
    }
}

// The trees the transport walks (a dump's metadata directory, a directory
// copied whole) are a few levels deep; a server whose directories go on and
// on must not lead a walk down without end.
const unsigned kMaxTreeDepth = 32;

void CheckTreeDepth(const std::string& path, unsigned depth)
{
    if (depth > kMaxTreeDepth)
        throw XRB_TRANSPORT_ERROR(OtherError, "directory tree at '" + path + "' is deeper than " +
                                                  std::to_string(kMaxTreeDepth) + " levels");
}

// Whether the repository's layout can hold a directory at path: anywhere in
// the object tree, but nothing below a dump's metadata directory
// (".discovered/<dump>"), which holds item files only.  A walk goes into no
// other directory: what a server lists there as one (a link it shows as a
// directory, say) is no part of a dump.
bool LayoutHoldsDir(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + "/") {
        if (!transport_detail::IsSeparator(c)) {
            part += c;
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i] == ".discovered")
            return false;
    }
    return true;
}

void WarnOutsideLayout(const std::string& path)
{
    logMessage(LevelWarning, "Transport: '%1%' is listed as a directory where the repository holds none; left alone",
               path);
}

// Where the local copy of a stored path goes under dir: under the repository
// path, so that equal names in different directories get different copies.
std::string LocalCopyPath(const std::string& dir, const std::string& path)
{
    CheckPathInRoot(path);
    return (fs::path(dir) / transport_detail::TrimLeadingSeparators(path)).string();
}

} // namespace

void tRepositoryFtp::ClearListingCache()
{
    std::lock_guard<std::mutex> lock(g_listingCacheMutex);
    ListingCache().clear();
}

tRepositoryFtp::tRepositoryFtp(const std::string& url) : tRepositoryTransport(url) {}

tRepositoryFtp::~tRepositoryFtp()
{
    if (connection) {
        try {
            delete connection;
        } catch (const ExTraceableBase<ExDefault>& e) {
            logExceptionAt(LevelDebug, e);
        } catch (const std::exception& e) {
            logMessage(LevelDebug, e.what());
        } catch (...) {
            logMessage(LevelDebug, "Transport: Unexpected error at deleting FTP connection");
        }
        connection = nullptr;
    }
    if (localWorkDir) {
        try {
            fs::remove_all(*localWorkDir);
        } catch (const ExTraceableBase<ExDefault>& e) {
            logExceptionAt(LevelDebug, e);
        } catch (const std::exception& e) {
            logMessage(LevelDebug, e.what());
        } catch (...) {
            logMessage(LevelDebug, "Unexpected error at deleting directory '%1%'", *localWorkDir);
        }
    }
}

void tRepositoryFtp::InitCredentials(const std::string& newUser, const std::string& newPassword, bool passive,
                                     unsigned long timeout)
{
    logMessage(LevelDebug, "Transport: Init credentials for user '%1%'", newUser);
    tFtpConnection::Prepare();
    delete connection;
    connection = nullptr;
    connection = new tFtpConnection(passive, timeout);
    this->passive = passive;
    this->timeout = timeout;
    user = newUser;
    password = newPassword;
}

void tRepositoryFtp::Connect(const std::string& path)
{
    ConnectUrl(GetFullPath(path));
}

void tRepositoryFtp::ConnectDir(const std::string& path)
{
    std::string full = GetFullPath(path);
    if (!EndsWith(full, "/"))
        full += "/";
    ConnectUrl(full);
}

void tRepositoryFtp::ConnectUrl(const std::string& fullUrl)
{
    if (!connection)
        throw XRB_TRANSPORT_ERROR(LocalError, "the FTP transport has no credentials yet");
    try {
        // Ends a streamed transfer still open.
        connection->Init(fullUrl, user, password);
    } catch (...) {
        UploadEnded();
        throw;
    }
    UploadEnded();
}

void tRepositoryFtp::UploadEnded()
{
    if (uploadUrl.empty())
        return;
    const std::string ended = uploadUrl;
    uploadUrl.clear();
    ForgetListingsAt(ended, false);
}

void tRepositoryFtp::ForgetListings(const std::string& path, bool withTree)
{
    ForgetListingsAt(GetFullPath(path), withTree);
}

// ---- streamed transfer -----------------------------------------------------

bool tRepositoryFtp::OpenFile(const std::string& path, bool write, uint64_t offset)
{
    Connect(path);
    if (write) {
        // Dropped now and again when the upload ends: a listing cached while
        // it runs must not hide the new file.
        uploadUrl = GetFullPath(path);
        ForgetListingsAt(uploadUrl, false);
    }
    return connection->OpenFile(write ? "wb" : "rb", offset);
}

size_t tRepositoryFtp::ReadFile(void* buffer, size_t length)
{
    if (!connection)
        throw XRB_TRANSPORT_ERROR(LocalError, "Attempt to read file, which was not open");
    return connection->ReadFile(buffer, length);
}

size_t tRepositoryFtp::WriteFile(void* data, size_t length)
{
    if (!connection)
        throw XRB_TRANSPORT_ERROR(LocalError, "Attempt to write file, which was not open");
    try {
        return connection->WriteFile(data, length);
    } catch (const CurlException& e) {
        // A streamed upload's failure is a transport failure like any other.
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "");
    }
}

void tRepositoryFtp::CloseFile()
{
    if (!connection)
        return;
    try {
        connection->CloseFile();
    } catch (const CurlException& e) {
        UploadEnded();
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "");
    } catch (...) {
        UploadEnded();
        throw;
    }
    UploadEnded();
}

// ---- streams ---------------------------------------------------------------

irepostream* tRepositoryFtp::GetFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    return GetFileImpl(path, 0);
}

irepostream* tRepositoryFtp::GetFile(const std::string& path, xrbrepo_int64_t offset)
{
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    return GetFileImpl(path, offset);
}

irepostream* tRepositoryFtp::GetFileImpl(const std::string& path, xrbrepo_int64_t offset)
{
    const std::string prefix = "unable to read file " + path + ": ";
    std::unique_ptr<tFtpInStream> stream;
    try {
        if (!connection)
            throw XRB_TRANSPORT_ERROR(LocalError, "the FTP transport has no credentials yet");
        stream.reset(new tFtpInStream(connection, GetFullPath(path), user, password));
        stream->Open(offset);
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR(prefix, "", nullptr);
    }
    return stream.release();
}

void tRepositoryFtp::AppendTo(const std::string& path, int fd)
{
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    const std::string prefix = "unable to read file " + path + ": ";
    try {
        Connect(path);
        connection->DownloadToDescriptor(fd);
    } catch (const OutputStreamException&) {
        throw;
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR(prefix, "", nullptr);
    }
}

orepostream* tRepositoryFtp::PutFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Put file %1%", path);
    const std::string prefix = "unable to write file " + path + ": ";
    std::unique_ptr<tFtpOutStream> stream;
    try {
        if (!connection)
            throw XRB_TRANSPORT_ERROR(LocalError, "the FTP transport has no credentials yet");
        const std::string fullUrl = GetFullPath(path);
        stream.reset(new tFtpOutStream(connection, fullUrl, user, password));
        ForgetListingsAt(fullUrl, false);
        // The upload happens in Close, maybe long after a listing was cached.
        stream->SetAfterUpload([fullUrl] {
            try {
                ForgetListingsAt(fullUrl, false);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, e.what());
            }
        });
        stream->Open();
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR(prefix, "", nullptr);
    }
    return stream.release();
}

void tRepositoryFtp::PutFile(const std::string& localSource, const std::string& path)
{
    logMessage(LevelDebug, "Transport: Put local file %1% to %2%", localSource, path);
    try {
        Connect(path);
        ForgetListings(path, false);
        connection->UploadFile(localSource);
    } catch (const CurlException& e) {
        ForgetListings(path, false);
        // The local file is the run's own copy: the message names the file
        // it was to become.
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to put file " + path + ": ");
    } catch (...) {
        ForgetListings(path, false);
        throw;
    }
    ForgetListings(path, false);
}

// ---- files and directories ---------------------------------------------------

void tRepositoryFtp::DeleteRemoteFile(const std::string& path)
{
    Connect(path);
    ForgetListings(path, false);
    connection->DeleteFile_();
}

void tRepositoryFtp::Delete(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete file %1%", path);
    try {
        DeleteRemoteFile(path);
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR("unable to delete file " + path + ": ", "Error: ",
                                       "unable to delete file: unknown error");
    }
}

void tRepositoryFtp::Rename(const std::string& from, const std::string& to)
{
    logMessage(LevelDebug, "Transport: Rename %1% to %2%", from, to);
    try {
        // RNTO is sent in the source's directory: the target must lie there.
        const std::string source = transport_detail::TrimLeadingSeparators(from);
        const std::string target = transport_detail::TrimLeadingSeparators(to);
        const std::string newName = target.substr(target.rfind('/') + 1);
        if (!IsSafePathComponent(newName) || ParentDir(source) != ParentDir(target))
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to rename " + from + " to " + to +
                                                      ": the new name must lie in the same directory");
        Connect(from);
        ForgetListings(from, false);
        ForgetListings(to, false);
        connection->RenameFile_(newName);
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR("unable to rename file " + from + ": ", "Error: ",
                                       "unable to rename file: unknown error");
    }
}

void tRepositoryFtp::CreateDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Create dir %1%", path);
    try {
        ConnectDir(path);
        ForgetListings(path, false);
        connection->CreateDir();
    } catch (const CurlException& e) {
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to create directory: ");
    }
}

void tRepositoryFtp::EnterTreeDir(const std::string& path, size_t& entered)
{
    if (++entered > treeDirLimit)
        throw XRB_TRANSPORT_ERROR(OtherError, "the walk of the directory tree stopped at '" + path +
                                                  "': it would enter more than " + std::to_string(treeDirLimit) +
                                                  " directories");
    if (++treeDirsEnteredInAll > treeDirTotalLimit)
        throw XRB_TRANSPORT_ERROR(OtherError, "the walks of directory trees stopped at '" + path +
                                                  "': together they would enter more than " +
                                                  std::to_string(treeDirTotalLimit) + " directories");
}

void tRepositoryFtp::CreateNewDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Create new dir %1%", path);
    try {
        // MKD alone, in the parent: a directory already there, or a link the
        // server follows, is refused rather than entered.
        ConnectDir(transport_detail::TrimTrailingSeparators(path));
        ForgetListings(path, false);
        connection->MakeNewDir();
    } catch (const CurlException& e) {
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to create directory: ");
    }
}

bool tRepositoryFtp::DeleteDirTree(const std::string& path, size_t& entered, unsigned depth)
{
    CheckTreeDepth(path, depth);
    EnterTreeDir(path, entered);
    Connect(path);
    std::vector<FtpFileInfo> entries;
    connection->ListEx(entries);
    bool whole = true;
    for (const FtpFileInfo& entry : entries) {
        const std::string child = path + "/" + entry.name;
        if (!entry.isDir) {
            DeleteRemoteFile(child);
        } else if (LayoutHoldsDir(child)) {
            whole = DeleteDirTree(child, entered, depth + 1) && whole;
        } else {
            WarnOutsideLayout(child);
            whole = false;
        }
    }
    // A directory that keeps an entry left alone cannot go either.
    if (!whole) {
        logMessage(LevelWarning, "Transport: directory '%1%' kept: it holds entries left alone", path);
        return false;
    }
    ConnectDir(path);
    connection->DeleteDir();
    return true;
}

void tRepositoryFtp::DeleteDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete dir %1%", path);
    // Listings of the tree go before and after, whether or not all of it went.
    ForgetListings(path, true);
    try {
        size_t entered = 0;
        DeleteDirTree(transport_detail::TrimTrailingSeparators(path), entered);
    } catch (const TransportException& e) {
        ForgetListings(path, true);
        // A walk's bound, or another failure of the server, keeps its kind
        // (and so its exit code).
        if (e.kind != OtherError)
            XRB_RETHROW_AS_TRANSPORT_ERROR("unable to delete directory: ", "Error: ",
                                           "unable to delete file: unknown error");
        throw XRB_TRANSPORT_ERROR(OtherError, "unable to delete directory: " + std::string(e.what()));
    } catch (...) {
        ForgetListings(path, true);
        XRB_RETHROW_AS_TRANSPORT_ERROR("unable to delete directory: ", "Error: ",
                                       "unable to delete file: unknown error");
    }
    ForgetListings(path, true);
}

bool tRepositoryFtp::DeleteDirIfEmpty(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete dir %1% if empty", path);
    ForgetListings(path, true);
    try {
        // RMD alone: the server refuses it for a directory that is not empty.
        ConnectDir(transport_detail::TrimTrailingSeparators(path));
        connection->DeleteDir();
        return true;
    } catch (const CurlException& e) {
        if (e.GetCode() != CURLE_QUOTE_ERROR)
            throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to delete directory: ");
        logMessage(LevelDebug, "Transport: directory %1% kept: %2%", path, std::string(e.what()));
        return false;
    }
}

// ---- listings ----------------------------------------------------------------

void tRepositoryFtp::ListDir(const std::string& path, std::vector<std::string>& names)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    try {
        Connect(path);
        connection->List(names);
    } catch (const CurlException& e) {
        ThrowListingFailure(path, e);
    }
}

bool tRepositoryFtp::LastListingCutShort() const
{
    return connection && connection->LastListingTruncated();
}

void tRepositoryFtp::ListDir(const std::string& path, std::list<FileBaseInfo>& entries)
{
    ListBaseEntries(path, entries, nullptr);
}

bool tRepositoryFtp::ListDirAsFarAsShown(const std::string& path, std::list<FileBaseInfo>& entries)
{
    bool truncated = false;
    ListBaseEntries(path, entries, &truncated);
    return !truncated;
}

void tRepositoryFtp::ListBaseEntries(const std::string& path, std::list<FileBaseInfo>& entries, bool* truncated)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    try {
        Connect(path);
        // Only a complete listing, or all that a server which cuts it short
        // sent, is handed over.
        std::list<FileBaseInfo> received;
        connection->ListEach(
            [&received](const FtpListedEntry& entry) {
                FileBaseInfo& info = received.emplace_back();
                info.name.assign(entry.name);
                info.isDir = entry.isDir;
            },
            truncated);
        entries.splice(entries.end(), received);
    } catch (const CurlException& e) {
        ThrowListingFailure(path, e);
    }
}

void tRepositoryFtp::ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool useCache)
{
    logMessage(LevelDebug, "Transport: List extended dir %1%", path);
    const std::string fullUrl = GetFullPath(path);
    const std::string key = CacheKey(user, fullUrl);
    auto& cache = ListingCache();
    if (useCache) {
        std::lock_guard<std::mutex> lock(g_listingCacheMutex);
        auto hit = cache.find(key);
        if (hit != cache.end()) {
            entries = hit->second.entries;
            return;
        }
    }
    std::list<FileInfo> received;
    try {
        Connect(path);
        // A listed name holds no separator, so joining it to the directory
        // is appending it to the join of the directory and "".
        const std::string prefix = JoinPath(*this, path, "");
        connection->ListEach([&](const FtpListedEntry& entry) {
            // Built in place from the listed line: no entry is copied or
            // moved on its way.
            FileInfo& info = received.emplace_back();
            try {
                info.path.reserve(prefix.size() + entry.name.size());
                info.path.append(prefix).append(entry.name);
            } catch (const std::exception& e) {
                received.pop_back();
                logMessage(LevelVerbose, "Unable to get full name for file name '%1%'. Skip.", std::string(entry.name));
                logMessage(LevelDebug, "Error was: %1%", e.what());
                return;
            }
            info.name.assign(entry.name);
            info.isDir = entry.isDir;
            info.date.SetCreationDate(std::string(entry.date));
            info.size = entry.size;
        });
    } catch (const CurlException& e) {
        ThrowListingFailure(path, e);
    }
    if (!useCache) {
        entries.splice(entries.end(), received);
        return;
    }
    const size_t bytes = ListingBytes(received);
    std::lock_guard<std::mutex> lock(g_listingCacheMutex);
    cache.erase(key);
    if (bytes > kListingCacheBytes) {
        entries.splice(entries.end(), received);
        return;
    }
    if (cache.size() >= kListingCacheLimit || CachedBytes() + bytes > kListingCacheBytes)
        cache.clear();
    CachedListing& stored = cache[key];
    stored.place = PlaceOnServer(fullUrl);
    stored.entries = received;
    stored.bytes = bytes;
    entries.splice(entries.end(), received);
}

void tRepositoryFtp::ThrowListingFailure(const std::string& path, const CurlException& e)
{
    if (e.GetCode() == CURLE_REMOTE_ACCESS_DENIED && ListedInParent(path)) {
        logExceptionAt(LevelDebug, e.getException());
        const std::string shown = MaskStorageString(transport_detail::TrimTrailingSeparators(GetFullPath(path)));
        throw XRB_TRANSPORT_ERROR(AccessDenied, "unable to list directory: access denied to directory '" + shown +
                                                    "': it exists but cannot be entered");
    }
    throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to list directory: ");
}

bool tRepositoryFtp::ListedInParent(const std::string& path)
{
    const std::string full = transport_detail::TrimTrailingSeparators(ReplaceAll(GetFullPath(path), "\\", "/"));
    const std::string::size_type scheme = full.find("://");
    const std::string::size_type pathStart = full.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    // The server's own root has no parent to ask.
    if (pathStart == std::string::npos)
        return false;
    const std::string::size_type slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    bool listed = false;
    try {
        ConnectUrl(full.substr(0, slash + 1));
        connection->ListEach([&](const FtpListedEntry& entry) { listed = listed || entry.name == name; });
    } catch (const CurlException& e) {
        // A parent that cannot be entered or listed either tells nothing.
        const int code = e.GetCode();
        if (code == CURLE_REMOTE_ACCESS_DENIED || code == CURLE_REMOTE_FILE_NOT_FOUND ||
            code == CURLE_FTP_COULDNT_RETR_FILE) {
            logMessage(LevelDebug, "Transport: the directory above '%1%' cannot be listed: %2%", path,
                       std::string(e.what()));
            return false;
        }
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to list directory: ");
    }
    return listed;
}

bool tRepositoryFtp::IsExistNoThrow(const std::string& path)
{
    try {
        return IsExist(path);
    } catch (...) {
        return false;
    }
}

bool tRepositoryFtp::IsExist(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Check exist file %1%", path);
    try {
        Connect(path);
        return connection->FileExists();
    } catch (const CurlException& e) {
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to check file existence: ");
    }
}

bool tRepositoryFtp::IsDirExist(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Check exist dir %1%", path);
    try {
        ConnectDir(path);
        return connection->IsDirExist();
    } catch (const CurlException& e) {
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to check directory existence: ");
    }
}

// ---- local copies --------------------------------------------------------------

const std::string& tRepositoryFtp::GetLocalWorkDir()
{
    if (!localWorkDir)
        localWorkDir.reset(new std::string(MakeTransportTempDir()));
    return *localWorkDir;
}

void tRepositoryFtp::SetLocalWorkDir(const std::string& dir) { localWorkDir.reset(new std::string(dir)); }

void tRepositoryFtp::ReceiveDirEntries(const std::string& base, const std::string& path)
{
    const fs::path localDir = fs::path(base) / path;
    for (fs::directory_iterator it(localDir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const std::string remote = (fs::path(path) / name).string();
        const fs::path local = localDir / name;
        // The tree was unpacked from outside data: a link must not make us
        // send files from elsewhere on this machine.
        const fs::file_status status = fs::symlink_status(local);
        if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
            logMessage(LevelVerbose, "Transport: '%1%' is not a regular file or directory, not sent", local.string());
            continue;
        }
        try {
            if (fs::is_directory(status)) {
                CreateDir(remote);
                ReceiveDirEntries(base, remote);
            } else {
                PutFile(local.string(), remote);
            }
        } catch (...) {
            try {
                fs::remove(local);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, e.what());
            }
            throw;
        }
        fs::remove(local);
    }
}

void tRepositoryFtp::ReceiveDir(const std::string& path)
{
    const std::string base = GetLocalWorkDir();
    if (fs::path(path).has_root_name())
        throw XRB_EXC(PathIsAbsoluteError) % path;
    CheckPathInRoot(path);
    // Entries are sent and then removed, as root: a link on the way to the
    // starting directory would send and remove files from anywhere.
    fs::path walked(base);
    for (const fs::path& element : fs::path(path)) {
        const std::string name = element.string();
        if (name.empty() || name == "/" || name == ".")
            continue;
        walked /= element;
        if (fs::is_symlink(fs::symlink_status(walked)))
            throw XRB_TRANSPORT_ERROR(LocalError, "unable to send directory to repository: '" + walked.string() +
                                                      "' is a symbolic link");
    }
    try {
        ReceiveDirEntries(base, path);
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR("unable to send directory to repository: ", "Error: ", nullptr);
    }
}

void tRepositoryFtp::DownloadTo(const std::string& path, const std::string& local)
{
    const std::string url = GetFullPath(path);
    const std::string prefix = "Unable to download remote file '" + MaskStorageString(url) + "': ";
    std::string partial;
    try {
        const fs::path parent = fs::path(local).parent_path();
        if (!parent.empty() && !fs::exists(parent))
            fs::create_directories(parent);
        // Downloaded under a temporary name and renamed when complete, so a
        // broken download never passes for a copy.
        partial = getTempFileName(parent.string(), kRepoTransportTmpPrefix);
        Connect(path);
        connection->DownloadFile(partial);
        fs::rename(partial, local);
        partial.clear();
    } catch (const CurlException& e) {
        if (!partial.empty())
            ::unlink(partial.c_str());
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, prefix);
    } catch (const std::exception& e) {
        if (!partial.empty())
            ::unlink(partial.c_str());
        throw XRB_TRANSPORT_ERROR(LocalError, prefix + e.what());
    }
}

std::string tRepositoryFtp::GetLocalFile(const std::string& path) { return GetLocalFile(path, GetLocalWorkDir()); }

std::string tRepositoryFtp::GetLocalFile(const std::string& path, const std::string& dir)
{
    const std::string local = LocalCopyPath(dir, path);
    if (fs::exists(local)) {
        logMessage(LevelDebug, "Local file '%1%' already exist", local);
        return local;
    }
    DownloadTo(path, local);
    return local;
}

std::string tRepositoryFtp::GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names)
{
    return GetLocalDirFiles(path, names, GetLocalWorkDir());
}

// The existence probes never raise, so a connection lost under them reads
// as "no such file", which callers take as absent and skip.  Before a path is
// reported missing, its directory's listing (which raises on a transport
// failure) has to agree.
void tRepositoryFtp::ThrowMissing(const std::string& path)
{
    const fs::path p(path);
    std::vector<std::string> names;
    ListDir(p.parent_path().string(), names);
    if (std::find(names.begin(), names.end(), p.filename().string()) != names.end())
        throw XRB_TRANSPORT_ERROR(OtherError, "File or dir '" + path + "' is listed but could not be read");
    throw XRB_TRANSPORT_ERROR(NotFound, "File or dir '" + path + "' not found");
}

void tRepositoryFtp::CopyTree(const std::string& path, const std::vector<std::string>& names,
                              const std::string& local, size_t& entered, unsigned depth)
{
    CheckTreeDepth(path, depth);
    EnterTreeDir(path, entered);
    if (!fs::exists(local))
        fs::create_directories(local);
    std::vector<std::string> items = names;
    // Entries the listing shows as directories where the layout holds
    // none: neither entered nor fetched.
    std::vector<std::string> outside;
    if (items.empty()) {
        std::list<FileBaseInfo> entries;
        ListDir(path, entries);
        for (const FileBaseInfo& entry : entries) {
            items.push_back(entry.name);
            if (entry.isDir && !LayoutHoldsDir(JoinPath(*this, path, entry.name)))
                outside.push_back(entry.name);
        }
    }
    for (const std::string& item : items) {
        // Names come from the server's listing or the caller: one element each.
        if (item.empty() || item == "." || item == ".." || item.find_first_of("/\\") != std::string::npos)
            throw XRB_TRANSPORT_ERROR(LocalError, "invalid name '" + item + "' in directory " + path);
        const std::string child = JoinPath(*this, path, item);
        const std::string childLocal = (fs::path(local) / item).string();
        if (std::find(outside.begin(), outside.end(), item) != outside.end()) {
            WarnOutsideLayout(child);
        } else if (IsExistNoThrow(child)) {
            if (fs::exists(childLocal))
                logMessage(LevelDebug, "Local file '%1%' already exist", childLocal);
            else
                DownloadTo(child, childLocal);
        } else if (IsDirExist(child)) {
            if (LayoutHoldsDir(child))
                CopyTree(child, std::vector<std::string>(), childLocal, entered, depth + 1);
            else
                WarnOutsideLayout(child);
        } else {
            ThrowMissing(child);
        }
    }
}

std::string tRepositoryFtp::GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                             const std::string& dir)
{
    if (IsExistNoThrow(path))
        return GetLocalFile(path, dir);
    if (!IsDirExist(path))
        ThrowMissing(path);
    const std::string local = LocalCopyPath(dir, path);
    size_t entered = 0;
    CopyTree(path, names, local, entered);
    return local;
}

void tRepositoryFtp::HangUp()
{
    if (!connection)
        return;
    logMessage(LevelDebug, "Transport: close the connections to %1%", MaskStorageString(root));
    // Ends a streamed upload still open, as any other operation would.
    UploadEnded();
    std::unique_ptr<tFtpConnection> fresh(new tFtpConnection(passive, timeout));
    delete connection;
    connection = fresh.release();
}

time_t tRepositoryFtp::ModificationTime(const std::string& path)
{
    logMessage(LevelDebug, "Transport: get modification time of '%1%'", path);
    try {
        Connect(path);
        const int64_t time = connection->GetFileTime();
        return time > 0 ? static_cast<time_t>(time) : 0;
    } catch (const CurlException& e) {
        // No such file, or a directory on the way that cannot be entered.
        if (e.IsRemoteFileNotFound() || e.GetCode() == CURLE_REMOTE_ACCESS_DENIED)
            return 0;
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to get modification time: ");
    }
}

xrbrepo_int64_t tRepositoryFtp::GetFileSize(const std::string& path)
{
    logMessage(LevelDebug, "Transport: get file size of '%1%'", path);
    const fs::path p(path);
    const std::string name = p.filename().string();
    const std::string dirUrl = GetFullPath(p.parent_path().string());
    if (!cutShortDirs.count(dirUrl)) {
        std::list<FileInfo> entries;
        try {
            ListDirEx(p.parent_path().string(), entries, true);
            for (const FileInfo& entry : entries) {
                if (entry.name == name)
                    return entry.size;
            }
            throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
        } catch (const TransportException& e) {
            if (e.kind == NotFound || !LastListingCutShort())
                throw;
            cutShortDirs.insert(dirUrl);
        }
    }
    // The directory holds more than the server lists: the file is asked
    // about by its name.
    try {
        Connect(path);
        return connection->GetFileSize();
    } catch (const CurlException& e) {
        throw XRB_TRANSPORT_ERROR_FROM_CURL(e, "unable to get file size: ");
    }
}

} // namespace orlax
