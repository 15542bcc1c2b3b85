// Gzip streams against the real gzip tool, and what happens when the file
// behind a compressing stream cannot take its bytes.
#include "repository-transport/archive/gzip_streams.h"
#include "commons/exec_cmd.h"
#include "tests/support/exception_text.h"
#include "tests/support/peak_memory.h"
#include "tests/support/recording_log.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/zlib_reference.h"

#include <gtest/gtest.h>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <fstream>
#include <random>
#include <sstream>

using namespace orlax;

namespace {

std::string randomBytes(size_t size)
{
    std::mt19937 generator(7);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xff);
    return data;
}

// Everything GunzipStream yields for the file, and whether it ended cleanly.
std::string gunzipFile(const std::string& path, bool* clean = nullptr)
{
    std::ifstream file(path, std::ios::binary);
    boost::shared_ptr<boost::iostreams::filtering_istream> in = GunzipStream(file);
    std::ostringstream out;
    char buffer[1000];
    while (in->read(buffer, sizeof(buffer)) || in->gcount() > 0)
        out.write(buffer, in->gcount());
    if (clean)
        *clean = in->eof() && !in->bad();
    return out.str();
}

ExecCmd runGzip(const std::vector<std::string>& args)
{
    ExecCmd cmd("gzip");
    for (const std::string& arg : args)
        cmd.addArg(arg);
    cmd.executeNoThrow();
    return cmd;
}

struct RoundTrip {
    const char* label;
    std::string content;
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.label; }

class GzipRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(GzipRoundTrip, ComesBackByteForByteAndTheGzipToolAcceptsIt)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir / "index.gz";
    {
        boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
        out->write(GetParam().content.data(), static_cast<std::streamsize>(GetParam().content.size()));
        // Released here without Close(): the file is finished all the same.
    }
    bool clean = false;
    EXPECT_EQ(gunzipFile(path, &clean), GetParam().content);
    EXPECT_TRUE(clean);

    ExecCmd test = runGzip({"-t", path});
    EXPECT_EQ(test.getExitCode(), 0) << test.getStderr();
    ExecCmd decompressed = runGzip({"-dc", path});
    EXPECT_EQ(decompressed.getExitCode(), 0);
    EXPECT_TRUE(decompressed.getStdout() == GetParam().content);

    // RFC 1952 header: magic, deflate, no FNAME/FCOMMENT/FEXTRA flags, mtime 0.
    const std::string bytes = xrbtest::readFile(path);
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes[3], 0) << "no stored name, comment or extra field";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "modification time 0";
}

INSTANTIATE_TEST_SUITE_P(Contents, GzipRoundTrip,
                         ::testing::Values(RoundTrip{"Empty", ""},
                                           RoundTrip{"IndexLines", "1700000000\t/a b\tf\t12\t5\troot\troot\t0644\n"
                                                                   "1700000000\t/c\td\t0\t-5\tu\tg\t0755"},
                                           RoundTrip{"BinaryLargerThanBuffers", randomBytes(300000)}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return info.param.label; });

TEST(GzipFileStream, ExplicitCloseFinishesTheFileOnceAndIsIdempotent)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir / "index.gz";
    boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
    *out << "line one\n";
    out->Close();
    out->Close();
    EXPECT_EQ(gunzipFile(path), "line one\n") << "finished while the pointer is still held";
    EXPECT_EQ(runGzip({"-t", path}).getExitCode(), 0);
}

