// Exports and copies of the built binary that write the name of an earlier
// archive on FTP storages as customers rent them: stopped while the server
// holds a request of the replacement, on a server without rename (an upload
// cut, a disk that fills), on an account that may write but not delete.
// Each ends with the earlier archive whole or the new one whole under the
// name, never with neither, and what such runs leave stays bounded.
#include "tests/repository-transport/operations/export_test_support.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/killed_run.h"
#include "tests/support/run_binary.h"
#include "tests/support/sample_dumps.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tmpfs.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const char kArchive[] = "backup_2401011200.tgz";
const char kSplit[] = "1048576";

// The volumes of the archive in dir, in volume order: the archive, then
// the archive followed by 1, 2, ...
std::vector<std::string> VolumesIn(const std::string& dir, const std::string& archive)
{
    std::vector<std::string> volumes;
    if (fs::exists(dir + "/" + archive))
        volumes.push_back(archive);
    for (int number = 1; fs::exists(dir + "/" + archive + std::to_string(number)); ++number)
        volumes.push_back(archive + std::to_string(number));
    return volumes;
}

// The hidden files of dir (part files, probes, deletion markers).
std::set<std::string> Hidden(const std::string& dir) { return xrbtest::namesIn(dir, "."); }

// The files of a listing of regularFilesUnder but the hidden ones.
std::map<std::string, std::string> NotHidden(std::map<std::string, std::string> files)
{
    for (auto it = files.begin(); it != files.end();)
        it = it->first[0] == '.' ? files.erase(it) : std::next(it);
    return files;
}

std::string Describe(const xrbtest::RunResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

class ReplacedExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Enough user data for a few volumes of kSplit bytes.
        xrbtest::copySampleDumps(box, 3 * 1024 * 1024);
    }

    std::vector<std::string> withSession(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return args;
    }

    xrbtest::RunResult run(const std::vector<std::string>& args) const
    {
        return xrbtest::runXrbRasWithin(120, withSession(args), {{"DUMP_STORAGE_PASSWD", "secret"},
                                                                 {"DUMP_STORAGE_PASSWD_DST", "secret"}});
    }

    static std::vector<std::string> exportArgs(const std::string& storage, const std::string& split = "")
    {
        std::vector<std::string> args{"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + storage + "/"};
        if (!split.empty())
            args.push_back("--split-size=" + split);
        return args;
    }

    static std::string url(const xrbtest::FtpServer& server)
    {
        return "ftp://tester@127.0.0.1:" + std::to_string(server.port());
    }

    // The archive's volumes in dir join into an archive whose signature
    // holds.
    void expectWholeArchive(const std::string& dir) const
    {
        const std::vector<std::string> volumes = VolumesIn(dir, kArchive);
        ASSERT_FALSE(volumes.empty()) << "no archive of the name is left";
        EXPECT_TRUE(xrbtest::VolumesVerified(box, dir, volumes)) << volumes.size() << " volumes";
    }

    // An earlier split archive of the name, made by an export into a local
    // directory and put in place in dir.
    void placeEarlierArchive(const std::string& dir) const
    {
        xrbtest::ScratchDir local;
        const xrbtest::RunResult made = run(exportArgs(local.path(), kSplit));
        ASSERT_EQ(0, made.exitCode) << Describe(made);
        const std::vector<std::string> volumes = VolumesIn(local.path(), kArchive);
        ASSERT_LT(2u, volumes.size());
        for (const std::string& volume : volumes)
            fs::copy_file(local / volume, dir + "/" + volume);
    }

    // Starts a split export into the server in a process group of its own
    // and waits until the server got its at-th command (counted from 1)
    // of the name; its process id, or -1 (the run reaped) when it ended
    // first.
    pid_t exportUntilSent(const xrbtest::FtpServer& server, const std::string& command, int at) const
    {
        setenv("DUMP_STORAGE_PASSWD", "secret", 1);
        const pid_t pid = xrbtest::SpawnXrbRas(withSession(exportArgs(url(server), kSplit)), true);
        unsetenv("DUMP_STORAGE_PASSWD");
        const auto sent = [&] {
            int seen = 0;
            for (const std::string& received : server.commands())
                seen += received.compare(0, command.size() + 1, command + " ") == 0;
            return seen >= at;
        };
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid > 0 && !sent() && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid > 0 && !sent()) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return pid;
    }

    xrbtest::Sandbox box;
};

} // namespace

