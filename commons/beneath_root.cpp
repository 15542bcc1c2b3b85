/*
 * Makes file calls on relative paths, starting from an open descriptor of a root directory. A path
 * is split and checked, then turned into a descriptor and a name for the "at" family of system
 * calls: where links are refused the directories are opened one by one, otherwise the kernel walks
 * the cleaned path from the root. Failures leave as exceptions carrying the errno, by which a
 * missing entry or a link is told from other errors. tBeneathDirs sits on top and caches opened
 * directories; it holds only a reference to its tBeneathRoot, which must outlive it.
 */
#include "commons/beneath_root.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orlax {

namespace {

// ELOOP gets its own wording because the calls here report it for a link they would not go
// through. A missing file reads: Unable to open: No such file or directory: "/root/a".
std::string describe(const std::string& what, const std::string& path, int code)
{
    const std::string reason = code == ELOOP ? "refusing to follow a symbolic link" : std::strerror(code);
    return what + ": " + reason + ": \"" + path + "\"";
}

// Splits rel into plain names, so that "a//./b/" gives "a" and "b". Both "" and "." give an empty
// list, which the callers take as the root itself.
std::vector<std::string> components(const std::string& rel)
{
    if (!rel.empty() && rel[0] == '/')
        throw BeneathRootError("Path is absolute", rel, EINVAL);
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The bound is inclusive so that an empty path or a trailing slash still makes a last, empty
    // part; for "a/" the second pass starts at 2, the size, and at then becomes 3, which ends the
    // loop.
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string::npos)
            end = rel.size();
        const std::string part = rel.substr(at, end - at);
        if (part == "..")
            throw BeneathRootError("Path leads out of the root", rel, EINVAL);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

std::string joined(const std::string& walked, const std::string& name)
{
    // No slash is put before the first name: a leading one would make the path absolute, and
    // openat would then ignore the root's descriptor.
    return walked.empty() ? name : walked + "/" + name;
}

// errno after a failed call on name in dir: ELOOP when name is a link, so a
// link is told apart from "not a directory" or "exists".
int linkOr(int dir, const std::string& name, int error)
{
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

// The names in the directory open as dir, without "." and ".."; with
// takeOver, dir itself is read and closed.  Read straight with getdents64:
// a listing reads thousands of small directories.
std::vector<std::string> readNames(int dir, const std::string& shown, std::vector<unsigned char>* types = nullptr,
                                   bool takeOver = false)
{
    // Opening "." again gives a descriptor with a read position of its own, so the caller's
    // descriptor is not moved by the listing. With takeOver that extra open is saved and the
    // caller must not use or close dir afterwards.
    UniqueFd listed(takeOver ? dir : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listed.get() < 0)
        throw BeneathRootError("Unable to read directory", shown, errno);
    std::vector<std::string> names;
    alignas(struct dirent64) char buffer[32768];
    for (;;) {
        const ssize_t filled = getdents64(listed.get(), buffer, sizeof buffer);
        if (filled < 0 && errno == EINTR)
            continue;
        if (filled < 0)
            throw BeneathRootError("Unable to read directory", shown, errno);
        if (filled == 0)
            return names;
        for (ssize_t at = 0; at < filled;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records differ in length, so the step comes from the record itself. It is taken
            // before the test for "." and "..", since the continue there would otherwise repeat
            // the same record for ever.
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            names.push_back(entry->d_name);
            if (types)
                types->push_back(entry->d_type);
        }
    }
}

// Removes everything in the directory open as dir; never follows a link.
void clearDir(int dir, const std::string& shown)
{
    // The names are collected before the first removal, so deleting entries cannot disturb the
    // reading of the directory.
    const std::vector<std::string> names = readNames(dir, shown);
    for (const std::string& name : names) {
        const std::string path = shown + "/" + name;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // gone meanwhile
            throw BeneathRootError("Unable to stat", path, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers the time since the fstatat above: if the directory has been
            // replaced by a link meanwhile, the open fails instead of clearing what the link leads
            // to.
            UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0 && errno == ENOENT)
                continue;
            if (child.get() < 0)
                throw BeneathRootError("Unable to open directory", path, linkOr(dir, name, errno));
            // One descriptor stays open for each level of the recursion, so the depth that can be
            // cleared is bounded by the process's descriptor limit.
            clearDir(child.get(), path);
        }
        // A directory can be removed only now that it is empty. The type comes from a stat that
        // did not follow links, so a link to a directory is unlinked like a file.
        if (unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            throw BeneathRootError("Unable to remove", path, errno);
    }
}

} // namespace

BeneathRootError::BeneathRootError(const std::string& what, const std::string& path, int code)
    : std::runtime_error(describe(what, path, code)), code_(code), path_(path)
{
}

bool BeneathRootError::isMissing() const { return code_ == ENOENT || code_ == ENOTDIR; }

// An empty root means "/". The descriptor is opened from root_, so root_ must stay declared before
// fd_ in the class: members are initialised in the order of declaration.
tBeneathRoot::tBeneathRoot(const std::string& root, BeneathLinks links)
    : root_(root.empty() ? "/" : root), links_(links),
      fd_(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_.get() < 0)
        throw BeneathRootError("Unable to open directory", root, errno);
}

