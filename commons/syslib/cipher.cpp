/*
 * Encrypts and decrypts short texts kept as "$cipher$iv$data", with IV and data in base64, using
 * OpenSSL and keys read from files. A cipher must be registered with its key file first;
 * encryption and decryption then find the entry by its spec and fail without it. Registrations are
 * counted, and the last release wipes the key and frees the contexts. One mutex covers the
 * registry and each whole operation, because an entry's IV and contexts are reused from value to
 * value. Returned buffers come from malloc or its relatives and belong to the caller.
 */
#include "commons/syslib/cipher.h"

#include "commons/syslib/orx_conf.h"
#include "commons/syslib/platform_paths.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace orlax {

const char* const kDefaultCipherPrefix = "$AES-128-CBC$";

namespace {

const char* const kDefaultSpec = "AES-128-CBC";
const size_t kMaxSpecLength = 31;
const size_t kKeyReadBuffer = 48;
// EVP takes int lengths; one byte is kept for the terminating NUL.
const size_t kMaxCipherInput = 2147483646;

// One registered cipher, a node of a singly linked list. It is created by calloc and destroyed by
// wiping its bytes and calling free, so it must not gain members that need a constructor or
// destructor.
struct CipherEntry {
    CipherEntry* next;
    // The lookup key is the whole spec with its option, so "AES-128-CBC" and "AES-128-CBC:PKCS"
    // are separate entries with their own keys.
    char spec[kMaxSpecLength + 1];
    // Successful registrations not yet released; the entry goes away when the last one is given
    // back.
    int refs;
    const EVP_CIPHER* cipher;
    unsigned char key[kKeyReadBuffer];
    int keyLength;
    // Overwritten by each encryption and by each decryption whose IV field is not empty.
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int ivLength;
    bool noPadding;
    // Null until the first operation in that direction, then kept so that the key is set up only
    // once.
    EVP_CIPHER_CTX* encryptCtx;
    EVP_CIPHER_CTX* decryptCtx;
};

// The registry, each entry's IV and contexts and the library's set-up are
// used under g_registryMutex only: an entry's IV changes with every value.
std::mutex g_registryMutex;
CipherEntry* g_registry = nullptr;
bool g_initialised = false;

// The caller must hold g_registryMutex, also for as long as it uses the returned entry.
CipherEntry* findEntry(const char* spec)
{
    for (CipherEntry* e = g_registry; e; e = e->next)
        if (strcmp(e->spec, spec) == 0)
            return e;
    return nullptr;
}

// Tears one entry down; false when a context could not be reset.
bool destroyEntry(CipherEntry* e)
{
    bool ok = true;
    for (EVP_CIPHER_CTX* ctx : {e->encryptCtx, e->decryptCtx}) {
        if (!ctx)
            continue;
        // Reset separately because EVP_CIPHER_CTX_free returns nothing, so a failure would go
        // unnoticed.
        if (EVP_CIPHER_CTX_reset(ctx) != 1)
            ok = false;
        EVP_CIPHER_CTX_free(ctx);
    }
    // Clears the key and IV before the memory returns to the heap. The entry must be out of the
    // list by now, since its `next` is wiped too.
    OPENSSL_cleanse(e, sizeof *e);
    free(e);
    return ok;
}

void destroyRegistryAtExit()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    while (CipherEntry* e = g_registry) {
        // The head moves on before the entry is destroyed, because `next` cannot be read
        // afterwards.
        g_registry = e->next;
        destroyEntry(e);
    }
}

