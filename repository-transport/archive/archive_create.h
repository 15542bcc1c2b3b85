// Packing a local directory (or one local file) with the panel's tar, run
// through "/bin/sh -c -e": optionally gzip-compressed, optionally cut into
// volumes by split, or streamed chunk by chunk to a callback.
//
// Volumes are named like the volumes of any split archive: the archive path
// itself, then the archive path followed by 1, 2, ... (split numbers with
// four digits, so at most 10000 volumes).  A directory source is tar's base
// directory and the members come only from the settings' member list; a file
// source is itself the one member.  Every failure is RepositoryException
// code 0 "Unable to pack <source>[ to <archive>]..."; a failed run leaves no
// volume and no archive file that was not there before it, and no temporary
// list behind.
#pragma once

#include "commons/exec_cmd.h"
#include "repository-transport/base/archive_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orlax {

// Receives each chunk of the archive (at most 4096 bytes unless the caller
// asks for larger ones), in order, on the thread that called CreateArchive,
// while another thread reads the archive ahead into a few megabytes of
// buffers: tar writes it to a pipe it holds from its start.  The bytes stay
// only until the callback returns.
// An exception from it stops tar and is raised again by CreateArchive once
// tar has ended.
typedef size_t (*ArchiveOutputCallback)(char* bytes, size_t count, void* data);

// The chunk size a callback gets unless it asks for another, and the largest
// it can ask for.
const size_t kArchiveChunk = 4096;
const size_t kArchiveLargestChunk = 1 << 20;

// The full form.  With a split size above 0 tar's output is cut by split
// into volumes; otherwise the archive is the one file `archive`.  volumes and
// sizes (either may be null) receive the final volume paths and their sizes.
// A callback is for the streaming form only (no archive path); it gets chunks
// of at most chunkSize bytes (kArchiveLargestChunk at most).  A tap (with
// tapData), streaming form only, sees the same bytes first, in order, on a
// thread of its own (the thread that reads tar's output where no other can
// be had), each read-ahead buffer at once while the callback works on
// earlier ones and the reading fills later ones: work that must see every
// byte but need not hold the callback up (a digest).  An exception from it
// stops tar as the callback's does, and reaches the callback no further
// bytes.
void CreateArchive(const std::string& source, const std::string& archive, const PackSettings& settings,
                   const UserInfo& user, std::vector<std::string>* volumes, std::vector<int64_t>* sizes,
                   ArchiveOutputCallback callback, void* data, size_t chunkSize = kArchiveChunk,
                   ArchiveOutputCallback tap = nullptr, void* tapData = nullptr);

void CreateArchive(const std::string& source, const std::string& archive, const PackSettings& settings,
                   const UserInfo& user, std::vector<std::string>* volumes, std::vector<int64_t>* sizes);

// The streaming form: no archive file; the archive bytes reach the callback.
// The split size is not used: the callback's side cuts the volumes.
void CreateArchive(const std::string& source, const PackSettings& settings, const UserInfo& user,
                   ArchiveOutputCallback callback, void* data, size_t chunkSize = kArchiveChunk,
                   ArchiveOutputCallback tap = nullptr, void* tapData = nullptr);

// ---- Shared by the archive commands -----------------------------------------

// Why name may not stand in a tar names list ("" when it may): an absolute
// name, a ".." component, a leading '-' (tar would read it as an option), or
// a line end or NUL inside (it would become two names).
std::string RefuseListedName(const std::string& name);

// The names of a names-list file, one a line, empty lines skipped.  Raises
// boost::filesystem::filesystem_error when the file cannot be read.
std::vector<std::string> ReadNamesListFile(const std::string& path);

// Writes content over an existing file (a link is refused); raises
// boost::filesystem::filesystem_error.
void WriteWholeFile(const std::string& path, const std::string& content);

// A shell line that runs "producer | consumer" and fails when either stage
// fails: the consumer's status when it failed, else the producer's.  The
// consumer's standard output stays the shell's own.
std::string PipelineWithStatus(const std::string& producer, const std::string& consumer);

} // namespace orlax