std::string tBeneathRoot::fullPath(const std::string& rel) const
{
    if (rel.empty())
        return root_;
    // A root that ends in a slash gets no second one: "/" and "a" give "/a", while "/srv" and "a"
    // give "/srv/a".
    return root_.back() == '/' ? root_ + rel : root_ + "/" + rel;
}

int tBeneathRoot::openAt(int dir, const char* name, int flags) const
{
    return ::openat(dir, name, flags | O_CLOEXEC | (links_ == BeneathLinks::Refuse ? O_NOFOLLOW : 0));
}

tBeneathRoot::Parent tBeneathRoot::parentOf(const std::string& rel) const
{
    const std::vector<std::string> parts = components(rel);
    Parent parent;
    if (links_ == BeneathLinks::Follow) {
        // Every call is made on the whole path from the root's descriptor:
        // the kernel walks the directories on the way, following links as
        // any file call does, and the call itself treats the last component
        // as it is told (a removal, a rename or an exclusive creation never
        // goes through a link there).
        for (const std::string& part : parts)
            parent.name = joined(parent.name, part);
        // For "a//b/./c" the name is by now "a/b/c", and walked becomes "a/b".
        const std::string::size_type slash = parent.name.rfind('/');
        if (slash != std::string::npos)
            parent.walked = parent.name.substr(0, slash);
        parent.at = fd_.get();
        return parent;
    }
    // The walk starts from a duplicate, because the Parent owns and closes its descriptor while
    // fd_ has to stay open for later calls.
    parent.dir = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (parent.dir.get() < 0)
        throw BeneathRootError("Unable to open directory", root_, errno);
    // With "a/b/c" this opens "a" and then "b" inside it, leaving "c" as the name. The test is
    // written as i + 1 < size because size - 1 would wrap round for an empty list.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        // O_PATH needs no read permission on the directory; the descriptor serves only as the
        // starting point of the next call.
        UniqueFd next(openAt(parent.dir.get(), part.c_str(), O_PATH | O_DIRECTORY));
        if (next.get() < 0)
            throw BeneathRootError("Unable to open directory", fullPath(joined(parent.walked, part)),
                                   refusedLink(parent.dir.get(), part, errno));
        parent.dir = std::move(next);
        parent.walked = joined(parent.walked, part);
    }
    // Set only after the walk, since dir holds a different descriptor after each step. The number
    // is valid as long as this Parent lives, so callers keep the Parent until their call is done.
    parent.at = parent.dir.get();
    if (!parts.empty())
        parent.name = parts.back();
    return parent;
}

int tBeneathRoot::refusedLink(int dir, const std::string& name, int error) const
{
    return links_ == BeneathLinks::Refuse ? linkOr(dir, name, error) : error;
}

