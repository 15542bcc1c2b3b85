#include "repository-transport/transport/local_transport.h"

#include "commons/beneath_root.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/temp_files.h"
#include "repository-transport/transport/path_component.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

// The path of an open descriptor for a stream to open: the file it holds,
// reached without walking any path again.  Empty for an invalid descriptor,
// so that opening fails.
std::string HeldPath(const UniqueFd& held)
{
    return held.get() < 0 ? std::string() : "/proc/self/fd/" + std::to_string(held.get());
}

// A repository path as the walk beneath the root takes it.
std::string Beneath(const std::string& path)
{
    CheckPathInRoot(path);
    return transport_detail::TrimLeadingSeparators(path);
}

// rel opened beneath the root for a stream; a file that would be created
// through a dangling link raises, and anything else that cannot be opened
// gives an invalid descriptor (a stream whose opening fails).
UniqueFd OpenForStream(const tBeneathRoot& root, const std::string& rel, int flags)
{
    try {
        return root.open(rel, flags, 0666);
    } catch (const BeneathRootError& e) {
        if (e.isLink())
            throw;
        return UniqueFd();
    }
}

} // namespace

// ---- streams ----------------------------------------------------------------

tLocalInStream::tLocalInStream(UniqueFd held) : held(std::move(held)), path(HeldPath(this->held)) {}

tLocalOutStream::tLocalOutStream(UniqueFd held) : held(std::move(held)), path(HeldPath(this->held)) {}

// std open clears the state when it succeeds and sets the failbit when it
// fails; std close sets the failbit when nothing was open.  That is the
// contract of Open and Close.

void tLocalInStream::Open() { open(path, std::ios::in | std::ios::binary); }

void tLocalInStream::Close() { close(); }

bool tLocalInStream::IsOpen() { return is_open(); }

void tLocalOutStream::Open() { open(path, std::ios::out | std::ios::binary | std::ios::trunc); }

void tLocalOutStream::Close() { close(); }

bool tLocalOutStream::IsOpen() { return is_open(); }

// ---- transport --------------------------------------------------------------

tRepositoryLocal::tRepositoryLocal(const std::string& directory) : tRepositoryTransport(directory) {}

const tBeneathRoot& tRepositoryLocal::RootDir()
{
    if (!rootDir)
        rootDir.reset(new tBeneathRoot(root, BeneathLinks::Follow));
    return *rootDir;
}

tRepositoryLocal::~tRepositoryLocal()
{
    try {
        CloseFile();
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Transport: %1%", std::string(e.what()));
    }
}

void tRepositoryLocal::InitCredentials(const std::string& user, const std::string&, bool, unsigned long)
{
    logMessage(LevelDebug, "Transport: Init credentials for user '%1%'", user);
}

