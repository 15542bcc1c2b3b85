/*
 * Text handling for names, command lines, mail headers and storage URLs, as free functions that
 * share no changing state. Several URL getters cut their part out of the range found by
 * authorityRange, while masking uses the wider span of credentialSpan, which also covers a
 * password holding a slash. The table in escapeClass decides both what shellEscape alters and what
 * the shell checks reject. Header decoding goes word by word through decodeEncodedWord, which
 * undoes the transfer encoding and then converts to UTF-8. Failed charset and domain conversions
 * throw, while bad base64 symbols and malformed header words are reported on stderr and work goes
 * on.
 */
#include "commons/string_utils.h"

#include "commons/syslib/cipher.h"

#include <idn-free.h>
#include <idna.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace orlax {

// ---- String helpers -------------------------------------------------------

std::string CopyString(const std::string& text)
{
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction is unsigned: for a suffix longer than the
    // text it would wrap round and compare would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The second argument is a set of characters, not a string: "a:b@c" with "@:" gives "a". Without a
// hit the whole text comes back.
std::string SubstrBeforeFirstOf(const std::string& text, const std::string& characters)
{
    size_t pos = text.find_first_of(characters);
    return pos == std::string::npos ? text : text.substr(0, pos);
}

// Without a hit this too returns the whole text, so a caller cannot tell "nothing found" from the
// result alone.
std::string SubstrAfterFirstOf(const std::string& text, const std::string& characters)
{
    size_t pos = text.find_first_of(characters);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

std::string SubstrAfterLast(const std::string& text, char c, bool withChar)
{
    size_t pos = text.rfind(c);
    // Unlike the two functions above, a missing character gives an empty result. For "b.tar" and
    // '.', the result is "tar", or ".tar" with withChar.
    if (pos == std::string::npos)
        return std::string();
    return text.substr(withChar ? pos : pos + 1);
}

std::string ReplaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement)
{
    // An empty pattern matches everywhere without moving the search on, so the loop below would
    // not end.
    if (pattern.empty())
        return text;
    std::string result;
    size_t from = 0;
    // The search goes on in the source text behind the match, so replacements are not searched
    // again: "aaa" with "aa" replaced by "a" gives "aa". shellQuote relies on this, as its
    // replacement contains the pattern.
    for (size_t pos; (pos = text.find(pattern, from)) != std::string::npos; from = pos + pattern.size()) {
        result.append(text, from, pos - from);
        result += replacement;
    }
    result.append(text, from, std::string::npos);
    return result;
}

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += separator;
        result += parts[i];
    }
    return result;
}

void SplitPath(const std::string& path, std::string& dir, std::string& name)
{
    dir.clear();
    name.clear();
    if (path.empty())
        return;
    size_t scheme = path.find("://");
    size_t scan = scheme == std::string::npos ? 0 : scheme + 3;
    for (;;) {
        size_t slash = path.find('/', scan);
        // A slash at the very end does not split, it stays with the name: "/a/b/" gives "/a/" and
        // "b/". Joining dir and name gives back the path.
        if (slash == std::string::npos || slash + 1 == path.size())
            break;
        scan = slash + 1;
    }
    dir = path.substr(0, scan);
    name = path.substr(scan);
}

void AppendOutputLines(const std::string& chunk, std::vector<std::string>& lines,
                       const std::string& separators, const std::vector<std::string>& skip)
{
    std::string work;
    // A last entry ending in a line feed marks a line whose end had not arrived yet. It is taken
    // back and continued with this chunk, which requires that the caller keeps the same vector
    // between chunks.
    if (!lines.empty() && !lines.back().empty() && lines.back().back() == '\n') {
        work = lines.back();
        work.pop_back();
        lines.pop_back();
    }
    work += chunk;
    size_t pos = 0;
    for (;;) {
        // Runs of separators are passed over together, so empty lines are not stored.
        size_t begin = work.find_first_not_of(separators, pos);
        if (begin == std::string::npos)
            break;
        size_t end = work.find_first_of(separators, begin);
        // No separator follows, so the piece may be incomplete and gets the mark. With "\n" as
        // separator, "ab\ncd" stores "ab" and "cd\n"; a next chunk "ef\n" turns the latter into
        // "cdef".
        if (end == std::string::npos) {
            lines.push_back(work.substr(begin) + "\n");
            break;
        }
        std::string piece = work.substr(begin, end - begin);
        // Just finished pieces are compared with skip; an unfinished one might still grow into
        // something else.
        if (std::find(skip.begin(), skip.end(), piece) == skip.end())
            lines.push_back(piece);
        pos = end;
    }
}

