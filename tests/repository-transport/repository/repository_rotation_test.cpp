// Rotation, deletion and disk usage on a local directory and on an FTP
// server: which dumps go, which stay, and what an owner is shown.
#include "repository-transport/base/process_mark.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/transport/ftp_transport.h"
#include "tests/repository-transport/repository/dump_fixtures.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ended_child.h"
#include "tests/support/recording_log.h"

using namespace orlax;

namespace {

const std::string kGuid = "66666666-7777-8888-9999-000000000000";
const std::string kOwner = "11111111-2222-3333-4444-555555555555";
const std::string kDir = "domains/example.com/";

class RotationTest : public xrbtest::RepositoryStorageTest {
protected:
    // A dump of example.com with its props and one content archive; stamps
    // is "A" or "A_B".
    void dump(const std::string& stamps, bool full = true, int64_t size = 1024,
              const std::string& owner = "00000000-0000-0000-0000-000000000001")
    {
        const std::string rel = descriptor(stamps);
        xrbtest::DumpFixture(root()).descriptor(rel, "domain", kGuid, "example.com").props(rel, kGuid, "example.com",
                                                                                            full, size, owner);
        write(kDir + "p_vhost_" + stamps + ".tgz");
    }
    static std::string descriptor(const std::string& stamps) { return kDir + "p_info_" + stamps + ".xml"; }
    void wrongFormat(const std::string& stamps)
    {
        xrbtest::DumpFixture(root()).item(descriptor(stamps), "status_WRONG-FORMAT", "unsupported format");
    }
    // Which of the dumps named by stamps still have their descriptor and
    // their archive.
    std::vector<std::string> present(const std::vector<std::string>& stamps) const
    {
        std::vector<std::string> kept;
        for (const std::string& s : stamps) {
            const bool info = storage->exists(descriptor(s));
            EXPECT_EQ(info, storage->exists(kDir + "p_vhost_" + s + ".tgz")) << s;
            if (info)
                kept.push_back(s);
        }
        return kept;
    }
};

const char* const A = "2401010000";
const char* const AB = "2401010000_2401020000";
const char* const AC = "2401010000_2401030000";
const char* const D = "2401040000";
const char* const E = "2401050000";

} // namespace

// A full dump A with increments A_B and A_C, full dumps D and E, and an older
// full dump W that is not sound: rotation down to 2 takes the oldest sound
// full dump with its increments, and neither counts nor deletes W.
TEST_P(RotationTest, RotationDeletesTheOldestFullDumpsWithTheirIncrements)
{
    write(".discovered/" + kGuid + "_example.com", "");
    const std::string W = "2312010000";
    for (const std::string& s : {W, std::string(A), std::string(AB), std::string(AC), std::string(D), std::string(E)})
        dump(s);
    wrongFormat(W);
    xrbtest::CapturedLog log;
    repo->RotateBackups("", descriptor(E), 2, true);
    EXPECT_EQ((std::vector<std::string>{W, D, E}), present({W, A, AB, AC, D, E})) << log.all();
    EXPECT_FALSE(storage->exists(xrbtest::DumpFixture::metadataDir(descriptor(A)) + "/props"));
    EXPECT_TRUE(log.has("Rotation: Remove backup: " + descriptor(A))) << log.all();

    // Nothing more to take at the same maximum.
    repo->RotateBackups("", descriptor(E), 2, true);
    EXPECT_EQ((std::vector<std::string>{W, D, E}), present({W, D, E}));
}

// A full dump imported unsigned keeps a stored SIGN-ERROR beside its OK:
// rotation counts it as restorable, and takes it with its increment, never
// without.
TEST_P(RotationTest, RotationTakesAFullDumpWithASignErrorWithItsIncrements)
{
    write(".discovered/" + kGuid + "_example.com", "");
    for (const char* s : {A, AB, D, E})
        dump(s);
    xrbtest::DumpFixture(root()).item(descriptor(A), "status_SIGN-ERROR", "");
    xrbtest::CapturedLog log;
    repo->RotateBackups("", descriptor(E), 2, true);
    EXPECT_EQ((std::vector<std::string>{D, E}), present({A, AB, D, E})) << log.all();
}

