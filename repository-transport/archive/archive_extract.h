// Reading local tar archives, whole or split into volumes (local paths, in
// volume order), with the panel's tar: extraction with options, extraction
// of one subdirectory or of the top level only, listing, and a walk over the
// listed members.
//
// Archives come from other servers and are extracted as root.  Every
// extraction first reads the archive's tar headers (our own reader, never
// tar's printed listing, where a name may forge a line) and judges its
// members (MemberJudge, approved_members.h); an archive with a member that
// is not approved is refused before anything is written.  Tar then never
// reads the archive itself: it extracts the archive we write from the
// approved members, into the destination this process holds open, so what
// it creates is exactly what was approved.  No owner and no set-id bit is
// restored.  Listing and the entry walk read the headers too.
#pragma once

#include "commons/exec_cmd.h"
#include "commons/temp_files.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/archive/approved_members.h"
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

// Why members refuse the archive (MemberJudge, approved_members.h), ""
// when they do not.  Archives inside the dump are its data and are not
// looked into.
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
// process's user).  lines receives the names of the members tar extracted,
// one a line, as their bytes whatever the locale (tar's escapes undone).  A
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
// accepts, judging the whole archive but writing only them; lines as
// ExtractArchiveRoot's, for those files.  Failures as ExtractArchiveSubDir.
void ExtractArchiveRootFiles(const std::vector<std::string>& archives, const std::string& destination,
                             const std::function<bool(const std::string&)>& select, std::vector<std::string>& lines);

// The archive's listing, read from its headers as tar would list it (dates
// in local time to the minute; owner and group names, else their ids;
// special members left out).  A damaged archive raises
// Exc<&IRepository::ArchiverError> "from <archives>:\n<what is damaged>";
// one with a member that MemberJudge refuses for a listing (symbolic links
// pass) raises RepositoryException 2 "Dump has wrong format. Archive
// '<first volume>': <reason>".
boost::shared_ptr<TarArchiveMeta> getTarArchiveMeta(const std::vector<std::string>& archives);

// Calls callback once per listed member, in listing order.
void ForEachArchiveEntry(const std::vector<std::string>& archives, const ArchiveEntryCallback& callback);

} // namespace orlax