// ---- Parts of a storage URL -----------------------------------------------

namespace {

const char* const kSchemeSeparator = "://";

// [begin, end) of the authority, false without "://".
bool authorityRange(const std::string& url, size_t& begin, size_t& end)
{
    size_t scheme = url.find(kSchemeSeparator);
    if (scheme == std::string::npos)
        return false;
    begin = scheme + 3;
    end = url.find('/', begin);
    if (end == std::string::npos)
        end = url.size();
    return true;
}

// The text before the last '@' of the authority; false when it has none.
bool credentials(const std::string& url, std::string& out)
{
    size_t begin, end;
    if (!authorityRange(url, begin, end) || end == begin)
        return false;
    size_t at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < begin)
        return false;
    out = url.substr(begin, at - begin);
    return true;
}

} // namespace

std::string GetUrlScheme(const std::string& url)
{
    size_t scheme = url.find(kSchemeSeparator);
    return scheme == std::string::npos ? std::string() : url.substr(0, scheme);
}

std::string GetUrlUser(const std::string& url)
{
    std::string cred;
    if (!credentials(url, cred))
        return std::string();
    // Without a colon find returns npos, and substr then takes the credentials whole as the user.
    return cred.substr(0, cred.find(':'));
}

std::string GetUrlPassword(const std::string& url)
{
    // Taken from the credentials themselves: searching the whole url for the
    // user and host texts goes wrong when the user name also occurs in the
    // scheme or the host name occurs inside the password.
    if (GetUrlUser(url).empty() || GetUrlHost(url).empty())
        return std::string();
    std::string cred;
    // The result needs no check: a user that is not empty means that credentials succeeded.
    credentials(url, cred);
    // The first colon separates, so a password may hold more of them: "u:a:b" gives "a:b".
    size_t colon = cred.find(':');
    return colon == std::string::npos ? std::string() : cred.substr(colon + 1);
}

std::string GetUrlHost(const std::string& url)
{
    size_t begin, end;
    if (!authorityRange(url, begin, end))
        return std::string();
    std::string host = url.substr(begin, end - begin);
    size_t at = host.rfind('@');
    if (at != std::string::npos)
        host.erase(0, at + 1);
    // Looking for the last ':' or ']' tells a port from the colons of an IPv6 address: "[::1]:21"
    // ends at the port's colon and gives "[::1]", while "[::1]" ends at its bracket and stays
    // whole.
    size_t mark = host.find_last_of(":]");
    if (mark == std::string::npos)
        return host;
    // "[v6]" keeps its brackets; anything after a closing bracket that is
    // not a port is not part of the host.
    return host[mark] == ':' ? host.substr(0, mark) : host.substr(0, mark + 1);
}

std::string GetUrlPort(const std::string& url)
{
    size_t begin, end;
    if (!authorityRange(url, begin, end) || end == 0)
        return std::string();
    // Whichever of the three marks comes last decides. In "u:p@h" it is '@' and in "[::1]" it is
    // ']', so neither has a port; in "u:p@h:21" it is the colon before "21".
    size_t mark = url.find_last_of("@:]", end - 1);
    if (mark == std::string::npos || mark <= begin || url[mark] != ':')
        return std::string();
    return url.substr(mark + 1, end - mark - 1);
}

std::string GetUrlPath(const std::string& url)
{
    size_t begin, end;
    // Without a scheme the text is taken to be a path already.
    if (!authorityRange(url, begin, end))
        return url;
    return end >= url.size() ? std::string() : url.substr(end + 1);
}

