// Small file system and process-environment services shared by several modules.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace orlax {

// "Can not create directory %1%: %2%" (the path, the system error text).
const char* CantCreateDirectory(bool name);
// "Cannot stat filesystem containing %1%: %2%" (the path, the system error text).
const char* CantStatFS(bool name);

// A non-owning text argument: a NUL-terminated text or a std::string's text.
// Valid only while what it was built from lives.
class cstring {
public:
    cstring(const char* text) : text_(text) {}
    cstring(const std::string& text) : text_(text.c_str()) {}
    const char* c_str() const { return text_; }
    operator const char*() const { return text_; }

private:
    const char* text_;
};

// Creates `path` and every missing parent, each with `mode` (the umask
// applies) and then given to uid:gid.  Failures of mkdir and of the owner
// change are not reported: a caller that needs the directory examines it.
// Raises Exc<&CantCreateDirectory> only when the path text cannot be copied.
void make_dir(const std::string& path, uid_t uid, gid_t gid, mode_t mode);
void make_dir(const boost::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode);
// The recursive step of make_dir on a modifiable text (restored on return).
void makeDirs(char* path, uid_t uid, gid_t gid, mode_t mode);

// True when stat (links followed) succeeds and names a regular file; false for
// a null or empty path and on any failure.
bool isRegularFile(const char* path);

// When the environment names an unusable locale: logs it and sets LC_ALL=C
// for the commands started later.  The process's own locale never changes.
void checkLocale();

// True exactly for '0' to '9'.
bool IsDigit(char c);

// Does nothing; marks a value as deliberately unused.
template <class T>
inline void IgnoreValue(const T&) {}

// Bytes available to unprivileged users on the file system holding `path`;
// raises Exc<&CantStatFS>.
uint64_t getFreeSpace(const cstring& path);

// Writes all `length` bytes of `data` to `fd`, going on after interrupted or
// partial writes.  Returns 0, or the errno of the write that failed.  Safe
// between fork and exec: it calls nothing but write.
int writeFully(int fd, const char* data, size_t length);

// Copies everything readable from `in` to `out`; raises
// boost::system::system_error ("Unable to read data" / "Unable to write data").
void copyFdToFd(int in, int out);

// Owns a file descriptor and closes it once, on every way out.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // The result of close(2), for a caller that must know whether the last
    // writes reached the file; the descriptor is gone either way.
    int close() { return ::close(release()); }

private:
    int fd_;
};

// Copies the regular file `source` into the new file `target` (which must
// not exist yet) with source's permission bits, by reading and writing, so it
// works between any two file systems; on failure target is removed.  Raises
// boost::system::system_error naming the file that failed.
void copyFileContents(const std::string& source, const std::string& target);
// The same into the file open as out (closed on return); target names it in
// errors.  The caller removes the file on failure.
void copyFileInto(const std::string& source, UniqueFd out, const std::string& target);

// Copies the tree under `source` into `destination` (created like source when
// missing); entries that exist already make it fail.  Links are copied as links.
void copyDirectoryRecursive(const boost::filesystem::path& source, const std::string& destination);

// Removes path with everything below it.  Nothing below it is followed: a
// link there (or at path itself) is removed as the link, and a directory
// swapped for a link during the walk is never descended into.  Nothing at
// path is no error; other failures raise BeneathRootError.
void RemoveTreeNoFollow(const std::string& path);

// Removes every entry of `dir` with its whole tree; `dir` stays.
void removeDirectoryContents(const boost::filesystem::path& dir);

// 7 characters of [a-zA-Z0-9] drawn with rand().
std::string makeRandomName();
// n characters: digits, upper- and lower-case letters in turn, then shuffled
// with rand(); empty for n <= 0.
std::string makeRandomMixedText(int n);

} // namespace orlax
