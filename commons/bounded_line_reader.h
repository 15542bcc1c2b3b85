// Lines of outside input (content indexes, listings), read one at a time with
// a bound on their length.
//
// A line longer than the bound is never held: it is passed over up to its
// line feed, so a stream of any size is read in memory of the bound.  The
// first such line of a source is logged once, naming the source; every
// further one is passed over silently.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace orlax {

class BoundedLineReader {
public:
    // Longer than any line a sound index or listing holds (a path is at most
    // a few KiB), and small enough to keep per stream.
    static constexpr size_t kMaxLineLength = 64 * 1024;

    // Reads in, which must outlive the reader; sourceName names it in the
    // log line.  Reads no byte past the line it returns, so the stream can
    // be handed on between lines.
    BoundedLineReader(std::istream& in, const std::string& sourceName, size_t maxLength = kMaxLineLength);
    ~BoundedLineReader();
    BoundedLineReader(const BoundedLineReader&) = delete;
    BoundedLineReader& operator=(const BoundedLineReader&) = delete;

    // The next line that is not longer than the bound, without its line
    // feed (a last line without one counts).  False at the end of the stream
    // and when the stream fails; the stream's state says which.
    bool Next(std::string& line);

    // Lines passed over for their length so far.
    uint64_t SkippedLines() const { return skipped_; }

private:
    std::istream& in_;
    std::string sourceName_;
    size_t maxLength_;
    std::unique_ptr<char[]> buffer_;
    uint64_t lineNumber_ = 0;
    uint64_t skipped_ = 0;
};

} // namespace orlax
