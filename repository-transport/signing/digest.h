// The running SHA-1 digest of an exported archive.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace orlax {

// Fed chunk by chunk while the archive streams out; update() hashes the
// caller's block in place, so feeding large blocks (64 KiB and more) is the
// fast path.  Copies share one context.
class Digest {
public:
    // Raises DigestCalculationError when no SHA-1 context can be made.
    Digest();

    // Raises DigestCalculationError once the digest is finished.
    void update(const void* data, size_t length);
    // The finished digest of size() bytes.  The first call finishes the
    // context; later calls return the same bytes.
    const unsigned char* getValue() const;
    // 20 for SHA-1.
    size_t size() const;

private:
    // Shared by copies, so that every copy sees the one finished value.
    struct State {
        ~State();
        EVP_MD_CTX* context = nullptr;
        std::vector<unsigned char> value; // empty until finished
    };
    boost::shared_ptr<State> state_;
};

// "%1%: %2%" (what failed, the pending OpenSSL errors)
const char* DigestCalculationError(bool name);

// The pending OpenSSL errors, one per line each ending in a line feed; empties
// the error queue.  "" when there are none.
std::string getOpenSslErrors();

} // namespace orlax