std::string GetRemoteUrlPath(const std::string& url)
{
    size_t scheme = url.find(kSchemeSeparator);
    // In contrast to GetUrlPath, a text without "://" or with a scheme shorter than two characters
    // gives an empty path.
    if (url.size() <= 3 || scheme == std::string::npos || scheme < 2)
        return std::string();
    size_t slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? std::string() : url.substr(slash + 1);
}

std::string GetUrlWithoutCredentials(const std::string& url)
{
    std::string scheme = GetUrlScheme(url);
    if (scheme.empty())
        return url;
    std::string result = scheme + kSchemeSeparator + GetUrlHost(url);
    std::string port = GetUrlPort(url);
    if (!port.empty())
        result += ":" + port;
    std::string path = GetUrlPath(url);
    if (!path.empty() && path != "/")
        result += "/" + path;
    return result;
}

namespace {

// [colon, at] of the credential part a storage string may hold: from the
// first ':' after the scheme (or the start) to the last '@'.
bool credentialSpan(const std::string& storage, size_t& colon, size_t& at)
{
    const size_t scheme = storage.find(kSchemeSeparator);
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    colon = storage.find(':', start);
    at = storage.rfind('@');
    return colon != std::string::npos && at != std::string::npos && colon < at;
}

} // namespace

std::string MaskStorageString(const std::string& storage)
{
    size_t colon, at;
    if (!credentialSpan(storage, colon, at))
        return storage;
    return storage.substr(0, colon) + ":***" + storage.substr(at);
}

std::string HidePassword(const std::string& text, const std::string& password)
{
    return password.empty() ? text : ReplaceAll(text, password, "***");
}

bool HasAmbiguousCredentials(const std::string& storage)
{
    size_t begin, end, colon, at;
    if (!authorityRange(storage, begin, end) || !credentialSpan(storage, colon, at) || colon >= end || at < end)
        return false;
    // "host:port/path@x": a port, and an '@' that belongs to the path.
    const bool port = colon + 1 < end && storage.find('@', begin) > end &&
                      storage.find_first_not_of("0123456789", colon + 1) >= end;
    return !port;
}

// ---- Order by trailing number ---------------------------------------------

