// Streamed FTP transfers, upload resume and bounded memory, against a real
// FTP server on 127.0.0.1 that cuts connections on request.
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/transport/transport_factory.h"
#include "tests/support/ftp_server.h"
#include "tests/support/peak_memory.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

using namespace orlax;
using xrbtest::FtpServer;
using xrbtest::FtpServerOptions;

namespace fs = boost::filesystem;

namespace {

std::unique_ptr<tRepositoryTransport> Connect(const FtpServer& server)
{
    std::unique_ptr<tRepositoryTransport> t(GetRepositoryTransport(server.url()));
    t->InitCredentials(server.options().user, server.options().password, true, 60);
    return t;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string ReadAll(tRepositoryTransport& t, size_t block)
{
    std::string data;
    std::vector<char> buffer(block);
    for (size_t n; (n = t.ReadFile(buffer.data(), buffer.size())) > 0;)
        data.append(buffer.data(), n);
    return data;
}

void WriteAll(tRepositoryTransport& t, const std::string& data, size_t block)
{
    for (size_t pos = 0; pos < data.size(); pos += block) {
        std::string chunk = data.substr(pos, block);
        ASSERT_EQ(t.WriteFile(&chunk[0], chunk.size()), chunk.size());
    }
}

} // namespace

TEST(FtpStreams, DownloadFromAnOffsetAndAnEmptyFile)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    const std::string content = RandomBytes(9000000, 1);
    std::ofstream(server.root() + "/data.bin", std::ios::binary) << content;
    std::ofstream(server.root() + "/empty.bin").close();
    auto t = Connect(server);

    ASSERT_TRUE(t->OpenFile("data.bin", false, 0));
    EXPECT_EQ(ReadAll(*t, 7000), content);
    t->CloseFile();

    ASSERT_TRUE(t->OpenFile("data.bin", false, 1000));
    EXPECT_EQ(ReadAll(*t, 65536), content.substr(1000));
    t->CloseFile();

    // Reads larger than what the download holds back before pausing.
    ASSERT_TRUE(t->OpenFile("data.bin", false, 0));
    EXPECT_EQ(ReadAll(*t, 5000000), content);
    t->CloseFile();

    {
        xrbtest::CapturedLog log(LevelDebug);
        ASSERT_TRUE(t->OpenFile("empty.bin", false, 0));
        EXPECT_TRUE(log.hasLine("Open file " + server.url("empty.bin"))) << log.all();
    }
    char byte;
    EXPECT_EQ(t->ReadFile(&byte, 1), 0u);
    t->CloseFile();
    t->CloseFile(); // nothing open: nothing to do
}

TEST(FtpStreams, ABrokenOrMissingDownloadIsAnError)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.dropDownloadAt = {2000000};
    FtpServer server(options);
    std::ofstream(server.root() + "/data.bin", std::ios::binary) << RandomBytes(6000000, 2);
    auto t = Connect(server);

    ASSERT_TRUE(t->OpenFile("data.bin", false, 0));
    std::vector<char> buffer(65536);
    size_t total = 0;
    try {
        for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
            total += n;
        ADD_FAILURE() << "a cut download ended like a complete one after " << total << " bytes";
    } catch (const CurlException& e) {
        EXPECT_NE(e.GetCode(), 0) << e.what();
    }
    t->CloseFile();

    ASSERT_TRUE(t->OpenFile("missing.bin", false, 0));
    try {
        t->ReadFile(buffer.data(), buffer.size());
        ADD_FAILURE() << "a missing file read as empty";
    } catch (const CurlException& e) {
        EXPECT_EQ(KindOfCurlException(e), NotFound) << e.what();
    }
    t->CloseFile();
}

TEST(FtpStreams, StreamedUploadResumesAfterCutsAndEndsByteIdentical)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.dropUploadAt = {1000000, 3500000};
    FtpServer server(options);
    const std::string content = RandomBytes(6000000, 3);
    auto t = Connect(server);

    ASSERT_TRUE(t->OpenFile("up.bin", true, 0));
    WriteAll(*t, content, 65536);
    t->CloseFile();
    EXPECT_EQ(fs::file_size(server.root() + "/up.bin"), content.size());
    EXPECT_TRUE(xrbtest::readFile(server.root() + "/up.bin") == content);
}

TEST(FtpStreams, WholeFileUploadResumesAfterCutsAndEndsByteIdentical)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.dropUploadAt = {700000, 2500000};
    FtpServer server(options);
    xrbtest::ScratchDir local;
    const std::string content = RandomBytes(4000000, 4);
    auto t = Connect(server);
    t->PutFile(local.write("src.bin", content), "d/up.bin");
    EXPECT_TRUE(xrbtest::readFile(server.root() + "/d/up.bin") == content);
}

