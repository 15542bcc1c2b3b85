// The fields of one line of a LIST answer, split the way the listing rules
// read Unix and Windows server lines.  Pure text work, no allocation: the
// fields are views into the line.
//
// Unix form (letter case ignored): a type letter 'd' or '-', then anything
// holding a digit or '+', then blanks, the size digits, blanks, a month
// name, blanks, the day, blanks, a time "h:m" or a four-digit year, blanks
// and the name (the rest of the line).  The first place after that digit
// where the size and date can start is taken.
//
// Windows form: a date (the shortest start of the line followed by four or
// more blanks), the size field (digits, ',' and '.', or '<' and non-blanks
// such as "<DIR>"), blanks and the name.  Where the line has five or more
// blanks after the date but no size field, the size field is empty and the
// name is what follows the blanks.
#pragma once

#include <string_view>

namespace orlax {
namespace ftp_list {

struct UnixFields {
    std::string_view type; // "d", "D" or "-"
    std::string_view size; // digits
    std::string_view date; // month, day and time or year, as printed
    std::string_view name;
};

struct WindowsFields {
    std::string_view date;
    std::string_view size; // possibly empty, or beginning with '<'
    std::string_view name;
};

bool SplitUnixLine(std::string_view line, UnixFields& fields);
bool SplitWindowsLine(std::string_view line, WindowsFields& fields);
// Whether the line begins like a Unix mode field ("drwxr-xr-x" and a blank,
// with an optional '+', '.' or '@' between).
bool StartsWithUnixMode(std::string_view line);
// The index of the first '\r' or '\n' of text (either ends a line), or npos.
size_t FindLineEnd(std::string_view text);
// Whether a listed name can be one path element: not empty, and no control
// character (below 0x20, 0x7f), '/' or '\'.
bool IsSafeName(std::string_view name);

} // namespace ftp_list
} // namespace orlax
