/*
 * Makes a small certificate authority with the openssl command line, once per process, and shares
 * its files with every caller. The set holds a CA, a server certificate signed by it, and a
 * self-signed one outside it. installTestCa() then puts the CA certificate into the current
 * sandbox's trust bundle, so XRB_SYSROOT must be set before it is called.
 */
#include "tests/support/test_ca.h"

#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace xrbtest {

namespace {

void run(const std::string& command)
{
    // The tool's output is discarded, so the exception carries the command for rerunning by hand.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test CA: command failed: " + command);
}

// Owns the directory that the paths in files point into, so those paths last as long as the store.
struct CertificateStore {
    ScratchDir scratch;
    TestCertificates files;

    CertificateStore()
    {
        const std::string& dir = scratch.path();
        const std::string d = "'" + dir + "'";
        // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 3 -subj '/CN=xrb test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        // The extensions are passed at signing through -extfile; the request made below does not
        // carry them.
        std::ofstream(dir + "/server.ext") << "basicConstraints=CA:FALSE\n"
                                              "keyUsage=digitalSignature,keyEncipherment\n"
                                              "extendedKeyUsage=serverAuth\n"
                                              "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 3 -extfile " + d + "/server.ext");
        // It names the same address as the server certificate, so a client that checks both has
        // only the unknown issuer to object to.
        run("openssl req -x509 " + ec + " -keyout " + d + "/untrusted.key -out " + d +
            "/untrusted.pem -days 3 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
        files.caCert = dir + "/ca.pem";
        files.serverCert = dir + "/server.pem";
        files.serverKey = dir + "/server.key";
        files.untrustedCert = dir + "/untrusted.pem";
        files.untrustedKey = dir + "/untrusted.key";
    }
};

} // namespace

const TestCertificates& testCertificates()
{
    static std::unique_ptr<CertificateStore> store;
    static std::once_flag once;
    // If the constructor throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { store.reset(new CertificateStore()); });
    return store->files;
}

void installTestCa()
{
    const char* sysroot = std::getenv("XRB_SYSROOT");
    if (!sysroot || !*sysroot)
        throw std::runtime_error("installTestCa: XRB_SYSROOT is not set");
    const std::string dir = std::string(sysroot) + "/etc/ssl/certs";
    boost::filesystem::create_directories(dir);
    // Overwriting lets a test call this again in the same tree.
    boost::filesystem::copy_file(testCertificates().caCert, dir + "/ca-certificates.crt",
                                 boost::filesystem::copy_option::overwrite_if_exists);
}

} // namespace xrbtest
