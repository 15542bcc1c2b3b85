// The backup node, content, incremental base, disk usage and maintenance
// commands of the built binary, end to end in a sandbox: the sample
// repository in the dumps directory and on real FTP servers, output compared
// with golden files, exit codes and what each command leaves on disk.
#include "frontend/command_line.h"
#include "frontend/dispatch.h"
#include "tests/support/ftp_server.h"
#include "tests/support/golden.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

using xrbtest::expectGolden;
using xrbtest::runXrbRas;
namespace fs = boost::filesystem;

namespace {

// Tests read the sample repository from the source tree and work on copies in a sandbox or under
// an FTP server's root. Nothing here writes below this path, so one test cannot spoil the input of
// the next.
const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const std::string kDomainDir = "domains/example.com";
const std::string kDomainGuid = "66666666-7777-8888-9999-000000000000";
const std::string kOwnerGuid = "11111111-2222-3333-4444-555555555555";
// The path is relative to the repository root, so the same string names the dump below
// box.dumpsDir(), below server.root() and in --dump-specification.
const std::string kFull = kDomainDir + "/backup_example.com_info_2401021200.xml";
// An increment carries two stamps: that of the full dump it builds on, then its own. Here
// 2401021200 is the base, which is the base-timestamp the incremental base command prints for it,
// and 2401031200 is the increment.
const std::string kIncrement = kDomainDir + "/backup_example.com_info_2401021200_2401031200.xml";

// Merges the contents of one directory into another, which may already exist. Both paths stand in
// single quotes on a shell command line, so neither may contain a single quote. The fatal
// assertion needs a void function and ends only this helper: a caller goes on after a failed copy,
// though the test is marked as failed.
void CopyTree(const std::string& from, const std::string& to)
{
    fs::create_directories(to);
    // The trailing "/." copies what is inside the directory, dot entries such as .discovered
    // included. Without it, cp would put the directory itself one level deeper, because the target
    // was created just before.
    const std::string command = "cp -R '" + from + "/.' '" + to + "/'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Replaces the file whole, creating missing parent directories. The stream is a temporary that
// closes at the end of its statement, so the bytes are on disk for the next process once this
// returns.
void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Gives every test a sandbox of its own, filled with the sample repository, and runs the binary
// against it. GoogleTest builds a new fixture object per test, so files and environment settings
// do not carry over. Derived fixtures that override SetUp must call this one first, as they edit
// or snapshot the copied files.
class NodeCommands : public ::testing::Test {
protected:
    void SetUp() override { CopyTree(kSample, box.dumpsDir()); }

    // The path has to stay at the end of the argument: the concurrency test appends a process
    // number to the whole string, turning "session" into "session3", and diagnosis() looks for the
    // log in the directory named that way.
    std::string sessionArg() const { return "--session-path=" + box.path("session"); }
    // The arguments are taken by value because the session option is put in front of them; the
    // caller's vector stays as it was and can be passed again, as tests with several rounds do.
    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), sessionArg());
        return runXrbRas(args, env);
    }
    // Compares standard output with a golden file below node/. Both checks are non-fatal, so a
    // wrong exit code still lets the output comparison run and report.
    void expectRun(const std::vector<std::string>& args, const std::string& golden, int exitCode = 0)
    {
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(exitCode, r.exitCode) << r.out;
        expectGolden("node/" + golden, r.out);
    }

    xrbtest::Sandbox box;
    // Handed to the binary by each run() call. It starts empty; tests that use an FTP storage put
    // DUMP_STORAGE_PASSWD here, which keeps the password out of the storage URL and the argument
    // list.
    std::map<std::string, std::string> env;
};

} // namespace

// ---- every command has its handler ------------------------------------------

TEST_F(NodeCommands, NoCommandIsMissingFromThisBuild)
{
    // The commands of the help page come first, up to "--help".
    const xrbtest::RunResult help = run({"--help"});
    std::vector<std::string> commands;
    std::istringstream page(help.out);
    for (std::string line; std::getline(page, line);) {
        if (line.compare(0, 2, "--") != 0)
            continue;
        // For a line starting with "--sync-cache " the separator is found at 12, and 12 - 2 = 10
        // characters from position 2 give "sync-cache". A line without space or "=" yields npos,
        // and npos - 2 is still far beyond the line's length, so substr takes the rest.
        const std::string name = line.substr(2, line.find_first_of(" =") - 2);
        if (name == "help")
            break;
        commands.push_back(name);
    }
    // A fixed count catches a command dropped from the help page, which the loop below could not
    // notice, and keeps that loop from passing over an empty list. It has to change together with
    // the set of commands printed before "--help".
    ASSERT_EQ(18u, commands.size()) << help.out;
    for (const std::string& command : commands) {
        // Without their options most stop at a missing option; none may
        // crash.
        const xrbtest::RunResult r = run({"--" + command});
        // Any other exit code passes, failures included, since the commands run here without their
        // options.
        EXPECT_NE(-1, r.exitCode) << command;
    }
}

// ---- backup node listing through the cache -----------------------------------

namespace {

// The sample domain's two dumps stay in the local dumps directory; the node
// holds three more dumps of the same domain.
class BackupNodeList : public NodeCommands {
protected:
    // The server is built from the options in the initializer list, so a derived fixture has to
    // choose them here; changing them in SetUp would come too late. The default argument lets
    // TEST_F construct this fixture without arguments.
    explicit BackupNodeList(const xrbtest::FtpServerOptions& options = xrbtest::FtpServerOptions())
        : server(options)
    {
    }

    // Puts three dumps on the node, made from the sample's full dump: two full ones, 2402011200
    // and 2403011200, and 2402021200 as an increment of the first. Content files are placeholders
    // with distinct text. The local directory is left alone, so the domain has two dumps there and
    // three on the node.
    void SetUp() override
    {
        NodeCommands::SetUp();
        const std::string descriptor = xrbtest::readFile(kSample + "/" + kFull);
        const std::string props = xrbtest::readFile(kSample + "/" + kDomainDir +
                                                    "/.discovered/backup_example.com_info_2401021200/props");
        const std::string remote = server.root() + "/" + kDomainDir;
        for (const std::string stamps : {"2402011200", "2402011200_2402021200", "2403011200"}) {
            // The first ten characters are the stamp of the full dump. For 2402011200_2402021200
            // that is 2402011200, so the increment's descriptor gets the same text as the
            // descriptor of its full dump; the two differ in file name, content file and metadata
            // directory.
            const std::string first = stamps.substr(0, 10);
            std::string text = boost::replace_all_copy(descriptor, "2401021200", first);
            boost::replace_all(text, "Nightly backup", "Node backup");
            Write(remote + "/backup_example.com_info_" + stamps + ".xml", text);
            Write(remote + "/backup_example.com_vhost_" + stamps + ".tgz", "content " + stamps);
            const std::string meta = remote + "/.discovered/backup_example.com_info_" + stamps;
            // All three dumps get the properties of the sample's full dump, the increment as well;
            // its file name is what sets it apart.
            Write(meta + "/props", props);
            Write(meta + "/dumpresult_finished", "Backup finished without errors.");
            Write(meta + "/status_OK", ""); // validated on the node

        }
        env["DUMP_STORAGE_PASSWD"] = "secret";
        // The snapshot has to be taken before the first command runs, as listing and syncing add
        // files to this same directory. expectLocalDumpsIntact() measures against it.
        localBefore = xrbtest::regularFilesUnder(box.dumpsDir() + "/" + kDomainDir);
    }

