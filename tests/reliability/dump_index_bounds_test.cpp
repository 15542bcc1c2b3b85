// What a dump's index files cost the commands that read them.  Files that
// decompress to lines of hundreds of megabytes: the web content listing and
// the diff of an increment pass such a line over with a log line and print
// or merge every other line, at a resident size that does not follow the
// line.  A packed dump of many objects: its index extracts with the usual
// limit of open descriptors.
#include "tests/support/measured_run.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/zlib_reference.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>


namespace fs = boost::filesystem;

using xrbtest::DecompressedBeforeDamage;
using xrbtest::GzipOf;
using xrbtest::MeasuredRun;
using xrbtest::RunMeasured;
using xrbtest::ZlibOf;

namespace {

// Far above what the program needs, far below what holding one of the lines
// below would take.
const long kResidentBoundKiB = xrbtest::RunBoundKiB(256 * 1024);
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

// The complete lines of text (each ended by its line feed).
std::string WholeLines(const std::string& text) { return text.substr(0, text.rfind('\n') + 1); }

// The listing of index lines: each line without its first column.
std::string Listed(const std::string& indexLines)
{
    std::string shown;
    for (size_t at = 0; at < indexLines.size();) {
        const size_t end = indexLines.find('\n', at);
        const std::string line = indexLines.substr(at, end - at);
        shown += line.substr(line.find('\t') + 1) + "\n";
        at = end + 1;
    }
    return shown;
}

// Index lines of the web content kept in the dump 1201011230.
std::string WebContentLines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "1201011230\thttpdocs/file" + std::to_string(i) + ".html\tf\t" + std::to_string(i) +
                "\t1700000000\tuser\tpsacln\t0644\n";
    return text;
}

// One object of a packed dump's header and the index files it carries.
struct PackedObject {
    std::string name;
    std::string type;
    std::string infoFile;
    std::vector<std::pair<std::string, std::string>> files; // index file name, path of its bytes
};

// A packed dump at archive holding the objects' index files, copied into
// its index member as they are read.
void WritePacked(const std::string& archive, const std::string& infoFile, const std::vector<PackedObject>& objects)
{
    const xrbtest::ScratchDir staging;
    std::string header;
    uint64_t offset = 0;
    {
        std::ofstream index((staging / "dump-index").c_str(), std::ios::binary);
        for (const PackedObject& object : objects) {
            header += "<object name=\"" + object.name + "\" type=\"" + object.type + "\" info-file=\"" +
                      object.infoFile + "\">";
            for (const auto& file : object.files) {
                std::ifstream in(file.second.c_str(), std::ios::binary);
                index << in.rdbuf();
                const uint64_t length = fs::file_size(file.second);
                header += "<index-file name=\"" + file.first + "\" offset=\"" + std::to_string(offset) +
                          "\" length=\"" + std::to_string(length) + "\"/>";
                offset += length;
            }
            header += "</object>";
        }
    }
    staging.write("dump-header", "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"" +
                                     fs::path(infoFile).filename().string() + "\" fullname=\"" + infoFile +
                                     "\" size=\"1\" dump-original-version=\"12.5.0\"/><content-index length=\"" +
                                     std::to_string(offset) + "\">" + header + "</content-index></dump-header>");
    ASSERT_EQ(0, std::system(("tar --format=gnu -cf '" + archive + "' -C '" + staging.path() +
                              "' dump-header dump-index")
                                 .c_str()));
}