// Frees a buffer that may have held plain text or key material.
void wipeFree(void* p, size_t length)
{
    // `length` must be the full allocated size, or the rest of the buffer keeps its contents.
    if (!p)
        return;
    OPENSSL_cleanse(p, length);
    free(p);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbolValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The decoded size of `text` of `length` characters, or -1 for input the
// decoder refuses.  Checks every character it will read, so decoding never
// runs off the text or the buffer sized from this.
long decodedSize(const char* text, size_t length, size_t* groupsOut, int* padOut)
{
    int pad = 0;
    if (length >= 2 && text[length - 2] == '=')
        pad = 2;
    else if (length >= 1 && text[length - 1] == '=')
        pad = 1;
    // Padding completes a group of four, so a padded text of any other length is refused.
    if (pad && length % 4 != 0)
        return -1;
    size_t groups = length / 4;
    size_t used = groups * 4;
    for (size_t i = 0; i < used; ++i) {
        // '=' is accepted only in the last `pad` places; "====" fails because its first character
        // would have to be a symbol.
        bool padPosition = i >= used - pad;
        if (padPosition ? text[i] != '=' : symbolValue(text[i]) < 0)
            return -1;
    }
    *groupsOut = groups;
    *padOut = pad;
    // Each group gives three bytes less the padding: "QQ==" has one group and pad 2, so 3 - 2 = 1
    // byte. An empty text gives 0, which is no error.
    return static_cast<long>(groups * 3 - pad);
}

void decodeGroups(const char* text, size_t groups, int pad, unsigned char* out)
{
    for (size_t g = 0; g < groups; ++g) {
        const char* in = text + g * 4;
        bool last = g + 1 == groups;
        int s[4];
        // Padding places count as zero bits. decodedSize must have accepted the text before, since
        // a -1 from symbolValue would go into the bytes unnoticed.
        for (int k = 0; k < 4; ++k)
            s[k] = (last && k >= 4 - pad) ? 0 : symbolValue(in[k]);
        unsigned char bytes[3] = {
            static_cast<unsigned char>((s[0] << 2) | (s[1] >> 4)),
            static_cast<unsigned char>(((s[1] & 15) << 4) | (s[2] >> 2)),
            static_cast<unsigned char>(((s[2] & 3) << 6) | s[3]),
        };
        // The last group writes only its real bytes, which keeps the output within decodedSize's
        // result. "QUI=" has the symbol values 16, 20, 8 and gives 65 and 66, "AB"; the third byte
        // is dropped.
        int n = last ? 3 - pad : 3;
        memcpy(out, bytes, n);
        out += n;
    }
}

// Called with g_registryMutex held, which also protects the flag.
bool ensureLibrary()
{
    if (g_initialised)
        return true;
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr) != 1)
        return false;
    // Exit handlers run in reverse order, so registering after OpenSSL's set-up destroys the
    // contexts before OpenSSL's own exit clean-up. The flag keeps the handler from being
    // registered twice.
    atexit(destroyRegistryAtExit);
    g_initialised = true;
    return true;
}

// Reads the first `length` bytes of `path` into `out`.
bool readKey(const char* path, unsigned char* out, size_t length)
{
    // The 'e' closes the descriptor on exec, so a started program does not inherit the open key
    // file.
    FILE* f = fopen(path, "rbe");
    if (!f) {
        int err = errno;
        orlax_log(3, "Can't read encryption key from '%s': %s (%d)", path, strerror(err), err);
        return false;
    }
    // Unbuffered, so no copy of the key is left in a stdio buffer.
    setvbuf(f, nullptr, _IONBF, 0);
    // Reaching the end of a file sets no errno; a key file that is too short is therefore logged
    // with error 0 rather than a stale code.
    errno = 0;
    size_t got = fread(out, 1, length, f);
    // Saved before fclose, which may change errno.
    int err = errno;
    fclose(f);
    if (got != length) {
        orlax_log(3, "Failed to read entire encryption key from '%s': %s (%d)", path, strerror(err), err);
        return false;
    }
    return true;
}

