// Storage servers whose directories cannot be entered or mislead: every CWD
// refused, a directory the account may not enter, a PWD reply that names no
// path, links listed as the directories they lead to, a packed dump whose
// header never comes whole.  Deletions and rotations report the storage's
// failure with its exit code, never success and never "not found", and
// change nothing; a removal never goes through a link.
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const char kPassword[] = "pw-5d81e0";
const char kArchive[] = "packed/backup_example.com_2401021200.tar";
const char kFull[] = "domains/example.com/backup_example.com_info_2401021200.xml";
const char kIncrement[] = "domains/example.com/backup_example.com_info_2401021200_2401031200.xml";
const char kGuid[] = "66666666-7777-8888-9999-000000000000";

void WriteFile(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string Describe(const xrbtest::RunResult& r) { return "exit " + std::to_string(r.exitCode) + "\n" + r.out; }

class HostileDirectories : public ::testing::Test {
protected:
    // A server with the sample dumps and one of them packed.
    std::unique_ptr<xrbtest::FtpServer> Start(xrbtest::FtpServerOptions options)
    {
        options.password = kPassword;
        std::unique_ptr<xrbtest::FtpServer> server(new xrbtest::FtpServer(options));
        const std::string root = server->root();
        EXPECT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + root + "/'").c_str()));
        fs::create_directories(root + "/packed");
        const std::string pack = "tar --format=gnu -cf '" + root + "/" + kArchive + "' -C '" + kSample + "' " + kFull;
        EXPECT_EQ(0, std::system(pack.c_str()));
        return server;
    }

    xrbtest::RunResult Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return xrbtest::runXrbRasWithin(90, args, {{"DUMP_STORAGE_PASSWD", kPassword}});
    }

    static std::string Storage(const xrbtest::FtpServer& server)
    {
        return "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    }

    xrbtest::Sandbox box;
};

} // namespace

// Whatever the server refuses, each command fails with the exit code of a
// transport failure (121 to 126) and leaves every file as it was.
TEST_F(HostileDirectories, ARefusedDirectoryFailsEveryDeletionAndRotation)
{
    struct Server {
        const char* name;
        xrbtest::FtpServerOptions options;
    };
    std::vector<Server> servers(4);
    servers[0].name = "every CWD refused";
    servers[0].options.refuseCwd = true;
    servers[1].name = "PWD names no path";
    servers[1].options.garbagePwd = true;
    servers[1].options.refuseCwd = true;
    servers[2].name = "dump directory denied";
    servers[2].options.deniedDirs = {"domains/example.com"};
    servers[3].name = "packed directory denied";
    servers[3].options.deniedDirs = {"packed"};
    for (const Server& s : servers) {
        auto server = Start(s.options);
        const std::vector<std::vector<std::string>> commands = {
            {"--delete-dump", std::string("--dump-specification=") + kFull},
            {"--delete-dump", std::string("--dump-specification=") + kIncrement},
            {"--delete-exported-dump", std::string("--dump-file-specification=") + kArchive},
            {"--rotate-dump", std::string("--dump-specification=") + kIncrement, "--dump-rotation=1",
             std::string("--guid=") + kGuid, "--storage-structured"},
            {"--rotate-dump", std::string("--dump-specification=") + kArchive, "--dump-rotation=1",
             std::string("--guid=") + kGuid},
        };
        const bool packedDenied = s.options.deniedDirs == std::vector<std::string>{"packed"};
        for (std::vector<std::string> args : commands) {
            const bool packed = args[1].find(kArchive) != std::string::npos;
            if (!s.options.deniedDirs.empty() && packed != packedDenied)
                continue;
            const std::string where = std::string(s.name) + ": " + args[0] + " " + args[1];
            const auto before = xrbtest::regularFilesUnder(server->root());
            args.push_back(Storage(*server));
            const auto r = Run(args);
            EXPECT_GE(r.exitCode, orlax::ExitAccessDenied) << where << ": " << Describe(r);
            EXPECT_LE(r.exitCode, orlax::ExitOtherFtpError) << where << ": " << Describe(r);
            EXPECT_EQ(std::string::npos, r.out.find("not exists")) << where << ": " << r.out;
            EXPECT_EQ(before, xrbtest::regularFilesUnder(server->root())) << where;
        }
    }
}