TEST(FtpStreams, AServerThatRefusesAppendingEndsTheUpload)
{
    xrbtest::Sandbox sandbox;
    FtpServerOptions options;
    options.dropUploadAt = {500000};
    options.refuseAppe = true;
    FtpServer server(options);
    const std::string content = RandomBytes(3000000, 5);
    auto t = Connect(server);
    xrbtest::CapturedLog log(LevelVerbose);

    ASSERT_TRUE(t->OpenFile("up.bin", true, 0));
    try {
        WriteAll(*t, content, 65536);
        t->CloseFile();
        ADD_FAILURE() << "the upload passed for complete";
    } catch (const TransportException& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Unable to resume upload. Please, check FTP user has file appending permission"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(log.hasLine("Unable to resume upload. Please, check FTP user has file appending permission"))
        << log.all();
    t->CloseFile();
}

// The length of a streamed upload is open until Close: a clean upload ends
// in one STOR, without asking the server for a size or appending.
TEST(FtpStreams, ACleanStreamedUploadEndsWithoutAResume)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    const std::string content = RandomBytes(3000000, 6);
    auto t = Connect(server);
    xrbtest::CapturedLog log(LevelVerbose);

    ASSERT_TRUE(t->OpenFile("clean.bin", true, 0));
    WriteAll(*t, content, 65536);
    t->CloseFile();
    EXPECT_TRUE(xrbtest::readFile(server.root() + "/clean.bin") == content);
    // The server's size is asked once, after the upload, to check it.
    const std::vector<std::string> commands = server.commands();
    size_t sizes = 0;
    for (const std::string& command : commands) {
        EXPECT_NE(command.compare(0, 4, "APPE"), 0) << command;
        sizes += command.compare(0, 4, "SIZE") == 0;
    }
    EXPECT_EQ(1u, sizes);
    const auto stor = std::find(commands.begin(), commands.end(), "STOR clean.bin");
    EXPECT_NE(std::find(stor, commands.end(), "SIZE clean.bin"), commands.end());
    EXPECT_FALSE(log.has("Trying to resume upload")) << log.all();
}

// Requests and streamed transfers of one transport go over one control
// connection: the server's password check (slow on a real server) is paid
// once, not again when a stream follows a request.
TEST(FtpStreams, RequestsAndStreamsShareOneLogin)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    const std::string content = RandomBytes(300000, 8);
    auto t = Connect(server);

    EXPECT_TRUE(t->IsDirExist(""));
    ASSERT_TRUE(t->OpenFile("one.bin", true, 0));
    WriteAll(*t, content, 65536);
    t->CloseFile();
    EXPECT_EQ(t->GetFileSize("one.bin"), static_cast<xrbrepo_int64_t>(content.size()));
    ASSERT_TRUE(t->OpenFile("one.bin", false, 0));
    EXPECT_EQ(ReadAll(*t, 65536), content);
    t->CloseFile();
    std::vector<std::string> names;
    t->ListDir("", names);
    EXPECT_EQ(names, std::vector<std::string>{"one.bin"});

    const std::vector<std::string> commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASS ******"), 1)
        << ::testing::PrintToString(commands);
}

// The end of an upload is checked: a connection cut while Close finishes it,
// with no way to append the rest, fails instead of leaving a short file.
TEST(FtpStreams, AnUploadCutWhileClosingIsAnError)
{
    xrbtest::Sandbox sandbox;
    const std::string content = RandomBytes(2000000, 7);
    FtpServerOptions options;
    options.dropUploadAt = {static_cast<int64_t>(content.size()) - 1000};
    options.refuseAppe = true;
    FtpServer server(options);
    auto t = Connect(server);

    ASSERT_TRUE(t->OpenFile("cut.bin", true, 0));
    WriteAll(*t, content, 65536);
    try {
        t->CloseFile();
        ADD_FAILURE() << "an upload cut at its end passed for complete";
    } catch (const TransportException& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "Unable to resume upload. Please, check FTP user has file appending permission"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_LT(fs::file_size(server.root() + "/cut.bin"), content.size());
    t->CloseFile(); // nothing open any more
}

TEST(FtpStreams, AGibibyteStreamsThroughBoundedMemory)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    const int64_t size = int64_t(1) << 30;
    {
        int fd = ::open((server.root() + "/sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    auto t = Connect(server);
    const long before = xrbtest::peakMemoryKiB();

    ASSERT_TRUE(t->OpenFile("sparse.bin", false, 0));
    std::vector<char> buffer(1 << 20);
    int64_t total = 0;
    for (size_t n; (n = t->ReadFile(buffer.data(), buffer.size())) > 0;)
        total += static_cast<int64_t>(n);
    t->CloseFile();
    EXPECT_EQ(total, size);

    ASSERT_TRUE(t->OpenFile("generated.bin", true, 0));
    std::fill(buffer.begin(), buffer.end(), 'g');
    for (int64_t sent = 0; sent < size; sent += static_cast<int64_t>(buffer.size()))
        ASSERT_EQ(t->WriteFile(buffer.data(), buffer.size()), buffer.size());
    t->CloseFile();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(server.root() + "/generated.bin")), size);
    fs::remove(server.root() + "/generated.bin");

    const long growthKiB = xrbtest::peakMemoryKiB() - before;
    EXPECT_LT(growthKiB, xrbtest::memoryBoundKiB(64 * 1024)) << "peak memory grew by " << growthKiB << " KiB";
}

TEST(FtpStreams, StreamsGoThroughLocalCopies)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    auto t = Connect(server);
    std::istringstream input(std::string(10240 * 3, 's'));
    t->PutFile(input, "in/stream.txt");
    EXPECT_EQ(xrbtest::readFile(server.root() + "/in/stream.txt"), std::string(10240 * 3, 's'));

    std::unique_ptr<irepostream> in(t->GetFile("in/stream.txt", 5));
    ASSERT_TRUE(in->IsOpen());
    std::stringstream got;
    got << in->rdbuf();
    EXPECT_EQ(got.str().size(), 10240u * 3 - 5);
    in->Close();

    // A stream into a directory the server refuses fails at Close.
    std::ofstream(server.root() + "/plainfile") << "x";
    std::unique_ptr<orepostream> out(t->PutFile("plainfile/below.txt"));
    ASSERT_TRUE(out->IsOpen());
    *out << "data";
    EXPECT_THROW(out->Close(), CurlException);
    EXPECT_TRUE(out->fail());
}