    std::string storage() const { return "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/"; }
    // --name must remain the last argument: the test of refused names replaces args.back() with
    // names of its own.
    std::vector<std::string> listArgs() const
    {
        return {"--get-backup-node-dump-list", storage(), "--type=domain", "--guid=" + kDomainGuid,
                "--name=example.com"};
    }
    std::vector<std::string> syncArgs() const
    {
        return {"--sync-cache", storage(), "--type=domain", "--name=example.com"};
    }

    // Every file of the local dumps the domain had before: unchanged.
    void expectLocalDumpsIntact()
    {
        // The comparison goes one way. A file that was there before must still exist with the same
        // bytes, while new files are accepted, because mirrored descriptors, their metadata and
        // the cache's own files land in the same directory.
        const auto now = xrbtest::regularFilesUnder(box.dumpsDir() + "/" + kDomainDir);
        for (const auto& file : localBefore) {
            // ".discovered" is 11 characters long, so the test matches paths that begin with it.
            // Both conditions are needed: a file with "/status" in its path elsewhere in the
            // domain's directory is still compared.
            if (file.first.compare(0, 11, ".discovered") == 0 && file.first.find("/status") != std::string::npos)
                continue; // validation results stored by the listing
            auto it = now.find(file.first);
            // Fatal, because the next line dereferences the iterator. It leaves this helper at the
            // first missing file; the calling test continues.
            ASSERT_NE(now.end(), it) << file.first;
            EXPECT_EQ(file.second, it->second) << file.first;
        }
    }

    // What one of several processes run at once printed, and the lines of
    // its log that tell how it chose where to list from.
    std::string diagnosis(const xrbtest::ScratchDir& out, int i, int round) const
    {
        // Streamed into failed expectations, so GoogleTest evaluates it just when a check fails.
        // The number i picks the out and err files as well as the session directory, and must be
        // the one the process was started with.
        const std::string n = std::to_string(i);
        std::string text = "process " + n + " round " + std::to_string(round) + "\n--- stdout:\n" +
                           xrbtest::readFile(out / ("out" + n)) + "\n--- stderr:\n" +
                           xrbtest::readFile(out / ("err" + n)) + "\n--- log:\n";
        std::istringstream log(xrbtest::readFile(box.path("session") + n + "/migration.log"));
        for (std::string line; std::getline(log, line);) {
            // "rror" matches both "Error" and "error". The break after the first match keeps a
            // line that contains several marks, say "Sync cache" and "lock", from being printed
            // more than once.
            for (const char* mark : {"started", "modification time", "backups list", "Sync cache", "lock", "rror",
                                     "Unable", "refreshed"}) {
                if (line.find(mark) != std::string::npos) {
                    text += line + "\n";
                    break;
                }
            }
        }
        return text;
    }

    xrbtest::FtpServer server;
    std::map<std::string, std::string> localBefore;
};

// The node's marker is rewritten in place (truncated, then written) by every
// process that touches it; the first read of it here meets such a rewrite.
class BackupNodeListMarkerRewritten : public BackupNodeList {
protected:
    // The options come from a static function because they are needed as the base constructor's
    // argument, when no part of this object has been built yet.
    BackupNodeListMarkerRewritten() : BackupNodeList(ShortMarkerRead()) {}

    static xrbtest::FtpServerOptions ShortMarkerRead()
    {
        xrbtest::FtpServerOptions options;
        options.shortReadName = "modification_time";
        // One read is cut short, and the test depends on which one. The first listing finds no
        // marker on the node and reads none, so the short read falls to the second listing, which
        // is the one expected to show local and node dumps together.
        options.shortReads = 1;
        return options;
    }
};

} // namespace

TEST_F(BackupNodeListMarkerRewritten, ListingStillShowsTheLocalDumps)
{
    // No marker yet: nothing to read, the sync writes one.
    expectRun(listArgs(), "node-list.xml");
    // The cache is current; the marker read that ends short must not send
    // the listing to the node alone.
    expectRun(listArgs(), "node-list-stored.xml");
}

// Fills the cache, then checks that the commands working on local dumps ignore the mirrored
// descriptors: listing, disk usage, dump information, deletion and rotation. Mirrored files lie
// beside the local ones under the same naming scheme, so a command that went by file names alone
// would take them for local dumps.
TEST_F(BackupNodeList, MirroredCopiesAreNoLocalDumps)
{
    const std::vector<std::string> usage = {"--get-domain-dumps-disc-usage", "--domain-guid=" + kDomainGuid};
    // Measured before the cache exists. The same query after the mirroring must print the same
    // number, or the mirrored files are being counted.
    const std::string usageBefore = run(usage).out;
    ASSERT_EQ(0, run(listArgs()).exitCode); // fills the cache with the node's three dumps
    const std::string mirrored = kDomainDir + "/backup_example.com_info_2403011200.xml";
    ASSERT_TRUE(fs::exists(box.dumpsDir() + "/" + mirrored));

    const xrbtest::RunResult list =
        run({"--get-dump-list", "--type=domain", "--guid=" + kDomainGuid, "--name=example.com"});
    EXPECT_EQ(0, list.exitCode) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("2401021200")) << list.out;
    // "240201" is the start of 2402011200, which names both the node's first full dump and its
    // increment, and "240301" is the start of the third dump's stamp. Neither occurs in the local
    // stamps 2401021200 and 2401031200.
    EXPECT_EQ(std::string::npos, list.out.find("240201")) << list.out;
    EXPECT_EQ(std::string::npos, list.out.find("240301")) << list.out;
    EXPECT_EQ(usageBefore, run(usage).out);

    // Taken after the listings, which may store validation results of their own. From here on the
    // three commands must leave every file in the dumps directory as it is, whether they are
    // refused or succeed.
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());
    const xrbtest::RunResult info = run({"--get-dump-info", "--dump-file-specification=" + mirrored});
    EXPECT_NE(0, info.exitCode) << info.out;
    EXPECT_EQ(std::string::npos, info.out.find("<dump")) << info.out;
    EXPECT_NE(0, run({"--delete-dump", "--dump-specification=" + mirrored}).exitCode);
    // One local full dump is all rotation to one counts: nothing goes.
    const xrbtest::RunResult rotate = run({"--rotate-dump", "--dump-specification=" + kFull, "--dump-rotation=1",
                                           "--guid=" + kOwnerGuid, "--storage-structured"});
    // Rotation succeeds and removes nothing. With the mirrored full dumps 2402011200 and
    // 2403011200 counted in, there would be three full dumps, and keeping one would cost the local
    // dump its place.
    EXPECT_EQ(0, rotate.exitCode) << rotate.out;
    EXPECT_EQ(before, xrbtest::regularFilesUnder(box.dumpsDir()));

    // The node's listing still shows them.
    const xrbtest::RunResult node = run(listArgs());
    EXPECT_NE(std::string::npos, node.out.find("backup_example.com_info_2403011200.xml")) << node.out;
}

