// The hidden marker a deletion announces itself by beside the dump it
// deletes, ".<dump name>.deleting.<process mark>" (base/process_mark.h),
// where the dump name is a descriptor's or a packed dump's first volume's.
// The deletion writes it first, then deletes the descriptor or the first
// volume, so that the dump leaves every listing at once, then the rest, and
// the marker last: a marker beside its dump means nothing of the dump was
// deleted yet.  What a killed deletion left is deleted by the next deletion
// or rotation in the directory once the marker's process is gone.
//
// Whoever acts on a marker of a process that is gone (the completion of a
// deletion, an export that writes the dump's name again) first takes it
// over by renaming it to its own marker, then reads the directory anew: of
// several processes that listed the directory before, only the one whose
// rename succeeded acts, and on what the directory holds after its claim,
// never on a listing made while another process still placed volumes.
#pragma once

#include <cstddef>
#include <list>
#include <string>

namespace orlax {

class FileBaseInfo;
class tRepositoryTransport;

// Whether entries (a directory's listing) hold a file named name.
bool ListsFile(const std::list<FileBaseInfo>& entries, const std::string& name);

// The name of this process's marker for the deletion of dumpName.
std::string DeletionMarkerName(const std::string& dumpName);

// Whether name is a dump descriptor's name: "<prefix>_info_<stamps>.xml".
bool IsDescriptorName(const std::string& name);

// The dump name and the process mark a directory entry's name holds; false
// when entry is no marker (another hidden file is no concern of deletions).
bool ParseDeletionMarker(const std::string& entry, std::string& dumpName, std::string& mark);

// Writes the marker at path holding text, straight under its name: a write
// through a temporary name would leave that name behind when killed, and a
// marker cut short is harmless, since its dump is whole until it is written.
// A storage that refuses it raises its TransportException.
void PutDeletionMarker(tRepositoryTransport& transport, const std::string& path, const std::string& text);

// The text of an export's marker once the earlier archive of the name is
// gone and it places its volumes, the last first (RestoreStoppedReplacements
// reads it).
std::string PlacingMarkerText(size_t volumes);

// Whether the deletion that left the marker at path (its process mark) has
// stopped: its process is gone (MarkedProcessGone), or the mark names a
// process this host cannot judge (another host's, or one whose start could
// not be read) and the storage dates the marker more than
// kUnjudgedMarkerSeconds back: no deletion runs that long, and such a
// marker would otherwise hold its dump's name for good.  A marker the
// storage cannot date counts as running.
bool DeletionMarkerStopped(tRepositoryTransport& transport, const std::string& path, const std::string& mark);
constexpr long long kUnjudgedMarkerSeconds = 24 * 3600;

// What became of a try to take over the marker of a process that is gone.
enum class MarkerClaim {
    Claimed, // renamed to this process's own marker of the dump
    Lost,    // gone before the rename: another process took it over
    Kept,    // the storage renamed nothing and the marker is still there
};

// Completes the replacements that exports stopped half-way left in dir
// (entries: its listing): where the marker of a process of this host that
// is gone names a packed dump whose first volume is missing, while that
// process's part files of the name hold a run of volumes from the first on
// (as an export writes them, placed only once signed), those are the only
// whole archive of the name: the marker taken over, what is left of the
// earlier archive goes and they take the archive's names, the first last;
// then the marker goes.  Whether anything changed (the caller lists the
// directory again).  Failures are logged; never raises.
bool RestoreStoppedReplacements(tRepositoryTransport& transport, const std::string& logName, const std::string& dir,
                                const std::list<FileBaseInfo>& entries);

// Takes over the marker named entry in dir, the marker of dumpName, by
// renaming it to DeletionMarkerName(dumpName).  Kept is a storage that
// renames nothing (an account without the right): the caller then acts
// without the claim, as the only safeguard left.  A storage that cannot be
// reached raises.
MarkerClaim ClaimDeletionMarker(tRepositoryTransport& transport, const std::string& dir, const std::string& entry,
                                const std::string& dumpName);

} // namespace orlax
