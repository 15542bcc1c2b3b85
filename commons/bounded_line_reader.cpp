#include "commons/bounded_line_reader.h"

#include "commons/log_facade.h"

#include <limits>

namespace orlax {

BoundedLineReader::BoundedLineReader(std::istream& in, const std::string& sourceName, size_t maxLength)
    : in_(in), sourceName_(sourceName), maxLength_(maxLength), buffer_(new char[maxLength + 1])
{
}

BoundedLineReader::~BoundedLineReader() = default;

bool BoundedLineReader::Next(std::string& line)
{
    for (;;) {
        if (!in_.good())
            return false;
        // getline stores at most maxLength_ bytes; it sets failbit when the
        // line goes on past them, eofbit when the stream ends first.
        in_.getline(buffer_.get(), static_cast<std::streamsize>(maxLength_ + 1));
        const std::streamsize extracted = in_.gcount();
        if (in_.bad())
            return false;
        if (in_.fail() && !in_.eof() && static_cast<size_t>(extracted) == maxLength_) {
            in_.clear();
            in_.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            if (in_.bad())
                return false;
            ++lineNumber_;
            if (skipped_++ == 0)
                logMessage(LevelWarning,
                           "Line %1% of '%2%' is longer than %3% bytes and is skipped, as is every further such line",
                           lineNumber_, sourceName_, maxLength_);
            continue;
        }
        if (extracted == 0)
            return false; // the end, with no last line
        ++lineNumber_;
        // The line feed counts among the extracted bytes when it was found.
        const bool lineFeed = !in_.eof();
        line.assign(buffer_.get(), static_cast<size_t>(extracted) - (lineFeed ? 1 : 0));
        return true;
    }
}

} // namespace orlax
