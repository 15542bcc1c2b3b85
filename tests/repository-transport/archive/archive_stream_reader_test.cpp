// The streaming tar reader over real archives (GNU tar, and Python's tarfile
// for pax, long-name and base-256 headers), stored as volumes on a local
// directory and on a real FTP server.  The transport is wrapped so that tests
// see how many bytes it delivered.
#include "repository-transport/archive/archive_stream_reader.h"
#include "commons/exec_cmd.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/exception_text.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <tuple>

using namespace orlax;
using xrbtest::StorageKind;

namespace {

// A repository whose transport counts the bytes it delivers and can fail on
// demand.
class CountingRepository : public tRepository {
public:
    explicit CountingRepository(const xrbtest::TestStorage& storage)
        : tRepository(storage.storage(), storage.kind() == StorageKind::Ftp ? "tester" : "", storage.password(),
                      true),
          counting(tRepository::GetTransport())
    {
    }
    tRepositoryTransport& GetTransport() override { return counting; }

    xrbtest::FaultyTransport counting;
};

// Data of a member: byte i is (i * 7 + seed) & 0xff, as the Python prelude
// writes it.
std::string memberData(uint64_t size, int seed)
{
    std::string data(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return data;
}

void runOk(ExecCmd& cmd)
{
    cmd.executeNoThrow();
    ASSERT_EQ(cmd.getExitCode(), 0) << cmd.getCommandLine() << "\n" << cmd.getStderr();
}

const char kPythonPrelude[] = R"(
import io, sys, tarfile
out = open(sys.argv[1], 'wb')
def data(n, seed):
    return bytes(((i * 7 + seed) & 0xff) for i in range(n))
def header(name, n, **fields):
    info = tarfile.TarInfo(name)
    info.size = n
    info.mtime = 0
    for key, value in fields.items():
        setattr(info, key, value)
    return info
def member(name, n, seed=1, **fields):
    return header(name, n, **fields), io.BytesIO(data(n, seed))
def archive(fmt, members, **options):
    with tarfile.open(fileobj=out, mode='w', format=fmt, **options) as tf:
        for info, content in members:
            tf.addfile(info, content)
)";

// An archive written by Python's tarfile with `code` after the prelude.
std::string pythonArchive(const std::string& code)
{
    xrbtest::ScratchDir dir;
    ExecCmd cmd("/usr/bin/python3");
    cmd.addArg("-c").addArg(std::string(kPythonPrelude) + code).addArg(dir / "a.tar");
    runOk(cmd);
    return xrbtest::readFile(dir / "a.tar");
}

struct Member {
    std::string name;
    uint64_t size;
    bool isFile;
    int seed; // content seed; -1: data not checked
};

// An archive written by GNU tar: files named in order with their sizes.
std::string gnuTarArchive(const std::vector<Member>& files)
{
    xrbtest::ScratchDir dir;
    ExecCmd cmd("tar");
    cmd.addArg("--format=gnu").addArg("--sort=name").addArg("--owner=0").addArg("--group=0");
    cmd.addArg("-C").addArg(dir / "in").addArg("-cf").addArg(dir / "a.tar");
    for (const Member& m : files) {
        dir.write("in/" + m.name, memberData(m.size, m.seed));
        cmd.addArg(m.name);
    }
    runOk(cmd);
    return xrbtest::readFile(dir / "a.tar");
}

StorageKind kindOf(StorageKind kind) { return kind; }
template <class T>
StorageKind kindOf(const std::tuple<StorageKind, T>& param)
{
    return std::get<0>(param);
}

// One storage of the parameter's kind with a counting repository on it.
template <class Param>
class ReaderTest : public ::testing::TestWithParam<Param> {
protected:
    ReaderTest() : storage(kindOf(this->GetParam())), repo(storage) {}

    // Stores bytes as the volumes "dirN/a.tar", "dirN/a.tar1", ... of a new
    // directory, cut at the given sizes (the last volume takes the rest), and
    // returns them as the repository finds them.
    std::list<FileInfo> store(const std::string& bytes, const std::vector<size_t>& cuts = {})
    {
        const std::string dir = "dir" + std::to_string(++stored);
        size_t at = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
            const size_t size = i < cuts.size() ? cuts[i] : bytes.size() - at;
            storage.write(dir + "/a.tar" + (i == 0 ? std::string() : std::to_string(i)), bytes.substr(at, size));
            at += size;
        }
        const std::list<FileInfo> volumes = repo.GetDumpVolumes(dir + "/a.tar");
        EXPECT_EQ(volumes.size(), cuts.size() + 1);
        return volumes;
    }