UniqueFd tBeneathRoot::open(const std::string& rel, int flags, mode_t mode) const
{
    const Parent parent = parentOf(rel);
    // An empty name would make openat fail with ENOENT, so the root is opened as "." from its own
    // descriptor.
    const std::string name = parent.name.empty() ? "." : parent.name;
    const bool creating = (flags & O_CREAT) != 0;
    // An exclusive creation skips this first try: O_CREAT with O_EXCL must fail on whatever is
    // there, and opening the existing file would hide that.
    if (links_ == BeneathLinks::Follow && !(creating && (flags & O_EXCL))) {
        // What is there is opened as any file call opens it; a file is
        // created only where nothing is, never through a dangling link.
        UniqueFd fd(::openat(parent.at, name.c_str(), (flags & ~O_CREAT) | O_CLOEXEC));
        if (fd.get() >= 0)
            return fd;
        if (!creating || errno != ENOENT)
            throw BeneathRootError("Unable to open", fullPath(rel), errno);
    }
    // Reached when links are refused, for an exclusive creation, or when the first try found
    // nothing. In the last case a dangling link also gave ENOENT, and O_NOFOLLOW turns it into
    // ELOOP here instead of creating its target.
    UniqueFd fd(::openat(parent.at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        throw BeneathRootError("Unable to open", fullPath(rel), linkOr(parent.at, name, errno));
    return fd;
}

UniqueFd tBeneathRoot::openDir(const std::string& rel) const { return open(rel, O_RDONLY | O_DIRECTORY); }

bool tBeneathRoot::stat(const std::string& rel, struct stat& st, bool followLast) const
{
    Parent parent;
    try {
        parent = parentOf(rel);
    } catch (const BeneathRootError& e) {
        // A missing directory on the way means that rel is missing too, so the answer is false.
        // Other failures, such as a refused link, go on to the caller.
        if (e.isMissing())
            return false;
        throw;
    }
    const std::string name = parent.name.empty() ? "." : parent.name;
    if (fstatat(parent.at, name.c_str(), &st, followLast ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw BeneathRootError("Unable to stat", fullPath(rel), errno);
}

bool tBeneathRoot::makeDir(const std::string& rel, mode_t mode) const
{
    const Parent parent = parentOf(rel);
    if (parent.name.empty())
        return false;
    if (mkdirat(parent.at, parent.name.c_str(), mode) == 0)
        return true;
    int error = errno;
    // EEXIST says only that something has the name, so its type is looked up. Where links are
    // refused, a link to a directory does not count and is reported as ELOOP; a plain file keeps
    // EEXIST.
    if (error == EEXIST) {
        struct stat st;
        const int follow = links_ == BeneathLinks::Follow ? 0 : AT_SYMLINK_NOFOLLOW;
        if (fstatat(parent.at, parent.name.c_str(), &st, follow) == 0 && S_ISDIR(st.st_mode))
            return false;
        error = linkOr(parent.at, parent.name, error);
    }
    throw BeneathRootError("Unable to create directory", fullPath(rel), error);
}

void tBeneathRoot::makeDirs(const std::string& rel, mode_t mode) const
{
    // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn, passing over those already there. If
    // one fails, the directories made before it remain.
    std::string walked;
    for (const std::string& part : components(rel)) {
        walked = joined(walked, part);
        makeDir(walked, mode);
    }
}

bool tBeneathRoot::remove(const std::string& rel) const
{
    const Parent parent = parentOf(rel);
    if (parent.name.empty())
        throw BeneathRootError("Unable to remove", root_, EINVAL);
    if (unlinkat(parent.at, parent.name.c_str(), 0) == 0)
        return true;
    int error = errno;
    // Linux answers EISDIR when a directory is unlinked as a file, so the removal is tried again
    // as that of a directory. If this fails too, its errno replaces EISDIR, so that a full
    // directory is reported as ENOTEMPTY.
    if (error == EISDIR && unlinkat(parent.at, parent.name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (error == EISDIR)
        error = errno;
    if (error == ENOENT)
        return false;
    throw BeneathRootError("Unable to remove", fullPath(rel), error);
}

bool tBeneathRoot::removeTree(const std::string& rel) const
{
    const Parent parent = parentOf(rel);
    if (parent.name.empty()) {
        // The root itself: its contents through the walk, then the root as
        // it was given.
        clearDir(fd_.get(), root_);
        // The root has no name relative to its own descriptor, so it is removed by path.
        // Afterwards fd_ refers to a deleted directory and this object can no longer be used to
        // create files.
        if (::rmdir(root_.c_str()) != 0)
            throw BeneathRootError("Unable to remove", root_, errno);
        return true;
    }
    struct stat st;
    if (fstatat(parent.at, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        throw BeneathRootError("Unable to stat", fullPath(rel), errno);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::openat(parent.at, parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0)
            throw BeneathRootError("Unable to open directory", fullPath(rel),
                                   linkOr(parent.at, parent.name, errno));
        clearDir(dir.get(), fullPath(rel));
    }
    // ENOENT here means that something else removed the entry after the fstatat; the result is
    // still true, as it was there when the call began.
    if (unlinkat(parent.at, parent.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
        throw BeneathRootError("Unable to remove", fullPath(rel), errno);
    return true;
}

void tBeneathRoot::rename(const std::string& from, const std::string& to, bool replace) const
{
    // Both Parents have to live until renameat2 returns, as they may own the descriptors it is
    // given.
    const Parent source = parentOf(from);
    const Parent target = parentOf(to);
    if (source.name.empty() || target.name.empty())
        throw BeneathRootError("Unable to rename", fullPath(source.name.empty() ? from : to), EINVAL);
    // With RENAME_NOREPLACE the kernel does the check and the rename as one step, so a file
    // appearing at the target in between cannot be overwritten.
    if (renameat2(source.at, source.name.c_str(), target.at, target.name.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0)
        throw BeneathRootError("Unable to rename " + fullPath(from) + " to", fullPath(to), errno);
}

bool tBeneathRoot::removeDir(const std::string& rel) const
{
    const Parent parent = parentOf(rel);
    if (parent.name.empty())
        throw BeneathRootError("Unable to remove directory", root_, EINVAL);
    if (unlinkat(parent.at, parent.name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    // A link at rel fails with ENOTDIR, which linkOr turns into ELOOP in both link modes.
    throw BeneathRootError("Unable to remove directory", fullPath(rel), linkOr(parent.at, parent.name, errno));
}

std::vector<std::string> tBeneathRoot::list(const std::string& rel, UniqueFd* dir, bool followLast,
                                            std::vector<unsigned char>* types) const
{
    UniqueFd opened;
    if (followLast || links_ == BeneathLinks::Follow) {
        const Parent parent = parentOf(rel);
        const std::string name = parent.name.empty() ? "." : parent.name;
        opened = UniqueFd(::openat(parent.at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.get() < 0)
            throw BeneathRootError("Unable to open", fullPath(rel), errno);
    } else {
        opened = openDir(rel);
    }
    // When the caller wants no descriptor, the one just opened is read directly and closed by
    // readNames, which saves an open and a close per listing. Otherwise a second one is read, so
    // the descriptor handed over still stands at the start of the directory.
    if (!dir)
        return readNames(opened.release(), fullPath(rel), types, true);
    std::vector<std::string> names = readNames(opened.get(), fullPath(rel), types);
    if (dir)
        *dir = std::move(opened);
    return names;
}

// Splits at the last slash: "a/b/c" gives the directory "a/b" and the name "c", and "c" alone
// gives the root. "a/" and "a/.." have no plain last name and yield -2.
int tBeneathDirs::dirOf(const std::string& rel, std::string& name, bool missingOk)
{
    const std::string::size_type slash = rel.rfind('/');
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return -2;
    const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    // The key is the directory as spelled, so "a/b" and "a//b" are opened and kept separately.
    auto known = dirs_.find(dir);
    if (known == dirs_.end()) {
        UniqueFd opened;
        try {
            opened = root_.openDir(dir);
        } catch (const BeneathRootError& e) {
            if (missingOk && e.isMissing())
                return -1;
            throw;
        }
        // Only a directory that could be opened is stored. The map owns the descriptor and drops
        // no entry, so the number returned stays valid through later calls of dirOf.
        known = dirs_.emplace(dir, std::move(opened)).first;
    }
    return known->second.get();
}

bool tBeneathDirs::stat(const std::string& rel, struct stat& st)
{
    std::string name;
    const int dir = dirOf(rel, name, true);
    if (dir == -2)
        return root_.stat(rel, st, false);
    if (dir == -1)
        return false;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw BeneathRootError("Unable to stat", root_.fullPath(rel), errno);
}

void tBeneathDirs::rename(const std::string& from, const std::string& to, bool replace)
{
    std::string fromName, toName;
    const int source = dirOf(from, fromName, false);
    // The target is not looked up when the source already has to go to the root. With missingOk
    // false a missing directory throws, so -2 is the only special value to test for.
    const int target = source == -2 ? -2 : dirOf(to, toName, false);
    if (source == -2 || target == -2)
        return root_.rename(from, to, replace);
    if (renameat2(source, fromName.c_str(), target, toName.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
        throw BeneathRootError("Unable to rename " + root_.fullPath(from) + " to", root_.fullPath(to), errno);
}

void tBeneathDirs::renameFrom(tBeneathDirs& source, const std::string& from, const std::string& to, bool replace)
{
    std::string fromName, toName;
    const int sourceDir = source.dirOf(from, fromName, false);
    const int targetDir = sourceDir == -2 ? -2 : dirOf(to, toName, false);
    // There is no falling back on tBeneathRoot::rename as in the method above, because that
    // resolves both paths beneath a single root.
    if (sourceDir == -2 || targetDir == -2)
        throw BeneathRootError("Unable to rename " + source.root_.fullPath(from) + " to", root_.fullPath(to), EINVAL);
    if (renameat2(sourceDir, fromName.c_str(), targetDir, toName.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
        throw BeneathRootError("Unable to rename " + source.root_.fullPath(from) + " to", root_.fullPath(to), errno);
}

} // namespace orlax
