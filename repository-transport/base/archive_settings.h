// The option records of packing and extracting archives with tar, the record
// an archive entry walk hands out, and the exception of a failed extraction.
// All records are plain values, built with their defaults and filled by the
// caller.
#pragma once

#include "commons/exceptions.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orlax {

// Options shared by packing and extracting.  Names given here or in a list
// file are member names relative to the archive's root: absolute names,
// names with a ".." component and names that begin with '-' are refused.
class ArchiveSettings {
public:
    std::vector<std::string> names;   // members to pack, or to extract
    std::string namesListFile;        // a local file of such names, one a line
    std::vector<std::string> excludes;
    std::string excludeListFile;      // a local file of names to leave out, one a line
    bool noRecursion = false;         // extraction only: a listed directory brings no members
};

class PackSettings : public ArchiveSettings {
public:
    // Values are member names packed first, in the order of the keys.
    std::map<std::string, std::string> extraMembers;
    int32_t compression = 1; // not 0: gzip
    int64_t splitSize = -1;  // above 0: volumes of that many bytes
    // An absolute directory that holds the relative paths of the names
    // (the source, an absolute directory, need not): every name is read
    // there but those in readInSource, which are read in the source.
    // Empty: everything is read in the source.  Extra members are always
    // read in the source.
    std::string origin;
    std::set<std::string> readInSource;
    // Directories among names that are packed without what they hold (the
    // names after them list it, in the order tar is to pack it).  Needs a
    // tar whose recursion options apply to the names that follow them
    // (1.29 on).
    std::set<std::string> unrecursed;
};

class UnpackSettings : public ArchiveSettings {
public:
    bool samePermissions = false;
    // Only with this set are owners (and with them set-id bits) restored
    // from an archive.
    bool sameOwner = false;
    bool noSameOwner = false;
    std::string transform;   // a tar name transformation (tar newer than 1.19)
    int32_t stripComponents = 0;
    bool wildcards = true;   // names and excludes are patterns
    std::string subPath;     // one member path to extract, its own components stripped
};

// One member, as an archive entry walk hands it to its callback.
struct ArchiveEntryProps {
    std::string path;  // listed name without trailing '/'
    char type = 'f';   // 'd' directory, 'l' symbolic link, 'f' anything else
    int64_t size = 0;
    time_t mtime = 0;  // listed minute as local time; 0 when unreadable
    std::string owner;
    std::string group;
    std::string mode;  // "0" and three octal digits
};

// A failed extraction, with the lines tar printed before it failed.
class ArchiveException : public RepoExceptionBase<ArchiveException, &ArchiveError> {
public:
    ArchiveException(const std::string& function, const std::string& file, int line)
        : RepoExceptionBase(function, file, line) {}

    std::vector<std::string> outputLines;
};

} // namespace orlax
