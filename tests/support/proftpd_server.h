// proftpd on 127.0.0.1, the second production-grade FTP server of the tests:
// its own port, root and throwaway system user, its own configuration and
// account file, run in the foreground as root.  The Debian packages are
// unpacked, not installed (they conflict with vsftpd's), by scripts/setup.sh
// into kProftpdDir.
#pragma once

#include "tests/support/scratch_dir.h"
#include "tests/support/throwaway_user.h"

#include <string>
#include <sys/types.h>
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

class ProftpdServer {
public:
    // Whether proftpd can be run here (unpacked, and we are root); when not,
    // why not, for a test's skip message.
    static bool available(std::string* why = nullptr);
    explicit ProftpdServer(const ProftpdOptions& options = ProftpdOptions());
    ~ProftpdServer();
    ProftpdServer(const ProftpdServer&) = delete;
    ProftpdServer& operator=(const ProftpdServer&) = delete;

    int port() const { return port_; }
    // The directory the test user sees as "/".
    const std::string& root() const { return root_.path(); }
    const std::string& user() const { return account_.name(); }
    const std::string& password() const { return password_; }
    // "ftp://127.0.0.1:<port>" ("ftps://" with TLS), then "/" + path when given.
    std::string url(const std::string& path = "") const;
    // The server's own log (for a failing test's message).
    std::string log() const;
    // Commands received so far, in order, each as "<command> <argument> ->
    // <answer code>" ("PASS (hidden) -> 230" for the password).
    std::vector<std::string> commands() const;

private:
    ProftpdOptions options_;
    ScratchDir root_;
    ScratchDir meta_;
    ThrowawayUser account_;
    std::string password_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace xrbtest
