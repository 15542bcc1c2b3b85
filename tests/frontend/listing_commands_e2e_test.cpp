// The listing and information commands of the built binary, end to end: the
// sandbox's sample repository in the dumps directory and on an FTP server,
// the stand-in tools, standard output compared byte for byte with golden
// files, exit codes as the panel reads them.
#include "frontend/exit_codes.h"
#include "tests/support/ftp_server.h"
#include "tests/support/golden.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <ctime>
#include <future>

using xrbtest::expectGolden;
using xrbtest::runXrbRas;
namespace fs = boost::filesystem;

namespace {

// Tests work on copies of this tree, so files the binary adds while listing don't end up in the
// source directory.
const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
// Relative to the dumps directory. That form serves both as the value of --dump-file-specification
// and as the fullname expected in a listing.
const std::string kIncrement = "domains/example.com/backup_example.com_info_2401021200_2401031200.xml";

// Returns void because ASSERT_EQ leaves the function with a plain return. A failed copy therefore
// ends copyTree but not its caller; when the caller is SetUp, gtest then skips the test body.
void copyTree(const std::string& from, const std::string& to)
{
    fs::create_directories(to);
    // The "/." after the source copies the directory's contents, hidden entries such as
    // .discovered included, into a target that already exists. Without it cp would nest the source
    // directory inside the target. The single quotes allow spaces in a path but not a quote
    // character.
    const std::string command = "cp -R '" + from + "/.' '" + to + "/'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Every file below dir, relative, sorted.
std::vector<std::string> filesBelow(const std::string& dir)
{
    // dir must come without a trailing slash: the cut at dir.size() + 1 removes dir and one
    // separator, so "/d/a/b" below "/d" becomes "a/b". With "/d/" the first letter of the name
    // could be lost.
    std::vector<std::string> files;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            files.push_back(it->path().string().substr(dir.size() + 1));
    // Directory iteration has no defined order, so two snapshots can be compared with == only
    // after sorting.
    std::sort(files.begin(), files.end());
    return files;
}

// Gives each test its own sandbox holding a fresh copy of the sample repository. gtest builds a
// new fixture object per test, so statuses stored by one test's runs don't reach another, while
// the runs inside one test share the directory and see what earlier runs left there.
class ListingCommands : public ::testing::Test {
protected:
    void SetUp() override { copyTree(kSample, box.dumpsDir()); }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        // args is a copy, so the caller's vector stays as written. The runs of one test share this
        // session directory; a test that starts processes in parallel has to build its own
        // argument list.
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return runXrbRas(args, env);
    }
    // Runs and compares standard output with a golden file of golden/listing.
    void expectRun(const std::vector<std::string>& args, const std::string& golden, int exitCode = 0)
    {
        // Both checks are non-fatal: after a wrong exit code the output is still compared, so one
        // failing run reports both differences.
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(exitCode, r.exitCode) << r.out;
        expectGolden("listing/" + golden, r.out);
    }

    xrbtest::Sandbox box;
    std::map<std::string, std::string> env; // for the runs only
};

} // namespace

// The order of the runs matters. The first has to meet the repository as it was copied, since it
// leaves behind the statuses that the later ones read.
TEST_F(ListingCommands, DumpListOfTheSampleRepository)
{
    // Everything: the client's dump folds into the server dump it is part of.
    expectRun({"--get-dump-list"}, "dump-list-all.xml");
    // Validated once: the second listing reads the stored statuses.
    expectRun({"--get-dump-list"}, "dump-list-all-stored.xml");
    // Type, guid and name together pick out a single object's dumps.
    expectRun({"--get-dump-list", "--type=domain", "--guid=66666666-7777-8888-9999-000000000000",
               "--name=example.com"},
              "dump-list-domain.xml");
    expectRun({"--get-dump-list", "--type=server"}, "dump-list-server.xml");
}

