// The one storage interface of a repository: every byte of a stored file
// passes through a tRepositoryTransport, rooted at a local directory or at a
// directory of an FTP server.
//
// Paths handed to a transport are relative to its root, use '/' as separator
// (leading '/' and '\' are ignored) and never leave the root: a path with a
// ".." component is refused with a TransportException of kind LocalError.
#pragma once

#include "commons/exceptions.h"
#include "commons/file_info.h"

#include <boost/current_function.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <istream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

namespace orlax {

class tFtpConnection;

typedef int64_t xrbrepo_int64_t;

// Kinds of TransportException; the front end turns them into exit codes and
// the repository treats NotFound as "absent".
enum TransportErrorKind {
    LocalError = 0,      // local file-system or stream failure, and everything unclassified
    NotFound = 1,        // file or directory does not exist (libcurl 78)
    AccessDenied = 2,    // remote access or login denied (libcurl 9, 67)
    FtpReplyError = 3,   // data-port connect failed or odd password reply (libcurl 10, 11)
    AcceptTimeout = 4,   // active-mode data connection not made in time (libcurl 12)
    HostNotResolved = 5, // host, or host of a passive reply, not resolvable (libcurl 6, 15)
    ConnectFailed = 6,   // no connection to the server (libcurl 7, 16)
    OtherError = 7       // any other libcurl failure, and the FTP layer's own (code 0)
};

// Streams handed out by a transport; the caller owns and deletes them.
// Opening failures are not exceptions: Open and Close set the failbit, and a
// transport may hand out a stream whose opening failed, so callers test
// IsOpen() first, and call Close() on an output stream before deleting it
// (the FTP upload happens there).
class irepostream : public std::ifstream {
public:
    ~irepostream() override = default;
    virtual void Close() = 0;
    virtual void Open() = 0;
    virtual bool IsOpen() = 0;
};

class orepostream : public std::ofstream {
public:
    ~orepostream() override = default;
    virtual void Close() = 0;
    virtual void Open() = 0;
    virtual bool IsOpen() = 0;
};

class tRepositoryTransport {
public:
    virtual ~tRepositoryTransport() = default;

    // Storage account, FTP passive flag and FTP time-out in seconds (0: the
    // connection's default).  Called once, right after the factory; a local
    // transport works without it.
    virtual void InitCredentials(const std::string& user, const std::string& password, bool passive,
                                 unsigned long timeout) = 0;

    // The one streamed transfer of a transport: OpenFile, any number of
    // ReadFile or WriteFile, CloseFile.  A download starts at offset; an
    // upload creates or replaces the file.  Returns whether it could begin.
    // Opening again first ends a transfer still open.  On FTP any other
    // operation ends an open transfer, so finish it before calling anything.
    virtual bool OpenFile(const std::string& path, bool write, uint64_t offset) = 0;
    // Up to length bytes of the download; 0 at the end.
    virtual size_t ReadFile(void* buffer, size_t length) = 0;
    // Writes length bytes to the upload; returns the count written.
    virtual size_t WriteFile(void* data, size_t length) = 0;
    // Ends the transfer; nothing when none is open.
    virtual void CloseFile() = 0;

    // A stream reading the stored file from its beginning / from offset (the
    // first byte read is the file's byte at offset).
    virtual irepostream* GetFile(const std::string& path) = 0;
    virtual irepostream* GetFile(const std::string& path, xrbrepo_int64_t offset) = 0;
    // Appends the whole stored file to the local file open for writing at
    // fd.  Raises as GetFile does when the stored file cannot be read, and
    // OutputStreamException when fd cannot be written; what was appended
    // before a failure stays for the caller to remove.
    virtual void AppendTo(const std::string& path, int fd);
    // A stream replacing the stored file; stored on Close() at the latest.
    virtual orepostream* PutFile(const std::string& path) = 0;
    // Stores a copy of a local file, creating missing parent directories.
    virtual void PutFile(const std::string& localSource, const std::string& path) = 0;
    // Stores the whole input through PutFile(path), in blocks of 10240 bytes;
    // every failure becomes tRepositoryTransport::StreamError.
    virtual void PutFile(std::istream& input, const std::string& path);