// The text is compressed on another thread in blocks; the file must still
// hold the bytes of one compression of the whole text, at zlib's default
// level, whatever the sizes of the writes.
TEST(GzipFileStream, TextWrittenInPiecesIsCompressedAsOneStream)
{
    std::string text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += std::to_string(1700000000 + i % 3) + "\thttpdocs/dir" + std::to_string(i % 97) + "/file-" +
                std::to_string(i) + ".php\tf\t" + std::to_string(i * 7919 % 100000) + "\t5\tweb\tpsacln\t0644\n";
    std::string expected;
    {
        const boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                                   boost::iostreams::zlib::deflated, 15, 8,
                                                   boost::iostreams::zlib::default_strategy, "", "", 0);
        boost::iostreams::filtering_ostream reference;
        reference.push(boost::iostreams::gzip_compressor(params));
        reference.push(boost::iostreams::back_inserter(expected));
        reference.write(text.data(), static_cast<std::streamsize>(text.size()));
        reference.reset();
    }
    xrbtest::ScratchDir dir;
    const std::string path = dir / "index.gz";
    boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
    // Each size of write takes a sixth of the text, the last write the rest.
    size_t done = 0;
    size_t part = 0;
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(300000), size_t(1)})
        for (++part; done < text.size() * part / 6; done += piece)
            out->write(text.data() + done, static_cast<std::streamsize>(std::min(piece, text.size() - done)));
    out->write(text.data() + done, static_cast<std::streamsize>(text.size() - done));
    out->Close();
    EXPECT_TRUE(xrbtest::readFile(path) == expected) << "differs from one compression of the whole text";
    EXPECT_TRUE(gunzipFile(path) == text);
}

TEST(GzipFileStream, NoStoredNameEvenWhenTheToolIsAskedForIt)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir / "stored.gz";
    {
        boost::shared_ptr<GzipOutputStream> out = GzipFileStream(path);
        *out << "x";
        out->Close();
    }
    // With -N, gzip -l names what the member stores; without a stored name
    // it falls back to the file's own name.
    ExecCmd list = runGzip({"-l", "-N", path});
    EXPECT_EQ(list.getExitCode(), 0);
    EXPECT_NE(list.getStdout().find(dir / "stored"), std::string::npos) << list.getStdout();
}

TEST(GzipFileStream, FileThatCannotBeOpenedRaises)
{
    xrbtest::ScratchDir dir;
    EXPECT_EQ(xrbtest::messageOf([&] { GzipFileStream(dir / "missing/index.gz"); }),
              "Unable to write gzip file '" + (dir / "missing/index.gz") + "': No such file or directory");
}

// A full disk must surface at Close(), however small the content: the bytes
// only reach the file while the compressor is finished.
TEST(GzipFileStream, WriteFailureIsReportedByClose)
{
    // The largest fills several of the blocks the compressor takes at once.
    for (size_t size : {size_t(0), size_t(3), size_t(200000), size_t(5000000)}) {
        SCOPED_TRACE(size);
        boost::shared_ptr<GzipOutputStream> out = GzipFileStream("/dev/full");
        const std::string data = randomBytes(size);
        out->write(data.data(), static_cast<std::streamsize>(data.size()));
        EXPECT_EQ(xrbtest::messageOf([&] { out->Close(); }),
                  "Unable to write gzip file '/dev/full': No space left on device");
        EXPECT_TRUE(out->bad());
        EXPECT_EQ(xrbtest::messageOf([&] { out->Close(); }), "<no exception>") << "reported once";
    }
}

TEST(GzipFileStream, DestructorLogsAFailureItCannotRaise)
{
    xrbtest::CapturedLog log;
    {
        boost::shared_ptr<GzipOutputStream> out = GzipFileStream("/dev/full");
        *out << "abc";
    }
    EXPECT_TRUE(log.has("Unable to write gzip file '/dev/full': No space left on device")) << log.all();
}