TEST_P(RotationTest, DeletingWithIncrementsTakesOnlyLaterIncrementsOfASoundDump)
{
    const struct {
        const char* name;
        const char* deleted;
        bool sound;
        std::vector<std::string> kept;
    } cases[] = {
        {"full dump", A, true, {D}},
        {"increment", AB, true, {A, D}},
        {"last increment", AC, true, {A, AB, D}},
        {"unsound full dump", A, false, {AB, AC, D}},
    };
    for (const auto& c : cases) {
        boost::filesystem::remove_all(root() + "/domains");
        for (const char* s : {A, AB, AC, D})
            dump(s);
        if (!c.sound)
            wrongFormat(c.deleted);
        repo->DeleteBackupWithIncrements(descriptor(c.deleted), "", true);
        EXPECT_EQ(c.kept, present({A, AB, AC, D})) << c.name;
    }
}

// An unpacked chain goes newest first, the full dump last: a deletion
// stopped half-way leaves a shorter chain, never increments without their
// base.
TEST_P(RotationTest, AnUnpackedChainIsDeletedNewestFirst)
{
    for (const char* s : {A, AB, AC, D})
        dump(s);
    xrbtest::CapturedLog log;
    repo->DeleteBackupWithIncrements(descriptor(A), "", true);
    std::vector<std::string> deleted;
    for (const std::string& line : log.lines) {
        const std::string::size_type at = line.find(": Delete backup ");
        if (at != std::string::npos)
            deleted.push_back(line.substr(at + 16));
    }
    EXPECT_EQ((std::vector<std::string>{descriptor(AC), descriptor(AB), descriptor(A)}), deleted) << log.all();
    EXPECT_EQ(std::vector<std::string>{D}, present({A, AB, AC, D}));
}

// A dump recorded as part of another one is hidden from an owner instead of
// being deleted for it; without an owner it is deleted.
TEST_P(RotationTest, AnOwnerHidesAPartDumpAndDeletesAFullOne)
{
    dump(A, false);
    dump(D, true);
    repo->DeleteBackup(descriptor(A), kOwner);
    repo->DeleteBackup(descriptor(D), kOwner);
    EXPECT_EQ(std::vector<std::string>{A}, present({A, D}));
    EXPECT_EQ(std::set<std::string>{kOwner},
              repo->GetDiscoveredManager().GetDiscoveredItems(descriptor(A)).props.ignoredByUser);

    repo->DeleteBackup(descriptor(A), "");
    EXPECT_TRUE(present({A}).empty());
}

// A domain dump made by the same run as a server dump shares its content
// archives: deleting it keeps them, and what lies below its directory.
TEST_P(RotationTest, APartOfAServerDumpKeepsTheSharedArchives)
{
    const std::string server = std::string("p_info_") + A + ".xml";
    xrbtest::DumpFixture(root()).descriptor(server, "admin", kGuid, "admin").props(server, kGuid, "admin");
    dump(A);
    write(kDir + "sites/s1/p_s1_info_" + A + ".xml");
    xrbtest::CapturedLog log;
    repo->DeleteBackup(descriptor(A), "");
    EXPECT_FALSE(storage->exists(descriptor(A)));
    EXPECT_FALSE(storage->exists(xrbtest::DumpFixture::metadataDir(descriptor(A)) + "/props"));
    EXPECT_TRUE(storage->exists(kDir + "p_vhost_" + A + ".tgz"));
    EXPECT_TRUE(storage->exists(kDir + "sites/s1/p_s1_info_" + A + ".xml"));
    EXPECT_TRUE(storage->exists(server));
    EXPECT_TRUE(log.has("is part of another backup")) << log.all();
}

// Packed increments lie beside their full dump: an archive of the same name
// in another directory is another object's and stays.
TEST_P(RotationTest, PackedIncrementsAreDeletedFromTheDumpsOwnDirectory)
{
    for (const std::string rel : {"sub/p_2401010000.tar", "sub/p_2401010000.tar1", "sub/p_2401010000_2401020000.tar",
                                  "p_2401010000_2401020000.tar", "other/p_2401010000_2401030000.tar"})
        write(rel, "v");
    repo->DeleteBackupWithIncrements("sub/p_2401010000.tar", "", false);
    for (const char* rel : {"sub/p_2401010000.tar", "sub/p_2401010000.tar1", "sub/p_2401010000_2401020000.tar"})
        EXPECT_FALSE(storage->exists(rel)) << rel;
    EXPECT_TRUE(storage->exists("p_2401010000_2401020000.tar"));
    EXPECT_TRUE(storage->exists("other/p_2401010000_2401030000.tar"));
}

