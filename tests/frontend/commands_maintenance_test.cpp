// The maintenance commands run by the built binary in a sandbox, on a local
// directory and on real FTP servers: option rules, exit codes, printed lines
// and what each leaves on the storage.
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/wait.h>

using xrbtest::runXrbRas;
namespace fs = boost::filesystem;

namespace {

// Handed over in the environment, not as an argument, to the runs that log in to an FTP server.
const std::map<std::string, std::string> kPassword = {{"DUMP_STORAGE_PASSWD", "secret"}};

// Ends in a slash so that a path inside the storage can be appended directly. The port differs
// from server to server and is asked of the running one.
std::string FtpStorage(const xrbtest::FtpServer& server)
{
    return "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
}


// Creates missing directories and replaces an existing file. The stream is a temporary, closed at
// the end of its statement, so the content is written out before any program started afterwards
// reads it.
void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A dump consists here of its descriptor and a props file in a .discovered directory of the same
// name. The tag goes into the descriptor, so a test can tell which side a copy came from.
void AddDump(const std::string& objectDir, const std::string& name, const std::string& tag)
{
    Write(objectDir + "/" + name + ".xml", "<dump tag='" + tag + "'/>");
    Write(objectDir + "/.discovered/" + name + "/props", "GUID_G1");
}

// Between single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The binary with variables of its own (the storage passwords, which the
// program's runners keep from their children), through the shell.
xrbtest::RunResult RunWithEnvironment(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env)
{
    // With exec the shell is replaced by env and then by the binary, so the status collected below
    // is the binary's own.
    std::string command = "exec env";
    for (const auto& variable : env)
        command += " " + ShellQuote(variable.first + "=" + variable.second);
    command += " " + ShellQuote(XRB_BINARY);
    for (const std::string& arg : args)
        command += " " + ShellQuote(arg);
    xrbtest::RunResult result;
    // The error stream is thrown away, so out holds only what the binary prints on its standard
    // output.
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    // Reads until the binary closes its output. Stopping earlier could leave it blocked on a full
    // pipe, or end it by a signal when the pipe closes.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    // A binary ended by a signal has no exit code and is reported as -1, which no regular exit can
    // give.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class MaintenanceRun : public ::testing::Test {
protected:
    std::string sessionArg() const { return "--session-path=" + box.path("session"); }
    xrbtest::RunResult run(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env = std::map<std::string, std::string>())
    {
        // Each run gets the sandbox's own session directory, which is also where the log is read
        // from later.
        args.insert(args.begin(), sessionArg());
        // Without variables the ordinary runner is enough; with them the command has to go through
        // the shell.
        return env.empty() ? runXrbRas(args) : RunWithEnvironment(args, env);
    }
    xrbtest::Sandbox box;
};

} // namespace

TEST_F(MaintenanceRun, OptionRulesAndExitCodes)
{
    // Several cases lack more than one option, so they also fix which is reported first:
    // extract-index asks for out-dir before dump-storage, and delete-exported-dump for the file
    // before the storage. A rotation has to be at least 1, so 0 and -3 are both turned down.
    // Messages are expected on standard output, with exit code 1.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exitCode;
    } cases[] = {
        {{"--delete-dump"}, "Missing option dump-specification\n", 1},
        {{"--delete-exported-dump"}, "Missing option dump-file-specification\n", 1},
        {{"--delete-exported-dump", "--dump-file-specification=a_1201011230.tar"}, "Missing option dump-storage\n", 1},
        {{"--rotate-dump", "--dump-specification=x_info_1201011230.xml"}, "Missing option dump-rotation\n", 1},
        {{"--rotate-dump", "--dump-specification=x_info_1201011230.xml", "--dump-rotation=0"},
         "'dump-rotation' has unexpected value '0'\n", 1},
        {{"--rotate-dump", "--dump-specification=x_info_1201011230.xml", "--dump-rotation=-3"},
         "'dump-rotation' has unexpected value '-3'\n", 1},
        {{"--check-repository"}, "Missing option dump-storage\n", 1},
        {{"--sync-cache"}, "Missing option dump-storage\n", 1},
        {{"--extract-index", "--dump-file-specification=a_1201011230.tar"}, "Missing option out-dir\n", 1},
        {{"--extract-index", "--dump-file-specification=a_1201011230.tar", "--out-dir=/tmp"},
         "Missing option dump-storage\n", 1},
        {{"--get-diff", "--listing-file=l", "--changes-file=c", "--index-file=i", "--dependencies-file=d"},
         "Missing option backup-file\n", 1},
        {{"--get-diff", "--listing-file=l", "--backup-file=b", "--changes-file=c", "--index-file=i"},
         "Missing option dependencies-file\n", 1},
        // The cache refuses a local storage and an unnamed object: nothing to do.
        {{"--sync-cache", "--dump-storage=" + box.dumpsDir(), "--type=domain", "--name=d1"}, "", 0},
    };
    // The arguments are put in the failure message because the cases share one loop.
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(c.out, r.out) << c.args[0];
        EXPECT_EQ(c.exitCode, r.exitCode) << c.args[0];
    }
}

