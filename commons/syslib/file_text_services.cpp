/*
 * Implements file and text helpers, most of them exported with C linkage: recursive remove, chmod
 * and chown, locked line edits, ownership setting, directory creation, and small string and MD5
 * routines. The tree functions share one descriptor-based walk that takes callbacks for
 * subdirectories, other entries and the finished directory. file_str takes a lock under a separate
 * lock path, then editLocked either appends in place or writes a temporary copy that is renamed
 * over the original. Many code paths that call report_message with a first argument of 1 go on as
 * if it does not return, while those passing 0 clean up and return an error themselves.
 */
#include "commons/syslib/file_text_services.h"

#include "commons/syslib/orx_conf.h"
#include "commons/syslib/path_text.h"
#include "commons/syslib/platform_paths.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <string>

namespace {

// True for "." and "..", false for ".a" and "...". The tests run left to right, so name[2] is read
// only once name[1] is known to be a dot and the read stays within the string.
bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens a directory for walking without following a link put in its place:
// the walkers run as root over trees that their users can change meanwhile,
// so every step below goes through descriptors, never through a path again.
int openDirNoFollow(int parent, const char* name)
{
    // O_NOFOLLOW guards just the last component of the name, which is why the walk passes single
    // entry names relative to the parent descriptor. O_DIRECTORY makes the open fail if the entry
    // is no longer a directory.
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Visits the entries of the open directory `fd` (consumed) without following
// links: `onDir(at, name, childFd, path)` for a subdirectory, whose open
// descriptor it must consume; `onOther(at, name, st, path)` for any other
// entry; then `done(at)` before the directory is closed.  Entries that vanish
// meanwhile are skipped.
template <class OnDir, class OnOther, class Done>
void walkDirectory(int fd, const std::string& display, OnDir onDir, OnOther onOther, Done done)
{
    // On success the stream owns `fd`, so the code below uses dirfd(dir) and leaves the closing to
    // closedir. On failure `fd` still belongs to this function and is closed here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        report_message(1, 0, "Unable to open dir %s: %s\n", display.c_str(), strerror(errno));
    }
    while (struct dirent* entry = readdir(dir)) {
        // Without this test the walk would descend into the directory itself and its parent.
        if (isDotOrDotDot(entry->d_name))
            continue;
        std::string entryPath = orlax::appendPathName(display, entry->d_name);
        struct stat st;
        // AT_SYMLINK_NOFOLLOW describes a link as a link, so a link to a directory goes to onOther
        // and is not descended into.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            report_message(1, 0, "Unable to check directory entry %s: %s\n", entryPath.c_str(), strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            // The entry may have been replaced since fstatat. If it is now a link or a plain file,
            // the open fails and is reported instead of leading the walk out of the tree.
            int child = openDirNoFollow(dirfd(dir), entry->d_name);
            if (child < 0) {
                if (errno == ENOENT)
                    continue;
                report_message(1, 0, "Unable to open dir %s: %s\n", entryPath.c_str(), strerror(errno));
            }
            onDir(dirfd(dir), entry->d_name, child, entryPath);
        } else {
            onOther(dirfd(dir), entry->d_name, st, entryPath);
        }
    }
    // Runs after the entries, while the directory is still open. TreeChange relies on this order:
    // a new directory mode without search permission cannot keep the walk from entries it has yet
    // to reach.
    done(dirfd(dir));
    if (closedir(dir) != 0)
        report_message(1, 0, "Unable to close dir %s: %s\n", display.c_str(), strerror(errno));
}

