/*
 * Computes SHA-1 incrementally through OpenSSL's EVP interface: construction opens a context,
 * updates feed it, and the first read finishes it and caches the bytes. That cache doubles as the
 * finished flag, so all feeding must end before the value is read through any copy. Failures carry
 * the text drained from the OpenSSL error queue.
 */
#include "repository-transport/signing/digest.h"

#include "commons/exceptions.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace orlax {

const char* DigestCalculationError(bool name) { return name ? "DigestCalculationError" : "%1%: %2%"; }

std::string getOpenSslErrors()
{
    ERR_load_crypto_strings();
    std::string text;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += buffer;
        text += '\n';
    }
    return text;
}

Digest::State::~State() { EVP_MD_CTX_free(context); }

Digest::Digest() : state_(new State)
{
    state_->context = EVP_MD_CTX_new();
    if (!state_->context)
        throw XRB_EXC(DigestCalculationError) % "Cannot create digest context" % getOpenSslErrors();
    if (EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1)
        throw XRB_EXC(DigestCalculationError) % "Cannot set up digest type" % getOpenSslErrors();
}

void Digest::update(const void* data, size_t length)
{
    // A finished digest takes no more bytes: they would silently be left out.
    if (!state_->value.empty() || EVP_DigestUpdate(state_->context, data, length) != 1)
        throw XRB_EXC(DigestCalculationError) % "Cannot update digest" % getOpenSslErrors();
}

const unsigned char* Digest::getValue() const
{
    if (state_->value.empty()) {
        std::vector<unsigned char> value(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(state_->context, value.data(), &length) != 1)
            throw XRB_EXC(DigestCalculationError) % "Cannot retrieve digest value" % getOpenSslErrors();
        // The buffer starts at EVP_MAX_MD_SIZE and shrinks to the 20 bytes SHA-1 wrote; it is
        // swapped in only after success, so a failed finish leaves the cache empty.
        value.resize(length);
        state_->value.swap(value);
    }
    return state_->value.data();
}

size_t Digest::size() const { return static_cast<size_t>(EVP_MD_CTX_get_size(state_->context)); }

} // namespace orlax
