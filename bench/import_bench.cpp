// --import-file-as-dump of an exported dump against the stages it is made
// of, run alone on the same archive in the same run:
//
//   from a local directory:  sha1sum <archive>; tar xf <archive> -C <dir>
//   from FTP (vsftpd):       curl -o <file> <url>; sha1sum <file>; tar xf <file> -C <dir>
//
// The signature's verdict comes before anything is unpacked, so the stages
// follow one another and the reference is their sum: one shell running
// them in order.  Whole process against whole process: the import is a
// whole xrb-ras run in a sandbox tree of its own (its start, the lock, the
// signature check by the sandbox's stand-in, the header reading, tar, the
// staging checks, the placing and the dump check), the stages are a shell.
// Each run times both sides back to back, the order alternating, every side
// after a sync (none pays for the write-back of what the one before wrote),
// and the figure is the median of the per-run ratios import / stages, with
// their spread, and the import process's peak memory.  The panel's own
// tools that the import calls (here the sandbox's stand-ins: the signature
// check, the converter, the re-encryption, the schema check) are not ours:
// each call is timed by a wrapper, and the ratio is also given with their
// time taken out of the import's.  The stand-in's signature check digests
// the archive, so that figure leaves out the import's digest stage; the
// last figure leaves it out of the stages too (the digest, sha1sum alone,
// is timed in each run): the import's own work against the stages' other
// work.  The FTP side needs root and vsftpd (left out without them).
//
// The dump: a domain dump whose descriptor names its content files, a
// quarter of its bytes in small files of 1 to 31 KiB (16,000 of them at
// 1 GiB), the rest in 8 large ones; exported once by the built binary.
//
//   import_bench [MiB of data, default 1024] [runs, default 5] [small %, default 25]
//                [the xrb-ras binary that imports, default the one built here]
#include "bench/bench_files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using xrbtest::Median;
using xrbtest::SpawnTimed;
using xrbbench::Fail;
using xrbbench::Shell;
using xrbbench::TimedToolSeconds;
using xrbbench::TimeToolCalls;
using xrbbench::WriteText;

namespace {

const char kGuid[] = "6b1e2c3d-0a1b-4c2d-8e3f-0123456789ab";
const char kDescriptor[] = "domains/bench.test/backup_info_2401011200.xml";

std::string importer = XRB_BINARY;

// A sandbox tree of the kind the panel's server has.
class Tree {
public:
    Tree()
    {
        Shell("sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + dir.path() + "' >/dev/null");
    }
    const std::string& root() const { return dir.path(); }
    std::string dumps() const { return dir / "var/lib/orx/dumps"; }
    std::string product() const { return dir / "usr/local/orx"; }
    // Wraps the panel's tools so that each call adds its wall time to a
    // file; ToolSeconds reads and clears their sum.
    void TimeTools()
    {
        for (const char* tool : {"admin/sbin/dumpseal", "admin/sbin/dumpcloak", "admin/sbin/schemacheck",
                                 "admin/bin/objprobe", "admin/bin/faultcourier", "bin/legacy9-lift",
                                 "bin/legacy10-lift"})
            TimeToolCalls(product() + "/" + tool, toolTimes());
    }
    double ToolSeconds() const { return TimedToolSeconds(toolTimes()); }
    std::vector<std::string> command(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"env", "XRB_SYSROOT=" + dir.path(), importer,
                                     "--session-path=" + (dir / "session")};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

private:
    std::string toolTimes() const { return dir / "tool-times"; }
    xrbtest::ScratchDir dir;
};

// The dump in tree's dumps directory; its content files are random bytes
// (content archives do not compress).
void GenerateDump(const Tree& tree, size_t totalMiB, size_t smallPercent)
{
    std::mt19937_64 random(7);
    std::vector<uint64_t> noise(1 << 17); // 1 MiB
    auto fill = [&] {
        for (uint64_t& word : noise)
            word = random();
    };
    const std::string dir = tree.dumps() + "/domains/bench.test/";
    std::string cids;
    size_t files = 0;
    auto content = [&](const std::string& name, size_t bytes) {
        std::ofstream out(dir + name, std::ios::binary);
        for (size_t left = bytes; left > 0;) {
            fill();
            const size_t chunk = std::min(left, noise.size() * sizeof(uint64_t));
            out.write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(chunk));
            left -= chunk;
        }
        if (files % 256 == 0)
            cids += std::string(files ? "    </cid>\n" : "") + "    <cid type=\"vhost\" path=\"\">\n";
        cids += "      <content-file>" + name + "</content-file>\n";
        ++files;
    };
    fs::create_directories(dir);
    const size_t total = totalMiB << 20;
    const size_t large = total * (100 - smallPercent) / 100 / 8;
    for (int i = 0; i < 8; ++i)
        content("backup_large" + std::to_string(i) + "_2401011200.tgz", large);
    size_t small = 0;
    for (size_t left = total - 8 * large; left > 0; ++small) {
        const size_t bytes = std::min(left, size_t((1 + random() % 31) << 10));
        content("backup_small" + std::to_string(small) + "_2401011200.tgz", bytes);
        left -= bytes;
    }
    const std::string descriptor =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
        "  <dump-info>\n    <description>benchmark dump</description>\n  </dump-info>\n"
        "  <domain guid=\"" + std::string(kGuid) + "\" name=\"bench.test\">\n" + cids +
        "    </cid>\n  </domain>\n</migration-dump>\n";
    WriteText(tree.dumps() + "/" + kDescriptor, descriptor);
    const std::string props = std::string("GUID_") + kGuid + "\ndump_full\nobjectid_bench.test\n";
    WriteText(dir + ".discovered/backup_info_2401011200/props", props);
    std::printf("dump: %zu MiB, 8 content files of %zu MiB, %zu small ones\n", totalMiB, large >> 20, small);
}

// The single archive the built binary exports the dump to.
std::string ExportDump(const Tree& from, const std::string& exchange)
{
    return xrbbench::ExportedVolume(from.command({"--export-dump-as-file", std::string("--dump-specification=") +
                                                  kDescriptor, "--dump-file-specification=" + exchange + "/"}),
                                    exchange);
}

// Each run's import and stages, after a sync each.
struct Sides {
    std::vector<double> import, stages, tools, digests, ratios, ownRatios, strictRatios;
    long peakKiB = 0;

