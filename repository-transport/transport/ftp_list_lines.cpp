#include "repository-transport/transport/ftp_list_lines.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orlax {
namespace ftp_list {

namespace {

const size_t npos = std::string_view::npos;

// What each byte can be in a listing line, one table look-up per byte.
enum : uint8_t {
    kBlank = 1,     // ' ' and '\t' to '\r', the C locale's blanks
    kDigit = 2,     // '0' to '9'
    kPlus = 4,      // '+'
    kModeType = 8,  // first byte of a Unix mode field: "-dlbcps"
    kModeFlag = 16, // the other nine: "-rwxsStTl"
};

constexpr std::array<uint8_t, 256> MakeClasses()
{
    std::array<uint8_t, 256> table{};
    table[' '] = kBlank;
    for (int c = '\t'; c <= '\r'; ++c)
        table[c] = kBlank;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = kDigit;
    table['+'] = kPlus;
    for (const char* c = "-dlbcps"; *c; ++c)
        table[static_cast<unsigned char>(*c)] |= kModeType;
    for (const char* c = "-rwxsStTl"; *c; ++c)
        table[static_cast<unsigned char>(*c)] |= kModeFlag;
    return table;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

unsigned ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool IsBlank(char c) { return ClassOf(c) & kBlank; }
bool IsDigit(char c) { return ClassOf(c) & kDigit; }

#if defined(__SSE2__)
// 0xff in each byte of v from lo to lo + span, 0 in the others.
__m128i InRange(__m128i v, char lo, char span)
{
    const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(span)), offset);
}

// One bit for each of the 16 bytes at p that is a blank, and one for each
// that is a digit.
struct Bits16 {
    unsigned blank;
    unsigned digit;
};

Bits16 Classify16(const char* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), InRange(v, '\t', '\r' - '\t'));
    return {static_cast<unsigned>(_mm_movemask_epi8(blank)),
            static_cast<unsigned>(_mm_movemask_epi8(InRange(v, '0', 9)))};
}
#endif

// The first byte at or after p that Bytes::Is accepts, or end.  With the
// vector instructions sixteen bytes are looked at a time: Bytes::Flags sets
// a bit for each byte it may accept (at least every one that Is accepts),
// and Is decides from the first flagged byte on.  The last sixteen bytes of
// the range are looked at together, overlapping bytes already passed (none
// of them flagged).
template <class Bytes>
[[gnu::always_inline]] inline const char* FindFirst(const char* p, const char* end)
{
#if defined(__SSE2__)
    if (end - p >= 16) {
        const char* const last = end - 16;
        for (;; p += 16) {
            if (p > last)
                p = last;
            const unsigned flags = Bytes::Flags(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            if (flags) {
                p += __builtin_ctz(flags);
                break;
            }
            if (p == last)
                return end;
        }
    }
#endif
    while (p != end && !Bytes::Is(*p))
        ++p;
    return p;
}

// What ends a run of blanks; runs of blanks are mostly spaces, so the vector
// test flags whatever is not a space.
struct NonBlank {
#if defined(__SSE2__)
    static unsigned Flags(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) ^ 0xffffu; }
#endif
    static bool Is(char c) { return !IsBlank(c); }
};

struct DigitOrPlus {
#if defined(__SSE2__)
    static unsigned Flags(__m128i v)
    {
        return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), InRange(v, '0', 9)));
    }
#endif
    static bool Is(char c) { return ClassOf(c) & (kDigit | kPlus); }
};

struct LineEnd {
#if defined(__SSE2__)
    static unsigned Flags(__m128i v)
    {
        return _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    }
#endif
    static bool Is(char c) { return c == '\n' || c == '\r'; }
};

