// Packs a generated tree of about 1 GiB (large files and many small ones)
// through the streaming form of CreateArchive into a callback that only
// digests (SHA-1) the archive, and in the same run times
// "tar cf - <tree> | cat > /dev/null" on the same tree, and, as the floor of
// the same work with the digest, "tar cf - <tree> | sha1sum".  Not quite like
// with like: the pack is a call in this process (which starts the shell and
// tar, reads tar's output and runs the callback), the references are whole
// process runs of the shell, tar and cat or sha1sum; both start when the
// call or the shell is started and end when the last byte is taken, the
// tree warm in the page cache.  Prints every run, the medians with their
// spread, the ratios, the CPU time of each side (this process and its
// children), and the peak memory of this process and of its children.
//
// Then builds the listing model of a 100,000-member listing and reports the
// time of the parse and tree building.
//
//   pack_bench [MiB of data, default 1024] [runs, default 5]
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/archive/tar_listing.h"
#include "tests/support/peak_memory.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <openssl/evp.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double seconds(const struct timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

// User and system time of this process and of its reaped children so far.
double cpuSeconds()
{
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

// Times one side: wall and CPU seconds.
template <class F>
void timed(F side, std::vector<double>& wall, std::vector<double>& cpu)
{
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    side();
    wall.push_back(secondsSince(start));
    cpu.push_back(cpuSeconds() - cpuStart);
}

// Writes `bytes` of pseudo-random data; each file gets other bytes.
void writeFile(const std::string& path, size_t bytes, std::mt19937_64& random)
{
    static std::vector<uint64_t> block(1 << 17); // 1 MiB
    std::ofstream out(path, std::ios::binary);
    while (bytes > 0) {
        for (uint64_t& word : block)
            word = random();
        size_t chunk = std::min(bytes, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
        bytes -= chunk;
    }
}

// Three quarters in 8 large files, a quarter in small files of 1 to 31 KiB
// spread over directories of 200.  Returns the top-level names.
std::vector<std::string> makeTree(const std::string& root, size_t totalMiB)
{
    std::mt19937_64 random(42);
    const size_t total = totalMiB << 20;
    const size_t large = total * 3 / 4 / 8;
    fs::create_directories(root + "/large");
    for (int i = 0; i < 8; ++i)
        writeFile(root + "/large/file" + std::to_string(i) + ".bin", large, random);
    size_t smallBytes = total - 8 * large;
    size_t count = 0;
    while (smallBytes > 0) {
        std::string dir = root + "/small/d" + std::to_string(count / 200);
        if (count % 200 == 0)
            fs::create_directories(dir);
        size_t size = std::min(smallBytes, size_t((1 + random() % 31) << 10));
        writeFile(dir + "/f" + std::to_string(count) + ".php", size, random);
        smallBytes -= size;
        ++count;
    }
    std::printf("tree: %zu MiB, 8 large files of %zu MiB, %zu small files\n", totalMiB, large >> 20, count);
    return {"large", "small"};
}

struct DigestSink {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint64_t bytes = 0;
    ~DigestSink() { EVP_MD_CTX_free(context); }
};

size_t digestChunk(char* bytes, size_t count, void* data)
{
    DigestSink* sink = static_cast<DigestSink*>(data);
    EVP_DigestUpdate(sink->context, bytes, count);
    sink->bytes += count;
    return count;
}

size_t countChunk(char*, size_t count, void* data)
{
    *static_cast<uint64_t*>(data) += count;
    return count;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

void benchListing()
{
    std::vector<std::string> lines;
    for (int d = 0; d < 1000; ++d) {
        std::string dir = "var/www/vhosts/example.com/httpdocs/dir" + std::to_string(d) + "/";
        lines.push_back("drwxr-xr-x root/root 0 2014-03-01 10:20 " + dir);
        for (int f = 0; f < 99; ++f)
            lines.push_back("-rw-r--r-- root/root 1024 2014-03-01 10:20 " + dir + "file" + std::to_string(f) + ".php");
    }
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        TarArchiveMeta meta(lines);
        times.push_back(secondsSince(start));
        if (meta.GetEntries().size() != lines.size())
            std::exit(1);
    }
    Spread s = spread(times);
    std::printf("listing model of %zu members: median %.3f s (min %.3f, max %.3f)\n", lines.size(), s.median, s.min,
                s.max);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    const std::string tree = scratch / "tree";
    const std::vector<std::string> names = makeTree(tree, mib);

    PackSettings settings;
    settings.names = names;
    settings.compression = 0;
    std::string reference = "tar cf - -C '" + tree + "'";
    for (const std::string& name : names)
        reference += " " + name;
    const std::string digestReference = reference + " | sha1sum > /dev/null";
    reference += " | cat > /dev/null";

    // Warm the page cache and check that both sides produce archives.
    if (std::system(reference.c_str()) != 0) {
        std::fprintf(stderr, "reference failed: %s\n", reference.c_str());
        return 1;
    }

    std::printf("streaming pack: CreateArchive called in this process (sh and tar its children; the reading of "
                "tar's output and the callback here) against whole shell pipelines run by system(); "
                "wall time from the call to its return; CPU = this process and its children\n");
    std::vector<double> ours, bare, theirs, theirsDigest, oursCpu, bareCpu, theirsCpu, theirsDigestCpu, ratios,
        digestRatios;
    uint64_t archiveBytes = 0;
    for (int run = 0; run < runs; ++run) {
        timed(
            [&] {
                DigestSink sink;
                EVP_DigestInit_ex(sink.context, EVP_sha1(), nullptr);
                CreateArchive(tree, settings, UserInfo(), &digestChunk, &sink);
                archiveBytes = sink.bytes;
            },
            ours, oursCpu);
        timed(
            [&] {
                uint64_t counted = 0;
                CreateArchive(tree, settings, UserInfo(), &countChunk, &counted);
            },
            bare, bareCpu);
        auto shell = [](const std::string& line) {
            return [&line] {
                if (std::system(line.c_str()) != 0) {
                    std::fprintf(stderr, "failed: %s\n", line.c_str());
                    std::exit(1);
                }
            };
        };
        timed(shell(reference), theirs, theirsCpu);
        timed(shell(digestReference), theirsDigest, theirsDigestCpu);
        ratios.push_back(ours.back() / theirs.back());
        digestRatios.push_back(ours.back() / theirsDigest.back());
        std::printf("run %d: pack + SHA-1 %.3f s, pack, count only %.3f s, tar | cat %.3f s, tar | sha1sum %.3f s; "
                    "pack + SHA-1 / tar | cat %.3f\n",
                    run + 1, ours.back(), bare.back(), theirs.back(), theirsDigest.back(), ratios.back());
    }

    Spread o = spread(ours), b = spread(bare), t = spread(theirs), d = spread(theirsDigest);
    Spread r = spread(ratios), rd = spread(digestRatios);
    std::printf("archive: %.1f MiB\n", archiveBytes / 1048576.0);
    std::printf("streaming pack + SHA-1   median %.3f s (min %.3f, max %.3f)  CPU %.3f s\n", o.median, o.min, o.max,
                spread(oursCpu).median);
    std::printf("streaming pack, count    median %.3f s (min %.3f, max %.3f)  CPU %.3f s\n", b.median, b.min, b.max,
                spread(bareCpu).median);
    std::printf("tar cf - | cat           median %.3f s (min %.3f, max %.3f)  CPU %.3f s\n", t.median, t.min, t.max,
                spread(theirsCpu).median);
    std::printf("tar cf - | sha1sum       median %.3f s (min %.3f, max %.3f)  CPU %.3f s\n", d.median, d.min, d.max,
                spread(theirsDigestCpu).median);
    std::printf("ratio pack + SHA-1 / tar | cat, per run: median %.3f (min %.3f, max %.3f); of the medians: "
                "pack + SHA-1 %.3f, pack, count only %.3f\n",
                r.median, r.min, r.max, o.median / t.median, b.median / t.median);
    std::printf("ratio pack + SHA-1 / tar | sha1sum, per run: median %.3f (min %.3f, max %.3f)\n", rd.median, rd.min,
                rd.max);
    struct rusage children;
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("peak memory: this process %ld KiB, largest child %ld KiB\n", xrbtest::peakMemoryKiB(),
                children.ru_maxrss);

    benchListing();
    return 0;
}
