// The transport interface's own rules: full paths, joins, parent
// directories, the containment of paths, the libcurl kinds, and the
// stream-to-file copy every transport inherits.
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/transport.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/transport_checks.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <deque>
#include <functional>
#include <list>
#include <sstream>

using namespace orlax;
using xrbtest::expectTransportError;

namespace {

// A local transport that records the directories it is asked to create.
class RecordingTransport : public tRepositoryLocal {
public:
    using tRepositoryLocal::tRepositoryLocal;
    void CreateDir(const std::string& path) override
    {
        created.push_back(path);
        tRepositoryLocal::CreateDir(path);
    }
    std::vector<std::string> created;
};

} // namespace

TEST(TransportPaths, FullPathStripsLeadingSeparatorsAndOneTrailingRootSeparator)
{
    struct Case {
        std::string root, path, full;
    } cases[] = {
        {"/var/dumps", "a/b", "/var/dumps/a/b"},
        {"/var/dumps", "/a/b", "/var/dumps/a/b"},
        {"/var/dumps", "\\a/b", "/var/dumps/a/b"},
        {"/var/dumps", "", "/var/dumps/"},
        {"/var/dumps", "//", "/var/dumps/"},
        {"/var/dumps/", "a", "/var/dumps/a"},
        {"/var/dumps\\", "a", "/var/dumps/a"},
        {"/var/dumps//", "a", "/var/dumps//a"}, // only one trailing separator goes
        {"", "a", "/a"},
        {"/", "a", "/a"},
        {"/var/dumps", "a/b/", "/var/dumps/a/b/"},
        {"/var/dumps", "..a/b..", "/var/dumps/..a/b.."},
        {"/var/dumps", "a/./b", "/var/dumps/a/./b"},
    };
    for (const Case& c : cases) {
        tRepositoryLocal transport(c.root);
        EXPECT_EQ(c.full, transport.GetFullPath(c.path)) << "root '" << c.root << "' path '" << c.path << "'";
    }
}

TEST(TransportPaths, PathsThatClimbOutOfTheRootAreRefusedWithKindZero)
{
    tRepositoryLocal transport("/var/dumps");
    for (const std::string path : {"..", "../etc/passwd", "/../x", "a/../../b", "a/..", "a\\..\\..\\b", "\\..",
                                   "clients//../../x"}) {
        EXPECT_FALSE(PathStaysInRoot(path)) << path;
        TransportException e = expectTransportError([&] { transport.GetFullPath(path); });
        EXPECT_EQ(LocalError, e.kind) << path;
        EXPECT_EQ("Transport error: path '" + path + "' leads out of the repository root", std::string(e.what()));
        EXPECT_EQ("./transport", e.getFile());
    }
    for (const std::string path : {"", "a", "...", "..a", "a..", "a/.../b", "a/.b/c"})
        EXPECT_TRUE(PathStaysInRoot(path)) << path;
}

TEST(TransportPaths, JoinPathTrimsSeparatorsAtTheJoints)
{
    tRepositoryLocal transport("/r");
    struct Case {
        std::list<std::string> parts;
        std::string joined;
    } cases[] = {
        {{}, ""},
        {{"/only/"}, "/only/"},
        {{"clients", "c1"}, "clients/c1"},
        {{"/x/", "y/"}, "/x/y/"},
        {{"a/", "/b/", "/c/"}, "a/b/c/"},
        {{"a\\", "\\b\\", "c"}, "a/b/c"},
        {{"", "x"}, "x"},
        {{"a", ""}, "a/"},
        {{"a", "", "b"}, "a//b"},
        {{"a//", "//b"}, "a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.joined, JoinPath(transport, c.parts));
        EXPECT_EQ(c.joined, JoinPath(transport, std::deque<std::string>(c.parts.begin(), c.parts.end())));
        if (c.parts.size() == 2) {
            EXPECT_EQ(c.joined, JoinPath(transport, c.parts.front(), c.parts.back()));
        }
    }
    // The two-part form joins as the sequence does, whatever the ends hold.
    for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
             {"/", "/"}, {"", ""}, {"\\", "a"}, {"a/\\", "\\/b\\"}, {"a", "/"}})
        EXPECT_EQ(JoinPath(transport, std::list<std::string>{pair.first, pair.second}),
                  JoinPath(transport, pair.first, pair.second))
            << pair.first << " + " << pair.second;
}

TEST(TransportPaths, ParentDirectoriesAreCreatedOuterFirst)
{
    struct Case {
        std::string path;
        bool recursive;
        std::vector<std::string> created;
    } cases[] = {
        {"a/b/c", false, {"a", "a/b"}},
        {"a\\b\\c", false, {"a", "a/b"}},
        {"/a/b", false, {"", "a"}},
        {"a//b", false, {"a", "a/"}},
        {"a", false, {}},
        {"", false, {}},
        {"a", true, {"a"}},
        {"a/b/c", true, {"a", "a/b", "a/b/c"}},
    };
    for (const Case& c : cases) {
        xrbtest::ScratchDir dir;
        RecordingTransport transport(dir.path());
        if (c.recursive)
            transport.CreateDirRecursive(c.path);
        else
            CreateParentDirs(transport, c.path);
        EXPECT_EQ(c.created, transport.created) << c.path;
    }
}

