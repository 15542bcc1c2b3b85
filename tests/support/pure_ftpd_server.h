// pure-ftpd on 127.0.0.1, a further production-grade FTP server of the
// tests: its own port and throwaway system user, chrooted into its own root,
// run in the foreground as root with its stock TLS settings.  The Debian
// package is unpacked, not installed (it conflicts with vsftpd's), by
// scripts/setup.sh into kPureFtpdDir.
#pragma once

#include "tests/support/ftp_server.h"

#include <string>

namespace xrbtest {

extern const char kPureFtpdDir[];

class PureFtpdServer : public SystemFtpServer {
public:
    // Whether pure-ftpd can be run here (unpacked, and we are root); when
    // not, why not, for a test's skip message.
    static bool available(std::string* why = nullptr);
    // With tls, explicit TLS is required for the login and the data.
    explicit PureFtpdServer(bool tls);

    // What the server printed (for a failing test's message).
    std::string log() const override;
};

} // namespace xrbtest
