// The entries a directory listing yields, as a storage transport lists them
// and as a dump's descriptor keeps its volumes.
#pragma once

#include "commons/creation_date.h"

#include <cstdint>
#include <string>
#include <utility>

namespace orlax {

// One entry of a transport's ListDirEx.
class FileInfo {
public:
    FileInfo() = default;

    std::string name;      // entry name without directory
    bool isDir = false;
    CreationDateMixin date; // local: modification time; FTP: the listing's date text
    std::string path;      // listed directory joined with name
    int64_t size = 0;      // 0 for a local directory
};

// One entry of a transport's ListDir into a list.
class FileBaseInfo {
public:
    FileBaseInfo() = default;
    FileBaseInfo(const std::string& name, bool isDir) : name(name), isDir(isDir) {}
    FileBaseInfo(std::string&& name, bool isDir) : name(std::move(name)), isDir(isDir) {}

    std::string name;
    bool isDir = false;
};

} // namespace orlax
