// Symmetric encryption of stored values with the panel's key.
//
// An encrypted value is one line: "$" CIPHER "$" base64(IV) "$" base64(data),
// for the default cipher "$AES-128-CBC$...".  CIPHER is an OpenSSL cipher
// name, optionally followed by ":" and options; with "PKCS" in the options
// the cipher uses standard padding, otherwise the plain text is filled with
// zero bytes to whole blocks (an empty text gets one block) and the decrypted
// text ends at its first zero byte.
//
// Ciphers live in a process-wide, unguarded registry keyed by their
// name and mode text, each registration counted.  Functions of this layer report
// through `orlax_log`; heap results belong to the caller, who frees them
// (wiping plain texts with OPENSSL_cleanse first).  Single-threaded.
#pragma once

#include <cstddef>

namespace orlax {

// The prefix of every value made with the default cipher.
extern const char* const kDefaultCipherPrefix;  // "$AES-128-CBC$"

// True when `value` starts with "$AES-128-CBC$".
bool crypt_is_encrypted(const char* value);

// Registers the default cipher "AES-128-CBC" with the key of `keyFile`, or
// of the panel's key file when null.  A repeated call counts one more
// registration.
bool crypt_init_default(const char* keyFile);
// The plain text of a default-cipher value, or null (errno EINVAL when the
// value is null, lacks the prefix or is malformed; EBADMSG when the
// decrypted bytes are not a zero-filled text).
char* crypt_decrypt(const char* value);
// A new default-cipher value of `plain`, or null.
char* crypt_encrypt(const char* plain);
// Drops one registration of the default cipher: false while others remain.
bool crypt_release_default();

// Registers `spec` ("NAME" or "NAME:OPTIONS", at most 31 characters) with
// the first key-length bytes of `keyFile`.  False (after logging) when the
// cipher is unknown or the key cannot be read.
bool cipher_register(const char* spec, const char* keyFile);
// Drops one registration of `spec`: false while others remain, true when
// the entry is gone (or on failure, which is logged).
bool cipher_release(const char* spec);

// Cuts `value` in place into its cipher, IV and data fields; with only two
// "$" the IV and the data name the same text.  0, or -1 when `value` does
// not start with "$" or has no second "$".
int cipher_split_value(char* value, char** cipher, char** iv, char** data);
// The plain text of a value of any registered cipher, or null.
char* cipher_decrypt_value(const char* value);
// A new value of `plain` with the cipher of `specValue` ("$" SPEC, optionally
// followed by "$" and a base64 IV to use in place of a random one), or null.
char* cipher_encrypt_value(const char* plain, const char* specValue);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
char* base64_encode_alloc(const unsigned char* data, size_t length);
char* base64_encode_str(const char* text);
// Decodes whole 4-character groups; characters after the last whole group
// of an unpadded text are ignored.  A character outside the alphabet, a
// misplaced "=" or a padded text that is not whole groups gives null with
// errno EINVAL.  The buffer is NUL-terminated after the bytes.
unsigned char* base64_decode_alloc(const char* text, size_t* length);
unsigned char* base64_decode_str(const char* text);
// Decodes into `out` of `capacity` bytes: the number of bytes written, or -1
// (errno EINVAL for bad input, ENOSPC when the bytes do not fit).
long base64_decode_into(const char* text, unsigned char* out, size_t capacity);

} // namespace orlax