// Expects the mutex held and the spec not yet listed; cipher_register sees to both. The entry is
// linked in only once it is complete, so a failure leaves the registry as it was.
bool registerEntry(const char* spec, const char* keyFile)
{
    // Guarantees that the later copy of the spec with its NUL fits the entry's array.
    if (strlen(spec) > kMaxSpecLength) {
        orlax_log(3, "Unknown encryption cipher: '%s'", spec);
        return false;
    }
    const char* colon = strchr(spec, ':');
    // Padding by OpenSSL is used only when "PKCS" occurs after the first colon. Plain
    // "AES-128-CBC" has none and gets zero fill from cipher_encrypt_value.
    bool noPadding = !(colon && strstr(colon + 1, "PKCS"));
    if (!ensureLibrary())
        return false;

    // OpenSSL knows the cipher by the part before the colon only.
    std::string name(spec, colon ? static_cast<size_t>(colon - spec) : strlen(spec));
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
    if (!cipher) {
        orlax_log(3, "Unknown encryption cipher: '%s'", spec);
        return false;
    }
    int keyLength = EVP_CIPHER_key_length(cipher);
    int ivLength = EVP_CIPHER_iv_length(cipher);
    // Bounds the read into the local key buffer and the copy into the entry, which have the same
    // size.
    if (keyLength < 0 || static_cast<size_t>(keyLength) > kKeyReadBuffer) {
        orlax_log(2, "Not enough space supplied to read encryption key data from '%s'", keyFile);
        return false;
    }
    if (ivLength < 0 || ivLength > EVP_MAX_IV_LENGTH) {
        orlax_log(3, "Unknown encryption cipher: '%s'", spec);
        return false;
    }

    unsigned char key[kKeyReadBuffer];
    // The local key copy is wiped on every way out from here on, also when the read stopped
    // halfway.
    if (!readKey(keyFile, key, keyLength)) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    // Zeroed memory leaves both contexts null, which prepareContext takes as "not yet keyed".
    CipherEntry* e = static_cast<CipherEntry*>(calloc(1, sizeof(CipherEntry)));
    if (!e) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    e->cipher = cipher;
    e->noPadding = noPadding;
    e->keyLength = keyLength;
    e->ivLength = ivLength;
    memcpy(e->key, key, keyLength);
    OPENSSL_cleanse(key, sizeof key);
    e->refs = 1;
    memcpy(e->spec, spec, strlen(spec) + 1);
    e->next = g_registry;
    g_registry = e;
    return true;
}

// Sets up `*ctx` for one operation with the entry's current IV: keyed on
// first use, only given the new IV afterwards.
bool prepareContext(CipherEntry* e, EVP_CIPHER_CTX** ctx, int encrypt)
{
    if (!*ctx) {
        EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
        if (!fresh)
            return false;
        // Stored in the entry only after the key set-up succeeds, so a failed first use is tried
        // afresh next time.
        if (EVP_CipherInit_ex(fresh, e->cipher, nullptr, e->key, e->iv, encrypt) != 1) {
            EVP_CIPHER_CTX_free(fresh);
            return false;
        }
        *ctx = fresh;
    } else if (EVP_CipherInit_ex(*ctx, nullptr, nullptr, nullptr, e->iv, encrypt) != 1) {
        return false;
    }
    // OpenSSL pads by default. With padding off, the final step fails unless the input was a whole
    // number of blocks.
    return EVP_CIPHER_CTX_set_padding(*ctx, e->noPadding ? 0 : 1) == 1;
}

// Runs the entry's cipher over `in`; the result is NUL-terminated after
// `*outLength` bytes.  Null on any OpenSSL failure.
unsigned char* runCipher(CipherEntry* e, int encrypt, const unsigned char* in, size_t inLength,
                         size_t* outLength)
{
    // Each direction keeps its own context, as the key set-up is done for one direction.
    EVP_CIPHER_CTX** ctx = encrypt ? &e->encryptCtx : &e->decryptCtx;
    if (!prepareContext(e, ctx, encrypt))
        return nullptr;
    // An update may hand out up to one block more than it is fed.
    size_t capacity = inLength + EVP_CIPHER_block_size(e->cipher) + 1;
    unsigned char* out = static_cast<unsigned char*>(calloc(1, capacity));
    if (!out)
        return nullptr;
    int n = 0;
    int total = 0;
    // An empty input goes straight to the final step, which with padding on still produces one
    // block when encrypting.
    if (inLength > 0) {
        if (EVP_CipherUpdate(*ctx, out, &n, in, static_cast<int>(inLength)) != 1) {
            // When decrypting, the buffer may already hold part of the plain text, so it is wiped
            // and not just freed.
            wipeFree(out, capacity);
            return nullptr;
        }
        total = n;
    }
    // The final step appends after what the update wrote and also detects bad padding or an
    // incomplete block.
    if (EVP_CipherFinal_ex(*ctx, out + total, &n) != 1) {
        wipeFree(out, capacity);
        return nullptr;
    }
    total += n;
    out[total] = 0;
    *outLength = total;
    return out;
}

