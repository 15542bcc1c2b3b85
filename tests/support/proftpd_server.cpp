#include "tests/support/proftpd_server.h"

#include "tests/support/ftp_server.h"
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace xrbtest {

const char kProftpdDir[] = "/opt/xrb-test/proftpd";

namespace {

std::string binary() { return std::string(kProftpdDir) + "/usr/sbin/proftpd"; }

// A SHA-512 crypt hash of the password, made by openssl from its standard
// input so the password shows on no command line.
std::string cryptHash(const std::string& password, const std::string& scratch)
{
    const std::string out = scratch + "/hash";
    FILE* in = popen(("/usr/bin/openssl passwd -6 -stdin >'" + out + "' 2>/dev/null").c_str(), "w");
    if (!in)
        throw std::runtime_error("proftpd user: cannot run openssl passwd");
    fprintf(in, "%s\n", password.c_str());
    if (pclose(in) != 0)
        throw std::runtime_error("proftpd user: openssl passwd failed");
    std::string hash = readFile(out);
    unlink(out.c_str());
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    return hash;
}

// Whether a TCP socket listens on 127.0.0.1:port, from the kernel's table
// (connecting to find out would be a client of the server).
bool listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

} // namespace

bool ProftpdServer::available(std::string* why)
{
    return unpackedAvailable("proftpd", kProftpdDir, binary(), why);
}

ProftpdServer::ProftpdServer(const ProftpdOptions& options)
    : SystemFtpServer("proftpd", options.tls, std::string(), ThrowawayUserOptions()), options_(options)
{
    const group* gr = getgrgid(account_.gid());
    if (!gr)
        throw std::runtime_error("proftpd user: no group");
    const std::string groupName = gr->gr_name;

    // proftpd's own accounts, so that neither PAM nor the system's password
    // file has a say in the login.
    std::ofstream(meta_ / "ftpd.passwd") << account_.name() << ":" << cryptHash(password_, meta_.path()) << ":"
                                         << account_.uid() << ":" << account_.gid() << "::" << root_.path()
                                         << ":/bin/sh\n";
    std::ofstream(meta_ / "ftpd.group") << groupName << ":x:" << account_.gid() << ":" << account_.name() << "\n";
    chmod((meta_ / "ftpd.passwd").c_str(), 0600);

    const std::string confPath = meta_ / "proftpd.conf";
    const std::string errPath = meta_ / "stderr.log";
    // Ready once its socket listens: a probing connection would take the
    // only place of a server that allows one client.
    const ServerStart start = startOnFreePorts(
        [&](int passive) {
            std::ostringstream conf;
            conf << "ServerType standalone\nServerName \"xrb test\"\nServerIdent off\nDefaultServer on\n"
                 << "DefaultAddress 127.0.0.1\nSocketBindTight on\nPort " << port_ << "\n"
                 << "PassivePorts " << passive << " " << std::min(passive + 63, 65535) << "\n"
                 << "User " << account_.name() << "\nGroup " << groupName << "\nUmask 022\n"
                 << "MaxInstances 100\nAllowOverwrite on\nAllowStoreRestart on\n"
                 << "UseReverseDNS off\nWtmpLog off\nTransferLog none\nDelayEngine off\nControlsEngine off\n"
                 << "LangEngine off\nAuthPAM off\nRequireValidShell off\n"
                 << "AuthOrder mod_auth_file.c\nAuthUserFile " << (meta_ / "ftpd.passwd") << "\nAuthGroupFile "
                 << (meta_ / "ftpd.group") << "\nDefaultRoot ~\n"
                 << "PidFile " << (meta_ / "proftpd.pid") << "\nScoreboardFile " << (meta_ / "proftpd.scoreboard") << "\n"
                 << "SystemLog " << (meta_ / "proftpd.log") << "\n"
                 // Every command with its answer, the password hidden by proftpd.
                 << "LogFormat commands \"%m %J -> %s\"\nExtendedLog " << (meta_ / "commands.log") << " ALL commands\n";
            if (options_.maxClientsPerHost > 0)
                conf << "MaxClientsPerHost " << options_.maxClientsPerHost << "\n";
            if (options_.tls) {
                const TestCertificates& certs = testCertificates();
                conf << "ModulePath " << kProftpdDir << "/usr/lib/proftpd\nLoadModule mod_tls.c\n"
                     << "TLSEngine on\nTLSRequired on\nTLSProtocol " << options_.tlsProtocol << "\n"
                     // The test CA's certificates carry EC keys.
                     << "TLSECCertificateFile " << certs.serverCert << "\nTLSECCertificateKeyFile " << certs.serverKey
                     << "\nTLSVerifyClient off\n"
                     << "TLSLog " << (meta_ / "tls.log") << "\n";
            }
            std::ofstream(confPath) << conf.str();
            spawn({binary(), "-n", "-c", confPath}, errPath);
        },
        [this] { return listening(port_); });
    if (start != ServerStart::Ready)
        throw std::runtime_error(std::string(start == ServerStart::Exited ? "proftpd exited at start: "
                                                                          : "proftpd did not start: ") +
                                 readFile(errPath) + log());
}

std::string ProftpdServer::log() const { return readFile(meta_ / "proftpd.log"); }

std::vector<std::string> ProftpdServer::commands() const { return linesOf(meta_ / "commands.log"); }

} // namespace xrbtest