TEST_F(MaintenanceRun, CheckRepositoryOnLocalAndFtpStorages)
{
    xrbtest::ScratchDir storage;
    // A file that was there before the check must survive it, and nothing may be added beside it.
    storage.write("keep", "k");
    auto local = run({"--check-repository", "--dump-storage=" + storage.path()});
    EXPECT_EQ(0, local.exitCode) << local.out;
    EXPECT_EQ("", local.out);
    EXPECT_EQ((std::map<std::string, std::string>{{"keep", "k"}}), xrbtest::regularFilesUnder(storage.path()));

    xrbtest::FtpServerOptions options;
    options.permissions = "elradfwMT"; // may not make directories
    xrbtest::FtpServer server(options);
    auto denied = run({"--check-repository", "--dump-storage=" + FtpStorage(server)}, kPassword);
    EXPECT_EQ(1, denied.exitCode);
    // Only the beginning is compared, because more text follows it in the message.
    EXPECT_EQ(0u, denied.out.find("Repository error: Check that you have permissions to create/delete folders in "
                                  "the repository. "))
        << denied.out;
    EXPECT_TRUE(xrbtest::regularFilesUnder(server.root()).empty());

    xrbtest::FtpServerOptions corrupting;
    // Login and permissions are in order on this server, so the check gets as far as reading its
    // file back and finds that the content differs.
    corrupting.corruptUploads = true;
    xrbtest::FtpServer altered(corrupting);
    auto mismatch = run({"--check-repository", "--dump-storage=" + FtpStorage(altered)}, kPassword);
    EXPECT_EQ(1, mismatch.exitCode);
    EXPECT_EQ("Repository error: retrieved file content doesn't match sent one\n", mismatch.out);
    // Stricter than looking for files: after the failure no directory may be left behind either.
    EXPECT_TRUE(fs::is_empty(altered.root()));
}

class SyncCacheRun : public MaintenanceRun {
protected:
    // Puts three dumps on the server and two others in the local directory, with no name in
    // common, so that each descriptor found later can be traced to its side. One of the remote
    // names carries two time stamps, the form an increment has. The archive beside the local dumps
    // stands for data that the sync has to leave alone.
    SyncCacheRun()
    {
        remoteDir = server.root() + "/domains/d1";
        localDir = box.dumpsDir() + "/domains/d1";
        for (const char* name : {"d1_info_1201011230", "d1_info_1201011230_1201021230", "d1_info_1202011230"})
            AddDump(remoteDir, name, "remote");
        AddDump(localDir, "d1_info_1101011230", "local");
        AddDump(localDir, "d1_info_1102011230", "local");
        Write(localDir + "/d1_1101011230.tar", std::string(4096, 'L'));
    }

    xrbtest::RunResult sync(const std::string& name, bool update = false)
    {
        // The password goes with each run, since the storage is always the fixture's FTP server.
        std::vector<std::string> args = {"--sync-cache", "--dump-storage=" + FtpStorage(server), "--type=domain",
                                         "--name=" + name};
        if (update)
            args.push_back("--update-modification-time");
        return run(args, kPassword);
    }