// The mirrored copy consists of descriptor and metadata, while its content file stays on the node.
// Judged by the local directory the content would be missing, so the result must come from the
// node, and it is stored there.
TEST_F(BackupNodeList, MirroredCopyWithoutStatusIsJudgedWhereItsContentLies)
{
    const std::string meta = server.root() + "/" + kDomainDir + "/.discovered/backup_example.com_info_2403011200";
    fs::remove(meta + "/status_OK");
    // The first round fills the cache and the second finds it in place; neither may report a
    // content error for the dump whose status was removed.
    for (int round = 0; round < 2; ++round) {
        const xrbtest::RunResult r = run(listArgs());
        EXPECT_EQ(0, r.exitCode) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("CONTENT-ERROR")) << "round " << round << "\n" << r.out;
    }
    EXPECT_TRUE(fs::exists(meta + "/status_OK")) << "validated on the node";
}

namespace {

// An account that may list and read, nothing more.
class ReadOnlyNode : public BackupNodeList {
protected:
    ReadOnlyNode() : BackupNodeList(ReadOnly()) {}

    static xrbtest::FtpServerOptions ReadOnly()
    {
        xrbtest::FtpServerOptions options;
        options.permissions = "elr";
        return options;
    }
};

} // namespace

// Checks that a result which cannot be stored is still returned. The dump's status is removed on
// the node, so it has to be worked out during the request; the answer says OK although no
// status_OK file appears afterwards.
TEST_F(ReadOnlyNode, ReadsAreAnsweredThoughNothingCanBeStored)
{
    const std::string meta = server.root() + "/" + kDomainDir + "/.discovered/backup_example.com_info_2403011200";
    fs::remove(meta + "/status_OK");
    const xrbtest::RunResult info = run({"--get-ftp-dump-info", storage(),
                                         "--dump-file-specification=" + kDomainDir +
                                             "/backup_example.com_info_2403011200.xml"});
    EXPECT_EQ(0, info.exitCode) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("dump-status=\"OK\"")) << info.out;
    EXPECT_FALSE(fs::exists(meta + "/status_OK"));

    // The second round does not start from a better state than the first on the node: the account
    // cannot write the marker there, as the last check confirms, so the listing has to succeed
    // without one again.
    for (int round = 0; round < 2; ++round) {
        const xrbtest::RunResult r = run(listArgs());
        EXPECT_EQ(0, r.exitCode) << "round " << round << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("backup_example.com_info_2403011200.xml")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("CONTENT-ERROR")) << r.out;
    }
    EXPECT_FALSE(fs::exists(server.root() + "/" + kDomainDir + "/.discovered/modification_time"));
}

// A storage given as a plain directory needs no mirror. The listing reads the repository directly,
// and the absent cached_dumps file shows that no cache was set up beside the dumps.
TEST_F(BackupNodeList, LocalStorageIsListedStraight)
{
    expectRun({"--get-backup-node-dump-list", "--dump-storage=" + box.dumpsDir(), "--type=domain",
               "--guid=" + kDomainGuid, "--name=example.com"},
              "local-storage-list.xml");
    EXPECT_FALSE(fs::exists(box.dumpsDir() + "/" + kDomainDir + "/.discovered/cached_dumps"));
}

TEST_F(BackupNodeList, CacheShowsLocalAndNodeDumpsAndKeepsTheLocalOnes)
{
    // Stale (no marker yet): synced, then listed from the cache; the local
    // dumps are validated on this first listing, later ones read the stored
    // statuses.
    expectRun(listArgs(), "node-list.xml");
    EXPECT_TRUE(fs::exists(server.root() + "/" + kDomainDir + "/.discovered/modification_time"));
    // Alternates a sync with a listing on an already filled cache. The sync prints nothing, and
    // the listing must be identical both times, so repeated syncing neither drops nor doubles a
    // dump.
    for (int round = 0; round < 2; ++round) {
        const xrbtest::RunResult sync = run(syncArgs());
        EXPECT_EQ(0, sync.exitCode) << sync.out;
        EXPECT_EQ("", sync.out);
        expectRun(listArgs(), "node-list-stored.xml");
    }
    expectLocalDumpsIntact();
    // The content files stay on the node: only descriptors and metadata.
    EXPECT_FALSE(fs::exists(box.dumpsDir() + "/" + kDomainDir + "/backup_example.com_vhost_2403011200.tgz"));
}