    // Deletes one file.
    virtual void Delete(const std::string& path) = 0;
    // Renames the file from to to, both paths of this repository in one
    // directory; a file at to is replaced.
    virtual void Rename(const std::string& from, const std::string& to) = 0;
    // Creates one directory; an existing directory is no error.
    virtual void CreateDir(const std::string& path) = 0;
    // Creates the one directory path, as the storage's own answer says it
    // made it: anything already there by that name (a directory, a file, a
    // link) or a refusal raises, so the caller owns what this returns from.
    virtual void CreateNewDir(const std::string& path) = 0;
    // Creates every leading directory of path, then path.
    virtual void CreateDirRecursive(const std::string& path);
    // Removes the directory with everything in it.
    virtual void DeleteDir(const std::string& path) = 0;
    // Removes the directory only if it is empty, in the one step the storage
    // refuses for a directory that is not; false when it stays (not empty,
    // missing or refused).  Nothing another writer puts in meanwhile goes.
    virtual bool DeleteDirIfEmpty(const std::string& path) = 0;

    // Append the directory's entries (without "." and "..").
    virtual void ListDir(const std::string& path, std::vector<std::string>& names) = 0;
    virtual void ListDir(const std::string& path, std::list<FileBaseInfo>& entries) = 0;
    // The names as far as the storage lists them, for a caller that takes a
    // listing as a hint and meets a name it missed when it uses the name:
    // false when the server cut the listing short (pure-ftpd stops at 10,000
    // entries), and then names holds what it sent.  ListDir fails instead.
    virtual bool ListDirAsFarAsShown(const std::string& path, std::list<FileBaseInfo>& entries);
    // Whether the last listing failed only because the server cut it short;
    // never for a local directory.
    virtual bool LastListingCutShort() const { return false; }
    // With useCache the FTP transport may replace the list's content by its
    // cached listing; the local transport ignores the flag.
    virtual void ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool useCache) = 0;

    // IsExist with every exception turned into false.
    virtual bool IsExistNoThrow(const std::string& path) = 0;
    // Whether path names an existing file (locally: anything but a directory).
    virtual bool IsExist(const std::string& path) = 0;
    virtual bool IsDirExist(const std::string& path) = 0;

    // Local directory where local copies are made: the root for the local
    // transport, a private temporary directory for FTP.
    virtual const std::string& GetLocalWorkDir() = 0;
    // The FTP transport replaces its working directory; the base does nothing.
    virtual void SetLocalWorkDir(const std::string& dir);
    // Moves the tree under the working directory joined with path into the
    // repository under path (nothing locally).
    virtual void ReceiveDir(const std::string& path) = 0;