namespace {

// The length of name without its trailing digits; their value goes into
// number, which keeps its value when there are none or they overflow.
size_t WithoutTrailingNumber(const std::string& name, int64_t& number)
{
    size_t digits = name.size();
    // Stops at the start of the name if it is all digits; the prefix is then empty.
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    int64_t value = 0;
    for (size_t i = digits; i < name.size(); ++i) {
        int d = name[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. The digits still do not
        // count as prefix when their value does not fit.
        if (value > (INT64_MAX - d) / 10)
            return digits;
        value = value * 10 + d;
    }
    if (digits != name.size())
        number = value;
    return digits;
}

} // namespace

void SplitTrailingNumber(const std::string& name, std::string& prefix, int64_t& number)
{
    // The caller should give number a starting value, because it is left alone when there are no
    // digits to read.
    prefix = name.substr(0, WithoutTrailingNumber(name, number));
}

// Sorts whole directory listings: the prefixes are compared in place.
bool CompareByTrailingNumber(const std::string& a, const std::string& b)
{
    // Zero stands in when no number can be read, so "a" and "a0" rank as equal.
    int64_t numberA = 0, numberB = 0;
    const size_t prefixA = WithoutTrailingNumber(a, numberA);
    const size_t prefixB = WithoutTrailingNumber(b, numberB);
    // The prefix decides first and the number only between equal prefixes, so "a2" sorts before
    // "a10" and "a10" before "b1". "a1" and "a01" are equivalent: neither is less than the other,
    // as std::sort requires of equal elements.
    const int order = a.compare(0, prefixA, b, 0, prefixB);
    if (order != 0)
        return order < 0;
    return numberA < numberB;
}

// ---- Base64 of texts ------------------------------------------------------

std::string base64EncodeString(const std::string& text)
{
    // The encoder receives a pointer without a length, so the text has to be free of zero bytes.
    // The result is ours to release with free.
    char* encoded = base64_encode_str(text.c_str());
    if (!encoded)
        throw std::bad_alloc();
    std::string result(encoded);
    free(encoded);
    return result;
}

std::string base64DecodeString(const std::string& text)
{
    std::vector<int> symbols;
    symbols.reserve(text.size());
    for (char ch : text) {
        unsigned char c = ch;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        // Padding ends the data; whatever follows it is not looked at.
        if (c == '=')
            break;
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else {
            fprintf(stderr, "Bad base64 symbol: %c\n", ch);
            // An unknown symbol is dropped and decoding continues with the next one.
            continue;
        }
        symbols.push_back(v);
    }
    std::string out;
    // Four symbols of 6 bits make three bytes, and a shorter last group makes fewer. "TWE=" leaves
    // 19, 22, 4: the first byte is 76 | 1 = 77, the second 96 | 1 = 97, so the text is "Ma".
    for (size_t i = 0; i < symbols.size(); i += 4) {
        size_t n = std::min<size_t>(4, symbols.size() - i);
        int s[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < n; ++k)
            s[k] = symbols[i + k];
        out += static_cast<char>((s[0] << 2) | (s[1] >> 4));
        if (n >= 3)
            out += static_cast<char>(((s[1] & 15) << 4) | (s[2] >> 2));
        if (n == 4)
            out += static_cast<char>(((s[2] & 3) << 6) | s[3]);
    }
    return out;
}

// ---- Shell quoting --------------------------------------------------------

namespace {

// '*': backslash before the byte; 'n': the byte between single quotes; '-': plain.
char escapeClass(unsigned char c)
{
    // A line feed has a class of its own because a shell removes a backslash together with the
    // line feed after it; between single quotes it survives.
    switch (c) {
    case '\t': case ' ': case '"': case '#': case '$': case '&': case '\'': case '(': case ')':
    case '*': case ';': case '<': case '>': case '?': case '[': case '\\': case '`': case '|': case '~':
        return '*';
    case '\n':
        return 'n';
    default:
        return '-';
    }
}

} // namespace

std::string shellQuote(const std::string& text)
{
    // Nothing can be escaped inside single quotes, so each quote in the text closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes '',
    // which still counts as an argument.
    return "'" + ReplaceAll(text, "'", "'\\''") + "'";
}

// Empty text stays empty here and would vanish from a command line, which is why joinArguments
// writes '' for it.
std::string shellEscape(const std::string& text)
{
    std::string result;
    result.reserve(text.size() * 2);
    for (char ch : text) {
        switch (escapeClass(ch)) {
        case '*':
            result += '\\';
            result += ch;
            break;
        case 'n':
            result += '\'';
            result += ch;
            result += '\'';
            break;
        default:
            result += ch;
        }
    }
    return result;
}

bool requireShellSafe(const std::string& text)
{
    // The outcome is true or an exception, so the return value need not be tested.
    for (char ch : text)
        if (escapeClass(ch) != '-')
            throw std::runtime_error("Internal error: bad escape_chars value");
    return true;
}

bool is_shell_plain(const char* text)
{
    // Null counts as plain, just like an empty string.
    if (!text)
        return true;
    for (; *text; ++text)
        if (escapeClass(*text) != '-')
            return false;
    return true;
}

// ---- Mail-header encodings ------------------------------------------------

bool isQSpecial(unsigned char byte)
{
    // Control characters and bytes outside ASCII are special. A blank is not, since qEncode has
    // its own sign for it.
    if (byte < 0x20 || byte >= 0x80)
        return true;
    switch (byte) {
    case '!': case '"': case '(': case ')': case '*': case '+': case '-': case '/': case '=': case '?': case '_':
        return true;
    default:
        return false;
    }
}

std::string qEncode(const std::string& text)
{
    std::string result;
    for (char ch : text) {
        // Through unsigned char a byte such as 0xC3 prints as "=C3"; a negative char would be
        // widened and not fit the three characters of hex.
        unsigned char c = ch;
        // A blank becomes '_', so a real underscore has to be written as a code: "a_b c" gives
        // "a=5Fb_c".
        if (c == ' ') {
            result += '_';
        } else if (isQSpecial(c)) {
            char hex[4];
            snprintf(hex, sizeof hex, "=%.2X", c);
            result += hex;
        } else {
            result += ch;
        }
    }
    return result;
}

std::string encodeHeaderText(const std::string& text)
{
    size_t special = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isQSpecial(static_cast<unsigned char>(text[i]))) {
            special = i;
            break;
        }
    }
    if (special == std::string::npos)
        return text;
    // Encoding starts at the word holding the first special byte and runs to the end of the text;
    // what stands before stays readable. "Hello wörld x" becomes "Hello =?utf-8?Q?w=C3=B6rld_x?=".
    size_t blank = text.find_last_of(" \t", special);
    if (blank == std::string::npos)
        return "=?utf-8?Q?" + qEncode(text) + "?=";
    return text.substr(0, blank + 1) + "=?utf-8?Q?" + qEncode(text.substr(blank + 1)) + "?=";
}

