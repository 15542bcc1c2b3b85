#include "commons/encrypted_value.h"

#include "commons/exceptions.h"
#include "commons/syslib/cipher.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace orlax {

const char* DecryptError(bool name)
{
    return name ? "DecryptError" : "Cannot decrypt the encrypted value: %1%";
}

namespace {

// Zero fill is all the structure a value of the default cipher has, so a
// wrong key usually yields bytes that pass it.  The secrets stored this way
// are texts typed into the panel: UTF-8 without control characters.  Random
// bytes practically never look like that.
bool looksLikeText(const unsigned char* p)
{
    while (*p) {
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7F)
            return false;
        int follow;
        if (c < 0x80)
            follow = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            follow = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            follow = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            follow = 3;
        else
            return false;
        unsigned long code = follow == 0 ? c : c & (0x3F >> follow);
        ++p;
        for (int i = 0; i < follow; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (*p & 0x3F);
        }
        if ((follow == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (follow == 3 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0x80 && code < 0xA0))
            return false;
    }
    return true;
}

} // namespace

std::string DecryptIfEncrypted(const std::string& value)
{
    if (!crypt_is_encrypted(value.c_str()))
        return value;
    if (!crypt_init_default(nullptr))
        throw XRB_EXC(DecryptError) % "the encryption key cannot be read";
    char* plain = crypt_decrypt(value.c_str());
    crypt_release_default();
    if (!plain)
        throw XRB_EXC(DecryptError) % "the value is damaged or was made with another key";
    size_t length = strlen(plain);
    bool usable = looksLikeText(reinterpret_cast<const unsigned char*>(plain));
    std::string result;
    if (usable)
        result.assign(plain, length);
    OPENSSL_cleanse(plain, length);
    free(plain);
    if (!usable)
        throw XRB_EXC(DecryptError) % "the value is damaged or was made with another key";
    return result;
}

} // namespace orlax
