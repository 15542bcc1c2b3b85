// --export-dump-as-file of the built binary, end to end: the sample server
// dump of the sandbox's dumps directory exported to a local directory (one
// that is missing too) and to an FTP server, the volume names as the command
// prints them, the exit code, and the archive the volumes make; the
// signature check of --get-ftp-dump-info over every volume; exports killed
// at any moment.
#include "commons/exec_cmd.h"
#include "repository-transport/operations/part_files.h"
#include "tests/repository-transport/operations/export_test_support.h"
#include "tests/support/ended_child.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

using xrbtest::runXrbRas;
namespace fs = boost::filesystem;

namespace {

void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";

class ExportCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(box.dumpsDir());
        const std::string command = "cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return runXrbRas(args, env);
    }

    // The printed volume names, each checked to lie under root; the volumes
    // joined, in the printed order.
    static std::string joinPrinted(const std::string& root, const std::string& out, size_t* count)
    {
        std::string joined;
        *count = 0;
        std::string::size_type start = 0;
        for (std::string::size_type end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string name = out.substr(start, end - start);
            EXPECT_EQ('/', name[0]) << name;
            joined += xrbtest::readFile(root + name);
            ++*count;
        }
        return joined;
    }

    // The archive the volumes make holds the header, the index and the
    // dump's files, and its signature verifies.
    void expectPackedDump(const std::string& joined)
    {
        const xrbtest::SignedArchive archive = xrbtest::SplitSigned(joined);
        EXPECT_TRUE(xrbtest::VerifiedByOpenssl(box, archive));
        const std::vector<std::string> members = xrbtest::TarMembers(archive.archive);
        ASSERT_GE(members.size(), 3u);
        EXPECT_EQ("dump-header", members[0]);
        EXPECT_EQ("dump-index", members[1]);
        for (const std::string file :
             {"backup_info_2401011200.xml", "clients/john/backup_john_info_2401011200.xml",
              "clients/john/backup_john_user-data_2401011200.tgz"})
            EXPECT_NE(members.end(), std::find(members.begin(), members.end(), file)) << file;
    }

    xrbtest::Sandbox box;
    std::map<std::string, std::string> env; // for the runs only
};

} // namespace

TEST_F(ExportCommand, ToALocalDirectoryInVolumes)
{
    xrbtest::ScratchDir out;
    const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + out.path() + "/", "--split-size=4096"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("/backup_2401011200.tgz\n/backup_2401011200.tgz1\n")) << r.out;
    size_t count = 0;
    expectPackedDump(joinPrinted(out.path(), r.out, &count));
    EXPECT_GT(count, 2u);

    // A given file name, one volume.
    const xrbtest::RunResult named = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                          "--dump-file-specification=" + out.path() + "/server.tar"});
    ASSERT_EQ(0, named.exitCode) << named.out << named.err;
    EXPECT_EQ("/server.tar\n", named.out);
    expectPackedDump(xrbtest::readFile(out.path() + "/server.tar"));
}

TEST_F(ExportCommand, ToAnFtpServer)
{
    xrbtest::FtpServer server;
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/";
    const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + url, "--split-size=4096"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("/backup_2401011200.tgz\n/backup_2401011200.tgz1\n")) << r.out;
    size_t count = 0;
    expectPackedDump(joinPrinted(server.root(), r.out, &count));
    EXPECT_GT(count, 2u);

    // A refused login: the password is named nowhere, nothing is stored.
    env["DUMP_STORAGE_PASSWD"] = "wrong-password";
    const xrbtest::RunResult denied = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                           "--dump-file-specification=" + url + "other/"});
    EXPECT_NE(0, denied.exitCode);
    EXPECT_EQ(std::string::npos, (denied.out + denied.err).find("wrong-password")) << denied.out;
    EXPECT_FALSE(fs::exists(server.root() + "/other"));
}

TEST_F(ExportCommand, IntoALocalDirectoryThatIsMissing)
{
    xrbtest::ScratchDir out;
    const std::string missing = out.path() + "/new/deeper";
    const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=backup_info_2401011200.xml",
                                      "--dump-file-specification=" + missing + "/"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ("/backup_2401011200.tgz\n", r.out);
    expectPackedDump(xrbtest::readFile(missing + "/backup_2401011200.tgz"));
}