// What a name used as one path element must not hold: control characters
// (below 0x20, 0x7f) and separators.
struct Unsafe {
#if defined(__SSE2__)
    static unsigned Flags(__m128i v)
    {
        const __m128i control = _mm_or_si128(InRange(v, 0, 0x1f), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
        const __m128i separator =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        return _mm_movemask_epi8(_mm_or_si128(control, separator));
    }
#endif
    static bool Is(char c)
    {
        const unsigned char b = c;
        return b < 0x20 || b == 0x7f || b == '/' || b == '\\';
    }
};

[[gnu::always_inline]] inline const char* SkipBlanks(const char* p, const char* end)
{
    return FindFirst<NonBlank>(p, end);
}

const char* SkipDigits(const char* p, const char* end)
{
    while (p != end && IsDigit(*p))
        ++p;
    return p;
}

size_t SkipBlanks(std::string_view s, size_t i)
{
    return SkipBlanks(s.data() + i, s.data() + s.size()) - s.data();
}

// Whether the three bytes at p are a month name in either case.
bool IsMonth(const char* p)
{
    // The bytes with the lower-case bit set, packed: only the letters of a
    // month name, in either case, give a month's key.
    const uint32_t key = (static_cast<unsigned char>(p[0]) | 0x20u) << 16 |
                         (static_cast<unsigned char>(p[1]) | 0x20u) << 8 | (static_cast<unsigned char>(p[2]) | 0x20u);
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

// A run of non-blanks of a line.
struct Field {
    const char* begin;
    const char* end;
    bool digits; // only digits
};

// A time "h:m" (digits on both sides) or a four-digit year.
bool IsTimeOrYear(const Field& f)
{
    if (f.digits)
        return f.end - f.begin == 4;
    const char* colon = SkipDigits(f.begin, f.end);
    return colon != f.begin && colon != f.end && *colon == ':' && colon + 1 != f.end &&
           SkipDigits(colon + 1, f.end) == f.end;
}

// The end of the run of non-blanks at p, and whether it holds only digits.
[[gnu::always_inline]] inline const char* EndOfRun(const char* p, const char* end, bool& digits)
{
#if defined(__SSE2__)
    if (end - p >= 16) {
        const Bits16 bits = Classify16(p);
        if (bits.blank) {
            const unsigned length = __builtin_ctz(bits.blank);
            const unsigned inRun = (1u << length) - 1;
            digits = (bits.digit & inRun) == inRun;
            return p + length;
        }
    }
#endif
    unsigned all = kDigit;
    for (; p != end; ++p) {
        const unsigned c = ClassOf(*p);
        if (c & kBlank)
            break;
        all &= c;
    }
    digits = all != 0;
    return p;
}

} // namespace

bool SplitUnixLine(std::string_view s, UnixFields& fields)
{
    const char* const line = s.data();
    const char* const end = line + s.size();
    if (line == end || (*line != 'd' && *line != 'D' && *line != '-'))
        return false;
    // The first digit or '+' after the type letter, then the rest of its run
    // of non-blanks: the size can start only after the blanks that follow.
    const char* p = FindFirst<DigitOrPlus>(line + 1, end);
    if (p == end)
        return false;
    bool digits;
    p = EndOfRun(p, end, digits);
    // The size, month, day and time or year are four runs of non-blanks in a
    // row, followed by blanks and the name.  Each run is read once; the last
    // four are kept, and the first four that fit win.
    Field runs[4];
    unsigned count = 0;
    while (p != end) {
        p = SkipBlanks(p, end);
        if (p == end)
            break;
        Field& run = runs[count++ % 4];
        run.begin = p;
        p = EndOfRun(p, end, run.digits);
        run.end = p;
        if (count < 4 || p == end)
            continue;
        const Field& size = runs[count % 4];
        const Field& month = runs[(count + 1) % 4];
        const Field& day = runs[(count + 2) % 4];
        if (size.digits && day.digits && month.end - month.begin == 3 && IsMonth(month.begin) && IsTimeOrYear(run)) {
            fields.type = s.substr(0, 1);
            fields.size = std::string_view(size.begin, size.end - size.begin);
            fields.date = std::string_view(month.begin, run.end - month.begin);
            const char* name = SkipBlanks(run.end, end);
            fields.name = std::string_view(name, end - name);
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
    if (s.size() < 11 || !(ClassOf(s[0]) & kModeType))
        return false;
    for (size_t i = 1; i < 10; ++i) {
        if (!(ClassOf(s[i]) & kModeFlag))
            return false;
    }
    size_t i = 10;
    if (s[i] == '+' || s[i] == '.' || s[i] == '@')
        ++i;
    return i < s.size() && IsBlank(s[i]);
}

size_t FindLineEnd(std::string_view text)
{
    const char* const end = text.data() + text.size();
    const char* const found = FindFirst<LineEnd>(text.data(), end);
    return found == end ? npos : found - text.data();
}

bool IsSafeName(std::string_view name)
{
    const char* const end = name.data() + name.size();
    return !name.empty() && FindFirst<Unsafe>(name.data(), end) == end;
}

} // namespace ftp_list
} // namespace orlax
