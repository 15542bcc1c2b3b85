// The local transport on a small repository tree in a private directory.
#include "repository-transport/transport/local_transport.h"
#include "commons/log_facade.h"
#include "commons/process_liveness.h"
#include "tests/support/ended_child.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/transport_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::expectTransportError;
namespace fs = boost::filesystem;

namespace {

// Builds test data that shows a lost, repeated or shifted block. 31 is odd, so the first term
// alone would repeat each 256 bytes; adding i / 251 breaks that period. Byte 0 is 0 and byte 1 is
// 31, while byte 256 is (7936 + 1) & 0xff = 1, not 0 again.
std::string patterned(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return data;
}

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor the iterator itself holds
// is counted too; it is there in each call, so compare two results and do not read one as an exact
// total.
size_t openDescriptors()
{
    size_t count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++count;
    return count;
}

// Collects the text log while it lives.
class CapturedLog : public DebugLog {
public:
    // The object registers itself by address, so it has to stay in place while it is installed.
    // The acquire here is matched by the release in the destructor.
    explicit CapturedLog(int level)
    {
        LogFacade::setCurrentDebugLog(this);
        LogFacade::acquire()->setLevel(level);
    }
    // Takes the log out of the facade before lines is destroyed, since the facade was given a bare
    // pointer to this object.
    ~CapturedLog() override
    {
        LogFacade::setCurrentDebugLog(nullptr);
        LogFacade::release();
    }
    // Info and error texts share one list in order of arrival, so a test can count or search them
    // without regard to how they were logged.
    void logInfo(const std::string& text) override { lines.push_back(text); }
    void logError(const std::string& text) override { lines.push_back(text); }
    // Answers true whatever level the constructor was given; the level is set on the facade only.
    bool isVerbose() const override { return true; }
    bool isDebug() const override { return true; }
    // Tells whether some line begins with the given text. A line shorter than start compares
    // unequal, so short lines need no check of their own.
    bool has(const std::string& start) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.compare(0, start.size(), start) == 0; });
    }
    std::vector<std::string> lines;
};

// root/
//   clients/a.tar (10 bytes), clients/c1/info.xml, clients/c2/,
//   clients/link-c1 -> c1, clients/dangling -> nowhere, clients/pipe (FIFO)
class LocalTransportTest : public ::testing::Test {
protected:
    // The transport gets the root with a trailing slash while root has none: paths the tests build
    // from root match what the transport returns only if it drops that slash.
    LocalTransportTest() : root(dir / "repo"), transport(root + "/") {}

    void SetUp() override
    {
        // Each of the ten bytes is the digit of its own offset, so the expected result of a read
        // from an offset can be seen at once: from 5 it is 56789.
        dir.write("repo/clients/a.tar", "0123456789");
        dir.write("repo/clients/c1/info.xml", "<info/>");
        fs::create_directories(root + "/clients/c2");
        // Link targets are relative to the directory holding the link, so this one leads to
        // clients/c1 and the next to clients/nowhere, which is not created.
        fs::create_symlink("c1", root + "/clients/link-c1");
        fs::create_symlink("nowhere", root + "/clients/dangling");
        // A fatal failure in SetUp keeps the test body from running, so no test works on a tree
        // without its pipe.
        ASSERT_EQ(0, mkfifo((root + "/clients/pipe").c_str(), 0644));
        // Lies beside the root, not in it: from the transport's view it is ../outside.txt, the
        // target of the tests that try to leave the root.
        dir.write("outside.txt", "must survive");
    }

