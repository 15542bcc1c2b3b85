/*
 * Runs real FTP servers as child processes on loopback ports, for tests that need a live peer.
 * FtpServer turns its options into arguments of a Python script and learns the port from the first
 * line the script prints. SystemFtpServer starts an installed server under a throwaway account,
 * picks the port itself and polls until the server is ready, trying new ports when the child exits
 * early. Both keep the child's pid in pid_ and end it through stopChild, which sets the pid to -1
 * so that stopping twice does no harm. Logs in meta_ tell tests what an FtpServer saw.
 */
#include "tests/support/ftp_server.h"

#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace xrbtest {

namespace {

// Offsets 100 and 200 give "100,200". An empty list gives an empty string, so callers leave the
// option out in that case.
std::string joinOffsets(const std::vector<int64_t>& offsets)
{
    std::string text;
    for (int64_t offset : offsets)
        text += (text.empty() ? "" : ",") + std::to_string(offset);
    return text;
}

// Reads one line from fd within the time limit ("" on time-out or end).
std::string readLine(int fd, int timeoutMs)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The deadline may pass between the loop's test and this line. A negative time-out would
        // make poll wait without end, hence the lower bound of 0 below.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0)
            continue;
        char c;
        // Reads byte by byte so that nothing after the line break is taken from the pipe.
        ssize_t n = read(fd, &c, 1);
        // At the end of the stream the text so far is returned; it is empty when the child died
        // before printing.
        if (n <= 0)
            return line;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// execv's arguments: pointers into args, then a null pointer.
std::vector<char*> argvOf(std::vector<std::string>& args)
{
    // The pointers stay valid only while args is neither changed nor destroyed, so args must live
    // until execv.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

} // namespace

// Serves as a readiness probe: it connects and hangs up at once, which the server sees as a short
// client visit. If no socket can be made, connect fails on the bad descriptor and the answer is
// false.
bool canConnect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string loopbackUrl(bool tls, int port, const std::string& path)
{
    std::string text = std::string(tls ? "ftps" : "ftp") + "://127.0.0.1:" + std::to_string(port);
    if (!path.empty())
        text += "/" + path;
    return text;
}

// Asks the child to end, allows it about one second (50 waits of 20 ms), then kills it. The child
// is reaped on either path. With group set, the child must lead its own process group.
void stopChild(pid_t& pid, bool group)
{
    // Also protects the calls below: kill with 0 or -1 would signal the caller's own group or
    // every process it may signal.
    if (pid <= 0)
        return;
    kill(group ? -pid : pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
    kill(group ? -pid : pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// Polls for about five seconds (250 waits of 20 ms, plus the time ready takes). On Exited and
// TimedOut the child is already reaped and pid is -1, so the caller has nothing left to stop.
ServerStart awaitStart(pid_t& pid, const std::function<bool()>& ready)
{
    for (int i = 0; i < 250; ++i) {
        if (ready())
            return ServerStart::Ready;
        int status;
        // This wait reaps the child, after which its pid may be given to another process; pid must
        // therefore not be signalled again.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return ServerStart::Exited;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Signals the whole group, so this function suits only children that lead one, as those from
    // spawn do.
    stopChild(pid, true);
    return ServerStart::TimedOut;
}

// A file that does not exist gives no lines rather than an error, so logs can be read before the
// server has written them.
std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

// A socket bound to a free port of 127.0.0.1, and that port.
int boundLoopbackSocket(int& port)
{
    // The port in the address stays 0, which lets the system choose a free one; getsockname then
    // tells which it was.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        throw std::runtime_error("binding a loopback port failed");
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

} // namespace

// The port is free only at this moment: the socket is closed before returning, and another process
// may bind the port first. startOnFreePorts copes with that by trying again.
int freeLocalPort()
{
    int port = 0;
    close(boundLoopbackSocket(port));
    return port;
}

// The socket is bound but never listens, so connections are refused, and holding it open keeps
// other programs from taking the port.
RefusingPort::RefusingPort() : fd_(boundLoopbackSocket(port_)) {}

RefusingPort::~RefusingPort() { close(fd_); }

// ---- pyftpdlib -------------------------------------------------------------

FtpServer::FtpServer(FtpServerOptions options) : options_(std::move(options))
{
    // Most options are passed only when set. A value that may begin with a dash is joined to its
    // option with "=", so that it is not read as an option itself.
    std::vector<std::string> args{"/usr/bin/python3", std::string(XRB_SOURCE_DIR) + "/tests/support/ftpd.py",
                                  "--root", root_.path(), "--user", options_.user, "--password",
                                  options_.password, "--port", std::to_string(options_.port), "--cmdlog",
                                  meta_ / "commands.log", "--sessions-file", meta_ / "sessions"};
    // The test certificates are asked for only when TLS is wanted. Certificate and key must come
    // from the same pair, so both follow untrustedCertificate.
    if (options_.tls != FtpTls::None) {
        const TestCertificates& certs = testCertificates();
        args.insert(args.end(), {"--tls", options_.tls == FtpTls::Implicit ? "implicit" : "explicit", "--cert",
                                 options_.untrustedCertificate ? certs.untrustedCert : certs.serverCert, "--key",
                                 options_.untrustedCertificate ? certs.untrustedKey : certs.serverKey});
    }
    if (!options_.dropUploadAt.empty())
        args.insert(args.end(), {"--drop-upload-at", joinOffsets(options_.dropUploadAt)});
    if (!options_.dropDownloadAt.empty())
        args.insert(args.end(), {"--drop-download-at", joinOffsets(options_.dropDownloadAt)});
    if (options_.shortReads > 0)
        args.insert(args.end(), {"--short-reads", options_.shortReadName + ":" + std::to_string(options_.shortReads)});
    if (options_.cutReads > 0)
        args.insert(args.end(), {"--cut-reads", options_.cutReadName + ":" + std::to_string(options_.cutReads)});
    if (options_.refuseAppe)
        args.push_back("--refuse-appe");
    for (const std::string& name : options_.refuseDelete)
        args.insert(args.end(), {"--refuse-delete", name});
    if (options_.lateTlsDataMs > 0)
        args.insert(args.end(), {"--late-tls-data", std::to_string(options_.lateTlsDataMs)});
    if (options_.windowsList)
        args.push_back("--windows-list");
    if (options_.corruptUploads)
        args.push_back("--corrupt-uploads");
    for (const std::string& line : options_.extraListLines)
        args.push_back("--extra-list-line=" + line); // one word, also when it starts with '-'
    if (!options_.afterListCommand.empty())
        args.push_back("--after-list=" + options_.afterListDir + ":" + options_.afterListCommand);
    if (options_.stallAt > 0)
        args.push_back("--stall-after=" + options_.stallCommand + ":" + std::to_string(options_.stallAt));
    // One position, one of three behaviours: lateLost wins over lateUnanswered, and without either
    // the reply is merely late. For command LIST, position 2 and 500 ms the last case gives
    // "--late-command=LIST:2:500".
    if (options_.lateAt > 0)
        args.push_back(std::string(options_.lateLost         ? "--lost-command="
                                   : options_.lateUnanswered ? "--unanswered-command="
                                                             : "--late-command=") +
                       options_.lateCommand + ":" + std::to_string(options_.lateAt) + ":" +
                       std::to_string(options_.lateMs));
    if (!options_.dropControlAt.empty())
        args.insert(args.end(), {"--drop-control-at", joinOffsets(options_.dropControlAt)});
    if (options_.silentGreeting)
        args.push_back("--silent-greeting");
    if (!options_.hostileList.empty())
        args.push_back("--hostile-list=" + options_.hostileList);
    if (options_.stallAfter150)
        args.push_back("--stall-after-150");
    if (options_.hugeSize > 0)
        args.insert(args.end(), {"--huge-size", std::to_string(options_.hugeSize)});
    if (options_.keepHalf)
        args.push_back("--keep-half");
    if (options_.refuseStor)
        args.push_back("--refuse-stor");
    if (options_.slowStorMs > 0)
        args.insert(args.end(), {"--slow-stor", std::to_string(options_.slowStorMs)});
    if (options_.maxConsPerIp > 0)
        args.insert(args.end(), {"--max-cons-per-ip", std::to_string(options_.maxConsPerIp)});
    if (options_.tls13Only)
        args.push_back("--tls13-only");
    args.insert(args.end(), {"--perm", options_.permissions});
    for (const std::string& dir : options_.deniedDirs)
        args.insert(args.end(), {"--deny-dir", dir});
    if (options_.linksAsDirs)
        args.push_back("--links-as-dirs");
    if (options_.refuseCwd)
        args.push_back("--refuse-cwd");
    if (options_.garbagePwd)
        args.push_back("--garbage-pwd");
    if (!options_.unreadableLine.empty())
        args.insert(args.end(), {"--unreadable-line", options_.unreadableLine});
    if (options_.refuseMdtm)
        args.push_back("--refuse-mdtm");
    if (options_.refuseSize)
        args.push_back("--refuse-size");
    if (!options_.echoPassword.empty())
        args.push_back("--echo-password=" + options_.echoPassword);
    if (options_.dripListBytesPerSecond > 0)
        args.insert(args.end(), {"--drip-list", std::to_string(options_.dripListBytesPerSecond)});
    if (options_.dripDownloadBytesPerSecond > 0)
        args.insert(args.end(), {"--drip-retr", std::to_string(options_.dripDownloadBytesPerSecond)});
    if (options_.dripRepliesBytesPerSecond > 0)
        args.insert(args.end(), {"--drip-replies", std::to_string(options_.dripRepliesBytesPerSecond)});
    if (options_.refuseRenameOntoFile)
        args.push_back("--refuse-rename-onto-file");
    if (options_.refuseRename)
        args.push_back("--refuse-rename");
    if (options_.refusedGreetings > 0)
        args.insert(args.end(), {"--refuse-greetings", std::to_string(options_.refusedGreetings)});
    // Zero is a meaningful room here, so only a negative value leaves the option out, unlike the
    // limits above that start at 1.
    if (options_.diskRoom >= 0)
        args.insert(args.end(), {"--disk-room", std::to_string(options_.diskRoom), "--disk-full-reply",
                                 options_.diskFullReply});
    args.insert(args.end(), {"--received-log", meta_ / "received.log"});
    // The home directories lie under the served root and are made before the server starts.
    for (const FtpAccount& account : options_.moreAccounts) {
        const std::string home = root_ / account.home;
        mkdir(home.c_str(), 0755);
        args.insert(args.end(), {"--more-user", account.user, account.password, home});
    }

    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If the server held the
    // write end of its own standard input, it would never see that input end. The copies made by
    // dup2 stay open across execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("FtpServer: pipe failed");
    // Built before fork, so the child has no memory to allocate between fork and execv.
    std::vector<char*> argv = argvOf(args);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("FtpServer: fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        // Leaves without running the parent's exit handlers or flushing its copied output buffers.
        // The parent then finds an empty line instead of "PORT ".
        _exit(127);
    }
    // The parent must drop its copy of the child's output end too; otherwise a dead child would
    // not end the pipe and readLine would use up its 15 seconds.
    close(in[0]);
    close(out[1]);
    // The server ends when this end closes, also when the test dies.
    stdinFd_ = in[1];
    std::string line = readLine(out[0], 15000);
    close(out[0]);
    // The destructor does not run when a constructor throws, so the child and the pipe are
    // released here by hand.
    if (line.compare(0, 5, "PORT ") != 0) {
        stop();
        throw std::runtime_error("FtpServer: server did not start: '" + line + "'");
    }
    // Skips the five characters of "PORT ", so "PORT 2121" gives 2121.
    port_ = std::atoi(line.c_str() + 5);
}

FtpServer::~FtpServer() { stop(); }

void FtpServer::stop()
{
    // Ending the server's standard input comes first and lets it finish by itself; the signal
    // follows at once. The child shares the test's process group, so only its own pid may be
    // signalled.
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    stopChild(pid_, false);
}

// Explicit and implicit TLS both give an ftps URL.
std::string FtpServer::url(const std::string& path) const
{
    return loopbackUrl(options_.tls != FtpTls::None, port_, path);
}

std::string FtpServer::storageWithUser() const
{
    const std::string root = url();
    const std::string::size_type host = root.find("://") + 3;
    return root.substr(0, host) + options_.user + "@" + root.substr(host) + "/";
}

std::vector<std::string> FtpServer::commands() const { return linesOf(meta_ / "commands.log"); }

bool FtpServer::awaitClientsGone(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The file is read afresh on each round. A missing or empty file counts as no clients, and
        // because the count is looked at before the deadline, a zero time-out still checks once.
        const std::vector<std::string> count = linesOf(meta_ / "sessions");
        if (count.empty() || count[0] == "0")
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Adds up the log's lines, one number each. No log yet gives 0, while a line that does not start
// with a number makes std::stoll raise.
int64_t FtpServer::bytesReceived() const
{
    int64_t total = 0;
    for (const std::string& line : linesOf(meta_ / "received.log"))
        total += std::stoll(line);
    return total;
}

// ---- vsftpd ----------------------------------------------------------------

std::string randomPassword()
{
    // Letters and digits only, so the password needs no escaping in URLs or configuration. The
    // look-alikes l, o, I, O, 0 and 1 are left out.
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string text;
    // The size of the array includes the closing null character; subtracting 1 keeps it out of the
    // password.
    for (int i = 0; i < 20; ++i)
        text += kAlphabet[rd() % (sizeof kAlphabet - 1)];
    return text;
}

namespace {

// vsftpd enters the home directory before the configured root, hence "/".
ThrowawayUserOptions vsftpdAccount()
{
    ThrowawayUserOptions options;
    options.home = "/";
    options.shell = "/bin/sh";
    return options;
}

} // namespace

// Root is needed because the constructor creates a system user and changes the owner of the root
// directory.
bool VsftpdServer::available()
{
    return geteuid() == 0 && access("/usr/sbin/vsftpd", X_OK) == 0;
}

SystemFtpServer::SystemFtpServer(const char* server, bool tls, const std::string& rootBase,
                                 const ThrowawayUserOptions& account)
    : tls_(tls), root_(rootBase), account_(account), password_(randomPassword())
{
    // The account goes with the members when the constructor fails.
    if (!account_.created())
        throw std::runtime_error(std::string(server) + " user: useradd failed");
    // Lets the account that logs in write to the served root, which the test process created.
    if (chown(root_.path().c_str(), account_.uid(), account_.gid()) != 0)
        throw std::runtime_error(std::string(server) + ": cannot hand the root to the test user");
}

SystemFtpServer::~SystemFtpServer() { stopChild(pid_, true); }

// Starts the program at the path in args[0], without a PATH search, and returns right after fork.
// A program that cannot be started shows up later, as Exited from awaitStart.
void SystemFtpServer::spawn(std::vector<std::string> args, const std::string& outputPath)
{
    std::vector<char*> argv = argvOf(args);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(args[0] + ": fork failed");
    if (pid_ == 0) {
        // Makes the child leader of a new session and process group whose id is its pid. Signals
        // to -pid then reach the processes it forks for its clients as well.
        setsid();
        int devnull = open("/dev/null", O_RDWR);
        // Truncated at each start, so after several attempts the file holds the output of the last
        // one only.
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

// Only an early exit is tried again, as happens when another process took the port in the
// meantime; Ready and TimedOut end the loop. After five exits the result is Exited.
ServerStart SystemFtpServer::startOnFreePorts(const std::function<void(int passive)>& launch,
                                              const std::function<bool()>& ready)
{
    const int kAttempts = 5;
    ServerStart start = ServerStart::Exited;
    for (int attempt = 0; attempt < kAttempts && start == ServerStart::Exited; ++attempt) {
        // port_ must be set before launch runs, because launch and ready both read it.
        port_ = freeLocalPort();
        launch(freeLocalPort());
        start = awaitStart(pid_, ready);
    }
    return start;
}

// An empty reason means the server can be used. Only the first obstacle is reported, and when why
// is given it is also written on success, as an empty string.
bool SystemFtpServer::unpackedAvailable(const char* server, const char* dir, const std::string& binary,
                                        std::string* why)
{
    std::string reason;
    if (geteuid() != 0)
        reason = std::string(server) + " needs root";
    else if (access(binary.c_str(), X_OK) != 0)
        reason = std::string(server) + " is not unpacked in " + dir + " (scripts/setup.sh puts it there)";
    if (why)
        *why = reason;
    return reason.empty();
}

std::string SystemFtpServer::url(const std::string& path) const { return loopbackUrl(tls_, port_, path); }

// Works down the tree, each directory before its entries.
void SystemFtpServer::giveToAccount(const std::string& path) const
{
    // Changes a link itself and not its target. The lstat below likewise does not see a link to a
    // directory as a directory, so the walk stays inside the tree.
    if (lchown(path.c_str(), account_.uid(), account_.gid()) != 0)
        throw std::runtime_error("cannot hand " + path + " to the server's account");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    for (const auto& entry : boost::filesystem::directory_iterator(path))
        giveToAccount(entry.path().string());
}

VsftpdServer::VsftpdServer(bool tls, const std::string& rootBase, const std::string& moreConfig)
    : SystemFtpServer("vsftpd", tls, rootBase, vsftpdAccount())
{
    // vsftpd checks logins against the system's accounts through PAM, so the password has to be
    // set on the account itself.
    if (!account_.setPassword(password_))
        throw std::runtime_error("vsftpd user: chpasswd failed");
    // vsftpd wants an empty directory for secure_chroot_dir. The mode set on meta_ next lets
    // processes without root rights reach it.
    mkdir((meta_ / "empty").c_str(), 0755);
    chmod(meta_.path().c_str(), 0755);

    const std::string confPath = meta_ / "vsftpd.conf";
    const std::string errPath = meta_ / "stderr.log";
    // The first function runs anew for each attempt, so the configuration always names the current
    // port_. It ignores the passive port it is offered, and the configuration sets no passive
    // range.
    const ServerStart start = startOnFreePorts(
        [&](int) {
            std::ostringstream conf;
            // With background=NO the spawned process stays the listener. If it went to the
            // background, the child would exit and awaitStart would report that as a failed start.
            conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
                 << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                 << "local_root=" << root_.path() << "\nsecure_chroot_dir=" << (meta_ / "empty")
                 << "\npam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                 << "connect_from_port_20=NO\nxferlog_enable=NO\nuserlist_enable=NO\npasv_enable=YES\n"
                 << "max_clients=200\nmax_per_ip=200\n";
            // TLS as vsftpd ships it: its default ciphers (which leave TLS 1.3
            // only with this OpenSSL) and require_ssl_reuse.
            if (tls_) {
                const TestCertificates& certs = testCertificates();
                conf << "ssl_enable=YES\nrsa_cert_file=" << certs.serverCert << "\nrsa_private_key_file="
                     << certs.serverKey << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nallow_anon_ssl=NO\n";
            }
            // Appended as it stands after the fixed settings; each setting needs a line of its
            // own, so moreConfig must bring its own line breaks.
            conf << moreConfig;
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the server reads it.
            std::ofstream(confPath) << conf.str();
            spawn({"/usr/sbin/vsftpd", confPath}, errPath);
        },
        [this] { return canConnect(port_); });
    // Whichever case raises, the child is already gone: awaitStart has reaped or stopped it.
    switch (start) {
    case ServerStart::Ready:
        return;
    case ServerStart::Exited:
        throw std::runtime_error("vsftpd exited at start: " + readFile(errPath));
    case ServerStart::TimedOut:
        throw std::runtime_error("vsftpd did not start listening");
    }
}

} // namespace xrbtest
