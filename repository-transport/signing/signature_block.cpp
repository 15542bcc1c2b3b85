/*
 * Turns a finished archive digest and a PEM key pair into the XML signature text that closes a
 * dump. The digest is encoded, then signed with the private key, then the public key's numbers are
 * printed as hexadecimal and encoded; the four results are set between fixed text segments. Keys
 * and OpenSSL objects are held by owning pointers, so a throw at any step releases them. The key
 * readers report failure as null, which the composing functions turn into SignError.
 */
#include "repository-transport/signing/signature_block.h"

#include "commons/exceptions.h"
#include "commons/syslib/cipher.h"

#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <vector>

namespace orlax {

namespace {

// Counts characters without the line feed. A 128-byte signature encodes to 172 characters, split
// 71 + 71 + 30, so it takes 174 with its two line feeds.
const size_t kBase64LineLength = 71;

#define XRB_DSIG "http://www.w3.org/2000/09/xmldsig#"
#define XRB_C14N "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"

// The segments end and begin right at the tags around a value, so no white space is added to it.
// Their bytes are part of the layout a verifier relies on.
const char kSegment1[] = "<Signature xmlns=\"" XRB_DSIG "\">\n"
                         "<SignedInfo>\n"
                         "<CanonicalizationMethod Algorithm=\"" XRB_C14N "\"/>\n"
                         "<SignatureMethod Algorithm=\"" XRB_DSIG "rsa-sha1\"/>\n"
                         "<Reference>\n"
                         "<Transforms>\n"
                         "<Transform Algorithm=\"" XRB_DSIG "enveloped-signature\"/>\n"
                         "</Transforms>\n"
                         "<DigestMethod Algorithm=\"" XRB_DSIG "sha1\"/>\n"
                         "<DigestValue>";
const char kSegment2[] = "</DigestValue>\n"
                         "</Reference>\n"
                         "</SignedInfo>\n"
                         "<SignatureValue>";
const char kSegment3[] = "</SignatureValue>\n"
                         "<KeyInfo><KeyName>orxbackup.pem</KeyName>\n"
                         "<RSAKeyValue>\n"
                         "<Modulus>";
const char kSegment4[] = "</Modulus>\n"
                         "<Exponent>";
const char kSegment5[] = "</Exponent>\n"
                         "</RSAKeyValue>\n"
                         "</KeyInfo>\n"
                         "</Signature>";

#undef XRB_DSIG
#undef XRB_C14N

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
typedef std::unique_ptr<BIO, BioDeleter> BioPtr;

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
typedef std::unique_ptr<BIGNUM, BignumDeleter> BignumPtr;

struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A read-only memory BIO over the PEM text itself: no copy of a key text is
// made, so none is left behind in freed memory.
BioPtr pemBio(const std::string& pem)
{
    return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Keys are handed out by the signing tool in the clear.  A key that asks for
// a pass phrase is refused here: OpenSSL's default would prompt on the
// terminal and hold the panel's call until someone answers.
int refusePassPhrase(char*, int, int, void*) { return -1; }

// Takes ownership of the key at once: one of another type is freed by the reset, and null passes
// through as null.
RsaKey onlyRsa(EVP_PKEY* key)
{
    RsaKey result(key);
    if (result && !EVP_PKEY_is_a(result.get(), "RSA"))
        result.reset();
    return result;
}

} // namespace

const char* SignError(bool name) { return name ? "SignError" : "%1%"; }

void RsaKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string encodeBase64(const void* data, int length)
{
    // A zero or negative length gives empty text, and the cast to size_t below never sees a
    // negative number.
    if (length <= 0)
        return std::string();
    char* plain = base64_encode_alloc(static_cast<const unsigned char*>(data), static_cast<size_t>(length));
    if (!plain)
        throw std::bad_alloc();
    const std::string text(plain);
    std::free(plain);
    std::string result;
    result.reserve(text.size() + text.size() / kBase64LineLength);
    for (size_t start = 0; start < text.size(); start += kBase64LineLength) {
        const std::string line = text.substr(start, kBase64LineLength);
        result += line;
        // Only a full line gets a line feed, even when it is the last: 213 bytes encode to 284
        // characters, exactly four lines, and the result ends with one.
        if (line.size() == kBase64LineLength)
            result += '\n';
    }
    return result;
}

RsaKey readRsaPrivateKey(const std::string& pem)
{
    BioPtr bio = pemBio(pem);
    if (!bio)
        return RsaKey();
    RsaKey key = onlyRsa(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
    // Clears what the failed parse queued; otherwise a later getOpenSslErrors would report it as
    // the cause of some other failure.
    if (!key)
        ERR_clear_error();
    return key;
}

RsaKey readRsaPublicKey(const std::string& pem)
{
    EVP_PKEY* found = nullptr;
    {
        // PKCS#1 "RSA PUBLIC KEY".
        BioPtr bio = pemBio(pem);
        // The decoder keeps the address of found and stores the key there, so the variable is
        // declared outside this block and outlives the context. The "type-specific" structure
        // selects the PKCS#1 form.
        OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&found, "PEM", "type-specific", "RSA",
                                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
        if (bio && decoder && OSSL_DECODER_from_bio(decoder, bio.get()) != 1) {
            // Drops whatever a failed decode may have left, so that the second format is tried
            // from null; EVP_PKEY_free accepts null.
            EVP_PKEY_free(found);
            found = nullptr;
        }
        OSSL_DECODER_CTX_free(decoder);
    }
    RsaKey key = onlyRsa(found);
    if (key)
        return key;
    // The first format's errors are expected for a SubjectPublicKeyInfo key and must not stay
    // queued. The text is then read through a new BIO, as the first one has already been consumed.
    ERR_clear_error();
    // SubjectPublicKeyInfo "PUBLIC KEY".
    BioPtr bio = pemBio(pem);
    if (bio)
        key = onlyRsa(PEM_read_bio_PUBKEY(bio.get(), nullptr, refusePassPhrase, nullptr));
    if (!key)
        ERR_clear_error();
    return key;
}

std::string extractPartOfPublicKey(const BIGNUM* number)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw XRB_EXC(SignError) % "Cannot extract modulus from public key";
    BN_print(bio.get(), number);
    char* printed = nullptr;
    // The pointer refers to memory inside the BIO and is not zero-terminated, so the length goes
    // with it and the encoding is done before the BIO is released. For 65537 the text is "10001",
    // five characters.
    const long length = BIO_get_mem_data(bio.get(), &printed);
    if (length <= 0 || !printed)
        throw XRB_EXC(SignError) % "Cannot extract modulus from public key";
    return encodeBase64(printed, static_cast<int>(length));
}

std::string countSignature(const Digest& digest, const std::string& privateKeyPem)
{
    RsaKey key = readRsaPrivateKey(privateKeyPem);
    if (!key)
        throw XRB_EXC(SignError) % "Can't initialize RSA private key";
    // The largest signature the key can make, which for RSA is the modulus length: 128 bytes for
    // 1024 bits.
    const int size = EVP_PKEY_get_size(key.get());
    if (size <= 0)
        throw XRB_EXC(SignError) % "Can't initialize signature";
    std::vector<unsigned char> signature(static_cast<size_t>(size));
    // Reading the value finishes the digest, so the whole archive must have been fed by now; a
    // later update raises an error.
    const unsigned char* value = digest.getValue();
    // RSASSA-PKCS1-v1_5 over SHA-1: OpenSSL wraps the digest in its
    // DigestInfo and pads it.
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which is
    // what gets encoded.
    size_t length = signature.size();
    // The order is required: the context must be initialised for signing before padding and digest
    // type can be set, and both must be set before signing. The first failure stops the chain.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(context.get(), signature.data(), &length, value, digest.size()) != 1)
        throw XRB_EXC(SignError) % ("Can't sign dump. " + getOpenSslErrors());
    return encodeBase64(signature.data(), static_cast<int>(length));
}

void composePublickey(const std::string& publicKeyPem, std::string& modulus, std::string& exponent)
{
    RsaKey key = readRsaPublicKey(publicKeyPem);
    if (!key)
        throw XRB_EXC(SignError) % "Cannot read public key";
    BIGNUM* n = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 || !n) {
        ERR_clear_error();
        throw XRB_EXC(SignError) % "Cannot read modulus from public key";
    }
    // Held before the exponent is read, so a failure there still frees the modulus.
    BignumPtr heldN(n);
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1 || !e) {
        ERR_clear_error();
        throw XRB_EXC(SignError) % "Cannot read exponent from public key";
    }
    BignumPtr heldE(e);
    std::string modulusText = extractPartOfPublicKey(n);
    std::string exponentText = extractPartOfPublicKey(e);
    // Both texts exist before either output is touched, and swapping does not throw, so a failure
    // leaves the caller's strings as they were.
    modulus.swap(modulusText);
    exponent.swap(exponentText);
}

std::string composeSignatureText(const Digest& digest, const std::string& privateKeyPem,
                                 const std::string& publicKeyPem)
{
    // Encodes the 20 digest bytes to 28 characters, which fit on one line. The same cached bytes
    // are signed next, so both values describe one digest.
    const std::string digestText = encodeBase64(digest.getValue(), static_cast<int>(digest.size()));
    const std::string signatureText = countSignature(digest, privateKeyPem);
    std::string modulus;
    std::string exponent;
    composePublickey(publicKeyPem, modulus, exponent);
    return kSegment1 + digestText + kSegment2 + signatureText + kSegment3 + modulus + kSegment4 + exponent +
           kSegment5;
}

} // namespace orlax
