/*
 * Creates, copies and removes files and directory trees, moves bytes between descriptors, and
 * offers small checks and random texts. Copying is layered: copyFileContents creates the target
 * and hands it to copyFileInto, which streams through copyFdToFd, which in turn writes through
 * writeFully. writeFully returns an errno and copyFdToFd turns it into an exception, while
 * makeDirs drops its failures silently. The removals go through tBeneathRoot, opened on the
 * directory that holds the entries to delete.
 */
#include "commons/fs_utils.h"

#include "commons/beneath_root.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/syslib/accounts.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

// Doubles as the tag of an exception type: true yields the identifier, false the format text.
const char* CantCreateDirectory(bool name)
{
    return name ? "CantCreateDirectory" : "Can not create directory %1%: %2%";
}

const char* CantStatFS(bool name)
{
    return name ? "CantStatFS" : "Cannot stat filesystem containing %1%: %2%";
}

// Works from the deepest name upwards by cutting the text at its last slash. For "/a/b/c" with
// only "/a" present it recurses to "/a/b" and then "/a", which exists, and on the way back makes
// "/a/b" and "/a/b/c".
void makeDirs(char* path, uid_t uid, gid_t gid, mode_t mode)
{
    struct stat st;
    // Only ENOENT leads to creation. An existing path of any type keeps its owner and mode, and
    // any other stat error ends the attempt.
    if (stat(path, &st) == 0 || errno != ENOENT)
        return;
    char* slash = strrchr(path, '/');
    // A slash at the very start is not cut, since "/a" would become an empty path.
    if (slash && slash != path) {
        *slash = '\0';
        makeDirs(path, uid, gid, mode);
        *slash = '/';
    }
    // Only what this call created changes owner, and only a directory: never
    // through a link, nor a second name of a file, put in its place meanwhile.
    if (mkdir(path, mode) != 0)
        return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fchown(fd, uid, gid);
    close(fd);
}

void make_dir(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    // makeDirs writes into its text while it recurses, so it gets a copy of its own.
    char* copy = strdup(path.c_str());
    if (!copy)
        throw XRB_EXC(CantCreateDirectory) % path % strerror(errno);
    makeDirs(copy, uid, gid, mode);
    free(copy);
}

void make_dir(const fs::path& path, uid_t uid, gid_t gid, mode_t mode)
{
    make_dir(path.string(), uid, gid, mode);
}

bool isRegularFile(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void checkLocale()
{
    const char* current = setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the text that the returned pointer
    // refers to.
    std::string saved = current ? current : "C";
    // Trying the environment's locale is the test itself. Success switches the process over, so
    // the saved locale is put back; failure leaves the locale as it was.
    if (setlocale(LC_ALL, "")) {
        setlocale(LC_ALL, saved.c_str());
        return;
    }
    const char* all = getenv("LC_ALL");
    const char* lang = getenv("LANG");
    logMessage(3, "Locale in the environment variables is invalid (LC_ALL=%1%, LANG=%2%), fall back to 'C'.",
               std::string(all ? all : ""), std::string(lang ? lang : ""));
    // LC_ALL outranks LANG and the other LC_ variables, so setting it alone is enough.
    setenv("LC_ALL", "C", 1);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

uint64_t getFreeSpace(const cstring& path)
{
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0)
        throw XRB_EXC(CantStatFS) % (path.c_str() ? path.c_str() : "") % strerror(errno);
    // f_bavail leaves out the blocks reserved for privileged users. Both factors are widened
    // first: 2,000,000 blocks of 4096 bytes make 8,192,000,000, more than 32 bits hold.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

int writeFully(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take only part of the data: if 4 of 10 bytes went out, the next round starts
        // at the fifth byte with 6 left.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

void copyFdToFd(int in, int out)
{
    char buffer[4096];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno, boost::system::system_category(), "Unable to read data");
        }
        if (int error = writeFully(out, buffer, static_cast<size_t>(got)))
            throw boost::system::system_error(error, boost::system::system_category(), "Unable to write data");
    }
}

namespace {

[[noreturn]] void raiseFileError(int error, const std::string& what, const std::string& path)
{
    throw boost::system::system_error(error, boost::system::system_category(), what + " " + path);
}

} // namespace

// Takes ownership of out, so the descriptor is closed on return and on an exception alike.
void copyFileInto(const std::string& source, UniqueFd out, const std::string& target)
{
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        raiseFileError(errno, "Unable to open", source);
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        raiseFileError(errno, "Unable to stat", source);
    copyFdToFd(in.get(), out.get());
    // The mode is set after the data and is not subject to the umask; the mask drops the set-id
    // and sticky bits, so 04755 becomes 0755. The close is checked because some file systems
    // report a failed write only then.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0 || out.close() != 0)
        raiseFileError(errno, "Unable to write", target);
}

void copyFileContents(const std::string& source, const std::string& target)
{
    // O_EXCL makes the open fail if anything, even a link, has that name. The unlink below
    // therefore runs only after this call created the file. Mode 0600 keeps others out until the
    // copy is complete.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        raiseFileError(errno, "Unable to create", target);
    try {
        copyFileInto(source, std::move(out), target);
    } catch (...) {
        ::unlink(target.c_str());
        throw;
    }
}

void copyDirectoryRecursive(const fs::path& source, const std::string& destination)
{
    fs::path target(destination);
    if (!fs::exists(fs::symlink_status(target)))
        fs::create_directory(target, source);
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
        // The iterator builds each entry's path as source / name..., so the
        // relative part is what follows source's own text.
        std::string relative = it->path().string().substr(source.string().size());
        // For source "/src" the entry "/src/a/b" leaves "/a/b"; without its leading slash it is a
        // relative path that joins below target.
        relative.erase(0, relative.find_first_not_of('/'));
        fs::copy(it->path(), target / relative, fs::copy_options::copy_symlinks);
    }
}

void RemoveTreeNoFollow(const std::string& path)
{
    const fs::path whole(path);
    const std::string name = whole.filename().string();
    // A path ending in a slash has no usable last name, and "." or ".." would not name an entry of
    // the parent, so these are refused before anything is removed.
    if (name.empty() || name == "." || name == "..")
        throw BeneathRootError("Unable to remove", path, EINVAL);
    const std::string parent = whole.has_parent_path() ? whole.parent_path().string() : std::string(".");
    try {
        tBeneathRoot(parent).removeTree(name);
    } catch (const BeneathRootError& e) {
        if (!e.isMissing())
            throw;
    }
}

void removeDirectoryContents(const fs::path& dir)
{
    tBeneathRoot root(dir.string());
    for (const std::string& name : root.list(std::string()))
        root.removeTree(name);
}

std::string makeRandomName()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    // The 62 counts the letters and digits without the terminating NUL, which sizeof would
    // include.
    for (int i = 0; i < 7; ++i)
        name += kAlphabet[rand() % 62];
    return name;
}

std::string makeRandomMixedText(int n)
{
    static const std::string kAlphabets[] = {"1234567890", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                             "abcdefghijklmnopqrstuvwxyz"};
    std::string text;
    if (n <= 0)
        return text;
    for (int i = 0; i < n; ++i) {
        // Taking the alphabets in turn fixes how many of each kind appear: n = 7 gives 3 digits, 2
        // capitals and 2 small letters. The swaps below change only their order.
        const std::string& alphabet = kAlphabets[i % 3];
        text += alphabet[rand() % alphabet.size()];
    }
    for (int i = 0; i < n; ++i) {
        int a = rand() % n;
        int b = rand() % n;
        std::swap(text[a], text[b]);
    }
    return text;
}

} // namespace orlax
