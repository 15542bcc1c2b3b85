// Export of a generated dump of about 1 GiB (a server dump with one domain
// dump: large content archives and many small ones) through ExportToRepo to
// a local vsftpd over plain FTP and to a local directory, against the three
// stages of that work alone on the same data, in the same run:
//
//   tar cf - <the dump's files> | cat > /dev/null       (archiving)
//   tar cf - -b 2000 <the dump's files> | cat > /dev/null
//                     (archiving as the export runs tar: in records of 2,000
//                      blocks, which save tar most of its reads and writes;
//                      the export passes the archive's end on as tar's
//                      default record of 20 blocks pads it, so its bytes are
//                      those of the first line)
//   tar cf - -b 2000 <the dump's files> | cat > <a file in the export's directory>
//                                       (the same, to where the export writes)
//   tar cf - <the dump's files> | sha1sum > /dev/null   (the digest)
//   curl -T <a file of the archive's size> to the same vsftpd  (the upload)
//
// Each run times every side back to back, in an order of its own, so one
// run's ratios are measured under the same machine load.  Every side starts
// after a sync, so none pays for the write-back of the data the side before
// it wrote.  The FTP server keeps its files on a memory file system where
// there is one ("/dev/shm"): in production it is another machine, whose disk
// does not compete with the export's own file-system work, while here one
// disk would serve both (its write-back of the gigabyte just received held up
// the staging tree's removal of the export it came from by up to 0.7 s).
//
// Whole process against whole process: each export runs in a process of its
// own (this program started again with --export), from its start to its
// exit, as the panel runs the utility, and each stage is a shell pipeline.
// So an export to FTP logs in to the server, as the curl upload does (here
// the login takes about 0.03 s, since the test account's password is hashed
// with SHA-512 crypt: the system's default, yescrypt, would add about 0.13 s
// to every login; curl's is printed).
// The export's figure is the whole operation (staging, re-encryption tool
// stand-in, header, tar, digest, signature, upload).  The target: the export,
// to a directory and to FTP, at least 0.9x the throughput of archiving alone
// (tar cf - | cat > /dev/null), and a peak memory of the export's process
// under 64 MiB whatever the dump's size; the ratio against the slowest stage
// of the run is printed too.  Needs root and vsftpd.
// More figures say what the goal's ratio holds that is not the export's
// own: the exports against archiving as they run tar, the export to a
// directory against that archiving into a file of the same directory (the
// same end point: the archive on that file system, whose write-back a large
// archive meets), and both exports with the time of the panel's
// re-encryption tool taken out (here the sandbox's stand-in, timed by a
// wrapper; the export waits for it before tar starts, while the signing
// tool's call runs beside tar and is left in).
// Many small files cost the export more than their bytes (each is a member
// tar opens and a name the export lists): the third argument sets the share
// of the data in small archives (0: none).
//
//   export_bench [MiB of data, default 1024] [runs, default 3] [small %, default 25]
//   BENCH_XRB_RAS=1: the exports are runs of the xrb-ras binary as the panel
//                runs it (--export-dump-as-file into the directory or onto
//                the server), not this program's --export; BENCH_XRB_RAS=<path>:
//                the same with that copy of the binary (so that the build's
//                own may be rebuilt meanwhile)
//   BENCH_BASELINE=<another build of this program>: each run also times that
//                build's exports among its sides (old against new, side by
//                side under the same load)
//   export_bench --export <directory> | <FTP storage URL with the user> <work directory>  (one export;
//                the password comes from BENCH_FTP_PASSWORD; prints the volume names)
#include "bench/bench_files.h"
#include "repository-transport/archive/tar_record_trim.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

