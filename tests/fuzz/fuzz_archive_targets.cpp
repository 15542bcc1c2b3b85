// Fuzz targets for archive bytes read straight from storage: the streaming
// tar reader and the packed dump's header and index.
#include "tests/fuzz/fuzz_context.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tests/fuzz/tar_blocks.h"
#include "tests/repository-transport/archive/archive_test_support.h"

#include "commons/product_paths.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/archive/archive_stream_reader.h"
#include "repository-transport/archive/packed_dump_header.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace xrbfuzz {

namespace {

void writeBytes(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str()); // a new file: rewriting one in place may wait for the disk
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace

// ---- Streaming tar reader -----------------------------------------------------

// The first byte: how many volumes the archive is cut into (1 to 4), and
// whether the listed size of the first one lies (one byte more or less than
// it holds).  The rest is the archive.
void StreamReader(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    Context& context = Context::get();
    context.clear();
    const unsigned volumeCount = data[0] % 4 + 1;
    const int lie = (data[0] >> 2) % 3 - 1;
    const std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::list<orlax::FileInfo> volumes;
    const size_t step = archive.size() / volumeCount + 1;
    for (unsigned i = 0; i < volumeCount; ++i) {
        orlax::FileInfo volume;
        volume.name = volume.path = "vol" + std::to_string(i);
        const std::string part = i * step < archive.size() ? archive.substr(i * step, step) : std::string();
        writeBytes(context.repoDir() + "/" + volume.path, part);
        volume.size = int64_t(part.size()) + (i == 0 ? lie : 0);
        volumes.push_back(volume);
    }

    orlax::tRepository& repository = context.repository();
    try {
        orlax::ArchiveStreamReader reader(repository, volumes);
        orlax::TarStreamEntry entry;
        size_t members = 0;
        char buffer[700];
        while (reader.NextEntry(entry)) {
            // Every member takes a header block of its own: the count is
            // bounded by the bytes, whatever the headers claim.
            FUZZ_CHECK(++members <= archive.size() / orlax::TAR_BLOCK_SIZE + 1);
            uint64_t read = 0;
            size_t want = 1 + members % sizeof buffer;
            while (const size_t n = reader.ReadEntryData(buffer, want)) {
                FUZZ_CHECK(n <= want);
                read += n;
                want = want % sizeof buffer + 1;
            }
            FUZZ_CHECK(read <= entry.size);
            if (entry.name.empty())
                break; // the end-of-archive block
        }
    } catch (const std::exception&) {
    }
}

std::vector<std::string> StreamReaderSeeds()
{
    return {
        std::string("\x00", 1) + tarMember("dump-header", "<dump-header/>") + tarMember("dir/", "", '5') + tarEnd(),
        std::string("\x01", 1) + tarLongName(std::string(300, 'n') + "/file") + tarMember("short", "0123456789") +
            tarPaxPath("pax/" + std::string(200, 'p')) + tarMember("ignored", std::string(600, 'd')) + tarEnd(),
        std::string("\x06", 1) + tarHeader("big", 1025, '0', true) + std::string(1536, 'b') +
            tarHeader("broken", 1, '0', false, true) + tarPadded("x") + tarEnd(),
        std::string("\x03", 1) + tarMember("link", "", '2') + tarHeader("global", 13, 'g') + tarPadded("9 a=b\n") +
            tarMember("GNU", "", 'K') + tarEnd(),
    };
}

std::vector<std::string> StreamReaderTokens()
{
    return {std::string(512, '\0'), std::string("ustar\0" "00", 8), "ustar  \0", "././@LongLink", "00000001000",
            "77777777777", "\x80", "\xff", "L", "K", "x", "g", "path=", "size=", "\n"};
}

// ---- Member check from the headers --------------------------------------------

// The whole input is one local archive.  Whatever its headers say, the
// reader ends; an archive the check lets through has only files,
// directories and hard links under plain relative names, and the real tar,
// extracting it into an empty directory, creates exactly the approved
// members: no more, nothing else, no set-id bit.  A refused archive creates
// nothing.
void ArchiveMembers(const uint8_t* data, size_t size)
{
    Context& context = Context::get();
    context.clear();
    const std::string archive(reinterpret_cast<const char*>(data), size);
    const std::string path = context.repoDir() + "/a.tar";
    writeBytes(path, archive);
    std::vector<orlax::TarMember> members;
    bool readable = true;
    try {
        members = orlax::ReadArchiveMembers({path});
    } catch (const std::exception&) {
        readable = false;
    }
    FUZZ_CHECK(members.size() <= archive.size() / orlax::TAR_BLOCK_SIZE + 1);
    std::string refusal;
    const std::vector<orlax::ApprovedMember> approved = orlax::ApproveMembers(members, refusal);
    FUZZ_CHECK(refusal.find('\n') == std::string::npos);
    for (const orlax::ApprovedMember& member : approved) {
        for (const std::string& name : {member.path, member.linkPath}) {
            FUZZ_CHECK(name.empty() || name[0] != '/');
            FUZZ_CHECK(("/" + name + "/").find("/../") == std::string::npos);
        }
        FUZZ_CHECK((member.mode & ~0777u) == 0);
    }

    const std::string destination = context.outDir() + "/dest";
    fs::create_directories(destination);
    std::vector<std::string> lines;
    bool extracted = true;
    try {
        orlax::ExtractArchive({path}, destination, orlax::UserInfo(), lines, orlax::UnpackSettings());
    } catch (const std::exception&) {
        extracted = false;
    }
    FUZZ_CHECK(extracted == (readable && refusal.empty()));
    const std::set<std::string> created = archivetest::createdEntries(destination);
    FUZZ_CHECK(created == (extracted ? archivetest::approvedEntries(approved) : std::set<std::string>()));
}

std::vector<std::string> ArchiveMembersSeeds()
{
    std::string pax = tarPaxPath("d/pax-name");
    return {
        tarMember("d/", "", '5') + tarMember("d/f", "data") + tarHeader("d/l", 0, '2', false, false, "f") +
            tarHeader("d/h", 0, '1', false, false, "d/f") + tarEnd(),
        tarLongName(std::string(200, 'n') + "/f") + tarMember("short", "x") + pax + tarMember("ignored", "y") +
            tarEnd(),
        tarHeader("up/l", 0, '2', false, false, "..") + tarHeader("up/m", 0, '2', false, false, "l/l") +
            tarHeader("big", 600, '0', true) + tarPadded(std::string(600, 'b')) + tarEnd(),
        tarMember("g", "13 uname=x\ny\n", 'g') + tarHeader("fifo", 0, '6') + tarEnd(),
    };
}

std::vector<std::string> ArchiveMembersTokens()
{
    return {std::string(512, '\0'), std::string("ustar\0" "00", 8), "ustar  \0", "././@LongLink", "../", "/",
            "..", "\n", "path=", "linkpath=", "uname=", "GNU.sparse.name=", "x", "g", "L", "K", "1", "2", "5",
            "6"};
}

// ---- Packed dump header and index -------------------------------------------------

namespace {

const char kArchive[] = "clients/c1/c1_1201011230_1201021230.tar";

} // namespace

// The first byte chooses the form: even, the rest is the whole archive;
// odd, the rest is a header text, a NUL and the index bytes, packed as the
// two members a packed dump begins with.  Whatever the header names,
// nothing is written outside the output directory and no temporary copy is
// left behind.
void PackedDumpHeader(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    Context& context = Context::get();
    context.clear();
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string header = rest, archive = rest;
    if (data[0] & 1) {
        const std::string::size_type nul = rest.find('\0');
        header = rest.substr(0, nul);
        const std::string index = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
        archive = tarMember(orlax::kDumpHeaderMemberName, header) + tarMember(orlax::kDumpIndexMemberName, index) +
                  tarEnd();
    }
    writeBytes(context.repoDir() + "/" + kArchive, archive);

    orlax::tRepository& repository = context.repository();
    orlax::PackedDumpHeader reader(repository);
    if (data[0] & 1) {
        orlax::BackupInfo info;
        try {
            reader.Parse(header, info);
        } catch (const std::exception&) {
        }
    }
    orlax::BackupInfo info;
    reader.ReadFromArchive(repository.GetDumpVolumes(kArchive), info);

    try {
        reader.ExtractIndex(kArchive, context.outDir());
    } catch (const std::exception&) {
    }
    FUZZ_CHECK((Context::names(context.workDir()) == std::set<std::string>{"out", "repo"}));
    FUZZ_CHECK((Context::names(context.repoDir()) == std::set<std::string>{"clients"}));

    const std::string tmp = orlax::getModuleTmpDir();
    std::list<orlax::ExtractedIndexFile> copies;
    try {
        reader.ExtractIndexFiles(kArchive, "", "", {"index", "object_index", "a"}, copies);
    } catch (const std::exception&) {
    }
    for (const orlax::ExtractedIndexFile& copy : copies) {
        FUZZ_CHECK(fs::exists(copy.tempFilePath));
        ::unlink(copy.tempFilePath.c_str());
    }
    for (const std::string& name : Context::names(tmp))
        FUZZ_CHECK(name.compare(0, 9, "arch.idx.") != 0);
}

std::vector<std::string> PackedDumpHeaderSeeds()
{
    const std::string header =
        "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"c1_info_1201011230.xml\" "
        "fullname=\"clients/c1/c1_info_1201011230.xml\" size=\"12\" dump-original-version=\"12.5.0\" "
        "creation-date=\"1201021230\" full-dump-ts=\"1201011230\" is-increment=\"true\">"
        "<dump-status status=\"ok\"><details><content-file-name>f</content-file-name><message>m</message>"
        "</details></dump-status><related-dumps><related-dump>r</related-dump></related-dumps>"
        "<dump-result>cmVzdWx0</dump-result></dump-info>"
        "<content-index length=\"17\"><object name=\"c1\" type=\"client\" "
        "info-file=\"clients/c1/c1_info_1201011230.xml\">"
        "<index-file name=\"index\" offset=\"0\" length=\"10\"/>"
        "<index-file name=\"object_index\" offset=\"10\" length=\"7\"/>"
        "</object></content-index></dump-header>";
    const std::string hostile =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE dump-header [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">"
        "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<dump-header><dump-info name=\"&b;\" fullname=\"../../x\" size=\"-9223372036854775808\" "
        "dump-original-version=\"13.0\"/><content-index><object info-file=\"../../../etc/x\">"
        "<index-file name=\"../index\" offset=\"18446744073709551615\" length=\"2\"/>"
        "<index-file name=\"a\" offset=\"3\" length=\"5\"/><index-file name=\"index\" offset=\"4\" length=\"5\"/>"
        "</object></content-index></dump-header>";
    return {
        std::string("\x01", 1) + header + std::string("\0", 1) + "0123456789abcdefg",
        std::string("\x03", 1) + hostile + std::string("\0", 1) + "0123456789",
        std::string("\x00", 1) + tarMember("dump-header", header) + tarMember("dump-index", "0123456789abcdefg") +
            tarEnd(),
    };
}

std::vector<std::string> PackedDumpHeaderTokens()
{
    return {"<", ">", "/>", "\"", "&", "&a;", "<!ENTITY", "SYSTEM", "<object ", "<index-file ", "name=\"",
            "offset=\"", "length=\"", "info-file=\"", "../", "/", "12.0", "12.1", "dump-info", "content-index",
            std::string("\0", 1), std::string(512, '\0')};
}

} // namespace xrbfuzz
