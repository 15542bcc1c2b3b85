// Real FTP servers on 127.0.0.1 for the transport tests, each on its own
// port with its own root, started and stopped by the test.
//
// FtpServer runs tests/support/ftpd.py (pyftpdlib): fast to start, no root
// needed, and scriptable for faults.  VsftpdServer runs the system's vsftpd
// for interoperability checks and benchmarks; it needs root and vsftpd.
#pragma once

#include "tests/support/scratch_dir.h"
#include "tests/support/throwaway_user.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xrbtest {

enum class FtpTls { None, Explicit, Implicit };

// A further account of a server, at home in its own directory.
struct FtpAccount {
    std::string user;
    std::string password;
    std::string home; // relative to the server's root; created when missing
};

struct FtpServerOptions {
    FtpTls tls = FtpTls::None;
    int port = 0; // 0: a free port chosen by the system
    std::string user = "tester";
    std::string password = "secret";
    // What the main account may do, in pyftpdlib's letters: e change
    // directory, l list (and SIZE), r retrieve, a append, d delete, f rename,
    // m make directory, w store, M chmod, T set time.
    std::string permissions = "elradfmwMT";
    std::vector<FtpAccount> moreAccounts;
    // The data connection of an upload is cut when the stored file reaches
    // each offset in turn (one cut per offset).
    std::vector<int64_t> dropUploadAt;
    // A download's data connection is cut after this many bytes, once each.
    std::vector<int64_t> dropDownloadAt;
    // The first shortReads downloads of a file named shortReadName end
    // normally after half its bytes, as when it is rewritten in place while
    // it is read (an upload truncates it, then writes it again).
    std::string shortReadName;
    int shortReads = 0;
    // The first cutReads downloads of a file named cutReadName are cut
    // (the data connection reset) after half its bytes.
    std::string cutReadName;
    int cutReads = 0;
    bool refuseAppe = false;
    // DELE of a file of one of these names (in any directory) is answered
    // 550, as for a file the account may not remove.
    std::vector<std::string> refuseDelete;
    // A busy server: it ends its part of a data connection's TLS handshake
    // this many milliseconds late, after answering the transfer command.
    int lateTlsDataMs = 0;
    bool windowsList = false;
    // Uploaded bytes are stored upper-cased.
    bool corruptUploads = false;
    // A self-signed certificate that the test CA does not vouch for.
    bool untrustedCertificate = false;
    // Lines printed at the end of every LIST, as they are.
    std::vector<std::string> extraListLines;
    // Another writer acting right after a listing: once, the first LIST of a
    // directory named afterListDir is read, then afterListCommand is run
    // with /bin/sh in that directory (the server waits for it), then the
    // listing is sent.
    std::string afterListDir;
    std::string afterListCommand;
    // A client stopped part way: the first connection answers its stallAt-th
    // command stallCommand (from 1), then no other command; other
    // connections are served.
    std::string stallCommand;
    int stallAt = 0;
    // A slow server: the lateAt-th command lateCommand (counted from 1 over
    // all connections) is carried out lateMs milliseconds after it arrives,
    // the whole server waiting meanwhile; with lateLost it is then dropped
    // with its connection instead, as a command lost on its way.
    std::string lateCommand;
    int lateAt = 0;
    int lateMs = 0;
    bool lateLost = false;
    // With lateUnanswered it is carried out, then its connection is cut
    // before the reply, as a reply lost on its way.
    bool lateUnanswered = false;
    // The control connection is cut when the server's Nth command (counted
    // from 1 over all connections since it started) arrives, once each.
    std::vector<int64_t> dropControlAt;
    // Connections are accepted and never greeted.
    bool silentGreeting = false;
    // A hostile listing mode of ftpd.py's --hostile-list: "endless-line",
    // "endless-entries", "endless-nesting", "truncated", "refuse-list-a",
    // "mlsd-only", "german-months", "endless-breadth", "binary-tree",
    // "padded", "half-padded" (to 8 MiB) or "oversized" (padded to 64 KiB
    // over the 16 MiB a listing may take).
    std::string hostileList;

    // Hostile transfers.
    // LIST, NLST and RETR are answered 150, then nothing arrives.
    bool stallAfter150 = false;
    // SIZE answers this for every file and RETR sends zeros without end.
    int64_t hugeSize = 0;
    // Every upload keeps half of its bytes and is answered 226.
    bool keepHalf = false;
    // STOR is answered 553.
    bool refuseStor = false;
    // Every STOR waits this many milliseconds once it has created (emptied)
    // its file, before its transfer.
    int slowStorMs = 0;
    // At most this many connections from one address (0: no limit).
    int maxConsPerIp = 0;
    // The server speaks TLS 1.3 and nothing older.
    bool tls13Only = false;
    // Directories (relative to the root, made when missing) where the main
    // account has no right at all: entering one is answered 550 while its
    // parent lists it.
    std::vector<std::string> deniedDirs;
    // MDTM is answered 502, as by a server without it.
    bool refuseMdtm = false;
    // SIZE is answered 502 likewise.
    bool refuseSize = false;

    // Hostile replies and trickles.
    // "refuse-pass": PASS is answered 530 with the password in the reply;
    // "every-reply": after the login every reply's text starts with it.
    std::string echoPassword;
    // LIST sends valid entries this many bytes a second, without end (0: a
    // normal listing); RETR sends the file this many bytes a second.
    int dripListBytesPerSecond = 0;
    int dripDownloadBytesPerSecond = 0;
    // After the login and PWD every reply on the control connection is sent
    // this many bytes a second (0: at once).
    int dripRepliesBytesPerSecond = 0;

