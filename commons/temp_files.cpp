/*
 * Creates temporary files and directories, ties their removal to guard objects and clears away
 * what earlier runs left. Names made from the transport prefix carry a mark of the process that
 * made them; a later run cuts that mark out of a name, asks whether the process is gone and
 * deletes the entry if so. Creation by path goes through buildTempTemplate, which settles
 * directory and prefix, while the variants that work on a directory descriptor draw random names
 * until one is free. Guards own a path or descriptor until it is moved out or cleared, and their
 * destructors log failures instead of throwing.
 */
#include "commons/temp_files.h"

#include "commons/beneath_root.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/params.h"
#include "commons/process_liveness.h"
#include "commons/product_paths.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

// Called with true this gives the identifier of the error, with false its message, whose numbered
// places are filled by the % operators at the throw. The two functions below work the same way.
const char* CantCreateTempFile(bool name)
{
    return name ? "CantCreateTempFile" : "Can not create temporary file with the template '%1%': %2%.";
}

const char* CantCreateTempDir(bool name)
{
    return name ? "CantCreateTempDir" : "Can not create temporary dir with the template '%1%': %2%.";
}

const char* NotEnoughSpaceAt(bool name)
{
    return name ? "NotEnoughSpaceAt"
                : "Selected filesystem at %1% has only %2% bytes free, but %3% bytes are needed for operation";
}

const char* const kRepoTransportTmpPrefix = "repo_transport_tmp_";

namespace {

// No free space is measured at creation: the error only says where it failed.
const unsigned long long kAssumedFree = 0;
// A figure for the message where the real need is unknown; WriteLinesToTempFile gives the size of
// its content instead.
const unsigned long long kAssumedNeeded = 4096;

// A used-up quota is treated like a full disk: both are thrown as fatal, other errors as ordinary
// ones.
bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

std::string templateText(const std::vector<char>& buffer) { return std::string(buffer.data()); }

} // namespace

std::string DefaultTempDir()
{
    // The configured directory comes first; a parameter lookup that throws falls back to the
    // module's own directory.
    try {
        return GetParam("DUMP_TMP_D");
    } catch (const ExTraceableBase<ExDefault>&) {
        return getModuleTmpDir();
    }
}

// The mark is closed by "_" because TempNameOwner looks for that character to find where the owner
// ends.
std::string ProcessTempPrefix()
{
    return std::string(kRepoTransportTmpPrefix) + OwnProcessMark() + "_";
}

std::string MarkedTempPrefix(const std::string& prefix)
{
    return prefix + OwnProcessMark() + "_";
}

// Cuts the owner out of a name of the form prefix, owner, "_", rest. The result is empty when the
// prefix is unknown, the rest is missing or the owner is malformed, and an empty owner makes
// IsAbandonedTempName leave the entry alone.
std::string TempNameOwner(const std::string& name)
{
    for (const std::string marked : {"dump.hdr.", "dump.idx."}) {
        if (name.compare(0, marked.size(), marked) != 0)
            continue;
        const std::string::size_type end = name.find('_', marked.size());
        if (end == std::string::npos || end + 1 >= name.size())
            return std::string();
        const std::string owner = name.substr(marked.size(), end - marked.size());
        // For these two prefixes a bare process number is not accepted, unlike for the transport
        // prefix below.
        return IsProcessMark(owner) ? owner : std::string();
    }
    const std::string prefix = kRepoTransportTmpPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    const std::string::size_type end = name.find('_', prefix.size());
    if (end == std::string::npos || end + 1 >= name.size())
        return std::string();
    const std::string owner = name.substr(prefix.size(), end - prefix.size());
    // Ten digits are enough for the largest 32-bit process number, 2147483647.
    const bool pidAlone = !owner.empty() && owner.size() <= 10 &&
                          owner.find_first_not_of("0123456789") == std::string::npos;
    return pidAlone || IsProcessMark(owner) ? owner : std::string();
}