// Removes everything inside the open directory `fd` (consumed).
void removeInside(int fd, const std::string& display)
{
    walkDirectory(
        fd, display,
        [](int at, const char* name, int child, const std::string& path) {
            // The child must be emptied first, since unlinkat with AT_REMOVEDIR removes only empty
            // directories. The recursive call also closes `child`. ENOENT afterwards means someone
            // else has removed the directory already, which is the wanted result.
            removeInside(child, path);
            if (unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                report_message(1, 0, "Unable to remove dir %s: %s\n", path.c_str(), strerror(errno));
        },
        [](int at, const char* name, const struct stat&, const std::string& path) {
            if (unlinkat(at, name, 0) != 0 && errno != ENOENT)
                report_message(1, 0, "Unable to unlink directory entry %s: %s\n", path.c_str(), strerror(errno));
        },
        [](int) {});
}

// One walk for chmod_tree and chown_tree.
struct TreeChange {
    // Selects the operation: true uses uid and gid and ignores the two modes, false uses fileMode
    // or dirMode and ignores the ids.
    bool chown;
    mode_t fileMode;
    mode_t dirMode;
    uid_t uid;
    gid_t gid;

    // A regular file, named relative to the directory descriptor `at`.
    int changeFile(int at, const char* name) const
    {
        if (chown)
            return fchownat(at, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        return fchmodat(at, name, fileMode, AT_SYMLINK_NOFOLLOW);
    }
    // Works on the open descriptor, so the directory that was walked is the one changed, even if
    // its name has been given to something else since.
    int changeDir(int fd) const { return chown ? fchown(fd, uid, gid) : fchmod(fd, dirMode); }
    const char* fileEntryError() const
    {
        return chown ? "Unable to chown directory entry %s: %s\n" : "Unable to chmod directory entry %s: %s\n";
    }
    const char* dirError() const { return chown ? "Unable to chown dir %s: %s\n" : "Unable to chmod dir %s: %s\n"; }

    // Changes the entries of the open directory `fd`, then the directory
    // itself when `includeTop`; closes `fd`.
    void walk(int fd, const std::string& display, bool includeTop) const
    {
        walkDirectory(
            fd, display,
            [this](int, const char*, int child, const std::string& path) { walk(child, path, true); },
            [this](int at, const char* name, const struct stat& st, const std::string& path) {
                // Links, sockets, devices and other special entries are left as they are; only
                // regular files are changed here, and directories through the other callback.
                if (S_ISREG(st.st_mode) && changeFile(at, name) != 0 && errno != ENOENT)
                    report_message(1, 0, fileEntryError(), path.c_str(), strerror(errno));
            },
            [&](int at) {
                if (includeTop && changeDir(at) != 0)
                    report_message(1, 0, dirError(), display.c_str(), strerror(errno));
            });
    }

    // Handles the starting path by type: a missing entry gives -1, a link is left alone with 0, a
    // regular file is changed directly whatever includeTop says, and anything else has to open as
    // a directory.
    int run(const char* path, bool includeTop) const
    {
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) {
                report_message(0, 0, "Directory entry %s doesn't exist: %s\n", path, strerror(errno));
                return -1;
            }
            report_message(1, 0, "Unable to get entry %s: %s\n", path, strerror(errno));
        }
        if (S_ISLNK(st.st_mode))
            return 0;
        if (S_ISREG(st.st_mode)) {
            if (changeFile(AT_FDCWD, path) != 0)
                report_message(1, 0, chown ? "Unable to chown directory entry %s: %s\n" : "Unable to chmod entry %s: %s\n",
                               path, strerror(errno));
            return 0;
        }
        int fd = openDirNoFollow(AT_FDCWD, path);
        if (fd < 0)
            report_message(1, 0, "Unable to open dir %s: %s\n", path, strerror(errno));
        walk(fd, path, includeTop);
        return 0;
    }
};

// Writes the MD5 of the two buffers, taken as one continuous input, as lowercase hex. MD5 yields
// 16 bytes, so `hex` must have room for 32 digits and the closing NUL, 33 bytes in all.
void md5Hex(const void* data1, size_t len1, const void* data2, size_t len2, char* hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The chain stops at the first failing step, and a null context fails it at once.
    // EVP_MD_CTX_free accepts null, so the cleanup needs no test of its own.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, data1, len1) == 1 && EVP_DigestUpdate(ctx, data2, len2) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        report_message(1, 0, "Cannot compute MD5 digest");
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < digestLen; ++i) {
        // The high half of the byte comes first: 0x3f at index 0 puts '3' in hex[0] and 'f' in
        // hex[1].
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    hex[2 * digestLen] = '\0';
}

// --- the line editor ---------------------------------------------------------

// Length of a line without its line feed.
size_t bodyLength(const char* line, size_t length)
{
    // Drops at most one line feed: "ab\n" with length 3 gives 2, and "ab" with length 2 stays 2. A
    // carriage return before the line feed counts as part of the body.
    return (length > 0 && line[length - 1] == '\n') ? length - 1 : length;
}

// Writes the text and adds a line feed only if it does not end in one, so "a" and "a\n" both come
// out as "a\n". An empty string writes just the line feed, giving an empty line.
bool writeLineWithLf(FILE* out, const char* line)
{
    if (fputs(line, out) == EOF)
        return false;
    size_t n = strlen(line);
    return (n > 0 && line[n - 1] == '\n') || fputc('\n', out) != EOF;
}

