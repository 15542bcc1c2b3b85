// Secrets the panel hands over plain or encrypted with its key (storage
// passwords from the environment).
#pragma once

#include <string>

namespace orlax {

// Raised when a value carries the encryption prefix but cannot be turned
// into its plain text; the message never holds the value.
const char* DecryptError(bool name);

// The plain text of `value`: a value starting with "$AES-128-CBC$" is
// decrypted with the panel's key file (read on every call; the cipher
// registry is left as it was found), any other value is returned unchanged
// without the key file being read.  An encrypted value is never handed back
// as if it were the secret: an unreadable key file, a malformed value or one
// made with another key raises DecryptError.
std::string DecryptIfEncrypted(const std::string& value);

} // namespace orlax
