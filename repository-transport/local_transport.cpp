/*
 * Serves a repository that lies in a directory of this host: repository paths are turned into
 * local ones by GetFullPath, and the work is done with stdio, Boost.Filesystem and direct
 * directory reads. Data moves in two independent ways. OpenFile, ReadFile, WriteFile and CloseFile
 * share one FILE pointer, so they must be called in that order and carry one transfer at a time.
 * GetFile and the stream form of PutFile instead hand out stream objects that leave that shared
 * state alone. Failures mostly surface as transport errors marked NotFound or LocalError, but
 * OpenFile answers false and GetFileSize answers 0.
 */
#include "repository-transport/local_transport.h"

#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/temp_files.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <memory>
#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace orlax {

// ---- streams ----------------------------------------------------------------

// std open clears the state when it succeeds and sets the failbit when it
// fails; std close sets the failbit when nothing was open.  That is the
// contract of Open and Close.

void tLocalInStream::Open() { open(path, std::ios::in | std::ios::binary); }

void tLocalInStream::Close() { close(); }

bool tLocalInStream::IsOpen() { return is_open(); }

// An existing file loses its contents at this point, before the first byte is written.
void tLocalOutStream::Open() { open(path, std::ios::out | std::ios::binary | std::ios::trunc); }

void tLocalOutStream::Close() { close(); }

bool tLocalOutStream::IsOpen() { return is_open(); }

// ---- transport --------------------------------------------------------------

tRepositoryLocal::tRepositoryLocal(const std::string& directory) : tRepositoryTransport(directory) {}

// Destructors are noexcept by default, so an exception leaving this one would terminate the
// program. A failed final write is therefore only logged here; a caller that must know whether an
// upload is complete has to call CloseFile itself.
tRepositoryLocal::~tRepositoryLocal()
{
    try {
        CloseFile();
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Transport: %1%", std::string(e.what()));
    }
}

// Files are reached with the rights of the running process, so nothing is kept: the user name is
// logged and the other arguments are ignored.
void tRepositoryLocal::InitCredentials(const std::string& user, const std::string&, bool, unsigned long)
{
    logMessage(LevelDebug, "Transport: Init credentials for user '%1%'", user);
}

// Returns false when the file cannot be opened or positioned, yet it can still throw, because
// closing the previous transfer may report that its last bytes were lost. With a file of 60 bytes,
// a read at offset 60 succeeds and the first ReadFile returns 0, while offset 61 gives false.
bool tRepositoryLocal::OpenFile(const std::string& path, bool write, uint64_t offset)
{
    // One transfer per transport: a new one ends the one still open.
    CloseFile();
    const std::string full = GetFullPath(path);
    if (write) {
        // An upload replaces the file; writing at an offset into a truncated
        // file would leave a hole where the caller expects its data.
        if (offset != 0)
            return false;
        file = fopen(full.c_str(), "wb");
        return file != nullptr;
    }
    // off_t is signed: a larger value would turn negative in the cast passed to fseeko below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    file = fopen(full.c_str(), "rb");
    if (!file)
        return false;
    // The size is compared explicitly because seeking past the end is no error for fseeko; reads
    // from there would simply look like the end of the file.
    if (offset != 0) {
        struct stat st;
        if (fstat(fileno(file), &st) != 0 || static_cast<uint64_t>(st.st_size) < offset ||
            fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            CloseFile();
            return false;
        }
    }
    return true;
}

// A count below length means that the end was reached, and 0 that nothing was left; read errors
// come out as exceptions, so callers can loop until a short count.
size_t tRepositoryLocal::ReadFile(void* buffer, size_t length)
{
    if (!file)
        throw XRB_TRANSPORT_ERROR(LocalError, "Attempt to read file, which was not open");
    const size_t count = fread(buffer, 1, length, file);
    // A failed read must not look like the end of the file.
    if (count < length && ferror(file))
        throw XRB_TRANSPORT_ERROR(LocalError, std::string("Unable to read file: ") + strerror(errno));
    return count;
}

// A full count means only that stdio took the bytes, some of which may still sit in its buffer.
// The upload is known to have succeeded once CloseFile returns without throwing.
size_t tRepositoryLocal::WriteFile(void* data, size_t length)
{
    if (!file)
        throw XRB_TRANSPORT_ERROR(LocalError, "Attempt to write file, which was not open");
    const size_t written = fwrite(data, 1, length, file);
    // Once the stream has failed (a full disk, say), bytes it still takes
    // into its buffer never reach the file: nothing counts as written.
    return ferror(file) ? 0 : written;
}

void tRepositoryLocal::CloseFile()
{
    if (file) {
        FILE* closing = file;
        // Cleared before fclose, which invalidates the FILE even when it fails: after a throw
        // below, a second CloseFile, such as the destructor's, finds nothing to close instead of
        // closing it twice.
        file = nullptr;
        // The last buffered bytes are written here: a file whose end could
        // not be written must not pass for a complete one.
        const bool failed = ferror(closing) != 0;
        // fclose stands first in the condition so that it runs even when the stream had failed
        // before. In that case errno no longer tells about the earlier failure, and EIO is
        // reported in its place.
        if (fclose(closing) != 0 || failed)
            throw XRB_TRANSPORT_ERROR(LocalError, std::string("Unable to write file: ") +
                                                      strerror(failed ? EIO : errno));
    }
}

