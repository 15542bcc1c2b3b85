/*
 * Cuts the zero padding of a streamed tar archive down to what the default record size would give.
 * Take feeds each chunk to Follow, which hops from header to header until it meets the end block
 * or a header it cannot follow; the state, offset and partly filled header carry over between
 * chunks, so chunks may split anywhere but must arrive in order.
 */
#include "repository-transport/archive/tar_record_trim.h"

#include "commons/log_facade.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orlax {

size_t TarRecordTrim::Follow(const char* bytes, size_t count)
{
    size_t done = 0;
    while (done < count && state_ == State::Members) {
        if (offset_ < nextHeader_) {
            const size_t skip = static_cast<size_t>(std::min<uint64_t>(count - done, nextHeader_ - offset_));
            done += skip;
            offset_ += skip;
            continue;
        }
        const size_t part = std::min(count - done, TAR_BLOCK_SIZE - headerFill_);
        std::memcpy(header_ + headerFill_, bytes + done, part);
        headerFill_ += part;
        done += part;
        offset_ += part;
        if (headerFill_ < TAR_BLOCK_SIZE)
            break;
        headerFill_ = 0;
        uint64_t after = 0;
        if (IsTarEndBlock(header_)) {
            // Tar ends an archive with this block, a second zero block and
            // zeros up to a whole record.
            const uint64_t record = kDefaultRecordBlocks * TAR_BLOCK_SIZE;
            // Counted in blocks: an end block that finishes at 5 needs 6 with the second zero
            // block and rounds up to 20, while one that finishes at 20 needs 21 and rounds up to
            // 40.
            end_ = (offset_ + TAR_BLOCK_SIZE + record - 1) / record * record;
            state_ = State::End;
        } else if (TarBytesAfterHeader(header_, after) && after <= std::numeric_limits<uint64_t>::max() - offset_) {
            nextHeader_ = offset_ + after;
        } else {
            logMessage(LevelVerbose,
                       "The archive's header at byte %1% is not followed; its end is kept as tar wrote it",
                       std::to_string(offset_ - TAR_BLOCK_SIZE));
            state_ = State::Unframed;
        }
    }
    return done;
}

void TarRecordTrim::Take(char* bytes, size_t count)
{
    const size_t followed = state_ == State::Members ? Follow(bytes, count) : 0;
    size_t passed = count;
    if (state_ == State::End) {
        // The bytes after the ones followed: zeros, which go on up to the
        // default record's end.
        const char* rest = bytes + followed;
        const size_t restCount = count - followed;
        if (!std::all_of(rest, rest + restCount, [](char c) { return c == 0; }))
            overran_ = true;
        // Testing offset_ against end_ first keeps the unsigned subtraction from wrapping, as
        // offset_ also counts the bytes held back.
        const uint64_t room = overran_ || offset_ >= end_ ? 0 : end_ - offset_;
        passed = followed + static_cast<size_t>(std::min<uint64_t>(restCount, room));
        offset_ += restCount;
    }
    if (passed > 0)
        sink_(bytes, passed, data_);
}

} // namespace orlax