struct BadInput {
    const char* label;
    std::string bytes;
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

class GunzipBadInput : public ::testing::TestWithParam<BadInput> {};

// Damaged input must never look like a complete, shorter content; every
// byte decompressed before the damage is read first, and the damage is
// named.
TEST_P(GunzipBadInput, EndsInTheBadStateAfterWhatCameBeforeTheDamage)
{
    std::istringstream source(GetParam().bytes);
    boost::shared_ptr<boost::iostreams::filtering_istream> in = GunzipStream(source);
    EXPECT_EQ("", GunzipStreamDamage(*in));
    // Byte by byte, as the line readers take it: a block read drops what
    // it got when the stream goes bad under it.
    std::string text;
    for (char c; in->get(c);)
        text += c;
    EXPECT_TRUE(in->bad());
    EXPECT_EQ(xrbtest::DecompressedBeforeDamage(GetParam().bytes).size(), text.size());
    EXPECT_TRUE(xrbtest::DecompressedBeforeDamage(GetParam().bytes) == text);
    EXPECT_NE("", GunzipStreamDamage(*in));
}

std::string compressed(const std::string& content)
{
    xrbtest::ScratchDir dir;
    boost::shared_ptr<GzipOutputStream> out = GzipFileStream(dir / "c.gz");
    *out << content;
    out->Close();
    return xrbtest::readFile(dir / "c.gz");
}

std::string withFlippedCrc(std::string bytes)
{
    bytes[bytes.size() - 8] ^= 1;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, GunzipBadInput,
    ::testing::Values(BadInput{"NotGzip", "plain text index line\n"},
                      BadInput{"TruncatedBody", compressed(randomBytes(5000)).substr(0, 2000)},
                      BadInput{"TruncatedTrailer", compressed("some index text\n").substr(0, 30)},
                      BadInput{"WrongCrc", withFlippedCrc(compressed("some index text\n"))},
                      BadInput{"Empty", ""},
                      BadInput{"TrailingGarbage", compressed("some index text\n") + "garbage"},
                      BadInput{"SecondMemberCutShort",
                               compressed("first\n") + compressed(randomBytes(5000)).substr(0, 2000)},
                      BadInput{"GarbageAfterAMemberOfManyBuffers",
                               compressed(randomBytes(50000)) + std::string(5000, 'g')},
                      BadInput{"MemberOfManyBuffersCutShort", compressed(randomBytes(50000)).substr(0, 30000)},
                      BadInput{"ZlibStream", xrbtest::ZlibOf("some index text\n")}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.label; });

// Bytes made as they are read: literal texts and runs of one byte, so that a
// stream of hundreds of megabytes needs no memory of its own.
class GeneratedStream : public std::streambuf {
public:
    struct Piece {
        std::string text;
        uint64_t times;
    };
    explicit GeneratedStream(std::vector<Piece> pieces) : pieces_(std::move(pieces)), buffer_(64 * 1024) {}

protected:
    int_type underflow() override
    {
        size_t filled = 0;
        while (filled < buffer_.size() && piece_ < pieces_.size()) {
            const Piece& piece = pieces_[piece_];
            const size_t n = std::min(buffer_.size() - filled, piece.text.size() - offset_);
            std::copy(piece.text.begin() + long(offset_), piece.text.begin() + long(offset_ + n),
                      buffer_.begin() + long(filled));
            filled += n;
            offset_ += n;
            if (offset_ == piece.text.size()) {
                offset_ = 0;
                if (++repeat_ == piece.times) {
                    repeat_ = 0;
                    ++piece_;
                }
            }
        }
        if (filled == 0)
            return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + filled);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    std::vector<Piece> pieces_;
    std::vector<char> buffer_;
    size_t piece_ = 0;
    size_t offset_ = 0;
    uint64_t repeat_ = 0;
};

} // namespace

// Members one after another read as one text, as the gzip tool reads them.
TEST(GunzipStream, ConcatenatedMembersReadAsOne)
{
    xrbtest::ScratchDir dir;
    const std::string path = dir.write("two.gz", compressed("first line\n") + compressed("second line\n"));
    bool clean = false;
    EXPECT_EQ("first line\nsecond line\n", gunzipFile(path, &clean));
    EXPECT_TRUE(clean);
}

// A member whose header stores a name and a comment of hundreds of
// megabytes: both are passed over, the text is read, and memory does not
// grow with them.
TEST(GunzipStream, LongStoredNameAndCommentAreNotKept)
{
    const std::string member = compressed("index text\n");
    // The header of our own member with the name and comment flags set.
    std::string header = member.substr(0, 10);
    header[3] = 0x08 | 0x10;
    const uint64_t length = 96u << 20;
    GeneratedStream bytes({{header, 1}, {"n", length}, {std::string(1, '\0'), 1}, {"c", length},
                           {std::string(1, '\0') + member.substr(10), 1}});
    std::istream source(&bytes);
    const long before = xrbtest::peakMemoryKiB();
    boost::shared_ptr<boost::iostreams::filtering_istream> in = GunzipStream(source);
    std::string text;
    char buffer[512];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0)
        text.append(buffer, size_t(in->gcount()));
    EXPECT_FALSE(in->bad());
    EXPECT_EQ("index text\n", text);
    EXPECT_LT(xrbtest::peakMemoryKiB() - before, xrbtest::memoryBoundKiB(64 * 1024));
}
