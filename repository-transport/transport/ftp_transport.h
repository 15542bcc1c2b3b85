// The transport for a repository in a directory of an FTP or FTPS server.
//
// One tFtpConnection is pointed at the full URL of each operation's target;
// its CurlExceptions become TransportExceptions whose kind follows the
// libcurl code.  Local copies of stored files are made in a private working
// directory under their repository path; a process-wide cache keeps
// directory listings per server, account and directory, and an operation of
// this process that changes a directory drops that directory's listing.
#pragma once

#include "repository-transport/transport/transport.h"

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orlax {

class tRepositoryFtp : public tRepositoryTransport {
public:
    // url with at most one trailing '/' or '\' removed becomes the root.
    explicit tRepositoryFtp(const std::string& url);
    ~tRepositoryFtp() override;
    tRepositoryFtp(const tRepositoryFtp&) = delete;
    tRepositoryFtp& operator=(const tRepositoryFtp&) = delete;

    using tRepositoryTransport::PutFile;

    // Starts libcurl and creates the connection; every other operation
    // comes after it.
    void InitCredentials(const std::string& user, const std::string& password, bool passive,
                         unsigned long timeout) override;

    // The streamed transfer; a broken one raises a CurlException from
    // ReadFile, WriteFile or CloseFile rather than ending short.
    bool OpenFile(const std::string& path, bool write, uint64_t offset) override;
    size_t ReadFile(void* buffer, size_t length) override;
    size_t WriteFile(void* data, size_t length) override;
    void CloseFile() override;

    irepostream* GetFile(const std::string& path) override;
    irepostream* GetFile(const std::string& path, xrbrepo_int64_t offset) override;
    irepostream* GetFileImpl(const std::string& path, xrbrepo_int64_t offset);
    // Received bytes go straight to fd, with no local copy in between.
    void AppendTo(const std::string& path, int fd) override;
    orepostream* PutFile(const std::string& path) override;
    void PutFile(const std::string& localSource, const std::string& path) override;

    void Delete(const std::string& path) override;
    void Rename(const std::string& from, const std::string& to) override;
    void CreateDir(const std::string& path) override;
    void CreateNewDir(const std::string& path) override;
    void DeleteDir(const std::string& path) override;
    bool DeleteDirIfEmpty(const std::string& path) override;

    void ListDir(const std::string& path, std::vector<std::string>& names) override;
    void ListDir(const std::string& path, std::list<FileBaseInfo>& entries) override;
    void ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool useCache) override;
    bool ListDirAsFarAsShown(const std::string& path, std::list<FileBaseInfo>& entries) override;
    bool LastListingCutShort() const override;

    bool IsExistNoThrow(const std::string& path) override;
    bool IsExist(const std::string& path) override;
    bool IsDirExist(const std::string& path) override;

    const std::string& GetLocalWorkDir() override;
    void SetLocalWorkDir(const std::string& dir) override;
    // Uploads the working directory's tree under path (symbolic links and
    // other non-regular files are not sent) and removes what was sent.  A
    // path that passes through a symbolic link is refused (LocalError).
    void ReceiveDir(const std::string& path) override;

    // Copies are made at dir joined with the repository path, written under
    // a temporary name first, so an existing copy is always complete.
    std::string GetLocalFile(const std::string& path) override;
    std::string GetLocalFile(const std::string& path, const std::string& dir) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& dir) override;

    xrbrepo_int64_t GetFileSize(const std::string& path) override;
    // MDTM on the connection of the other requests.
    time_t ModificationTime(const std::string& path) override;
    // The connection is made anew: the logged-in control connection closes.
    void HangUp() override;
    std::string GetSeparator() const override { return "/"; }

    // Empties the process-wide listing cache.
    static void ClearListingCache();

    // A recursive copy (GetLocalDirFiles) or removal (DeleteDir) enters at
    // most treeDirLimit directories, the top one included: a server that
    // lists more (or ever more) ends it with a TransportException of kind
    // OtherError that names the bound.  The trees walked are a dump's
    // metadata directory and the like, a few directories each.
    static const size_t kMaxTreeDirs = 1000;
    size_t treeDirLimit = kMaxTreeDirs;
    // All the walks of one repository (of one command: a cache sync copies
    // one tree per dump it mirrors) enter at most treeDirTotalLimit
    // directories in all; past it they end the same way.
    static const size_t kMaxTreeDirsInAll = 10000;
    size_t treeDirTotalLimit = kMaxTreeDirsInAll;

private:
    void Connect(const std::string& path);
    // ListDir; with truncated, a listing the server cut short is handed
    // over as far as it went, and truncated set.
    void ListBaseEntries(const std::string& path, std::list<FileBaseInfo>& entries, bool* truncated);
    void ConnectDir(const std::string& path);
    void ConnectUrl(const std::string& fullUrl);
    // Drops the listings that may show the file of a streamed upload once
    // that upload has ended.
    void UploadEnded();
    void DeleteRemoteFile(const std::string& path);
    // depth counts the directories above path that the walk came through,
    // entered the directories the whole walk entered so far.  False when
    // an entry was left alone, and with it the directories holding it.
    bool DeleteDirTree(const std::string& path, size_t& entered, unsigned depth = 0);
    void ReceiveDirEntries(const std::string& base, const std::string& path);
    void DownloadTo(const std::string& path, const std::string& local);
    void CopyTree(const std::string& path, const std::vector<std::string>& names, const std::string& local,
                  size_t& entered, unsigned depth = 0);
    // Counts one more directory entered by a walk; past treeDirLimit, or
    // treeDirTotalLimit over all walks, raises.
    void EnterTreeDir(const std::string& path, size_t& entered);
    size_t treeDirsEnteredInAll = 0;
    [[noreturn]] void ThrowMissing(const std::string& path);
    // Raises the failure of a listing of path.  A 550 to entering a
    // directory reads "no such directory" and "permission denied" alike:
    // when the parent lists the name, the directory is there and the
    // refusal is AccessDenied with no libcurl code (never read as absent);
    // otherwise the failure stays as libcurl gave it.  A transport failure
    // of the parent's listing is raised in its place.
    [[noreturn]] void ThrowListingFailure(const std::string& path, const CurlException& e);
    // Whether the directory above path (on the server, also above the
    // root) lists its name; false when that cannot be told.
    bool ListedInParent(const std::string& path);
    // Drops the cached listings of every directory above path (and of path
    // and below it when withTree).
    void ForgetListings(const std::string& path, bool withTree);

    std::string user;
    std::string password;
    bool passive = true;
    unsigned long timeout = 0;
    std::unique_ptr<std::string> localWorkDir;
    // Directories whose listing the server cut short: their files' sizes
    // are asked for by name.
    std::set<std::string> cutShortDirs;
    // Full URL of the streamed upload while one may be open.
    std::string uploadUrl;
};

} // namespace orlax