TEST_P(RotationTest, DiskUsageCountsTheOwnersDumpsAndCanSkipServerParts)
{
    write(".discovered/" + kGuid + "_example.com", "");
    dump(A, true, 100, kOwner);
    dump(D, true, 20, kOwner);
    dump(E, true, 3);
    const std::string server = std::string("p_info_") + D + ".xml";
    xrbtest::DumpFixture(root()).descriptor(server, "admin", kGuid, "admin");
    const struct {
        const char* owner;
        bool skip;
        xrbrepo_int64_t sum;
    } cases[] = {
        {"", false, 123},
        {kOwner.c_str(), false, 120},
        {kOwner.c_str(), true, 100},
        {"", true, 103},
        {"99999999-2222-3333-4444-555555555555", false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sum, repo->GetDumpsDiskUsage("domain", kGuid, c.owner, c.skip)) << c.owner << " " << c.skip;
}

TEST_P(RotationTest, PackedDumpVolumesAreDeletedInOrder)
{
    for (const char* name : {"x_2401011200.tar2", "x_2401011200.tar", "x_2401011200.tar1", "y_2401011200.tar"})
        write(std::string("dir/") + name, "v");
    xrbtest::CapturedLog log;
    repo->DeletePackedBackup("dir/x_2401011200.tar");
    std::vector<std::string> deleted;
    for (const std::string& line : log.lines) {
        if (line.find("' deleted") != std::string::npos)
            deleted.push_back(line.substr(line.find("File '")));
    }
    EXPECT_EQ((std::vector<std::string>{"File 'dir/x_2401011200.tar' deleted", "File 'dir/x_2401011200.tar1' deleted",
                                        "File 'dir/x_2401011200.tar2' deleted"}),
              deleted);
    EXPECT_TRUE(storage->exists("dir/y_2401011200.tar"));
    for (const char* name : {"x_2401011200.tar", "x_2401011200.tar1", "x_2401011200.tar2"})
        EXPECT_FALSE(storage->exists(std::string("dir/") + name)) << name;

    const struct {
        const char* path;
        int code;
        const char* message;
    } refused[] = {
        {"dir/x_2401011200.tar", 1, "Repository error: file dir/x_2401011200.tar not exists"},
        {"dir/z_2401011200.tar2", 0,
         "Repository error: file dir/z_2401011200.tar2 is a volume of the packed dump dir/z_2401011200.tar: only the "
         "whole dump can be deleted, by the name of its first volume"},
        {"", 0, "Repository error: path to deleting file is empty"},
    };
    // A later volume named alone: refused, and nothing of the dump goes
    // (its own numbered names would have taken z_2401011200.tar20 with it).
    const std::vector<std::string> volumes = {"z_2401011200.tar", "z_2401011200.tar1", "z_2401011200.tar2",
                                              "z_2401011200.tar20"};
    for (const std::string& name : volumes)
        write("dir/" + name, "v");
    for (const auto& r : refused) {
        for (bool withIncrements : {false, true}) {
            try {
                if (withIncrements)
                    repo->DeleteBackupWithIncrements(r.path, "", false);
                else
                    repo->DeletePackedBackup(r.path);
                ADD_FAILURE() << r.path;
            } catch (const RepositoryException& e) {
                EXPECT_EQ(r.code, e.code) << r.path;
                EXPECT_EQ(r.message, std::string(e.what())) << r.path;
            }
        }
    }
    for (const std::string& name : volumes)
        EXPECT_TRUE(storage->exists("dir/" + name)) << name;
}

// A packed deletion that was stopped leaves a marker beside the dump and,
// once the first volume went, the later volumes: those are never listed as
// dumps (each would read as a whole one), and the next deletion in the
// directory deletes them once the process that began it is gone.  A dump
// still whole beside its marker only loses the marker; what a running
// deletion left, and hidden files of another kind, stay.
TEST_P(RotationTest, AStoppedPackedDeletionIsCompletedAndItsLeftoversAreNoDumps)
{
    const std::string goneMark = xrbtest::goneProcessMark();
    ASSERT_FALSE(goneMark.empty());
    const std::string runningMark = ProcessMark(getppid());
    ASSERT_FALSE(runningMark.empty());
    auto marker = [](const std::string& dump, const std::string& mark) { return "." + dump + ".deleting." + mark; };

    const std::vector<std::string> removed = {"x_2401011200.tar1", "x_2401011200.tar2",
                                              marker("x_2401011200.tar", goneMark),
                                              marker("v_2401011200.tar", goneMark), "y_2401011200.tar"};
    const std::vector<std::string> kept = {"v_2401011200.tar", "v_2401011200.tar1", "w_2401011200.tar1",
                                           marker("w_2401011200.tar", runningMark),
                                           marker("notes.xml", goneMark), "z_2401011200.tar"};
    for (const std::string& name : removed)
        write("dir/" + name, "v");
    for (const std::string& name : kept)
        write("dir/" + name, "v");

    std::set<std::string> listed;
    for (const BackupInfo& info : repo->ListPackedBackups("dir", "", true, "", "", "", nullptr))
        listed.insert(info.name);
    EXPECT_EQ((std::set<std::string>{"v_2401011200.tar", "y_2401011200.tar", "z_2401011200.tar"}), listed);

    repo->DeletePackedBackup("dir/y_2401011200.tar");
    std::set<std::string> left;
    for (boost::filesystem::directory_iterator it(root() + "/dir"), end; it != end; ++it)
        left.insert(it->path().filename().string());
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), left);

    // The stopped deletion run again completes, whatever it had deleted.
    for (const char* volume : {"", "x_2401011200.tar2"}) {
        if (*volume)
            write(std::string("dir/") + volume, "v");
        write("dir/" + marker("x_2401011200.tar", goneMark), "volumes");
        orlax::tRepositoryFtp::ClearListingCache();
        repo->DeleteBackupWithIncrements("dir/x_2401011200.tar", "", false);
        EXPECT_FALSE(storage->exists("dir/x_2401011200.tar2"));
        EXPECT_FALSE(storage->exists("dir/" + marker("x_2401011200.tar", goneMark)));
    }
    EXPECT_THROW(repo->DeleteBackupWithIncrements("dir/x_2401011200.tar", "", false), RepositoryException);
}