// Zero fill is the only structure a no-padding value carries: everything
// after the first zero byte must be zero, and only an empty text fills a
// whole block.  A wrong key or a damaged value rarely keeps that shape.
bool zeroFillIsSound(const unsigned char* out, size_t length, size_t blockSize)
{
    const unsigned char* zero = static_cast<const unsigned char*>(memchr(out, 0, length));
    if (!zero)
        return true;
    size_t start = zero - out;
    for (size_t i = start; i < length; ++i)
        if (out[i] != 0)
            return false;
    // With 16-byte blocks, a 5-byte text has 11 bytes of fill and passes; 32 bytes with the first
    // zero at 10 would have 22 and fail. A block of 16 zeros stands for the empty text.
    size_t fill = length - start;
    return fill < blockSize || (start == 0 && length == blockSize);
}

// Sets the entry's IV from its base64 text; false (errno set) when it does not
// decode or is shorter than the cipher's IV.
bool loadIv(CipherEntry* e, const char* ivText)
{
    size_t ivLength = 0;
    unsigned char* iv = base64_decode_alloc(ivText, &ivLength);
    if (!iv)
        return false;
    // A longer IV is accepted and only its first bytes are used; a shorter one would make the copy
    // below read past the buffer.
    if (ivLength < static_cast<size_t>(e->ivLength)) {
        free(iv);
        errno = EINVAL;
        return false;
    }
    memcpy(e->iv, iv, e->ivLength);
    free(iv);
    return true;
}

char* decryptWithEntry(CipherEntry* e, const char* ivField, const char* dataField)
{
    // An empty IV field leaves the entry's present IV in use.
    if (ivField && *ivField && !loadIv(e, ivField))
        return nullptr;
    size_t inLength = 0;
    unsigned char* in = base64_decode_alloc(dataField, &inLength);
    if (!in)
        return nullptr;
    if (inLength > kMaxCipherInput) {
        orlax_log(4, "Attempt to feed into symmetric cipher more %s data (%zu bytes) than it's designed to handle.",
                  "encrypted", inLength);
        free(in);
        errno = EINVAL;
        return nullptr;
    }
    size_t outLength = 0;
    unsigned char* out = runCipher(e, 0, in, inLength, &outLength);
    free(in);
    if (!out)
        return nullptr;
    // Must equal the size runCipher allocates, so that the wipe below covers the whole buffer.
    size_t capacity = inLength + EVP_CIPHER_block_size(e->cipher) + 1;
    char* result = nullptr;
    // No output at all counts as a failure. An empty text encrypted with zero fill does not end
    // here, as it decrypts to a full block of zeros.
    if (outLength == 0) {
        errno = EINVAL;
    } else if (e->noPadding && EVP_CIPHER_block_size(e->cipher) > 1 &&
               !zeroFillIsSound(out, outLength, EVP_CIPHER_block_size(e->cipher))) {
        errno = EBADMSG;
    } else {
        // Copying stops at the first zero byte, which is what removes the zero fill.
        result = strdup(reinterpret_cast<char*>(out));
    }
    wipeFree(out, capacity);
    return result;
}

} // namespace

bool crypt_is_encrypted(const char* value)
{
    // Looks at the prefix only; IV and data may still turn out malformed in cipher_decrypt_value.
    return value && strncmp(value, kDefaultCipherPrefix, strlen(kDefaultCipherPrefix)) == 0;
}

bool crypt_init_default(const char* keyFile)
{
    // A null `keyFile` selects the platform's secret key path.
    std::string path = keyFile ? std::string(keyFile) : platformPath(platform::kSecretKey);
    return cipher_register(kDefaultSpec, path.c_str());
}

char* crypt_decrypt(const char* value)
{
    if (!crypt_is_encrypted(value)) {
        errno = EINVAL;
        return nullptr;
    }
    return cipher_decrypt_value(value);
}

