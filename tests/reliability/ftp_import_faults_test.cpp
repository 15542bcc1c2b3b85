// An import from FTP storage of a dump exported in volumes, with the server
// cutting the connection under it: the control connection at the command
// that fetches the first volume, the next one, the last one, and at points
// spread over the whole run (listing, header and index reads); the data
// connection part way into the first transfers.  Each run either imports
// the whole dump, byte for byte the source's, or fails clearly with a
// non-zero exit and leaves the repository exactly as it was.
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <set>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kDump[] = "domains/a.test/backup_info_2401011200.xml";

class FtpImportFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dump, exported in volumes by the binary itself (so signed with
        // this tree's key), then taken out of the repository.
        writeAt(box.dumpsDir(), kDump, DomainDescriptor("a.test", ""));
        writeAt(box.dumpsDir(), "domains/a.test/content/backup_vhost_2401011200.tgz",
                archivetest::randomBytes(40 * 1024, 11));
        writeAt(box.dumpsDir(), "domains/a.test/.discovered/backup_info_2401011200/props",
                "GUID_d-a\ndump_full\nobjectid_a.test\nowner_\nownertype_\nsize_40960");
        const RunResult exported = run({"--export-dump-as-file", std::string("--dump-specification=") + kDump,
                                        "--dump-file-specification=" + exchange.path() + "/", "--split-size=8192"});
        ASSERT_EQ(0, exported.exitCode) << exported.out;
        boost::split(volumes, boost::trim_copy(exported.out), boost::is_any_of("\n"));
        ASSERT_GE(volumes.size(), 4u) << exported.out;
        for (std::string& volume : volumes)
            volume = fs::path(volume).filename().string();
        fs::rename(box.dumpsDir() + "/domains/a.test", source.path() + "/a.test");
        // Another dump that must stay as it is.
        writeAt(box.dumpsDir(), "domains/b.test/backup_info_2312011200.xml",
                DomainDescriptor("b.test", "", "2312011200"));
        writeAt(box.dumpsDir(), "domains/b.test/content/backup_vhost_2312011200.tgz", "b content");
    }

    RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--session-path=" + box.path("session")};
        all.insert(all.end(), args.begin(), args.end());
        return runXrbRasWithin(120, all, {{"DUMP_STORAGE_PASSWD", "secret"}});
    }
    std::unique_ptr<FtpServer> startServer(const FtpServerOptions& options)
    {
        std::unique_ptr<FtpServer> server(new FtpServer(options));
        for (const std::string& volume : volumes)
            fs::copy_file(exchange.path() + "/" + volume, server->root() + "/" + volume);
        return server;
    }
    RunResult import(const FtpServer& server)
    {
        return run({"--import-file-as-dump",
                    "--dump-file-specification=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/" +
                        volumes[0]});
    }
    // The dump's files below dir, its metadata aside (each side records its
    // own statuses).
    static TreeListing DumpFiles(const std::string& dir)
    {
        TreeListing files = ListTree(dir);
        for (auto it = files.begin(); it != files.end();)
            it = it->first.compare(0, 11, ".discovered") == 0 ? files.erase(it) : std::next(it);
        return files;
    }
    // One run's outcome against the rules; the repository is put back to
    // `before` for the next run.
    void check(const FtpServer& server, const RunResult& r, const TreeListing& before, const std::string& what)
    {
        ASSERT_NE(kTimedOut, r.exitCode) << what;
        if (r.exitCode == 0) {
            EXPECT_EQ(std::string(kDump) + "\n", r.out) << what;
            EXPECT_EQ(DumpFiles(source.path() + "/a.test"), DumpFiles(box.dumpsDir() + "/domains/a.test")) << what;
            // Taken out again with its entry in the GUID index.
            fs::remove_all(box.dumpsDir() + "/domains/a.test");
            fs::remove_all(box.dumpsDir() + "/.discovered");
        } else {
            EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << what << r.out;
            EXPECT_EQ(std::string::npos, r.out.find(kDump)) << what << r.out;
        }
        EXPECT_EQ(before, ListTree(box.dumpsDir())) << what;
        for (const std::string& volume : volumes)
            EXPECT_EQ(readFile(exchange.path() + "/" + volume), readFile(server.root() + "/" + volume)) << what;
        outcomes.insert(std::to_string(r.exitCode));
    }

    Sandbox box;
    ScratchDir exchange;
    ScratchDir source;
    std::vector<std::string> volumes;
    std::set<std::string> outcomes;
};

} // namespace

