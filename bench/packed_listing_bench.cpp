// --get-ftp-dump-list over a storage of packed dumps on vsftpd, plain FTP and
// FTPS (explicit TLS), against the floor "one session's header reads".
//
// The storage holds copies of one real exported dump under as many dump
// names; the listing reads each one's header.  The floor reads the same
// bytes (the first tar block and the header member of every archive) over
// one session: one login, one RETR each, of copies of the archives cut at
// the header's end (in a directory of their own, which the listing does not
// see), by a small Python ftplib client (FTP_TLS for FTPS).  Not curl: this
// curl drops its connection after each ranged FTP read (-r) and logs in
// again for the next URL, and with several URLs it stalls for a second
// before some data connections, at random, which makes it no floor at all.
// Whole process against whole process: the listing is a whole xrb-ras run
// in a sandbox tree (its start, login, directory listing, header reads,
// quit), the floor a whole Python run (its start included).  Each run times
// both back to back, the order alternating; the figure is the median of the
// per-run ratios listing / floor with their spread, and the listing's peak
// memory.  After the timed runs, one more run of each side under
// `strace -f -e trace=connect` counts the connections each opened to the
// server's control port: its logins.  Needs root and vsftpd.
//
//   packed_listing_bench [packed dumps, default 1000] [runs, default 5]
//                        [the xrb-ras binary that lists, default the one built here]
#include "bench/bench_files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using xrbtest::SpawnTimed;
using xrbbench::Fail;
using xrbbench::Shell;
using xrbbench::WriteText;