irepostream* tRepositoryLocal::GetFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    return GetFileImpl(path, 0);
}

irepostream* tRepositoryLocal::GetFile(const std::string& path, xrbrepo_int64_t offset)
{
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    return GetFileImpl(path, offset);
}

// Hands a new stream to the caller, who owns it. Existence is tested first so that a missing file,
// or a path naming a directory, is reported as NotFound and other trouble as a different error.
// Nothing here raises an error when Open fails, so the caller should ask IsOpen. For a file of 10
// bytes, offset 10 gives a stream at its end, while 11 or -1 raises an error.
irepostream* tRepositoryLocal::GetFileImpl(const std::string& path, xrbrepo_int64_t offset)
{
    const std::string prefix = "unable to read file " + path + ": ";
    const std::string full = GetFullPath(path);
    bool exists;
    try {
        // A status that cannot be determined, for instance for lack of permission, throws and must
        // not be mistaken for a missing file.
        exists = IsExist(path);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, prefix + e.what());
    }
    if (!exists)
        throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
    try {
        std::unique_ptr<tLocalInStream> stream(new tLocalInStream(full));
        stream->Open();
        if (offset != 0 && stream->IsOpen()) {
            // Only a position inside the file (or at its end) is honoured;
            // anything else would read from the wrong place.
            if (offset < 0 || offset > static_cast<xrbrepo_int64_t>(fs::file_size(full)))
                throw std::out_of_range("offset " + std::to_string(offset) + " lies outside the file");
            stream->seekg(offset, std::ios::beg);
            if (stream->fail())
                throw std::runtime_error("cannot seek to offset " + std::to_string(offset));
        }
        return stream.release();
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR(prefix, "", nullptr);
    }
}

// The stream writes straight into the target, which is truncated at once, so a partly written file
// is visible under its final name; the overload taking a local source avoids this. The caller owns
// the stream.
orepostream* tRepositoryLocal::PutFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Put file %1%", path);
    const std::string full = GetFullPath(path);
    CreateParentDirs(*this, path);
    try {
        std::unique_ptr<tLocalOutStream> stream(new tLocalOutStream(full));
        stream->Open();
        return stream.release();
    } catch (...) {
        XRB_RETHROW_AS_TRANSPORT_ERROR("unable to write file " + path + ": ", "", nullptr);
    }
}

void tRepositoryLocal::PutFile(const std::string& localSource, const std::string& path)
{
    const std::string full = GetFullPath(path);
    logMessage(LevelVerbose, "Transport: Put file from %1% to %2%", localSource, full);
    CreateParentDirs(*this, path);
    // Copy under a temporary name beside the target and rename it into
    // place, so a copy that fails half-way never leaves a file that looks
    // complete (nor damages the one it was to replace).
    fs::path temp;
    try {
        const fs::path target(full);
        // The temporary file shares the target's directory because a rename cannot cross
        // filesystems. Each percent sign becomes a random hexadecimal digit, so simultaneous
        // uploads get different names.
        temp = target.parent_path() / fs::unique_path(std::string(kRepoTransportTmpPrefix) + "%%%%%%%%%%%%");
        copyFileContents(localSource, temp.string());
        fs::rename(temp, target);
    } catch (const std::exception& e) {
        // Removal takes an error code so that a failed cleanup cannot replace the error being
        // reported. The name is still empty if building it was what failed.
        boost::system::error_code ignored;
        if (!temp.empty())
            fs::remove(temp, ignored);
        throw XRB_TRANSPORT_ERROR(LocalError,
                                  "unable to put local file " + localSource + " to " + full + ": " + e.what());
    }
}

// A file that does not exist counts as deleted, since fs::remove reports that by its return value
// and not by throwing.
void tRepositoryLocal::Delete(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete file %1%", path);
    const std::string full = GetFullPath(path);
    try {
        fs::remove(full);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete file " + path + ": " + e.what());
    }
}

// Makes one level only: a missing parent is an error, while a directory that is already there is
// not.
void tRepositoryLocal::CreateDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Create dir %1%", path);
    const std::string full = GetFullPath(path);
    try {
        fs::create_directory(full);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to create dir " + path + ": " + e.what());
    }
}

// Removes the whole tree, and a path that does not exist is no error. If it fails midway, what was
// already removed stays removed.
void tRepositoryLocal::DeleteDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete dir %1%", path);
    const std::string full = GetFullPath(path);
    try {
        fs::remove_all(full);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete dir " + path + ": " + e.what());
    }
}

