// Text services shared by the whole program: string helpers, the parts of a
// storage URL, the order of split-archive volumes, base64 of texts, shell
// quoting, mail-header encodings and IDNA conversion of domain names.
//
// None of the string and URL helpers fails: a missing part is an empty text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace orlax {

// ---- String helpers -------------------------------------------------------

std::string CopyString(const std::string& text);

// An empty prefix or suffix matches.
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);

// The text before / after the first character that occurs in `characters`;
// the whole text when none occurs.
std::string SubstrBeforeFirstOf(const std::string& text, const std::string& characters);
std::string SubstrAfterFirstOf(const std::string& text, const std::string& characters);

// The text after the last `c` (with that `c` in front when `withChar`); empty
// when `c` does not occur.
std::string SubstrAfterLast(const std::string& text, char c, bool withChar);

// `text` with every occurrence of `pattern` replaced by `replacement`.
std::string ReplaceAll(const std::string& text, const std::string& pattern,
                       const std::string& replacement);

std::string JoinStrings(const std::vector<std::string>& parts, const std::string& separator);

// Splits a path or URL after its last '/' that is not the final character;
// `dir` keeps that '/' (and a leading "scheme://"), a trailing '/' stays with
// `name`: "a/b/" -> "a/", "b/"; "ftp://h" -> "ftp://", "h"; "f" -> "", "f".
void SplitPath(const std::string& path, std::string& dir, std::string& name);

// Adds the complete lines of `chunk` (pieces between characters of
// `separators`, empty pieces dropped, pieces equal to an element of `skip`
// dropped) to `lines`.  An unfinished tail is stored with a '\n' appended and
// is continued by the next call; `separators` must contain '\n'.
void AppendOutputLines(const std::string& chunk, std::vector<std::string>& lines,
                       const std::string& separators, const std::vector<std::string>& skip);

// ---- Parts of a storage URL "[scheme://][user[:password]@]host[:port][/path]"

std::string GetUrlScheme(const std::string& url);     // "" without "://"
std::string GetUrlUser(const std::string& url);       // up to the last '@' of the authority
std::string GetUrlPassword(const std::string& url);
std::string GetUrlHost(const std::string& url);       // "[::1]" keeps its brackets
std::string GetUrlPort(const std::string& url);
std::string GetUrlPath(const std::string& url);       // the whole url without "://"
std::string GetRemoteUrlPath(const std::string& url); // "" without "://"
// scheme://host[:port][/path]; a url without scheme unchanged.
std::string GetUrlWithoutCredentials(const std::string& url);

// A storage string as a log line, an error or the output may show it: the
// credential part "user:password@" becomes "user:***@", however malformed the
// string is.  The password is taken to run from the first ':' after the
// scheme (or from the start without one) to the last '@' of the whole text,
// so a '/', '@' or blank inside it is hidden too; a host or path that merely
// follows such a ':' may be hidden with it.  Without a ':' before an '@' the
// text is returned unchanged.  Every place that shows a storage string goes
// through this function.
std::string MaskStorageString(const std::string& storage);

// text with every occurrence of password replaced by "***": for texts that
// come from a server (its replies, a protocol trace), which may echo the
// password in any place.  An empty password leaves the text unchanged.
std::string HidePassword(const std::string& text, const std::string& password);

// Whether a "scheme://" string holds "user:" in its server part and an '@'
// after the first '/' ("ftp://user:pa/ss@host/dir", "ftp://user:p@/ss@host",
// "ftp://user:pw@host/a@b"): the password may run past what the URL helpers
// read as credentials, so part of it could be taken for the server or the
// path and shown; such a string is refused.  "host:port/path@x" (a port,
// then an '@' in the path) is not ambiguous.
bool HasAmbiguousCredentials(const std::string& storage);

// ---- Order by trailing number ("x.tar1" before "x.tar10") -----------------

// `number` is left unchanged when `name` has no trailing digits or they do
// not fit a signed 64-bit number; `prefix` is `name` without the digits.
void SplitTrailingNumber(const std::string& name, std::string& prefix, int64_t& number);
// True when `a` sorts before `b`: by prefix byte-wise, then by number (none = 0).
bool CompareByTrailingNumber(const std::string& a, const std::string& b);

// ---- Base64 of texts ------------------------------------------------------

// Standard base64 of the text's bytes up to its first NUL.
std::string base64EncodeString(const std::string& text);
// Lenient decoding: white space is skipped, '=' ends the data, any other
// foreign character is reported on standard error ("Bad base64 symbol: ")
// and skipped.  Never fails.
std::string base64DecodeString(const std::string& text);

// ---- Shell quoting --------------------------------------------------------

// One single-quoted shell word: "it's" -> 'it'\''s'; "" -> ''.
std::string shellQuote(const std::string& text);
// Backslash escaping of shell-special bytes for command lines written to the
// log; a line feed is written as '<LF>'.
std::string shellEscape(const std::string& text);
// True when `shellEscape` would leave the text unchanged; otherwise throws
// std::runtime_error "Internal error: bad escape_chars value".
bool requireShellSafe(const std::string& text);
// The same test without the exception; true for a null or empty text.
bool is_shell_plain(const char* text);

// ---- Mail-header encodings ------------------------------------------------

bool isQSpecial(unsigned char byte);
// RFC 2047 "Q" encoding of every byte (space -> '_', special -> "=XX").
std::string qEncode(const std::string& text);
// Encodes the text from the word holding its first special byte on as one
// "=?utf-8?Q?...?=" word; a text without special bytes is returned unchanged.
std::string encodeHeaderText(const std::string& text);
// Decodes one RFC 1522 encoded word to UTF-8; a malformed word is reported on
// standard error and returned unchanged.
std::string decodeEncodedWord(const std::string& word);
// Decodes every encoded word of a header text, dropping the white space
// between two encoded words.
std::string decodeHeaderText(const std::string& text);
// iconv conversion; invalid input sequences become '?' when `replaceInvalid`.
// Throws std::runtime_error when the conversion cannot be opened or fails.
std::string convertCharset(const std::string& bytes, const std::string& from,
                           const std::string& to, bool replaceInvalid);

// ---- IDNA over libidn -----------------------------------------------------

// The text of a libidn IDNA result code ("Unknown error" for others).
const char* idna_status_text(int code);

namespace idn {

class IdnaError : public std::exception {
public:
    explicit IdnaError(int code) : code_(code) {}
    const char* what() const noexcept override;
    int code() const { return code_; }

private:
    int code_;
};

// UTF-8 domain name -> ASCII (punycode) form.
std::string toAscii(const std::string& domain);
// ASCII or UTF-8 domain name -> UTF-8 form.
std::string toUnicode(const std::string& domain);
// "local@domain" with the domain in ASCII form; unchanged without '@'.
std::string mailToAscii(const std::string& address);

} // namespace idn

} // namespace orlax