namespace {

std::string ExportedInto(const std::string& dir, const std::string& out)
{
    std::string joined;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        joined += xrbtest::readFile(dir + out.substr(start, end - start));
    return joined;
}

// The volumes of the archive in a directory, in the order readers join them.
std::vector<std::string> VolumesOf(const std::string& dir, const std::string& archive)
{
    std::vector<std::pair<unsigned long, std::string>> numbered;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, archive.size(), archive) != 0)
            continue;
        const std::string digits = name.substr(archive.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        numbered.emplace_back(digits.empty() ? 0 : std::stoul(digits), name);
    }
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> names;
    for (const auto& volume : numbered)
        names.push_back(volume.second);
    return names;
}

// The relative names of the regular files under dir.
std::set<std::string> RegularFileNames(const std::string& dir)
{
    std::set<std::string> names;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            names.insert(fs::relative(it->path(), dir).string());
    return names;
}

// Whether dir holds the regular files of the copy `pristine`, byte for byte.
// cmp reads them, outside this process: under ThreadSanitizer every byte
// this process copies is checked, and the dumps are large.
bool SameFilesAs(const std::string& pristine, const std::string& dir)
{
    const std::set<std::string> names = RegularFileNames(dir);
    if (names != RegularFileNames(pristine))
        return false;
    orlax::ExecCmd compare("/bin/sh");
    compare.addArg("-c")
        .addArg("cd \"$1\" && shift && for f; do cmp -s -- \"$0/$f\" \"$f\" || exit 1; done")
        .addArg(pristine)
        .addArg(dir);
    for (const std::string& name : names)
        compare.addArg(name);
    return compare.executeNoThrow() == 0;
}

} // namespace

// The signature check covers every byte of every volume an import reads: a
// first volume in front of another archive's volumes, or a volume a reader
// would join that the signature does not cover, never reads as OK.
TEST_F(ExportCommand, SignatureCheckOfAStoredDumpCoversEveryVolume)
{
    xrbtest::ScratchDir earlier, later;
    const std::vector<std::string> exportArgs = {"--export-dump-as-file",
                                                 "--dump-specification=backup_info_2401011200.xml",
                                                 "--split-size=4096"};
    std::vector<std::string> args = exportArgs;
    args.push_back("--dump-file-specification=" + earlier.path() + "/");
    ASSERT_EQ(0, run(args).exitCode);
    Write(box.dumpsDir() + "/clients/john/backup_john_user-data_2401011200.tgz", std::string(9000, 'x'));
    args = exportArgs;
    args.push_back("--dump-file-specification=" + later.path() + "/");
    ASSERT_EQ(0, run(args).exitCode);

    const std::string archive = "backup_2401011200.tgz";
    auto info = [&](const std::string& dir) {
        return run({"--get-ftp-dump-info", "--dump-storage=" + dir + "/", "--dump-file-specification=" + archive,
                    "--check-sign"});
    };
    const xrbtest::RunResult sound = info(earlier.path());
    ASSERT_EQ(0, sound.exitCode) << sound.out << sound.err;
    EXPECT_NE(std::string::npos, sound.out.find("dump-status=\"OK\"")) << sound.out;
    EXPECT_EQ(std::string::npos, sound.out.find("SIGN-ERROR")) << sound.out;

    // The later export's first volume in front of the earlier one's others.
    fs::copy_file(later.path() + "/" + archive, earlier.path() + "/" + archive, fs::copy_option::overwrite_if_exists);
    const xrbtest::RunResult mixed = info(earlier.path());
    EXPECT_EQ(std::string::npos, mixed.out.find("dump-status=\"OK\"")) << mixed.out;
    EXPECT_NE(std::string::npos, mixed.out.find("dump-status=\"SIGN-ERROR\"")) << mixed.out << mixed.err;

    // A volume with a number a reader joins but the signature does not cover.
    ASSERT_EQ(0, info(later.path()).out.find("<?xml")) << info(later.path()).out;
    Write(later.path() + "/" + archive + "01", "joined by readers, covered by nothing");
    const xrbtest::RunResult added = info(later.path());
    EXPECT_EQ(std::string::npos, added.out.find("dump-status=\"OK\"")) << added.out;
    EXPECT_NE(std::string::npos, added.out.find("dump-status=\"SIGN-ERROR\"")) << added.out << added.err;
}