    void Run(const Tree& tree, const std::vector<std::string>& importCommand,
             const std::vector<std::string>& stagesCommand, const std::vector<std::string>& digestCommand,
             bool importFirst)
    {
        tree.ToolSeconds();
        xrbtest::ProcessSample ours{}, reference{};
        for (int side = 0; side < 2; ++side) {
            ::sync();
            if ((side == 0) == importFirst)
                ours = SpawnTimed(importCommand, "/dev/null");
            else
                reference = SpawnTimed(stagesCommand, "/dev/null");
        }
        import.push_back(ours.seconds);
        stages.push_back(reference.seconds);
        ratios.push_back(ours.seconds / reference.seconds);
        tools.push_back(tree.ToolSeconds());
        ::sync();
        digests.push_back(SpawnTimed(digestCommand, "/dev/null").seconds);
        ownRatios.push_back((ours.seconds - tools.back()) / reference.seconds);
        strictRatios.push_back((ours.seconds - tools.back()) / (reference.seconds - digests.back()));
        peakKiB = std::max(peakKiB, ours.peakKiB);
    }
    void PrintRun(const char* what) const
    {
        std::printf("run %zu: %s import %.2f s (panel's tools %.2f s), stages %.2f s (digest %.2f s), ratio %.3f, "
                    "without the tools %.3f, without the tools and the digest %.3f\n",
                    import.size(), what, import.back(), tools.back(), stages.back(), digests.back(), ratios.back(),
                    ownRatios.back(), strictRatios.back());
    }
    void Print(const char* what, const char* reference) const
    {
        const auto range = std::minmax_element(ratios.begin(), ratios.end());
        const auto own = std::minmax_element(ownRatios.begin(), ownRatios.end());
        const auto strict = std::minmax_element(strictRatios.begin(), strictRatios.end());
        std::printf("%s: import %.2f s (panel's tools %.2f s), %s %.2f s (digest %.2f s)\n"
                    "  ratio import / stages %.3f (min %.3f, max %.3f); without the panel's tools %.3f (min %.3f, "
                    "max %.3f); without the tools and the digest %.3f (min %.3f, max %.3f); peak memory of the "
                    "import %.1f MiB\n",
                    what, Median(import), Median(tools), reference, Median(stages), Median(digests), Median(ratios),
                    *range.first, *range.second, Median(ownRatios), *own.first, *own.second, Median(strictRatios),
                    *strict.first, *strict.second, peakKiB / 1024.0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each run's line as it ends
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const size_t smallPercent = std::min<size_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 25, 100);

    Tree from, to;
    xrbtest::ScratchDir exchange, work;
    GenerateDump(from, mib, smallPercent);
    const std::string archive = ExportDump(from, exchange.path());
    if (argc > 4)
        importer = argv[4];
    // The importing server checks signatures with the exporting one's key.
    fs::create_directories(to.product() + "/standin");
    for (const char* key : {"dumpseal-key.pem", "dumpseal-pub.pem"})
        fs::copy_file(from.product() + "/standin/" + key, to.product() + "/standin/" + key,
                      fs::copy_option::overwrite_if_exists);
    to.TimeTools();
    std::printf("archive: %.1f MiB; whole process against whole process, every side after a sync\n",
                fs::file_size(archive) / 1048576.0);

    // The reference unpacks on the import's file system.
    const std::string unpacked = to.root() + "/unpacked";
    const std::string downloaded = work / "downloaded.tar";
    auto clear = [&] {
        fs::remove_all(to.dumps());
        fs::create_directories(to.dumps());
        fs::remove_all(to.root() + "/session");
        fs::remove_all(unpacked);
        fs::create_directories(unpacked);
        fs::remove(downloaded);
    };
    const std::vector<std::string> localImport =
        to.command({"--import-file-as-dump", "--dump-file-specification=" + archive});
    const std::vector<std::string> localStages = {
        "sh", "-c", "sha1sum '" + archive + "' && tar xf '" + archive + "' -C '" + unpacked + "'"};

    Sides local;
    clear();
    SpawnTimed(localImport, "/dev/null"); // warm-up: page cache, the first process's libraries
    for (int run = 0; run < runs; ++run) {
        clear();
        local.Run(to, localImport, localStages, {"sha1sum", archive}, run % 2 == 0);
        local.PrintRun("local");
    }

    Sides ftp;
    std::unique_ptr<xrbtest::VsftpdServer> server;
    if (xrbtest::VsftpdServer::available()) {
        server.reset(new xrbtest::VsftpdServer(false));
        fs::copy_file(archive, server->root() + "/dump.tar");
        Shell("chown -R '" + server->user() + "' '" + server->root() + "'");
        const std::string url = server->url();
        const std::string::size_type host = url.find("://") + 3;
        const std::string storage = url.substr(0, host) + server->user() + "@" + url.substr(host) + "/dump.tar";
        // curl reads the account from a netrc file, never from its arguments.
        const std::string netrc = work / "netrc";
        const std::string account = "machine 127.0.0.1 login " + server->user() + " password " +
                                    server->password() + "\n";
        WriteText(netrc, account);
        fs::permissions(netrc, fs::owner_read | fs::owner_write);
        std::vector<std::string> ftpImport = to.command({"--import-file-as-dump", "--dump-file-specification=" + storage});
        ftpImport.insert(ftpImport.begin() + 1, "DUMP_STORAGE_PASSWD=" + server->password());
        const std::vector<std::string> ftpStages = {
            "sh", "-c",
            "curl -sS --netrc-file '" + netrc + "' -o '" + downloaded + "' '" + server->url("dump.tar") +
                "' && sha1sum '" + downloaded + "' && tar xf '" + downloaded + "' -C '" + unpacked + "'"};
        clear();
        SpawnTimed(ftpImport, "/dev/null");
        for (int run = 0; run < runs; ++run) {
            clear();
            ftp.Run(to, ftpImport, ftpStages, {"sha1sum", downloaded}, run % 2 == 0);
            ftp.PrintRun("FTP");
        }
    } else {
        std::printf("FTP side left out: needs root and vsftpd\n");
    }

    local.Print("from a local directory", "sha1sum + tar xf");
    if (!ftp.ratios.empty())
        ftp.Print("from FTP (vsftpd)", "curl + sha1sum + tar xf");
    return 0;
}