class DumpIndexBounds : public ::testing::Test {
protected:
    std::string session() const { return box.path("session"); }
    // The diff of the increment c1_web_1201011230_1201051230 of client c1.
    MeasuredRun RunDiff(const std::string& listing) const
    {
        return RunMeasured({"--session-path=" + session(), "--get-diff", "--listing-file=" + listing,
                            "--backup-file=" + box.dumpsDir() + "/clients/c1/c1_web_1201011230_1201051230.tgz",
                            "--changes-file=" + (out / "changes"), "--index-file=" + (out / "index.gz"),
                            "--dependencies-file=" + (out / "deps")},
                           out / "stdout");
    }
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
        const MeasuredRun r = RunDiff(listing);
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

// The web content listing of a dump whose "cid_" index is damaged or
// oversize, in its metadata directory and as the index file of a packed
// dump: every whole line decompressed before the damage is listed, the
// damage is logged with the file's name, and the file still counts as
// listed (exit 0, no other index stands in for it).  A bomb of millions of
// lines is listed whole within the bound, as is the largest sound index.
TEST_F(DumpIndexBounds, DamagedOrOversizeWebContentIndex)
{
    const std::string descriptor = "domains/example.com/backup_example.com_info_2401021200.xml";
    box.write("var/lib/orx/dumps/" + descriptor, "<migration-dump/>");
    const std::string cid =
        box.dumpsDir() + "/domains/example.com/.discovered/backup_example.com_info_2401021200/cid_user-data";
    const std::string sound = WebContentLines(1000);
    const std::string member = GzipOf(sound);
    std::string garbage;
    for (int i = 0; i < 5000; ++i)
        garbage += char('A' + (i * 7) % 26);
    const std::string cut = member.substr(0, member.size() * 2 / 3);
    const std::string bombLine = "1201011230\tf\tf\t1\t1\tu\tg\t0644\n";
    const size_t kBombLines = 2000000;
    const int kSoundLines = 300000;

    const struct {
        const char* name;
        std::string bytes;              // the index file, or empty for pieces
        std::vector<Piece> pieces;      // compressed as generated
        std::string shown;              // the listing, or "" when shownBytes says
        size_t shownBytes;              // for a listing too large to compare
        bool damaged;
    } cases[] = {
        {"garbage after a sound member", member + garbage, {}, Listed(sound), 0, true},
        {"member cut short", cut, {}, Listed(WholeLines(DecompressedBeforeDamage(cut))), 0, true},
        {"zlib stream", ZlibOf(sound), {}, "", 0, true},
        {"plain text", sound, {}, "", 0, true},
        {"bomb", "", {{bombLine, kBombLines}}, "", (bombLine.size() - 11) * kBombLines, false},
        {"largest sound", "", {{WebContentLines(kSoundLines), 1}}, "", WebContentLines(kSoundLines).size() - 11 * kSoundLines,
         false},
    };
    ASSERT_GT(Listed(WholeLines(DecompressedBeforeDamage(cut))).size(), 1000u);
    for (const auto& c : cases) {
        if (c.pieces.empty())
            box.write(cid.substr(box.root().size() + 1), c.bytes);
        else
            WriteGzip(cid, c.pieces);
        const std::string packed = box.dumpsDir() + "/backup_2401021200.tar";
        WritePacked(packed, descriptor, {{"example.com", "domain", descriptor, {{"cid_user-data", cid}}}});
        for (const std::string& dump : {descriptor, std::string("backup_2401021200.tar")}) {
            fs::remove(box.path("session/migration.log"));
            const MeasuredRun r = RunMeasured({"--session-path=" + session(), "--get-dump-content-list",
                                               "--content-type=webcontent", "--dump-file-specification=" + dump},
                                              out / "stdout");
            EXPECT_EQ(0, r.exitCode) << c.name << ", " << dump << ": " << r.out;
            if (c.shownBytes)
                EXPECT_EQ("<" + std::to_string(c.shownBytes) + " bytes of output>", r.out) << c.name << ", " << dump;
            else
                EXPECT_EQ(c.shown, r.out) << c.name << ", " << dump;
            EXPECT_LT(r.peakKiB, kResidentBoundKiB) << c.name << ", " << dump;
            EXPECT_EQ(c.damaged, log().find("cid_user-data' could not be read to its end") != std::string::npos)
                << c.name << ", " << dump << ": " << log();
            // A damaged index is no missing one: nothing was built in its place.
            EXPECT_FALSE(fs::exists(fs::path(cid).parent_path() / "webcontent_index")) << c.name;
        }
    }
}

// The diff of an increment against a previous index that is oversize or
// damaged: archive IDs that are no dump's stamp (tens of KiB each), a member
// followed by garbage.  The diff stays within the bound and its files say
// what a full dump says: every file is packed, nothing depends on an older
// dump.  A sound index naming many older dumps keeps each once.
TEST_F(DumpIndexBounds, DiffOfAnOversizeOrDamagedPreviousIndex)
{
    const std::string storage = box.dumpsDir();
    box.write("var/lib/orx/dumps/clients/c1/c1_info_1201011230.xml", "<dump/>");
    box.write("var/lib/orx/dumps/clients/c1/c1_info_1201011230_1201031230.xml", "<dump/>");
    const std::string index = storage + "/clients/c1/.discovered/c1_info_1201011230_1201031230/cid_web";
    const int kFiles = 8000;
    const int kSoundIds = 1000;
    std::string listing, allChanged, soundIndex, soundIds;
    // Made as it is compressed: this process's own size counts in the peak
    // of the binary it starts.
    std::vector<Piece> hugeIds;
    std::set<std::string> ids;
    for (int i = 0; i < kFiles; ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "f%05d", i);
        const std::string rest = std::string(path) + "\tf\t10\t100\troot\troot\t0644\n";
        listing += rest;
        allChanged += std::string(path) + "\n";
        // A different ID for every file.
        hugeIds.push_back({"7", 65000});
        hugeIds.push_back({std::string(path + 1) + "\t" + rest, 1});
        const std::string id = std::to_string(1100000000 + i % kSoundIds);
        soundIndex += id + "\t" + rest;
        ids.insert(id);
    }
    for (const std::string& id : ids)
        soundIds += id + "\n";
    const std::string listingFile = out.write("listing", listing);