// A link the server lists as a directory, in a dump's metadata directory:
// the dump goes, and nothing of where the link leads.
TEST_F(HostileDirectories, ARemovalDoesNotGoThroughALinkListedAsADirectory)
{
    xrbtest::FtpServerOptions options;
    options.linksAsDirs = true;
    auto server = Start(options);
    const std::string root = server->root();
    WriteFile(root + "/elsewhere/precious", "theirs");
    WriteFile(root + "/elsewhere/deeper/more", "theirs too");
    fs::create_directory_symlink("../../../../elsewhere",
                                 root + "/domains/example.com/.discovered/backup_example.com_info_2401021200/cache");
    const auto r = Run({"--delete-dump", std::string("--dump-specification=") + kFull, Storage(*server)});
    EXPECT_EQ(0, r.exitCode) << Describe(r);
    EXPECT_FALSE(fs::exists(root + "/" + kFull));
    EXPECT_FALSE(fs::exists(root + "/domains/example.com/backup_example.com_vhost_2401021200.tgz"));
    EXPECT_EQ("theirs", xrbtest::readFile(root + "/elsewhere/precious"));
    EXPECT_EQ("theirs too", xrbtest::readFile(root + "/elsewhere/deeper/more"));
}

namespace {

// Two more full dumps of example.com beside the sample's chain, made from its
// full dump with the stamp replaced everywhere.
void AddFullDumps(const std::string& root, const std::vector<std::string>& stamps)
{
    const std::string dir = root + "/domains/example.com/";
    const std::string old = "2401021200";
    for (const std::string& stamp : stamps) {
        std::string text = xrbtest::readFile(dir + "backup_example.com_info_" + old + ".xml");
        for (size_t at; (at = text.find(old)) != std::string::npos;)
            text.replace(at, old.size(), stamp);
        WriteFile(dir + "backup_example.com_info_" + stamp + ".xml", text);
        WriteFile(dir + "backup_example.com_vhost_" + stamp + ".tgz",
                  xrbtest::readFile(dir + "backup_example.com_vhost_" + old + ".tgz"));
        const std::string metadata = dir + ".discovered/backup_example.com_info_";
        for (const char* item : {"props", "dumpresult_finished"})
            WriteFile(metadata + stamp + "/" + item, xrbtest::readFile(metadata + old + "/" + item));
    }
}

} // namespace

// A rotation that cannot read a directory or a dump it would count fails
// with the storage's exit code and deletes nothing: counting fewer dumps
// would delete fewer (or other) dumps than asked, and report success.
TEST_F(HostileDirectories, ARotationThatCannotReadWhatItCountsFailsAndDeletesNothing)
{
    const std::string newest = "domains/example.com/backup_example.com_info_2401051200.xml";
    const struct {
        const char* name;
        std::vector<std::string> denied;
    } rows[] = {
        {"nothing refused", {}},
        {"the newest dump's metadata directory denied",
         {"domains/example.com/.discovered/backup_example.com_info_2401051200"}},
        {"a client directory denied", {"clients/john"}},
        {"the GUID index denied", {".discovered"}},
    };
    for (const auto& row : rows) {
        xrbtest::FtpServerOptions options;
        options.deniedDirs = row.denied;
        auto server = Start(options);
        const std::string root = server->root();
        AddFullDumps(root, {"2401041200", "2401051200"});
        const auto before = xrbtest::regularFilesUnder(root);
        const std::string where = row.name;
        const auto r = Run({"--rotate-dump", std::string("--dump-specification=") + newest, "--dump-rotation=2",
                            "--storage-structured", std::string("--guid=") + kGuid, Storage(*server)});
        const auto after = xrbtest::regularFilesUnder(root);
        if (row.denied.empty()) {
            // What the rotation takes when it can read everything: the
            // oldest full dump with its increment.
            EXPECT_EQ(0, r.exitCode) << where << ": " << Describe(r);
            EXPECT_EQ(0u, after.count(kFull)) << where;
            EXPECT_EQ(0u, after.count(kIncrement)) << where;
            continue;
        }
        EXPECT_GE(r.exitCode, 121) << where << ": " << Describe(r);
        EXPECT_LE(r.exitCode, 126) << where << ": " << Describe(r);
        // Statuses the checks stored may be added; nothing goes or changes.
        for (const auto& file : before) {
            const auto found = after.find(file.first);
            EXPECT_TRUE(found != after.end() && found->second == file.second) << where << ": " << file.first;
        }
    }
}