    // Takes ownership of the stream and returns all that is left in it from its current position.
    std::string read(irepostream* raw)
    {
        std::unique_ptr<irepostream> stream(raw);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_TRUE(stream->IsOpen());
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        std::string data((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
        return data;
    }

    // The order of these three members matters: root is built from dir and transport from root,
    // and members are initialised in the order of declaration.
    xrbtest::ScratchDir dir;
    std::string root;
    tRepositoryLocal transport;
};

} // namespace

TEST_F(LocalTransportTest, RootLosesOneTrailingSlashAndIsItsOwnWorkDir)
{
    EXPECT_EQ(root, transport.GetRoot());
    EXPECT_EQ(root, transport.GetLocalWorkDir());
    EXPECT_EQ("/", transport.GetSeparator());
    // Setting another work directory has no effect here: files are used where they lie, so the
    // root stays the work directory.
    transport.SetLocalWorkDir(dir / "elsewhere");
    EXPECT_EQ(root, transport.GetLocalWorkDir());
}

TEST_F(LocalTransportTest, ListingsNameEntriesWithTheirKindSizeAndDate)
{
    std::vector<std::string> names;
    transport.ListDir("clients", names);
    // A directory gives its entries in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.tar", "c1", "c2", "dangling", "link-c1", "pipe"}), names);

    std::list<FileBaseInfo> base;
    // Slashes around the path make no difference to what is listed. The kind is that of a link's
    // target: link-c1 counts as a directory, and dangling, with no target, does not.
    transport.ListDir("/clients/", base);
    std::map<std::string, bool> isDir;
    for (const FileBaseInfo& e : base)
        isDir[e.name] = e.isDir;
    EXPECT_EQ((std::map<std::string, bool>{{"a.tar", false}, {"c1", true}, {"c2", true}, {"dangling", false},
                                           {"link-c1", true}, {"pipe", false}}),
              isDir);

    // The dangling link and the pipe have no size: they are left out.
    std::list<FileInfo> entries;
    transport.ListDirEx("clients", entries, true);
    std::map<std::string, FileInfo> byName;
    for (const FileInfo& e : entries)
        byName[e.name] = e;
    // The count is asserted before the lookups, since operator[] would add a default entry for a
    // missing name instead of failing. The four are a.tar, c1, c2 and link-c1.
    ASSERT_EQ(4u, byName.size());
    EXPECT_EQ("clients/a.tar", byName["a.tar"].path);
    EXPECT_FALSE(byName["a.tar"].isDir);
    EXPECT_EQ(10, byName["a.tar"].size);
    EXPECT_TRUE(byName["c1"].isDir);
    // A directory is listed with size 0, not with the size the file system gives for its own
    // entry.
    EXPECT_EQ(0, byName["c1"].size);
    EXPECT_TRUE(byName["link-c1"].isDir);
    const std::string date = byName["c1"].date.GetCreationDate();
    EXPECT_EQ(10u, date.size());
    EXPECT_TRUE(std::all_of(date.begin(), date.end(), ::isdigit)) << date;

    // The path of an entry is the listed path followed by its name. "clients" above gets a slash
    // put between them, "clients/" does not get a second one, and "" gives the bare name.
    for (const std::string& path : {std::string("clients/"), std::string("")}) {
        std::list<FileInfo> listed;
        transport.ListDirEx(path, listed, false);
        for (const FileInfo& e : listed)
            EXPECT_EQ(path + e.name, e.path);
        // Without this an empty listing would pass, as the loop above would check nothing.
        EXPECT_FALSE(listed.empty());
    }
}

TEST_F(LocalTransportTest, MissingDirectoryListingsFailWithTheirOwnKinds)
{
    std::vector<std::string> names;
    TransportException e = expectTransportError([&] { transport.ListDir("nope", names); });
    EXPECT_EQ(NotFound, e.kind);
    // A result of 0 from find means the message begins with this text; the rest of the message is
    // left open.
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: Unable to get directory listing: "));

    std::list<FileBaseInfo> base;
    EXPECT_EQ(NotFound, expectTransportError([&] { transport.ListDir("nope", base); }).kind);

    std::list<FileInfo> entries;
    e = expectTransportError([&] { transport.ListDirEx("nope", entries, false); });
    // ListDirEx reports a missing directory as LocalError, where both forms of ListDir give
    // NotFound. Code that tells an absent directory by the kind has to allow for this.
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: Unable to get directory listing: "));
}

TEST_F(LocalTransportTest, GetFileReadsFromTheOffsetOrRefusesIt)
{
    EXPECT_EQ("0123456789", read(transport.GetFile("clients/a.tar")));
    EXPECT_EQ("56789", read(transport.GetFile("clients/a.tar", 5)));
    // An offset equal to the size is valid and gives an open stream with nothing to read.
    EXPECT_EQ("", read(transport.GetFile("clients/a.tar", 10)));
    // One past the size of 10, and a negative offset: both are refused with an exception, not
    // moved to the nearest valid place.
    for (xrbrepo_int64_t offset : {11, -1}) {
        // The caller owns the stream, so the delete frees it should the call return one instead of
        // throwing.
        TransportException e = expectTransportError([&] { delete transport.GetFile("clients/a.tar", offset); });
        EXPECT_EQ(LocalError, e.kind) << offset;
        EXPECT_EQ(0u, std::string(e.what()).find("Transport error: unable to read file clients/a.tar: ")) << offset;
    }

    // A directory and a link without a target count as not found, just like a name that is absent.
    for (const std::string path : {"clients", "clients/none.tar", "clients/dangling"}) {
        TransportException e = expectTransportError([&] { delete transport.GetFile(path); });
        EXPECT_EQ(NotFound, e.kind) << path;
        EXPECT_EQ("Transport error: File '" + path + "' not found", std::string(e.what()));
    }
}

TEST_F(LocalTransportTest, UnopenableFileGivesAClosedStreamNotAnError)
{
    // A socket exists and is no directory, but cannot be opened as a file
    // (not even by root).
    const std::string socketPath = root + "/clients/s.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed length, so a long scratch path would not fit. The strict comparison
    // leaves room for the terminating zero, which copy does not write; it comes from the zeroed
    // structure.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Closing the descriptor does not remove the name that bind made, so the socket file remains
    // for the checks below.
    close(fd);

    ASSERT_TRUE(transport.IsExist("clients/s.sock"));
    std::unique_ptr<irepostream> stream(transport.GetFile("clients/s.sock"));
    // No exception here: the caller gets a stream object in a failed state and has to ask IsOpen
    // before reading. The same holds with an offset.
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_TRUE(stream->fail());
    stream.reset(transport.GetFile("clients/s.sock", 3));
    EXPECT_FALSE(stream->IsOpen());
}

TEST_F(LocalTransportTest, PutFileCreatesParentsAndReplacesWholeFiles)
{
    std::unique_ptr<orepostream> out(transport.PutFile("a/b/c.xml"));
    ASSERT_TRUE(out->IsOpen());
    *out << "<dump/>";
    // Buffered data may reach the file only on closing, so the state of the stream is checked
    // after Close, not before it.
    out->Close();
    EXPECT_FALSE(out->fail());
    out.reset();
    EXPECT_EQ("<dump/>", xrbtest::readFile(root + "/a/b/c.xml"));

    // A closed stream cannot be closed again.
    tLocalOutStream never(root + "/never");
    never.Close();
    EXPECT_TRUE(never.fail());

    const std::string source = dir.write("local.bin", patterned(70000));
    // The target holds 10 bytes and the source 70000, so the whole content must be replaced. The
    // second copy goes to a directory that does not exist yet and is made on the way.
    transport.PutFile(source, "clients/a.tar");
    transport.PutFile(source, "new/dir/b.tar");
    EXPECT_EQ(patterned(70000), xrbtest::readFile(root + "/clients/a.tar"));
    EXPECT_EQ(patterned(70000), xrbtest::readFile(root + "/new/dir/b.tar"));

    // A failed copy leaves the old file and no temporary beside it.
    TransportException e = expectTransportError([&] { transport.PutFile(dir / "missing.bin", "clients/a.tar"); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: unable to put local file " + (dir / "missing.bin") +
                                              " to " + root + "/clients/a.tar: "));
    EXPECT_EQ(patterned(70000), xrbtest::readFile(root + "/clients/a.tar"));
    std::vector<std::string> names;
    transport.ListDir("clients", names);
    for (const std::string& name : names)
        EXPECT_EQ(std::string::npos, name.find("repo_transport_tmp_")) << name;
}

// A write stopped before its rename left its temporary file beside the
// target: the next write into that directory removes the files of
// processes that are gone, and nothing else.
TEST_F(LocalTransportTest, AWholeWriteRemovesWhatStoppedWritesLeftInItsDirectory)
{
    std::string gone;
    // The child is left unreaped until the waitpid at the end. Until then its pid cannot pass to a
    // new process, which would make the leftovers look like those of a running one.
    const pid_t zombie = xrbtest::forkKilledChild([&](pid_t pid) { gone = ProcessMark(pid); });
    ASSERT_FALSE(gone.empty());
    // The parent of the test is a process other than this one that is still running.
    const std::string live = ProcessMark(getppid());
    const std::string d = "clients/c1/";
    // Both forms of owner in a name are recognised: the full process mark and the bare pid.
    const std::vector<std::string> removed = {
        d + "repo_transport_tmp_" + gone + "_0123456789ab",
        d + "repo_transport_tmp_" + std::to_string(zombie) + "_0123456789ab",
    };
    // The first two names belong to running processes, the third has the prefix but names no
    // process, and the fourth names the ended process but lacks the prefix.
    const std::vector<std::string> kept = {
        d + "repo_transport_tmp_" + live + "_0123456789ab",
        d + "repo_transport_tmp_" + OwnProcessMark() + "_0123456789ab",
        d + "repo_transport_tmp_notes",
        d + "backup_" + gone + "_x",
        // A directory of that name is an import's run, which its journal undoes.
        d + "repo_transport_tmp_" + gone + "_Ab12Cd/journal",
        // Another directory is cleared when it is written to.
        "clients/c2/repo_transport_tmp_" + gone + "_0123456789ab",
    };
    for (const std::string& file : removed)
        dir.write("repo/" + file, "half");
    for (const std::string& file : kept)
        dir.write("repo/" + file, "kept");
    // A link under such a name is left alone, and so is the file it points to.
    fs::create_symlink(root + "/clients/a.tar", root + "/" + d + "repo_transport_tmp_" + gone + "_link");

    transport.PutFile(dir.write("local.bin", "new info"), d + "info.xml");
    EXPECT_EQ("new info", xrbtest::readFile(root + "/" + d + "info.xml"));
    // symlink_status looks at the name itself, so a link left without a target would still be
    // noticed.
    for (const std::string& file : removed)
        EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + file))) << file;
    for (const std::string& file : kept)
        EXPECT_EQ("kept", xrbtest::readFile(root + "/" + file)) << file;
    EXPECT_TRUE(fs::is_symlink(root + "/" + d + "repo_transport_tmp_" + gone + "_link"));
    EXPECT_EQ("0123456789", xrbtest::readFile(root + "/clients/a.tar"));

    // The temporary names for a repository's items go the same way.
    dir.write("repo/" + removed[0], "half");
    // TemporaryBeside returns a path relative to the root, in the directory of the given item. The
    // last 12 characters vary, so they are cut off before the comparison. Asking for a name is
    // enough to clear the directory; no file has to be written.
    const std::string temp = tRepositoryLocal(root).TemporaryBeside(d + "status_OK");
    EXPECT_EQ(d + "repo_transport_tmp_" + OwnProcessMark() + "_", temp.substr(0, temp.size() - 12));
    EXPECT_FALSE(fs::exists(root + "/" + removed[0]));
    waitpid(zombie, nullptr, 0);
}

