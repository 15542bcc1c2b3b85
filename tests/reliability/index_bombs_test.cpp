// Index files of a dump that decompress to lines of hundreds of megabytes:
// the commands that read them (the web content listing, the diff of an
// increment) pass such a line over with a log line and print or merge every
// other line, at a resident size that does not follow the line.
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace fs = boost::filesystem;

namespace {

// Far above what the program needs, far below what holding one of the lines
// below would take.
const long kResidentBoundKiB = 256 * 1024;
const size_t kBombBytes = 384u << 20;

// A run of the binary: its exit code, its output (in a file, so that a
// program that printed a bomb does not blow up the test) and its peak
// resident size.
struct MeasuredRun {
    int exitCode = -1;
    std::string out;
    long peakKiB = -1;
};

MeasuredRun RunMeasured(const std::vector<std::string>& args, const std::string& outFile)
{
    std::vector<std::string> all = {XRB_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    MeasuredRun run;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKiB = usage.ru_maxrss;
    // Only the start of a runaway output is worth reading.
    if (fs::file_size(outFile) < (1u << 20))
        run.out = xrbtest::readFile(outFile);
    else
        run.out = "<" + std::to_string(fs::file_size(outFile)) + " bytes of output>";
    return run;
}

// One piece of a decompressed text: `text` repeated `times` times.
struct Piece {
    std::string text;
    size_t times;
};

// A gzip file of the pieces, compressed as it is generated.
void WriteGzip(const std::string& path, const std::vector<Piece>& pieces)
{
    fs::create_directories(fs::path(path).parent_path());
    gzFile file = gzopen(path.c_str(), "wb1");
    ASSERT_NE(nullptr, file);
    for (const Piece& piece : pieces) {
        std::string block;
        for (size_t i = 0; i < piece.times; ++i) {
            block += piece.text;
            if (block.size() >= (1u << 20) || i + 1 == piece.times) {
                ASSERT_EQ(int(block.size()), gzwrite(file, block.data(), unsigned(block.size())));
                block.clear();
            }
        }
    }
    ASSERT_EQ(Z_OK, gzclose(file));
}

std::string Bomb(char c) { return std::string(1, c); }

class IndexBombs : public ::testing::Test {
protected:
    std::string session() const { return box.path("session"); }
    std::string log() const { return xrbtest::readFile(box.path("session/migration.log")); }

    xrbtest::Sandbox box;
    xrbtest::ScratchDir out;
};

} // namespace

// The web content listing of a dump whose "cid_" index holds one line of
// hundreds of megabytes: the lines around it are listed, the line is not.
TEST_F(IndexBombs, WebContentListingSkipsTheLongLine)
{
    const std::string descriptor = "domains/example.com/backup_example.com_info_2401021200.xml";
    box.write("var/lib/orx/dumps/" + descriptor, "<migration-dump/>");
    WriteGzip(box.dumpsDir() + "/domains/example.com/.discovered/backup_example.com_info_2401021200/cid_user-data",
              {{"1201011230\tfirst\tf\t1\t100\troot\troot\t0644\n", 1},
               {Bomb('a'), kBombBytes},
               {"\n1201011230\tlast\tf\t2\t200\troot\troot\t0644\n", 1}});

    const MeasuredRun r = RunMeasured({"--session-path=" + session(), "--get-dump-content-list",
                                       "--content-type=webcontent", "--dump-file-specification=" + descriptor},
                                      out / "stdout");
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("first\tf\t1\t100\troot\troot\t0644\nlast\tf\t2\t200\troot\troot\t0644\n", r.out);
    EXPECT_LT(r.peakKiB, kResidentBoundKiB);
    EXPECT_NE(std::string::npos, log().find("cid_user-data' is longer than 65536 bytes and is skipped")) << log();
}

// The diff of an increment whose previous index holds one line, or one path
// field, of hundreds of megabytes: the other lines are merged as usual.
TEST_F(IndexBombs, DiffSkipsTheLongIndexLine)
{
    const std::string storage = box.dumpsDir();
    box.write("var/lib/orx/dumps/clients/c1/c1_info_1201011230.xml", "<dump/>");
    box.write("var/lib/orx/dumps/clients/c1/c1_info_1201011230_1201031230.xml", "<dump/>");
    const std::string index = storage + "/clients/c1/.discovered/c1_info_1201011230_1201031230/cid_web";
    const std::string listing = out.write("listing", "a\tf\t10\t100\troot\troot\t0644\nb\tf\t10\t100\troot\troot\t0644\n");
    const std::string a = "1201011230\ta\tf\t10\t100\troot\troot\t0644\n";
    const std::string b = "1201031230\tb\tf\t10\t100\troot\troot\t0644\n";
    const struct {
        const char* name;
        std::vector<Piece> index;
    } cases[] = {
        {"long line", {{a, 1}, {Bomb('x'), kBombBytes}, {"\n" + b, 1}}},
        {"long path", {{a, 1}, {"1201031230\t", 1}, {Bomb('p'), kBombBytes}, {"\tf\t1\t1\troot\troot\t0644\n" + b, 1}}},
    };
    for (const auto& c : cases) {
        WriteGzip(index, c.index);
        const MeasuredRun r = RunMeasured(
            {"--session-path=" + session(), "--get-diff", "--listing-file=" + listing,
             "--backup-file=" + storage + "/clients/c1/c1_web_1201011230_1201051230.tgz",
             "--changes-file=" + (out / "changes"), "--index-file=" + (out / "index.gz"),
             "--dependencies-file=" + (out / "deps")},
            out / "stdout");
        EXPECT_EQ(0, r.exitCode) << c.name << ": " << r.out;
        EXPECT_EQ("", xrbtest::readFile(out / "changes")) << c.name;
        EXPECT_EQ("1201011230\n1201031230\n", xrbtest::readFile(out / "deps")) << c.name;
        EXPECT_LT(r.peakKiB, kResidentBoundKiB) << c.name;
        EXPECT_NE(std::string::npos, log().find("cid_web' is longer than 65536 bytes and is skipped")) << log();
    }
}
