// A private temporary directory for one test, removed with its tree at the end.
#pragma once

#include <map>
#include <set>
#include <string>

namespace xrbtest {

class ScratchDir {
public:
    // In the directory base; "" for $TMPDIR, or /tmp.
    explicit ScratchDir(const std::string& base = std::string());
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Writes `content` to path()/rel, creating parent directories; a link
    // there is replaced by the file.
    std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;

private:
    std::string path_;
};

// Whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Every regular file under dir with its content, by path relative to dir
// (empty when dir does not exist).
std::map<std::string, std::string> regularFilesUnder(const std::string& dir);

// The names in dir that begin with prefix.
std::set<std::string> namesIn(const std::string& dir, const std::string& prefix = "");

} // namespace xrbtest
