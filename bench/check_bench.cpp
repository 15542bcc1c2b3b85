// Cost of --check-dump against reading every content file once.
//
// A domain dump in the local dumps directory whose descriptor names many
// content files (in content entries of 256 files each, all in the dump's
// directory), checked by a whole xrb-ras process, against the floor
// `find <dump dir> -name '*.tgz' -print0 | xargs -0 sha1sum > /dev/null`
// (every content file read and digested once), also a whole process over
// the same tree.  The check hashes nothing, so it should stay well under
// the floor, and grow with the number of files, not with its square.
// Both sides run once unmeasured; then each run times them back to back
// (alternating which goes first), so each run's ratio is measured under
// the same machine load.  Done for a smaller and a larger dump.
//
//   check_bench [files of the larger dump, default 65536]
//               [files of the smaller dump, default 16384]
//               [KiB per content file, default 64] [runs, default 5]
//               [the xrb-ras binary that checks, default the one built here]
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using xrbtest::Median;
using xrbtest::SpawnTimed;

namespace {

const char* const kGuid = "66666666-7777-8888-9999-000000000000";
const char* const kDescriptor = "backup_example.com_info_2401021200.xml";
const int kFilesPerEntry = 256;

std::string checker = XRB_BINARY;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string ContentName(int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "backup_example.com_part%06d_2401021200.tgz", i);
    return text;
}

// The dump: its descriptor and files content files of kib KiB each.
void GenerateDump(const std::string& dir, int files, int kib)
{
    fs::create_directories(dir);
    std::string descriptor = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<migration-dump dump-version=\"12.0.18\" dump-original-version=\"12.0.18\""
                             " dump-format=\"panel\" content-included=\"true\" encryption-type=\"none\""
                             " verification-string=\"77d0e1\">\n"
                             "  <dump-info>\n    <description>Large dump</description>\n  </dump-info>\n"
                             "  <domain guid=\"" + std::string(kGuid) + "\" name=\"example.com\">\n";
    std::string content(static_cast<size_t>(kib) * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < files; ++i) {
        if (i % kFilesPerEntry == 0)
            descriptor += std::string(i ? "    </cid>\n" : "") + "    <cid type=\"vhost\">\n";
        descriptor += "      <content-file>" + ContentName(i) + "</content-file>\n";
        content[0] = static_cast<char>(i);
        WriteFile(dir + "/" + ContentName(i), content);
    }
    descriptor += "    </cid>\n  </domain>\n</migration-dump>\n";
    WriteFile(dir + "/" + kDescriptor, descriptor);
}

// One dump in a sandbox tree of its own.
struct CheckCase {
    CheckCase(int files, int kib) : files(files)
    {
        const std::string make = "sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() +
                                 "' >/dev/null";
        if (std::system(make.c_str()) != 0)
            std::exit(1);
        const std::string dumps = tree / "var/lib/orx/dumps";
        dumpDir = dumps + "/domains/example.com";
        GenerateDump(dumpDir, files, kib);
        session = tree / "session";
        check = {"env",
                 "XRB_SYSROOT=" + tree.path(),
                 checker,
                 "--session-path=" + session,
                 "--check-dump",
                 "--dump-file-specification=" + dumpDir + "/" + kDescriptor};
        floor = {"sh", "-c", "find '" + dumpDir + "' -name '*.tgz' -print0 | xargs -0 sha1sum > /dev/null"};
    }
    // A check stores its verdict: each run starts from a dump never checked.
    void Forget()
    {
        fs::remove_all(dumpDir + "/.discovered");
        fs::remove_all(session);
    }
    void Warm()
    {
        Forget();
        SpawnTimed(check, "/dev/null");
        SpawnTimed(floor, "/dev/null");
    }
    void Run(bool checkFirst)
    {
        Forget();
        runs.Run(check, floor, checkFirst);
    }
    void Report() const
    {
        std::printf("%6d files  ", files);
        runs.Print("--check-dump", "sha1sum");
    }

    int files;
    xrbtest::ScratchDir tree;
    std::string dumpDir, session;
    std::vector<std::string> check, floor;
    xrbtest::PairedRuns runs;
};

} // namespace

int main(int argc, char** argv)
{
    const int larger = argc > 1 ? std::atoi(argv[1]) : 65536;
    const int smaller = argc > 2 ? std::atoi(argv[2]) : 16384;
    const int kib = argc > 3 ? std::atoi(argv[3]) : 64;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    if (argc > 5)
        checker = argv[5];

    std::printf("whole processes over the same tree; times are medians of %d runs; ratio = check / floor per run, "
                "median with its range; peak = the check's maximum resident memory\n",
                runs);
    std::printf("floor: find <dump dir> -name '*.tgz' -print0 | xargs -0 sha1sum > /dev/null; %d KiB per file\n",
                kib);
    CheckCase small(smaller, kib), large(larger, kib);
    small.Warm();
    large.Warm();
    for (int run = 0; run < runs; ++run) {
        small.Run(run % 2 == 0);
        large.Run(run % 2 == 1);
    }
    small.Report();
    large.Report();
    std::printf("growth from %d to %d files: check x%.2f, floor x%.2f (files x%.2f)\n", smaller, larger,
                Median(large.runs.ours) / Median(small.runs.ours),
                Median(large.runs.reference) / Median(small.runs.reference), static_cast<double>(larger) / smaller);
    return 0;
}