TEST_F(ListingCommands, DumpListByIdWithoutNameReadsNothing)
{
    // The snapshot holds names, not contents: it shows a file that a run added or removed, such as
    // a status item under .discovered, but not one rewritten in place.
    const std::vector<std::string> before = filesBelow(box.dumpsDir());
    const xrbtest::RunResult r = run({"--get-dump-list", "--id=3", "--type=domain"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list/>\n", r.out);
    EXPECT_EQ(before, filesBelow(box.dumpsDir())) << "no dump was validated";

    // The counterpart of the run above: the same id and type with a name do find the increment, so
    // the empty list came from the missing name and not from an id that matches nothing.
    const xrbtest::RunResult named = run({"--get-dump-list", "--id=3", "--type=domain", "--name=example.com"});
    EXPECT_EQ(0, named.exitCode);
    EXPECT_NE(std::string::npos, named.out.find(kIncrement)) << named.out;
}

TEST_F(ListingCommands, DumpInfoAndExtendedInfo)
{
    // This command takes a path relative to the dumps directory, the extended one below an
    // absolute path.
    expectRun({"--get-dump-info", "--dump-file-specification=" + kIncrement}, "dump-info-increment.xml");
    expectRun({"--get-dump-extended-info=" + box.dumpsDir() + "/clients/john/backup_john_info_2401011200.xml"},
              "dump-extended-info.xml");
    // A dump whose descriptor is missing: the storage's "not found".
    const xrbtest::RunResult missing =
        run({"--get-dump-info", "--dump-file-specification=domains/example.com/gone_info_2401011200.xml"});
    EXPECT_EQ(orlax::ExitNotFound, missing.exitCode) << missing.out;
    // Exactly one newline means the failure is a single message line, with no XML document around
    // it.
    EXPECT_EQ(1, std::count(missing.out.begin(), missing.out.end(), '\n')) << missing.out;
    // A missing option ends in plain exit code 1, apart from the "not found" code of a missing
    // dump.
    const xrbtest::RunResult option = run({"--get-dump-info"});
    EXPECT_EQ(1, option.exitCode);
    EXPECT_EQ("Missing option dump-file-specification\n", option.out);
}

TEST_F(ListingCommands, StorageCredentials)
{
    const xrbtest::RunResult r = run({"--get-dumps-storage-credentials"});
    EXPECT_EQ(0, r.exitCode);
    // The expected text is built here because it contains the path of this test's sandbox, which a
    // fixed golden file couldn't hold.
    EXPECT_EQ("<dumps-storage-credentials>\n <root-dir>" + box.dumpsDir() + "</root-dir>\n</dumps-storage-credentials>\n",
              r.out);
    const xrbtest::RunResult ftp = run({"--get-dumps-storage-credentials", "--storage-type=ftp"});
    EXPECT_EQ(1, ftp.exitCode);
    EXPECT_EQ("'storage-type' has unexpected value 'ftp'\n", ftp.out);
}

// ---- the same commands against an FTP storage --------------------------------

namespace {

// Adds an FTP server with the sample in two shapes: "unpacked", the same tree as the local dumps
// directory, and "packed", tar archives with and without a dump-header. The tests choose one
// through storage(), and run() hands over the password in env.
class FtpListingCommands : public ListingCommands {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so the local dumps directory is filled only
        // through this explicit call.
        ListingCommands::SetUp();
        copyTree(kSample, server.root() + "/unpacked");
        const std::string packed = server.root() + "/packed";
        fs::create_directories(packed);
        // Without a header: the domain's full dump, in two volumes.
        pack(packed + "/backup_example.com_2401021200.tar", kSample,
             "domains/example.com/backup_example.com_info_2401021200.xml "
             "domains/example.com/backup_example.com_vhost_2401021200.tgz "
             "domains/example.com/.discovered/backup_example.com_info_2401021200");
        // Must come after pack, as it cuts up the finished archive. GNU tar pads to records of
        // 10240 bytes by default, so an archive of one record gives volumes of 6144 and 4096
        // bytes.
        split(packed + "/backup_example.com_2401021200.tar", 6144);
        // With a header: the server dump.
        const std::string staging = box.path("staging");
        // A separate copy, so that the two header files lie beside the dump's own files without
        // changing the sample or the server's unpacked tree.
        copyTree(kSample, staging);
        // The stream is a temporary, destroyed at the end of the statement. The file is therefore
        // flushed and closed before tar reads it.
        std::ofstream(staging + "/dump-header") << kServerHeader;
        // Opening the stream is enough to create the file; dump-index stays empty.
        std::ofstream(staging + "/dump-index");
        // tar keeps the order of members named on its command line, which puts dump-header at the
        // front of the archive. --sort=name affects only what tar finds inside a directory.
        pack(packed + "/backup_2401011200.tar", staging,
             "dump-header dump-index backup_info_2401011200.xml .discovered/backup_info_2401011200");
        std::ofstream(packed + "/notes.txt") << "not a dump\n";
        std::ofstream(packed + "/old.tar") << "no stamp in its name\n";
        // The storage URL carries only the user name; the password travels in the environment.
        // Tests that replace it with a wrong one put this value back before their next run that
        // has to log in.
        env["DUMP_STORAGE_PASSWD"] = "secret";
    }

    // members goes into the command unquoted, so the shell splits it at spaces into separate paths
    // relative to dir. A member name with a space in it would break.
    static void pack(const std::string& archive, const std::string& dir, const std::string& members)
    {
        // Owner, group, time and order are fixed so that equal input gives an equal archive on
        // every machine, as the comparison with golden files needs. The time, 1704110400, is
        // 2024-01-01 12:00 UTC.
        const std::string command = "tar --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@1704110400 "
                                    "--sort=name -cf '" + archive + "' -C '" + dir + "' " + members;
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }
    static void split(const std::string& archive, int bytes)
    {
        // split appends one digit to the archive's own name: x.tar gives x.tar0 and x.tar1, and mv
        // then puts x.tar0 in place of the whole archive. What remains is x.tar and x.tar1. One
        // digit allows ten volumes; with more, split fails and so does the assertion.
        const std::string command = "split -a 1 -d -b " + std::to_string(bytes) + " '" + archive + "' '" + archive +
                                    "' && mv '" + archive + "0' '" + archive + "'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }
    // Returns the complete option, not just the URL, ready to stand in an argument list. The port
    // is asked from the running server.
    std::string storage(const std::string& dir, const std::string& user = "tester") const
    {
        return "--dump-storage=ftp://" + user + "@127.0.0.1:" + std::to_string(server.port()) + "/" + dir;
    }

    static const char* const kServerHeader;
    // Constructed along with the fixture, so root() and port() can already be used in SetUp.
    xrbtest::FtpServer server;
};

// The names and the stamp 2401011200 agree with the descriptor backup_info_2401011200.xml, which
// is packed into the same archive. Changing one means changing the other, and the golden files
// with them.
const char* const FtpListingCommands::kServerHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<dump-header>\n"
    " <dump-info name=\"backup_info_2401011200.xml\" fullname=\"backup_info_2401011200.xml\" isFull=\"true\""
    " creation-date=\"2401011200\" description=\"Weekly server backup\" size=\"4096\""
    " guid=\"00000000-0000-0000-0000-000000000001\" owner-guid=\"00000000-0000-0000-0000-000000000001\""
    " owner-type=\"admin\" verification-string=\"5a3c9e\" encryption-type=\"none\" dump-original-version=\"12.0.18\""
    " dump-format=\"panel\" content-included=\"true\" full-dump-full-name=\"backup_info_2401011200.xml\""
    " full-dump-ts=\"2401011200\" is-increment=\"false\" object-name=\"admin\">\n"
    "  <dump-status status=\"OK\"/>\n"
    "  <dump-result>QmFja3VwIGZpbmlzaGVkIHdpdGhvdXQgZXJyb3JzLg==</dump-result>\n"
    " </dump-info>\n"
    "</dump-header>\n";

} // namespace

TEST_F(FtpListingCommands, PackedDumpList)
{
    expectRun({"--get-ftp-dump-list", storage("packed")}, "ftp-dump-list.xml");
    expectRun({"--get-ftp-dump-list", storage("packed"), "--lightweight-mode"}, "ftp-dump-list-lightweight.xml");
    // The mask fits the domain's archive but not backup_2401011200.tar, the server dump.
    expectRun({"--get-ftp-dump-list", storage("packed"), "--mask=backup_example.*"}, "ftp-dump-list-mask.xml");
}

TEST_F(FtpListingCommands, SeveralProcessesListOneStorageAtOnce)
{
    // Active mode, the default: the server connects back to every process,
    // several connections per process, all at once.
    const int kProcesses = 8;
    std::vector<std::future<xrbtest::RunResult>> runs;
    for (int i = 0; i < kProcesses; ++i) {
        // run() would give the processes one common session directory, so the arguments are put
        // together here with a directory for each: session0 to session7.
        std::vector<std::string> args = {"--session-path=" + box.path("session" + std::to_string(i)),
                                         "--get-ftp-dump-list", storage("packed")};
        // std::launch::async is needed for more than speed: a deferred future never becomes ready,
        // and wait_until would report it as hung. args is captured by value because the loop
        // variable is gone before the thread ends; env is shared, and nothing changes it while the
        // runs last.
        runs.push_back(std::async(std::launch::async, [args, this] { return runXrbRas(args, env); }));
    }
    // A generous bound, only so that a process that never ends fails the
    // test instead of the whole suite's time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool hung = false;
    // The deadline is one point in time for the whole group, so eight hung runs cost 120 seconds
    // together, not 120 each. A hung run is skipped and the rest are still checked.
    for (std::future<xrbtest::RunResult>& run : runs) {
        if (run.wait_until(deadline) != std::future_status::ready) {
            hung = true;
            continue;
        }
        const xrbtest::RunResult r = run.get();
        EXPECT_EQ(0, r.exitCode) << r.out;
        expectGolden("listing/ftp-dump-list.xml", r.out);
    }
    if (hung) {
        // The futures come from std::async, so their destructors wait for the threads, and FAIL()
        // returns into those destructors. Ending the processes first lets the threads finish. The
        // pattern has no digit at its end and so matches session0 to session7; "--" keeps pkill
        // from taking it for an option.
        std::system(("pkill -f -- '--session-path=" + box.path("session") + "'").c_str());
        FAIL() << "a listing never ended";
    }
}

// Covers an archive without a header, in full and in lightweight mode, then one with a header,
// then the unpacked tree, where the dump is named by its descriptor's path instead of an archive
// name.
TEST_F(FtpListingCommands, DumpInfoOfPackedAndUnpackedDumps)
{
    expectRun({"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=backup_example.com_2401021200.tar"},
              "ftp-dump-info-extracted.xml");
    expectRun({"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=backup_example.com_2401021200.tar",
               "--lightweight-mode"},
              "ftp-dump-info-lightweight.xml");
    expectRun({"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=backup_2401011200.tar"},
              "ftp-dump-info-header.xml");
    expectRun({"--get-ftp-dump-info", storage("unpacked"), "--dump-file-specification=" + kIncrement},
              "ftp-dump-info-unpacked.xml");
}

TEST_F(FtpListingCommands, FailuresAndTheirExitCodes)
{
    env["DUMP_STORAGE_PASSWD"] = "wrong";
    const xrbtest::RunResult denied = run({"--get-ftp-dump-list", storage("packed")});
    EXPECT_EQ(orlax::ExitAccessDenied, denied.exitCode) << denied.out;
    EXPECT_EQ(1, std::count(denied.out.begin(), denied.out.end(), '\n')) << denied.out;
    // The password must not leak into the message. The value "wrong" was put into env just above,
    // so finding it in the output would mean it was echoed.
    EXPECT_EQ(std::string::npos, denied.out.find("wrong")) << denied.out;
    env["DUMP_STORAGE_PASSWD"] = "secret";

    const xrbtest::RunResult missing = run({"--get-ftp-dump-info", storage("unpacked"),
                                            "--dump-file-specification=domains/example.com/gone_info_2401011200.xml"});
    EXPECT_EQ(orlax::ExitNotFound, missing.exitCode) << missing.out;

    // A missing archive in a packed storage has its own exit code, distinct from the one for a
    // descriptor missing in an unpacked tree.
    const xrbtest::RunResult noDump =
        run({"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=gone_2401011200.tar"});
    EXPECT_EQ(orlax::ExitRepositoryNotFound, noDump.exitCode) << noDump.out;
    EXPECT_EQ("Repository error: File 'gone_2401011200.tar' not found\n", noDump.out);

    const xrbtest::RunResult option = run({"--get-ftp-dump-info", storage("packed")});
    EXPECT_EQ(1, option.exitCode);
    EXPECT_EQ("Missing option dump-file-specification\n", option.out);
}

TEST_F(FtpListingCommands, LightweightListingCostsOneListingOfTheDirectory)
{
    // The server's command log keeps growing, so the position before the run marks where this
    // run's commands begin.
    const size_t before = server.commands().size();
    ASSERT_EQ(0, run({"--get-ftp-dump-list", storage("packed"), "--lightweight-mode"}).exitCode);
    const std::vector<std::string> commands = server.commands();
    int listings = 0, transfers = 0;
    for (size_t i = before; i < commands.size(); ++i) {
        const std::string& command = commands[i];
        // The comparisons joined by || yield one bool, which adds 0 or 1. Counting the three
        // listing commands together keeps the test independent of which one the binary uses.
        listings += command.compare(0, 4, "LIST") == 0 || command.compare(0, 4, "MLSD") == 0 ||
                    command.compare(0, 4, "NLST") == 0;
        transfers += command.compare(0, 4, "RETR") == 0;
    }
    EXPECT_EQ(1, listings);
    // No RETR means that no file content was fetched: the list rests on the directory listing
    // alone.
    EXPECT_EQ(0, transfers);
}

// ---- results the panel can always parse ---------------------------------------

namespace {

// Whether text parses as a whole XML document.
bool WellFormed(const std::string& text)
{
    // Without the recover option libxml2 returns null for a document that isn't well-formed, and
    // that is the whole test. The flags keep it off the network and silence its messages.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "out.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// The search resumes one character further on, so overlapping matches count too: "aa" occurs twice
// in "aaa". Callers look for "<dump " with the space so that "<dump-list" isn't counted.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Names a storage may hold that no XML document can carry.
const char* const kUnwritableNames[] = {"b\xe4" "ckup", "c\x01tl", "half\xe2\x82"};

} // namespace

TEST_F(ListingCommands, NamesThatAreNoXmlTextAreLeftOutOfLocalListings)
{
    const std::string domain = box.dumpsDir() + "/domains/example.com/";
    const std::string packed = box.path("packed") + "/";
    fs::create_directories(packed);
    std::ofstream(packed + "ok_2502201200.tar") << "x";
    // The names hold a lone byte 0xE4, which is no valid UTF-8 before a "c"; the control character
    // 0x01; and a three-byte UTF-8 sequence that lacks its last byte.
    for (const std::string name : kUnwritableNames) {
        // The content is a descriptor copied from the sample, so the name is what sets these dumps
        // apart.
        fs::copy_file(domain + "backup_example.com_info_2401021200.xml",
                      domain + name + "_example.com_info_2401021200.xml");
        std::ofstream(packed + name + "_2502201200.tar") << "x";
    }

    const xrbtest::RunResult list = run({"--get-dump-list"});
    EXPECT_EQ(0, list.exitCode) << list.out;
    EXPECT_TRUE(WellFormed(list.out)) << list.out;
    EXPECT_EQ(3u, Occurrences(list.out, "<dump ")) << list.out; // the sample's dumps

    // Here --dump-storage is a plain local path: the same listing command without a server.
    const xrbtest::RunResult packedList =
        run({"--get-ftp-dump-list", "--dump-storage=" + packed, "--lightweight-mode"});
    EXPECT_EQ(0, packedList.exitCode) << packedList.out;
    EXPECT_TRUE(WellFormed(packedList.out)) << packedList.out;
    // Three files skipped for the three names, and one dump left, ok_2502201200.tar.
    EXPECT_NE(std::string::npos, packedList.out.find("<dump-list skipped-files-count=\"3\">")) << packedList.out;
    EXPECT_EQ(1u, Occurrences(packedList.out, "<dump ")) << packedList.out;

    // One dump asked for by such a name: an error line, no broken document.
    const xrbtest::RunResult info = run({"--get-dump-info", "--dump-file-specification=domains/example.com/" +
                                                                std::string(kUnwritableNames[0]) +
                                                                "_example.com_info_2401021200.xml"});
    EXPECT_EQ(1, info.exitCode) << info.out;
    // The bare "<dump" catches the start of every element with that prefix, so not even the
    // beginning of a result may appear before the error line.
    EXPECT_EQ(std::string::npos, info.out.find("<dump")) << info.out;
}

TEST_F(ListingCommands, DescriptorCompletedAfterAListingIsValidatedAgain)
{
    const std::string path = box.dumpsDir() + "/domains/example.com/backup_example.com_info_2401021200.xml";
    const std::string whole = xrbtest::readFile(path);
    // Half of the file is a document cut off in the middle, as a listing may find it while the
    // dump is still being written.
    std::ofstream(path, std::ios::trunc) << whole.substr(0, whole.size() / 2);
    const xrbtest::RunResult half = run({"--get-dump-list", "--type=domain", "--name=example.com"});
    EXPECT_NE(std::string::npos, half.out.find("dump-status=\"WRONG-FORMAT\"")) << half.out;

    std::ofstream(path, std::ios::trunc) << whole;
    // Puts the descriptor's time safely after that of the stored status. The steps here can fall
    // within one second, and equal times wouldn't show which came later.
    fs::last_write_time(path, std::time(nullptr) + 2);
    // The info command goes first and so meets the stored WRONG-FORMAT itself; the listing
    // afterwards has to agree with it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--get-dump-info",
                                   "--dump-file-specification=domains/example.com/backup_example.com_info_2401021200.xml"},
          std::vector<std::string>{"--get-dump-list", "--type=domain", "--name=example.com"}}) {
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(0, r.exitCode) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("WRONG-FORMAT")) << args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("dump-status=\"OK\"")) << args[0] << "\n" << r.out;
    }
}