// Five processes at once, some listing and some syncing with a new marker.
// Each is bounded by `timeout`: one that hangs fails the test instead of
// holding the suite.
TEST_F(BackupNodeList, ConcurrentListingsAndSyncsKeepEveryDump)
{
    // One listing runs alone first, so that the local dumps are validated and their statuses
    // stored. The processes below can then all be held to the golden file for stored statuses,
    // whichever of them comes first.
    ASSERT_EQ(0, run(listArgs()).exitCode);
    const std::string golden = xrbtest::readFile(std::string(XRB_SOURCE_DIR) + "/tests/frontend/golden/node/node-list-stored.xml");
    xrbtest::ScratchDir out;
    for (int round = 0; round < 2; ++round) {
        std::string script;
        for (int i = 0; i < 5; ++i) {
            // Processes 0, 2 and 4 list; 1 and 3 sync, and 3 also renews the node's marker, which
            // makes the cache look outdated to the others while they run.
            std::vector<std::string> args = i % 2 ? syncArgs() : listArgs();
            if (i == 3)
                args.push_back("--update-modification-time");
            // These processes are started by a shell instead of run(), so the password is passed
            // on the command line through env and the fixture's env map has no part in it. A
            // process that exceeds 100 seconds is ended by timeout, which then exits with 124.
            std::string command = "timeout 100 env DUMP_STORAGE_PASSWD=secret " + ShellQuote(XRB_BINARY) + " " +
                                  ShellQuote(sessionArg() + std::to_string(i));
            for (const std::string& arg : args)
                command += " " + ShellQuote(arg);
            const std::string n = std::to_string(i);
            // Each command runs in a background subshell that writes its own exit code to a file.
            // That is needed because a plain "wait" returns 0 whatever the jobs returned, so the
            // result of std::system below says nothing about the individual processes.
            script += "(" + command + " >" + ShellQuote(out / ("out" + n)) + " 2>" + ShellQuote(out / ("err" + n)) +
                      "; echo $? >" + ShellQuote(out / ("rc" + n)) + ") &\n";
        }
        script += "wait\n";
        ASSERT_EQ(0, std::system(script.c_str()));
        for (int i = 0; i < 5; ++i) {
            const std::string n = std::to_string(i);
            EXPECT_EQ("0\n", xrbtest::readFile(out / ("rc" + n))) << diagnosis(out, i, round);
            // A sync must print nothing, a listing must equal the golden file. A listing that
            // caught a half-written cache would show up here as a difference.
            EXPECT_EQ(i % 2 ? std::string() : golden, xrbtest::readFile(out / ("out" + n))) << diagnosis(out, i, round);
        }
        expectLocalDumpsIntact();
    }
    // Settled: the cache is current and lists all five.
    expectRun(listArgs(), "node-list-stored.xml");
}

TEST_F(BackupNodeList, NamesLeavingTheDomainsDirectoryAreRefused)
{
    // The snapshot spans the whole dumps directory, so a cache directory filled for "..", or for
    // any of the other refused names, would be noticed wherever in the repository it ended up.
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());
    for (const std::string name : {"..", "../x", "."}) {
        std::vector<std::string> args = listArgs();
        args.back() = "--name=" + name;
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(1, r.exitCode) << name << ": " << r.out;
        // Position 0 means that the message opens the output, so nothing was listed before the
        // name was refused.
        EXPECT_EQ(0u, r.out.find("Repository error: Invalid object name")) << r.out;
    }
    EXPECT_EQ(before, xrbtest::regularFilesUnder(box.dumpsDir()));
}

// A node whose listings name "." and ".." like any directory.
TEST(BackupNodeListWindows, DotEntriesOfTheNodeAreNotMirrored)
{
    // Uses no fixture, since it needs the reverse of BackupNodeList's layout: the sample domain
    // lies on the node, and the local directory of that domain holds nothing but a note.
    xrbtest::Sandbox box;
    xrbtest::FtpServerOptions options;
    options.windowsList = true;
    xrbtest::FtpServer server(options);
    CopyTree(kSample, box.dumpsDir());
    CopyTree(kSample + "/" + kDomainDir, server.root() + "/" + kDomainDir);
    // The local copy of the domain is removed after the node has received its own, then replaced
    // by one unrelated file. Dump files found there afterwards must have come from the node, and
    // the note shows whether mirroring spares files it did not create.
    fs::remove_all(box.dumpsDir() + "/" + kDomainDir);
    Write(box.dumpsDir() + "/" + kDomainDir + "/local-note", "keep");
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());

    const std::string storage = "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    // The second sync meets the mirror the first one left, so removal of outdated entries is
    // exercised as well as the first copy.
    for (int round = 0; round < 2; ++round) {
        const xrbtest::RunResult r = runXrbRas({"--session-path=" + box.path("session"), "--sync-cache", storage,
                                                "--type=domain", "--name=example.com"},
                                               {{"DUMP_STORAGE_PASSWD", "secret"}});
        EXPECT_EQ(0, r.exitCode) << r.out;
    }
    const auto after = xrbtest::regularFilesUnder(box.dumpsDir());
    for (const auto& file : before)
        EXPECT_EQ(1u, after.count(file.first)) << file.first;
    EXPECT_EQ("keep", after.at(kDomainDir + "/local-note"));
    // cached_dumps names the mirrored dumps, one per line without ".xml". The check for ".." gives
    // a clearer failure message; the exact comparison after it also rules out a single "." as an
    // entry.
    const std::string mirrored = after.at(kDomainDir + "/.discovered/cached_dumps");
    EXPECT_EQ(std::string::npos, mirrored.find("..")) << mirrored;
    EXPECT_EQ("backup_example.com_info_2401021200\nbackup_example.com_info_2401021200_2401031200\n", mirrored);
    EXPECT_TRUE(after.count(kIncrement));
}

// ---- a dump's content and its index -------------------------------------------

namespace {

const std::string kShop = "domains/shop.test/shop.test_info_2402011200.xml";
// The directory is named after the descriptor without ".xml". It ends in a slash, so file names
// such as "props" or "object_index" are appended directly.
const std::string kShopMeta = "domains/shop.test/.discovered/shop.test_info_2402011200/";

// Supplies at least one object for most of the content types asked for, among them two mailboxes,
// a mailing list, a database, a certificate and a site. The content-file name has to match the
// archive WriteShopDump() creates, and the domain's guid the one it writes to props.
const char* const kShopDescriptor = R"(<?xml version="1.0" encoding="UTF-8"?>
<migration-dump dump-version="17.0.1" dump-original-version="17.0.1" content-included="true">
  <domain name="shop.test" guid="77777777-0000-0000-0000-000000000001">
    <properties><dns-zone/></properties>
    <mailsystem><mailusers><mailuser name="info"/><mailuser name="sales"/></mailusers></mailsystem>
    <maillists><maillist name="news"/></maillists>
    <databases>
      <database name="orders" type="mysql"><db-server><host>localhost</host><port>3306</port></db-server></database>
    </databases>
    <certificates><certificate name="shop-cert"/></certificates>
    <phosting>
      <content><cid type="apache-files"><content-file>shop.test_vhost_2402011200.tar</content-file></cid></content>
      <sites><site name="blog.shop.test"/></sites>
    </phosting>
  </domain>
</migration-dump>
)";

