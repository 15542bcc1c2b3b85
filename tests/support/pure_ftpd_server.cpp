/*
 * Starts an unpacked pure-ftpd as a child process and hands tests a login over it. The account,
 * directories and port come from the base class; the constructor first ties the account to the
 * server's root and gives it a password, then lets startOnFreePorts call its two callbacks, one to
 * spawn the server and one to probe the control port. What the server prints goes to stderr.log
 * under meta_, which log() reads back.
 */
#include "tests/support/pure_ftpd_server.h"

#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace xrbtest {

const char kPureFtpdDir[] = "/opt/xrb-test/pure-ftpd";

namespace {

std::string binary() { return std::string(kPureFtpdDir) + "/usr/sbin/pure-ftpd"; }

// The account logs in to its home, which is the server's root: the account
// is made before the root exists.
void moveHome(const std::string& user, const std::string& home)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("pure-ftpd user: fork failed");
    // The child silences usermod and becomes it. If the exec fails, _exit(127) ends the child
    // without running the parent's exit handlers, and the parent sees a failed usermod.
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/usr/sbin/usermod", "usermod", "-d", home.c_str(), user.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so a usermod killed by a signal is
    // caught by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("pure-ftpd user: usermod failed");
}

// A shell the server accepts for a login.
ThrowawayUserOptions pureFtpdAccount()
{
    ThrowawayUserOptions options;
    options.shell = "/bin/sh";
    return options;
}

} // namespace

bool PureFtpdServer::available(std::string* why)
{
    return unpackedAvailable("pure-ftpd", kPureFtpdDir, binary(), why);
}

PureFtpdServer::PureFtpdServer(bool tls) : SystemFtpServer("pure-ftpd", tls, std::string(), pureFtpdAccount())
{
    // The base constructor has finished by now, so both the account and the root directory exist.
    moveHome(account_.name(), root_.path());
    if (!account_.setPassword(password_))
        throw std::runtime_error("pure-ftpd user: chpasswd failed");

    const ServerStart start = startOnFreePorts(
        [&](int passive) {
            // The arguments are built anew on each call, since port_ is read at that moment. The
            // passive range holds 64 ports, cut off at the highest valid one: 40000 gives
            // 40000:40063, 65500 gives 65500:65535.
            std::vector<std::string> args{binary(),
                                          "--bind", "127.0.0.1," + std::to_string(port_),
                                          "--passiveportrange", std::to_string(passive) + ":" +
                                                                    std::to_string(std::min(passive + 63, 65535)),
                                          "--login", "unix",
                                          "--noanonymous",
                                          "--chrooteveryone",
                                          "--minuid", "1",
                                          "--dontresolve"};
            if (tls_) {
                // Its key and certificate in one file, as the server reads it.
                const TestCertificates& certs = testCertificates();
                const std::string pem = meta_ / "pure-ftpd.pem";
                // The temporary stream closes at the end of this statement, so the file is
                // complete before the server is spawned.
                std::ofstream(pem) << readFile(certs.serverKey) << readFile(certs.serverCert);
                chmod(pem.c_str(), 0600);
                args.insert(args.end(), {"--tls", "2", "--certfile", pem});
            }
            spawn(args, meta_ / "stderr.log");
        },
        [this] { return canConnect(port_); });
    if (start != ServerStart::Ready)
        throw std::runtime_error(std::string(start == ServerStart::Exited ? "pure-ftpd exited at start: "
                                                                          : "pure-ftpd did not start: ") +
                                 log());
}

std::string PureFtpdServer::log() const { return readFile(meta_ / "stderr.log"); }

} // namespace xrbtest