    const struct {
        const char* name;
        std::vector<Piece> index;
        std::string changes;
        std::string dependencies;
        bool damaged;
    } cases[] = {
        {"archive IDs of 64 KiB", hugeIds, allChanged, "", false},
        {"garbage after a sound member", {}, allChanged, "", true},
        {"largest sound", {{soundIndex, 1}}, "", soundIds, false},
    };
    for (const auto& c : cases) {
        if (c.index.empty())
            box.write(index.substr(box.root().size() + 1), GzipOf(soundIndex) + "garbage after the member");
        else
            WriteGzip(index, c.index);
        fs::remove(box.path("session/migration.log"));
        const MeasuredRun r = RunDiff(listingFile);
        EXPECT_EQ(0, r.exitCode) << c.name << ": " << r.out;
        EXPECT_TRUE(xrbtest::readFile(out / "changes") == c.changes) << c.name;
        EXPECT_TRUE(xrbtest::readFile(out / "deps") == c.dependencies) << c.name;
        EXPECT_LT(r.peakKiB, kResidentBoundKiB) << c.name;
        EXPECT_EQ(c.damaged, log().find("Unable to read last backup index file '" + index.substr(storage.size() + 1) +
                                        "'. Make full dump") != std::string::npos)
            << c.name << ": " << log();
    }
}

// The subscription listing of a packed dump whose object index names
// millions of accounts: each is listed, a repeat within what the listing
// keeps is listed once, and the listing stays within the bound, as does the
// listing of the same index in an unpacked dump.  A server
// dump of 10,000 domains, whose header carries the index of the server and
// one of each domain, lists every subscription once.
TEST_F(DumpIndexBounds, SubscriptionListingOfManyAccounts)
{
    const std::string info = "backup_info_2401021200.xml";
    const std::string archive = box.dumpsDir() + "/backup_2401021200.tar";
    const auto line = [](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "n%07d.example", i);
        return std::string(name);
    };
    const auto list = [&](const std::string& path) {
        return RunMeasured({"--session-path=" + session(), "--get-dump-content-list", "--content-type=subscription",
                            "--dump-file-specification=backup_2401021200.tar"},
                           path);
    };

    {
        const int kNames = 3500000;
        uint64_t shown = 0;
        {
            std::ofstream index((out / "object_index").c_str(), std::ios::binary);
            std::string block;
            for (int i = 0; i < kNames; ++i) {
                const std::string row = line(i) + "\t\tadmin\tadmin";
                block += "subscription\t" + row + "\n";
                shown += row.size() + 1;
                if (block.size() > (1u << 20)) {
                    index << block;
                    block.clear();
                }
            }
            index << block;
        }
        out.write("repeat_index", "subscription\t" + line(0) + "\t\tadmin\tadmin\n");
        WritePacked(archive, info,
                    {{"admin", "server", info, {{"object_index", out / "object_index"}}},
                     {line(0), "domain", "domains/" + line(0) + "/backup_x_info_2401021200.xml",
                      {{"object_index", out / "repeat_index"}}}});
        const MeasuredRun r = list(out / "stdout");
        EXPECT_EQ(0, r.exitCode) << r.out;
        EXPECT_EQ("<" + std::to_string(shown) + " bytes of output>", r.out);
        EXPECT_LT(r.peakKiB, kResidentBoundKiB);
        EXPECT_NE(std::string::npos, log().find("backup_2401021200.tar' name more accounts than a listing keeps"))
            << log();

        // The same index in an unpacked dump's metadata directory, which is
        // listed line by line as it stands.
        box.write("var/lib/orx/dumps/" + info, "<migration-dump/>");
        fs::create_directories(box.dumpsDir() + "/.discovered/backup_info_2401021200");
        fs::rename(out / "object_index", box.dumpsDir() + "/.discovered/backup_info_2401021200/object_index");
        const MeasuredRun unpacked =
            RunMeasured({"--session-path=" + session(), "--get-dump-content-list", "--content-type=subscription",
                         "--dump-file-specification=" + info},
                        out / "stdout");
        EXPECT_EQ(0, unpacked.exitCode) << unpacked.out;
        EXPECT_EQ("<" + std::to_string(shown) + " bytes of output>", unpacked.out);
        EXPECT_LT(unpacked.peakKiB, kResidentBoundKiB);
    }
    {
        const int kDomains = 10000;
        std::string server;
        std::vector<PackedObject> objects(1);
        for (int i = 0; i < kDomains; ++i) {
            const std::string row = "subscription\t" + line(i) + "\tguid-" + std::to_string(i) + "\tadmin\tadmin\n";
            server += row;
            const std::string own = "own_" + std::to_string(i);
            out.write(own, row);
            objects.push_back({line(i), "domain", "domains/" + line(i) + "/backup_" + line(i) + "_info_2401021200.xml",
                               {{"object_index", out / own}}});
        }
        objects[0] = {"admin", "server", info, {{"object_index", out.write("server_index", server)}}};
        WritePacked(archive, info, objects);
        const MeasuredRun r = list(out / "stdout");
        EXPECT_EQ(0, r.exitCode) << r.out;
        std::string expected;
        for (int i = 0; i < kDomains; ++i)
            expected += line(i) + "\tguid-" + std::to_string(i) + "\tadmin\tadmin\n";
        EXPECT_TRUE(r.out == expected) << r.out.substr(0, 500);
        EXPECT_LT(r.peakKiB, kResidentBoundKiB);
    }
}