TEST_F(LocalTransportTest, StreamedTransferWritesAndReadsIn10240ByteBlocks)
{
    // 3 * 10240 + 777 is 31497 bytes: three full blocks and a short one of 777, so the transfer
    // does not end on a block boundary.
    const std::string data = patterned(3 * 10240 + 777);
    // OpenFile does not make missing parents, unlike PutFile, and reports this by returning false
    // instead of throwing.
    ASSERT_FALSE(transport.OpenFile("vol/archive.tar", true, 0)); // no parent directory
    transport.CreateDir("vol");
    ASSERT_TRUE(transport.OpenFile("vol/archive.tar", true, 0));
    for (size_t at = 0; at < data.size(); at += 10240) {
        // substr stops at the end of the data, which gives the last block its 777 bytes. The copy
        // is needed because WriteFile takes a pointer to writable memory.
        std::string block = data.substr(at, 10240);
        EXPECT_EQ(block.size(), transport.WriteFile(&block[0], block.size()));
    }
    transport.CloseFile();
    EXPECT_EQ(data, xrbtest::readFile(root + "/vol/archive.tar"));

    ASSERT_TRUE(transport.OpenFile("vol/archive.tar", false, 0));
    std::string back;
    std::vector<char> buffer(10240);
    size_t got;
    // A result of 0 marks the end of the file. Only the number of bytes returned is appended, as
    // the last read does not fill the buffer.
    while ((got = transport.ReadFile(buffer.data(), buffer.size())) != 0)
        back.append(buffer.data(), got);
    transport.CloseFile();
    transport.CloseFile(); // nothing open: no effect
    EXPECT_EQ(data, back);

    EXPECT_FALSE(transport.OpenFile("vol/missing.tar", false, 0));
}

