// What a dump's index files cost the commands that read them.  Files that
// decompress to lines of hundreds of megabytes: the web content listing and
// the diff of an increment pass such a line over with a log line and print
// or merge every other line, at a resident size that does not follow the
// line.  A packed dump of many objects: its index extracts with the usual
// limit of open descriptors.
#include "tests/support/measured_run.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>


namespace fs = boost::filesystem;

using xrbtest::MeasuredRun;
using xrbtest::RunMeasured;

namespace {

// Far above what the program needs, far below what holding one of the lines
// below would take.
const long kResidentBoundKiB = 256 * 1024;
const size_t kBombBytes = 384u << 20;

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

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class DumpIndexBounds : public ::testing::Test {
protected:
    std::string session() const { return box.path("session"); }
    std::string log() const { return xrbtest::readFile(box.path("session/migration.log")); }

    xrbtest::Sandbox box;
    xrbtest::ScratchDir out;
};

} // namespace

// The web content listing of a dump whose "cid_" index holds one line of
// hundreds of megabytes, in its metadata directory or in the index member
// of a packed dump: the lines around it are listed, the line is not.
TEST_F(DumpIndexBounds, WebContentListingSkipsTheLongLine)
{
    const std::string descriptor = "domains/example.com/backup_example.com_info_2401021200.xml";
    box.write("var/lib/orx/dumps/" + descriptor, "<migration-dump/>");
    const std::string cid =
        box.dumpsDir() + "/domains/example.com/.discovered/backup_example.com_info_2401021200/cid_user-data";
    WriteGzip(cid, {{"1201011230\tfirst\tf\t1\t100\troot\troot\t0644\n", 1},
                    {Bomb('a'), kBombBytes},
                    {"\n1201011230\tlast\tf\t2\t200\troot\troot\t0644\n", 1}});
    // The same index as the one index file of a packed dump.
    const xrbtest::ScratchDir staging;
    fs::copy_file(cid, staging / "dump-index");
    staging.write("dump-header",
                  "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"" + descriptor.substr(20) +
                      "\" fullname=\"" + descriptor + "\" size=\"1\" dump-original-version=\"12.5.0\"/>"
                      "<content-index length=\"" + std::to_string(fs::file_size(cid)) + "\">"
                      "<object name=\"example.com\" type=\"domain\" info-file=\"" + descriptor + "\">"
                      "<index-file name=\"cid_user-data\" offset=\"0\" length=\"" +
                      std::to_string(fs::file_size(cid)) + "\"/></object></content-index></dump-header>");
    const std::string packed = "backup_2401021200.tar";
    ASSERT_EQ(0, std::system(("tar --format=gnu -cf '" + box.dumpsDir() + "/" + packed + "' -C '" + staging.path() +
                              "' dump-header dump-index")
                                 .c_str()));

    for (const std::string& dump : {descriptor, packed}) {
        const MeasuredRun r = RunMeasured({"--session-path=" + session(), "--get-dump-content-list",
                                           "--content-type=webcontent", "--dump-file-specification=" + dump},
                                          out / "stdout");
        EXPECT_EQ(0, r.exitCode) << dump << ": " << r.out;
        EXPECT_EQ("first\tf\t1\t100\troot\troot\t0644\nlast\tf\t2\t200\troot\troot\t0644\n", r.out) << dump;
        EXPECT_LT(r.peakKiB, kResidentBoundKiB) << dump;
    }
    EXPECT_EQ(2u, Count(log(), "cid_user-data' is longer than 65536 bytes and is skipped")) << log();
}

// The diff of an increment whose previous index holds one line, or one path
// field, of hundreds of megabytes: the other lines are merged as usual.
TEST_F(DumpIndexBounds, DiffSkipsTheLongIndexLine)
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

// A sound packed dump of a server with 600 objects, two index files each:
// every file is extracted with its own bytes under the usual limit of 1,024
// open descriptors.
TEST_F(DumpIndexBounds, ManyObjectsExtractUnderTheDescriptorLimit)
{
    const int kObjects = 600;
    std::string objects;
    std::string index;
    for (int i = 0; i < kObjects; ++i) {
        const std::string name = "d" + std::to_string(i) + ".example";
        objects += "<object name=\"" + name + "\" type=\"domain\" info-file=\"domains/" + name + "/backup_" + name +
                   "_info_2401021200.xml\">";
        for (const std::string& file : {std::string("object_index"), std::string("webcontent_index")}) {
            const std::string bytes = file + " of " + name + "\n";
            objects += "<index-file name=\"" + file + "\" offset=\"" + std::to_string(index.size()) +
                       "\" length=\"" + std::to_string(bytes.size()) + "\"/>";
            index += bytes;
        }
        objects += "</object>";
    }
    const xrbtest::ScratchDir staging;
    staging.write("dump-header",
                  "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"backup_info_2401021200.xml\" "
                  "fullname=\"backup_info_2401021200.xml\" size=\"1\" dump-original-version=\"12.5.0\"/>"
                  "<content-index length=\"" + std::to_string(index.size()) + "\">" + objects +
                      "</content-index></dump-header>");
    staging.write("dump-index", index);
    const std::string archive = "backup_2401021200.tar";
    ASSERT_EQ(0, std::system(("tar --format=gnu -cf '" + box.dumpsDir() + "/" + archive + "' -C '" + staging.path() +
                              "' dump-header dump-index")
                                 .c_str()));

    const MeasuredRun r = RunMeasured({"--session-path=" + session(), "--extract-index",
                                       "--dump-storage=" + box.dumpsDir(), "--dump-file-specification=" + archive,
                                       "--out-dir=" + (out / "extracted")},
                                      out / "stdout", 1024);
    ASSERT_EQ(0, r.exitCode) << r.out << log();
    int wrong = 0;
    for (int i = 0; i < kObjects; ++i) {
        const std::string name = "d" + std::to_string(i) + ".example";
        const std::string dir = out / ("extracted/domains/" + name);
        EXPECT_TRUE(fs::exists(dir + "/backup_" + name + "_info_2401021200.xml")) << name;
        for (const std::string file : {"object_index", "webcontent_index"}) {
            const std::string path = dir + "/.discovered/backup_" + name + "_info_2401021200/" + file;
            if (!fs::exists(path) || xrbtest::readFile(path) != file + " of " + name + "\n")
                ++wrong;
        }
    }
    EXPECT_EQ(0, wrong);
}
