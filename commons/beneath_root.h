// Files reached beneath a root directory, from a descriptor of the root.
//
// Two kinds of tree are handled.  A tree the program made or extracted from
// outside input (a staging or unpacked tree) holds no link of its own: there
// every path is walked one component at a time, each directory opened with
// O_NOFOLLOW, and a link met on the way is an error (ELOOP) naming the link,
// never a place to go.  The local dumps directory is the administrator's:
// a group or object directory moved to another disk and linked back is an
// ordinary layout, so there the links already present are followed, as
// every file call follows them.  In both kinds a removal removes a link
// itself, never what it leads to, and nothing is created through a link
// (a dangling one at the name to create is an error, ELOOP).
//
// The root itself is opened as given: links in the configured root path are
// the administrator's choice and are followed.
//
// Relative paths use '/' as separator; empty and "." components are passed
// over; ".." and absolute paths are refused (EINVAL).
#pragma once

#include "commons/fs_utils.h"

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace orlax {

// The failure of a call beneath a root: what was attempted, the errno and
// the full path (root joined with the part walked so far) it concerns.
class BeneathRootError : public std::runtime_error {
public:
    BeneathRootError(const std::string& what, const std::string& path, int code);
    int code() const { return code_; }
    const std::string& path() const { return path_; }
    // A missing entry: ENOENT, or ENOTDIR from a file where a directory was expected.
    bool isMissing() const;
    // A link was met where the walk would have followed it.
    bool isLink() const { return code_ == ELOOP; }

private:
    int code_;
    std::string path_;
};

// How links below the root are met (see above).
enum class BeneathLinks {
    Refuse, // a tree of the program's own: a link on the way is an error
    Follow, // the administrator's tree: links present are followed
};

class tBeneathRoot {
public:
    // Opens the root directory (links in its own path followed); raises
    // BeneathRootError when it cannot.
    explicit tBeneathRoot(const std::string& root, BeneathLinks links = BeneathLinks::Refuse);

    const std::string& root() const { return root_; }
    int fd() const { return fd_.get(); }
    // root + "/" + rel, for messages.
    std::string fullPath(const std::string& rel) const;

    // open(2) of rel with flags (O_CLOEXEC added) and, when O_CREAT is among
    // them, mode.  Refusing links, no component, the last included, may be
    // a link; following them, a file is created only where nothing is, not
    // through a dangling link.  The empty path opens the root itself.
    UniqueFd open(const std::string& rel, int flags, mode_t mode = 0) const;
    // A descriptor of the directory rel.
    UniqueFd openDir(const std::string& rel) const;
    // stat(2) of rel into st; false when nothing is there.  A link on the
    // way raises when links are refused; a link at rel itself is followed
    // only with followLast.
    bool stat(const std::string& rel, struct stat& st, bool followLast) const;

    // Creates the directory rel (its parent must exist); false when a
    // directory is there already (following links, a link to one counts).
    // Anything else there is an error.
    bool makeDir(const std::string& rel, mode_t mode) const;
    // Creates rel and every missing directory on the way.
    void makeDirs(const std::string& rel, mode_t mode) const;

    // Removes the file, link or empty directory rel (a link itself, never
    // what it leads to); false when nothing is there.
    bool remove(const std::string& rel) const;
    // Removes rel with everything below it; links inside are removed, never
    // descended through.  False when nothing is there.
    bool removeTree(const std::string& rel) const;
    // rename(2) of from to to, both beneath the root; a link at to is
    // replaced, not followed.  With replace false whatever lies at to stays
    // and the rename fails with EEXIST.
    void rename(const std::string& from, const std::string& to, bool replace = true) const;
    // Removes the empty directory rel; false when nothing is there.  A
    // directory that is not empty (ENOTEMPTY) or anything else at rel, a
    // link included, is an error and stays.
    bool removeDir(const std::string& rel) const;

    // The names in directory rel, without "." and ".."; with dir, the
    // directory's descriptor is handed over there too.  With followLast (or
    // links followed) a link at rel itself is listed as the directory it
    // leads to.  With types, each name's directory entry type
    // (DT_DIR, DT_LNK, DT_UNKNOWN, ...) is appended there in the same order.
    std::vector<std::string> list(const std::string& rel, UniqueFd* dir = nullptr, bool followLast = false,
                                  std::vector<unsigned char>* types = nullptr) const;

private:
    // Where a call on rel is made: name relative to the descriptor at.
    // Refusing links, at is the last directory walked (held in dir) and name
    // rel's last component; following them, at is the root's descriptor and
    // name the whole of rel.
    struct Parent {
        UniqueFd dir;
        int at = -1;
        std::string name; // empty for the root itself
        std::string walked;
    };
    // Walks every component of rel but the last (links refused).
    Parent parentOf(const std::string& rel) const;

    // A directory of the walk opened by openat(2) (O_NOFOLLOW when links
    // are refused).
    int openAt(int dir, const char* name, int flags) const;
    // The errno to report for a failed call on name in dir: ELOOP for a
    // link where links are refused, otherwise error.
    int refusedLink(int dir, const std::string& name, int error) const;

    std::string root_;
    BeneathLinks links_;
    UniqueFd fd_;
};

// Directories beneath a root, each reached once by tBeneathRoot's walk (its
// links refused or followed) and its descriptor then used for
// every call on the entries in it, as when many files land in few
// directories.  A directory is kept open while this lives, so one moved or
// replaced meanwhile is not noticed; a missing one is walked to again when
// next asked for.  Paths are as for tBeneathRoot.
class tBeneathDirs {
public:
    explicit tBeneathDirs(const tBeneathRoot& root) : root_(root) {}

    // tBeneathRoot::stat with followLast false.
    bool stat(const std::string& rel, struct stat& st);
    // tBeneathRoot::rename.
    void rename(const std::string& from, const std::string& to, bool replace = true);
    // The same, from beneath source's root to beneath this one (the same
    // file system); from and to must end in a plain name (EINVAL).
    void renameFrom(tBeneathDirs& source, const std::string& from, const std::string& to, bool replace = true);

private:
    // The descriptor of the directory holding rel, and rel's last component
    // in name; -1 when that directory is missing and missingOk.  A path
    // whose last component is not a plain name yields -2: the call is left
    // to the root.
    int dirOf(const std::string& rel, std::string& name, bool missingOk);

    const tBeneathRoot& root_;
    std::map<std::string, UniqueFd> dirs_;
};

} // namespace orlax