// Tells whether the line matches at least one string of the null-terminated list. FILE_STR_REMOVE
// asks for equality of the whole line; otherwise `kind` picks a match at the beginning, at the end
// or anywhere. An unknown kind matches nothing, so the rewrite then keeps the line.
bool lineMatches(const char* line, size_t length, const char* const* lines, int operation, int kind)
{
    size_t body = bodyLength(line, length);
    for (const char* const* given = lines; *given; ++given) {
        size_t glen = strlen(*given);
        if (operation == FILE_STR_REMOVE) {
            // The given string may be passed with or without its line feed here, as both sides are
            // compared by body. An empty string therefore matches only empty lines.
            glen = bodyLength(*given, glen);
            if (glen == body && memcmp(line, *given, body) == 0)
                return true;
            continue;
        }
        // Needed before the comparisons below: it keeps memcmp inside the line, and keeps body -
        // glen from wrapping around. A given string of length 0 passes and matches any line for
        // the three known kinds.
        if (glen > body)
            continue;
        switch (kind) {
        case FILE_STR_BEGINS:
            if (memcmp(line, *given, glen) == 0)
                return true;
            break;
        case FILE_STR_ENDS:
            // For "foo.bar\n" the body is 7, and "bar" has length 3, so the comparison starts at
            // offset 7 - 3 = 4, right at the "b".
            if (memcmp(line + body - glen, *given, glen) == 0)
                return true;
            break;
        case FILE_STR_CONTAINS: {
            // Built with an explicit length, so the line feed is left out and a NUL inside the
            // line does not cut the search short, as it would with strstr.
            std::string text(line, body);
            if (text.find(*given) != std::string::npos)
                return true;
            break;
        }
        default:
            break;
        }
    }
    return false;
}

// The temporary copy "<path>.tmp", created exclusively (a link or a stale
// file put there is never written through) and given the original's owner
// and mode before any content goes in.  Null after a message on failure;
// owner and mode failures name the edited file, as when they are put back.
FILE* createTemp(const char* path, const std::string& tmp, const struct stat& original)
{
    // A leftover copy from an interrupted run would make the exclusive open below fail, so it is
    // removed first; its absence is the normal case.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "Unable to open file %s: %s\n", tmp.c_str(), strerror(errno));
        return nullptr;
    }
    mode_t mode = original.st_mode & 07777;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd < 0) {
        fprintf(stderr, "Unable to open file %s: %s\n", tmp.c_str(), strerror(errno));
        return nullptr;
    }
    const char* failed = nullptr;
    // Owner before mode: changing the owner can clear the set-user-ID and set-group-ID bits, so
    // the full mode has to be applied afterwards. fchmod also undoes what the umask took away at
    // creation.
    if (fchown(fd, original.st_uid, original.st_gid) != 0)
        failed = "file_str: ERROR: Unable to chown file %s: %s";
    else if (fchmod(fd, mode) != 0)
        failed = "file_str: ERROR: Unable to chmod file %s: %s";
    FILE* out = failed ? nullptr : fdopen(fd, "w");
    if (!out) {
        // errno is still that of the failed call here; close and unlink come after the message
        // because they may overwrite it.
        if (failed)
            report_message(0, 0, failed, path, strerror(errno));
        else
            fprintf(stderr, "Unable to open file %s: %s\n", tmp.c_str(), strerror(errno));
        close(fd);
        unlink(tmp.c_str());
    }
    return out;
}