// The shop's dump with a web content archive, in dir.
void WriteShopDump(const std::string& dir)
{
    // The root may be the local dumps directory or an FTP server's root; both get the same layout,
    // which lets one set of golden files serve all storages.
    Write(dir + "/" + kShop, kShopDescriptor);
    Write(dir + "/" + kShopMeta + "props", "GUID_77777777-0000-0000-0000-000000000001\ndump_full\n");
    xrbtest::ScratchDir tree;
    tree.write("httpdocs/index.html", "<html/>");
    tree.write("httpdocs/img/logo.png", "png!");
    // Owner, group, mode, time and member order are fixed on the command line. The content listing
    // is compared with a golden file, and without these options it would vary with the user, the
    // umask and the moment of the run.
    const std::string command = "tar -cf '" + dir + "/domains/shop.test/shop.test_vhost_2402011200.tar' -C '" +
                                tree.path() + "' --owner=alice --group=staff --mode=u=rwX,go=rX "
                                              "--mtime='2024-01-02 03:04:00 UTC' --sort=name httpdocs";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// The order is that of the sections in the golden files, so reordering or adding a type changes
// the expected text of every round.
const char* const kContentTypes[] = {"mailbox", "maillist",     "database", "webcontent", "site",
                                     "dnszone", "certificate", "subscription", "customer", "reseller"};

} // namespace

// Lists every content type of one dump, addressed in four ways, and expects the same text from
// each. Afterwards the index is cleared and must be gone while the dump's other metadata stays.
TEST_F(NodeCommands, ContentListsOfADumpLocalAndOnFtp)
{
    xrbtest::FtpServer server;
    WriteShopDump(box.dumpsDir());
    WriteShopDump(server.root());
    const std::string ftp = "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    env["DUMP_STORAGE_PASSWD"] = "secret";

    // "dump" is the value passed to the command, "meta" the place on disk where the index should
    // appear. For FTP that is a directory below the server's root, which the test can inspect
    // without a connection.
    struct Storage {
        std::vector<std::string> options;
        std::string dump;
        std::string meta;
    } storages[] = {
        {{}, box.dumpsDir() + "/" + kShop, box.dumpsDir() + "/" + kShopMeta},
        {{"--dump-storage=" + ftp}, ftp + kShop, server.root() + "/" + kShopMeta},
        // Relative to the repository, as the other commands take a dump.
        {{}, kShop, box.dumpsDir() + "/" + kShopMeta},
        {{"--dump-storage=" + ftp}, kShop, server.root() + "/" + kShopMeta},
    };
    // The third entry addresses the same dump as the first, and the fourth the same as the second.
    // Clearing the index at the end of each pass is therefore what makes round 0 of the later
    // entries a first listing again; without it they would get the golden text for an existing
    // index.
    for (const Storage& storage : storages) {
        // Twice: built on the first listing, read from the index afterwards.
        for (int round = 0; round < 2; ++round) {
            // The output of all types is joined under headings with their exit codes, so one
            // golden file covers the whole round and a type that fails is recorded there too.
            std::string listed;
            for (const std::string type : kContentTypes) {
                std::vector<std::string> args = {"--get-dump-content-list", "--content-type=" + type,
                                                 "--dump-file-specification=" + storage.dump};
                args.insert(args.end(), storage.options.begin(), storage.options.end());
                const xrbtest::RunResult r = run(args);
                listed += "== " + type + " (exit " + std::to_string(r.exitCode) + ")\n" + r.out;
            }
            std::vector<std::string> browse = {"--get-dump-content-list", "--content-type=webcontent",
                                               "--dump-file-specification=" + storage.dump, "--web-content-dir=httpdocs"};
            browse.insert(browse.end(), storage.options.begin(), storage.options.end());
            const xrbtest::RunResult r = run(browse);
            listed += "== webcontent httpdocs (exit " + std::to_string(r.exitCode) + ")\n" + r.out;
            // The listing that builds the web content index shows its four
            // columns; later ones read the index.
            expectGolden(round == 0 ? "node/content-lists-first.txt" : "node/content-lists.txt", listed);
        }
        EXPECT_TRUE(fs::exists(storage.meta + "object_index")) << storage.meta;
        EXPECT_TRUE(fs::exists(storage.meta + "webcontent_index")) << storage.meta;

        std::vector<std::string> clear = {"--clear-dump-content-index", "--dump-file-specification=" + storage.dump};
        clear.insert(clear.end(), storage.options.begin(), storage.options.end());
        const xrbtest::RunResult cleared = run(clear);
        EXPECT_EQ(0, cleared.exitCode) << cleared.out;
        EXPECT_EQ("", cleared.out);
        EXPECT_FALSE(fs::exists(storage.meta + "object_index"));
        EXPECT_FALSE(fs::exists(storage.meta + "webcontent_index"));
        EXPECT_TRUE(fs::exists(storage.meta + "props"));
    }
}

// Pins down the order and wording of the checks. With both options absent, the missing dump file
// is reported first. A missing content type is treated as an empty one, hence the gap before the
// comma in the message, and the names are case-sensitive: "Mailbox" is refused.
TEST_F(NodeCommands, ContentListOptionRules)
{
    WriteShopDump(box.dumpsDir());
    const std::string shop = box.dumpsDir() + "/" + kShop;
    const std::string usage = "use 'mailbox', 'maillist', 'database', 'webcontent', 'site', 'dnszone', "
                              "'certificate', 'subscription', 'customer' or 'reseller'\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exitCode;
    } cases[] = {
        {{"--get-dump-content-list"}, "Missing option dump-file-specification\n", 1},
        {{"--get-dump-content-list", "--dump-file-specification=" + shop}, "Unsupported content type , " + usage, 1},
        {{"--get-dump-content-list", "--dump-file-specification=" + shop, "--content-type=Mailbox"},
         "Unsupported content type Mailbox, " + usage, 1},
        {{"--clear-dump-content-index"}, "Missing option dump-file-specification\n", 1},
    };
    for (const Case& c : cases) {
        const xrbtest::RunResult r = run(c.args);
        EXPECT_EQ(c.out, r.out) << c.args.back();
        EXPECT_EQ(c.exitCode, r.exitCode) << c.args.back();
    }
}

// ---- incremental base, disk usage, deletion, rotation, index extraction --------

namespace {

// The sample repository with the domain's dumps made by a panel recent
// enough to build increments on.
class DumpCommands : public NodeCommands {
protected:
    void SetUp() override
    {
        NodeCommands::SetUp();
        // Just the sandbox copies change. Tests that copy from kSample to a node get the old
        // version string there, while those that copy from box.dumpsDir() get the new one.
        for (const std::string& rel : {kFull, kIncrement}) {
            const std::string path = box.dumpsDir() + "/" + rel;
            Write(path, boost::replace_all_copy(xrbtest::readFile(path), "12.0.18", "17.0.1"));
        }
    }

