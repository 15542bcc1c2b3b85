// What an archive from outside may create on disk, decided once, by our own
// reading of its headers, and the tar headers we write for it.
//
// Tar never reads an archive from outside: it extracts an archive that we
// write ourselves from the members approved here, with plain headers that
// every reader frames alike (GNU headers, long names in GNU long-name
// records, no extension records, no owner, permission bits only).  So what
// tar creates is exactly the approved members, whatever shapes the original
// headers had: regular files, directories, and hard links to earlier
// approved files of the same archive, under names of plain components.
#pragma once

#include "repository-transport/archive/archive_stream_reader.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orlax {

struct ApprovedMember {
    // SymbolicLink and Special (a FIFO or a device) are approved only when
    // listing, never for extraction.
    enum Kind { File, Directory, HardLink, SymbolicLink, Special };
    Kind kind = File;
    std::string path;     // components joined by '/', without empty, "." and ".." ones
    std::string linkPath; // of a hard link: the path of the file it names; of a symbolic link: its target
    uint64_t size = 0;    // of a file's data; 0 for the others
    uint32_t mode = 0;    // permission bits, never set-id or sticky bits
    int64_t mtime = 0;
};

// Judges the members of one archive in archive order.  Approved are:
// regular files, directories and hard links to an earlier approved file or
// hard link, under relative names without ".." that neither begin with '-'
// nor end in '/' unless they are directories, that never put a member below
// a file nor replace a member of another kind, with no extension record
// that changes how the member is laid out.  A directory named like the
// destination itself creates nothing.
//
// A listing judges with the same rules, so that it shows exactly the
// members an extraction of the archive would create, but also approves
// symbolic links (whatever they point to: a listing creates nothing) and
// FIFOs and devices, which the listing leaves out.  Such members still
// count as files for the members after them.
class MemberJudge {
public:
    enum Purpose { Extraction, Listing };
    explicit MemberJudge(Purpose purpose = Extraction) : purpose(purpose) {}

    // "" when the member is approved (approved is then filled, and creates
    // says whether it creates anything), else why the archive is refused.
    std::string Judge(const TarMember& member, ApprovedMember& approved, bool& creates);

private:
    Purpose purpose;
    // Every path approved so far, with the directories above them.
    std::unordered_map<std::string, ApprovedMember::Kind> kinds;
};

// The members an extraction of these members creates, in archive order,
// or, in refusal, why the archive is refused.
std::vector<ApprovedMember> ApproveMembers(const std::vector<TarMember>& members, std::string& refusal);

// The header blocks of an approved member: its header, behind GNU long-name
// and long-link records where a name does not fit the header's field.
std::string ApprovedHeaders(const ApprovedMember& member);

// A name from an archive as messages show it: tar's escapes for '\\' and
// every control byte, so that it can never pass for more than one name.
std::string ShownMemberName(const std::string& name);

} // namespace orlax