char* crypt_encrypt(const char* plain)
{
    // Names no IV, so each call draws a random one and the same text encrypts differently each
    // time.
    return cipher_encrypt_value(plain, "$AES-128-CBC");
}

bool crypt_release_default()
{
    return cipher_release(kDefaultSpec);
}

bool cipher_register(const char* spec, const char* keyFile)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!spec || !keyFile)
        return false;
    // A repeated registration only raises the count; its key file is not read, and the first key
    // stays in force. Each success needs its own cipher_release.
    if (CipherEntry* e = findEntry(spec)) {
        ++e->refs;
        return true;
    }
    if (registerEntry(spec, keyFile))
        return true;
    orlax_log(3, "Failed to initialize encryption cipher '%s' with key '%s'", spec, keyFile);
    return false;
}

bool cipher_release(const char* spec)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    CipherEntry* e = spec ? findEntry(spec) : nullptr;
    // False means that other users still hold the cipher; true means that no entry is left,
    // including when the spec was never registered, which is logged.
    if (e && e->refs > 1) {
        --e->refs;
        return false;
    }
    bool ok = false;
    if (e) {
        // Walks the links rather than the entries, so removing the head needs no special case.
        for (CipherEntry** p = &g_registry; *p; p = &(*p)->next) {
            if (*p == e) {
                *p = e->next;
                break;
            }
        }
        ok = destroyEntry(e);
    }
    if (!ok)
        orlax_log(6, "Failed to correctly destroy encryption cipher '%s'. A programming error?", spec ? spec : "");
    return true;
}

// Cuts the text in place and returns pointers into it, so `value` must be writable and outlive
// them. "$AES-128-CBC$SVY=$REFUQQ==" gives "AES-128-CBC", "SVY=" and "REFUQQ==". With only two
// '$', `iv` and `data` point to the same text. On -1 nothing has been changed.
int cipher_split_value(char* value, char** cipher, char** iv, char** data)
{
    if (!value || value[0] != '$')
        return -1;
    char* second = strchr(value + 1, '$');
    if (!second)
        return -1;
    char* last = strrchr(value, '$');
    *second = 0;
    *cipher = value + 1;
    if (last == second) {
        *iv = *data = second + 1;
    } else {
        *last = 0;
        *iv = second + 1;
        *data = last + 1;
    }
    return 0;
}

char* cipher_decrypt_value(const char* value)
{
    // Held to the end, since the entry's IV and context must not change between loading the IV and
    // the final step.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!value) {
        errno = EINVAL;
        return nullptr;
    }
    // Splitting writes NULs into the text, so it works on a copy.
    char* copy = strdup(value);
    if (!copy)
        return nullptr;
    char *cipher, *iv, *data;
    char* result = nullptr;
    if (cipher_split_value(copy, &cipher, &iv, &data) != 0) {
        errno = EINVAL;
    } else if (CipherEntry* e = findEntry(cipher)) {
        result = decryptWithEntry(e, iv, data);
    } else {
        errno = EINVAL;
    }
    free(copy);
    return result;
}