pid_t TempNamePid(const std::string& name)
{
    const std::string owner = TempNameOwner(name);
    const std::string::size_type dot = owner.find('.');
    // In an owner with dots the number stands between the first and the second: "a.4321.b" gives
    // 4321. With a single dot the rest of the text is taken, since substr stops at the end.
    const std::string pidText = dot == std::string::npos ? owner : owner.substr(dot + 1, owner.find('.', dot + 1) - dot - 1);
    const long pid = std::atol(pidText.c_str());
    // Text that is no number becomes 0, and so does a value beyond 32 bits such as 9999999999
    // where long has 64, instead of being cut down to some other process's number.
    return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

bool IsAbandonedTempName(const std::string& name)
{
    const std::string owner = TempNameOwner(name);
    // A dotted owner is a full mark and is judged as a whole. A bare number can say only whether
    // some process has it now, so an entry stays as long as that number is in use.
    if (owner.find('.') != std::string::npos)
        return MarkedProcessGone(owner);
    const pid_t pid = TempNamePid(name);
    // A name without an owner gives 0 and is kept, as are the entries of this very process.
    return pid > 0 && pid != ::getpid() && ProcessGone(pid);
}

void RemoveAbandonedTempEntries(const std::string& dir)
{
    // RemoveLeftEntries catches its own failures; this catch is for opening the root, for instance
    // when the directory does not exist. Cleaning up must not stop the caller's work.
    try {
        RemoveLeftEntries(
            tBeneathRoot(dir), "", [](const std::string& name, unsigned char) { return IsAbandonedTempName(name); },
            "a run that ended");
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for leftovers in %1%: %2%", dir, std::string(e.what()));
    }
}

void RemoveLeftEntries(const tBeneathRoot& root, const std::string& dir,
                       const std::function<bool(const std::string& name, unsigned char type)>& left,
                       const std::string& leftBy)
{
    try {
        std::vector<unsigned char> types;
        // names and types run in parallel: the entry at i has its type at i.
        const std::vector<std::string> names = root.list(dir, nullptr, false, &types);
        for (size_t i = 0; i < names.size(); ++i) {
            if (!left(names[i], types[i]))
                continue;
            // Names are joined relative to the root and removed through it, so an empty dir must
            // not add a leading slash.
            const std::string rel = dir.empty() ? names[i] : dir + "/" + names[i];
            // Each entry has its own try, so one that cannot be removed does not keep the rest
            // from being tried.
            try {
                logMessage(LevelVerbose, "Removing %1% left by %2%", root.fullPath(rel), leftBy);
                root.removeTree(rel);
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to remove %1%: %2%", root.fullPath(rel), std::string(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to look for what %1% left in %2%: %3%", leftBy, root.fullPath(dir),
                   std::string(e.what()));
    }
}

// The result includes the terminating zero and is writable, as mkstemp and mkdtemp replace the six
// X characters in place. With "/tmp" and "abc" it holds "/tmp/abcXXXXXX".
std::vector<char> buildTempTemplate(const std::string& dir, const std::string& prefix)
{
    std::string text;
    text.reserve(4096);
    text = dir.empty() ? DefaultTempDir() : dir;
    if (text.empty() || text.back() != '/')
        text += '/';
    // Only the exact transport prefix is replaced by the marked one; any other prefix is used as
    // given, so a caller who wants a mark there has to pass MarkedTempPrefix.
    text += prefix == kRepoTransportTmpPrefix ? ProcessTempPrefix() : prefix;
    text += "XXXXXX";
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

std::pair<std::string, int> XRB_getTempFile(const std::string& dir, const std::string& prefix)
{
    std::vector<char> buffer = buildTempTemplate(dir, prefix);
    // mkstemp creates the file with mode 0600 and O_EXCL.
    int fd = mkstemp(buffer.data());
    if (fd < 0) {
        // Saved at once, since building the exception may change errno.
        int error = errno;
        if (isOutOfSpace(error))
            throw XRB_FATAL_EXC(NotEnoughSpaceAt) % dir % kAssumedFree % kAssumedNeeded;
        throw XRB_EXC(CantCreateTempFile) % templateText(buffer) % strerror(error);
    }
    return {templateText(buffer), fd};
}

// The empty file stays behind and keeps the name taken; removing it is up to the caller.
std::string getTempFileName(const std::string& dir, const std::string& prefix)
{
    std::pair<std::string, int> file = XRB_getTempFile(dir, prefix);
    close(file.second);
    return file.first;
}

std::string XRB_makeTempFileDirectory(const std::string& dir, const std::string& prefix)
{
    std::vector<char> buffer = buildTempTemplate(dir, prefix);
    // mkdtemp creates the directory with mode 0700.
    if (!mkdtemp(buffer.data())) {
        int error = errno;
        if (isOutOfSpace(error))
            throw XRB_FATAL_EXC(NotEnoughSpaceAt) % dir % kAssumedFree % kAssumedNeeded;
        throw XRB_EXC(CantCreateTempDir) % templateText(buffer) % strerror(error);
    }
    return templateText(buffer);
}

// The returned name is relative to dirFd, and dirPath serves only the error texts. The prefix is
// used as it is, with no default directory or process mark added.
std::pair<std::string, int> XRB_getTempFileAt(const std::string& dirPath, int dirFd,
                                              const std::string& prefix)
{
    for (;;) {
        const std::string name = prefix + makeRandomName().substr(0, 6);
        int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return {name, fd};
        int error = errno;
        // A name already taken just means another draw; O_EXCL guarantees that an existing file is
        // never opened instead.
        if (error == EEXIST)
            continue;
        if (isOutOfSpace(error))
            throw XRB_FATAL_EXC(NotEnoughSpaceAt) % dirPath % kAssumedFree % kAssumedNeeded;
        throw XRB_EXC(CantCreateTempFile) % (dirPath + "/" + name) % strerror(error);
    }
}

HeldTempDir::HeldTempDir(const std::string& parentDir, const std::string& prefix)
{
    std::vector<char> buffer = buildTempTemplate(parentDir, prefix);
    const std::string pattern = templateText(buffer);
    const std::string::size_type slash = pattern.rfind('/');
    const std::string parentPath = pattern.substr(0, slash);
    // The template ends in six X characters, which are cut off here: for "/tmp/abcXXXXXX" the
    // length is 14 and the slash is at 4, so 14 - 4 - 1 - 6 = 3 characters remain, "abc".
    const std::string stem = pattern.substr(slash + 1, pattern.size() - slash - 1 - 6);
    // The parent is held open so that making, opening and later removing the entry all refer to
    // the same parent, even if its path is renamed meanwhile.
    parent = UniqueFd(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        throw XRB_EXC(CantCreateTempDir) % pattern % strerror(errno);
    for (;;) {
        const std::string made = stem + makeRandomName().substr(0, 6);
        if (mkdirat(parent.get(), made.c_str(), 0700) != 0) {
            const int error = errno;
            if (error == EEXIST)
                continue;
            if (isOutOfSpace(error))
                throw XRB_FATAL_EXC(NotEnoughSpaceAt) % parentDir % kAssumedFree % kAssumedNeeded;
            throw XRB_EXC(CantCreateTempDir) % pattern % strerror(error);
        }
        name = made;
        path = parentPath + "/" + made;
        break;
    }
    // mkdirat returns no descriptor, so the directory is opened in a second step; O_NOFOLLOW makes
    // that fail if a link has taken the name in between.
    dir = UniqueFd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        const int error = errno;
        // Swapped already: the name is left to whoever swapped it.
        throw XRB_EXC(CantCreateTempDir) % path % strerror(error);
    }
}

HeldTempDir& HeldTempDir::operator=(HeldTempDir&& other) noexcept
{
    if (this != &other) {
        // The directory held so far is removed before its descriptors are replaced; the check
        // against self-assignment keeps that from deleting the one being moved.
        Remove();
        path = std::move(other.path);
        name = std::move(other.name);
        parent = std::move(other.parent);
        dir = std::move(other.dir);
    }
    return *this;
}

HeldTempDir::~HeldTempDir() { Remove(); }

std::string HeldTempDir::HeldPath() const
{
    // Leads to the held directory through its descriptor, whatever its name is now. The process
    // number, unlike "self", keeps the path meaningful to another process, as long as this one
    // holds the descriptor.
    return dir.get() < 0 ? std::string() : "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir.get());
}

void HeldTempDir::Remove() noexcept
{
    // Nothing is held, as after a failed open or an earlier removal.
    if (dir.get() < 0)
        return;
    try {
        removeDirectoryContents(HeldPath());
        // Its name goes only while it still names this directory.
        struct stat named, own;
        // Device and inode together identify a directory. If either differs, the name now belongs
        // to something else and is left in place, though the contents of the held directory have
        // been removed.
        const bool same = fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          fstat(dir.get(), &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
        if (same && unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0)
            throw std::runtime_error(strerror(errno));
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to delete directory '%1%': %2%", path, e.what());
    } catch (...) {
        logMessage(LevelVerbose, "Unable to delete directory '%1%'", path);
    }
    // Released after the catch blocks, so the descriptors are given up even when the removal
    // failed.
    dir = UniqueFd();
    parent = UniqueFd();
}

std::string MakeTransportTempDir() { return XRB_makeTempFileDirectory("", kRepoTransportTmpPrefix); }

std::string MakeTempDir() { return MakeTransportTempDir(); }

std::string MakeTempFile(const std::string& prefix)
{
    std::string path = getTempFileName("", prefix);
    logMessage(LevelDebug, "Created temp file: %1%", path);
    return path;
}

std::string WriteLinesToTempFile(const std::vector<std::string>& lines)
{
    std::pair<std::string, int> file = XRB_getTempFile("", kRepoTransportTmpPrefix);
    logMessage(LevelDebug, "Created temp file: %1%", file.first);
    // Removes the partial list on any failure below; released on success.
    TempFileGuard guard(file.first, file.second);

    std::string content;
    for (const std::string& line : lines) {
        content += line;
        content += '\n';
    }
    // Errors are kept as a number here instead of thrown, so the file is closed before the outcome
    // is judged.
    int error = writeFully(file.second, content.data(), content.size());
    // A delayed write error (NFS, quota) surfaces only at close.
    guard.fd = -1;
    // The write error, if there was one, is the first cause and is not replaced by one from close.
    // The guard gave up its descriptor just before, so it is not closed twice.
    if (close(file.second) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        if (isOutOfSpace(error))
            throw XRB_FATAL_EXC(NotEnoughSpaceAt) % fs::path(file.first).parent_path().string()
                % kAssumedFree % static_cast<unsigned long long>(content.size());
        throw XRB_EXC(CantCreateTempFile) % file.first % strerror(error);
    }
    // An empty path tells the guard to delete nothing; from here the caller owns the file.
    guard.path.clear();
    return file.first;
}

TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : path(std::move(other.path)), fd(other.fd)
{
    // A moved-from string has no guaranteed content, so it is cleared explicitly; otherwise both
    // guards could delete the same file.
    other.path.clear();
    other.fd = -1;
}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept
{
    if (this != &other) {
        // The old file moves into a local guard, which closes and deletes it at the end of this
        // block, after the new one has been taken over.
        TempFileGuard released(std::move(*this));
        path = std::move(other.path);
        fd = other.fd;
        other.path.clear();
        other.fd = -1;
    }
    return *this;
}

TempFileGuard::~TempFileGuard()
{
    // Closing does not depend on the path: a guard with a cleared path can still own a descriptor.
    if (fd >= 0)
        close(fd);
    if (path.empty())
        return;
    try {
        fs::remove(path);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to delete file '%1%': %2%", path, e.what());
    } catch (...) {
        logMessage(LevelVerbose, "Unable to delete file '%1%'", path);
    }
}

TempDirGuard::TempDirGuard(TempDirGuard&& other) noexcept : path(std::move(other.path))
{
    other.path.clear();
}

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept
{
    if (this != &other) {
        TempDirGuard released(std::move(*this));
        path = std::move(other.path);
        other.path.clear();
    }
    return *this;
}

TempDirGuard::~TempDirGuard()
{
    if (path.empty())
        return;
    try {
        // Links inside the tree are not followed, so what they point to outside it is left alone.
        RemoveTreeNoFollow(path);
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to delete directory '%1%': %2%", path, e.what());
    } catch (...) {
        logMessage(LevelVerbose, "Unable to delete directory '%1%'", path);
    }
}

XRBTmpFile::XRBTmpFile(const std::string& dir, const std::string& prefix, bool removeOnClose,
                       const std::string& suffix)
    : path(getTempFileName(dir, prefix)), removeOnClose(removeOnClose)
{
    // A failure below takes away again the files made here.
    std::vector<std::string> made = {path};
    // The list is captured by reference, so the suffixed file added below is covered too.
    auto removeMade = [&made] {
        for (const std::string& name : made)
            unlink(name.c_str());
    };
    if (!suffix.empty()) {
        // The dot is added here, so a caller passes "xml" and not ".xml".
        path += "." + suffix;
        // Only the bare name is unique: the suffixed name is made here, new,
        // private and never through a link someone else planted there.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            removeMade();
            throw XRB_EXC(CantCreateTempFile) % path % "Tmpfile failed";
        }
        made.push_back(path);
        ::close(fd);
    }
    // The file exists by now, so the stream only empties and opens it, keeping the 0600 it was
    // made with.
    open(path, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (bad() || fail()) {
        removeMade();
        throw XRB_EXC(CantCreateTempFile) % path % "Tmpfile failed";
    }
    // Each output operation is flushed at once, so others who open the file by name see what has
    // been written so far.
    setf(std::ios::unitbuf);
}

XRBTmpFile::~XRBTmpFile()
{
    // Closed before the unlink, so buffered output is written while the file still has its name.
    rdbuf()->close();
    if (removeOnClose)
        unlink(path.c_str());
}

} // namespace orlax
