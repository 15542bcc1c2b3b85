// The FTP transport against the curl command line on the same local vsftpd,
// plain and with explicit TLS: a streamed download and a streamed upload of
// one large file, and the listing of a directory of many files.
//
// Like with like: each side is a whole process doing the same work (start,
// connect, log in, transfer, quit).  The transport side is this program run
// again as a small client over the FTP transport; the curl side is the curl
// program.  Both write downloads and listings to /dev/null.  Every run times
// the two sides back to back (alternating which goes first), so the ratio of
// one run is measured under the same machine load; the report gives the
// median of each side, the median ratio with its spread over the runs, and
// the peak resident memory of each side's process.  Needs root and vsftpd.
//
//   ftp_transfer_bench [size in MiB, default 1024] [runs, default 7] [files listed, default 10000]
//                      [rows: all, transfers or listings, default all]
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/timed_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

using namespace orlax;

namespace {

const size_t kChunk = 1 << 20;

// ---- the transport side: one command per process ---------------------------

// --client download|upload|list <storage url> <remote path> [<local file> | <expected entries>]
// The account comes from BENCH_FTP_USER and BENCH_FTP_PASSWORD.
int RunClient(int argc, char** argv)
{
    // Start-up and exit alone: the fixed cost every command pays.
    if (argc == 3 && std::string(argv[2]) == "start-up")
        return 0;
    if (argc < 5)
        return 2;
    const std::string op = argv[2];
    const char* user = std::getenv("BENCH_FTP_USER");
    const char* password = std::getenv("BENCH_FTP_PASSWORD");
    try {
        std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(argv[3]));
        t->InitCredentials(user ? user : "", password ? password : "", true, 600);
        // Only the transfers need a buffer (curl's listing has none either).
        std::vector<char> buffer(op == "list" ? 0 : kChunk);
        if (op == "download") {
            const int out = ::open("/dev/null", O_WRONLY);
            if (!t->OpenFile(argv[4], false, 0))
                return 1;
            for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
                if (::write(out, buffer.data(), n) != static_cast<ssize_t>(n))
                    return 1;
            t->CloseFile();
            ::close(out);
        } else if (op == "upload" && argc > 5) {
            FILE* in = std::fopen(argv[5], "rb");
            if (!in || !t->OpenFile(argv[4], true, 0))
                return 1;
            for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
                if (t->WriteFile(buffer.data(), n) != n)
                    return 1;
            t->CloseFile();
            std::fclose(in);
        } else if (op == "list" && argc > 5) {
            std::list<FileInfo> entries;
            t->ListDirEx(argv[4], entries, false);
            if (entries.size() != std::strtoul(argv[5], nullptr, 10)) {
                std::fprintf(stderr, "listed %zu entries\n", entries.size());
                return 1;
            }
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "client: %s\n", e.what());
        return 1;
    }
    return 0; // the transport's destructor ended the session (QUIT)
}

// ---- the harness ----------------------------------------------------------------

using xrbtest::Median;

struct Row {
    Row(std::string name, std::vector<std::string> ours, std::vector<std::string> curl, std::string removeBefore)
        : name(std::move(name)), ours(std::move(ours)), curl(std::move(curl)), removeBefore(std::move(removeBefore))
    {
    }
    std::string name;
    std::vector<std::string> ours;
    std::vector<std::string> curl;
    std::string removeBefore; // a server-side file removed before each run of either side
    std::vector<double> oursSeconds, curlSeconds, ratios, oursCpu, curlCpu, cpuRatios, oursPeak, curlPeak;
};

void Report(const Row& row)
{
    const auto range = std::minmax_element(row.ratios.begin(), row.ratios.end());
    const auto cpuRange = std::minmax_element(row.cpuRatios.begin(), row.cpuRatios.end());
    std::printf("%-26s transport %7.3f s  curl %7.3f s  ratio %.3f (%.3f-%.3f)  cpu %.3f / %.3f s  "
                "cpu ratio %.3f (%.3f-%.3f)  peak MiB %5.1f / %5.1f\n",
                row.name.c_str(), Median(row.oursSeconds), Median(row.curlSeconds), Median(row.ratios),
                *range.first, *range.second, Median(row.oursCpu), Median(row.curlCpu), Median(row.cpuRatios),
                *cpuRange.first, *cpuRange.second, Median(row.oursPeak) / 1024.0, Median(row.curlPeak) / 1024.0);
}

