#include "repository-transport/ftp_list_lines.h"

#include <cstdint>
#include <cstring>

namespace orlax {
namespace ftp_list {

namespace {

const size_t npos = std::string_view::npos;

// The blanks and digits of the C locale, byte by byte: ' ' and '\t' to '\r'.
bool IsBlank(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

size_t SkipBlanks(std::string_view s, size_t i)
{
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return i;
}

size_t SkipDigits(std::string_view s, size_t i)
{
    while (i < s.size() && IsDigit(s[i]))
        ++i;
    return i;
}

bool IsMonthAt(std::string_view s, size_t i)
{
    if (s.size() - i < 3)
        return false;
    // The three bytes with the lower-case bit set, packed: only the letters
    // of a month name, in either case, give a month's key.
    uint32_t key = 0;
    for (int k = 0; k < 3; ++k)
        key = key << 8 | (static_cast<unsigned char>(s[i + k]) | 0x20u);
    switch (key) {
    case 'j' << 16 | 'a' << 8 | 'n':
    case 'f' << 16 | 'e' << 8 | 'b':
    case 'm' << 16 | 'a' << 8 | 'r':
    case 'a' << 16 | 'p' << 8 | 'r':
    case 'm' << 16 | 'a' << 8 | 'y':
    case 'j' << 16 | 'u' << 8 | 'n':
    case 'j' << 16 | 'u' << 8 | 'l':
    case 'a' << 16 | 'u' << 8 | 'g':
    case 's' << 16 | 'e' << 8 | 'p':
    case 'o' << 16 | 'c' << 8 | 't':
    case 'n' << 16 | 'o' << 8 | 'v':
    case 'd' << 16 | 'e' << 8 | 'c':
        return true;
    default:
        return false;
    }
}

// From the first digit after a run of blanks: size, blanks, month, blanks, day, blanks,
// time or year, blanks, name.  Each run is taken whole; the time is tried
// before the year.
bool SplitUnixTail(std::string_view s, size_t sizeStart, UnixFields& fields)
{
    size_t i = SkipDigits(s, sizeStart);
    if (i == sizeStart)
        return false;
    const size_t sizeEnd = i;
    size_t j = SkipBlanks(s, i);
    if (j == i || !IsMonthAt(s, j))
        return false;
    const size_t dateStart = j;
    i = j + 3;
    j = SkipBlanks(s, i);
    if (j == i)
        return false;
    i = SkipDigits(s, j);
    if (i == j)
        return false;
    j = SkipBlanks(s, i);
    if (j == i)
        return false;
    size_t dateEnd = npos;
    const size_t hours = SkipDigits(s, j);
    if (hours > j && hours < s.size() && s[hours] == ':') {
        const size_t minutes = SkipDigits(s, hours + 1);
        if (minutes > hours + 1 && minutes < s.size() && IsBlank(s[minutes]))
            dateEnd = minutes;
    }
    if (dateEnd == npos) {
        if (s.size() - j < 5)
            return false;
        for (size_t k = j; k < j + 4; ++k) {
            if (!IsDigit(s[k]))
                return false;
        }
        if (!IsBlank(s[j + 4]))
            return false;
        dateEnd = j + 4;
    }
    fields.size = s.substr(sizeStart, sizeEnd - sizeStart);
    fields.date = s.substr(dateStart, dateEnd - dateStart);
    fields.name = s.substr(SkipBlanks(s, dateEnd));
    return true;
}

} // namespace

bool SplitUnixLine(std::string_view s, UnixFields& fields)
{
    if (s.empty() || (s[0] != 'd' && s[0] != 'D' && s[0] != '-'))
        return false;
    size_t first = 1;
    while (first < s.size() && !IsDigit(s[first]) && s[first] != '+')
        ++first;
    // The size and date start at a run of blanks after that character; the
    // first run where they fit wins.  Each byte is passed once on the way.
    const size_t n = s.size();
    for (size_t p = first + 1; p < n;) {
        while (p < n && !IsBlank(s[p]))
            ++p;
        if (p == n)
            break;
        p = SkipBlanks(s, p);
        if (p < n && IsDigit(s[p]) && SplitUnixTail(s, p, fields)) {
            fields.type = s.substr(0, 1);
            return true;
        }
    }
    return false;
}

bool SplitWindowsLine(std::string_view s, WindowsFields& fields)
{
    const size_t n = s.size();
    // The date is at least one character; its end is the first run of four
    // or more blanks (within a run only its first place can fit).
    for (size_t a = 1; a < n; ++a) {
        if (!IsBlank(s[a]) || (a > 1 && IsBlank(s[a - 1])))
            continue;
        const size_t q = SkipBlanks(s, a);
        const size_t run = q - a;
        if (run < 4)
            continue;
        size_t k = q;
        while (k < n && (IsDigit(s[k]) || s[k] == ',' || s[k] == '.'))
            ++k;
        bool fits = k > q && k < n && IsBlank(s[k]);
        if (!fits && q < n && s[q] == '<') {
            k = q + 1;
            while (k < n && !IsBlank(s[k]))
                ++k;
            fits = k < n;
        }
        fields.date = s.substr(0, a);
        if (fits) {
            fields.size = s.substr(q, k - q);
            fields.name = s.substr(SkipBlanks(s, k));
            return true;
        }
        if (run >= 5) {
            // The last blank of the run stands between an empty size field
            // and the name.
            fields.size = s.substr(q, 0);
            fields.name = s.substr(q);
            return true;
        }
    }
    return false;
}

bool StartsWithUnixMode(std::string_view s)
{
    static const char types[] = "-dlbcps";
    static const char modes[] = "-rwxsStTl";
    if (s.size() < 11 || s[0] == '\0' || !std::strchr(types, s[0]))
        return false;
    for (size_t i = 1; i < 10; ++i) {
        if (s[i] == '\0' || !std::strchr(modes, s[i]))
            return false;
    }
    size_t i = 10;
    if (s[i] == '+' || s[i] == '.' || s[i] == '@')
        ++i;
    return i < s.size() && IsBlank(s[i]);
}

} // namespace ftp_list
} // namespace orlax