    // Path of a local file holding the stored file's content (locally: the
    // stored file itself; dir is where the FTP copy is made).
    virtual std::string GetLocalFile(const std::string& path) = 0;
    virtual std::string GetLocalFile(const std::string& path, const std::string& dir) = 0;
    // Local file or directory holding the stored file, or the stored
    // directory restricted to names (all entries when names is empty).
    virtual std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names) = 0;
    virtual std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                         const std::string& dir) = 0;

    // Size of the stored file in bytes.  The local transport never raises
    // here (it logs the error and returns 0); FTP raises NotFound for a file
    // it does not list.
    virtual xrbrepo_int64_t GetFileSize(const std::string& path) = 0;
    // Last modification of the stored file, in seconds since the epoch, to
    // the second (FTP: the server's MDTM).  0 when there is no such file or
    // the storage cannot tell (a server that refuses MDTM); a failure to
    // reach the storage raises.  One request per call, no listing.
    virtual time_t ModificationTime(const std::string& path) = 0;
    // Ends the connections the transport keeps open between requests, so
    // that another transport may connect to a server that lets an address
    // hold one connection only; the next request connects again.  Nothing
    // for a local directory.
    virtual void HangUp() {}
    // Whether the storage refused this run the removal of a file that was
    // there (an account that may write but not delete), as DeleteNoting
    // found: from then on the run writes nothing it would have to remove.
    bool RefusedDeletion() const { return refusedDeletion_; }
    void NoteRefusedDeletion() { refusedDeletion_ = true; }
    // Whether the storage refused this run to rename a file of its own
    // onto a name: from then on small files are written in place.
    bool RefusedRename() const { return refusedRename_; }
    void NoteRefusedRename() { refusedRename_ = true; }
    // "/" for both transports.
    virtual std::string GetSeparator() const = 0;
    virtual const std::string& GetRoot() const;

    // root + separator + path without its leading '/' and '\'.  Raises
    // LocalError for a path that would leave the root.
    std::string GetFullPath(const std::string& path) const;

    // Error tags of the transport's own plain exceptions.
    static const char* StreamError(bool name);
    static const char* PathIsAbsoluteError(bool name);

protected:
    // Stores root with at most one trailing '/' or '\' removed.
    explicit tRepositoryTransport(const std::string& root);

    std::string root;
    // The FTP transport's connection; owned and deleted by tRepositoryFtp.
    tFtpConnection* connection = nullptr;

private:
    bool refusedDeletion_ = false;
    bool refusedRename_ = false;
};

// Whether the relative path stays inside the root: false when any of its
// components (split at '/' and '\') is "..".
bool PathStaysInRoot(const std::string& path);
// Raises TransportException LocalError when PathStaysInRoot is false.  Every
// path or name that arrives from outside (a dump, an archive, a listing) goes
// through it before it is joined to a root or a local directory.
void CheckPathInRoot(const std::string& path);

// Joins parts with the transport's separator: trailing separators trimmed
// from the first part, both ends of the middle parts, the start of the last.
template <class Sequence>
std::string JoinPath(const tRepositoryTransport& transport, const Sequence& parts);
// The same for two parts, with no sequence made for them (a search joins a
// path per listed entry).
std::string JoinPath(const tRepositoryTransport& transport, const std::string& first, const std::string& last);

// The size of each write into a local file.  The page cache takes each
// write in a folio of about the write's size, and folios larger than 32 KiB
// do not come from the per-CPU lists of recently freed pages but from the
// free blocks of the whole system; on a virtual machine that hands those
// back to its host (free page reporting), the first touch of such a folio
// waits for the host.  Measured there, a 1 GiB download in 1 MiB writes
// spent 4-12 s in the kernel, in 256 KiB writes 2-9 s, in 32 KiB writes
// 1.1-2 s (curl's 8 KiB writes 1.5-2.3 s); 32 KiB writes still cost only
// some 32,000 system calls a gigabyte.
const size_t kLocalWriteSize = 32 * 1024;

// Creates every leading directory of path but not path itself.
void CreateParentDirs(tRepositoryTransport& transport, const std::string& path);

// Lists dir into entries (ListDirEx with the listing cache for FileInfo).  A
// directory that is not there lists as empty and gives false; any other
// failure raises, so that a listing that failed never reads as an empty
// directory.
bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::vector<std::string>& names);
bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::list<FileBaseInfo>& entries);
// ListDirAsFarAsShown for a directory that may be missing; whole becomes
// false when the server cut the listing short.
bool ListDirIfPresentAsFarAsShown(tRepositoryTransport& transport, const std::string& dir,
                                  std::list<FileBaseInfo>& entries, bool& whole);
// useCache as ListDirEx's.
bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::list<FileInfo>& entries,
                      bool useCache = true);