char* cipher_encrypt_value(const char* plain, const char* specValue)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!plain || !specValue || specValue[0] != '$') {
        errno = EINVAL;
        return nullptr;
    }
    std::string spec(specValue + 1);
    std::string ivText;
    bool ivGiven = false;
    // `specValue` is "$cipher" for a random IV or "$cipher$iv" to use a given one.
    size_t dollar = spec.find('$');
    if (dollar != std::string::npos) {
        ivText = spec.substr(dollar + 1);
        spec.erase(dollar);
        ivGiven = true;
    }
    CipherEntry* e = findEntry(spec.c_str());
    if (!e) {
        errno = EINVAL;
        return nullptr;
    }
    size_t plainLength = strlen(plain);
    if (plainLength > kMaxCipherInput) {
        orlax_log(4, "Attempt to feed into symmetric cipher more %s data (%zu bytes) than it's designed to handle.",
                  "plain", plainLength);
        errno = EINVAL;
        return nullptr;
    }
    if (ivGiven) {
        if (!loadIv(e, ivText.c_str()))
            return nullptr;
    } else if (RAND_bytes(e->iv, e->ivLength) != 1) {
        return nullptr;
    }

    size_t block = EVP_CIPHER_block_size(e->cipher);
    size_t inLength = plainLength;
    // Rounds up to whole blocks: with 16-byte blocks, 20 characters become 32 and 16 stay 16. An
    // empty text takes one full block, the single case of a whole block of fill that
    // zeroFillIsSound accepts.
    if (e->noPadding && block > 1)
        inLength = plainLength == 0 ? block : (plainLength + block - 1) / block * block;
    // calloc supplies the zero fill after the text; the extra byte keeps the size above zero for
    // an empty text.
    unsigned char* in = static_cast<unsigned char*>(calloc(1, inLength + 1));
    if (!in)
        return nullptr;
    memcpy(in, plain, plainLength);
    size_t outLength = 0;
    unsigned char* out = runCipher(e, 1, in, inLength, &outLength);
    wipeFree(in, inLength + 1);
    if (!out)
        return nullptr;
    char* data = base64_encode_alloc(out, outLength);
    free(out);
    // A given IV is written back exactly as passed; a random one is encoded from the entry before
    // another call can replace it.
    char* ivB64 = ivGiven ? strdup(ivText.c_str()) : base64_encode_alloc(e->iv, e->ivLength);
    char* result = nullptr;
    if (data && ivB64) {
        // The 4 covers three '$' and the terminating NUL.
        size_t size = spec.size() + strlen(ivB64) + strlen(data) + 4;
        result = static_cast<char*>(malloc(size));
        if (result)
            snprintf(result, size, "$%s$%s$%s", spec.c_str(), ivB64, data);
    }
    free(data);
    free(ivB64);
    return result;
}

char* base64_encode_alloc(const unsigned char* data, size_t length)
{
    // Keeps the size computed below from wrapping around and yielding a buffer that is too small.
    if (length > (SIZE_MAX - 1) / 4 * 3 - 2)
        return nullptr;
    // Each started group of three bytes takes four characters, plus the NUL: 4 bytes need 6 / 3 *
    // 4 + 1 = 9.
    char* out = static_cast<char*>(malloc((length + 2) / 3 * 4 + 1));
    if (!out)
        return nullptr;
    char* p = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One or two bytes remain. One gives two symbols and "==", so the byte 65 becomes "QQ=="; two
    // give three symbols and a single '='.
    if (i < length) {
        unsigned v = data[i] << 16;
        if (i + 1 < length)
            v |= data[i + 1] << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = 0;
    return out;
}

char* base64_encode_str(const char* text)
{
    if (!text)
        return nullptr;
    // Encodes up to the first NUL, which is not part of the output.
    return base64_encode_alloc(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

unsigned char* base64_decode_alloc(const char* text, size_t* length)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    size_t groups = 0;
    int pad = 0;
    long size = decodedSize(text, strlen(text), &groups, &pad);
    if (size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The extra zero byte terminates the result and gives an empty text a real buffer, so null
    // always means failure.
    unsigned char* out = static_cast<unsigned char*>(calloc(1, size + 1));
    if (!out)
        return nullptr;
    decodeGroups(text, groups, pad, out);
    if (length)
        *length = size;
    return out;
}

unsigned char* base64_decode_str(const char* text)
{
    // The length is dropped, so the caller can find the end only by the NUL; data with zero bytes
    // needs base64_decode_alloc.
    return base64_decode_alloc(text, nullptr);
}

long base64_decode_into(const char* text, unsigned char* out, size_t capacity)
{
    if (!text || !out) {
        errno = EINVAL;
        return -1;
    }
    size_t groups = 0;
    int pad = 0;
    long size = decodedSize(text, strlen(text), &groups, &pad);
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    // Checked before decoding, so `out` is untouched on every failure. Unlike the allocating form,
    // no NUL is added, and a buffer of exactly `size` bytes is enough.
    if (static_cast<size_t>(size) > capacity) {
        errno = ENOSPC;
        return -1;
    }
    decodeGroups(text, groups, pad, out);
    return size;
}

} // namespace orlax