    // Every member up to the end-of-archive block, with its data read whole.
    std::vector<std::pair<Member, std::string>> readAll(const std::list<FileInfo>& volumes)
    {
        ArchiveStreamReader reader(repo, volumes);
        std::vector<std::pair<Member, std::string>> members;
        TarStreamEntry entry;
        while (reader.NextEntry(entry) && !entry.name.empty()) {
            std::string data;
            char buffer[300];
            for (size_t n; (n = reader.ReadEntryData(buffer, sizeof(buffer))) > 0;)
                data.append(buffer, n);
            members.push_back({{entry.name, entry.size, entry.isFile, 0}, data});
        }
        return members;
    }

    void expectMembers(const std::list<FileInfo>& volumes, const std::vector<Member>& expected)
    {
        const auto members = readAll(volumes);
        ASSERT_EQ(members.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].name);
            EXPECT_EQ(members[i].first.name, expected[i].name);
            EXPECT_EQ(members[i].first.size, expected[i].size);
            EXPECT_EQ(members[i].first.isFile, expected[i].isFile);
            if (expected[i].seed >= 0) {
                EXPECT_TRUE(members[i].second == memberData(expected[i].size, expected[i].seed));
            }
        }
    }

    xrbtest::Sandbox sandbox;
    xrbtest::TestStorage storage;
    CountingRepository repo;
    int stored = 0;
};

typedef ReaderTest<StorageKind> StreamReader;

// Test names of the tables over storage kind and case.
template <class Case>
std::string storageAndLabel(const ::testing::TestParamInfo<std::tuple<StorageKind, Case>>& info)
{
    return xrbtest::storageName({std::get<0>(info.param), 0}) + "_" + std::get<1>(info.param).label;
}

const std::vector<Member> kGnuFiles = {
    {"a-empty", 0, true, 1}, {"b-700", 700, true, 2}, {"c-1000", 1000, true, 3}, {"d-512", 512, true, 4}};

// The same members whatever the volume cuts: headers and data that lie
// across a volume boundary are read whole, empty volumes are passed over.
TEST_P(StreamReader, GnuTarMembersAcrossVolumeCuts)
{
    const std::string archive = gnuTarArchive(kGnuFiles);
    const std::vector<std::vector<size_t>> cutSets = {
        {}, {700}, {512, 0, 1}, {1100, 1200}, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}};
    for (const auto& cuts : cutSets) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        expectMembers(store(archive, cuts), kGnuFiles);
    }
}