// transport.Delete(path); a failure while the file is still there (or
// where the storage cannot tell) is noted as a refused deletion
// (tRepositoryTransport::RefusedDeletion) and raised.
void DeleteNoting(tRepositoryTransport& transport, const std::string& path);
// The same, but a failure after which the file is not there any more
// (another run removed it meanwhile) is not raised: whether this call
// removed it.
bool DeleteNotingUnlessGone(tRepositoryTransport& transport, const std::string& path);

// The libcurl failure of the FTP layer; code 0 for the layer's own failures.
const char* CurlError(bool name);

class CurlException : public RepoExceptionBase<CurlException, &CurlError> {
public:
    CurlException(const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), code(0) {}
    CurlException(int code, const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line), code(code) {}

    int GetCode() const { return code; }

    bool IsAccessDenied() const { return code == 9 || code == 67; }
    bool IsHostNotResolved() const { return code == 6 || code == 15; }
    bool IsConnectFailed() const { return code == 7 || code == 16; }
    bool IsAcceptTimeout() const { return code == 12; }
    bool IsFtpReplyError() const { return code == 10 || code == 11; }
    bool IsRemoteFileNotFound() const { return code == 78; }

    int code;
};

// The TransportErrorKind of a libcurl failure.
int KindOfCurlException(const CurlException& e);

// Builds a TransportException of kind with text as its "%1%".  Transport
// errors name "./transport" as their source file.
TransportException MakeTransportError(int kind, const std::string& text, const std::string& function, int line);
// A libcurl failure converted by a transport operation: the CurlException is
// logged at level 4, and the result has its kind and prefix + its message.
TransportException MakeTransportErrorFromCurl(const CurlException& e, const std::string& prefix,
                                              const std::string& function, int line);
// Call only inside a catch block: raises the exception being handled as the
// TransportException of a failed operation.  A CurlException goes through
// MakeTransportErrorFromCurl; another exception of the family is logged at
// level 4, a standard one as logPrefix + its message, and either becomes
// LocalError prefix + its message.  Anything else becomes LocalError
// unknownText, or passes on unchanged when unknownText is null.
[[noreturn]] void RethrowAsTransportError(const std::string& prefix, const std::string& logPrefix,
                                          const char* unknownText, const std::string& function, int line);

} // namespace orlax

#define XRB_TRANSPORT_WHERE BOOST_CURRENT_FUNCTION, "./transport", __LINE__
//     throw XRB_TRANSPORT_ERROR(orlax::NotFound, "File '" + path + "' not found");
#define XRB_TRANSPORT_ERROR(kind, text) ::orlax::MakeTransportError((kind), (text), BOOST_CURRENT_FUNCTION, __LINE__)
#define XRB_TRANSPORT_ERROR_FROM_CURL(e, prefix) \
    ::orlax::MakeTransportErrorFromCurl((e), (prefix), BOOST_CURRENT_FUNCTION, __LINE__)
#define XRB_RETHROW_AS_TRANSPORT_ERROR(prefix, logPrefix, unknownText) \
    ::orlax::RethrowAsTransportError((prefix), (logPrefix), (unknownText), BOOST_CURRENT_FUNCTION, __LINE__)

namespace orlax {

namespace transport_detail {
bool IsSeparator(char c);
std::string TrimLeadingSeparators(const std::string& text);
std::string TrimTrailingSeparators(const std::string& text);
} // namespace transport_detail

template <class Sequence>
std::string JoinPath(const tRepositoryTransport& transport, const Sequence& parts)
{
    using namespace transport_detail;
    if (parts.empty())
        return std::string();
    auto it = parts.begin();
    if (parts.size() == 1)
        return *it;
    const std::string separator = transport.GetSeparator();
    std::string result = TrimTrailingSeparators(*it);
    const auto last = std::prev(parts.end());
    for (++it; it != parts.end(); ++it) {
        if (!result.empty())
            result += separator;
        std::string part = TrimLeadingSeparators(*it);
        if (it != last)
            part = TrimTrailingSeparators(part);
        result += part;
    }
    return result;
}

} // namespace orlax
