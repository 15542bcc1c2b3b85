// --get-dump-content-list --content-type=webcontent over a dump whose
// "cid_user-data" index decompresses to millions of lines, against the floor
// "gzip -dc | cut -f2-": the same decompression and the same columns.
//
// Two shapes: many short lines (a small file that decompresses to a great
// many lines, as a hostile index would), and fewer lines with long paths.
// Whole process against whole process: the listing is a whole xrb-ras run in
// a sandbox tree, the floor a whole sh pipeline; both print to /dev/null.
// Each run times both back to back, the order alternating; the figure is the
// median of the per-run ratios listing / floor with their spread, and the
// listing's peak memory.  Both are first run once to see that they print
// every line of the index.
//
//   web_content_listing_bench [lines, default 10000000] [runs, default 5]
//                             [the xrb-ras binary, default the one built here]
#include "bench/bench_files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timed_process.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using xrbbench::Fail;
using xrbbench::Shell;
using xrbbench::WriteText;

namespace {

const char kDescriptor[] = "domains/example.com/backup_example.com_info_2401021200.xml";

// A gzip index of `lines` lines whose paths are `pathLength` bytes long.
void WriteIndex(const std::string& path, long lines, size_t pathLength)
{
    WriteText(path, "");
    gzFile file = gzopen(path.c_str(), "wb6");
    if (!file)
        Fail("cannot write " + path);
    const std::string stem(pathLength > 12 ? pathLength - 12 : 0, 'p');
    std::string block;
    char number[24];
    for (long i = 0; i < lines; ++i) {
        std::snprintf(number, sizeof number, "%012ld", i);
        block += "1201011230\t" + stem + number + "\tf\t1024\t1700000000\tuser\tpsacln\t0644\n";
        if (block.size() >= (1u << 20) || i + 1 == lines) {
            gzwrite(file, block.data(), unsigned(block.size()));
            block.clear();
        }
    }
    gzclose(file);
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : 10000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string binary = argc > 3 ? argv[3] : XRB_BINARY;

    xrbtest::ScratchDir tree;
    Shell("sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() + "' >/dev/null");
    const std::string dumps = tree / "var/lib/orx/dumps";
    WriteText(dumps + "/" + kDescriptor, "<migration-dump/>");
    const std::string cid = dumps + "/domains/example.com/.discovered/backup_example.com_info_2401021200/cid_user-data";

    std::printf("whole process against whole process; ratio = listing / floor per run, median of %d runs with its "
                "range; peak = the listing's maximum resident memory; output to /dev/null\n",
                runs);
    const struct {
        const char* name;
        long lines;
        size_t pathLength;
    } shapes[] = {{"short lines", lines, 12}, {"long paths", lines / 10, 400}};
    for (const auto& shape : shapes) {
        WriteIndex(cid, shape.lines, shape.pathLength);
        const std::vector<std::string> listing{"env",
                                               "XRB_SYSROOT=" + tree.path(),
                                               binary,
                                               "--session-path=" + (tree / "session"),
                                               "--get-dump-content-list",
                                               "--content-type=webcontent",
                                               std::string("--dump-file-specification=") + kDescriptor};
        const std::vector<std::string> floor{"sh", "-c", "gzip -dc \"$0\" | cut -f2-", cid};
        // Both print every line of the index, or the ratio says nothing.
        std::string listingLine;
        for (const std::string& arg : listing)
            listingLine += "'" + arg + "' ";
        Shell(listingLine + "| wc -l >'" + (tree / "listed") + "'");
        Shell("gzip -dc '" + cid + "' | cut -f2- | wc -l >'" + (tree / "floor") + "'");
        const long listed = std::atol(xrbtest::readFile(tree / "listed").c_str());
        const long floorLines = std::atol(xrbtest::readFile(tree / "floor").c_str());
        if (listed != shape.lines || floorLines != shape.lines)
            Fail("the listing printed " + std::to_string(listed) + " lines, the floor " + std::to_string(floorLines) +
                 ", of " + std::to_string(shape.lines));
        xrbtest::PairedRuns paired;
        for (int run = 0; run < runs; ++run)
            paired.Run(listing, floor, run % 2 == 0);
        std::printf("%s: %ld lines, %zu-byte paths\n  ", shape.name, shape.lines, shape.pathLength);
        paired.Print("--get-dump-content-list", "gzip -dc | cut -f2-");
    }
    return 0;
}
