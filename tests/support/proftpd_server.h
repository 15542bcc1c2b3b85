// proftpd on 127.0.0.1, the second production-grade FTP server of the tests:
// its own port, root and throwaway system user, its own configuration and
// account file, run in the foreground as root.  The Debian packages are
// unpacked, not installed (they conflict with vsftpd's), by scripts/setup.sh
// into kProftpdDir.
#pragma once

#include "tests/support/ftp_server.h"

#include <string>
#include <vector>

namespace xrbtest {

extern const char kProftpdDir[];

struct ProftpdOptions {
    // Explicit TLS, required for the login and every data connection.
    bool tls = false;
    // proftpd's TLSProtocol when tls is set ("TLSv1.3": nothing older).
    std::string tlsProtocol = "TLSv1.2 TLSv1.3";
    // MaxClientsPerHost (0: no limit).
    int maxClientsPerHost = 0;
};

class ProftpdServer : public SystemFtpServer {
public:
    // Whether proftpd can be run here (unpacked, and we are root); when not,
    // why not, for a test's skip message.
    static bool available(std::string* why = nullptr);
    explicit ProftpdServer(const ProftpdOptions& options = ProftpdOptions());

    std::string log() const override;
    // Commands received so far, in order, each as "<command> <argument> ->
    // <answer code>" ("PASS (hidden) -> 230" for the password).
    std::vector<std::string> commands() const;

private:
    ProftpdOptions options_;
};

} // namespace xrbtest
