// A download to a local file as the panel runs it, against curl.
//
// --export-file-as-file of one packed dump from a local vsftpd into a local
// directory, plain FTP and FTPS (explicit TLS), against `curl -o` of the
// same file into the same directory, for each file size asked for: a large
// file shows the cost per byte, a small one the start-up and login.  Whole process against whole
// process: each side is started here and waited for (its start, login,
// transfer, the file written and closed, quit).  The file left by a side is
// removed and the disk synced before the next side starts, so no side pays
// for the write-back of another's file.  Each run times both sides back to
// back, the order alternating; the report gives each side's median, the
// median of the per-run ratios (export / curl) with their range, and the
// export's peak resident memory.  Every run's copy is checked against the
// source by size.  Needs root and vsftpd.
//
//   download_bench [MiB, a comma-separated list, default 1024,1] [runs, default 5] [modes, default "plain,tls"]
#include "bench/bench_files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using xrbbench::Fail;
using xrbbench::Shell;
using xrbbench::WriteText;

namespace {

const char kName[] = "backup_example.com_2401011200.tar";

// mib MiB of bytes that do not repeat within a block of 1 MiB.
void WriteSource(const std::string& path, long mib)
{
    std::string block(1 << 20, '\0');
    unsigned long state = 88172645463325252UL;
    for (char& c : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out)
        Fail("cannot write " + path);
}

void Measure(bool tls, long mib, int runs)
{
    xrbtest::ScratchDir tree, work;
    Shell("sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() + "' >/dev/null");
    fs::create_directories(tree.path() + "/etc/ssl/certs");
    fs::copy_file(xrbtest::testCertificates().caCert, tree.path() + "/etc/ssl/certs/ca-certificates.crt",
                  fs::copy_option::overwrite_if_exists);
    xrbtest::VsftpdServer server(tls);
    WriteSource(server.root() + "/" + kName, mib);
    Shell("chown -R '" + server.user() + "' '" + server.root() + "'");
    const std::string netrc = work / "netrc";
    WriteText(netrc, "machine 127.0.0.1 login " + server.user() + " password " + server.password() + "\n");
    fs::permissions(netrc, fs::owner_read | fs::owner_write);

    const std::string into = work / "into";
    fs::create_directories(into);
    const std::string ours = into + "/ours.tar", theirs = into + "/curl.tar";
    const std::string scheme = tls ? "ftps://" : "ftp://";
    const std::vector<std::string> exportFile = {
        "env",
        "XRB_SYSROOT=" + tree.path(),
        "DUMP_STORAGE_PASSWD_SRC=" + server.password(),
        XRB_BINARY,
        "--session-path=" + (tree / "session"),
        "--export-file-as-file",
        "--file-from=" + scheme + server.user() + "@127.0.0.1:" + std::to_string(server.port()) + "/" + kName,
        "--file-to=" + ours};
    std::vector<std::string> curl = {"curl", "-sS", "--netrc-file", netrc, "-o", theirs};
    if (tls) {
        curl.push_back("--ssl-reqd");
        curl.push_back("--cacert");
        curl.push_back(xrbtest::testCertificates().caCert);
    }
    curl.push_back("ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + kName);

    const auto size = fs::file_size(server.root() + "/" + kName);
    auto clean = [&] {
        fs::remove(ours);
        fs::remove(theirs);
        fs::remove_all(tree / "session");
        Shell("sync");
    };
    auto check = [&](const std::string& path) {
        if (!fs::exists(path) || fs::file_size(path) != size)
            Fail("the copy " + path + " is not whole");
    };
    std::vector<double> oursSeconds, curlSeconds, ratios, peaks;
    for (int run = 0; run < runs; ++run) {
        xrbtest::ProcessSample o, c;
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (run % 2 == 0);
            clean();
            if (oursNow) {
                o = xrbtest::SpawnTimed(exportFile, "/dev/null");
                check(ours);
            } else {
                c = xrbtest::SpawnTimed(curl, "/dev/null");
                check(theirs);
            }
        }
        oursSeconds.push_back(o.seconds);
        curlSeconds.push_back(c.seconds);
        ratios.push_back(o.seconds / c.seconds);
        peaks.push_back(static_cast<double>(o.peakKiB));
    }
    clean();
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%s, %ld MiB: --export-file-as-file %7.3f s  curl -o %7.3f s  ratio %5.3f (min %5.3f, max %5.3f)  "
                "peak MiB %5.1f\n",
                tls ? "FTPS (explicit TLS)" : "plain FTP", mib, xrbtest::Median(oursSeconds),
                xrbtest::Median(curlSeconds), xrbtest::Median(ratios), *range.first, *range.second,
                xrbtest::Median(peaks) / 1024.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<long> sizes = xrbbench::NumberList(argc > 1 ? argv[1] : "1024,1");
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string modes = argc > 3 ? argv[3] : "plain,tls";
    if (!xrbtest::VsftpdServer::available())
        Fail("download_bench needs root and vsftpd");
    std::printf("whole processes, the same vsftpd and target directory; times are medians of %d runs; ratio = "
                "export / curl per run, median with its range; peak = the export's maximum resident memory\n",
                runs);
    for (const long mib : sizes) {
        if (modes.find("plain") != std::string::npos)
            Measure(false, mib, runs);
        if (modes.find("tls") != std::string::npos)
            Measure(true, mib, runs);
    }
    return 0;
}
