// The transport of a repository that is a directory of the local file system.
// Stored files are local already, so local copies are the files themselves
// and the local working directory is the root.
#pragma once

#include "commons/fs_utils.h"
#include "repository-transport/transport/transport.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace orlax {

class tBeneathRoot;

// A binary input file stream on a local path, or on a file the transport
// holds open (an invalid descriptor: a file that could not be opened, so
// Open() fails); opens nothing until Open().
class tLocalInStream : public irepostream {
public:
    explicit tLocalInStream(const std::string& path) : path(path) {}
    explicit tLocalInStream(UniqueFd held);

    void Close() override;
    void Open() override;
    bool IsOpen() override;

private:
    UniqueFd held;
    std::string path;
};

// A binary output file stream on a local path or on a held file (as
// above), truncated by Open().
class tLocalOutStream : public orepostream {
public:
    explicit tLocalOutStream(const std::string& path) : path(path) {}
    explicit tLocalOutStream(UniqueFd held);

    void Close() override;
    void Open() override;
    bool IsOpen() override;

private:
    UniqueFd held;
    std::string path;
};

// Every file below the root is reached from the root's descriptor
// (commons/beneath_root.h).  Links already in the tree are the
// administrator's layout (a group or object directory moved to another disk)
// and are followed for reading and writing, as listings and existence tests
// report what they lead to; a removal removes a link itself, never what it
// leads to, and no file is created through a dangling link.
class tRepositoryLocal : public tRepositoryTransport {
public:
    // directory with at most one trailing '/' or '\' removed becomes the root.
    explicit tRepositoryLocal(const std::string& directory);
    ~tRepositoryLocal() override;
    tRepositoryLocal(const tRepositoryLocal&) = delete;
    tRepositoryLocal& operator=(const tRepositoryLocal&) = delete;

    using tRepositoryTransport::PutFile;

    void InitCredentials(const std::string& user, const std::string& password, bool passive,
                         unsigned long timeout) override;

    // A download starts at offset and is refused (false) when offset lies
    // past the end; an upload is refused for any offset but 0, since it
    // replaces the file.
    bool OpenFile(const std::string& path, bool write, uint64_t offset) override;
    size_t ReadFile(void* buffer, size_t length) override;
    size_t WriteFile(void* data, size_t length) override;
    void CloseFile() override;

    irepostream* GetFile(const std::string& path) override;
    irepostream* GetFile(const std::string& path, xrbrepo_int64_t offset) override;
    orepostream* PutFile(const std::string& path) override;
    void PutFile(const std::string& localSource, const std::string& path) override;

    void Delete(const std::string& path) override;
    void CreateDir(const std::string& path) override;
    void CreateNewDir(const std::string& path) override;
    void DeleteDir(const std::string& path) override;
    bool DeleteDirIfEmpty(const std::string& path) override;

    void ListDir(const std::string& path, std::vector<std::string>& names) override;
    void ListDir(const std::string& path, std::list<FileBaseInfo>& entries) override;
    void ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool useCache) override;

    bool IsExistNoThrow(const std::string& path) override;
    bool IsExist(const std::string& path) override;
    bool IsDirExist(const std::string& path) override;

    const std::string& GetLocalWorkDir() override;
    void ReceiveDir(const std::string& path) override;

    std::string GetLocalFile(const std::string& path) override;
    std::string GetLocalFile(const std::string& path, const std::string& dir) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& dir) override;

    xrbrepo_int64_t GetFileSize(const std::string& path) override;
    // A link at path is taken for what it leads to, as in the listings.
    time_t ModificationTime(const std::string& path) override;
    std::string GetSeparator() const override;

    // The whole of the small file path (an item of the metadata store)
    // into text, opened without blocking and read only when it is a regular
    // file: one open and the reads, where a stream walks to the file three
    // times.  NotFound when nothing but a directory is there (as GetFile);
    // false when it cannot be opened or read or is no regular file, and
    // when it holds more than limit bytes (then with *tooLarge set).  With
    // keepHead a larger file gives its first limit bytes instead (true,
    // *tooLarge set); without followLast a symbolic link at path is no
    // regular file (false).
    bool ReadWholeFile(const std::string& path, std::string& text, std::size_t limit = SIZE_MAX,
                       bool* tooLarge = nullptr, bool followLast = true, bool keepHead = false);

    // GetFile's work: a stream on the file positioned at offset.
    irepostream* GetFileImpl(const std::string& path, xrbrepo_int64_t offset);

    // A path of this repository for a file to be written whole beside path
    // and renamed over it: "repo_transport_tmp_<process mark>_<12
    // hexadecimal digits>" in path's directory.  The first name given in a
    // directory removes there first what writes killed before their rename
    // left: the regular files with such names of processes that are gone
    // (commons/temp_files.h).  Directories (an import's run directory),
    // links and the files of running processes stay.
    std::string TemporaryBeside(const std::string& path);

    // Renames from to to, both paths of this repository; an entry at to is
    // replaced.  LocalError "Unable to rename " + from + ": " + the reason.
    void Rename(const std::string& from, const std::string& to) override;

    // The root directory's descriptor, from which every path below it is
    // walked: opened at the first call that needs it and kept for the
    // transport's life (until the root itself is deleted through it).  A
    // root that cannot be opened raises BeneathRootError each time.
    const tBeneathRoot& RootDir();

private:
    std::unique_ptr<tBeneathRoot> rootDir;
    // The directories TemporaryBeside has cleared (paths beneath the root).
    std::set<std::string> clearedDirs;
    std::mutex clearedGuard;

    // The open streamed transfer; null when none.
    FILE* file = nullptr;
    // The errno of its first failed write (0: none), which the close reports.
    int writeError = 0;
};

} // namespace orlax
