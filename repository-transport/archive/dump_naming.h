// How dumps and their files are named.
//
// A dump descriptor is "<prefix>_info_<stamp1>[_<stamp2>].xml": the prefix
// names the object, stamp 1 (ten digits) the full dump, and a second stamp
// marks an increment of that full dump.  Packed dumps and the volumes of a
// split archive, the metadata directory ".discovered" beside the descriptors
// and the content files of a dump all follow from these names.
//
// Most functions are pure rules over byte strings; IsGzipped reads a local
// file, CreateDirectories creates local directories, FindInfoXmlByLabel and
// GetFileParts list a directory through a transport.  Failures are
// RepositoryException (tag RepositoryError) unless a comment says otherwise.
#pragma once

#include "commons/backup_info.h"

#include <cstdint>
#include <istream>
#include <utility>
#include <string>
#include <vector>

namespace orlax {

class tRepositoryTransport;

// Name of the per-directory metadata directory.
extern const char* const kDiscoveredDirName; // ".discovered"

// The panel's GNU tar build, under the sysroot when one is set.
std::string GetTarProgramPath();

// File name of path cut before its first '_' (the whole file name without '_').
std::string GetDumpPrefix(const std::string& path);

// True for an empty prefix, else when name begins with prefix + "_".
bool HasDumpPrefix(const std::string& name, const std::string& prefix);

// The one or two "_<ten digits>" groups at the very end of name, before at
// most one extension of letters and digits.  Without them both outputs keep
// their values: pass empty texts and test stamp1.
void ParseDumpTimestamps(const std::string& name, std::string& stamp1, std::string& stamp2);

// File name of path before its stamps ("backup_d1.com" of
// "dir/backup_d1.com_1201011230_1201021230.tar1"); the whole file name when
// it has none.  Dumps of different objects may share the prefix and the
// stamps, never this name: it tells whose chain a packed dump belongs to.
std::string GetDumpBaseName(const std::string& path);

// Whether name's label ("stamp1" or "stamp1_stamp2", "" without stamps) is label.
bool DumpLabelEquals(const std::string& name, const std::string& label);

// The text between the last "info_" and ".xml" of the descriptor's file name
// (may be empty); code 2 when the name lacks either.
std::string GetInfoXmlsLabel(const std::string& infoXmlPath);

// Whether the text after the last '.' begins with "zip", "tgz" or "tar".
bool IsArchiveName(const std::string& name);

// Whether name is a packed dump or one of its volumes:
// "<something>_<ten digits>.tar|tgz[<volume number>]", without regard to case.
bool IsFtpDumpName(const std::string& name);

// Splits a dump path into the storage directory (keeping its trailing
// separator) and the name relative to it, which keeps the
// resellers/<r>/clients/<c>/domains/<d>/ levels:
// "/d/clients/c1/c1_info_1201011230.xml" -> "/d/", "clients/c1/c1_info_1201011230.xml".
// A path not ending in a dump file name is cut at its last '/' or '\'.
void SplitDumpPath(const std::string& path, std::string& dir, std::string& relativeName);

// Name of the directory holding the descriptor ("" when there is none).
std::string GetInfoXmlParentDir(const std::string& infoXmlPath);

// "resellers", "clients" or "domains" for a descriptor under such a level
// (the leftmost level decides), else "".
std::string GetObjectTypeDir(const std::string& infoXmlPath);

// "reseller", "client", "domain", or "server" for a dump outside them.
std::string GetDumpObjectType(const std::string& infoXmlPath);

// The descriptor's metadata directory:
// "/d/c1_info_1201011230.xml" -> "/d/.discovered/c1_info_1201011230".
std::string GetDiscoveredPath(const std::string& infoXmlPath);

// Path of the content file of one kind of a dump in the metadata directory
// of a descriptor: "<discovered path of dir/descriptor>/cid_<content part>",
// where the content part is what the dump name holds between the
// descriptor's prefix with its "_" and the "_" in front of stamp 1 ("web" of
// "c1_web_1201011230").  "" when the dump name has no stamp, does not begin
// with that prefix or has no content part.
std::string GetContentDirPath(const std::string& dir, const std::string& dumpName,
                              const std::string& infoXmlName);

// path relative to base.  Runs of '/' and '\' count as one '/', trailing
// ones are ignored, and base must end at a component boundary of path;
// otherwise code 0 "Unable to make relative path from <base> to <path>".
std::string GetRelativePath(const std::string& base, const std::string& path);

// Creates every missing directory of a local path; false (and a log line)
// on any file-system error.  Existing components are left as they are.
bool CreateDirectories(const std::string& localPath);

// Format probes from the stream's start; any stream failure gives false.
bool IsGzipStream(std::istream& stream);
bool IsTarStream(std::istream& stream);

// true for a gzip file, false for a plain tar; code 2 "File has wrong format"
// for anything else, an unreadable file included.
bool IsGzipped(const std::string& localPath);

// Whether dir holds a descriptor "<prefix>_...info_<label>.xml" that exists.
// A listing failure is logged and what was listed is used.
bool FindInfoXmlByLabel(tRepositoryTransport& transport, const std::string& dir,
                        const std::string& prefix, const std::string& label);

// Volume number of entryName as a volume of archiveName: 0 for the archive
// itself, N for archiveName followed by the digits of N.  False for any other
// name, and (with a log line) for a number beyond 32 bits, so that a stray
// file is skipped rather than ending a listing.
bool ParseVolumeNumber(const std::string& archiveName, const std::string& entryName,
                       unsigned int& number);

// The volumes of the archive name in dir, asked for by name one after
// another (name, name1, name2, ...) up to the first missing one, with their
// sizes: for a directory whose listing the server cuts short.  Empty when
// the archive itself is missing; a transport failure raises.
std::vector<std::pair<std::string, int64_t>> VolumesByName(tRepositoryTransport& transport,
                                                                   const std::string& dir, const std::string& name);

// Appends the paths of every volume of archivePath, in volume order (entries
// with the same number by name).  Code 0 for a path without a file name,
// code 1 when the archive is missing; a listing failure is logged.
void GetFileParts(tRepositoryTransport& transport, const std::string& archivePath,
                  std::vector<std::string>& parts);

// The content path (GetContentDirPath) of the newest increment, among the
// candidate descriptor names, of the same full dump that is older than the
// increment currentDumpName; the full dump itself when there is no earlier
// increment.  "" (with a log line) when there is none or currentDumpName is
// not an increment.  Never raises.
std::string FindLastIncremental(const std::string& dir, const std::string& currentDumpName,
                                const std::vector<std::string>& candidates);

// True when results is not empty and every status is OK.
bool IsBackupStatusOk(const std::vector<ValidationResult>& results);

} // namespace orlax