const char kDescriptor[] = "backup_info_2401011200.xml";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `bytes` of pseudo-random data (content archives do not compress).
void writeRandom(const std::string& path, size_t bytes, std::mt19937_64& random)
{
    static std::vector<uint64_t> block(1 << 17); // 1 MiB
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    while (bytes > 0) {
        for (uint64_t& word : block)
            word = random();
        const size_t chunk = std::min(bytes, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
        bytes -= chunk;
    }
}

std::string descriptor(const std::string& element, const std::string& guid, const std::string& name,
                       const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
           "  <dump-info>\n    <description>benchmark dump</description>\n  </dump-info>\n"
           "  <" + element + " guid=\"" + guid + "\" name=\"" + name + "\">" + inner + "</" + element + ">\n"
           "</migration-dump>\n";
}

// The dump in the dumps directory; returns the paths tar is given for the
// stages alone: smallPercent of the data in archives of 1 to 31 KiB, the
// rest in 8 large content archives.
std::vector<std::string> makeDump(const std::string& root, size_t totalMiB, size_t smallPercent)
{
    std::mt19937_64 random(42);
    const std::string domain = "domains/bench.test/";
    xrbbench::WriteText(root + "/" + kDescriptor, descriptor("admin", "00000000-0000-0000-0000-000000000001", "admin",
                                                   "<domain guid=\"d-bench\" name=\"bench.test\"/>"));
    xrbbench::WriteText(root + "/.discovered/backup_info_2401011200/props",
              "GUID_00000000-0000-0000-0000-000000000001\ndump_full\nobjectid_admin\n");
    xrbbench::WriteText(root + "/" + domain + kDescriptor, descriptor("domain", "d-bench", "bench.test", ""));
    xrbbench::WriteText(root + "/" + domain + ".discovered/backup_info_2401011200/props",
              "GUID_d-bench\ndump_full\nobjectid_bench.test\n");

    const size_t total = totalMiB << 20;
    const size_t large = total * (100 - smallPercent) / 100 / 8;
    for (int i = 0; i < 8; ++i)
        writeRandom(root + "/" + domain + "content/backup_large" + std::to_string(i) + "_2401011200.tgz", large,
                    random);
    size_t smallBytes = total - 8 * large;
    size_t count = 0;
    for (; smallBytes > 0; ++count) {
        const size_t size = std::min(smallBytes, size_t((1 + random() % 31) << 10));
        writeRandom(root + "/" + domain + "content/backup_small" + std::to_string(count) + "_2401011200.tgz", size,
                    random);
        smallBytes -= size;
    }
    std::printf("dump: %zu MiB, 8 content archives of %zu MiB, %zu small ones\n", totalMiB, large >> 20, count);
    return {kDescriptor, ".discovered", "domains"};
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

int shell(const std::string& line)
{
    const int status = std::system(line.c_str());
    if (status != 0)
        std::fprintf(stderr, "failed (%d): %s\n", status, line.c_str());
    return status;
}

// Where the FTP server's directory goes: "/dev/shm" when that is a memory
// file system, else "" (the temporary directory).
std::string serverRootBase()
{
    struct statfs fileSystem;
    if (statfs("/dev/shm", &fileSystem) == 0 && fileSystem.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return "";
}

// The start of a timed side: what earlier sides wrote is on disk first.
std::chrono::steady_clock::time_point settledStart()
{
    ::sync();
    return std::chrono::steady_clock::now();
}

void removeAll(const std::string& root, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        fs::remove(root + "/" + name);
}

// --export: one export of the dump in the sandbox the environment names, to a
// local directory or to FTP; the volume names on standard output.
int RunExport(int argc, char** argv)
{
    try {
        std::unique_ptr<tRepository> source(CreateDefaultLocalRepository());
        std::unique_ptr<tRepository> destination;
        if (argc == 3) {
            destination.reset(CreateLocalRepository(argv[2]));
        } else if (argc == 4) {
            const char* password = std::getenv("BENCH_FTP_PASSWORD");
            destination.reset(CreateRepository(argv[2], password ? password : "", true));
            destination->GetTransport().SetLocalWorkDir(argv[3]);
        } else {
            return 2;
        }
        std::vector<std::string> names;
        source->ExportToRepo(kDescriptor, *destination, "", "export", "tar", 0, 0, &names, nullptr, false);
        for (const std::string& name : names)
            std::printf("%s\n", name.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--export")
        return RunExport(argc, argv);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t smallPercent = std::min<size_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 25, 100);
    if (!xrbtest::VsftpdServer::available()) {
        std::fprintf(stderr, "needs root and vsftpd\n");
        return 1;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir local, work, scratch;
    // Each call of the re-encryption tool adds its wall time to a file.
    const std::string toolTimes = scratch / "tool-times";
    xrbbench::TimeToolCalls(sandbox.productRoot() + "/admin/sbin/dumpcloak", toolTimes);
    // The seconds the tool took since the last call.
    auto toolSeconds = [&toolTimes] { return xrbbench::TimedToolSeconds(toolTimes); };
    const std::vector<std::string> items = makeDump(sandbox.dumpsDir(), mib, smallPercent);
    const std::string serverBase = serverRootBase();
    xrbtest::VsftpdServer server(false, serverBase);
    std::printf("whole process against whole process; FTP server's files in %s; every side starts after a sync\n",
                serverBase.empty() ? "the temporary directory (no memory file system found)" : serverBase.c_str());

    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0)
        return 1;
    self[selfLength] = '\0';
    const std::string url = server.url();
    const std::string::size_type host = url.find("://") + 3;
    const std::string storage = url.substr(0, host) + server.user() + "@" + url.substr(host) + "/";
    std::vector<std::string> toFtp = {self, "--export", storage, work.path()};
    std::vector<std::string> toLocal = {self, "--export", local.path()};
    const char* xrbRas = std::getenv("BENCH_XRB_RAS");
    if (xrbRas && *xrbRas != '\0' && std::string(xrbRas) != "0") {
        const std::string binary = std::string(xrbRas) == "1" ? std::string(XRB_BINARY) : std::string(xrbRas);
        // The password of the storage comes from the environment, as the
        // panel hands it over.
        setenv("DUMP_STORAGE_PASSWD", server.password().c_str(), 1);
        auto command = [&](const std::string& target) {
            return std::vector<std::string>{binary, "--session-path=" + (scratch / "session"),
                                            "--export-dump-as-file",
                                            std::string("--dump-specification=") + kDescriptor,
                                            "--dump-file-specification=" + target};
        };
        toFtp = command(storage);
        toLocal = command(local.path() + "/");
        std::printf("exports: the xrb-ras binary %s, --export-dump-as-file\n", binary.c_str());
    }
    const char* baselineEnv = std::getenv("BENCH_BASELINE");
    const std::string baseline = baselineEnv ? baselineEnv : "";
    std::vector<std::string> baseToFtp = toFtp, baseToLocal = toLocal;
    baseToFtp[0] = baseline;
    baseToLocal[0] = baseline;
    setenv("BENCH_FTP_PASSWORD", server.password().c_str(), 1);
    const std::string volumesList = scratch / "volumes";
    // One export in a process of its own, after a sync; its volume names.
    auto exportTimed = [&](const std::vector<std::string>& command, std::vector<std::string>& volumes) {
        ::sync();
        const xrbtest::ProcessSample sample = xrbtest::SpawnTimed(command, volumesList.c_str());
        volumes.clear();
        std::ifstream in(volumesList);
        for (std::string line; std::getline(in, line);)
            volumes.push_back(line);
        return sample;
    };

    std::string members;
    for (const std::string& item : items)
        members += " '" + item + "'";
    const std::string tar = "tar cf - -C '" + sandbox.dumpsDir() + "'" + members;
    // tar as the export runs it.
    const std::string tarLarge = "tar cf - --blocking-factor=" + std::to_string(kLargeRecordBlocks) + " -C '" +
                                 sandbox.dumpsDir() + "'" + members;
    const std::string tarCat = tar + " | cat > /dev/null";
    const std::string tarLargeCat = tarLarge + " | cat > /dev/null";
    const std::string largeLabel = "tar cf - -b " + std::to_string(kLargeRecordBlocks);
    const std::string catFile = local / "tar-cat.tar";
    const std::string tarLargeCatFile = tarLarge + " | cat > '" + catFile + "'";
    const std::string tarSha1 = tar + " | sha1sum > /dev/null";
    // curl reads the account from a netrc file, never from its arguments.
    const std::string netrc = scratch / "netrc";
    xrbbench::WriteText(netrc, "machine 127.0.0.1 login " + server.user() + " password " + server.password() + "\n");
    fs::permissions(netrc, fs::owner_read | fs::owner_write);

    // Warm-up: builds the content indexes once and fills the page cache (the
    // archive it leaves is the curl upload's file).  Then one export to the
    // server, removed again: otherwise only the first timed export to FTP
    // would write its gigabyte into memory this machine had not used yet,
    // which here made it up to 0.7 s slower than every later run; each later
    // side reuses what the one before it freed.
    std::vector<std::string> names;
    exportTimed(toLocal, names);
    if (names.size() != 1)
        return 1;
    const std::string uploadFile = local / "warm.tar";
    fs::rename(local / names[0], uploadFile);
    std::vector<std::string> serverWarmUp;
    exportTimed(toFtp, serverWarmUp);
    removeAll(server.root(), serverWarmUp);
    toolSeconds();
    const uint64_t archiveBytes = fs::file_size(uploadFile);
    // curl also says when its transfer began: the login and the commands
    // before the upload took that long.
    const std::string curlLogin = scratch / "curl-login";
    const std::string curl = "curl -sS --netrc-file '" + netrc + "' -T '" + uploadFile + "' '" +
                             server.url("curl-upload.bin") + "' -w '%{time_pretransfer}\\n' > '" + curlLogin + "'";
    if (shell(tarCat) != 0)
        return 1;

    std::vector<double> ftp, dir, cat, largeCat, largeCatToFile, sha1, upload, login, baseFtp, baseDir, ftpTool,
        dirTool;
    long peakKiB = 0;
    // One side: an export in a process of its own, its seconds into
    // times; this build's exports also give the re-encryption tool's
    // seconds (toolTimes) and the peak memory.
    auto exportSide = [&](const std::vector<std::string>* command, std::string serverRoot,
                          std::vector<double>* times, std::vector<double>* toolTimes) {
        return [&, command, serverRoot, times, toolTimes]() -> bool {
            std::vector<std::string> volumes;
            const xrbtest::ProcessSample sample = exportTimed(*command, volumes);
            times->push_back(sample.seconds);
            const double tool = toolSeconds();
            if (toolTimes) {
                toolTimes->push_back(tool);
                peakKiB = std::max(peakKiB, sample.peakKiB);
            }
            removeAll(serverRoot, volumes);
            return true;
        };
    };
    // A stage's pipeline after a sync; what it leaves goes after the clock stops.
    auto stageSide = [&](const std::string* line, std::vector<double>* times, std::string leftover) {
        return [&, line, times, leftover]() -> bool {
            const auto start = settledStart();
            if (shell(*line) != 0)
                return false;
            times->push_back(secondsSince(start));
            if (!leftover.empty())
                fs::remove(leftover);
            return true;
        };
    };
    for (int run = 0; run < runs; ++run) {
        std::vector<std::function<bool()>> sides = {
            exportSide(&toFtp, server.root(), &ftp, &ftpTool),
            exportSide(&toLocal, local.path(), &dir, &dirTool),
            stageSide(&tarCat, &cat, ""),
            stageSide(&tarLargeCat, &largeCat, ""),
            stageSide(&tarLargeCatFile, &largeCatToFile, catFile),
            stageSide(&tarSha1, &sha1, ""),
            stageSide(&curl, &upload, server.root() + "/curl-upload.bin"),
        };
        if (!baseline.empty()) {
            sides.push_back(exportSide(&baseToFtp, server.root(), &baseFtp, nullptr));
            sides.push_back(exportSide(&baseToLocal, local.path(), &baseDir, nullptr));
        }
        // A side runs slower for some seconds after one that wrote a
        // gigabyte to the local disk, even with the sync between them (here
        // tar | cat > /dev/null took up to 1.4 s against 1.05 s alone): in a
        // fixed order that would always fall on the same sides.  So each run
        // takes its sides in an order of its own, the same in every run of
        // the program.
        std::mt19937 order(1000 + run);
        std::shuffle(sides.begin(), sides.end(), order);
        for (const auto& side : sides) {
            if (!side())
                return 1;
        }
        {
            std::ifstream in(curlLogin);
            double seconds = 0;
            if (!(in >> seconds))
                return 1;
            login.push_back(seconds);
        }
        if (!baseline.empty())
            std::printf("run %d: baseline export to FTP %.2f s, to a directory %.2f s\n", run + 1, baseFtp.back(),
                        baseDir.back());

        const double slowest = std::max({cat.back(), sha1.back(), upload.back()});
        std::printf("run %d: export to FTP %.2f s, to a directory %.2f s (re-encryption tool %.3f s, %.3f s); "
                    "tar | cat %.2f s, %s | cat %.2f s, %s | cat > file %.2f s, "
                    "tar | sha1sum %.2f s, curl upload %.2f s (its login %.3f s); "
                    "tar | cat / export: to FTP %.3f, to a directory %.3f; slowest stage / export to FTP %.3f\n",
                    run + 1, ftp.back(), dir.back(), ftpTool.back(), dirTool.back(), cat.back(),
                    largeLabel.c_str(), largeCat.back(), largeLabel.c_str(), largeCatToFile.back(), sha1.back(),
                    upload.back(), login.back(), cat.back() / ftp.back(), cat.back() / dir.back(),
                    slowest / ftp.back());
    }

    const double megabytes = archiveBytes / 1e6;
    auto report = [&](const char* what, const std::vector<double>& times) {
        const Spread s = spread(times);
        std::printf("%-30s median %7.2f s (min %.2f, max %.2f)  %7.1f MB/s\n", what, s.median, s.min, s.max,
                    megabytes / s.median);
    };
    std::printf("archive: %.1f MiB (signature block included)\n", archiveBytes / 1048576.0);
    report("export to vsftpd (FTP)", ftp);
    report("export to a directory", dir);
    report("tar cf - | cat", cat);
    report((largeLabel + " | cat").c_str(), largeCat);
    report((largeLabel + " | cat > file").c_str(), largeCatToFile);
    report("tar cf - | sha1sum", sha1);
    report("curl upload to vsftpd", upload);
    {
        const Spread l = spread(login);
        std::printf("%-30s median %7.3f s (min %.3f, max %.3f)\n", "  of which its login", l.median, l.min, l.max);
    }
    // Each run's ratio from the sides of that run: throughput of the export
    // against the reference, i.e. the reference's time over the export's.
    std::vector<double> ratioFtp, ratioDir;
    for (int run = 0; run < runs; ++run) {
        const double slowest = std::max({cat[run], sha1[run], upload[run]});
        ratioFtp.push_back(slowest / ftp[run]);
        ratioDir.push_back(std::max(cat[run], sha1[run]) / dir[run]);
    }
    // The medians (with min and max) of reference[run] / measured[run], for
    // the exports to FTP and to a directory.
    auto printRatios = [runs](const std::string& title, const std::vector<double>& referenceFtp,
                              const std::vector<double>& measuredFtp, const std::vector<double>& referenceDir,
                              const std::vector<double>& measuredDir) {
        std::vector<double> toFtp, toDir;
        for (int run = 0; run < runs; ++run) {
            toFtp.push_back(referenceFtp[run] / measuredFtp[run]);
            toDir.push_back(referenceDir[run] / measuredDir[run]);
        }
        const Spread f = spread(toFtp), d = spread(toDir);
        std::printf("%s\n", title.c_str());
        std::printf("  export to FTP          %.3f (min %.3f, max %.3f)\n", f.median, f.min, f.max);
        std::printf("  export to a directory  %.3f (min %.3f, max %.3f)\n", d.median, d.min, d.max);
    };
    printRatios("GOAL (0.9 or more): throughput ratio, export / tar cf - | cat, median of the runs' ratios:", cat,
                ftp, cat, dir);
    std::vector<double> ftpOwn, dirOwn;
    for (int run = 0; run < runs; ++run) {
        ftpOwn.push_back(ftp[run] - ftpTool[run]);
        dirOwn.push_back(dir[run] - dirTool[run]);
    }
    printRatios("the same ratio with the re-encryption tool's time (the panel's tool, a stand-in here) taken out of "
                "the export's:",
                cat, ftpOwn, cat, dirOwn);
    printRatios("throughput ratio, export / " + largeLabel + " | cat (the archiving as the export runs tar):",
                largeCat, ftp, largeCat, dir);
    {
        std::vector<double> toFile;
        for (int run = 0; run < runs; ++run)
            toFile.push_back(largeCatToFile[run] / dir[run]);
        const Spread c = spread(toFile);
        std::printf("throughput ratio, export to a directory / %s | cat > a file in that directory "
                    "(the same archiving and end point): median %.3f (min %.3f, max %.3f)\n",
                    largeLabel.c_str(), c.median, c.min, c.max);
    }
    const Spread f = spread(ratioFtp), d = spread(ratioDir);
    std::printf("throughput ratio, export to FTP / slowest stage of the run: median %.3f (min %.3f, max %.3f)\n",
                f.median, f.min, f.max);
    std::printf("throughput ratio, export to a directory / slower of tar|cat, tar|sha1sum: median %.3f (min %.3f, "
                "max %.3f)\n",
                d.median, d.min, d.max);
    std::printf("peak memory of an export's process (largest of the runs): %ld KiB (goal: under 64 MiB)\n",
                peakKiB);
    if (!baseline.empty()) {
        printRatios("baseline (" + baseline +
                        "), the same ratio in the same runs:",
                    cat, baseFtp, cat, baseDir);
        printRatios("throughput of this build / the baseline, run by run (above 1: this build is faster):",
                    baseFtp, ftp, baseDir, dir);
    }
    return 0;
}
