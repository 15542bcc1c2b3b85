// Reads the members of a plain tar archive straight from its storage, through
// the repository's transport, without unpacking it and without tar.  The
// volumes of a split archive are read, in list order, as one byte stream.
//
// Understood: ustar and GNU headers (with the ustar name prefix), pax
// extended and global records and GNU long-name and long-link records of any
// length, octal and base-256 sizes.  Every header's checksum is checked: a
// damaged header raises BrokenTarArchive rather than being read as a member.
// Short reads are not errors: they are logged at level 3 and end the reading
// (a smaller count, or false from NextEntry).  Transport failures pass
// through unchanged.
#pragma once

#include "repository-transport/repository_interface.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace orlax {

const size_t TAR_BLOCK_SIZE = 512;

struct TarStreamEntry {
    std::string name;
    uint64_t size = 0;   // bytes of member data
    bool isFile = false; // a regular file
};

class ArchiveStreamReader {
public:
    // Positioned before the first member; nothing is opened yet.  The
    // repository is not owned and must outlive the reader.  Each volume is
    // opened by its path (its name when the path is empty) and ends where its
    // listed size says.
    ArchiveStreamReader(IRepository& repository, const std::list<FileInfo>& volumes);
    // Closes the volume left open; never raises.
    ~ArchiveStreamReader();
    ArchiveStreamReader(const ArchiveStreamReader&) = delete;
    ArchiveStreamReader& operator=(const ArchiveStreamReader&) = delete;

    // Reads the next member's header.  The current member's data must have
    // been read to its end first (ReadEntryData until 0): unread data is not
    // skipped.  An end-of-archive block reads as a member with an empty name,
    // size 0, isFile true.
    bool NextEntry(TarStreamEntry& entry);
    // Up to length bytes of the current member's data; 0 once it is used up.
    size_t ReadEntryData(void* buffer, size_t length);

    // Used by NextEntry: reads the next header, with the records in front of
    // it, into entry.
    bool GetNextTarEntry(TarStreamEntry& entry);
    // Up to length archive bytes, across volume boundaries.
    size_t ReadFile(void* buffer, size_t length);

    // "Broken tar archive at byte %1%: %2%"
    static const char* BrokenTarArchive(bool name);

private:
    typedef std::vector<FileInfo> Volumes;

    // Reads one block into block; the count read (short: logs `error`).
    bool ReadBlock(char* block, int error);
    // The data of an extension record of size bytes with its padding; false
    // after logging `error` on a short read.
    bool ReadRecordData(uint64_t size, int error, std::string& data);
    void CloseVolume();

    IRepository* repository;
    TarStreamEntry current;
    Volumes volumes;
    size_t currentVolume = 0;
    bool volumeOpen = false;
    uint64_t volumeOffset = 0;
    uint64_t archiveOffset = 0;
    uint64_t memberOffset = 0;
};

} // namespace orlax