namespace {

const char kGuid[] = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d";
const char kDescriptor[] = "domains/example.com/backup_info_2401011200.xml";

std::string Stamp(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%010ld", 2401000000L + i);
    return text;
}

std::string lister = XRB_BINARY;

class Tree {
public:
    Tree() { Shell("sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + dir.path() + "' >/dev/null"); }
    const std::string& root() const { return dir.path(); }
    std::string dumps() const { return dir / "var/lib/orx/dumps"; }
    std::vector<std::string> command(const std::vector<std::string>& args, const std::string& binary = XRB_BINARY) const
    {
        std::vector<std::string> all{"env", "XRB_SYSROOT=" + dir.path(), binary, "--session-path=" + (dir / "session")};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

private:
    xrbtest::ScratchDir dir;
};

// A small domain dump with one content file, exported once by the built
// binary: the path of its single volume.
std::string ExportedArchive(const Tree& tree, const std::string& exchange)
{
    const std::string dir = tree.dumps() + "/domains/example.com/";
    WriteText(dir + "backup_vhost_2401011200.tgz", std::string(64 << 10, 'c'));
    WriteText(tree.dumps() + "/" + kDescriptor,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
              "  <dump-info>\n    <description>listing benchmark</description>\n  </dump-info>\n"
              "  <domain guid=\"" + std::string(kGuid) + "\" name=\"example.com\">\n"
              "    <cid type=\"vhost\" path=\"\">\n      <content-file>backup_vhost_2401011200.tgz</content-file>\n"
              "    </cid>\n  </domain>\n</migration-dump>\n");
    WriteText(dir + ".discovered/backup_info_2401011200/props",
              std::string("GUID_") + kGuid + "\ndump_full\nobjectid_example.com\n");
    return xrbbench::ExportedVolume(tree.command({"--export-dump-as-file", std::string("--dump-specification=") +
                                                  kDescriptor, "--dump-file-specification=" + exchange + "/"}),
                                    exchange);
}

// Bytes up to the end of the archive's first member (the dump header).
size_t HeaderEnd(const std::string& archive)
{
    char block[512];
    std::ifstream in(archive, std::ios::binary);
    if (!in.read(block, sizeof block))
        Fail("cannot read " + archive);
    const size_t size = std::strtoul(std::string(block + 124, 12).c_str(), nullptr, 8);
    return 512 + (size + 511) / 512 * 512;
}

// Connections that `args` opens to 127.0.0.1:port, counted by strace.
int Logins(const std::vector<std::string>& args, int port, const std::string& traceFile)
{
    std::vector<std::string> traced{"strace", "-f", "-qq", "-e", "trace=connect", "-o", traceFile};
    traced.insert(traced.end(), args.begin(), args.end());
    SpawnTimed(traced, "/dev/null");
    std::ifstream in(traceFile);
    const std::string needle = "sin_port=htons(" + std::to_string(port) + ")";
    int count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos && line.find("127.0.0.1") != std::string::npos)
            ++count;
    return count;
}

void Measure(bool tls, const std::string& archive, size_t headerEnd, int dumps, int runs)
{
    Tree tree;
    xrbtest::ScratchDir work;
    xrbtest::VsftpdServer server(tls);
    std::vector<std::string> names;
    const std::string header = xrbtest::readFile(archive).substr(0, headerEnd);
    for (int i = 0; i < dumps; ++i) {
        const std::string name = "backup_example.com_" + Stamp(i) + ".tar";
        fs::copy_file(archive, server.root() + "/" + name);
        WriteText(server.root() + "/heads/" + name, header);
        names.push_back(name);
    }
    Shell("chown -R '" + server.user() + "' '" + server.root() + "'");
    fs::create_directories(tree.root() + "/etc/ssl/certs");
    fs::copy_file(xrbtest::testCertificates().caCert, tree.root() + "/etc/ssl/certs/ca-certificates.crt",
                  fs::copy_option::overwrite_if_exists);

    std::vector<std::string> listing = tree.command(
        {"--get-ftp-dump-list", std::string(tls ? "--dump-storage=ftps://" : "--dump-storage=ftp://") + server.user() +
                                    "@127.0.0.1:" + std::to_string(server.port()) + "/"},
        lister);
    listing.insert(listing.begin() + 1, "DUMP_STORAGE_PASSWD=" + server.password());

    // The client reads the account and the names from files, never from
    // its arguments.
    const std::string account = work / "account";
    WriteText(account, server.user() + "\n" + server.password() + "\n");
    fs::permissions(account, fs::owner_read | fs::owner_write);
    std::string nameList;
    for (const std::string& name : names)
        nameList += name + "\n";
    WriteText(work / "names", nameList);
    WriteText(work / "reads.py",
              "import ftplib, ssl, sys\n"
              "user, password = open(sys.argv[1]).read().split('\\n')[:2]\n"
              "if sys.argv[4] == 'tls':\n"
              "    ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=sys.argv[5]))\n"
              "else:\n"
              "    ftp = ftplib.FTP()\n"
              "ftp.connect('127.0.0.1', int(sys.argv[3]))\n"
              "ftp.login(user, password)\n"
              "if sys.argv[4] == 'tls':\n"
              "    ftp.prot_p()\n"
              "ftp.cwd('heads')\n"
              "for name in open(sys.argv[2]).read().split():\n"
              "    ftp.retrbinary('RETR ' + name, lambda block: None)\n"
              "ftp.quit()\n");
    // Debian's python3, which has ftplib's TLS with the system's OpenSSL.
    const std::vector<std::string> floor{"/usr/bin/python3",
                                         work / "reads.py",
                                         account,
                                         work / "names",
                                         std::to_string(server.port()),
                                         tls ? "tls" : "plain",
                                         xrbtest::testCertificates().caCert};

    // The listing prints every dump: check it saw them all before timing.
    const std::string printed = work / "printed";
    SpawnTimed(listing, printed.c_str());
    const std::string text = xrbtest::readFile(printed);
    int found = 0;
    for (std::string::size_type at = 0; (at = text.find("backup_example.com_", at)) != std::string::npos; ++at)
        ++found;
    if (found < dumps)
        Fail("the listing named " + std::to_string(found) + " of " + std::to_string(dumps) + " dumps");
    SpawnTimed(floor, "/dev/null");

    xrbtest::PairedRuns paired;
    for (int run = 0; run < runs; ++run)
        paired.Run(listing, floor, run % 2 == 0);
    const int listingLogins = Logins(listing, server.port(), work / "listing.trace");
    const int floorLogins = Logins(floor, server.port(), work / "floor.trace");
    std::printf("%s, %d packed dumps (header: first %zu bytes of each)\n  ", tls ? "FTPS (explicit TLS)" : "plain FTP",
                dumps, headerEnd);
    paired.Print("--get-ftp-dump-list", "one session's header reads");
    std::printf("  logins: --get-ftp-dump-list %d, one session's header reads %d\n", listingLogins, floorLogins);
}

} // namespace

int main(int argc, char** argv)
{
    const int dumps = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (!xrbtest::VsftpdServer::available())
        Fail("needs root and vsftpd");

    Tree from;
    xrbtest::ScratchDir exchange;
    const std::string archive = ExportedArchive(from, exchange.path());
    if (argc > 3)
        lister = argv[3];
    const size_t headerEnd = HeaderEnd(archive);
    std::printf("whole process against whole process; ratio = listing / floor per run, median of %d runs with its "
                "range; peak = the listing's maximum resident memory; logins = connections to the control port\n",
                runs);
    Measure(false, archive, headerEnd, dumps, runs);
    Measure(true, archive, headerEnd, dumps, runs);
    return 0;
}