// Appends to names without clearing it, files and directories alike, in no particular order. When
// the listing fails partway, the names read so far remain in the vector.
void tRepositoryLocal::ListDir(const std::string& path, std::vector<std::string>& names)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    const std::string full = GetFullPath(path);
    try {
        for (fs::directory_iterator it(full), end; it != end; ++it) {
            try {
                names.push_back(it->path().filename().string());
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(NotFound, std::string("Unable to get directory listing: ") + e.what());
    }
}

void tRepositoryLocal::ListDir(const std::string& path, std::list<FileBaseInfo>& entries)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    const std::string full = GetFullPath(path);
    // Wraps the error code in a filesystem_error so that the message carries the path and the
    // system's text, as in the overload above.
    auto failed = [&](const char* what, int error) {
        const fs::filesystem_error e(what, fs::path(full),
                                     boost::system::error_code(error, boost::system::system_category()));
        return XRB_TRANSPORT_ERROR(NotFound, std::string("Unable to get directory listing: ") + e.what());
    };
    // The directory read tells each entry's type on the usual filesystems:
    // a status call is made only where it does not, and for a link, which
    // counts as a directory when it leads to one.  A dump directory holds
    // thousands of files and is listed several times per command.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(full.c_str()), &closedir);
    if (!dir)
        throw failed("Unable to open directory", errno);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset on every turn because the status call below may leave it set: a dangling link
        // would otherwise make a normal end look like a failure.
        errno = 0;
        const struct dirent* entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                throw failed("Unable to read directory", errno);
            return;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // The zero flag makes the call follow links. A link to a directory is listed as a
            // directory, a dangling one fails with ENOENT and is listed as a file, and one in a
            // loop is left out.
            struct stat st;
            if (fstatat(dirfd(dir.get()), name, &st, 0) == 0)
                isDir = S_ISDIR(st.st_mode);
            else if (errno != ENOENT && errno != ENOTDIR)
                continue; // its kind cannot be told: left out
        }
        entries.emplace_back(name, isDir);
    }
}

// Unlike ListDir, this needs the time and size of each entry, and one whose attributes cannot be
// read, such as a dangling link or a file just removed, is logged and left out. The path given
// back is relative to the repository: name "c" in "a/b" becomes "a/b/c".
void tRepositoryLocal::ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool)
{
    logMessage(LevelDebug, "Transport: List extended dir %1%", path);
    const std::string full = GetFullPath(path);
    try {
        for (fs::directory_iterator it(full), end; it != end; ++it) {
            try {
                FileInfo info;
                info.name = it->path().filename().string();
                info.isDir = fs::is_directory(it->status());
                info.path = (fs::path(path) / info.name).string();
                try {
                    info.date.SetCreationDate(fs::last_write_time(it->path()));
                    // file_size raises an error for a directory, which would drop it from the
                    // listing.
                    info.size = info.isDir ? 0 : static_cast<int64_t>(fs::file_size(it->path()));
                } catch (const std::exception& e) {
                    logMessage(LevelDebug, "Unable to get file attributes: %1%", e.what());
                    continue;
                }
                entries.push_back(info);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, std::string("Unable to get directory listing: ") + e.what());
    }
}

// Folds a failed status check into "not there", so use IsExist where the difference matters.
bool tRepositoryLocal::IsExistNoThrow(const std::string& path)
{
    try {
        return IsExist(path);
    } catch (...) {
        return false;
    }
}

// Links are followed: one to a file exists, a dangling one does not. Directories answer false here
// and belong to IsDirExist.
bool tRepositoryLocal::IsExist(const std::string& path)
{
    const fs::file_status status = fs::status(GetFullPath(path));
    return fs::exists(status) && !fs::is_directory(status);
}

bool tRepositoryLocal::IsDirExist(const std::string& path)
{
    return fs::is_directory(fs::status(GetFullPath(path)));
}

const std::string& tRepositoryLocal::GetLocalWorkDir() { return root; }

// Nothing has to be fetched, as the files are already local.
void tRepositoryLocal::ReceiveDir(const std::string&) {}

// Returns the path of the repository's own file, not of a copy, so a caller that changes or
// deletes it changes the repository.
std::string tRepositoryLocal::GetLocalFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: get local file '%1%'", path);
    const std::string full = GetFullPath(path);
    if (!IsExistNoThrow(path))
        throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
    return full;
}

std::string tRepositoryLocal::GetLocalFile(const std::string& path, const std::string&)
{
    return GetLocalFile(path);
}

// Returns the path itself, be it a file or a directory. The listed names are not looked at, so
// their presence is not checked.
std::string tRepositoryLocal::GetLocalDirFiles(const std::string& path, const std::vector<std::string>&)
{
    const std::string full = GetFullPath(path);
    if (IsExistNoThrow(path) || IsDirExist(path))
        return full;
    throw XRB_TRANSPORT_ERROR(NotFound, "File or dir " + path + " not exists");
}

std::string tRepositoryLocal::GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                               const std::string&)
{
    return GetLocalDirFiles(path, names);
}

// A result of 0 may mean an empty file, but also a missing one or a directory, since errors are
// only logged.
xrbrepo_int64_t tRepositoryLocal::GetFileSize(const std::string& path)
{
    logMessage(LevelDebug, "Transport: get file size of '%1%'", path);
    try {
        return static_cast<xrbrepo_int64_t>(fs::file_size(GetFullPath(path)));
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, std::string("Error: ") + e.what());
        return 0;
    }
}

std::string tRepositoryLocal::GetSeparator() const { return "/"; }

} // namespace orlax
