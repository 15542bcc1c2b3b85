// Room for a whole-archive extraction, through the built binary: a packed
// dump whose gzip data inflates far beyond its own size (a gzip bomb), read
// by the dump info command (which extracts it into the temporary directory)
// or imported (unpacked into the dumps directory), is refused before
// anything is written, with the not-enough-space error; an archive whose
// members fit by their sizes but not by the blocks they take fails the same
// way while tar writes.  Either way the run ends at once, nothing is left in
// the temporary or the dumps directory, and no status of the dump is
// stored anywhere.  The small file systems are tmpfs mounts (root only).
#include "commons/temp_files.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tmpfs.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

using namespace xrbtest;

namespace {

const size_t kBlock = 512;
typedef orlax::Exc<&orlax::NotEnoughSpaceAt, orlax::ExFatal> NoRoom;
const uint64_t kMiB = 1024 * 1024;

// A ustar header of a regular file.
std::string ustarHeader(const std::string& name, uint64_t size)
{
    std::string block(kBlock, '\0');
    auto field = [&block](size_t at, const std::string& text) { block.replace(at, text.size(), text); };
    auto octal = [](uint64_t value, int digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
        return std::string(text);
    };
    field(0, name);
    field(100, octal(0644, 7));
    field(108, octal(0, 7));
    field(116, octal(0, 7));
    field(124, octal(size, 11));
    field(136, octal(1704110400, 11));
    block[156] = '0';
    field(257, std::string("ustar\0", 6));
    field(263, "00");
    block.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    field(148, octal(sum, 6) + std::string(1, '\0') + " ");
    return block;
}

std::string padded(const std::string& data)
{
    return data + std::string((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// One gzip member of bytes.
std::string gzipMember(const std::string& bytes)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A gzip-compressed tar archive: the small members, then bombName holding
// bombMiB MiB of zeros.  The zeros are never held or written whole: the
// stream is one gzip member of the headers, the same member of 1 MiB of
// zeros again and again, and one of the end blocks, as gzip -d reads any
// concatenation of members.  Returns the members' data size in all.
uint64_t writeGzipBomb(const std::string& path, const DumpFiles& small, const std::string& bombName, uint64_t bombMiB)
{
    std::string head;
    uint64_t total = 0;
    for (const auto& member : small) {
        head += ustarHeader(member.first, member.second.size()) + padded(member.second);
        total += member.second.size();
    }
    head += ustarHeader(bombName, bombMiB * kMiB);
    std::ofstream out(path, std::ios::binary);
    out << gzipMember(head);
    const std::string zeros = gzipMember(std::string(kMiB, '\0'));
    for (uint64_t i = 0; i < bombMiB; ++i)
        out << zeros;
    out << gzipMember(std::string(2 * kBlock, '\0'));
    return total + bombMiB * kMiB;
}

// A plain tar archive of the members.  Returns their data size in all.
uint64_t writeTar(const std::string& path, const DumpFiles& members)
{
    std::ofstream out(path, std::ios::binary);
    uint64_t total = 0;
    for (const auto& member : members) {
        out << ustarHeader(member.first, member.second.size()) << padded(member.second);
        total += member.second.size();
    }
    out << std::string(2 * kBlock, '\0');
    return total;
}

// The members of a domain dump before its content.
DumpFiles DumpHead()
{
    DumpFiles head = DomainDump("a.test");
    head.resize(4);
    return head;
}

class ExtractionRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root";
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--session-path=" + box.path("session")};
        all.insert(all.end(), args.begin(), args.end());
        return runXrbRasWithin(120, all, {});
    }

    struct Command {
        const char* what;
        std::string smallDir; // the file system that is too small
        std::vector<std::string> args;
    };
    std::vector<Command> commands()
    {
        return {
            {"dump info", box.tmpDir(),
             {"--get-ftp-dump-info", "--dump-storage=" + exchange.path(),
              "--dump-file-specification=" + std::string(kArchive)}},
            {"import", box.dumpsDir(),
             {"--import-file-as-dump", "--dump-file-specification=" + exchange / kArchive}},
        };
    }

    // The run failed with the not-enough-space line naming what the
    // archive's members need, and left every directory as it was.  Refused
    // before tar wrote, the free room it names is nearly all of the
    // file system's; after tar filled it, less than the members need.
    void expectRefused(const Command& command, uint64_t needed, bool beforeWriting)
    {
        Tmpfs tmpfs(command.smallDir, "1m");
        ASSERT_TRUE(tmpfs.mounted());
        // A bystander that must stay as it is.
        writeAt(box.dumpsDir(), "domains/b.test/backup_info_2312011200.xml",
                DomainDescriptor("b.test", "", "2312011200"));
        const TreeListing dumps = ListTree(box.dumpsDir());
        const TreeListing temporary = ListTree(box.tmpDir());
        const TreeListing archive = ListTree(exchange.path());

        const RunResult r = run(command.args);
        EXPECT_EQ(1, r.exitCode) << command.what << ": " << r.out;
        boost::smatch line;
        ASSERT_TRUE(boost::regex_match(
            r.out, line, boost::regex("Error: Selected filesystem at /\\S+ has only (\\d+) bytes free, but " +
                                      std::to_string(needed) + " bytes are needed for operation\n")))
            << command.what << ": " << r.out;
        const uint64_t free = std::stoull(line[1]);
        if (beforeWriting)
            EXPECT_GT(free, 768 * 1024u) << command.what;
        else
            EXPECT_LT(free, needed) << command.what;
        EXPECT_EQ("", TreeDifference(dumps, ListTree(box.dumpsDir()))) << command.what;
        EXPECT_EQ("", TreeDifference(temporary, ListTree(box.tmpDir()))) << command.what;
        EXPECT_EQ("", TreeDifference(archive, ListTree(exchange.path()))) << command.what;
    }

    static constexpr const char* kArchive = "backup_info_2401011200.tar";
    Sandbox box;
    ScratchDir exchange;
};

} // namespace

// A quarter of a MiB of gzip that inflates to 256 MiB: judged by the sizes
// in its tar headers, refused before tar runs.
TEST_F(ExtractionRoom, GzipBombIsRefusedBeforeAnythingIsWritten)
{
    const uint64_t needed =
        writeGzipBomb(exchange / kArchive, DumpHead(), "content/backup_vhost_2401011200.tgz", 256);
    for (const Command& command : commands())
        expectRefused(command, needed, true);
}

// The members fit by their sizes, but every small file takes a whole page
// of the tmpfs: tar runs out of room part way, and what it wrote goes.
TEST_F(ExtractionRoom, RunningOutOfRoomWhileTarWritesEndsAsNotEnoughSpace)
{
    DumpFiles members = DumpHead();
    for (int i = 0; i < 600; ++i)
        members.emplace_back("content/backup_part" + std::to_string(i) + "_2401011200.tgz", "x");
    const uint64_t needed = writeTar(exchange / kArchive, members);
    ASSERT_LT(needed, 64 * 1024u);
    for (const Command& command : commands())
        expectRefused(command, needed, false);
}

// Unpacked into a repository, the members tar wrote before the room ran out
// are journaled, so a rollback takes them back.
TEST_F(ExtractionRoom, MembersWrittenBeforeTheRoomRanOutAreRolledBack)
{
    DumpFiles members;
    for (int i = 0; i < 600; ++i)
        members.emplace_back("part" + std::to_string(i), "x");
    writeTar(exchange / kArchive, members);
    ScratchDir destinationRoot;
    Tmpfs tmpfs(destinationRoot.path(), "1m");
    ASSERT_TRUE(tmpfs.mounted());
    writeAt(destinationRoot.path(), "kept", "there before");
    const TreeListing before = ListTree(destinationRoot.path());
    std::unique_ptr<orlax::tRepository> source(orlax::CreateLocalRepository(exchange.path()));
    std::unique_ptr<orlax::tRepository> destination(orlax::CreateLocalRepository(destinationRoot.path()));

    destination->BeginTransaction();
    EXPECT_THROW(source->UnpackFileToRepo(kArchive, *destination, "", nullptr),
                 NoRoom);
    ASSERT_TRUE(boost::filesystem::exists(destinationRoot / "part1"));
    destination->RollbackTransaction();
    EXPECT_EQ("", TreeDifference(before, ListTree(destinationRoot.path())));
}
