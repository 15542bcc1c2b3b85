// A storage string, "[scheme://][user[:password]@]host[:port][/path]" or a
// local directory (an optional "local:" before it), parsed once where it
// enters the program and handed on as this value.  The authority runs from
// "://" to the first '/' after it; the credentials end at its last '@'.
//
// A password never comes from a storage string: neither form below shows
// one.  A string whose password could be read as part of the server or the
// path ("ftp://user:pa/ss@host/dir": a ':' in the authority and an '@' after
// its end, where no port comes first) has ambiguous credentials; for such a
// string both forms take the password to run from the first ':' to the last
// '@', as the mask does, and the repository factory refuses it.
#pragma once

#include <string>

namespace orlax {

class StorageString {
public:
    StorageString() = default;
    // Any text parses; missing parts are empty.  Implicit, so that a text
    // handed to a function taking a storage string is parsed there, once.
    StorageString(const std::string& text);
    StorageString(const char* text) : StorageString(std::string(text)) {}

    const std::string& Scheme() const { return scheme; } // "" without "://"
    const std::string& User() const { return user; }     // up to the first ':' of the credentials
    const std::string& Host() const { return host; }     // "[::1]" keeps its brackets
    const std::string& Port() const { return port; }
    // After the first '/' after the authority; the whole text without "://".
    const std::string& Path() const { return path; }
    // Path, but "" for a text without "://" or with a scheme of one letter
    // (a drive, not a scheme).
    std::string RemotePath() const;
    // A scheme that is neither empty nor "local".
    bool IsRemote() const { return !scheme.empty() && scheme != "local"; }
    // An '@' in the authority: credentials, perhaps without a user name.
    bool HasCredentials() const { return credentials; }
    bool HasAmbiguousCredentials() const { return ambiguous; }

    // scheme://host[:port][/path], without user and password (a path of
    // only "/" dropped); a text without a scheme unchanged.
    std::string WithoutCredentials() const;
    // The text as a log line, an error or the output may show it
    // (MaskStorageString: "user:password@" becomes "user:***@").
    std::string Masked() const;

private:
    std::string text;
    std::string scheme, user, host, port, path;
    bool credentials = false;
    bool ambiguous = false;
};

} // namespace orlax