namespace {

std::string decodeQ(const std::string& data)
{
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            std::string hex = data.substr(i + 1, 2);
            char* end = nullptr;
            unsigned long value = strtoul(hex.c_str(), &end, 16);
            // Without a single hex digit the two characters are reported and replaced by one zero
            // byte.
            if (end == hex.c_str() && !hex.empty()) {
                fprintf(stderr, "Bad hex in quoted-printable string: %s\n", hex.c_str());
                value = 0;
            }
            out += static_cast<char>(value);
            // Moves over the characters actually taken, which may be fewer than two at the end of
            // the data.
            i += hex.size();
        } else {
            out += c;
        }
    }
    return out;
}

void reportWrongSequence(const char* what, const std::string& word)
{
    fprintf(stderr, "wrong rfc1522 sequence (%s): %s\n", what, word.c_str());
}

} // namespace

std::string decodeEncodedWord(const std::string& word)
{
    // Ordinary words pass through unchanged, and so do those that break off before the closing
    // "?=".
    if (!StartsWith(word, "=?"))
        return word;
    size_t charsetEnd = word.find('?', 2);
    if (charsetEnd == std::string::npos) {
        reportWrongSequence("no charset", word);
        return word;
    }
    size_t encodingEnd = word.find('?', charsetEnd + 1);
    if (encodingEnd == std::string::npos) {
        reportWrongSequence("no encoding", word);
        return word;
    }
    // The search starts behind the '?' that ends the encoding; otherwise Q data beginning with a
    // code, as in "?Q?=C3", would look like the closing "?=".
    size_t dataEnd = word.find("?=", encodingEnd + 1);
    if (dataEnd == std::string::npos) {
        reportWrongSequence("no data", word);
        return word;
    }
    std::string charset = word.substr(2, charsetEnd - 2);
    std::string encoding = word.substr(charsetEnd + 1, encodingEnd - charsetEnd - 1);
    std::string data = word.substr(encodingEnd + 1, dataEnd - encodingEnd - 1);
    std::string trailing = word.substr(dataEnd + 2);
    if (!trailing.empty())
        reportWrongSequence("trailing stuff", word);

    std::string decoded;
    if (encoding == "q" || encoding == "Q")
        decoded = decodeQ(data);
    else if (encoding == "b" || encoding == "B")
        decoded = base64DecodeString(data);
    // Invalid bytes turn into '?', but a charset that iconv does not know still throws. The
    // trailing text is added as it was, without conversion.
    return convertCharset(decoded, charset, "utf-8", true) + trailing;
}