    xrbtest::FtpServer server;
    std::string remoteDir;
    std::string localDir;
};

TEST_F(SyncCacheRun, FillsTheCacheAndKeepsLocalDumps)
{
    // Taken before the first sync, as the record of what must be unchanged at the end.
    const auto local = xrbtest::regularFilesUnder(localDir);
    // The first run fills an empty cache, the second also updates the modification time, and the
    // third meets a cache that is already filled. None of them may print anything or fail.
    for (bool update : {false, true, false}) {
        auto r = sync("d1", update);
        EXPECT_EQ(0, r.exitCode) << r.out;
        EXPECT_EQ("", r.out);
    }
    const auto now = xrbtest::regularFilesUnder(localDir);
    for (const auto& file : local)
        EXPECT_EQ(file.second, now.at(file.first)) << file.first;
    for (const char* name : {"d1_info_1201011230", "d1_info_1201011230_1201021230", "d1_info_1202011230"})
        EXPECT_EQ("<dump tag='remote'/>", now.at(std::string(name) + ".xml"));
    // Both sides must hold the same time in this file. The server's root is a directory on this
    // machine, so it can be read without FTP.
    EXPECT_EQ(now.at(".discovered/modification_time"),
              xrbtest::readFile(remoteDir + "/.discovered/modification_time"));
}

TEST_F(SyncCacheRun, NamesLeavingTheDomainsDirectoryAreRefused)
{
    // Lies right in the dumps directory, one level above domains, where a name such as .. would
    // lead. The comparison at the end covers that whole directory, so a change outside domains
    // would be noticed too.
    Write(box.dumpsDir() + "/server_info_1201011230.xml", "<server/>");
    const auto before = xrbtest::regularFilesUnder(box.dumpsDir());
    // Apart from the two names that climb upwards, one with a leading dash and one with a
    // backslash are refused as well.
    for (const std::string name : {"..", "../x", "-x", "a\\b"}) {
        auto r = sync(name);
        EXPECT_EQ(1, r.exitCode) << name;
        EXPECT_EQ(0u, r.out.find("Repository error: Invalid object name")) << r.out;
    }
    EXPECT_EQ(before, xrbtest::regularFilesUnder(box.dumpsDir()));
}

// get-diff of an increment of client c1's web content whose previous index
// lies in the storage beside its descriptor.
class GetDiffCommand : public MaintenanceRun {
protected:
    GetDiffCommand()
    {
        // The storage holds one full dump of the client and the listing names one file, a. Tests
        // that need an earlier increment or a second file write them on top of this.
        storage.write("clients/c1/c1_info_1201011230.xml", "<dump/>");
        listing = out.write("listing", "a\tf\t10\t100\troot\troot\t0644\n");
    }

    std::vector<std::string> args(const std::string& backupFile, const std::string& dependencies)
    {
        // All five options that get-diff needs are given here. Only the backup file and the
        // dependencies file vary between the tests; the changes and the new index go to the out
        // directory.
        return {"--get-diff", "--listing-file=" + listing, "--backup-file=" + backupFile,
                "--changes-file=" + (out / "changes"), "--index-file=" + (out / "index.gz"),
                "--dependencies-file=" + dependencies};
    }

    xrbtest::ScratchDir storage;
    xrbtest::ScratchDir out;
    std::string listing;
};

TEST_F(GetDiffCommand, FullBackupWritesAnEmptyDependenciesFile)
{
    // The archive name has a single time stamp, which makes it a full backup: file a is listed as
    // changed, and there is no earlier dump to depend on.
    auto r = run(args(storage / "clients/c1/c1_web_1201061230.tgz", out / "deps"), kPassword);
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("a\n", xrbtest::readFile(out / "changes"));
    // The file has to be created even when it has nothing to list.
    EXPECT_TRUE(fs::exists(out / "deps"));
    EXPECT_EQ("", xrbtest::readFile(out / "deps"));
}

