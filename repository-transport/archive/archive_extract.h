// Reading local tar archives, whole or split into volumes (local paths, in
// volume order), with the panel's tar: extraction with options, extraction
// of one subdirectory or of the top level only, listing, and a walk over the
// listed members.
//
// Archives come from other servers and are extracted as root, so every
// extraction first reads the archive's tar headers (our own reader, never
// tar's printed listing, where a name may forge a line) and refuses it,
// before anything is written, when a member could reach outside the
// destination: an absolute name or a ".." component, a symbolic link whose
// target leads out (alone or through the archive's other links), a member
// written through a symbolic link of the archive, a hard link to an absolute
// or ".." target, a device node, FIFO, socket or any other member type.
// Owners are restored only when the settings ask for them (sameOwner);
// otherwise no set-id bit is restored either.  Listing and the entry walk
// read the headers too.
#pragma once

#include "commons/exec_cmd.h"
#include "commons/temp_files.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/archive/archive_stream_reader.h"
#include "repository-transport/base/repository_interface.h"
#include "repository-transport/archive/tar_listing.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orlax {

// (major, minor); (0, 0) when unknown.
typedef std::pair<int, int> TarVersion;

// Runs "tar --version" and reads "tar (GNU tar) <major>.<minor>" from it;
// leaves (0, 0) and logs at level 4 when it cannot.
void GetTarVersion(TarVersion& version);
// The version read on first use, kept for the rest of the process.
const TarVersion& InstalledTarVersion();
bool TarVersionAtLeast(const TarVersion& version, int major, int minor);

// The verdict on an archive's members: why the archive may not be extracted
// ("" when it may), and whether a non-directory member carries a
// set-user-id or set-group-id bit.  Names in the refusal are shown with
// tar's escapes for control bytes.
struct ArchiveMemberCheck {
    std::string refusal;
    bool setIdFiles = false;
};
ArchiveMemberCheck CheckArchiveMembers(const std::vector<TarMember>& members);

// A dump's own tree holds files and directories only: why members refuse
// the archive as a dump (a symbolic or hard link, a device node, FIFO or
// other special member), "" when they do not.  Archives inside the dump are
// its data and are not looked into.
std::string RefuseDumpMembers(const std::vector<TarMember>& members);
// Reads the headers of local volumes (once per ArchiveVerdictReuse scope,
// see below) and raises the reader's error for a damaged header or volume.
void CheckArchiveReadable(const std::vector<std::string>& archives);
// Reads the headers of a dump's local volumes and raises as CheckDumpMembers
// for a refused member or a damaged header.  Call it before a dump archive
// is extracted.
void CheckDumpArchive(const std::vector<std::string>& archives);

// While one lives, the headers of an archive are read once for all the
// checks above and before extraction (an import checks its archive before
// each of its extractions); they are read again when a volume is another
// file or has changed since.  Outside one, every check reads them.
class ArchiveVerdictReuse {
public:
    ArchiveVerdictReuse();
    ~ArchiveVerdictReuse();
    ArchiveVerdictReuse(const ArchiveVerdictReuse&) = delete;
    ArchiveVerdictReuse& operator=(const ArchiveVerdictReuse&) = delete;
};

// Extracts into destination with the settings, as user (empty: this
// process's user).  lines receives what tar printed, one member a line.  A
// refused archive, a refused name and a failing tar raise ArchiveException
// "from <archives> to <destination>:\n<reason or tar's errors>", carrying
// what lines held and what tar printed; lines is then left empty.
// Room: a whole extraction (no names, sub path or excludes) whose members
// hold more bytes, as the headers say, than the destination's file system
// has free raises the fatal NotEnoughSpaceAt before anything is written; a
// destination that runs out of room while tar writes raises it too, lines
// then holding what tar printed (the members it wrote, the last perhaps in
// part).
void ExtractArchive(const std::vector<std::string>& archives, const std::string& destination,
                    const UserInfo& user, std::vector<std::string>& lines, const UnpackSettings& settings);

// Extracts the members below subdirectory (the pattern "<subdirectory>/*").
// Failures raise Exc<&IRepository::ArchiverError> "unable to extract files
// from <archives> to <destination>:\n<reason or tar's errors>"; a
// destination that runs out of room raises the fatal NotEnoughSpaceAt.
void ExtractArchiveSubDir(const std::vector<std::string>& archives, const std::string& subdirectory,
                          const std::string& destination, const UserInfo& user, std::vector<std::string>& lines);
void ExtractArchiveSubDir(const std::vector<std::string>& archives, const std::string& subdirectory,
                          const std::string& destination, std::vector<std::string>& lines);

// Extracts the top-level members only; failures as ExtractArchiveSubDir,
// and top-level members larger than the destination's free room raise
// NotEnoughSpaceAt before anything is written.
void ExtractArchiveRoot(const std::vector<std::string>& archives, const std::string& destination,
                        const UserInfo& user, std::vector<std::string>& lines);
void ExtractArchiveRoot(const std::vector<std::string>& archives, const std::string& destination,
                        std::vector<std::string>& lines);
// Extracts the top-level files (not directories) whose names select
// accepts, reading the whole archive but writing only them; lines as
// ExtractArchiveRoot's, for those files.  Failures as ExtractArchiveSubDir.
void ExtractArchiveRootFiles(const std::vector<std::string>& archives, const std::string& destination,
                             const std::function<bool(const std::string&)>& select, std::vector<std::string>& lines);

// The archive's listing, read from its headers as tar would list it (dates
// in local time to the minute; owner and group names, else their ids;
// special members left out).  A damaged archive raises
// Exc<&IRepository::ArchiverError> "from <archives>:\n<what is damaged>".
boost::shared_ptr<TarArchiveMeta> getTarArchiveMeta(const std::vector<std::string>& archives);

// Calls callback once per listed member, in listing order.
void ForEachArchiveEntry(const std::vector<std::string>& archives, const ArchiveEntryCallback& callback);

// The command that feeds the archives to tar with the given arguments: tar
// itself on one archive (adding "-z" for a gzip file), or a Perl script that
// pipes the volumes in order through cat into tar reading standard input and
// fails when either fails.  With a user, the archives (and the script) are
// handed to that user for the command's life.  The script's guard is
// appended to guards.  No archive raises ArchiverError "no files to
// extract"; a first archive that is neither gzip nor tar raises
// RepositoryException code 2 "File has wrong format".
ChownedArgsCmd<tLogExecCmd> SendFilesToTar(ChownedArgsCmd<tLogExecCmd>& tar, const UserInfo& user,
                                           const std::vector<std::string>& archives,
                                           const std::vector<std::string>& arguments,
                                           std::vector<TempFileGuard>& guards);

} // namespace orlax
