// The signature block that ends every exported packed dump, and the key and
// base64 helpers it is built from.
//
// Layout (what a verifier relies on).  The block is appended directly after
// the last archive byte, inside the last volume: no byte between the archive
// and the block, nothing after the block.  It is ASCII text of exactly these
// 20 lines, each ended by "\n" except the last (the block never begins or
// ends with a line feed):
//
//   <Signature xmlns="http://www.w3.org/2000/09/xmldsig#">
//   <SignedInfo>
//   <CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
//   <SignatureMethod Algorithm="http://www.w3.org/2000/09/xmldsig#rsa-sha1"/>
//   <Reference>
//   <Transforms>
//   <Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
//   </Transforms>
//   <DigestMethod Algorithm="http://www.w3.org/2000/09/xmldsig#sha1"/>
//   <DigestValue>D</DigestValue>
//   </Reference>
//   </SignedInfo>
//   <SignatureValue>S</SignatureValue>
//   <KeyInfo><KeyName>orxbackup.pem</KeyName>
//   <RSAKeyValue>
//   <Modulus>M</Modulus>
//   <Exponent>E</Exponent>
//   </RSAKeyValue>
//   </KeyInfo>
//   </Signature>
//
// D, S, M and E are base64 (RFC 4648 alphabet, "=" padding) wrapped by
// encodeBase64's rule: a "\n" after every 71 characters, so a value may span
// lines and ends with "\n" exactly when its length is a multiple of 71.
// Strip the line feeds before decoding.
//   D: the 20-byte SHA-1 of every archive byte before the block, all volumes
//      in order (the block itself is not hashed).
//   S: RSASSA-PKCS1-v1_5 with SHA-1 over those same archive bytes (the RSA
//      signature of D's bytes), as many bytes as the modulus.
//   M, E: base64 of the ASCII upper-case hexadecimal text of the public
//      modulus and exponent (BN_print form: no leading zeros, no prefix), not
//      of their binary bytes; E is "MTAwMDE=" for 65537.
// The fixed text is 638 bytes; with a 1024-bit key the block is 1196 bytes.
// A verifier finds the block as the last occurrence of its first line in the
// last volume; the archive is everything before it.
#pragma once

#include "repository-transport/signing/digest.h"

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bignum_st BIGNUM;

namespace orlax {

struct RsaKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
// An RSA key, freed when released.
typedef std::unique_ptr<EVP_PKEY, RsaKeyDeleter> RsaKey;

// Base64 of the bytes with a line feed after every 71 characters; "" for none.
std::string encodeBase64(const void* data, int length);

// An RSA private key from its PEM text (PKCS#1 or PKCS#8), or null.  A key
// protected by a pass phrase is refused, never prompted for.
RsaKey readRsaPrivateKey(const std::string& pem);
// An RSA public key from its PEM text, PKCS#1 RSAPublicKey or
// SubjectPublicKeyInfo, or null.
RsaKey readRsaPublicKey(const std::string& pem);

// encodeBase64 of the number's hexadecimal text.  SignError when it cannot be
// printed.
std::string extractPartOfPublicKey(const BIGNUM* number);
// encodeBase64 of the RSA signature of the digest.  SignError for a key that
// cannot be read or a failed signature; no key material is in its message.
std::string countSignature(const Digest& digest, const std::string& privateKeyPem);
// The modulus and exponent texts of the public key.  SignError when the key
// or one of its numbers cannot be read.
void composePublickey(const std::string& publicKeyPem, std::string& modulus, std::string& exponent);
// The whole block (see the top of this file) for the finished digest.
std::string composeSignatureText(const Digest& digest, const std::string& privateKeyPem,
                                 const std::string& publicKeyPem);

// "%1%"
const char* SignError(bool name);

} // namespace orlax