    // Adds a full dump of the domain made at stamp, like the sample's.
    void addFullDump(const std::string& root, const std::string& stamp)
    {
        // Uses the sandbox's full dump as its template, whatever the target root, so it must be
        // called before a deletion or rotation removes that dump. The new dump gets its own
        // descriptor, content file and metadata directory, with every mention of the old stamp in
        // the descriptor replaced.
        const std::string dir = root + "/" + kDomainDir;
        Write(dir + "/backup_example.com_info_" + stamp + ".xml",
              boost::replace_all_copy(xrbtest::readFile(box.dumpsDir() + "/" + kFull), "2401021200", stamp));
        Write(dir + "/backup_example.com_vhost_" + stamp + ".tgz", "content " + stamp);
        CopyTree(box.dumpsDir() + "/" + kDomainDir + "/.discovered/backup_example.com_info_2401021200",
                 dir + "/.discovered/backup_example.com_info_" + stamp);
    }

    // The files of the domain's directory, relative to it, without stored
    // validation results.
    std::vector<std::string> domainFiles(const std::string& root)
    {
        // The names come out sorted by path, because the files are held in a map. Tests compare
        // the result with literal lists, which must follow the same order: entries under
        // .discovered first, then the descriptors, then the content files.
        std::vector<std::string> names;
        for (const auto& file : xrbtest::regularFilesUnder(root + "/" + kDomainDir))
            if (file.first.find("/status_") == std::string::npos)
                names.push_back(file.first);
        return names;
    }

    // The domain's files once a rotation down to two full dumps has run over
    // the sample and the dumps added at 2401051200 and 2401061200.
    static std::vector<std::string> keptByRotationToTwo()
    {
        // Three full dumps go in: 2401021200 with its increment 2401031200, 2401051200 and
        // 2401061200. Keeping two removes the oldest, and the increment goes with it, since it
        // cannot stand without its base. The list is in the order domainFiles() returns.
        return {".discovered/backup_example.com_info_2401051200/dumpresult_finished",
                ".discovered/backup_example.com_info_2401051200/props",
                ".discovered/backup_example.com_info_2401061200/dumpresult_finished",
                ".discovered/backup_example.com_info_2401061200/props",
                "backup_example.com_info_2401051200.xml",
                "backup_example.com_info_2401061200.xml",
                "backup_example.com_vhost_2401051200.tgz",
                "backup_example.com_vhost_2401061200.tgz"};
    }

