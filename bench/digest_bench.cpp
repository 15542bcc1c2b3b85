// SHA-1 of an archive-sized file through Digest, fed in 64 KiB and in 4 KiB
// blocks as the export's output callback hands them over, against the
// openssl command line over the same file.  Our figure is the read-and-hash
// loop in this process; openssl's is its whole process (start-up is small
// against the file).  Prints the median of several runs, their spread, the
// ratio and the peak memory of this process.
//
//   digest_bench [size in MiB, default 512] [runs, default 5]
#include "repository-transport/signing/digest.h"
#include "tests/support/peak_memory.h"
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Figure {
    double median, low, high;
};

template <class F>
Figure measure(int runs, F run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(seconds(start));
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front(), times.back()};
}

void hashFile(const std::string& path, size_t block)
{
    std::vector<char> buffer(block);
    FILE* f = std::fopen(path.c_str(), "rb");
    orlax::Digest digest;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
        digest.update(buffer.data(), n);
    digest.getValue();
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    xrbtest::ScratchDir dir;
    const std::string path = dir / "archive.bin";
    {
        std::vector<char> block(1 << 20);
        FILE* f = std::fopen(path.c_str(), "wb");
        for (long i = 0; i < mib; ++i) {
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
    const std::string command = "openssl dgst -sha1 '" + path + "' >/dev/null";
    const Figure tool = measure(runs, [&] {
        if (std::system(command.c_str()) != 0)
            std::exit(1);
    });
    std::printf("file %ld MiB (page cache warm), %d runs; ours: read+hash loop in process, "
                "openssl: whole process\n",
                mib, runs);
    for (size_t block : {size_t(64 << 10), size_t(4 << 10)}) {
        const Figure ours = measure(runs, [&] { hashFile(path, block); });
        std::printf("block %3zu KiB  Digest %6.3f s (%.3f-%.3f, %5.2f GB/s)   openssl %6.3f s (%.3f-%.3f)   "
                    "ratio %.3f\n",
                    block >> 10, ours.median, ours.low, ours.high, mib * 1048576.0 / ours.median / 1e9,
                    tool.median, tool.low, tool.high, ours.median / tool.median);
    }
    std::printf("peak memory %ld KiB\n", xrbtest::peakMemoryKiB());
    return 0;
}