TEST_P(StreamReader, PaddingAfterA700ByteMemberIsSkipped)
{
    const std::string archive = gnuTarArchive({{"first", 700, true, 1}, {"second", 5, true, 2}});
    ArchiveStreamReader reader(repo, store(archive));
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    EXPECT_EQ(entry.size, 700u) << "size field \"00000001274\"";
    std::vector<char> buffer(2000);
    EXPECT_EQ(reader.ReadEntryData(buffer.data(), buffer.size()), 700u);
    EXPECT_EQ(reader.ReadEntryData(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(repo.counting.bytesRead(), 512u + 700u);
    ASSERT_TRUE(reader.NextEntry(entry));
    EXPECT_EQ(entry.name, "second");
    EXPECT_EQ(repo.counting.bytesRead(), 512u + 700u + 324u + 512u) << "324 bytes of padding, then the header";
}

struct Layout {
    const char* label;
    std::string python;
    std::vector<Member> members;
};
void PrintTo(const Layout& c, std::ostream* os) { *os << c.label; }

class ArchiveLayouts : public ReaderTest<std::tuple<StorageKind, Layout>> {};

const std::string kLongName = std::string(300, 'd') + "/" + std::string(250, 'e') + "/" + std::string(200, 'f');

std::vector<Layout> layouts()
{
    return {
        {"PaxGlobalRecordOfSeveralBlocks",
         "archive(tarfile.PAX_FORMAT, [member('first', 10, 1), member('second', 600, 2)],"
         " pax_headers={'comment': 'c' * 1500})",
         {{"first", 10, true, 1}, {"second", 600, true, 2}}},
        {"PaxExtendedPathLongerThanOneBlock",
         "archive(tarfile.PAX_FORMAT, [member('" + kLongName + "', 20, 3), member('short', 1, 4)])",
         {{kLongName, 20, true, 3}, {"short", 1, true, 4}}},
        {"PaxNonAsciiName", "archive(tarfile.PAX_FORMAT, [member('d\\u00e9j\\u00e0.txt', 5, 5)])",
         {{"d\xc3\xa9j\xc3\xa0.txt", 5, true, 5}}},
        {"GnuLongNameLongerThanOneBlock",
         "archive(tarfile.GNU_FORMAT, [member('" + kLongName + "', 513, 6), member('next', 2, 7)])",
         {{kLongName, 513, true, 6}, {"next", 2, true, 7}}},
        {"GnuLongLinkTarget",
         "archive(tarfile.GNU_FORMAT, [member('link', 0, type=tarfile.SYMTYPE, linkname='t' * 700),"
         " member('after', 3, 8)])",
         {{"link", 0, false, 1}, {"after", 3, true, 8}}},
        {"UstarNamePrefix",
         "archive(tarfile.USTAR_FORMAT, [member('" + std::string(120, 'p') + "/file.txt', 4, 9)])",
         {{std::string(120, 'p') + "/file.txt", 4, true, 9}}},
        {"DirectoryAndFile",
         "archive(tarfile.GNU_FORMAT, [member('dir', 0, type=tarfile.DIRTYPE), member('dir/f', 9, 10)])",
         {{"dir/", 0, false, 1}, {"dir/f", 9, true, 10}}},
    };
}

TEST_P(ArchiveLayouts, MembersOfRealTarWriters)
{
    const Layout& layout = std::get<1>(GetParam());
    expectMembers(store(pythonArchive(layout.python)), layout.members);
}

// Only the header is stored: the sizes are read, nothing of the data is.
struct BigMember {
    const char* label;
    const char* format;
    uint64_t size;
};
void PrintTo(const BigMember& c, std::ostream* os) { *os << c.label; }

class BigMembers : public ReaderTest<std::tuple<StorageKind, BigMember>> {};

TEST_P(BigMembers, SizeIsReadWhole)
{
    const BigMember& big = std::get<1>(GetParam());
    const std::string header = pythonArchive(std::string("out.write(header('big', ") + std::to_string(big.size) +
                                             ").tobuf(tarfile." + big.format + "))");
    ArchiveStreamReader reader(repo, store(header));
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    EXPECT_EQ(entry.name, "big");
    EXPECT_EQ(entry.size, big.size);
}

// The octal field of an 8-byte tar header holds at most 8 GiB - 1; above it
// GNU writes base-256 and pax a "size" record.
INSTANTIATE_TEST_SUITE_P(Sizes, BigMembers,
                         ::testing::Combine(xrbtest::allStorages(),
                                            ::testing::Values(BigMember{"Octal3GiB", "GNU_FORMAT", 3221225472ull},
                                                              BigMember{"Base256Above8GiB", "GNU_FORMAT",
                                                                        10737418240ull},
                                                              BigMember{"PaxSizeAbove8GiB", "PAX_FORMAT",
                                                                        10737418240ull})),
                         storageAndLabel<BigMember>);

// A damaged header in the middle of an archive stops the reader with an
// error; it is never handed out as a member.
TEST_P(StreamReader, BadHeaderChecksumStopsWithAnError)
{
    std::string archive = gnuTarArchive({{"one", 100, true, 1}, {"two", 100, true, 2}, {"three", 100, true, 3}});
    archive[1024 + 1] ^= 0x20; // the name of "two"
    ArchiveStreamReader reader(repo, store(archive));
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    EXPECT_EQ(entry.name, "one");
    char buffer[100];
    ASSERT_EQ(reader.ReadEntryData(buffer, sizeof(buffer)), 100u);
    EXPECT_EQ(xrbtest::messageOf([&] { reader.NextEntry(entry); }),
              "Broken tar archive at byte 1024: header checksum mismatch");
}

// Data that was not read to its end is not skipped: the next header is
// looked for inside it, and the checksum keeps that data from being taken
// for a member.
TEST_P(StreamReader, UnreadDataIsNotTakenForAHeader)
{
    ArchiveStreamReader reader(repo, store(gnuTarArchive({{"outer", 2000, true, 1}})));
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    char buffer[100];
    ASSERT_EQ(reader.ReadEntryData(buffer, sizeof(buffer)), 100u);
    EXPECT_EQ(xrbtest::messageOf([&] { reader.NextEntry(entry); }),
              "Broken tar archive at byte 1024: header checksum mismatch");
}

TEST_P(StreamReader, EndOfArchiveBlockReadsAsAnEmptyName)
{
    ArchiveStreamReader reader(repo, store(gnuTarArchive({{"only", 0, true, 1}})));
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    ASSERT_TRUE(reader.NextEntry(entry));
    EXPECT_EQ(entry.name, "");
    EXPECT_EQ(entry.size, 0u);
    EXPECT_TRUE(entry.isFile);
}

// Only the bytes asked for are fetched: the first two members of a large
// archive come without the rest of it.
TEST_P(StreamReader, ReadsNoFurtherThanTheMembersAskedFor)
{
    const std::string archive =
        gnuTarArchive({{"dump-header", 300, true, 1}, {"dump-index", 2000, true, 2}, {"z-big", 3000000, true, 3}});
    ArchiveStreamReader reader(repo, store(archive, {1500, 1000000}));
    TarStreamEntry entry;
    char buffer[512];
    for (const char* name : {"dump-header", "dump-index"}) {
        ASSERT_TRUE(reader.NextEntry(entry));
        EXPECT_EQ(entry.name, name);
        while (reader.ReadEntryData(buffer, sizeof(buffer)) > 0) {
        }
    }
    EXPECT_EQ(repo.counting.bytesRead(), 512u + 512u + 512u + 2000u);
    EXPECT_EQ(repo.counting.readOpens(), 2) << "the first two volumes only";
}

TEST_P(StreamReader, ReadingPastTheLastVolumeLogsBreak1)
{
    xrbtest::CapturedLog log;
    ArchiveStreamReader reader(repo, store("0123456789", {4}));
    char buffer[32];
    EXPECT_EQ(reader.ReadFile(buffer, sizeof(buffer)), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::ReadFile. Break 1")) << log.all();
    log.clear();
    EXPECT_EQ(reader.ReadFile(buffer, sizeof(buffer)), 0u);
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::ReadFile. Break 1")) << log.all();
}

// The local transport refuses to open a missing file; the FTP transport
// learns of it at the first read and raises, which passes through.
TEST_P(StreamReader, VolumeThatCannotBeOpenedLogsBreak2)
{
    xrbtest::CapturedLog log;
    std::list<FileInfo> volumes = store(gnuTarArchive({{"x", 1, true, 1}}));
    volumes.front().path.replace(volumes.front().path.find("a.tar"), 5, "missing.tar");
    ArchiveStreamReader reader(repo, volumes);
    TarStreamEntry entry;
    if (GetParam() == StorageKind::Ftp) {
        EXPECT_EQ(xrbtest::messageOf([&] { reader.NextEntry(entry); }),
                  "Curl error: Remote file not found. Server response code: 550");
        return;
    }
    EXPECT_FALSE(reader.NextEntry(entry));
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::ReadFile. Break 2")) << log.all();
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::GetNextTarEntry. Error 2. Unable to read expected size. "
                            "Readed 0, expected 512 (TAR_BLOCK_SIZE)"))
        << log.all();
}

TEST_P(StreamReader, VolumeShorterThanListedLogsBreak3)
{
    xrbtest::CapturedLog log;
    std::list<FileInfo> volumes = store(std::string(300, 'v'));
    volumes.front().size = 1000;
    ArchiveStreamReader reader(repo, volumes);
    TarStreamEntry entry;
    EXPECT_FALSE(reader.NextEntry(entry));
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::ReadFile. Break 3")) << log.all();
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::GetNextTarEntry. Error 2. Unable to read expected size. "
                            "Readed 300, expected 512 (TAR_BLOCK_SIZE)"))
        << log.all();
}

