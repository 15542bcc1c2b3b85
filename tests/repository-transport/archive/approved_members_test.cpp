/*
 * Builds tar archives from raw bytes, both ordinary and malformed, and checks that the approval of
 * members, the extraction and the content listing come to the same verdict on each. A Header
 * becomes a 512-byte block, the small builders append padded data, and shapes() pairs every
 * resulting archive with the fate expected of it. forEachPackedShape() then writes each one plain,
 * gzipped and in volumes and hands the paths to a test's callback. The last test stands apart: it
 * extracts one sound archive and looks at the inodes of a hard link.
 */
#include "repository-transport/archive/approved_members.h"

#include "repository-transport/archive/archive_extract.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace orlax;
using namespace archivetest;
namespace fs = boost::filesystem;

namespace {

// ---- Archives built byte by byte -------------------------------------------------

struct Header {
    std::string name;
    // Goes into the header as given and is not tied to the data that follows, so a shape can claim
    // more bytes than it supplies.
    uint64_t size = 0;
    char type = '0';
    std::string link;
    uint32_t mode = 0644;
    bool gnu = false;          // "ustar  " magic instead of POSIX "ustar" "00"
    std::string prefix;        // the POSIX prefix field (GNU headers keep other bytes there)
    std::string sizeField;     // written as it is instead of the size
    // Takes effect only while sizeField is empty, because block() looks at sizeField first.
    bool base256 = false;
    bool badChecksum = false;
};

// Lays the fields out at their fixed offsets in a zero-filled block. The checksum covers the whole
// header, so it has to be computed last, and any field added here must be written before it.
std::string block(const Header& h)
{
    std::string b(512, '\0');
    auto octal = [&b](size_t at, size_t length, uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*llo", int(length - 1), static_cast<unsigned long long>(value));
        // Writes length - 1 digits padded with zeros, so the last byte of the field keeps its NUL:
        // mode 0644 in 8 bytes gives "0000644" and a NUL.
        b.replace(at, length - 1, text, length - 1);
    };
    // A name over 100 bytes is cut to the field; longer ones need an 'L' record in front of the
    // member.
    b.replace(0, std::min<size_t>(h.name.size(), 100), h.name.substr(0, 100));
    octal(100, 8, h.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    if (!h.sizeField.empty()) {
        b.replace(124, h.sizeField.size(), h.sizeField);
    } else if (h.base256) {
        // The high bit of the first byte marks a binary size, and the loop fills the other 11
        // bytes from the last one back, most significant first. Size 5 puts 5 in byte 135 and
        // zeros before it.
        b[124] = char(0x80);
        uint64_t size = h.size;
        for (int i = 11; i >= 1; --i, size >>= 8)
            b[124 + i] = char(size & 0xff);
    } else {
        octal(124, 12, h.size);
    }
    octal(136, 12, 1400000000);
    b[156] = h.type;
    b.replace(157, std::min<size_t>(h.link.size(), 100), h.link.substr(0, 100));
    // Both literals supply exactly 8 bytes of magic and version. The POSIX one is split in two
    // because "\000" in one piece would be read as a single octal escape.
    std::memcpy(&b[257], h.gnu ? "ustar  \0" : "ustar\0" "00", 8);
    b.replace(345, h.prefix.size(), h.prefix);
    // The sum is defined with its own field counted as eight blanks, so these must be in place
    // before the loop adds up the bytes.
    std::memset(&b[148], ' ', 8);
    // Starting at 1 leaves the stored sum one too high, which damages the checksum and nothing
    // else in the header.
    unsigned sum = h.badChecksum ? 1 : 0;
    for (unsigned char c : b)
        sum += c;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    // Copies six digits and the NUL; the eighth byte stays the blank set above.
    std::memcpy(&b[148], text, 7);
    return b;
}

std::string padded(const std::string& data)
{
    // The outer modulo keeps data that already fills its blocks from gaining an empty one: 5 bytes
    // get 507 zeros, 512 bytes get none.
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string file(const std::string& name, const std::string& data, uint32_t mode = 0644)
{
    Header h;
    h.name = name;
    h.size = data.size();
    h.mode = mode;
    return block(h) + padded(data);
}

// The size stays 0, so the next block in the archive is again a header.
std::string special(const std::string& name, char type, const std::string& link = "")
{
    Header h;
    h.name = name;
    h.type = type;
    h.link = link;
    return block(h);
}

// An extension record ('x', 'g', or 'L'/'K' named "././@LongLink") with
// the data as it is.
std::string record(char type, const std::string& data)
{
    Header h;
    h.name = type == 'L' || type == 'K' ? "././@LongLink" : "PaxHeaders/x";
    h.type = type;
    h.size = data.size();
    h.gnu = type == 'L' || type == 'K';
    return block(h) + padded(data);
}

// "<length> key=value\n" with its true length.
std::string paxRecord(const std::string& key, const std::string& value)
{
    // The length counts its own digits, so it is searched for upwards from one digit. For path=one
    // the body has 10 bytes: 11 fails since 2 + 10 is 12, and 12 fits, giving "12 path=one\n".
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

// Two zero blocks, the end mark of a tar archive.
const std::string kEnd(1024, '\0');

// One archive with the verdict expected from both the approval and the extraction; the listing
// follows the same verdict unless listedInstead is set.
struct Shape {
    const char* what;
    std::string archive;
    bool refused;
    // A listing shows symbolic links and leaves FIFOs and devices out
    // rather than refusing them: what it lists then, else null.
    const char* listedInstead = nullptr;
};

// Most shapes are cases where two readers of tar could disagree on where a member ends or what it
// is called. When adding one, set refused to what extraction does, as the tests compare against it
// in every packing.
std::vector<Shape> shapes()
{
    Header dirWithData;
    dirWithData.name = "dir/";
    dirWithData.type = '5';
    // Claims 512 bytes of data although the header of "hidden" follows directly; a reader that
    // skipped them would miss that member.
    dirWithData.size = 512;
    Header trailingSlash;
    trailingSlash.name = "backup_info_1.xml/";
    // The block placed after this header is a FIFO's header: it is file data if the type '0'
    // counts, and a member of its own if the trailing slash makes this a directory.
    trailingSlash.size = 512;
    Header prefixed;
    prefixed.name = "name";
    prefixed.prefix = "prefix";
    // Same bytes as the POSIX case with only the magic changed, so the pair shows whether the
    // prefix is joined to the name by format.
    Header gnuPrefix = prefixed;
    gnuPrefix.gnu = true;
    Header big;
    big.name = "base256";
    big.size = 5;
    big.base256 = true;
    Header garbage;
    garbage.name = "garbage";
    garbage.sizeField = "12abc";
    Header spaced;
    spaced.name = "spaced";
    spaced.size = 3;
    // The assignment stops at the NUL, leaving seven characters; the rest of the field is zero
    // already.
    spaced.sizeField = "     3 \0";
    Header damaged;
    damaged.name = "damaged";
    damaged.badChecksum = true;
    // 301 bytes, too long for the name and link fields, while each path component stays short
    // enough for a file system.
    const std::string longName = std::string(150, 'n') + "/" + std::string(150, 'm');
    const std::string fifo = special("backup_info_1.xml", '6');

    // In the pax cases one thing is off at a time: "12  size=99\n" really is 12 bytes long, so
    // just the second blank is odd, whereas 99 runs past the 10 bytes of its record and 5 ends
    // inside the key. The cut archive keeps its header and 512 of 2000 data bytes.
    return {
        {"plain files and directories", special("d/", '5') + file("d/f", "data") + file("top", "t") + kEnd, false},
        {"pax record with two blanks after its length",
         record('x', "12  size=99\n") + file("f", "0123456789") + kEnd, true},
        {"pax record with a key that has a blank", record('x', paxRecord(" size", "0")) + file("f", "x") + kEnd,
         true},
        {"pax record with a NUL in its value", record('x', paxRecord("path", std::string("a\0b", 3))) +
                                                   file("ignored", "x") + kEnd,
         false},
        {"pax record whose length lies", record('x', "99 path=x\n") + file("f", "x") + kEnd, true},
        {"pax record whose length is short", record('x', "5 path=long\n") + file("f", "x") + kEnd, true},
        {"global headers replace earlier ones",
         record('g', paxRecord("path", "one")) + record('g', paxRecord("path", "two")) + file("m", "x") + kEnd, false},
        {"pax path with '..'", record('x', paxRecord("path", "a/../../out")) + file("f", "x") + kEnd, true},
        {"pax sparse record", record('x', paxRecord("GNU.sparse.size", "100")) + file("f", "x") + kEnd, true},
        {"GNU long name and long link", record('L', longName + std::string(1, '\0')) + file("ignored", "long") +
                                            record('K', longName + std::string(1, '\0')) +
                                            special("hard", '1', "ignored") + kEnd,
         false},
        {"old sparse member", special("sparse", 'S') + kEnd, true},
        {"base-256 size", block(big) + padded("12345") + kEnd, false},
        {"garbage size", block(garbage) + kEnd, true},
        {"size between blanks", block(spaced) + padded("abc") + kEnd, false},
        {"file named like a directory hiding a FIFO", block(trailingSlash) + fifo + kEnd, true},
        {"directory with data read as headers", block(dirWithData) + file("hidden", "h") + kEnd, false},
        {"duplicate files", file("a", "1") + file("a", "2") + kEnd, false},
        {"file replaced by a directory", file("a", "1") + special("a/", '5') + kEnd, true},
        {"file below a file", file("a", "1") + file("a/b", "2") + kEnd, true},
        {"POSIX prefix", block(prefixed) + kEnd, false},
        {"GNU header with bytes where the prefix would be", block(gnuPrefix) + kEnd, false},
        {"end block after an extension record", record('x', paxRecord("path", "p")) + kEnd + file("after", "x"),
         false},
        {"damaged checksum", block(damaged) + kEnd, true},
        {"hard link to an earlier file", file("f", "data") + special("d/h", '1', "./f") + kEnd, false},
        {"hard link to a later file", special("h", '1', "f") + file("f", "data") + kEnd, true},
        {"hard link out", special("h", '1', "../victim") + kEnd, true},
        {"symbolic link", special("l", '2', "/etc") + kEnd, true, "l l"},
        {"FIFO", fifo + kEnd, true, ""},
        {"character device", special("null", '3') + kEnd, true, ""},
        {"set-uid file", file("suid", "#!/bin/sh\n", 04755) + kEnd, false},
        {"contiguous file", special("c", '7') + kEnd, false},
        {"archive cut within a member", file("f", std::string(2000, 'x')).substr(0, 1024), true},
    };
}

// The archive packed as tar reads it: plain, gzip, or split in volumes of
// 700 bytes (the cut falling within headers and data).
std::vector<std::string> packed(const std::string& dir, const std::string& archive, int packing)
{
    const std::string path = dir + "/archive.tar";
    writeBytes(path, archive);
    if (packing == 1) {
        // gzip replaces the file by one with the suffix .gz, hence the path returned.
        shell("gzip -n -f " + quoted(path));
        return {path + ".gz"};
    }
    // An archive that fits in one volume is returned plain even for packing 2.
    if (packing == 0 || archive.size() <= 700)
        return {path};
    std::vector<std::string> volumes;
    for (size_t at = 0; at < archive.size(); at += 700) {
        // Numbers start at 0 and the paths are returned in the order of the bytes. 700 is no
        // multiple of 512, so the second volume begins 188 bytes into a block.
        volumes.push_back(dir + "/archive.tar." + std::to_string(volumes.size()));
        writeBytes(volumes.back(), archive.substr(at, 700));
    }
    return volumes;
}

// Calls check with every shape in every packing, in a fresh directory
// holding the volumes alone, and the label of the case.
template <class Check>
void forEachPackedShape(Check check)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    for (const Shape& shape : shapes()) {
        for (int packing = 0; packing < 3; ++packing) {
            const std::string dir = scratch / ("packing" + std::to_string(packing));
            // The three directory names are reused for each shape; without this, entries extracted
            // for the previous shape would be counted as created by the next.
            fs::remove_all(dir);
            const std::string label = std::string(shape.what) + " (packing " + std::to_string(packing) + ")";
            check(shape, dir, packed(dir, shape.archive, packing), label);
        }
    }
}

} // namespace

// Each shape through our check and through the real tar into an empty
// directory: what tar creates is exactly the approved members (regular
// files without set-id bits and directories), or the archive is refused
// and nothing is created.  Plain, gzip and split archives alike.
TEST(ApprovedMembers, TarCreatesExactlyWhatWasApproved)
{
    forEachPackedShape([](const Shape& shape, const std::string& dir, const std::vector<std::string>& archives,
                          const std::string& label) {
        // Stays set if reading the members throws, so an unreadable archive counts as refused. On
        // approval ApproveMembers has to leave it empty, which is checked below.
        std::string refusal = "unreadable";
        std::vector<ApprovedMember> approved;
        try {
            approved = ApproveMembers(ReadArchiveMembers(archives), refusal);
        } catch (const std::exception&) {
        }
        const std::string destination = dir + "/dest";
        fs::create_directories(destination);
        std::vector<std::string> lines;
        bool refused = false;
        try {
            ExtractArchive(archives, destination, UserInfo(), lines, UnpackSettings());
        } catch (const std::exception& e) {
            refused = true;
        }
        EXPECT_EQ(shape.refused, refused) << label << ": " << refusal;
        EXPECT_EQ(refused, !refusal.empty()) << label;
        // A refusal must leave the destination empty, not partly filled, so the expected set is
        // then the empty one.
        EXPECT_EQ(refused ? std::set<std::string>() : approvedEntries(approved), createdEntries(destination)) << label;
    });
}

// The content listing runs over the same shapes: it lists exactly the
// members the check approved, or refuses the archive as the wrong format.
TEST(ApprovedMembers, ListingShowsExactlyWhatWasApproved)
{
    forEachPackedShape([](const Shape& shape, const std::string&, const std::vector<std::string>& archives,
                          const std::string& label) {
        std::set<std::string> expected;
        // Shapes with listedInstead are refused by extraction but must be listed without an error.
        const bool refusedAsWrongFormat = shape.refused && !shape.listedInstead;
        // An empty string means that the listing succeeds and shows nothing, as for the FIFO.
        if (shape.listedInstead && *shape.listedInstead)
            expected.insert(shape.listedInstead);
        if (!shape.refused) {
            std::string refusal;
            // Entries are written as type letter, blank and path, the form in which the listing
            // callback below records them.
            for (const ApprovedMember& member : ApproveMembers(ReadArchiveMembers(archives), refusal))
                expected.insert((member.kind == ApprovedMember::Directory ? "d " : "f ") + member.path);
        }
        std::set<std::string> listed;
        std::string failure;
        try {
            ForEachArchiveEntry(archives, [&listed](const ArchiveEntryProps& entry) {
                listed.insert(std::string(1, entry.type) + " " + entry.path);
            });
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Refused by the judge as the wrong format, or unreadable.
        EXPECT_EQ(refusedAsWrongFormat, !failure.empty()) << label << ": " << failure;
        EXPECT_TRUE(failure.empty() || failure.find("Dump has wrong format") != std::string::npos ||
                    failure.find("Archiver error") != std::string::npos)
            << label << ": " << failure;
        // Entries may have been reported before the failure, so a listing that threw is not
        // compared.
        if (failure.empty()) {
            EXPECT_EQ(expected, listed) << label;
        }
    });
}

// A hard link of the archive is recreated as one within the destination.
TEST(ApprovedMembers, HardLinksLinkWithinTheDestination)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    const std::string archive = scratch / "a.tar";
    // The link target is the member's path within the archive, not one relative to the directory
    // of the link.
    writeBytes(archive, file("content/a.tgz", "same") + special("content/b.tgz", '1', "content/a.tgz") + kEnd);
    const std::string destination = scratch / "dest";
    fs::create_directories(destination);
    std::vector<std::string> lines;
    ExtractArchive({archive}, destination, UserInfo(), lines, UnpackSettings());
    // lstat does not follow links, so a symbolic link in place of b.tgz would show an inode of its
    // own and fail. A link count of 2 means that these two names are the only ones for the file.
    struct stat a, b;
    ASSERT_EQ(0, lstat((destination + "/content/a.tgz").c_str(), &a));
    ASSERT_EQ(0, lstat((destination + "/content/b.tgz").c_str(), &b));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(2u, a.st_nlink);
    EXPECT_EQ("same", readBytes(destination + "/content/b.tgz"));
}