std::string decodeHeaderText(const std::string& text)
{
    const char* blanks = " \t";
    std::string out;
    std::string previous;
    bool havePrevious = false;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            size_t next = text.find_first_not_of(blanks, i);
            // Blanks at the end of the text have no following word and are kept.
            if (next == std::string::npos) {
                out.append(text, i, std::string::npos);
                break;
            }
            std::string following = text.substr(next, text.find_first_of(blanks, next) - next);
            // Blanks between two encoded words only separate them and are dropped, which lets a
            // long text be split over several words; next to a plain word they are kept.
            bool betweenEncoded = havePrevious && EndsWith(previous, "?=") && StartsWith(following, "=?");
            if (!betweenEncoded)
                out.append(text, i, next - i);
            i = next;
        } else {
            size_t end = text.find_first_of(blanks, i);
            if (end == std::string::npos)
                end = text.size();
            // The raw word is remembered, not the decoded one, because the test above looks for
            // its "?=" ending.
            previous = text.substr(i, end - i);
            havePrevious = true;
            out += decodeEncodedWord(previous);
            i = end;
        }
    }
    return out;
}

std::string convertCharset(const std::string& bytes, const std::string& from,
                           const std::string& to, bool replaceInvalid)
{
    // iconv_open takes the target charset first. An unknown charset throws even when there are no
    // bytes to convert.
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("Cannot convert from " + from + " to " + to);

    std::string out;
    // iconv wants a pointer to characters that are not const, hence the copy.
    std::vector<char> input(bytes.begin(), bytes.end());
    char* in = input.data();
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char buffer[4096];
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        errno = 0;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        int err = errno;
        out.append(buffer, outPtr - buffer);
        // E2BIG just means that the buffer is full. iconv has moved in and inLeft on, so the next
        // round resumes where this one stopped.
        if (r != static_cast<size_t>(-1) || err == E2BIG)
            continue;
        if (err == EILSEQ && replaceInvalid) {
            // Skipping exactly one byte lets conversion pick up again at the next valid character.
            ++in;
            --inLeft;
            out += '?';
            continue;
        }
        // Reached for an invalid sequence without replaceInvalid, and for a sequence cut off at
        // the end of the input in either mode. The descriptor has to be closed before the throw.
        iconv_close(cd);
        throw std::runtime_error("Conversion from " + from + " to " + to);
    }
    if (iconv_close(cd) != 0)
        throw std::runtime_error("Closing conversion from " + from + " to utf-8 failed");
    return out;
}

// ---- IDNA -----------------------------------------------------------------

const char* idna_status_text(int code)
{
    switch (code) {
    case 0: return "Success";
    case 1: return "Stringprep error";
    case 2: return "Punycode error";
    case 3: return "Contains non-LDH characters";
    case 4: return "Contains minus";
    case 5: return "Invalid length";
    case 6: return "ACE prefix not found";
    case 7: return "Verify error";
    case 8: return "ACE prefix found";
    case 9: return "Iconv error";
    case 201: return "Cannot allocate buffer";
    default: return "Unknown error";
    }
}

namespace idn {

const char* IdnaError::what() const noexcept
{
    // The texts are string literals, so the pointer stays valid after the exception object is
    // gone.
    return idna_status_text(code_);
}

namespace {

template <class Convert>
std::string convertDomain(const std::string& domain, Convert convert)
{
    char* out = nullptr;
    int rc = convert(domain.c_str(), &out, 0);
    if (rc != IDNA_SUCCESS) {
        // The library allocates the result, so idn_free has to release it on the error path as
        // well as after the copy below.
        if (out)
            idn_free(out);
        throw IdnaError(rc);
    }
    if (!out)
        throw std::bad_alloc();
    std::string result(out);
    idn_free(out);
    return result;
}

} // namespace

std::string toAscii(const std::string& domain)
{
    return convertDomain(domain, idna_to_ascii_8z);
}

std::string toUnicode(const std::string& domain)
{
    return convertDomain(domain, idna_to_unicode_8z8z);
}

std::string mailToAscii(const std::string& address)
{
    size_t at = address.find('@');
    if (at == std::string::npos)
        return address;
    return address.substr(0, at + 1) + toAscii(address.substr(at + 1));
}

} // namespace idn

} // namespace orlax
