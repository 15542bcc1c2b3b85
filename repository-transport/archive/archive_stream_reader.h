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
//
// The header parsing here is the one place that decides what an archive
// holds: the streaming reader, the local reader (LocalTarReader: local
// volumes, plain or gzip) and so every check of an archive from outside use
// it.  Every field of a header is data: names, link names, user and group
// names may hold any byte, line ends included.
#pragma once

#include "repository-transport/base/repository_interface.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orlax {

const size_t TAR_BLOCK_SIZE = 512;

// One member as its header, with the extension records in front of it, says.
struct TarMember {
    std::string name;     // pax "path", else a GNU long name, else ustar prefix + name
    std::string linkName; // pax "linkpath", else a GNU long link, else the link name field
    char type = '0';      // the type flag as written (NUL in old archives' regular files)
    uint64_t size = 0;    // bytes of data after the header
    uint32_t mode = 0;    // permission bits with the set-id and sticky bits
    int64_t mtime = 0;
    uint64_t uid = 0;
    uint64_t gid = 0;
    std::string uname;
    std::string gname;
    // A pax record that changes how tar lays the member out or names it
    // (sparse files, dump directories), which nothing here follows; "" when
    // there is none.
    std::string unsupportedRecord;

    bool IsRegularFile() const { return type == '0' || type == '\0' || type == '7'; }
    bool IsDirectory() const { return type == '5'; }
    bool IsSymbolicLink() const { return type == '2'; }
    bool IsHardLink() const { return type == '1'; }
};

// Parses member headers: one member's header block and the extension
// records (pax "x" and "g", GNU "L" and "K") in front of it.  pax global
// records apply to every later member, as tar applies them.  A damaged
// header (checksum, size, malformed pax record) raises BrokenTarArchive.
class TarHeaderParser {
public:
    // Where the blocks come from.
    class Blocks {
    public:
        virtual ~Blocks() = default;
        // Reads TAR_BLOCK_SIZE bytes; false on a short read.  error tells
        // which record was being read (the numbers of ArchiveStreamReader's
        // log lines).
        virtual bool ReadBlock(char* block, int error) = 0;
        // Bytes read from the archive so far.
        virtual uint64_t Offset() const = 0;
    };
    enum Result { Member, EndOfArchive, ShortRead };

    Result Next(Blocks& blocks, TarMember& member);

private:
    std::map<std::string, std::string> globals;
};

// How a header block frames an archive, as the readers here follow it: the
// bytes after it up to the next header (its size rounded up to whole
// blocks: a member's data or an extension record; none for a directory).
// False when the block's checksum or size field is wrong.
bool TarBytesAfterHeader(const char* block, uint64_t& bytes);
// An all-zero block where a header is due: the end of the archive.
bool IsTarEndBlock(const char* block);

// Reads the members of local archives: the volumes of one archive, in
// order, as one stream, gzip-compressed (as tar -z reads them: told by the
// first volume) or plain.  Data is skipped, never read, in plain archives.
class LocalTarReader {
public:
    // Raises RepositoryException code 2 "File has wrong format" when the
    // first volume is neither gzip nor tar, and ArchiverError "no files to
    // extract" for no volume.
    explicit LocalTarReader(const std::vector<std::string>& archives);
    ~LocalTarReader();
    LocalTarReader(const LocalTarReader&) = delete;
    LocalTarReader& operator=(const LocalTarReader&) = delete;

    // The next member; false at the end of the archive (an end block, or
    // bytes that run out between members, where tar stops too).  A volume
    // that cannot be read, damaged gzip data, a damaged header and an
    // archive that ends within a member's data raise BrokenTarArchive.
    bool Next(TarMember& member);
    // Up to length bytes of the data of the member Next returned last; 0
    // once all is read (what is left unread is passed over by Next).  An
    // archive that ends within the data raises BrokenTarArchive.
    size_t ReadData(char* out, size_t length);
    // Moves up to length bytes of that data from a plain volume straight
    // into the pipe pipeFd, never through this process's memory; 0 once all
    // is moved.  -1 with errno set when nothing was moved: EPIPE when the
    // pipe's reader has gone, EINVAL when the data cannot be moved so (a
    // gzip archive, a file system that cannot splice), ReadData then reads
    // it.  An archive that ends within the data raises BrokenTarArchive.
    // The data may change in the pipe if the volume is rewritten meanwhile;
    // the framing is the caller's, by the lengths it moved.
    ssize_t SpliceData(int pipeFd, size_t length);

    class Source;

private:
    std::unique_ptr<Source> source;
    TarHeaderParser parser;
    uint64_t pendingData = 0;    // data of the last member, not read yet
    uint64_t pendingPadding = 0; // and the padding to whole blocks after it
};

// Every member of local archives (see LocalTarReader), in archive order.
std::vector<TarMember> ReadArchiveMembers(const std::vector<std::string>& archives);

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
    void CloseVolume();

    class Blocks;
    TarHeaderParser parser;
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
