// Streams a 1 GiB file up to and down from a local vsftpd through the FTP
// transport, plain and with explicit TLS, and does the same with the curl
// command line against the same server.  Prints both times, their ratio and
// the peak memory of this process.  Needs root and vsftpd.
//
//   ftp_transfer_bench [size in MiB, default 1024]
#include "repository-transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace orlax;

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double RunCurl(const std::string& arguments)
{
    auto start = std::chrono::steady_clock::now();
    const std::string command = "curl -sS " + arguments;
    if (std::system(command.c_str()) != 0) {
        std::cerr << "curl failed: " << command << "\n";
        std::exit(1);
    }
    return Seconds(start);
}

void Report(const char* what, double ours, double curl)
{
    std::printf("%-28s transport %7.2f s   curl %7.2f s   ratio %.3f\n", what, ours, curl, ours / curl);
}

} // namespace

int main(int argc, char** argv)
{
    if (!xrbtest::VsftpdServer::available()) {
        std::puts("ftp_transfer_bench: needs root and vsftpd; skipped");
        return 0;
    }
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const size_t chunk = 1 << 20;
    xrbtest::Sandbox sandbox;
    xrbtest::installTestCa();
    xrbtest::ScratchDir local;
    const std::string source = local / "source.bin";
    {
        std::vector<char> block(chunk);
        FILE* f = std::fopen(source.c_str(), "wb");
        for (long i = 0; i < mib; ++i) {
            for (size_t j = 0; j < block.size(); j += 4096)
                block[j] = static_cast<char>(i + j / 4096);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    const long baseKiB = xrbtest::peakMemoryKiB();
    std::printf("file size %ld MiB, chunk %zu bytes\n", mib, chunk);

    for (bool tls : {false, true}) {
        xrbtest::VsftpdServer server(tls);
        const std::string netrc = local / "netrc";
        std::ofstream(netrc) << "machine 127.0.0.1 login " << server.user() << " password " << server.password()
                             << "\n";
        const std::string curlTls =
            tls ? " --ssl-reqd --cacert '" + xrbtest::testCertificates().caCert + "'" : std::string();
        const std::string curlUrl = "ftp://127.0.0.1:" + std::to_string(server.port());
        std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url()));
        t->InitCredentials(server.user(), server.password(), true, 600);
        std::vector<char> buffer(chunk);

        auto start = std::chrono::steady_clock::now();
        FILE* in = std::fopen(source.c_str(), "rb");
        t->OpenFile("ours.bin", true, 0);
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
            t->WriteFile(buffer.data(), n);
        t->CloseFile();
        std::fclose(in);
        const double upOurs = Seconds(start);
        const double upCurl = RunCurl("--netrc-file '" + netrc + "'" + curlTls + " -T '" + source + "' " + curlUrl +
                                      "/curl.bin");

        start = std::chrono::steady_clock::now();
        long long total = 0;
        t->OpenFile("ours.bin", false, 0);
        for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
            total += static_cast<long long>(n);
        t->CloseFile();
        const double downOurs = Seconds(start);
        if (total != static_cast<long long>(mib) * (1 << 20)) {
            std::cerr << "download returned " << total << " bytes\n";
            return 1;
        }
        const double downCurl = RunCurl("--netrc-file '" + netrc + "'" + curlTls + " -o /dev/null " + curlUrl +
                                        "/curl.bin");

        std::printf("vsftpd %s\n", tls ? "explicit TLS" : "plain");
        Report("  upload", upOurs, upCurl);
        Report("  download", downOurs, downCurl);
    }
    const long peakKiB = xrbtest::peakMemoryKiB();
    std::printf("peak memory (VmHWM) %.1f MiB, growth during transfers %.1f MiB\n", peakKiB / 1024.0,
                (peakKiB - baseKiB) / 1024.0);
    return 0;
}