    std::string ftpStorage(const xrbtest::FtpServer& server) const
    {
        return "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    }
};

} // namespace

TEST_F(DumpCommands, IncrementalBase)
{
    const std::vector<std::string> base = {"--get-incremental-base", "--dump-storage=" + box.dumpsDir(),
                                           "--dump-prefix=backup_example.com", "--type=domain",
                                           "--guid=" + kDomainGuid, "--name=example.com"};
    // Copies the common arguments on each call, so the variants do not pile up in base.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The newest dump is the increment, sound and with its full dump present.
    const xrbtest::RunResult found = run(with({"--storage-structured"}));
    EXPECT_EQ(0, found.exitCode);
    // The output has no line break at its end, and the path is relative to the storage. The base
    // stamp is that of the full dump, not of the increment, although the increment is the newest
    // dump.
    EXPECT_EQ("base-timestamp=2401021200\nlast-increment-path=" + kIncrement, found.out);
    expectRun(with({"--storage-structured", "--output-format=dump-info"}), "incremental-base.xml");

    // Packed dumps at the storage root: there are none.
    const std::string none = "base-timestamp=\nlast-increment-path=";
    // Without --storage-structured the search looks at the storage root and ignores the domain's
    // directory. Finding nothing is no error: both keys are printed with empty values, or nothing
    // at all in the dump-info format.
    EXPECT_EQ(none, run(base).out);
    EXPECT_EQ(none, run(with({"--output-format=xml"})).out);
    const xrbtest::RunResult noInfo = run(with({"--output-format=dump-info"}));
    EXPECT_EQ(0, noInfo.exitCode);
    EXPECT_EQ("", noInfo.out);

    // Without its full dump the increment cannot be built on, and the search
    // ends there.
    fs::remove(box.dumpsDir() + "/" + kFull);
    // Comes last because the full dump has been removed from the sandbox for it. The increment's
    // descriptor is still there, so an answer that named it would offer a base that cannot be
    // restored.
    const xrbtest::RunResult broken = run(with({"--storage-structured"}));
    EXPECT_EQ(0, broken.exitCode);
    EXPECT_EQ(none, broken.out);
}

TEST_F(DumpCommands, DomainDumpsDiskUsage)
{
    // A server dump with the label of the domain's full dump holds that dump.
    Write(box.dumpsDir() + "/backup_info_2401021200.xml", xrbtest::readFile(kSample + "/backup_info_2401011200.xml"));
    // The expected sizes build on each other: 2560 with the server dump and 512 without it, which
    // leaves 2048 as the server dump's share. An owner who does not match brings the result to 0.
    const std::vector<std::string> base = {"--get-domain-dumps-disc-usage", "--domain-guid=" + kDomainGuid};
    struct Case {
        std::vector<std::string> extra;
        std::string out;
    } cases[] = {
        {{}, "2560\n"},
        {{"--owner-guid=" + kOwnerGuid}, "2560\n"},
        {{"--owner-guid=00000000-0000-0000-0000-000000000001"}, "0\n"},
        {{"--skip-server-dumps"}, "512\n"},
        // The configured dumps directory, whatever the storage option says.
        {{"--dump-storage=ftp://tester@127.0.0.1:9/"}, "2560\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const xrbtest::RunResult r = run(args);
        EXPECT_EQ(0, r.exitCode) << (c.extra.empty() ? "" : c.extra[0]);
        EXPECT_EQ(c.out, r.out) << (c.extra.empty() ? "" : c.extra[0]);
    }
    // A domain without dumps is reported as 0 and not as an empty output.
    EXPECT_EQ("0\n", run({"--get-domain-dumps-disc-usage", "--domain-guid=77777777-0000-0000-0000-000000000009"}).out);
}

// Covers both directions of the dependency: deleting an increment leaves its full dump in place,
// and deleting a full dump takes the increment along. The extra dump of 2401051200 and the clients
// directory stand for what must not be touched.
TEST_F(DumpCommands, DeleteDumpTakesItsIncrementsLocallyAndOnFtp)
{
    addFullDump(box.dumpsDir(), "2401051200");
    const auto others = xrbtest::regularFilesUnder(box.dumpsDir() + "/clients");

    // An increment alone: the full dump stays.
    const xrbtest::RunResult increment = run({"--delete-dump", "--dump-specification=" + kIncrement});
    EXPECT_EQ(0, increment.exitCode) << increment.out;
    EXPECT_EQ("", increment.out);
    EXPECT_EQ(std::vector<std::string>({".discovered/backup_example.com_info_2401021200/dumpresult_finished",
                                        ".discovered/backup_example.com_info_2401021200/props",
                                        ".discovered/backup_example.com_info_2401051200/dumpresult_finished",
                                        ".discovered/backup_example.com_info_2401051200/props",
                                        "backup_example.com_info_2401021200.xml",
                                        "backup_example.com_info_2401051200.xml",
                                        "backup_example.com_vhost_2401021200.tgz",
                                        "backup_example.com_vhost_2401051200.tgz"}),
              domainFiles(box.dumpsDir()));

    // On a node: the full dump with its increment, and the domain's cache
    // marker is touched.
    xrbtest::FtpServer server;
    // Copied from the sample and not from the sandbox, where the increment has just been deleted;
    // the node needs the complete pair for the second half of the test.
    CopyTree(kSample + "/" + kDomainDir, server.root() + "/" + kDomainDir);
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const xrbtest::RunResult full =
        run({"--delete-dump", "--dump-storage=" + ftpStorage(server), "--dump-specification=" + kFull});
    EXPECT_EQ(0, full.exitCode) << full.out;
    // The marker is the single file left: descriptors, content and metadata of both dumps are
    // gone. It tells other caches of this node that the domain's dumps have changed.
    EXPECT_EQ(std::vector<std::string>({".discovered/modification_time"}), domainFiles(server.root()));
    EXPECT_EQ(others, xrbtest::regularFilesUnder(box.dumpsDir() + "/clients"));
}

// A node's account that may only read: the deletion is the server's
// refusal (an FTP failure, one line), and every file stays as it was.
TEST_F(DumpCommands, DeleteDumpOnAReadOnlyNodeIsTheServersRefusal)
{
    xrbtest::FtpServerOptions readOnly;
    readOnly.permissions = "elr";
    xrbtest::FtpServer server(readOnly);
    CopyTree(kSample + "/" + kDomainDir, server.root() + "/" + kDomainDir);
    const auto before = xrbtest::regularFilesUnder(server.root());
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const xrbtest::RunResult r =
        run({"--delete-dump", "--dump-storage=" + ftpStorage(server), "--dump-specification=" + kFull});
    EXPECT_EQ(126, r.exitCode) << r.out;
    // Counts line breaks, so the failure must be told in exactly one terminated line, however many
    // files the deletion would have covered.
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    // The comparison covers everything below the server's root, so a cache marker written despite
    // the refusal would fail it too.
    EXPECT_EQ(before, xrbtest::regularFilesUnder(server.root()));
}

TEST_F(DumpCommands, DeleteDumpNeverLeavesTheDumpsDirectory)
{
    // A sibling of the dumps directory, reachable from it through "..". It holds a descriptor with
    // a matching content file, so a deletion that followed the path would find a dump to remove.
    const std::string outside = fs::path(box.dumpsDir()).parent_path().string() + "/outside";
    Write(outside + "/x_info_2401011200.xml", "<dump/>");
    Write(outside + "/x_vhost_2401011200.tgz", "content");
    // Taken from the common parent, so it covers the dumps directory as well as the one beside it.
    // The exit codes are left unchecked below; what counts is that no file in either place
    // changes.
    const auto before = xrbtest::regularFilesUnder(fs::path(box.dumpsDir()).parent_path().string());
    for (const std::string spec : {"../outside/x_info_2401011200.xml", "..", "domains/.."})
        run({"--delete-dump", "--dump-specification=" + spec});
    EXPECT_EQ(before, xrbtest::regularFilesUnder(fs::path(box.dumpsDir()).parent_path().string()));
}

TEST_F(DumpCommands, RotationKeepsTheNewestFullDumps)
{
    xrbtest::FtpServer server;
    // The node is filled before the two later dumps are added, then each of them is added on both
    // sides. Rotation thus starts from the same four dumps locally and on the node.
    CopyTree(box.dumpsDir() + "/" + kDomainDir, server.root() + "/" + kDomainDir);
    for (const char* stamp : {"2401051200", "2401061200"}) {
        addFullDump(box.dumpsDir(), stamp);
        addFullDump(server.root(), stamp);
    }
    const std::vector<std::string> kept = keptByRotationToTwo();
    const std::vector<std::string> rotate = {"--rotate-dump",
                                             "--dump-specification=" + kDomainDir +
                                                 "/backup_example.com_info_2401061200.xml",
                                             "--dump-rotation=2", "--guid=" + kOwnerGuid, "--storage-structured"};
    const xrbtest::RunResult local = run(rotate);
    EXPECT_EQ(0, local.exitCode) << local.out;
    EXPECT_EQ("", local.out);
    EXPECT_EQ(kept, domainFiles(box.dumpsDir()));

    env["DUMP_STORAGE_PASSWD"] = "secret";
    std::vector<std::string> onNode = rotate;
    onNode.push_back("--dump-storage=" + ftpStorage(server));
    const xrbtest::RunResult node = run(onNode);
    EXPECT_EQ(0, node.exitCode) << node.out;
    // On a node the rotation also leaves the cache marker, which the local run must not do, as the
    // exact comparison above shows. The list is sorted again after the addition to match the order
    // of domainFiles().
    std::vector<std::string> keptAndMarked = kept;
    keptAndMarked.push_back(".discovered/modification_time");
    std::sort(keptAndMarked.begin(), keptAndMarked.end());
    EXPECT_EQ(keptAndMarked, domainFiles(server.root()));
}

// Starts four listings, an export and a rotation without waiting in between, so that they overlap.
// No particular interleaving is assumed: the checks hold whichever process comes first, and the
// listings may show the dumps from before, during or after the rotation.
TEST_F(DumpCommands, ListingsAndAnExportWhileARotationRuns)
{
    for (const char* stamp : {"2401051200", "2401061200"})
        addFullDump(box.dumpsDir(), stamp);
    const std::string newest = kDomainDir + "/backup_example.com_info_2401061200.xml";
    const std::vector<std::string> kept = keptByRotationToTwo();
    const std::string before = xrbtest::readFile(box.dumpsDir() + "/" + newest);
    xrbtest::ScratchDir exportDir;

    // Each process has a session of its own, as the panel starts them.
    auto start = [this](int i, std::vector<std::string> args) {
        args.insert(args.begin(), "--session-path=" + box.path("session-" + std::to_string(i)));
        // The arguments are copied into the task, while the fixture is shared, so env must not be
        // modified until all runs have ended. A future from std::async waits for its task when
        // destroyed, so even an early return from the test does not leave a process working in a
        // deleted sandbox.
        return std::async(std::launch::async, [args, this] { return xrbtest::runXrbRasWithin(120, args, env); });
    };
    std::vector<std::future<xrbtest::RunResult>> listings;
    for (int i = 0; i < 4; ++i)
        listings.push_back(start(i, {"--get-dump-list"}));
    std::future<xrbtest::RunResult> exported =
        start(10, {"--export-dump-as-file", "--dump-specification=" + newest,
                   "--dump-file-specification=" + exportDir.path() + "/"});
    std::future<xrbtest::RunResult> rotated =
        start(11, {"--rotate-dump", "--dump-specification=" + newest, "--dump-rotation=2", "--guid=" + kOwnerGuid,
                   "--storage-structured"});

    // The order of the get() calls is free, since all six processes are already under way.
    const xrbtest::RunResult rotation = rotated.get();
    EXPECT_EQ(0, rotation.exitCode) << rotation.out;
    const xrbtest::RunResult exporting = exported.get();
    EXPECT_EQ(0, exporting.exitCode) << exporting.out;
    for (std::future<xrbtest::RunResult>& listing : listings) {
        const xrbtest::RunResult r = listing.get();
        EXPECT_EQ(0, r.exitCode) << r.out;
        // A whole document, whichever dumps it caught.
        EXPECT_EQ(0u, r.out.find("<?xml")) << r.out;
        // The closing tag shows that the listing was written to its end and not cut off when a
        // dump vanished under it.
        EXPECT_NE(std::string::npos, r.out.find("</dump-list>")) << r.out;
    }
    // The rotation did what it does alone (the export adds the content
    // indexes of the dump it ships), and the exported dump is intact in the
    // repository and complete on the destination.
    std::vector<std::string> keptAndIndexed = kept;
    // The export writes these two index files into the metadata of the dump it ships, and that
    // dump is one of the two the rotation keeps. Sorting puts them between the existing entries as
    // domainFiles() lists them.
    keptAndIndexed.push_back(".discovered/backup_example.com_info_2401061200/object_index");
    keptAndIndexed.push_back(".discovered/backup_example.com_info_2401061200/webcontent_index");
    std::sort(keptAndIndexed.begin(), keptAndIndexed.end());
    EXPECT_EQ(keptAndIndexed, domainFiles(box.dumpsDir()));
    EXPECT_EQ(before, xrbtest::readFile(box.dumpsDir() + "/" + newest));
    const auto volumes = xrbtest::regularFilesUnder(exportDir.path());
    // No split size was given, so the export must be a single file; the archive's name is taken
    // from it below.
    ASSERT_EQ(1u, volumes.size()) << exporting.out;
    const std::string archive = exportDir.path() + "/" + volumes.begin()->first;
    // std::system returns just an exit status, so the member list goes to a file and is read back
    // from there.
    const std::string members = "tar -tf '" + archive + "' > '" + box.path("members.txt") + "'";
    ASSERT_EQ(0, std::system(members.c_str())) << exporting.out;
    const std::string listed = xrbtest::readFile(box.path("members.txt"));
    // Header and index must be the first two members, in this order.
    EXPECT_EQ(0u, listed.find("dump-header\ndump-index\n")) << listed;
    EXPECT_NE(std::string::npos, listed.find("backup_example.com_info_2401061200.xml")) << listed;
}

// Follows one exported dump through its life on an FTP storage: written in several volumes, its
// index extracted, then deleted. The steps build on each other, so the early checks are fatal.
TEST_F(DumpCommands, ExportedDumpGivesUpItsIndexAndIsDeletedWithItsVolumes)
{
    xrbtest::FtpServer server;
    const std::string storage = "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const xrbtest::RunResult exported =
        run({"--export-dump-as-file", "--dump-specification=" + kFull, "--dump-file-specification=" + storage,
             "--split-size=8192"});
    ASSERT_EQ(0, exported.exitCode) << exported.out;
    // The volumes are printed first volume first.
    const std::string first = exported.out.substr(0, exported.out.find('\n'));
    // Takes the file name after the last slash. Without a slash, rfind returns npos, and npos + 1
    // wraps to 0, which leaves the whole line.
    const std::string archive = first.substr(first.rfind('/') + 1);
    ASSERT_TRUE(fs::exists(server.root() + "/" + archive)) << exported.out;
    // Makes sure the small split size did produce more than one volume. With a single file the
    // deletion below would prove nothing about the others.
    ASSERT_LT(1u, xrbtest::regularFilesUnder(server.root()).size()) << exported.out;

    xrbtest::ScratchDir out;
    const xrbtest::RunResult r = run({"--extract-index", "--dump-storage=" + storage,
                                      "--dump-file-specification=" + archive, "--out-dir=" + out.path()});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("", r.out);
    std::string extracted;
    // File names and contents are joined in path order into one text, so a missing, extra or
    // renamed index file changes the comparison just as altered content does.
    for (const auto& file : xrbtest::regularFilesUnder(out.path()))
        extracted += "== " + file.first + "\n" + file.second;
    expectGolden("node/extracted-index.txt", extracted);

    const xrbtest::RunResult missing = run({"--extract-index", "--dump-storage=" + storage,
                                            "--dump-file-specification=gone_2401021200.tar",
                                            "--out-dir=" + out.path()});
    EXPECT_NE(0, missing.exitCode);
    EXPECT_NE("", missing.out);

    // Deleted with every volume; the storage keeps nothing of it.
    const std::vector<std::string> remove = {"--delete-exported-dump", "--dump-storage=" + storage,
                                             "--dump-file-specification=" + archive};
    // The command names the first volume alone, yet the storage must be empty afterwards. A second
    // deletion of the same name then has to fail with a message, so a dump that is already gone is
    // not passed off as deleted.
    const xrbtest::RunResult deleted = run(remove);
    EXPECT_EQ(0, deleted.exitCode) << deleted.out;
    EXPECT_EQ("", deleted.out);
    EXPECT_TRUE(xrbtest::regularFilesUnder(server.root()).empty());
    const xrbtest::RunResult again = run(remove);
    EXPECT_NE(0, again.exitCode);
    EXPECT_NE("", again.out);
}