// The earlier archive has several volumes; the new one is uploaded whole
// under its passing names, and the run is stopped while the server holds a
// request of the replacement: the deletion of the earlier first volume
// (which the server then carries out), of a later one, or a rename that
// places a new volume; or the server carries out the deletion of the
// earlier first volume and the connection drops before its reply.  The
// name ends with one whole signed archive, and nothing of the run is left
// beside it.
TEST_F(ReplacedExports, AStopWhileTheServerHoldsAReplacementsRequestLeavesOneWholeArchive)
{
    struct Row {
        const char* command;
        int at; // counted over the run: the probe's removal and rename come first
        int signal; // 0: none
    };
    // The earlier archive's volumes, as many as the new one's: the probe's
    // rename and the first trial rename come before the placing ones, the
    // new first volume's last.
    const int volumes = 4;
    for (const Row& row : {Row{"DELE", 2, SIGTERM}, Row{"DELE", 3, SIGINT}, Row{"RNTO", 4, SIGTERM},
                           Row{"RNTO", 2 + volumes, SIGINT}, Row{"DELE", 2, 0}}) {
        SCOPED_TRACE(std::string(row.command) + " " + std::to_string(row.at) + " signal " +
                     std::to_string(row.signal));
        xrbtest::FtpServerOptions options;
        options.lateCommand = row.command;
        options.lateAt = row.at;
        options.lateMs = row.signal ? 3000 : 200;
        options.lateUnanswered = row.signal == 0;
        xrbtest::FtpServer server(options);
        placeEarlierArchive(server.root());
        ASSERT_EQ(size_t(volumes), VolumesIn(server.root(), kArchive).size());
        const pid_t pid = exportUntilSent(server, row.command, row.at);
        ASSERT_LT(0, pid) << "the run never sent it";
        int status = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (row.signal)
            kill(pid, row.signal);
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // Each request held comes once the earlier first volume went: the
        // run ends its placement, and so ends as a finished run does.
        EXPECT_EQ(0, WEXITSTATUS(status));
        expectWholeArchive(server.root());
        EXPECT_EQ(std::set<std::string>(), Hidden(server.root()));
        const xrbtest::RunResult listed = run({"--get-ftp-dump-list", "--dump-storage=" + url(server) + "/"});
        EXPECT_EQ(0, listed.exitCode) << Describe(listed);
        EXPECT_NE(std::string::npos, listed.out.find(kArchive)) << listed.out;
    }
}

// Without rename the archive is written under its own name: an earlier
// archive of the name is never deleted for it (the export refuses first,
// the earlier archive stays byte for byte), and an upload cut for good
// leaves nothing under the name.
TEST_F(ReplacedExports, WithoutRenameTheEarlierArchiveStaysAndACutUploadLeavesNothing)
{
    {
        xrbtest::FtpServerOptions options;
        options.refuseRename = true;
        xrbtest::FtpServer server(options);
        placeEarlierArchive(server.root());
        const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(server.root());
        for (const std::string& split : {std::string(), std::string(kSplit)}) {
            const xrbtest::RunResult r = run(exportArgs(url(server), split));
            EXPECT_NE(0, r.exitCode) << Describe(r);
            EXPECT_NE(std::string::npos, r.out.find("does not let files be renamed")) << Describe(r);
            EXPECT_EQ(std::string::npos, r.out.find(".part.")) << Describe(r);
            EXPECT_TRUE(before == xrbtest::regularFilesUnder(server.root()));
        }
    }
    {
        // The upload is cut, and the server takes no resumption of it.
        xrbtest::FtpServerOptions options;
        options.refuseRename = true;
        options.refuseAppe = true;
        options.dropUploadAt = {65536};
        xrbtest::FtpServer server(options);
        const xrbtest::RunResult r = run(exportArgs(url(server)));
        EXPECT_NE(0, r.exitCode) << Describe(r);
        EXPECT_EQ(std::vector<std::string>(), VolumesIn(server.root(), kArchive)) << Describe(r);
        EXPECT_EQ(std::set<std::string>(), Hidden(server.root()));
    }
}

// Without rename, on a server whose disk fills during the upload: nothing
// is left under the name that a listing or an import could take for a dump.
TEST_F(ReplacedExports, WithoutRenameAFullDiskLeavesNothingUnderTheName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // (A server that takes no resumption: the run does not try the full
    // disk again.)
    xrbtest::FtpServerOptions options;
    options.refuseRename = true;
    options.refuseAppe = true;
    xrbtest::FtpServer server(options);
    xrbtest::Tmpfs disk(server.root(), "1m");
    ASSERT_TRUE(disk.mounted());
    disk.fillLeaving(256 * 1024);
    const xrbtest::RunResult r = run(exportArgs(url(server)));
    EXPECT_NE(0, r.exitCode) << Describe(r);
    EXPECT_EQ(std::vector<std::string>(), VolumesIn(server.root(), kArchive)) << Describe(r);
    EXPECT_EQ(std::set<std::string>(), Hidden(server.root()));
    const xrbtest::RunResult info =
        run({"--get-ftp-dump-info", "--dump-storage=" + url(server) + "/", std::string("--dump-file-specification=") + kArchive});
    EXPECT_NE(0, info.exitCode) << Describe(info);
}