TEST_F(FtpImportFaults, ControlConnectionCutAtEachPoint)
{
    const TreeListing before = ListTree(box.dumpsDir());
    std::vector<std::string> commands;
    {
        auto server = startServer(FtpServerOptions());
        const RunResult sound = import(*server);
        ASSERT_EQ(0, sound.exitCode) << sound.out;
        commands = server->commands();
        check(*server, sound, before, "sound run: ");
    }
    // The fetches of the first volume (the header and index are read from
    // it), of the second (a volume boundary) and of the last, and points
    // spread over the run.
    std::set<int64_t> points = {1, 3};
    std::set<std::string> fetched;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].compare(0, 5, "RETR ") != 0)
            continue;
        const std::string name = fs::path(commands[i].substr(5)).filename().string();
        if ((name == volumes[0] || name == volumes[1] || name == volumes.back()) && fetched.insert(name).second)
            points.insert(static_cast<int64_t>(i + 1));
    }
    ASSERT_EQ(3u, fetched.size()) << boost::join(commands, "\n");
    for (size_t i = 1; i <= 5; ++i)
        points.insert(static_cast<int64_t>(commands.size() * i / 6));

    for (int64_t point : points) {
        FtpServerOptions options;
        options.dropControlAt = {point};
        auto server = startServer(options);
        const RunResult r = import(*server);
        check(*server, r, before,
              "cut at command " + std::to_string(point) + " of " + std::to_string(commands.size()) + " (" +
                  commands[static_cast<size_t>(point - 1)] + "): exit " + std::to_string(r.exitCode) + "\n" + r.out);
    }
    std::cout << "[ outcome  ] import from FTP, control cuts at " << points.size() << " points, exit codes:";
    for (const std::string& code : outcomes)
        std::cout << " " << code;
    std::cout << std::endl;
}

TEST_F(FtpImportFaults, DataConnectionCutPartWay)
{
    const TreeListing before = ListTree(box.dumpsDir());
    // The first transfers, into the header, the index, near the end of a
    // whole volume.
    for (int64_t offset : {100, 1500, 8000}) {
        FtpServerOptions options;
        options.dropDownloadAt = {offset};
        auto server = startServer(options);
        const RunResult r = import(*server);
        check(*server, r, before, "data cut at byte " + std::to_string(offset) + ": exit " +
                                      std::to_string(r.exitCode) + "\n" + r.out);
    }
    // Half way into the first, the second and the last volume: the
    // connection reset, or the transfer ended as if complete (a server that
    // cuts a file short and says it is done); once, or at every fetch.
    for (const std::string& volume : {volumes[0], volumes[1], volumes.back()}) {
        for (bool reset : {true, false}) {
            for (int times : {1, 100}) {
                FtpServerOptions options;
                (reset ? options.cutReadName : options.shortReadName) = volume;
                (reset ? options.cutReads : options.shortReads) = times;
                auto server = startServer(options);
                const RunResult r = import(*server);
                check(*server, r, before,
                      std::string(reset ? "reset" : "short transfer") + " half way into " + volume + " (" +
                          std::to_string(times) + "x): exit " + std::to_string(r.exitCode) + "\n" + r.out);
            }
        }
    }
    std::cout << "[ outcome  ] import from FTP, data cuts, exit codes:";
    for (const std::string& code : outcomes)
        std::cout << " " << code;
    std::cout << std::endl;
}