TEST_F(ListingCommands, ObjectWithSeveralGuidsListsEachDumpOnce)
{
    // Two empty files that differ only in the guid tie two guids to the one name example.com. A
    // search that goes through the guids would then reach the same dumps twice.
    for (const char* guid : {"aaaaaaaa-0000-0000-0000-000000000001", "aaaaaaaa-0000-0000-0000-000000000002"})
        std::ofstream(box.dumpsDir() + "/.discovered/" + guid + "_example.com");
    // Three ways to the same dump: by type and name, by name under any type, and with no name at
    // all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--get-dump-list", "--type=domain", "--name=example.com"},
          std::vector<std::string>{"--get-dump-list", "--type=any", "--name=example.com"},
          std::vector<std::string>{"--get-dump-list", "--type=any"}}) {
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(0, r.exitCode) << r.out;
        EXPECT_EQ(1u, Occurrences(r.out, "fullname=\"" + kIncrement + "\"")) << args[1] << "\n" << r.out;
    }
}

TEST_F(FtpListingCommands, NamesThatAreNoXmlTextAreLeftOutOfAStorageListing)
{
    // The server hands the names over byte for byte, as a server on a
    // Latin-1 file system does.
    xrbtest::FtpServerOptions options;
    // Lines as a LIST reply has them. They have to be in options before the server is built from
    // it.
    for (const std::string name : kUnwritableNames)
        options.extraListLines.push_back("-rw-r--r--    1 owner    group           1 Feb 20 12:00 " + name +
                                         "_2502201200.tar");
    xrbtest::FtpServer raw(options);
    std::ofstream(raw.root() + "/ok_2502201200.tar") << "x";
    const xrbtest::RunResult r = run({"--get-ftp-dump-list", "--lightweight-mode",
                                      "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(raw.port()) + "/"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_TRUE(WellFormed(r.out)) << r.out;
    // The listing reader drops a line whose name holds a control character
    // before it is a name; the two others are counted here.
    EXPECT_NE(std::string::npos, r.out.find("<dump-list skipped-files-count=\"2\">")) << r.out;
    EXPECT_EQ(1u, Occurrences(r.out, "<dump ")) << r.out;
}

TEST_F(FtpListingCommands, StorageDirectoryThatDoesNotExistHoldsNoDumps)
{
    const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list skipped-files-count=\"0\"/>\n";
    // The range is evaluated outside the loop variable's scope, so storage("no/such") calls the
    // member function, while inside the loop storage is the option string. The pair covers a local
    // path and an FTP directory.
    for (const std::string& storage : {"--dump-storage=" + box.path("no/such"), storage("no/such")}) {
        const xrbtest::RunResult r = run({"--get-ftp-dump-list", storage});
        EXPECT_EQ(0, r.exitCode) << storage << "\n" << r.out;
        EXPECT_EQ(empty, r.out) << storage;
    }
    // A refused login is still a failure, also for a directory that is missing.
    env["DUMP_STORAGE_PASSWD"] = "wrong";
    // The right user and a missing directory, but a wrong password: the empty list is an answer
    // only after a successful login.
    EXPECT_EQ(orlax::ExitAccessDenied, run({"--get-ftp-dump-list", storage("no/such")}).exitCode);
    env["DUMP_STORAGE_PASSWD"] = "secret";
    // A server that cannot be reached as well.
    EXPECT_NE(0, run({"--get-ftp-dump-list", "--dump-storage=ftp://tester@127.0.0.1:9/no/such"}).exitCode);
}

namespace {

// Counts the commands from index from onwards that begin with name, arguments ignored. from must
// not exceed the size of the log; the callers take it from an earlier size of the same log.
size_t CommandsNamed(const std::vector<std::string>& commands, size_t from, const std::string& name)
{
    return static_cast<size_t>(std::count_if(commands.begin() + static_cast<std::ptrdiff_t>(from), commands.end(),
                                             [&](const std::string& c) { return c.compare(0, name.size(), name) == 0; }));
}

} // namespace

TEST_F(FtpListingCommands, DescriptorCompletedAfterAListingIsValidatedAgainOnTheServer)
{
    // The same dump on two servers: one tells modification times, the other
    // refuses MDTM and so cannot show that the descriptor changed.
    xrbtest::FtpServerOptions noMdtm;
    noMdtm.refuseMdtm = true;
    xrbtest::FtpServer blind(noMdtm);
    copyTree(kSample, blind.root() + "/unpacked");
    const std::string dump = "domains/example.com/backup_example.com_info_2401021200.xml";
    const std::string status = "domains/example.com/.discovered/backup_example.com_info_2401021200/status_WRONG-FORMAT";
    const std::string whole = xrbtest::readFile(kSample + "/" + dump);
    // Far enough in the past that ten seconds before and after it are both past times. The outcome
    // then depends on the times set here and not on how fast the test runs.
    const std::time_t found = std::time(nullptr) - 1000;
    // The third case has the same times as the second, yet keeps the old status: without MDTM the
    // newer time can't be learned, and the stored finding stands.
    const struct {
        xrbtest::FtpServer* server;
        std::time_t written; // of the completed descriptor
        const char* after;   // the status listed then
    } cases[] = {
        {&server, found - 10, "WRONG-FORMAT"}, // written before the finding: the finding holds
        {&server, found + 10, "OK"},
        {&blind, found + 10, "WRONG-FORMAT"},
    };
    for (const auto& c : cases) {
        const std::string root = c.server->root() + "/unpacked/";
        const std::string storage =
            "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(c.server->port()) + "/unpacked";
        const std::vector<std::string> info = {"--get-dump-info", storage, "--dump-file-specification=" + dump};
        // The first case leaves its status item on the server that the second uses. Without the
        // removal the check that the half descriptor was found wrong would pass on that leftover.
        // Removing an item that isn't there does nothing.
        fs::remove(root + status);
        std::ofstream(root + dump, std::ios::trunc) << whole.substr(0, whole.size() / 2);
        const xrbtest::RunResult half = run(info);
        EXPECT_NE(std::string::npos, half.out.find("dump-status=\"WRONG-FORMAT\"")) << half.out;
        // Fatal, because the steps below set the time of this very file.
        ASSERT_TRUE(fs::exists(root + status));

        // The times are set after the write, which would otherwise move the descriptor's time to
        // now.
        std::ofstream(root + dump, std::ios::trunc) << whole;
        fs::last_write_time(root + status, found);
        fs::last_write_time(root + dump, c.written);
        // Taken after the first run, so the count below covers the second run alone. The blind
        // server's count is also two: a refused command still shows in its log.
        const size_t before = c.server->commands().size();
        const xrbtest::RunResult again = run(info);
        EXPECT_EQ(0, again.exitCode) << again.out;
        EXPECT_NE(std::string::npos, again.out.find(std::string("dump-status=\"") + c.after + "\""))
            << c.after << " " << c.written - found << "\n" << again.out;
        // Asked only for a dump that holds a stored WRONG-FORMAT: the status
        // item and the descriptor.
        EXPECT_EQ(2u, CommandsNamed(c.server->commands(), before, "MDTM"));
    }
    // A dump with no WRONG-FORMAT stored costs no MDTM.
    const size_t before = server.commands().size();
    // Relies on the table above: the last case on this server ended with OK.
    ASSERT_EQ(0, run({"--get-dump-info", storage("unpacked"), "--dump-file-specification=" + dump}).exitCode);
    EXPECT_EQ(0u, CommandsNamed(server.commands(), before, "MDTM"));
}

TEST_F(FtpListingCommands, StorageDirectoryThatCannotBeEnteredIsAFailure)
{
    // A 550 to entering the storage's directory means "not there" only when
    // the directory above does not list it.
    xrbtest::FtpServerOptions lockedOptions;
    lockedOptions.deniedDirs = {"locked"};
    xrbtest::FtpServer locked(lockedOptions);
    std::ofstream(locked.root() + "/plain.txt") << "a file, no directory\n";
    // The same, and every listing stalls after its 150: the look at the
    // directory above fails as a transfer.
    xrbtest::FtpServerOptions stalledOptions = lockedOptions;
    stalledOptions.stallAfter150 = true;
    xrbtest::FtpServer stalled(stalledOptions);
    // The stalled case can give its exit code only once the binary stops waiting by itself; run()
    // passes this setting to it.
    env["XRB_FTP_NO_PROGRESS_SECONDS"] = "1";

    const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list skipped-files-count=\"0\"/>\n";
    // 121 stands for a directory that is there but can't be entered, 0 for one taken as missing,
    // 126 for a failed transfer. The stalled case shows that when the look at the directory above
    // breaks off, the result is a failure and not an empty list.
    const struct {
        xrbtest::FtpServer* server;
        std::string dir;
        int exitCode;
    } cases[] = {
        {&locked, "locked", 121},
        {&locked, "plain.txt", 121}, // listed above: there, though no directory
        {&locked, "absent", 0},
        {&locked, "locked/below", 0}, // the directory above cannot be listed either
        {&stalled, "locked", 126},
    };
    for (const auto& c : cases) {
        const xrbtest::RunResult r =
            run({"--get-ftp-dump-list",
                 "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(c.server->port()) + "/" + c.dir});
        EXPECT_EQ(c.exitCode, r.exitCode) << c.dir << "\n" << r.out;
        // An empty list must be complete, and a failure must print no part of a list, or a reader
        // could take it for a storage without dumps.
        if (c.exitCode == 0)
            EXPECT_EQ(empty, r.out) << c.dir;
        else
            EXPECT_EQ(std::string::npos, r.out.find("<dump")) << c.dir << "\n" << r.out;
    }
}