// An export killed at any moment (SIGKILL at growing delays) over an earlier
// export of the same name: every dump of the repository stays as it was,
// the name holds the earlier archive, no archive, or the new one whole, and
// what the stopped runs left never reads as a dump.  The next run removes
// it and leaves exactly its own volumes.
TEST_F(ExportCommand, KilledExportsLeaveEveryDumpWholeAndNothingThatReadsAsSound)
{
    std::string content(24 * 1024 * 1024, '\0');
    std::mt19937_64 random(7);
    for (char& byte : content)
        byte = static_cast<char>(random());
    Write(box.dumpsDir() + "/clients/john/backup_john_user-data_2401011200.tgz", content);
    content.clear();

    xrbtest::ScratchDir local;
    xrbtest::FtpServer server;
    const std::string url = "ftp://tester@127.0.0.1:" + std::to_string(server.port());
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const std::string archive = "backup_2401011200.tgz";
    struct Storage {
        std::string name, spec, root;
        // Waits after a kill until the storage has done what the run asked.
        std::function<void()> settle;
    };
    for (const Storage& storage : {Storage{"local", local.path(), local.path(), [] {}},
                                   Storage{"ftp", url, server.root(), [&] { ASSERT_TRUE(server.awaitClientsGone()); }}}) {
        SCOPED_TRACE(storage.name);
        Write(storage.root + "/backup_other_2401011200.tgz", "another dump of the storage");
        auto exportArgs = [&](const char* split) {
            return std::vector<std::string>{"--export-dump-as-file",
                                            "--dump-specification=backup_info_2401011200.xml",
                                            "--dump-file-specification=" + storage.spec + "/",
                                            std::string("--split-size=") + split};
        };
        const xrbtest::RunResult first = run(exportArgs("10485760"));
        ASSERT_EQ(0, first.exitCode) << first.out << first.err;
        // The repository and the earlier archive as they were, to compare
        // with after every run.
        xrbtest::ScratchDir kept;
        const std::string pristine = kept / "dumps";
        ASSERT_EQ(0, xrbtest::Shell("cp -a '" + box.dumpsDir() + "' '" + pristine + "'"));
        std::string volumeList;
        for (std::string::size_type start = 0, end; (end = first.out.find('\n', start)) != std::string::npos;
             start = end + 1)
            volumeList += " '" + storage.root + first.out.substr(start, end - start) + "'";
        const std::string earlier = kept / "earlier";
        ASSERT_EQ(0, xrbtest::Shell("cat" + volumeList + " > '" + earlier + "'"));
        const std::string other = xrbtest::readFile(storage.root + "/backup_other_2401011200.tgz");

        bool listed = false;
        int kills = 0;
        for (double delay = 0.02;; delay *= 1.5) {
            ASSERT_LT(delay, 120.0) << "no export finished";
            orlax::ExecCmd killed("/usr/bin/timeout");
            killed.addArg("-s").addArg("KILL").addArg(std::to_string(delay)).addArg(XRB_BINARY);
            killed.addArg("--session-path=" + box.path("session"));
            for (const std::string& arg : exportArgs("4194304"))
                killed.addArg(arg);
            for (const auto& var : env)
                killed.setEnv(var.first, var.second);
            const int status = killed.executeNoThrow();
            SCOPED_TRACE("killed after " + std::to_string(delay) + " s, exit " + std::to_string(status));
            storage.settle();

            EXPECT_TRUE(SameFilesAs(pristine, box.dumpsDir()));
            EXPECT_EQ(other, xrbtest::readFile(storage.root + "/backup_other_2401011200.tgz"));
            const std::vector<std::string> volumes = VolumesOf(storage.root, archive);
            if (!volumes.empty() && volumes.front() == archive) {
                std::string joinedList;
                for (const std::string& volume : volumes)
                    joinedList += " '" + storage.root + "/" + volume + "'";
                // Read here only when it is not the earlier archive.
                if (xrbtest::Shell("cat" + joinedList + " | cmp -s - '" + earlier + "'") != 0) {
                    EXPECT_TRUE(xrbtest::VolumesVerified(box, storage.root, volumes)) << volumes.size() << " volumes";
                }
            }
            bool leftovers = false;
            for (fs::directory_iterator it(storage.root), end; it != end; ++it)
                leftovers = leftovers || it->path().filename().string()[0] == '.';
            if (leftovers && !listed) {
                listed = true;
                const xrbtest::RunResult list =
                    run({"--get-ftp-dump-list", "--dump-storage=" + storage.spec + "/"});
                EXPECT_EQ(0, list.exitCode) << list.out << list.err;
                EXPECT_EQ(std::string::npos, list.out.find(".part.")) << list.out;
            }
            if (status == 0)
                break;
            ++kills;
        }
        EXPECT_LT(2, kills);

        // What a running export stages, and what this run cannot tell the
        // owner of, stays; what stopped exports staged goes.
        const std::string stagingDir = box.productRoot() + "/XRB/tmp";
        const std::set<std::string> liveStaging = {"backup." + orlax::ProcessMark(getpid()) + "-Ab12Cd",
                                                   "backupAb12Cd"};
        const std::set<std::string> liveTemp = {"repo_transport_tmp_" + std::to_string(getpid()) + "_Ab12Cd"};
        for (const std::string& name : liveStaging)
            Write(stagingDir + "/" + name + "/held", "a running export's");
        for (const std::string& name : liveTemp)
            Write(box.tmpDir() + "/" + name + "/held", "a running export's");

        const xrbtest::RunResult last = run(exportArgs("4194304"));
        ASSERT_EQ(0, last.exitCode) << last.out << last.err;
        std::set<std::string> expected = {"backup_other_2401011200.tgz"};
        std::string::size_type start = 0;
        for (std::string::size_type end; (end = last.out.find('\n', start)) != std::string::npos; start = end + 1)
            expected.insert(last.out.substr(start + 1, end - start - 1));
        std::set<std::string> present;
        for (fs::directory_iterator it(storage.root), end; it != end; ++it)
            present.insert(it->path().filename().string());
        EXPECT_EQ(expected, present);
        EXPECT_TRUE(xrbtest::VerifiedByOpenssl(box, xrbtest::SplitSigned(ExportedInto(storage.root, last.out))));
        EXPECT_EQ(liveStaging, xrbtest::namesIn(stagingDir, ""));
        EXPECT_EQ(liveTemp, xrbtest::namesIn(box.tmpDir(), "repo_transport_tmp_"));
        for (const std::string& name : liveStaging)
            fs::remove_all(stagingDir + "/" + name);
        for (const std::string& name : liveTemp)
            fs::remove_all(box.tmpDir() + "/" + name);
    }
}