// An account that may write and rename but not delete, through exports,
// copies, a deletion and rotations, each run more than once: a single
// volume replaces a single one (a rename onto it); a split archive over the
// name is refused before any of it is uploaded, the earlier archive kept;
// the refused deletion fails with the file's name, and later rotations with
// nothing to rotate succeed; the files the account cannot remove stay one
// probe and one marker, however many runs.
TEST_F(ReplacedExports, AnAccountThatMayNotDeleteKeepsWorkingAndLeavesABoundedRest)
{
    xrbtest::FtpServerOptions options;
    options.permissions = "elrafmwMT";
    xrbtest::FtpServer server(options);
    xrbtest::ScratchDir local;
    const xrbtest::RunResult made = run(exportArgs(local.path()));
    ASSERT_EQ(0, made.exitCode) << Describe(made);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const xrbtest::RunResult exported = run(exportArgs(url(server)));
        EXPECT_EQ(0, exported.exitCode) << Describe(exported);
        expectWholeArchive(server.root());
        EXPECT_GE(1u, Hidden(server.root()).size());

        const xrbtest::RunResult copied = run({"--export-file-as-file", "--file-from=" + local / kArchive,
                                               "--file-to=" + url(server) + "/copy.tgz"});
        EXPECT_EQ(0, copied.exitCode) << Describe(copied);
        EXPECT_EQ(xrbtest::readFile(local / kArchive), xrbtest::readFile(server.root() + "/copy.tgz"));
        EXPECT_GE(1u, Hidden(server.root()).size());
    }

    // A split archive over the single one, then a single one over a split
    // one: each would need the earlier volumes removed.
    for (const bool splitOverWhole : {true, false}) {
        SCOPED_TRACE(splitOverWhole ? "split over whole" : "whole over split");
        if (!splitOverWhole) {
            fs::remove(server.root() + "/" + kArchive);
            placeEarlierArchive(server.root());
        }
        const std::map<std::string, std::string> earlier = xrbtest::regularFilesUnder(server.root());
        const int64_t received = server.bytesReceived();
        const xrbtest::RunResult refused = run(exportArgs(url(server), splitOverWhole ? kSplit : ""));
        EXPECT_NE(0, refused.exitCode) << Describe(refused);
        EXPECT_NE(std::string::npos, refused.out.find("refuses to delete")) << Describe(refused);
        EXPECT_EQ(std::string::npos, refused.out.find(".part.")) << Describe(refused);
        EXPECT_GT(4096, server.bytesReceived() - received) << "the archive was uploaded";
        EXPECT_TRUE(NotHidden(earlier) == NotHidden(xrbtest::regularFilesUnder(server.root())));
        EXPECT_GE(1u, Hidden(server.root()).size());
    }

    const std::string storage = "--dump-storage=" + url(server) + "/";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const xrbtest::RunResult deleted =
            run({"--delete-exported-dump", storage, std::string("--dump-file-specification=") + kArchive});
        EXPECT_EQ(126, deleted.exitCode) << Describe(deleted);
        EXPECT_NE(std::string::npos, deleted.out.find("unable to delete file " + std::string(kArchive)))
            << Describe(deleted);
        for (int rotation = 0; rotation < 2; ++rotation) {
            const xrbtest::RunResult rotated =
                run({"--rotate-dump", storage, std::string("--dump-specification=") + kArchive, "--dump-rotation=3",
                     "--guid=00000000-0000-0000-0000-000000000001"});
            EXPECT_EQ(0, rotated.exitCode) << Describe(rotated);
        }
        expectWholeArchive(server.root());
        EXPECT_GE(2u, Hidden(server.root()).size());
    }
}