void WriteSource(const std::string& path, long mib)
{
    std::vector<char> block(kChunk);
    FILE* f = std::fopen(path.c_str(), "wb");
    for (long i = 0; i < mib; ++i) {
        for (size_t j = 0; j < block.size(); j += 4096)
            block[j] = static_cast<char>(i + j / 4096);
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--client")
        return RunClient(argc, argv);
    if (!xrbtest::VsftpdServer::available()) {
        std::puts("ftp_transfer_bench: needs root and vsftpd; skipped");
        return 0;
    }
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const long files = argc > 3 ? std::atol(argv[3]) : 10000;
    const std::string only = argc > 4 ? argv[4] : "all";
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0)
        return 1;
    self[selfLength] = '\0';

    xrbtest::Sandbox sandbox;
    xrbtest::installTestCa();
    xrbtest::ScratchDir local;
    const std::string source = local / "source.bin";
    WriteSource(source, mib);
    std::printf("whole process against whole process (start, connect, log in, transfer, quit); "
                "file %ld MiB, reads and writes of %zu bytes, listing of %ld files, %d runs\n"
                "times are medians of wall time; ratio = transport / curl wall time per run, median (min-max); "
                "cpu ratio = the same for each process's own user + system time; "
                "peak = the process's maximum resident memory (transport / curl)\n",
                mib, kChunk, files, runs);

    for (bool tls : {false, true}) {
        xrbtest::VsftpdServer server(tls);
        const std::string netrc = local / "netrc";
        std::ofstream(netrc) << "machine 127.0.0.1 login " << server.user() << " password " << server.password()
                             << "\n";
        setenv("BENCH_FTP_USER", server.user().c_str(), 1);
        setenv("BENCH_FTP_PASSWORD", server.password().c_str(), 1);
        // The file to download and the directory to list, made directly in
        // the server's root and handed to its user.
        const std::string down = server.root() + "/down.bin";
        if (std::system(("cp '" + source + "' '" + down + "'").c_str()) != 0)
            return 1;
        const std::string dir = server.root() + "/many";
        ::mkdir(dir.c_str(), 0755);
        for (long i = 0; i < files; ++i) {
            char name[96];
            std::snprintf(name, sizeof name, "/domain%05ld.example_backup_%010ld.tar", i, 1700000000L + i);
            std::ofstream(dir + name) << i;
        }
        if (std::system(("chown -R '" + server.user() + "' '" + server.root() + "'").c_str()) != 0)
            return 1;

        const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port());
        std::vector<std::string> curl{"curl", "-sS", "--netrc-file", netrc};
        if (tls) {
            curl.push_back("--ssl-reqd");
            curl.push_back("--cacert");
            curl.push_back(xrbtest::testCertificates().caCert);
        }
        auto withCurl = [&](std::vector<std::string> tail) {
            std::vector<std::string> args = curl;
            args.insert(args.end(), tail.begin(), tail.end());
            return args;
        };
        const std::string storage = server.url();
        std::vector<Row> rows{
            {"download", {self, "--client", "download", storage, "down.bin"},
             withCurl({"-o", "/dev/null", url + "/down.bin"}), ""},
            {"upload", {self, "--client", "upload", storage, "up.bin", source},
             withCurl({"-T", source, url + "/up.bin"}), server.root() + "/up.bin"},
            {"LIST of " + std::to_string(files) + " files", {self, "--client", "list", storage, "many",
                                                               std::to_string(files)},
             withCurl({"-o", "/dev/null", url + "/many/"}), ""},
        };
        // The fixed cost of a process on each side, once, beside the listings.
        if (!tls)
            rows.push_back({"start-up and exit", {self, "--client", "start-up"}, {"curl", "-sS", "-o", "/dev/null", "file:///dev/null"}, ""});
        if (only == "transfers")
            rows.erase(rows.begin() + 2, rows.end());
        else if (only == "listings")
            rows.erase(rows.begin(), rows.begin() + 2);
        for (Row& row : rows)
            row.name = std::string(tls ? "TLS " : "plain ") + row.name;
        for (int run = 0; run < runs; ++run) {
            for (Row& row : rows) {
                xrbtest::ProcessSample ours{}, theirs{};
                for (int side = 0; side < 2; ++side) {
                    const bool oursNow = (side == 0) == (run % 2 == 0);
                    if (!row.removeBefore.empty())
                        ::unlink(row.removeBefore.c_str());
                    (oursNow ? ours : theirs) = xrbtest::SpawnTimed(oursNow ? row.ours : row.curl);
                    struct stat st;
                    if (!row.removeBefore.empty() &&
                        (::stat(row.removeBefore.c_str(), &st) != 0 || st.st_size != mib * static_cast<long>(kChunk))) {
                        std::cerr << "the uploaded file has the wrong size\n";
                        return 1;
                    }
                }
                row.oursSeconds.push_back(ours.seconds);
                row.curlSeconds.push_back(theirs.seconds);
                row.ratios.push_back(ours.seconds / theirs.seconds);
                row.oursCpu.push_back(ours.cpuSeconds);
                row.curlCpu.push_back(theirs.cpuSeconds);
                row.cpuRatios.push_back(ours.cpuSeconds / theirs.cpuSeconds);
                row.oursPeak.push_back(static_cast<double>(ours.peakKiB));
                row.curlPeak.push_back(static_cast<double>(theirs.peakKiB));
            }
        }
        for (const Row& row : rows)
            Report(row);
        std::fflush(stdout);
    }
    return 0;
}
