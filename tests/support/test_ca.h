// A throwaway certificate authority and server certificates for FTPS tests,
// made with openssl when first asked for in a process and removed at exit.
#pragma once

#include <string>

namespace xrbtest {

struct TestCertificates {
    std::string caCert;         // the test CA (PEM)
    std::string serverCert;     // signed by the CA; subjectAltName IP:127.0.0.1, DNS:localhost
    std::string serverKey;
    std::string untrustedCert;  // self-signed for 127.0.0.1, unknown to every trust store
    std::string untrustedKey;
};

const TestCertificates& testCertificates();

// Writes the test CA as the trust store of the current XRB_SYSROOT
// ($XRB_SYSROOT/etc/ssl/certs/ca-certificates.crt); XRB_SYSROOT must be set.
void installTestCa();

} // namespace xrbtest