// A failed upload is told by the name the user gave (the copy's
// destination file; an export says it in its fixed words), never by the
// run's passing or temporary names.
TEST_F(ReplacedExports, AFailedUploadNamesTheDestination)
{
    xrbtest::FtpServerOptions options;
    options.refuseStor = true;
    xrbtest::FtpServer server(options);
    xrbtest::ScratchDir local;
    const xrbtest::RunResult made = run(exportArgs(local.path()));
    ASSERT_EQ(0, made.exitCode) << Describe(made);
    struct Row {
        std::vector<std::string> args;
        std::string named;
    };
    for (const Row& row : {Row{exportArgs(url(server)), "Unable to save data to an archive"},
                           Row{{"--export-file-as-file", "--file-from=" + local / kArchive,
                                "--file-to=" + url(server) + "/copy.tgz"},
                               "copy.tgz"}}) {
        SCOPED_TRACE(row.args[0]);
        const xrbtest::RunResult r = run(row.args);
        EXPECT_NE(0, r.exitCode) << Describe(r);
        EXPECT_NE(std::string::npos, r.out.find(row.named)) << Describe(r);
        EXPECT_EQ(std::string::npos, r.out.find(".part.")) << Describe(r);
        EXPECT_EQ(std::string::npos, r.out.find("repo_transport_tmp_")) << Describe(r);
    }
}

// An export killed (no clean-up at all) once the server carries out the
// deletion of the earlier first volume, or the rename that places the
// second-last new volume, leaves the new archive whole only under its
// passing names and the names of the volumes it placed, beside its marker
// (and the earlier later volumes): the next command in the directory (a
// deletion of another dump) places it under the name instead of removing
// it as a stopped run's rest.
TEST_F(ReplacedExports, AKilledReplacementIsPlacedByTheNextCommandInItsDirectory)
{
    for (const std::pair<const char*, int>& held : {std::make_pair("DELE", 2), std::make_pair("RNTO", 4)}) {
        SCOPED_TRACE(std::string(held.first) + " " + std::to_string(held.second));
        xrbtest::FtpServerOptions options;
        options.lateCommand = held.first;
        options.lateAt = held.second; // after the probe's removal and rename
        options.lateMs = 1500;
        xrbtest::FtpServer server(options);
        placeEarlierArchive(server.root());
        const std::string other = "backup_other_2401011200.tgz";
        xrbtest::writeMaking(server.root() + "/" + other, "another dump of the storage");
        const pid_t pid = exportUntilSent(server, held.first, held.second);
        ASSERT_LT(0, pid) << "the run never sent it";
        int status = 0;
        kill(-pid, SIGKILL);
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // The server carries the request out once it is done waiting (the
        // held deletion takes the earlier first volume; a held rename comes
        // after it went), then lets the killed run go.
        ASSERT_TRUE(server.awaitClientsGone(std::chrono::seconds(60)));
        ASSERT_FALSE(fs::exists(server.root() + "/" + kArchive));
        ASSERT_FALSE(Hidden(server.root()).empty());

        const xrbtest::RunResult deleted =
            run({"--delete-exported-dump", "--dump-storage=" + url(server) + "/", "--dump-file-specification=" + other});
        EXPECT_EQ(0, deleted.exitCode) << Describe(deleted);
        expectWholeArchive(server.root());
        EXPECT_EQ(std::set<std::string>(), Hidden(server.root()));
        EXPECT_FALSE(fs::exists(server.root() + "/" + other));
    }
}

// What a local copy or export killed while it replaced an earlier archive
// leaves, its marker and its whole archive under the passing name about to
// take the archive's name, beside the earlier later volumes: the next copy
// into the directory places it and removes the earlier volumes and the
// marker.
TEST_F(ReplacedExports, WhatAKilledLocalReplacementLeftIsPlacedByTheNextCopy)
{
    xrbtest::ScratchDir local;
    const xrbtest::RunResult made = run(exportArgs(local.path()));
    ASSERT_EQ(0, made.exitCode) << Describe(made);
    const std::string archive = xrbtest::readFile(local / kArchive);
    const std::string gone = xrbtest::goneProcessMark();
    ASSERT_FALSE(gone.empty());
    xrbtest::ScratchDir target;
    const std::string name = kArchive;
    xrbtest::writeMaking(target / (name + "1"), "an earlier volume");
    xrbtest::writeMaking(target / (name + "2"), "an earlier volume");
    xrbtest::writeMaking(target / ("." + name + ".deleting." + gone), "volumes");
    xrbtest::writeMaking(target / ("." + name + ".part." + gone + "-r"), archive);

    const xrbtest::RunResult copied =
        run({"--export-file-as-file", "--file-from=" + local / kArchive, "--file-to=" + target / "copy.tgz"});
    EXPECT_EQ(0, copied.exitCode) << Describe(copied);
    EXPECT_EQ((std::set<std::string>{kArchive, "copy.tgz"}), xrbtest::namesIn(target.path()));
    EXPECT_TRUE(archive == xrbtest::readFile(target / kArchive));
    EXPECT_TRUE(archive == xrbtest::readFile(target / "copy.tgz"));
}