TEST_P(StreamReader, EmptyVolumeListHasNoMembers)
{
    xrbtest::CapturedLog log;
    ArchiveStreamReader reader(repo, {});
    TarStreamEntry entry;
    EXPECT_FALSE(reader.NextEntry(entry));
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::ReadFile. Break 1")) << log.all();
    EXPECT_EQ(repo.counting.readOpens(), 0);
}

TEST_P(StreamReader, ArchiveEndingInsideAnExtensionRecordLogsItsError)
{
    const std::string archive =
        pythonArchive("archive(tarfile.GNU_FORMAT, [member('" + kLongName + "', 1, 1)])");
    xrbtest::CapturedLog log;
    ArchiveStreamReader reader(repo, store(archive.substr(0, 512 + 512)));
    TarStreamEntry entry;
    EXPECT_FALSE(reader.NextEntry(entry));
    EXPECT_TRUE(log.hasLine("ArchiveStreamReader::GetNextTarEntry. Error 5. Unable to read expected size. "
                            "Readed 0, expected 512 (TAR_BLOCK_SIZE)"))
        << log.all();
}

TEST_P(StreamReader, TransportFailuresPassThrough)
{
    ArchiveStreamReader reader(repo, store(gnuTarArchive({{"x", 2000, true, 1}})));
    repo.counting.readErrorAt(700);
    TarStreamEntry entry;
    ASSERT_TRUE(reader.NextEntry(entry));
    std::vector<char> buffer(2000);
    EXPECT_THROW(reader.ReadEntryData(buffer.data(), buffer.size()), TransportException);
}

INSTANTIATE_TEST_SUITE_P(Storage, StreamReader, xrbtest::allStorages(), xrbtest::storageName);

INSTANTIATE_TEST_SUITE_P(Layouts, ArchiveLayouts, ::testing::Combine(xrbtest::allStorages(), ::testing::ValuesIn(layouts())),
                         storageAndLabel<Layout>);

} // namespace