TEST_F(GetDiffCommand, IncrementListsItsDependenciesInOrder)
{
    // The previous increment's index holds 'a' from the full dump and 'b'
    // from the increment itself; both are unchanged.
    Write(storage / "clients/c1/c1_info_1201011230_1201031230.xml", "<dump/>");
    // The index lies in a .discovered directory named after the descriptor, so the name here has
    // to match the descriptor written above.
    const std::string index = storage / "clients/c1/.discovered/c1_info_1201011230_1201031230/cid_web";
    // Each line starts with the time stamp of the dump that holds the file and goes on exactly
    // like a line of the listing. Equal remainders mean that the file has not changed since.
    Write(index + ".txt", "1201011230\ta\tf\t10\t100\troot\troot\t0644\n"
                          "1201031230\tb\tf\t10\t100\troot\troot\t0644\n");
    // The index is compressed but carries no .gz ending, so the output is redirected to the wanted
    // name.
    ASSERT_EQ(0, std::system(("gzip -c '" + index + ".txt' > '" + index + "'").c_str()));
    Write(listing, "a\tf\t10\t100\troot\troot\t0644\nb\tf\t10\t100\troot\troot\t0644\n");

    // The two time stamps in the archive name mark an increment on the full dump 1201011230. The
    // earlier increment, 1201031230, lies before this one and supplies the index.
    auto r = run(args(storage / "clients/c1/c1_web_1201011230_1201051230.tgz", out / "deps"));
    EXPECT_EQ(0, r.exitCode) << r.out;
    // Both files match their index lines, so nothing has changed, and the result depends on the
    // two dumps that hold a and b, the older one first.
    EXPECT_EQ("", xrbtest::readFile(out / "changes"));
    EXPECT_EQ("1201011230\n1201031230\n", xrbtest::readFile(out / "deps"));
}

// A previous index that cannot be read (here: not gzip) makes a full index
// and a warning naming it, not a failed backup.
TEST_F(GetDiffCommand, UnreadablePreviousIndexMakesAFullIndex)
{
    Write(storage / "clients/c1/c1_info_1201011230_1201031230.xml", "<dump/>");
    const std::string index = "clients/c1/.discovered/c1_info_1201011230_1201031230/cid_web";
    // The line itself is a valid one and matches the listing. It is only the missing compression
    // that keeps it from being read, and so file a is listed as changed after all.
    Write(storage / index, "1201011230\ta\tf\t10\t100\troot\troot\t0644\n");

    auto r = run(args(storage / "clients/c1/c1_web_1201011230_1201051230.tgz", out / "deps"));
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("a\n", xrbtest::readFile(out / "changes"));
    EXPECT_EQ("", xrbtest::readFile(out / "deps"));
    // The new index must be a proper gzip file, as the next increment will have to read it.
    EXPECT_EQ(0, std::system(("gzip -t '" + (out / "index.gz") + "'").c_str()));
    // The warning goes to the session's log while the standard output stays empty. It names the
    // index by its path within the storage.
    const std::string log = xrbtest::readFile(box.path("session/migration.log"));
    EXPECT_NE(std::string::npos, log.find("Unable to read last backup index file '" + index + "'. Make full dump"))
        << log;
}

TEST_F(GetDiffCommand, UnwritableDependenciesFileIsAFailure)
{
    // The parent directory does not exist. The command has to report that on its output and must
    // not create the directory itself.
    auto r = run(args(storage / "clients/c1/c1_web_1201061230.tgz", out / "missing/deps"));
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE("", r.out);
    EXPECT_FALSE(fs::exists(out / "missing"));
}

TEST_F(GetDiffCommand, FtpBackupFileOpensTheFtpStorage)
{
    xrbtest::FtpServer server;
    Write(server.root() + "/clients/c1/c1_info_1201011230.xml", "<dump/>");
    // The storage is recognised from the backup file's address alone; no dump-storage option is
    // given.
    auto r = run(args(FtpStorage(server) + "clients/c1/c1_web_1201061230.tgz", out / "deps"), kPassword);
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("", xrbtest::readFile(out / "deps"));
    // An empty dependencies file would not by itself show that the server was reached, so the
    // login is looked for among the commands it received.
    bool loggedIn = false;
    for (const std::string& command : server.commands())
        loggedIn = loggedIn || command == "USER tester";
    EXPECT_TRUE(loggedIn);
}
