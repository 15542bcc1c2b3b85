// Temporary files and directories, and the guards that remove them.
//
// Names are made unique by mkstemp/mkdtemp from "<dir>/<prefix>XXXXXX"; an
// empty dir means the configured DUMP_TMP_D (the module's "tmp" directory
// when that cannot be read).  A full file system or an exhausted quota is the
// fatal `NotEnoughSpaceAt`, which ordinary handlers of ExDefault let pass.
#pragma once

#include "commons/exceptions.h"
#include "commons/fs_utils.h"

#include <fstream>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orlax {

class tBeneathRoot;

// "Can not create temporary file with the template '%1%': %2%."
const char* CantCreateTempFile(bool name);
// "Can not create temporary dir with the template '%1%': %2%."
const char* CantCreateTempDir(bool name);
// Raised over ExFatal: (directory as the caller gave it, free bytes, needed bytes).
const char* NotEnoughSpaceAt(bool name);

// Prefix of every temporary file and directory of the transport and the repository.
extern const char* const kRepoTransportTmpPrefix; // "repo_transport_tmp_"

// The configured DUMP_TMP_D, or the module's "tmp" directory when that
// cannot be read: where names go when no directory is given.
std::string DefaultTempDir();

// "repo_transport_tmp_<process mark>_" (commons/process_liveness.h): the
// names made with kRepoTransportTmpPrefix begin with it, so that a later
// run can tell the entries of a process that is gone from those of a live
// one.  An older program wrote "repo_transport_tmp_<process id>_".
std::string ProcessTempPrefix();
// prefix followed by this process's mark and "_", for the temporary files
// that keep a name of their own ("dump.hdr.", "dump.idx."): a later run
// removes them as it does those of ProcessTempPrefix once the process is
// gone.
std::string MarkedTempPrefix(const std::string& prefix);
// What names the process in a name made with ProcessTempPrefix (its mark,
// or its id alone in an older name) or with MarkedTempPrefix of one of the
// prefixes above (its mark); "" for any other name.
std::string TempNameOwner(const std::string& name);
// The process id a name made with ProcessTempPrefix carries (a process of
// any host); 0 for any other name.
pid_t TempNamePid(const std::string& name);
// Whether the process that a temporary name names is gone (false while it
// is there, for another host's, and for names that name none).
bool IsAbandonedTempName(const std::string& name);
// Removes the entries of dir (not below it) that IsAbandonedTempName
// finds, each with its whole tree and without following a link.  Failures
// are logged; never raises.
void RemoveAbandonedTempEntries(const std::string& dir);
// Removes each entry of the directory dir beneath root ("" for the root
// itself) that left(name, type) picks, type being its directory entry type
// (DT_DIR, DT_REG, DT_UNKNOWN, ...), with its whole tree and without
// following a link; each removal is logged as "Removing <path> left by
// <leftBy>".  Failures are logged; never raises.
void RemoveLeftEntries(const tBeneathRoot& root, const std::string& dir,
                       const std::function<bool(const std::string& name, unsigned char type)>& left,
                       const std::string& leftBy);

// The NUL-terminated template "<dir>/<prefix>XXXXXX" (one '/' after dir);
// kRepoTransportTmpPrefix stands for ProcessTempPrefix.
std::vector<char> buildTempTemplate(const std::string& dir, const std::string& prefix);

// A new empty file (mode 0600, open read-write); the caller owns the descriptor.
std::pair<std::string, int> XRB_getTempFile(const std::string& dir, const std::string& prefix);

// As XRB_getTempFile, descriptor closed; the empty file stays for the caller.
std::string getTempFileName(const std::string& dir, const std::string& prefix);

// A new directory of mode 0700.
std::string XRB_makeTempFileDirectory(const std::string& dir, const std::string& prefix);

// A new file (mode 0600) created relative to the open directory `dirFd`;
// returns the bare file name, not a path.  `dirPath` only names it in errors.
std::pair<std::string, int> XRB_getTempFileAt(const std::string& dirPath, int dirFd,
                                              const std::string& prefix);

// A work directory "repo_transport_tmp_XXXXXX" in the default directory.
std::string MakeTransportTempDir();
std::string MakeTempDir();

// A new empty file in the default directory, logged at level 4.
std::string MakeTempFile(const std::string& prefix);

// A new file in the default directory holding each line and a line feed
// (tar's name lists).  Any open, write or close failure removes the file and
// raises: a list that is not complete is never handed on.
std::string WriteLinesToTempFile(const std::vector<std::string>& lines);

// Sole owner of a temporary file: destruction closes fd (when >= 0) and
// removes path (when not empty).  Moved, never copied; a moved-from guard
// holds "" and -1 and releases nothing.  Never throws on destruction:
// removal failures are logged at level 3.
struct TempFileGuard {
    TempFileGuard() = default;
    explicit TempFileGuard(std::string path, int fd = -1) : path(std::move(path)), fd(fd) {}
    TempFileGuard(TempFileGuard&& other) noexcept;
    TempFileGuard& operator=(TempFileGuard&& other) noexcept;
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard();

    std::string path;
    int fd = -1;
};

// Sole owner of a temporary directory tree: destruction removes the tree.
// Same ownership rules as TempFileGuard.
struct TempDirGuard {
    TempDirGuard() = default;
    explicit TempDirGuard(std::string path) : path(std::move(path)) {}
    TempDirGuard(TempDirGuard&& other) noexcept;
    TempDirGuard& operator=(TempDirGuard&& other) noexcept;
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;
    ~TempDirGuard();

    std::string path;
};

// A temporary directory of mode 0700, made and used by descriptor: made
// with mkdirat in its parent (opened once), opened at once without
// following a link, and reached from then on only through that
// descriptor, so that its name swapped for a link afterwards changes
// nothing.  Destruction removes what lies in it through the descriptor,
// then its name in the parent when that is still this directory.  Never
// throws on destruction: failures are logged at level 3.
class HeldTempDir {
public:
    HeldTempDir() = default;
    // "<parent>/<prefix>XXXXXX"; raises as XRB_makeTempFileDirectory.
    HeldTempDir(const std::string& parent, const std::string& prefix);
    HeldTempDir(HeldTempDir&& other) noexcept = default;
    HeldTempDir& operator=(HeldTempDir&& other) noexcept;
    HeldTempDir(const HeldTempDir&) = delete;
    HeldTempDir& operator=(const HeldTempDir&) = delete;
    ~HeldTempDir();

    // The path it was made at, for messages.
    const std::string& Path() const { return path; }
    int Fd() const { return dir.get(); }
    // "/proc/<process id>/fd/<descriptor>": a path that reaches the held
    // directory itself, for this process and its children; empty when
    // nothing is held.
    std::string HeldPath() const;

private:
    void Remove() noexcept;

    std::string path;
    std::string name;
    UniqueFd parent;
    UniqueFd dir;
};

// A temporary file opened as a read-write binary stream that flushes after
// every output.  With a suffix the stream's file is "<unique name>.<suffix>"
// and the empty unique file stays beside it.  With removeOnClose the stream's
// file is unlinked at destruction.
class XRBTmpFile : public std::basic_fstream<char> {
public:
    XRBTmpFile(const std::string& dir, const std::string& prefix, bool removeOnClose,
               const std::string& suffix = "");
    ~XRBTmpFile() override;
    XRBTmpFile(const XRBTmpFile&) = delete;
    XRBTmpFile& operator=(const XRBTmpFile&) = delete;

    const std::string& getPath() const { return path; }

private:
    std::string path;
    bool removeOnClose;
};

} // namespace orlax