bool tRepositoryLocal::OpenFile(const std::string& path, bool write, uint64_t offset)
{
    // One transfer per transport: a new one ends the one still open.
    CloseFile();
    const std::string rel = Beneath(path);
    // An upload replaces the file; writing at an offset into a truncated
    // file would leave a hole where the caller expects its data.
    if (write ? offset != 0 : offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    UniqueFd fd;
    try {
        fd = RootDir().open(rel, write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0666);
    } catch (const BeneathRootError& e) {
        // A file not made through a dangling link is refused outright, not
        // taken for a file that cannot be opened.
        if (e.isLink())
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to open file " + path + ": " + e.what());
        return false;
    }
    file = fdopen(fd.get(), write ? "wb" : "rb");
    if (!file)
        return false;
    fd.release();
    if (write)
        return true;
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

size_t tRepositoryLocal::WriteFile(void* data, size_t length)
{
    if (!file)
        throw XRB_TRANSPORT_ERROR(LocalError, "Attempt to write file, which was not open");
    // Written in pieces of kLocalWriteSize: a large block goes past the
    // stream's buffer to the kernel in one write.
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < length) {
        const size_t piece = std::min(length - written, kLocalWriteSize);
        const size_t done = fwrite(bytes + written, 1, piece, file);
        written += done;
        if (done < piece) {
            if (!writeError)
                writeError = errno;
            break;
        }
    }
    // Once the stream has failed (a full disk, say), bytes it still takes
    // into its buffer never reach the file: nothing counts as written.
    if (!ferror(file))
        return written;
    if (!writeError)
        writeError = errno ? errno : EIO;
    return 0;
}

void tRepositoryLocal::CloseFile()
{
    if (file) {
        FILE* closing = file;
        file = nullptr;
        // The last buffered bytes are written here: a file whose end could
        // not be written must not pass for a complete one.
        // A failed write is reported by its own cause (a full disk, say),
        // not by the EIO of a stream that had failed before.
        const int error = writeError ? writeError : ferror(closing) ? EIO : 0;
        writeError = 0;
        if (fclose(closing) != 0 || error)
            throw XRB_TRANSPORT_ERROR(LocalError, std::string("Unable to write file: ") +
                                                      strerror(error ? error : errno));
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

irepostream* tRepositoryLocal::GetFileImpl(const std::string& path, xrbrepo_int64_t offset)
{
    const std::string prefix = "unable to read file " + path + ": ";
    const std::string rel = Beneath(path);
    bool exists;
    try {
        exists = IsExist(path);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, prefix + e.what());
    }
    if (!exists)
        throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
    try {
        UniqueFd fd = OpenForStream(RootDir(), rel, O_RDONLY);
        struct stat st;
        const bool sized = fd.get() >= 0 && fstat(fd.get(), &st) == 0;
        std::unique_ptr<tLocalInStream> stream(new tLocalInStream(std::move(fd)));
        stream->Open();
        if (offset != 0 && stream->IsOpen()) {
            // Only a position inside the file (or at its end) is honoured;
            // anything else would read from the wrong place.
            if (offset < 0 || !sized || offset > static_cast<xrbrepo_int64_t>(st.st_size))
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

bool tRepositoryLocal::ReadWholeFile(const std::string& path, std::string& text, std::size_t limit, bool* tooLarge,
                                     bool followLast, bool keepHead)
{
    if (tooLarge)
        *tooLarge = false;
    logMessage(LevelDebug, "Transport: Get file %1%", path);
    const std::string rel = Beneath(path);
    UniqueFd fd;
    try {
        fd = RootDir().open(rel, O_RDONLY | O_NONBLOCK | (followLast ? 0 : O_NOFOLLOW));
    } catch (const BeneathRootError& e) {
        // As a stream's opening: a path that cannot be looked at is a
        // failure of the transport, a file that is there but cannot be
        // opened one of the reading.
        if (!followLast && e.isLink())
            return false;
        if (e.isMissing() || !IsExist(path))
            throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode))
        throw XRB_TRANSPORT_ERROR(NotFound, "File '" + path + "' not found");
    if (!S_ISREG(st.st_mode))
        return false;
    if (static_cast<uint64_t>(st.st_size) > limit && !keepHead) {
        if (tooLarge)
            *tooLarge = true;
        return false;
    }
    text.clear();
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
    char buffer[16384];
    for (;;) {
        // One byte past the limit tells a file of exactly limit bytes from a larger one.
        const std::size_t left = limit - text.size();
        const std::size_t room = left >= sizeof buffer ? sizeof buffer : left + 1;
        const ssize_t count = ::read(fd.get(), buffer, room);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        if (text.size() + static_cast<std::size_t>(count) > limit) {
            if (tooLarge)
                *tooLarge = true; // it grew while read, or only its head is asked for
            if (!keepHead)
                return false;
            text.append(buffer, limit - text.size());
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

orepostream* tRepositoryLocal::PutFile(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Put file %1%", path);
    const std::string rel = Beneath(path);
    // Most files go where others lie already: the directories on the way are
    // made only when the file cannot be opened straight away, and then a
    // failure is reported by the making or the second opening.
    UniqueFd fd;
    try {
        fd = RootDir().open(rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    } catch (const BeneathRootError&) {
    }
    if (fd.get() < 0)
        CreateParentDirs(*this, path);
    try {
        if (fd.get() < 0)
            fd = OpenForStream(RootDir(), rel, O_WRONLY | O_CREAT | O_TRUNC);
        std::unique_ptr<tLocalOutStream> stream(new tLocalOutStream(std::move(fd)));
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
    const std::string rel = Beneath(path);
    CreateParentDirs(*this, path);
    // Copy under a temporary name beside the target and rename it into
    // place, so a copy that fails half-way never leaves a file that looks
    // complete (nor damages the one it was to replace).
    std::string temp;
    try {
        const tBeneathRoot& beneath = RootDir();
        const std::string tempRel = Beneath(TemporaryBeside(path));
        UniqueFd out = beneath.open(tempRel, O_WRONLY | O_CREAT | O_EXCL, 0600);
        temp = tempRel;
        copyFileInto(localSource, std::move(out), beneath.fullPath(tempRel));
        beneath.rename(tempRel, rel);
    } catch (const std::exception& e) {
        if (!temp.empty()) {
            try {
                RootDir().remove(temp);
            } catch (const std::exception&) {
            }
        }
        throw XRB_TRANSPORT_ERROR(LocalError,
                                  "unable to put local file " + localSource + " to " + full + ": " + e.what());
    }
}

std::string tRepositoryLocal::TemporaryBeside(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    const std::string dirRel = Beneath(parent.generic_string());
    bool first;
    {
        const std::lock_guard<std::mutex> lock(clearedGuard);
        first = clearedDirs.insert(dirRel).second;
    }
    if (first) {
        try {
            UniqueFd dir;
            std::vector<unsigned char> types;
            const std::vector<std::string> names = RootDir().list(dirRel, &dir, true, &types);
            for (size_t i = 0; i < names.size(); ++i) {
                if (types[i] != DT_REG && types[i] != DT_UNKNOWN)
                    continue;
                struct stat st;
                if (!IsAbandonedTempName(names[i]) ||
                    ::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                logMessage(LevelVerbose, "Removing %1% left by a write that was stopped",
                           RootDir().fullPath(InDir(dirRel, names[i])));
                if (::unlinkat(dir.get(), names[i].c_str(), 0) != 0 && errno != ENOENT)
                    logMessage(LevelVerbose, "Unable to remove %1%: %2%", names[i], std::string(strerror(errno)));
            }
        } catch (const BeneathRootError& e) {
            // A directory not made yet holds nothing to clear; any other
            // failure shows again in the write itself.
            if (!e.isMissing())
                logMessage(LevelVerbose, "Unable to look for leftovers in %1%: %2%", path, std::string(e.what()));
        }
    }
    return (parent / fs::unique_path(ProcessTempPrefix() + "%%%%%%%%%%%%")).generic_string();
}

void tRepositoryLocal::Delete(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete file %1%", path);
    const std::string rel = Beneath(path);
    try {
        RootDir().remove(rel);
    } catch (const BeneathRootError& e) {
        if (!e.isMissing())
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete file " + path + ": " + e.what());
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete file " + path + ": " + e.what());
    }
}

void tRepositoryLocal::CreateDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Create dir %1%", path);
    const std::string rel = Beneath(path);
    try {
        RootDir().makeDir(rel, 0777);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to create dir " + path + ": " + e.what());
    }
}

void tRepositoryLocal::CreateNewDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Create new dir %1%", path);
    const std::string rel = Beneath(path);
    bool made = false;
    try {
        made = !rel.empty() && RootDir().makeDir(rel, 0777);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to create dir " + path + ": " + e.what());
    }
    if (!made)
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to create dir " + path + ": it exists already");
}

void tRepositoryLocal::DeleteDir(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete dir %1%", path);
    const std::string rel = Beneath(path);
    // The root itself goes: its descriptor no longer names the directory a
    // later call finds at the root's path.
    struct ForgetRoot {
        tRepositoryLocal& transport;
        bool root;
        ~ForgetRoot()
        {
            if (root)
                transport.rootDir.reset();
        }
    } forgetRoot{*this, rel.empty()};
    try {
        RootDir().removeTree(rel);
    } catch (const BeneathRootError& e) {
        if (!e.isMissing())
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete dir " + path + ": " + e.what());
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to delete dir " + path + ": " + e.what());
    }
}

bool tRepositoryLocal::DeleteDirIfEmpty(const std::string& path)
{
    logMessage(LevelDebug, "Transport: Delete dir %1% if empty", path);
    const std::string rel = Beneath(path);
    // The root is never removed this way: its descriptor is kept open.
    if (rel.empty())
        return false;
    // rmdir refuses a directory that is not empty in the same step; the walk
    // from the root refuses a link planted on the way or in its place.
    try {
        RootDir().removeDir(rel);
        return true;
    } catch (const BeneathRootError& e) {
        logMessage(LevelDebug, "Transport: directory %1% kept: %2%", path, std::string(e.what()));
        return false;
    }
}

namespace {

// Calls visit(directory descriptor, name) for each entry of the directory
// path of the repository (the name is the listing's own: visit may take it).
// A failure of the directory itself raises a TransportException of kind
// (the listing's own kind).  Without needDir the descriptor handed to visit
// is -1: the directory is read and closed at once.
template <class Visit>
void ForEachEntry(tRepositoryLocal& transport, const std::string& path, int kind, Visit visit, bool needDir = true)
{
    const std::string rel = Beneath(path);
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    UniqueFd dir;
    try {
        names = transport.RootDir().list(rel, needDir ? &dir : nullptr, true, &types);
    } catch (const BeneathRootError& e) {
        throw XRB_TRANSPORT_ERROR(kind, std::string("Unable to get directory listing: ") + e.what());
    }
    for (size_t i = 0; i < names.size(); ++i)
        visit(dir.get(), std::move(names[i]), types[i]);
}

} // namespace

void tRepositoryLocal::ListDir(const std::string& path, std::vector<std::string>& names)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    ForEachEntry(
        *this, path, NotFound, [&](int, std::string&& name, unsigned char) { names.push_back(std::move(name)); },
        false);
}

void tRepositoryLocal::ListDir(const std::string& path, std::list<FileBaseInfo>& entries)
{
    logMessage(LevelDebug, "Transport: List dir %1%", path);
    // An entry that is a link counts as a directory when it leads to one.
    // The entry's own type answers for all others: a dump directory holds
    // thousands of files and is listed several times per command.
    ForEachEntry(*this, path, NotFound, [&](int dir, std::string&& name, unsigned char type) {
        bool isDir = type == DT_DIR;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st;
            if (fstatat(dir, name.c_str(), &st, 0) == 0)
                isDir = S_ISDIR(st.st_mode);
            else if (errno != ENOENT && errno != ENOTDIR)
                return; // its kind cannot be told: left out
        }
        entries.emplace_back(std::move(name), isDir);
    });
}

void tRepositoryLocal::ListDirEx(const std::string& path, std::list<FileInfo>& entries, bool)
{
    logMessage(LevelDebug, "Transport: List extended dir %1%", path);
    ForEachEntry(*this, path, LocalError, [&](int dir, const std::string& name, unsigned char) {
        struct stat st;
        const char* failure = nullptr;
        if (fstatat(dir, name.c_str(), &st, 0) != 0)
            failure = strerror(errno);
        else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            failure = "not a regular file"; // a pipe or socket has no size
        if (failure) {
            logMessage(LevelDebug, "Unable to get file attributes: %1%", std::string(failure) + ": " + name);
            return;
        }
        FileInfo info;
        info.name = name;
        info.isDir = S_ISDIR(st.st_mode);
        info.path = (fs::path(path) / info.name).string();
        info.date.SetCreationDate(st.st_mtime);
        info.size = info.isDir ? 0 : static_cast<int64_t>(st.st_size);
        entries.push_back(info);
    });
}

bool tRepositoryLocal::IsExistNoThrow(const std::string& path)
{
    try {
        return IsExist(path);
    } catch (...) {
        return false;
    }
}

namespace {

// stat of the repository path, a link at its end followed only with
// followLast; false when nothing is there.
bool StatOf(tRepositoryLocal& transport, const std::string& path, struct stat& st, bool followLast)
{
    try {
        return transport.RootDir().stat(Beneath(path), st, followLast);
    } catch (const BeneathRootError& e) {
        // A root that is not there holds nothing; anything else on the way
        // is a failure.
        if (e.isMissing() && e.path() == transport.GetLocalWorkDir())
            return false;
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to get status of " + path + ": " + e.what());
    }
}

} // namespace

bool tRepositoryLocal::IsExist(const std::string& path)
{
    struct stat st;
    return StatOf(*this, path, st, true) && !S_ISDIR(st.st_mode);
}

bool tRepositoryLocal::IsDirExist(const std::string& path)
{
    struct stat st;
    return StatOf(*this, path, st, true) && S_ISDIR(st.st_mode);
}

void tRepositoryLocal::Rename(const std::string& from, const std::string& to)
{
    logMessage(LevelDebug, "Transport: Rename %1% to %2%", from, to);
    const std::string source = Beneath(from);
    const std::string target = Beneath(to);
    try {
        RootDir().rename(source, target);
    } catch (const std::exception& e) {
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to rename " + from + ": " + e.what());
    }
}

const std::string& tRepositoryLocal::GetLocalWorkDir() { return root; }

void tRepositoryLocal::ReceiveDir(const std::string&) {}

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

xrbrepo_int64_t tRepositoryLocal::GetFileSize(const std::string& path)
{
    logMessage(LevelDebug, "Transport: get file size of '%1%'", path);
    try {
        struct stat st;
        if (!StatOf(*this, path, st, true))
            throw std::runtime_error("No such file or directory: " + path);
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error("Not a regular file: " + path);
        return static_cast<xrbrepo_int64_t>(st.st_size);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, std::string("Error: ") + e.what());
        return 0;
    }
}

time_t tRepositoryLocal::ModificationTime(const std::string& path)
{
    struct stat st;
    if (!StatOf(*this, path, st, true))
        return 0;
    return st.st_mtime;
}

std::string tRepositoryLocal::GetSeparator() const { return "/"; }

} // namespace orlax