// Completes the copy so that it is ready for rename: fflush hands the stdio buffer to the kernel
// and fsync pushes it to storage. Without that, a crash soon after the rename could leave the
// final name on incomplete data. Returns 0, or 1 with the stream closed and the copy removed.
int finishTemp(FILE* out, const std::string& tmp)
{
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) {
        report_message(0, 0, "Unable to close file %s: %s\n", tmp.c_str(), strerror(errno));
        fclose(out);
        unlink(tmp.c_str());
        return 1;
    }
    if (fclose(out) != 0) {
        report_message(0, 0, "Unable to close file %s: %s\n", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// Opens `path` for reading and its temporary copy `tmp` for writing; false
// after a message, with nothing left open, on failure.
bool openRewrite(const char* path, const std::string& tmp, const struct stat& st, FILE** in, FILE** out)
{
    *in = fopen(path, "r");
    // A file that does not exist fails here, so prepending and removing need an existing file,
    // unlike appending.
    if (!*in) {
        report_message(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    *out = createTemp(path, tmp, st);
    if (!*out) {
        fclose(*in);
        return false;
    }
    return true;
}

// Closes the source once copied and completes the temporary copy; false
// after a message, with the copy removed, when either failed.
bool finishRewrite(const char* path, FILE* in, FILE* out, const std::string& tmp)
{
    // The copy loops see a read error as the end of input, so it has to be asked for here, before
    // fclose discards the stream. Otherwise a copy cut short would be renamed over the full
    // original.
    bool readFailed = ferror(in) != 0;
    fclose(in);
    if (readFailed) {
        report_message(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        fclose(out);
        unlink(tmp.c_str());
        return false;
    }
    return finishTemp(out, tmp) == 0;
}

// Puts the given lines into the temporary copy first, then the old content, then renames the copy
// over the original. Returns 0 or 1; on failure the original is untouched, since it is only read
// until the rename.
int prependLines(const char* path, const char* const* lines, const struct stat& st)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE* in;
    FILE* out;
    if (!openRewrite(path, tmp, st, &in, &out))
        return 1;
    for (const char* const* line = lines; *line; ++line) {
        if (!writeLineWithLf(out, *line)) {
            report_message(0, 0, "Unable to fputs to file %s: %s\n", tmp.c_str(), strerror(errno));
            fclose(in);
            fclose(out);
            unlink(tmp.c_str());
            return 1;
        }
    }
    // Byte for byte, so that nothing in the file (a NUL included) is lost.
    char piece[4095];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0) {
        if (fwrite(piece, 1, n, out) != n) {
            report_message(0, 0, "Unable to fputs to file %s: %s\n", tmp.c_str(), strerror(errno));
            fclose(in);
            fclose(out);
            unlink(tmp.c_str());
            return 1;
        }
    }
    if (!finishRewrite(path, in, out, tmp))
        return 1;
    // rename replaces the name in one step, so a reader opening the path gets either the old file
    // or the complete new one.
    if (rename(tmp.c_str(), path) != 0) {
        fprintf(stderr, "Unable to rename file %s: %s\n", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// Adds lines to the file itself, without a temporary copy, and creates it if needed. `st` has
// meaning only when `existed` is true.
int appendLines(const char* path, const char* const* lines, bool existed, const struct stat& st)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "a");
    if (!out) {
        report_message(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    int rc = 0;
    for (const char* const* line = lines; *line && rc == 0; ++line) {
        if (!writeLineWithLf(out, *line)) {
            report_message(0, 0, "Unable to fputs to file %s: %s\n", path, strerror(errno));
            rc = 1;
        }
    }
    // For a file created just now `st` is all zeros, and applying it would set owner 0 and mode 0.
    // Such a file keeps the owner from the open and mode 0644 as reduced by the umask.
    if (rc == 0 && existed) {
        if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) {
            report_message(0, 0, "file_str: ERROR: Unable to chown file %s: %s", path, strerror(errno));
            rc = 1;
        } else if (fchmod(fileno(out), st.st_mode & 07777) != 0) {
            report_message(0, 0, "file_str: ERROR: Unable to chmod file %s: %s", path, strerror(errno));
            rc = 1;
        }
    }
    // Buffered lines may reach the file only now, so a full disk can show up first in fclose. If
    // an earlier error was already reported, this one adds no second message.
    if (fclose(out) != 0 && rc == 0) {
        report_message(0, 0, "Unable to close file %s: %s\n", path, strerror(errno));
        rc = 1;
    }
    return rc;
}

// Copies the file without the lines that match, reading whole lines however
// long they are: a chunk of a long line must never be taken for a line.
int removeLines(const char* path, const char* const* lines, int operation, int kind, const struct stat& st)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE* in;
    FILE* out;
    if (!openRewrite(path, tmp, st, &in, &out))
        return 1;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    // The returned length includes the line feed, and kept lines are written with exactly that
    // length, so NUL bytes and a last line without a line feed come through unchanged. A negative
    // result means end or error; finishRewrite tells them apart.
    while ((length = getline(&line, &capacity, in)) >= 0) {
        if (lineMatches(line, static_cast<size_t>(length), lines, operation, kind))
            continue;
        if (fwrite(line, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
            unlink(tmp.c_str());
            report_message(1, 0, "cannot write a line to %s.tmp", path);
        }
    }
    // getline reuses and enlarges this one buffer for the whole loop, so it is freed once, after
    // the last line.
    free(line);
    if (!finishRewrite(path, in, out, tmp))
        return 1;
    if (rename(tmp.c_str(), path) != 0) {
        if (operation == FILE_STR_REMOVE)
            report_message(0, 0, "Error while rename file %s: %s\n", path, strerror(errno));
        else
            fprintf(stderr, "Error while rename file %s: %s\n", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// Chooses the edit and expects the caller to hold the lock. Operations it does not know, and
// FILE_STR_ADD with a kind other than prepend or append, change nothing and return 0.
int editLocked(const char* path, const char* const* lines, int operation, int kind)
{
    struct stat st;
    // Keeps `st` defined when the file is missing, as it is passed on in that case too.
    memset(&st, 0, sizeof st);
    bool existed = stat(path, &st) == 0;
    if (!existed && errno != ENOENT) {
        report_message(0, 0, "file_str: Unable to stat file %s: %s\n", path, strerror(errno));
        return 1;
    }
    switch (operation) {
    case FILE_STR_ADD:
        if (kind == FILE_STR_PREPEND)
            return prependLines(path, lines, st);
        if (kind == FILE_STR_APPEND)
            return appendLines(path, lines, existed, st);
        return 0;
    case FILE_STR_REMOVE:
    case FILE_STR_REMOVE_MATCH:
        return removeLines(path, lines, operation, kind, st);
    default:
        return 0;
    }
}

} // namespace

extern "C" {

// A missing path counts as success. A link or regular file is unlinked whatever remove_top says,
// and a link's target is not touched. For a directory the contents go first, and the directory
// itself only when remove_top is nonzero.
int remove_tree(const char* path, int remove_top)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        report_message(1, 0, "Unable to get entry %s: %s\n", path, strerror(errno));
    }
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT)
            report_message(1, 0, "Unable to unlink entry %s: %s\n", path, strerror(errno));
        return 0;
    }
    int fd = openDirNoFollow(AT_FDCWD, path);
    if (fd < 0)
        report_message(1, 0, "Unable to open dir %s: %s\n", path, strerror(errno));
    removeInside(fd, path);
    if (remove_top && rmdir(path) != 0 && errno != ENOENT)
        report_message(1, 0, "Unable to remove dir %s: %s\n", path, strerror(errno));
    return 0;
}

int chmod_tree(const char* path, mode_t file_mode, mode_t dir_mode, int include_top)
{
    TreeChange change{false, file_mode, dir_mode, 0, 0};
    return change.run(path, include_top != 0);
}

int chown_tree(const char* path, uid_t uid, gid_t gid, int include_top)
{
    TreeChange change{true, 0, 0, uid, gid};
    return change.run(path, include_top != 0);
}

// The owner is changed first because chown can clear the set-user-ID and set-group-ID bits that
// file_mode may ask for. The two results are not passed on, so the return value is 0 even for a
// missing path.
int chown_chmod_tree(const char* path, uid_t uid, gid_t gid, mode_t file_mode, mode_t dir_mode, int include_top)
{
    chown_tree(path, uid, gid, include_top);
    chmod_tree(path, file_mode, dir_mode, include_top);
    return 0;
}

// Returns 1 when `path` lies below `container`, both being existing directories. realpath resolves
// links and ".." first, so different spellings of one directory compare alike.
int is_dir_inside(const char* path, const char* container)
{
    struct stat st;
    if (!path || !container || stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || stat(container, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return 0;
    char* real = realpath(path, nullptr);
    char* realContainer = realpath(container, nullptr);
    bool inside = false;
    if (real && realContainer) {
        // The added slash makes the comparison end at a component boundary: "/var/logs" does not
        // count as inside "/var/log", and a directory is not inside itself.
        std::string prefix = std::string(realContainer) + "/";
        inside = strncmp(real, prefix.c_str(), prefix.size()) == 0;
    }
    free(real);
    free(realContainer);
    return inside ? 1 : 0;
}

// Returns 0 once the input is used up and nonzero on a failure. Both streams stay open, and data
// may still sit in the buffer of `out`, so the caller's flush or close can still fail.
int copy_stream(FILE* in, FILE* out)
{
    char buffer[4096];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, in);
        if (n > 0 && fwrite(buffer, 1, n, out) != n) {
            if (int error = ferror(out)) {
                orlax_log(3, "Output stream error occurred.");
                return error;
            }
            orlax_log(3, "Writing to output stream failed.");
            return -1;
        }
        // A short read means either error or end of input, so those are tested only here; after a
        // full buffer the loop just reads on.
        if (n < sizeof buffer) {
            if (int error = ferror(in)) {
                orlax_log(3, "Input stream error occurred.");
                return error;
            }
            if (feof(in))
                return 0;
        }
    }
}

// Looks for an entry whose name equals `name` apart from case and overwrites `name` with the
// spelling found on disk. Returns 0, or -1 with errno set, ENOENT when nothing matched. If several
// entries match, the first one readdir delivers wins.
int find_entry_nocase(const char* dir, char* name, mode_t type, int stat_untyped)
{
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    bool typed = false;
    // Only a single S_IF* value turns the type filter on; with another value, such as 0, an entry
    // of whatever type is accepted.
    switch (type) {
    case S_IFIFO: case S_IFCHR: case S_IFDIR: case S_IFBLK: case S_IFREG: case S_IFLNK: case S_IFSOCK:
        typed = true;
        break;
    default:
        break;
    }
    int result = -1;
    int error = ENOENT;
    while (struct dirent* entry = readdir(d)) {
        if (strcasecmp(entry->d_name, name) != 0)
            continue;
        bool matches = true;
        if (typed) {
            // Some file systems do not report a type in the directory entry. lstat then settles it
            // if stat_untyped is set; otherwise the entry is accepted by name alone.
            if (entry->d_type != DT_UNKNOWN) {
                matches = static_cast<mode_t>(DTTOIF(entry->d_type)) == type;
            } else if (stat_untyped) {
                std::string full = std::string(dir) + "/" + entry->d_name;
                struct stat st;
                if (full.size() > 4096) {
                    error = ENAMETOOLONG;
                    break;
                }
                if (lstat(full.c_str(), &st) != 0) {
                    if (errno == ENOENT)
                        continue;
                    error = errno;
                    break;
                }
                matches = (st.st_mode & S_IFMT) == type;
            }
        }
        if (matches) {
            // The two names differ only in case, so they have the same length and the copy fits
            // where the old name was.
            memcpy(name, entry->d_name, strlen(entry->d_name) + 1);
            result = 0;
            break;
        }
    }
    closedir(d);
    // Set after closedir, which could otherwise change errno.
    if (result != 0)
        errno = error;
    return result;
}

// The stream is gone even when fclose fails, so the caller must not use or close it again.
int close_file_report(FILE* stream)
{
    if (fclose(stream) != 0) {
        report_message(0, 0, "Unable to close the file: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Tries the null-terminated list in order and returns 1 at the first path that exists. `*result`
// is then the list's own pointer, not a copy, and it stays unset when 0 is returned. A null list
// is treated as empty.
int first_existing_path(const char* const* paths, const char** result)
{
    for (const char* const* p = paths; p && *p; ++p) {
        if (access(*p, F_OK) == 0) {
            if (result)
                *result = *p;
            return 1;
        }
    }
    return 0;
}

// Owner and mode of the entry at `path` itself, through an O_PATH descriptor:
// a link put in its place by the entry's user is changed as a link (its mode
// cannot be, which fails), never followed to what it points at.  Returns 0,
// or -1 with errno set and `step` naming the call that failed.
static int chownChmodEntry(const char* path, uid_t uid, gid_t gid, mode_t mode, const char*& step)
{
    step = "chown";
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The empty name with AT_EMPTY_PATH applies the change to the descriptor itself, so the path
    // is not looked up a second time.
    int rc = fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
    if (rc == 0) {
        step = "chmod";
        // fchmod does not accept an O_PATH descriptor, so the mode is set through its
        // /proc/self/fd entry, which leads to the same opened object. The mode comes after the
        // owner because chown can clear special bits.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
            errno = EOPNOTSUPP;
            rc = -1;
        } else {
            rc = chmod(self.c_str(), mode);
        }
    }
    // close may change errno, and the callers build their message from the value of the failed
    // step.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int set_owner_mode(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    const char* step = "";
    if (chownChmodEntry(path, uid, gid, mode, step) != 0) {
        report_message(0, 0, "ERROR: unable to %s %s: %s\n", step, path, strerror(errno));
        return -1;
    }
    return 0;
}

int set_owner_mode_of_user(const char* path, const char* user, mode_t mode)
{
    struct passwd* pw = getpwnam(user);
    if (!pw) {
        errno = 0;
        report_message(0, 0, "user %s not found", user);
        return -1;
    }
    return set_owner_mode(path, pw->pw_uid, pw->pw_gid, mode);
}

int set_owner_mode_if_exists(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    struct stat st;
    // Only a missing entry is quietly accepted. Other stat errors fall through, so that
    // set_owner_mode tries the change and reports its own failure.
    if (stat(path, &st) != 0 && errno == ENOENT)
        return 0;
    return set_owner_mode(path, uid, gid, mode);
}

int make_dir_owned(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    // An existing entry is fine and gets the owner and mode below as well. mkdir applies the
    // umask, so the later chmod is what gives exactly `mode`.
    if (mkdir(path, mode) != 0 && errno != EEXIST) {
        report_message(0, 0, "ERROR: Unable to mkdir %s: %s\n", path, strerror(errno));
        return -1;
    }
    const char* step = "";
    if (chownChmodEntry(path, uid, gid, mode, step) != 0 && errno != ENOENT) {
        report_message(0, 0, "ERROR: Unable to %s %s: %s\n", step, path, strerror(errno));
        return -1;
    }
    return 0;
}

// Creates missing parents before the directory itself. With "/a/b/c" and only "/a" present, the
// calls go down to "/a" and return, then "/a/b" and "/a/b/c" are made and chowned. Directories
// that already exist keep their owner and mode.
static void makeDirsLevel(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) == 0)
        return;
    std::string::size_type slash = path.rfind('/');
    // A slash at position 0 is the root, which needs no creating. Parents get just the permission
    // bits: for mode 01777 they are made with 0777, and only the last level keeps the sticky bit.
    if (slash != std::string::npos && slash > 0)
        makeDirsLevel(path.substr(0, slash), uid, gid, mode & 0777);
    if (mkdir(path.c_str(), mode) != 0) {
        // Another process may have made the directory since the stat. A trailing slash leads here
        // too: for "d/e/" the parent step has already created "d/e".
        if (errno == EEXIST)
            return;
        report_message(1, 0, "Cannot create directory %s: %s", path.c_str(), strerror(errno));
    }
    if (lchown(path.c_str(), uid, gid) != 0)
        report_message(0, 0, "Cannot chown %s: %s", path.c_str(), strerror(errno));
}

int make_dirs_owned(const char* path, uid_t uid, gid_t gid, mode_t mode)
{
    // With the umask at 0 mkdir applies the requested mode in full. The umask belongs to the whole
    // process, so the old value is put back right after.
    mode_t old = umask(0);
    makeDirsLevel(path, uid, gid, mode);
    umask(old);
    return 0;
}

int create_file(const char* path)
{
    // Without O_TRUNC an existing file keeps its content; only a missing one is created, empty.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        report_message(0, 0, "Unable to create file %s: %s", path, strerror(errno));
        return -1;
    }
    close(fd);
    return 0;
}

int truncate_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        report_message(0, 0, "Unable to truncate or create file %s: %s", path, strerror(errno));
        return -1;
    }
    close(fd);
    return 0;
}

// Stores the first line in `buffer` without surrounding white space and fills the rest with zeros.
// An empty file gives an empty string and 0. On -1 the buffer is left as it was.
int read_first_line(char* buffer, size_t size, const char* path)
{
    FILE* in = fopen(path, "r");
    if (!in) {
        report_message(0, 0, "Unable to open file %s: %s\n", path, strerror(errno));
        return -1;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&line, &capacity, in);
    bool failed = length < 0 && ferror(in);
    fclose(in);
    int rc = 0;
    if (failed) {
        report_message(0, 0, "Unable to read line from file: %s\n", path);
        rc = -1;
    } else if (length < 0) {
        memset(buffer, 0, size);
    } else {
        char* text = trim(line);
        // The NUL needs a place too: with size 4, "abc" fits and "abcd" is refused rather than
        // cut.
        if (strlen(text) >= size) {
            errno = 0;
            report_message(0, 0, "The buffer too short\n");
            rc = -1;
        } else {
            memset(buffer, 0, size);
            memcpy(buffer, text, strlen(text));
        }
    }
    free(line);
    return rc;
}

// A missing source counts as done and returns 0.
int rename_dir(const char* source, const char* target)
{
    struct stat st;
    if (lstat(source, &st) != 0 && errno == ENOENT)
        return 0;
    // rename would silently replace an empty target directory, so an existing target of whatever
    // kind is refused first.
    if (lstat(target, &st) == 0) {
        errno = 0;
        report_message(0, 0, "Directory rename error: target directory %s already exists.\n", target);
        return -1;
    }
    if (rename(source, target) != 0) {
        report_message(0, 0, "Remaming %s to %s failed: %s\n", source, target, strerror(errno));
        return -1;
    }
    return 0;
}

int file_str(const char* path, const char* const* lines, int operation, int kind)
{
    // The lock sits on a separate file for two reasons: opening it truncates it, which would wipe
    // the file to be edited, and the rename in the edit gives the path a new inode, which a lock
    // on the old one would no longer cover.
    locked_file* lock = open_locked(path, 1);
    // open_file reports a failure through fd as 0 or -1, so both are caught here.
    // release_locked_file accepts a null handle as well.
    if (!lock || lock->fd <= 0) {
        report_message(0, 0, "Error occurred while locking the file %s: %s\n", path, strerror(errno));
        release_locked_file(lock);
        return 1;
    }
    int rc = editLocked(path, lines, operation, kind);
    // A failed release makes the result 1 even though the edit itself may have been completed.
    if (release_locked_file(lock) != 0) {
        report_message(0, 0, "Error occurred while unlocking the file %s: %s\n", path, strerror(errno));
        rc = 1;
    }
    return rc;
}

int file_str_one(const char* path, const char* line, int operation, int kind)
{
    const char* lines[] = {line, nullptr};
    return file_str(path, lines, operation, kind);
}

// Hashing turns a path of whatever length, slashes included, into a fixed 32-character file name.
// Callers share a lock only if they pass the same spelling of the path. The result comes from
// strdup and must be freed.
char* lock_path_of(const char* path)
{
    char hex[33];
    md5_hex2(path, nullptr, hex);
    std::string lock = orlax::platformPath(orlax::platform::kLockFilesDir) + "/" + hex;
    return strdup(lock.c_str());
}

// Returns null only when memory runs out. Otherwise the caller gets a handle that it must pass to
// release_locked_file, even on failure: fd is -1 if opening or locking failed, and 0 if a
// nonblocking lock is held elsewhere.
locked_file* open_file(const char* path, int flags, int lock_operation, int use_lock_path)
{
    locked_file* handle = static_cast<locked_file*>(malloc(sizeof(locked_file)));
    if (!handle)
        return nullptr;
    handle->path = use_lock_path ? lock_path_of(path) : strdup(path);
    if (!handle->path) {
        free(handle);
        return nullptr;
    }
    // A lock file lives in a shared directory: a link planted under its name
    // must not make us create or truncate whatever the link points at.
    if (use_lock_path)
        flags |= O_NOFOLLOW;
    handle->fd = open(handle->path, flags | O_CLOEXEC, 0644);
    if (handle->fd < 0) {
        report_message(0, 0, "Unable to open file \"%s\": %s.", handle->path, strerror(errno));
        handle->fd = -1;
        return handle;
    }
    if (flock(handle->fd, lock_operation) != 0) {
        int error = errno;
        close(handle->fd);
        handle->fd = error == EWOULDBLOCK ? 0 : -1;
        // Restored because close may have changed it, and callers such as file_str print errno.
        errno = error;
    }
    return handle;
}

locked_file* open_locked(const char* path, int use_lock_path)
{
    return open_file(path, O_RDWR | O_CREAT | O_TRUNC, LOCK_EX, use_lock_path);
}

locked_file* open_locked_nowait(const char* path, int use_lock_path)
{
    return open_file(path, O_RDWR | O_CREAT | O_TRUNC, LOCK_EX | LOCK_NB, use_lock_path);
}

int release_locked_file(locked_file* handle)
{
    if (!handle)
        return -1;
    int rc = 0;
    // Closing the descriptor is what gives up the flock. The failure values 0 and -1 are skipped,
    // as there is nothing open behind them.
    if (handle->fd > 0 && close(handle->fd) != 0) {
        report_message(0, 0, "An error occured during closing '%s' file: %s\n", handle->path, strerror(errno));
        rc = -1;
    }
    free(handle->path);
    free(handle);
    return rc;
}

int is_empty_text(const char* text)
{
    return !text || !*text;
}

// Works in place when destination is null; otherwise destination needs room for the source and its
// NUL. Returns the buffer that was written.
char* replace_char(char* source, char* destination, char from, char to)
{
    char* out = destination ? destination : source;
    size_t i = 0;
    for (; source[i]; ++i)
        out[i] = source[i] == from ? to : source[i];
    out[i] = '\0';
    return out;
}

char* to_lower_in_place(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

// Returns a new string that the caller frees, or null when text is null or memory runs out.
char* lower_copy(const char* text)
{
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    if (!copy) {
        report_message(0, 0, "System error: %s\n", strerror(errno));
        return nullptr;
    }
    return to_lower_in_place(copy);
}

char* trim_right(char* text)
{
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        text[--n] = '\0';
    return text;
}

// Cuts trailing space in place but skips leading space by moving the pointer, so the result may
// point into the middle of `text`. For allocated text the original pointer is the one to free, as
// read_first_line does.
char* trim(char* text)
{
    trim_right(text);
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Copies at most size - 1 characters and ends them with NUL; with size 0 nothing is written. It
// returns the full source length, so a result of size or more means truncation: "abcdef" with size
// 4 stores "abc" and returns 6.
size_t copy_bounded(char* destination, const char* source, size_t size)
{
    size_t length = strlen(source);
    if (size > 0) {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length;
}

// Replaces each occurrence of `pattern` from left to right, without searching inserted text again,
// and stops at the first chunk that does not fit. An empty or null pattern gives a plain bounded
// copy.
char* strn_replace(const char* source, char* destination, const char* pattern, const char* replacement,
                   size_t size)
{
    if (!destination)
        return nullptr;
    if (!pattern || !*pattern) {
        copy_bounded(destination, source, size);
        return destination;
    }
    char* work = static_cast<char*>(calloc(size ? size : 1, 1));
    if (!work) {
        report_message(0, 0, "strn_replace(): %s\n", strerror(errno));
        copy_bounded(destination, source, size);
        return destination;
    }
    size_t patternLength = strlen(pattern);
    size_t replacementLength = strlen(replacement);
    size_t used = 0;
    const char* from = source;
    // Each chunk goes in only while the total stays below `size`.
    auto add = [&](const char* chunk, size_t length) {
        // A chunk is added whole or not at all, with one byte kept for the NUL. Replacing "-" by
        // "--" in "a-b-c" with size 6 uses 1, 3, then 4 bytes; the next "--" would make 6, so the
        // result is "a--b".
        if (used + length >= size)
            return false;
        memcpy(work + used, chunk, length);
        used += length;
        work[used] = '\0';
        return true;
    };
    for (;;) {
        const char* hit = strstr(from, pattern);
        if (!hit) {
            add(from, strlen(from));
            break;
        }
        if (!add(from, static_cast<size_t>(hit - from)) || !add(replacement, replacementLength))
            break;
        from = hit + patternLength;
    }
    copy_bounded(destination, work, size);
    free(work);
    return destination;
}

// A null string counts as empty. The two texts are hashed with nothing between them, so "ab" with
// "c" gives the same digest as "a" with "bc".
char* md5_hex2(const char* first, const char* second, char* hex)
{
    md5Hex(first ? first : "", first ? strlen(first) : 0, second ? second : "", second ? strlen(second) : 0, hex);
    return hex;
}

// The text is allocated by vasprintf and the caller frees it. `args` is used up by the call and
// must not be read again without a new va_start.
char* vformat_alloc(const char* format, va_list args)
{
    char* text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        report_message(1, 0, "Cannot allocate memory: %s", strerror(errno));
    return text;
}

char* format_alloc(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = vformat_alloc(format, args);
    va_end(args);
    return text;
}

int is_null_or_zero(const int* value)
{
    return !value || *value == 0;
}

} // extern "C"