INSTANTIATE_TEST_SUITE_P(Storage, RotationTest, xrbtest::allStorages(), xrbtest::storageName);

// A completion of a stopped packed deletion lists the directory, and another
// process acts on the same deletion before the completion does (the FTP
// server runs it right after the listing is read, before it is sent).  The
// completion acts only on a marker it took over, and on what the directory
// holds once it did: the volumes placed since its listing stay.  Another
// dump and its volumes stay byte for byte.
TEST(StoppedDeletionRace, ACompletionActsOnlyOnAMarkerItTookOverAndOnWhatTheDirectoryHoldsThen)
{
    const std::string goneMark = xrbtest::goneProcessMark();
    ASSERT_FALSE(goneMark.empty());
    const std::string runningMark = ProcessMark(getppid());
    ASSERT_FALSE(runningMark.empty());
    const std::string x = "x_2401011200.tar";
    const std::string deadMarker = "." + x + ".deleting." + goneMark;
    const std::string liveMarker = "." + x + ".deleting." + runningMark;
    // Shell lines of the other process, run in the directory.
    const std::string newArchive = "printf new > " + x + " && printf new1 > " + x + "1 && printf new2 > " + x + "2";

    struct Case {
        const char* what;
        std::string otherProcess;
        std::map<std::string, std::string> left;
    };
    const std::vector<Case> cases = {
        {"another completion, then an export of the name",
         "rm " + deadMarker + " " + x + "1 " + x + "2 && " + newArchive,
         {{x, "new"}, {x + "1", "new1"}, {x + "2", "new2"}}},
        {"an export holds the marker and has placed later volumes",
         "mv " + deadMarker + " " + liveMarker + " && printf new1 > " + x + "1 && printf new2 > " + x + "2",
         {{liveMarker, "volumes"}, {x + "1", "new1"}, {x + "2", "new2"}}},
        {"a whole archive placed beside the marker", newArchive,
         {{x, "new"}, {x + "1", "new1"}, {x + "2", "new2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xrbtest::Sandbox sandbox;
        xrbtest::FtpServerOptions options;
        options.afterListDir = "dir";
        options.afterListCommand = c.otherProcess;
        xrbtest::FtpServer server(options);
        const std::map<std::string, std::string> bystanders = {{"y_2401011200.tar", "y"},
                                                                {"y_2401011200.tar1", "y1"}};
        std::map<std::string, std::string> expected = c.left;
        for (const auto& file : bystanders) {
            xrbtest::writeAt(server.root(), "dir/" + file.first, file.second);
            expected.insert(file);
        }
        xrbtest::writeAt(server.root(), "dir/" + deadMarker, "volumes");
        xrbtest::writeAt(server.root(), "dir/" + x + "1", "old1");
        xrbtest::writeAt(server.root(), "dir/" + x + "2", "old2");

        std::unique_ptr<tRepository> repo(CreateRepository(server.storageWithUser(), options.password, true));
        EXPECT_NO_THROW(repo->CompleteStoppedDeletions("dir"));
        EXPECT_EQ(expected, xrbtest::regularFilesUnder(server.root() + "/dir"));
    }
}