TEST(TransportPaths, ParentDirectoriesOfAClimbingPathAreNotStarted)
{
    xrbtest::ScratchDir dir;
    RecordingTransport transport(dir.path());
    TransportException e = expectTransportError([&] { CreateParentDirs(transport, "a/../../x/y"); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_TRUE(transport.created.empty());
    EXPECT_FALSE(boost::filesystem::exists(dir / "a"));
}

TEST(TransportErrors, LibcurlCodesMapToKinds)
{
    struct Case {
        int code;
        int kind;
    } cases[] = {
        {9, AccessDenied},     {67, AccessDenied},   {6, HostNotResolved}, {15, HostNotResolved},
        {7, ConnectFailed},    {16, ConnectFailed},  {12, AcceptTimeout},  {10, FtpReplyError},
        {11, FtpReplyError},   {78, NotFound},       {18, OtherError},     {1, OtherError},
        {0, OtherError},       {28, OtherError},     {-1, OtherError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.kind, KindOfCurlException(CurlException(c.code, XRB_WHERE))) << "code " << c.code;
    EXPECT_EQ(0, CurlException(XRB_WHERE).GetCode());
}

TEST(TransportErrors, CurlFailureBecomesTransportErrorWithPrefixAndKind)
{
    CurlException curl(78, XRB_WHERE);
    curl % "550 No such file";
    EXPECT_EQ("CurlError", curl.getName());
    EXPECT_EQ("Curl error: 550 No such file", std::string(curl.what()));

    TransportException e = XRB_TRANSPORT_ERROR_FROM_CURL(curl, "unable to delete file: ");
    EXPECT_EQ(NotFound, e.kind);
    EXPECT_EQ("TransportError", e.getName());
    EXPECT_EQ("Transport error: unable to delete file: Curl error: 550 No such file", std::string(e.what()));
    EXPECT_EQ("./transport", e.getFile());
}

// What a failed operation turns the exception it caught into.
TEST(TransportErrors, CaughtFailuresBecomeTransportErrorsOfTheOperation)
{
    const auto convert = [](const std::function<void()>& raise, const char* unknownText) {
        return expectTransportError([&] {
            try {
                raise();
            } catch (...) {
                XRB_RETHROW_AS_TRANSPORT_ERROR("unable to delete file: ", "Error: ", unknownText);
            }
        });
    };
    struct Case {
        std::function<void()> raise;
        int kind;
        std::string text;
    } cases[] = {
        {[] { throw CurlException(9, XRB_WHERE) % "530 Login incorrect"; }, AccessDenied,
         "Transport error: unable to delete file: Curl error: 530 Login incorrect"},
        {[] { CheckPathInRoot("a/../../b"); }, LocalError,
         "Transport error: unable to delete file: Transport error: path 'a/../../b' leads out of the repository "
         "root"},
        {[] { throw std::runtime_error("disk gone"); }, LocalError, "Transport error: unable to delete file: disk gone"},
        {[] { throw 42; }, LocalError, "Transport error: unknown error"},
    };
    for (const Case& c : cases) {
        TransportException e = convert(c.raise, "unknown error");
        EXPECT_EQ(c.kind, e.kind) << c.text;
        EXPECT_EQ(c.text, std::string(e.what()));
        EXPECT_EQ("./transport", e.getFile());
    }
    // Without a text for them, foreign exceptions pass on untouched.
    EXPECT_THROW(convert([] { throw 42; }, nullptr), int);
}

TEST(TransportStreamCopy, InputIsStoredInBlocksOf10240Bytes)
{
    struct Case {
        size_t size;
        std::vector<size_t> writes;
    } cases[] = {
        {0, {0}},
        {10240, {10240, 0}},
        {25000, {10240, 10240, 4520}},
    };
    for (const Case& c : cases) {
        xrbtest::ScratchDir dir;
        tRepositoryLocal local(dir.path());
        xrbtest::FaultyTransport transport(local);
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            content[i] = static_cast<char>(i * 7);
        std::istringstream input(content);
        transport.PutFile(input, "dumps/x.bin");
        EXPECT_EQ(c.writes, transport.streamWrites()) << c.size;
        EXPECT_TRUE(boost::filesystem::is_regular_file(dir / "dumps/x.bin"));
        EXPECT_EQ(content, xrbtest::readFile(dir / "dumps/x.bin")) << c.size;
    }
}

TEST(TransportStreamCopy, ShortWriteAndBrokenInputBecomeStreamError)
{
    typedef Exc<&tRepositoryTransport::StreamError> StreamErrorExc;
    xrbtest::ScratchDir dir;
    tRepositoryLocal local(dir.path());
    dir.write("src.bin", std::string(30000, 'x'));

    {
        xrbtest::FaultyTransport transport(local);
        transport.shortWriteAfter(15000);
        std::istringstream input(std::string(30000, 'y'));
        try {
            transport.PutFile(input, "short.bin");
            ADD_FAILURE() << "short write passed as success";
        } catch (const StreamErrorExc& e) {
            EXPECT_EQ("tRepositoryTransport::StreamError", e.getName());
            EXPECT_EQ("Stream error: short.bin:\nOutput stream error", std::string(e.what()));
        }
    }
    {
        // The input is a stored file whose read breaks at byte 12000: the
        // copy must fail, not store the first 12000 bytes as the whole file.
        xrbtest::FaultyTransport source(local);
        source.readErrorAt(12000);
        std::unique_ptr<irepostream> input(source.GetFile("src.bin"));
        ASSERT_TRUE(input->IsOpen());
        try {
            local.PutFile(*input, "copy.bin");
            ADD_FAILURE() << "broken input passed as success";
        } catch (const StreamErrorExc& e) {
            EXPECT_EQ("Stream error: copy.bin:\nInput stream error", std::string(e.what()));
        }
    }
}

TEST(TransportStreamCopy, FailureToOpenTheTargetPassesUnchanged)
{
    xrbtest::ScratchDir dir;
    tRepositoryLocal local(dir.path());
    dir.write("plain", "a file where a directory is needed");
    std::istringstream input("data");
    TransportException e = expectTransportError([&] { local.PutFile(input, "plain/sub/x.bin"); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: Unable to create dir plain: "));
}