// An export killed over the name of a packed deletion that was stopped
// after the first volume went, leaving its marker and later volumes: at
// growing delays into a local directory, and on FTP at each rename (the
// server stops answering after it).  After each kill the storage lists no
// dump of the name unless it is the new archive whole, and the next
// deletion in the directory leaves the new archive alone (only the marker
// goes) or, when the first volume is missing, either places the new archive
// that the killed export had begun to place (whole and signed: it is
// placed only once written) or leaves nothing of the name.
TEST_F(ExportCommand, KilledExportsOverAStoppedDeletionLeaveWhatTheNextDeletionClears)
{
    std::string content(12 * 1024 * 1024, '\0');
    std::mt19937_64 random(11);
    for (char& byte : content)
        byte = static_cast<char>(random());
    Write(box.dumpsDir() + "/clients/john/backup_john_user-data_2401011200.tgz", content);
    content.clear();
    const std::string goneMark = xrbtest::goneProcessMark();
    ASSERT_FALSE(goneMark.empty());
    env["DUMP_STORAGE_PASSWD"] = "secret";
    const std::string archive = "backup_2401011200.tgz";
    const std::string other = "backup_other_2401011200.tgz";

    // One export into spec (whose files lie in root), killed after delay
    // seconds unless it ends first, and the checks once settle() has waited
    // until the storage did what the run asked; whether it ended.
    auto killedExport = [&](const std::string& spec, const std::string& root, double delay,
                            const std::function<void()>& settle) {
        for (fs::directory_iterator it(root), end; it != end; ++it)
            fs::remove_all(it->path());
        Write(root + "/." + archive + ".deleting." + goneMark, "volumes");
        Write(root + "/" + archive + "1", "left by the stopped deletion");
        Write(root + "/" + archive + "2", "left by the stopped deletion");
        Write(root + "/" + other, "another dump of the storage");

        orlax::ExecCmd killed("/usr/bin/timeout");
        killed.addArg("-s").addArg("KILL").addArg(std::to_string(delay)).addArg(XRB_BINARY);
        killed.addArg("--session-path=" + box.path("session"));
        for (const std::string& arg :
             {std::string("--export-dump-as-file"), std::string("--dump-specification=backup_info_2401011200.xml"),
              "--dump-file-specification=" + spec + "/", std::string("--split-size=2097152")})
            killed.addArg(arg);
        for (const auto& var : env)
            killed.setEnv(var.first, var.second);
        const int status = killed.executeNoThrow();
        SCOPED_TRACE("killed after " + std::to_string(delay) + " s, exit " + std::to_string(status));
        settle();

        const std::vector<std::string> volumes = VolumesOf(root, archive);
        const bool whole = !volumes.empty() && volumes.front() == archive;
        if (whole) {
            EXPECT_TRUE(xrbtest::VolumesVerified(box, root, volumes)) << volumes.size();
        }
        const xrbtest::RunResult list = run({"--get-ftp-dump-list", "--dump-storage=" + spec + "/"});
        EXPECT_EQ(0, list.exitCode) << list.out << list.err;
        EXPECT_EQ(whole, list.out.find(archive) != std::string::npos) << list.out;

        const xrbtest::RunResult deletion =
            run({"--delete-exported-dump", "--dump-storage=" + spec + "/", "--dump-file-specification=" + other});
        EXPECT_EQ(0, deletion.exitCode) << deletion.out << deletion.err;
        std::set<std::string> expected;
        const std::vector<std::string> after = VolumesOf(root, archive);
        if (!after.empty()) {
            EXPECT_EQ(archive, after.front());
            EXPECT_TRUE(xrbtest::VolumesVerified(box, root, after)) << after.size();
            expected.insert(after.begin(), after.end());
        }
        if (whole) {
            EXPECT_EQ(volumes, after);
        }
        // Part files are the next export's to remove.
        std::set<std::string> left;
        for (const std::string& name : xrbtest::namesIn(root, ""))
            if (name.compare(0, archive.size() + 7, "." + archive + ".part.") != 0)
                left.insert(name);
        EXPECT_EQ(expected, left);
        return status == 0;
    };

    {
        SCOPED_TRACE("local");
        xrbtest::ScratchDir local;
        int kills = 0;
        for (double delay = 0.02; !killedExport(local.path(), local.path(), delay, [] {}); delay *= 1.5) {
            ASSERT_LT(delay, 120.0) << "no export finished";
            ++kills;
        }
        EXPECT_LT(2, kills);
    }
    // The marker taken over, the trial rename, then each volume placed.
    for (int renames = 1;; ++renames) {
        SCOPED_TRACE("ftp, stopped after rename " + std::to_string(renames));
        ASSERT_LT(renames, 20) << "no export finished";
        xrbtest::FtpServerOptions options;
        options.stallCommand = "RNTO";
        options.stallAt = renames;
        xrbtest::FtpServer server(options);
        if (killedExport("ftp://tester@127.0.0.1:" + std::to_string(server.port()), server.root(), 3,
                         [&] { ASSERT_TRUE(server.awaitClientsGone()); }))
            break;
    }
}