TEST_F(LocalTransportTest, StreamedTransferWithoutAnOpenFileIsRefused)
{
    char buffer[16];
    TransportException e = expectTransportError([&] { transport.ReadFile(buffer, sizeof buffer); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ("Transport error: Attempt to read file, which was not open", std::string(e.what()));

    e = expectTransportError([&] { transport.WriteFile(buffer, sizeof buffer); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ("Transport error: Attempt to write file, which was not open", std::string(e.what()));

    ASSERT_TRUE(transport.OpenFile("clients/a.tar", false, 0));
    transport.CloseFile();
    // After CloseFile the transport is back in the state of having no open file, so a read fails
    // as it did before the first OpenFile.
    EXPECT_EQ(LocalError, expectTransportError([&] { transport.ReadFile(buffer, sizeof buffer); }).kind);
}

TEST_F(LocalTransportTest, StreamedTransferHonoursOrRefusesOffsets)
{
    char buffer[32];
    // The file has 10 bytes: 5 leaves 56789, 10 is the end and still opens, 11 is past it.
    // UINT64_MAX would become -1 if it were turned into a signed offset, and it has to be refused
    // as well. An upload cannot start in the middle of a file, so writing at 3 is refused.
    struct Case {
        bool write;
        uint64_t offset;
        bool opens;
        std::string read;
    } cases[] = {
        {false, 5, true, "56789"},
        {false, 10, true, ""},
        {false, 11, false, ""},
        {false, UINT64_MAX, false, ""},
        {true, 3, false, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.opens, transport.OpenFile("clients/a.tar", c.write, c.offset)) << c.offset;
        if (c.opens) {
            // The read runs while the constructor's arguments are evaluated, so the buffer is
            // filled before the string copies from it.
            EXPECT_EQ(c.read, std::string(buffer, transport.ReadFile(buffer, sizeof buffer)));
        }
        // Called after refused openings too, where it has nothing to close.
        transport.CloseFile();
        // A refused upload leaves the file as it was.
        EXPECT_EQ("0123456789", xrbtest::readFile(root + "/clients/a.tar"));
    }
}

TEST_F(LocalTransportTest, OpeningAgainEndsTheTransferStillOpen)
{
    // The transport keeps its root's descriptor once it has walked from it.
    ASSERT_TRUE(transport.IsExist("clients/a.tar"));
    // Taken after the call above, so that the kept descriptor of the root is in this count as well
    // as in the later ones.
    const size_t before = openDescriptors();
    ASSERT_TRUE(transport.OpenFile("first.bin", true, 0));
    char text[] = "partial";
    transport.WriteFile(text, 7);
    // A transport has one streamed transfer at a time: opening the next file closes the one before
    // it.
    ASSERT_TRUE(transport.OpenFile("clients/a.tar", false, 0));
    // The first file was closed, so its data reached the disk.
    EXPECT_EQ("partial", xrbtest::readFile(root + "/first.bin"));
    char buffer[4];
    EXPECT_EQ(4u, transport.ReadFile(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(transport.OpenFile("clients/a.tar", false, 0));
    // After 51 openings without a CloseFile, just one more descriptor than at the start is in use,
    // so each opening released the one before.
    EXPECT_EQ(before + 1, openDescriptors());
    transport.CloseFile();
    EXPECT_EQ(before, openDescriptors());
}

TEST_F(LocalTransportTest, DeleteAndDirectoryOperations)
{
    // Deleting what is not there succeeds silently, for a file as well as for a directory whose
    // parents are missing too.
    transport.Delete("clients/none.tar");
    transport.DeleteDir("nowhere/at/all");
    transport.Delete("clients/a.tar");
    EXPECT_FALSE(fs::exists(root + "/clients/a.tar"));

    // Delete is for files; a directory is refused and needs DeleteDir.
    TransportException e = expectTransportError([&] { transport.Delete("clients/c1"); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: Unable to delete file clients/c1: "));

    // Making a directory that exists already is no error, but a missing parent is one; only
    // CreateDirRecursive makes the parents.
    transport.CreateDir("clients/c2");
    e = expectTransportError([&] { transport.CreateDir("x/y"); });
    EXPECT_EQ(LocalError, e.kind);
    EXPECT_EQ(0u, std::string(e.what()).find("Transport error: Unable to create dir x/y: "));
    transport.CreateDirRecursive("x/y");
    EXPECT_TRUE(transport.IsDirExist("x/y"));

    // The directory still holds subdirectories, links and the pipe, so the removal is recursive.
    // The root above it stays.
    transport.DeleteDir("clients");
    EXPECT_FALSE(fs::exists(root + "/clients"));
    EXPECT_TRUE(fs::exists(root));
}

// The root's descriptor is kept between calls; once the root itself is
// deleted, the directory made again at its path is the one used.
TEST_F(LocalTransportTest, RootDeletedAndMadeAgainIsTheRootUsed)
{
    ASSERT_TRUE(transport.IsDirExist("clients"));
    // An empty path names the root itself.
    transport.DeleteDir("");
    ASSERT_FALSE(fs::exists(root));
    // With the root gone the answer is a plain false, not an exception.
    EXPECT_FALSE(transport.IsDirExist("clients"));
    // Made behind the transport's back: a descriptor still held for the deleted directory would
    // not show this new one.
    fs::create_directories(root + "/again");
    EXPECT_TRUE(transport.IsDirExist("again"));
    ASSERT_TRUE(transport.OpenFile("again/new.bin", true, 0));
    char text[] = "new";
    transport.WriteFile(text, 3);
    transport.CloseFile();
    EXPECT_EQ("new", xrbtest::readFile(root + "/again/new.bin"));
}

TEST_F(LocalTransportTest, ExistenceLocalCopiesAndSizes)
{
    EXPECT_TRUE(transport.IsExist("clients/a.tar"));
    // IsExist is true for what is there and is not a directory, so a pipe counts. Directories are
    // the business of IsDirExist, and a dangling link counts as absent.
    EXPECT_TRUE(transport.IsExist("clients/pipe"));
    EXPECT_FALSE(transport.IsExist("clients/c1"));
    EXPECT_FALSE(transport.IsExist("clients/dangling"));
    EXPECT_FALSE(transport.IsExist("clients/none"));
    EXPECT_TRUE(transport.IsDirExist("clients/c1"));
    EXPECT_TRUE(transport.IsDirExist("clients/link-c1"));
    EXPECT_FALSE(transport.IsDirExist("clients/a.tar"));
    // The path goes on below a regular file, which this call answers with false.
    EXPECT_FALSE(transport.IsExistNoThrow("clients/a.tar/inside"));

    // Nothing is copied: the result is the path of the file in the repository itself, so changing
    // it changes the repository. A target directory given as the second argument is not used.
    EXPECT_EQ(root + "/clients/a.tar", transport.GetLocalFile("clients/a.tar"));
    EXPECT_EQ(root + "/clients/a.tar", transport.GetLocalFile("/clients/a.tar", "/ignored"));
    TransportException e = expectTransportError([&] { transport.GetLocalFile("clients/c1"); });
    EXPECT_EQ(NotFound, e.kind);
    EXPECT_EQ("Transport error: File 'clients/c1' not found", std::string(e.what()));

    EXPECT_EQ(root + "/clients/c1", transport.GetLocalDirFiles("clients/c1", {"info.xml"}));
    // A plain file is accepted here as well as a directory.
    EXPECT_EQ(root + "/clients/a.tar", transport.GetLocalDirFiles("clients/a.tar", {}, "/ignored"));
    e = expectTransportError([&] { transport.GetLocalDirFiles("nope", {}); });
    EXPECT_EQ(NotFound, e.kind);
    EXPECT_EQ("Transport error: File or dir nope not exists", std::string(e.what()));

    EXPECT_EQ(10, transport.GetFileSize("clients/a.tar"));
    transport.ReceiveDir("clients");
    EXPECT_TRUE(transport.IsDirExist("clients/c1"));
}

TEST_F(LocalTransportTest, ModificationTimesAreTheFilesOwnAndZeroWhenAbsent)
{
    fs::last_write_time(root + "/clients/c1/info.xml", 1700000000);
    EXPECT_EQ(1700000000, transport.ModificationTime("clients/c1/info.xml"));
    // 0 stands for an absent file, also when its directory is missing; no exception is thrown.
    EXPECT_EQ(0, transport.ModificationTime("clients/none.tar"));
    EXPECT_EQ(0, transport.ModificationTime("none/none.tar"));
    EXPECT_EQ(1700000000, transport.ModificationTime("clients/link-c1/info.xml"));
}

// Links in the tree are the administrator's layout (a directory moved to
// another disk): followed for reading and writing; a removal takes the link
// itself; nothing is made through a dangling one.
TEST_F(LocalTransportTest, LinksAreFollowedAndRemovalsTakeOnlyTheLink)
{
    EXPECT_EQ("<info/>", read(transport.GetFile("clients/link-c1/info.xml")));
    EXPECT_EQ(root + "/clients/link-c1/info.xml", transport.GetLocalFile("clients/link-c1/info.xml"));
    // The 7 bytes of the linked file, not the size of the link.
    EXPECT_EQ(7, transport.GetFileSize("clients/link-c1/info.xml"));
    {
        // The stream is not closed by hand: the block ends it, so its content is written before
        // the file is read below.
        std::unique_ptr<orepostream> out(transport.PutFile("clients/link-c1/new.xml"));
        *out << "<new/>";
    }
    transport.PutFile(dir.write("src.bin", "copied"), "clients/link-c1/copy.xml");
    EXPECT_EQ("<new/>", xrbtest::readFile(root + "/clients/c1/new.xml"));
    EXPECT_EQ("copied", xrbtest::readFile(root + "/clients/c1/copy.xml"));
    std::list<FileInfo> entries;
    transport.ListDirEx("clients/link-c1", entries, false);
    // info.xml from the set-up and the two files just written through the link.
    EXPECT_EQ(3u, entries.size());

    expectTransportError([&] { delete transport.PutFile("clients/dangling"); });
    // A dangling link as upload target raises an exception, while a missing parent directory only
    // makes OpenFile return false.
    expectTransportError([&] { transport.OpenFile("clients/dangling", true, 0); });
    EXPECT_FALSE(fs::exists(root + "/clients/nowhere"));

    transport.Delete("clients/link-c1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/clients/link-c1")));
    // An emptied directory's cleanup keeps a link to an empty one: the
    // layout stays for the next dump.
    fs::create_symlink("c2", root + "/clients/link-c2");
    // c2 is empty, so a removal that looked through the link would have gone ahead.
    EXPECT_FALSE(transport.DeleteDirIfEmpty("clients/link-c2"));
    EXPECT_TRUE(fs::is_symlink(root + "/clients/link-c2"));
    fs::create_symlink("c1", root + "/clients/link-c1");
    // A recursive removal must not go through the link: info.xml in c1 has to survive it.
    transport.DeleteDir("clients/link-c1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/clients/link-c1")));
    EXPECT_EQ("<info/>", xrbtest::readFile(root + "/clients/c1/info.xml"));
}

TEST_F(LocalTransportTest, FileSizeErrorsAreLoggedAndGiveZero)
{
    {
        // The two logs live in separate blocks, so the first is taken out of the facade before the
        // second is installed.
        CapturedLog log(LevelVerbose);
        EXPECT_EQ(0, transport.GetFileSize("clients/none.tar"));
        EXPECT_EQ(0, transport.GetFileSize("clients/c1"));
        EXPECT_EQ(0, transport.GetFileSize("../outside.txt"));
        // One line for each failed call and nothing else at this level. The path out of the root
        // is logged and gives 0 here, where the other operations throw.
        ASSERT_EQ(3u, log.lines.size());
        for (const std::string& line : log.lines)
            EXPECT_EQ(0u, line.find("Error: ")) << line;
    }
    {
        CapturedLog log(LevelDebug);
        transport.InitCredentials("backup", "secret", true, 30);
        transport.GetFileSize("clients/a.tar");
        EXPECT_TRUE(log.has("Transport: Init credentials for user 'backup'"));
        EXPECT_TRUE(log.has("Transport: get file size of 'clients/a.tar'"));
        // The user name may appear in the log, but the password may not, in whatever line.
        for (const std::string& line : log.lines)
            EXPECT_EQ(std::string::npos, line.find("secret")) << line;
    }
}

TEST_F(LocalTransportTest, NoOperationReachesOutsideTheRoot)
{
    const std::string source = dir.write("src.bin", "payload");
    std::vector<std::string> names;
    std::list<FileBaseInfo> base;
    std::list<FileInfo> entries;
    std::istringstream input("overwrite");
    // The paths try several ways out: a plain "..", one after a directory that exists, one after a
    // leading slash, and one with a backslash. In clients/../../outside.txt the first ".." only
    // returns to the root and the second leaves it.
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"GetFile", [&] { delete transport.GetFile("../outside.txt"); }},
        {"GetFile offset", [&] { delete transport.GetFile("clients/../../outside.txt", 1); }},
        {"PutFile stream", [&] { delete transport.PutFile("../outside.txt"); }},
        {"PutFile local", [&] { transport.PutFile(source, "../outside.txt"); }},
        {"PutFile input", [&] { transport.PutFile(input, "..\\outside.txt"); }},
        {"OpenFile write", [&] { transport.OpenFile("../outside.txt", true, 0); }},
        {"OpenFile read", [&] { transport.OpenFile("../outside.txt", false, 0); }},
        {"Delete", [&] { transport.Delete("/../outside.txt"); }},
        {"DeleteDir", [&] { transport.DeleteDir(".."); }},
        {"CreateDir", [&] { transport.CreateDir("../made"); }},
        {"CreateDirRecursive", [&] { transport.CreateDirRecursive("clients/../../made/deeper"); }},
        {"ListDir", [&] { transport.ListDir("..", names); }},
        {"ListDir entries", [&] { transport.ListDir("..", base); }},
        {"ListDirEx", [&] { transport.ListDirEx("..", entries, false); }},
        {"IsExist", [&] { transport.IsExist("../outside.txt"); }},
        {"IsDirExist", [&] { transport.IsDirExist(".."); }},
        {"GetLocalFile", [&] { transport.GetLocalFile("../outside.txt"); }},
        {"GetLocalDirFiles", [&] { transport.GetLocalDirFiles("..", {}); }},
        {"ModificationTime", [&] { transport.ModificationTime("../outside.txt"); }},
    };
    for (const auto& operation : operations) {
        TransportException e = expectTransportError(operation.second);
        // Refusal has a kind and text of its own and is not reported as NotFound, even by the
        // calls that merely ask whether something exists.
        EXPECT_EQ(LocalError, e.kind) << operation.first;
        EXPECT_NE(std::string::npos, std::string(e.what()).find("leads out of the repository root"))
            << operation.first;
    }
    // The variant that does not throw turns the refusal into false.
    EXPECT_FALSE(transport.IsExistNoThrow("../outside.txt"));
    EXPECT_EQ("must survive", xrbtest::readFile(dir / "outside.txt"));
    // Both operations that create directories aimed at this name beside the root.
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_TRUE(names.empty() && base.empty() && entries.empty());
}

TEST_F(LocalTransportTest, FaultyTransportInjectsIntoStreamedTransfers)
{
    xrbtest::FaultyTransport faulty(transport);
    faulty.readErrorAt(4);
    ASSERT_TRUE(faulty.OpenFile("clients/a.tar", false, 0));
    char buffer[16];
    // The file has 10 bytes and 16 are asked for, so stopping at 4 comes from the wrapper. The
    // bytes before the error are delivered first; the next read throws.
    EXPECT_EQ(4u, faulty.ReadFile(buffer, sizeof buffer));
    EXPECT_EQ(LocalError, expectTransportError([&] { faulty.ReadFile(buffer, sizeof buffer); }).kind);
    faulty.CloseFile();

    faulty.shortWriteAfter(3);
    ASSERT_TRUE(faulty.OpenFile("out.bin", true, 0));
    char text[] = "abcdef";
    // Only 3 of the 6 bytes are accepted, and the next write takes 0. A short write shows in the
    // returned count alone, so callers have to compare it with what they asked for.
    EXPECT_EQ(3u, faulty.WriteFile(text, 6));
    EXPECT_EQ(0u, faulty.WriteFile(text, 6));
    faulty.CloseFile();
    // What was accepted did reach the wrapped transport and its file.
    EXPECT_EQ("abc", xrbtest::readFile(root + "/out.bin"));
}
