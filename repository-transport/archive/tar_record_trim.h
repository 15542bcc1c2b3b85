// Tar writes an archive in records of a fixed number of blocks and pads its
// end with zeros to a whole record, so the record size changes an archive's
// last bytes and nothing else.  A large record saves tar most of its reads
// and writes (archiving a gigabyte here took tar about 0.6 s of processor
// time instead of 1.0), so a streamed archive is written by tar in records
// of kLargeRecordBlocks blocks and passed on by TarRecordTrim as tar writes
// it with its default record of kDefaultRecordBlocks: the same bytes up to
// the end-of-archive block, then zeros to a whole default record.
#pragma once

#include "repository-transport/archive/archive_create.h"
#include "repository-transport/archive/archive_stream_reader.h"

#include <cstddef>
#include <cstdint>

namespace orlax {

// GNU tar's default blocking factor.
const size_t kDefaultRecordBlocks = 20;
// A record that fits in the archive's pipe (1 MiB).
const size_t kLargeRecordBlocks = 2000;
static_assert(kLargeRecordBlocks % kDefaultRecordBlocks == 0,
              "an archive padded to a large record must reach the default record's end");

// Follows the headers of an archive made with kLargeRecordBlocks blocks a
// record, chunk by chunk, and passes each chunk on to the sink, without the
// zeros beyond the end a default record gives.  Only zeros past an
// end-of-archive block are ever left out.  A header whose checksum or size
// is wrong ends the following: from there on every byte goes on as it came
// (a whole archive still, padded to the large record).  A byte other than
// zero after the end block is never passed on: Overran tells of it.
class TarRecordTrim {
public:
    TarRecordTrim(ArchiveOutputCallback sink, void* data) : sink_(sink), data_(data) {}

    // The next count bytes of the archive.
    void Take(char* bytes, size_t count);

    // Whether a byte other than zero came after the end block, where tar
    // writes only zeros.
    bool Overran() const { return overran_; }

    // Take as an ArchiveOutputCallback, with the trim as its data.
    static size_t Pass(char* bytes, size_t count, void* trim)
    {
        static_cast<TarRecordTrim*>(trim)->Take(bytes, count);
        return count;
    }

private:
    enum class State { Members, End, Unframed };

    // Members: follows the headers through the count bytes, or up to the
    // end block; the bytes it went through.
    size_t Follow(const char* bytes, size_t count);

    ArchiveOutputCallback sink_;
    void* data_;
    State state_ = State::Members;
    uint64_t offset_ = 0;     // bytes taken so far
    uint64_t nextHeader_ = 0; // where the next header starts (Members)
    char header_[TAR_BLOCK_SIZE]; // the header block being gathered
    size_t headerFill_ = 0;
    uint64_t end_ = 0; // where the default record's padding ends (End)
    bool overran_ = false;
};

} // namespace orlax