// A packed rotation or deletion that cannot download a dump's header fails
// with the storage's exit code and deletes nothing: taken for a dump without
// a header, the dump would not be counted, and its deletion would not know
// whether its increments go with it.
TEST_F(HostileDirectories, APackedRotationThatCannotReadAHeaderFailsAndDeletesNothing)
{
    const std::vector<std::string> stamps = {"2401011200", "2401021200", "2401031200"};
    xrbtest::ScratchDir work;
    const std::string packed = work / "packed";
    fs::create_directories(packed);
    for (const std::string& stamp : stamps) {
        xrbtest::DumpFiles files = xrbtest::ServerDump();
        files[0].second =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header>\n"
            " <dump-info name=\"backup_info_" + stamp + ".xml\" fullname=\"backup_info_" + stamp + ".xml\""
            " isFull=\"true\" creation-date=\"" + stamp + "\" description=\"server\" size=\"4096\""
            " guid=\"00000000-0000-0000-0000-000000000001\" owner-guid=\"00000000-0000-0000-0000-000000000001\""
            " owner-type=\"admin\" full-dump-full-name=\"backup_info_" + stamp + ".xml\" full-dump-ts=\"" +
            stamp + "\" is-increment=\"false\" object-name=\"admin\">\n  <dump-status status=\"OK\"/>\n"
            " </dump-info>\n</dump-header>\n";
        // Volumes of 1 KiB: the header runs past the first half of the first.
        xrbtest::PackDump(work, packed + "/backup_" + stamp + ".tar", files, false, 1024);
    }
    const std::string oldest = "backup_" + stamps[0] + ".tar";
    const std::string rotate[] = {"--rotate-dump", "--dump-specification=packed/backup_" + stamps[2] + ".tar",
                                  "--dump-rotation=2", std::string("--guid=") + kGuid};
    const std::string remove[] = {"--delete-exported-dump", "--dump-file-specification=packed/" + oldest};
    const struct {
        const char* name;
        bool cut;
        bool shortened;
    } rows[] = {
        {"the header comes whole", false, false},
        {"its download is cut", true, false},
        {"its download ends short", false, true},
    };
    for (const auto& row : rows) {
        for (const auto& command : {std::vector<std::string>(std::begin(rotate), std::end(rotate)),
                                    std::vector<std::string>(std::begin(remove), std::end(remove))}) {
            const std::string where = std::string(row.name) + ": " + command[0];
            xrbtest::FtpServerOptions options;
            if (row.cut) {
                options.cutReadName = oldest;
                options.cutReads = 1000;
            }
            if (row.shortened) {
                options.shortReadName = oldest;
                options.shortReads = 1000;
            }
            options.password = kPassword;
            xrbtest::FtpServer server(options);
            ASSERT_EQ(0, std::system(("cp -R '" + packed + "' '" + server.root() + "/'").c_str()));
            const auto before = xrbtest::regularFilesUnder(server.root());
            std::vector<std::string> args = command;
            args.push_back(Storage(server));
            const auto r = Run(args);
            const auto after = xrbtest::regularFilesUnder(server.root());
            if (!row.cut && !row.shortened) {
                EXPECT_EQ(0, r.exitCode) << where << ": " << Describe(r);
                EXPECT_EQ(0u, after.count("packed/" + oldest)) << where;
                continue;
            }
            EXPECT_GE(r.exitCode, orlax::ExitAccessDenied) << where << ": " << Describe(r);
            EXPECT_LE(r.exitCode, orlax::ExitOtherFtpError) << where << ": " << Describe(r);
            EXPECT_EQ(before, after) << where;
        }
    }
}