TEST(FtpStreams, StreamsDroppedWithoutCloseLeaveNothingBehind)
{
    xrbtest::Sandbox sandbox;
    FtpServer server;
    auto t = Connect(server);
    std::istringstream input("payload");
    t->PutFile(input, "kept.txt");

    auto localCopies = [&] {
        int n = 0;
        for (fs::directory_iterator it(sandbox.tmpDir()), end; it != end; ++it)
            n += it->path().filename().string().rfind("repo_transport_tmp_", 0) == 0;
        return n;
    };
    {
        std::unique_ptr<irepostream> in(t->GetFile("kept.txt", 0));
        ASSERT_TRUE(in->IsOpen());
        std::unique_ptr<orepostream> out(t->PutFile("dropped.txt"));
        *out << "never sent";
        EXPECT_EQ(2, localCopies());
    }
    EXPECT_EQ(0, localCopies());
    EXPECT_FALSE(fs::exists(server.root() + "/dropped.txt")) << "only Close uploads";
}

// The kept bytes of a resumable upload, whatever the chunks: larger ones make
// the window grow (while it is partly filled, and once it has wrapped), and it
// wraps many times.  After any chunk, a resume from anywhere inside the window
// gets the stream's own bytes up to its end, and a resume from outside it is
// refused.
TEST(StreamCache, KeepsTheStreamsTailThroughGrowthAndWraps)
{
    const std::string stream = RandomBytes(41 << 20, 7);
    struct Phase {
        size_t chunk;
        size_t bytes; // appended in this phase
    };
    const Phase phases[] = {
        {4096, 1 << 20},         // part of the first window
        {65536, 10 << 20},       // grows while partly filled, then wraps
        {1 << 20, 1 << 20},      // grows after wrapping
        {333333, 20 << 20},      // odd chunks wrap again across the end
        {7, 4096},               // small chunks after all that
        {1000003, 8 << 20},      // the largest last
    };
    StreamCache cache;
    size_t total = 0;
    int appends = 0;
    auto check = [&](const char* when) {
        SCOPED_TRACE(std::string(when) + " at " + std::to_string(total));
        const int64_t begin = cache.GetStreamOffset();
        ASSERT_EQ(cache.GetStreamEnd(), static_cast<int64_t>(total));
        ASSERT_GE(total - static_cast<size_t>(begin), std::min<size_t>(total, StreamCache::kSlack));
        for (const int64_t offset : {begin, begin + (cache.GetStreamEnd() - begin) / 3, cache.GetStreamEnd()}) {
            const std::pair<const char*, size_t> kept = cache.Seek(offset);
            ASSERT_EQ(kept.second, total - static_cast<size_t>(offset));
            ASSERT_TRUE(std::equal(kept.first, kept.first + kept.second, stream.begin() + offset));
        }
        if (begin > 0) {
            EXPECT_THROW(cache.Seek(begin - 1), std::exception);
        }
        EXPECT_THROW(cache.Seek(cache.GetStreamEnd() + 1), std::exception);
    };
    for (const Phase& phase : phases) {
        for (size_t done = 0; done < phase.bytes; done += phase.chunk) {
            const size_t n = std::min(phase.chunk, phase.bytes - done);
            ASSERT_LE(total + n, stream.size());
            cache.Append(stream.data() + total, n);
            total += n;
            // A resume lines the window up; appending goes on from there.  No
            // check at a phase's end: the next one's first chunk meets the
            // window as the appends left it.
            if (++appends % 37 == 0)
                check("after a resume");
        }
    }
    check("at the end");
}