    // Hostile directories.
    // LIST shows a link as what it leads to (a directory for a link to one).
    bool linksAsDirs = false;
    // Every CWD is answered 550.
    bool refuseCwd = false;
    // PWD is answered with a reply that names no path.
    bool garbagePwd = false;
    // The listing line of an entry of this name carries a month no parser
    // knows; the other lines read.
    std::string unreadableLine;
    // RNTO onto an existing file is answered 553, as by Windows servers.
    bool refuseRenameOntoFile = false;
    // RNFR is answered 502, as by a server without rename.
    bool refuseRename = false;

    // A busy or full server.
    // The first this many connections are greeted with 421 and closed, as a
    // server that allows one connection per address answers while it has not
    // yet let the previous one go.
    int refusedGreetings = 0;
    // The files under the root may hold this many bytes in all (-1: no
    // limit): an upload stores what fits, then its transfer is answered with
    // diskFullReply.
    int64_t diskRoom = -1;
    std::string diskFullReply = "452 Insufficient storage space.";
};

class FtpServer {
public:
    explicit FtpServer(FtpServerOptions options = FtpServerOptions());
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int port() const { return port_; }
    // The directory the test user sees as "/".
    const std::string& root() const { return root_.path(); }
    // "ftp://127.0.0.1:<port>" ("ftps://" with TLS), then "/" + path when given.
    std::string url(const std::string& path = "") const;
    // The storage string of the root with the test user: "ftp://<user>@127.0.0.1:<port>/".
    std::string storageWithUser() const;
    // Commands received so far, in order ("PASS ******" for the password).
    std::vector<std::string> commands() const;
    // The bytes of every upload received so far, whole or cut.
    int64_t bytesReceived() const;
    const FtpServerOptions& options() const { return options_; }
    // Waits up to timeout until the server has let go of every client that
    // ended: after a client is killed, the server may still be carrying out
    // a command that reached it (a deletion, say) while the test looks at
    // the files.  Whether it did.
    bool awaitClientsGone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void stop();

private:
    FtpServerOptions options_;
    ScratchDir root_;
    ScratchDir meta_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
};

// How a server's start ended.
enum class ServerStart { Ready, Exited, TimedOut };

// A system FTP server of a test, run as root: a throwaway system user owns
// its own root, its configuration lives in a directory of its own, and the
// server process (its process group) is stopped with it.
class SystemFtpServer {
public:
    SystemFtpServer(const SystemFtpServer&) = delete;
    SystemFtpServer& operator=(const SystemFtpServer&) = delete;

    int port() const { return port_; }
    // The directory the test user sees as "/".
    const std::string& root() const { return root_.path(); }
    const std::string& user() const { return account_.name(); }
    const std::string& password() const { return password_; }
    // Hands path (made by the test) and everything below it to the account.
    void giveToAccount(const std::string& path) const;
    // "ftp://127.0.0.1:<port>" ("ftps://" with TLS), then "/" + path when given.
    std::string url(const std::string& path = "") const;
    // The server's own log, for a failing test's message ("" when it keeps none).
    virtual std::string log() const { return std::string(); }

protected:
    // Makes the account (named in errors as "<server> user") and hands it
    // the root, made in rootBase ("": the temporary directory).
    SystemFtpServer(const char* server, bool tls, const std::string& rootBase, const ThrowawayUserOptions& account);
    virtual ~SystemFtpServer();
    // Runs args (the program first) in a session of its own, its output
    // into outputPath, as pid_.
    void spawn(std::vector<std::string> args, const std::string& outputPath);
    // Starts the server on ports that were free a moment ago: launch(port,
    // passive) writes its settings for the control port port_ and a passive
    // range from passive, and spawns it; ready() tells when it serves.  Any
    // other process may bind a port between our look and the server's bind
    // (a passive data socket of another test's server, say), so a server that
    // exits at start is started again on other ports, a few times.
    ServerStart startOnFreePorts(const std::function<void(int passive)>& launch, const std::function<bool()>& ready);
    // Whether a server unpacked into dir (scripts/setup.sh) can run its
    // binary here as root; when not, why not.
    static bool unpackedAvailable(const char* server, const char* dir, const std::string& binary,
                                  std::string* why);

    bool tls_;
    ScratchDir root_;
    ScratchDir meta_;
    ThrowawayUser account_;
    std::string password_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A vsftpd on a free port with a throwaway system user and its own root.
class VsftpdServer : public SystemFtpServer {
public:
    // Whether vsftpd can be run here (installed, and we are root).
    static bool available();
    // Serves a new directory made in rootBase ("": the temporary directory;
    // another file system, say); moreConfig (lines of vsftpd.conf) is read
    // after the settings of the fixture and overrides them.
    explicit VsftpdServer(bool tls, const std::string& rootBase = std::string(),
                          const std::string& moreConfig = std::string());
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freeLocalPort();

// A TCP port on 127.0.0.1 that refuses every connection while the object
// lives: it is bound and never listened on, so that no server another test
// starts meanwhile takes it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// For the fixtures of system FTP servers.
// Whether something accepts connections on 127.0.0.1:port.
bool canConnect(int port);
// "ftp://127.0.0.1:<port>" ("ftps://" with TLS), then "/" + path when given.
std::string loopbackUrl(bool tls, int port, const std::string& path);
// Ends the child (with group: its process group) with SIGTERM, SIGKILL after
// a second, and reaps it; pid becomes -1.
void stopChild(pid_t& pid, bool group);
// A random password of 20 letters and digits.
std::string randomPassword();
// Waits up to five seconds for the child's server to be ready; a child that
// is not ready by then is stopped (with its process group).
ServerStart awaitStart(pid_t& pid, const std::function<bool()>& ready);
// The lines of a text file (none when it cannot be read).
std::vector<std::string> linesOf(const std::string& path);

} // namespace xrbtest
