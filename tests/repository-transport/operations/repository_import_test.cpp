#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "repository-transport/base/converter_error.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/signing/digest.h"
#include "repository-transport/content/dump_converter.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/signing/signature_block.h"
#include "repository-transport/signing/signing_tool.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/exception_text.h"
#include "tests/support/ftp_server.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <sys/stat.h>
#include <functional>

using namespace orlax;
using namespace xrbtest;

namespace {

class ImportTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, whatever the order written here.
    // sandbox and sourceDir must stay declared above source and local, which open their
    // directories, and standins must stay below sandbox, which it is built from.
    ImportTest() : source(CreateLocalRepository(sourceDir.path())), local(CreateLocalRepository(sandbox.dumpsDir()))
    {
    }

    // Imports without a journal, so a test that calls this directly gets no rollback. A refusal
    // may come back as a code or as an exception, depending on its cause.
    DumpImportResult import(const std::string& file, bool checkSignature = false, bool force = false,
                            const std::string& type = "")
    {
        return local->ImportFromRepo(*source, file, type, "", false, checkSignature, force);
    }
    // An import under the journal, rolled back when it raises; returns the
    // message of what it raised ("" when it did not).
    std::string failedImport(const std::string& file, const std::string& type = "")
    {
        local->BeginTransaction();
        try {
            // Forced and without a signature check, so what is raised comes from the dump's names,
            // structure or content and not from a missing signature.
            const DumpImportResult result = import(file, false, true, type);
            // The check runs before the commit, so an exception it raises rolls back the files
            // that the import had already placed.
            local->CheckImported(result.path, type);
            local->CommitTransaction();
            return "";
        } catch (const std::exception& e) {
            local->RollbackTransaction();
            return e.what();
        }
    }
    std::string dumps(const std::string& rel) const { return readFile(sandbox.dumpsDir() + "/" + rel); }
    bool exists(const std::string& rel) const { return boost::filesystem::exists(sandbox.dumpsDir() + "/" + rel); }

    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir sourceDir;
    ScratchDir work;
    std::unique_ptr<tRepository> source;
    std::unique_ptr<tRepository> local;
};

// ---- Where a dump lands ---------------------------------------------------------

TEST_F(ImportTest, ServerDumpLandsAtTheRootAndDomainDumpUnderItsObjectDirectory)
{
    const struct {
        DumpFiles files;
        const char* descriptor;
        const char* content;
    } cases[] = {
        {ServerDump(), "backup_info_2401011200.xml", "backup_settings_2401011200.tgz"},
        {DomainDump("a.test"), "domains/a.test/backup_info_2401011200.xml",
         "domains/a.test/content/backup_vhost_2401011200.tgz"},
    };
    for (const auto& c : cases) {
        const std::string archive = PackDump(work, sourceDir / "dump.tar", c.files, true);
        const DumpImportResult result = import("dump.tar", true);
        // The path is relative to the dumps directory: a bare file name for a server dump, and one
        // with its object directory for a domain dump.
        EXPECT_EQ(c.descriptor, result.path);
        EXPECT_EQ(0, result.code);
        EXPECT_TRUE(exists(c.content)) << c.content;
        // A path without a slash means the dump lies at the root, where header and index would
        // then have landed as well. Both belong to the archive and must not reach the repository.
        const std::string dir = result.path.find('/') == std::string::npos ? "" : "domains/a.test/";
        EXPECT_FALSE(exists(dir + "dump-header")) << dir;
        EXPECT_FALSE(exists(dir + "dump-index")) << dir;
        EXPECT_TRUE(local->CheckImported(result.path, "").size() >= 1);
    }
    // The re-encryption tool saw each import's descriptors with their directory.
    const std::string maps = standins.file("dumpcloak.maps");
    // The map names the object directory as the source and lists the descriptor relative to it, so
    // the domain's descriptor appears without "domains/a.test/" in front.
    EXPECT_NE(std::string::npos, maps.find("source-directory=\"" + sandbox.dumpsDir() + "/domains/a.test\"")) << maps;
    EXPECT_NE(std::string::npos, maps.find(">backup_info_2401011200.xml<")) << maps;
}

// The directories an import makes in the repository have the mode (and,
// below a set-group-id directory, the group) of any directory the
// repository makes, never the archive's; a directory that holds no file of
// the dump is not made.  So whether the dump's directories are new or some
// are there already.
TEST_F(ImportTest, DirectoriesOfAnImportedDumpAreTheRepositorysOwn)
{
    // An archive that names its directories with mode 0777, one of them empty.
    const std::string packed = work / "wide";
    for (const auto& file : DomainDump("a.test"))
        writeAt(packed, file.first, file.second);
    boost::filesystem::create_directories(packed + "/content/empty");
    // The mode is set explicitly because the process umask would have trimmed it when the
    // directories were made.
    for (const char* dir : {".discovered", ".discovered/backup_info_2401011200", "content", "content/empty"})
        ASSERT_EQ(0, ::chmod((packed + "/" + dir).c_str(), 0777));
    // With --no-recursion each directory is stored as an entry of its own, with its mode, and each
    // file once. That is how the empty directory gets into the archive too.
    const std::string command = "tar -cf '" + (sourceDir / "wide.tar") + "' -C '" + packed +
                                "' --no-recursion -- dump-header dump-index backup_info_2401011200.xml .discovered "
                                ".discovered/backup_info_2401011200 .discovered/backup_info_2401011200/props "
                                "content content/empty content/backup_vhost_2401011200.tgz "
                                "content/backup_zz_blocked_2401011200.tgz";
    ASSERT_EQ(0, std::system(command.c_str()));

    // The expected modes depend on the umask: 0777 without the bits of 022 gives 0755. The former
    // value is put back at the end, since the umask belongs to the whole process.
    const mode_t umaskWas = ::umask(022);
    const gid_t group = 65534;
    const struct {
        const char* layout;
        std::function<void()> make;
        mode_t mode;
        gid_t gid;
    } cases[] = {
        {"nothing there", [] {}, 0755, ::getgid()},
        {"an older dump there",
         [&] { writeAt(sandbox.dumpsDir(), "domains/a.test/backup_info_2301011200.xml", DomainDescriptor("a.test", "")); },
         0755, ::getgid()},
        {"below a set-group-id directory",
         [&] {
             const std::string domains = sandbox.dumpsDir() + "/domains";
             boost::filesystem::create_directories(domains);
             // A user id of -1 leaves the owner as it is and changes the group alone.
             ASSERT_EQ(0, ::chown(domains.c_str(), static_cast<uid_t>(-1), group));
             // The leading 2 is the set-group-id bit. Directories made below take over both the
             // group and the bit, which is why this case expects 02755 and the changed group.
             ASSERT_EQ(0, ::chmod(domains.c_str(), 02755));
         },
         02755, group},
    };
    for (const auto& c : cases) {
        // Without this the second layout would still hold the dump of the first, and the import
        // would answer with code 1 instead of unpacking. The root's .discovered goes as well,
        // because index entries of domain dumps are kept there.
        boost::filesystem::remove_all(sandbox.dumpsDir() + "/domains");
        boost::filesystem::remove_all(sandbox.dumpsDir() + "/.discovered");
        c.make();
        // The archive was packed by plain tar and has no signature. As none is required here, the
        // import goes through and reports the lack in its code.
        ASSERT_EQ(DumpImportResult::NotSigned, import("wide.tar").code) << c.layout;
        for (const char* dir : {"domains/a.test/.discovered", "domains/a.test/.discovered/backup_info_2401011200",
                                "domains/a.test/content"}) {
            // lstat does not follow links, so a link to a directory would not pass. The comparison
            // covers the whole st_mode, file type included.
            struct stat st = {};
            EXPECT_EQ(0, ::lstat((sandbox.dumpsDir() + "/" + dir).c_str(), &st)) << c.layout << ": " << dir;
            EXPECT_EQ(S_IFDIR | c.mode, st.st_mode) << c.layout << ": " << dir;
            EXPECT_EQ(c.gid, st.st_gid) << c.layout << ": " << dir;
        }
        EXPECT_TRUE(exists("domains/a.test/content/backup_zz_blocked_2401011200.tgz")) << c.layout;
        EXPECT_FALSE(exists("domains/a.test/content/empty")) << c.layout;
    }
    ::umask(umaskWas);
}

TEST_F(ImportTest, ExistingDescriptorGivesCode1AndUnpacksNothing)
{
    writeAt(sandbox.dumpsDir(), "domains/a.test/backup_info_2401011200.xml", DomainDescriptor("a.test", ""));
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    // Code 1 means that the dump is there already. The path still names its descriptor, so a
    // caller can go on to work with the dump that is present.
    const DumpImportResult result = import("dump.tar");
    EXPECT_EQ(1, result.code);
    EXPECT_EQ("domains/a.test/backup_info_2401011200.xml", result.path);
    EXPECT_FALSE(exists("domains/a.test/content/backup_vhost_2401011200.tgz"));
    // Without a verification string the re-encryption tool is not run.
    EXPECT_TRUE(standins.calls("dumpcloak").empty());

    // With a verification string in the descriptor the tool is run even though nothing is
    // unpacked. The count of one below is the total of both imports, the first having made no
    // call.
    writeAt(sandbox.dumpsDir(), "domains/a.test/backup_info_2401011200.xml",
            DomainDescriptor("a.test", "verification"));
    EXPECT_EQ(1, import("dump.tar").code);
    EXPECT_EQ(1u, standins.calls("dumpcloak").size());
}

TEST_F(ImportTest, DumpPresentWithoutItsIndexEntryGetsItFromTheNextImport)
{
    // Left so by an import that ended before its check.
    for (const auto& file : DomainDump("a.test"))
        if (file.first != "dump-header" && file.first != "dump-index")
            writeAt(sandbox.dumpsDir(), "domains/a.test/" + file.first, file.second);
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    EXPECT_EQ(1, import("dump.tar").code);
    // The index entry lies in the .discovered directory at the root of the repository, not in the
    // domain's own. The import restores it although it returns code 1.
    EXPECT_TRUE(exists(".discovered/d-a_a.test"));
}

// ---- Signatures ------------------------------------------------------------------

TEST_F(ImportTest, UnsignedDumpIsRefusedWhenASignatureIsRequiredAndMarkedWhenForced)
{
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), false);
    const TreeListing before = ListTree(sandbox.dumpsDir());
    const DumpImportResult refused = import("dump.tar", true, false);
    // Code 6 alone does not tell whether the dump was imported: the refused import and the forced
    // one both return it. The path does, being empty after the refusal and set after the forced
    // import.
    EXPECT_EQ(6, refused.code);
    EXPECT_EQ("", refused.path);
    EXPECT_EQ(before, ListTree(sandbox.dumpsDir()));

    // A failed re-encryption gives code 3 on a signed dump. Here the signature is missing as well,
    // and its code 6 has to win.
    standins.fail("dumpcloak", "5");
    const DumpImportResult forced = import("dump.tar", true, true);
    EXPECT_EQ(6, forced.code) << "a failed re-encryption hid the missing signature";
    EXPECT_EQ("domains/a.test/backup_info_2401011200.xml", forced.path);
    EXPECT_TRUE(exists("domains/a.test/.discovered/backup_info_2401011200/status_SIGN-ERROR"));
}

TEST_F(ImportTest, SignedSplitDumpIsVerifiedWithAllItsVolumes)
{
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true, 4096);
    // Makes sure that the archive really was cut into at least three volumes; with a single one
    // the test would prove nothing about joining them.
    ASSERT_TRUE(boost::filesystem::exists(sourceDir / "dump.tar2"));
    const DumpImportResult result = import("dump.tar", true);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(std::string(4000, 'v'), dumps("domains/a.test/content/backup_vhost_2401011200.tgz"));
}

TEST_F(ImportTest, SignedSplitDumpOnFtpIsFetchedWholeBeforeItsSignatureIsChecked)
{
    FtpServer server;
    PackDump(work, server.root() + "/dump.tar", DomainDump("a.test"), true, 4096);
    ASSERT_TRUE(boost::filesystem::exists(server.root() + "/dump.tar2"));
    std::unique_ptr<tRepository> ftp(
        CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()), server.options().password, true));
    // Called directly, because the fixture's import reads from its own local source and not from
    // the FTP repository.
    const DumpImportResult result = local->ImportFromRepo(*ftp, "dump.tar", "", "", false, true, false);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ("domains/a.test/backup_info_2401011200.xml", result.path);
    EXPECT_EQ(std::string(4000, 'v'), dumps("domains/a.test/content/backup_vhost_2401011200.tgz"));
}

TEST_F(ImportTest, OneFlippedByteFailsTheSignatureCheckAndNothingIsWritten)
{
    const std::string archive = PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    // A byte of the content, far from the signature block.
    std::string bytes = readFile(archive);
    const std::string::size_type at = bytes.find(std::string(100, 'v'));
    ASSERT_NE(std::string::npos, at);
    // Replaces one byte in the middle of a run of 100, so the length and the tar headers stay as
    // they were and only the signed content differs.
    bytes[at + 50] = 'w';
    // The stream is a temporary and is closed at the end of this statement, so the changed archive
    // is complete on disk before the import reads it.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;

    const TreeListing before = ListTree(sandbox.dumpsDir());
    const DumpImportResult result = import("dump.tar", true);
    EXPECT_EQ(6, result.code);
    EXPECT_EQ("", result.path);
    EXPECT_EQ(before, ListTree(sandbox.dumpsDir()));
}

TEST_F(ImportTest, ReencryptionFailureGivesCode3)
{
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    standins.fail("dumpcloak", "5");
    // The import returns the code and does not raise, although the tool failed.
    EXPECT_EQ(3, import("dump.tar").code);
}

// ---- What the dump says about itself ------------------------------------------

TEST_F(ImportTest, ForeignNamesThatWouldLeaveTheirPlaceAreRefusedBeforeAnythingIsWritten)
{
    // The object id becomes a directory name below "domains". These would climb out of it, name
    // the directory itself, add a level, or look like an option on a command line. The dumps are
    // signed, so the signature is no ground for the refusals.
    const struct {
        const char* what;
        DumpFiles files;
    } cases[] = {
        {"object id ../..", DomainDump("../..")},
        {"empty object id", DomainDump("")},
        {"object id with a separator", DomainDump("a/b")},
        {"object id as an option", DomainDump("-rf")},
    };
    const TreeListing before = ListTree(sandbox.dumpsDir());
    for (const auto& c : cases) {
        PackDump(work, sourceDir / "dump.tar", c.files, true);
        EXPECT_NE("", failedImport("dump.tar")) << c.what;
        // Compared after each case, so that a file left behind is reported with the dump that
        // caused it.
        EXPECT_EQ(before, ListTree(sandbox.dumpsDir())) << c.what;
    }
}

TEST_F(ImportTest, ValuesFromTheOldDumpToolAreCheckedToo)
{
    // These values come from the output of the old tool and not from a descriptor, so they take
    // another way into the import and need the same limits on type, object id and timestamp.
    const struct {
        const char* what;
        const char* info;
    } cases[] = {
        {"type outside the set", "object_type: planet\nobject_id: a.test\ntimestamp: 1300000000\n"},
        {"object id ../..", "object_type: domain\nobject_id: ../..\ntimestamp: 1300000000\n"},
        {"non-digit timestamp", "object_type: domain\nobject_id: a.test\ntimestamp: 13x\n"},
        {"timestamp as an option", "object_type: domain\nobject_id: a.test\ntimestamp: --help\n"},
    };
    const TreeListing before = ListTree(sandbox.dumpsDir());
    for (const auto& c : cases) {
        PackOldDump(work, sourceDir / "old.tar", c.info, false);
        EXPECT_NE("", failedImport("old.tar")) << c.what;
        EXPECT_EQ(before, ListTree(sandbox.dumpsDir())) << c.what;
    }
    // The first argument of each recorded call says what the tool was asked to do. Anything but
    // "info" would mean that a value was used before it had been checked.
    for (const auto& call : standins.calls("legacy9-lift"))
        EXPECT_EQ("info", call.front()) << "a refused dump reached the conversion";
}

TEST_F(ImportTest, HostileArchivesAreRefusedAndChangeNothing)
{
    const TreeListing before = ListTree(sandbox.dumpsDir());
    // The listing of the dumps directory would not show a file written elsewhere, so the sandbox's
    // etc directory and a file at its root are checked separately.
    const TreeListing outside = ListTree(sandbox.root() + "/etc");
    for (const HostileArchive& hostile : HostileArchives()) {
        hostile.make(sourceDir / "dump.tar");
        EXPECT_NE("", failedImport("dump.tar")) << hostile.what;
        EXPECT_EQ(before, ListTree(sandbox.dumpsDir())) << hostile.what;
    }
    EXPECT_EQ(outside, ListTree(sandbox.root() + "/etc"));
    EXPECT_FALSE(boost::filesystem::exists(sandbox.root() + "/evil"));
}

// ---- Rollback ---------------------------------------------------------------------

// Changes one byte of the first volume of archive that holds text.
void FlipByteIn(const std::string& archive, const std::string& text)
{
    // Collects the volumes by name until one is missing. The size of the list is the next suffix:
    // with only the plain archive in it, the name tried is the archive's plus "1".
    std::vector<std::string> volumes{archive};
    while (boost::filesystem::exists(archive + std::to_string(volumes.size())))
        volumes.push_back(archive + std::to_string(volumes.size()));
    for (const std::string& volume : volumes) {
        std::string bytes = readFile(volume);
        // The text must lie whole within one volume; a run cut by a boundary is not found. The
        // content of 4000 equal bytes spans at most three volumes of 2048, so one of them holds
        // far more than the 100 asked for.
        const std::string::size_type at = bytes.find(text);
        if (at == std::string::npos)
            continue;
        // Flips the lowest bit of the byte in the middle of the text, so 'v' becomes 'w' and the
        // volume keeps its length.
        bytes[at + text.size() / 2] ^= 1;
        std::ofstream(volume, std::ios::binary | std::ios::trunc) << bytes;
        return;
    }
    FAIL() << text << " is in no volume";
}

TEST_F(ImportTest, ImportFailingAtAnyStageLeavesTheRepositoryAsItWas)
{
    // Something of another domain and an older dump of the same one, which
    // must survive every rollback.
    writeAt(sandbox.dumpsDir(), "domains/b.test/backup_info_2301011200.xml", DomainDescriptor("b.test", ""));
    writeAt(sandbox.dumpsDir(), "domains/a.test/backup_info_2301011200.xml", DomainDescriptor("a.test", ""));
    // Lists the whole sandbox and not just the dumps directory, so temporary directories left
    // elsewhere count as a difference too.
    const TreeListing before = ListServerTree(sandbox.root());

    FtpServer ftp;
    // Fails stands for an import that raises and is rolled back. Refused returns a code and is
    // committed. RolledBackLater goes through and is undone afterwards.
    enum Outcome { Fails, Refused, RolledBackLater };
    const struct {
        const char* stage;
        std::function<void()> make;
        Outcome outcome;
    } stages[] = {
        {"conversion",
         [&] { PackOldDump(work, sourceDir / "dump.tar", kOldDomainInfo + std::string("convert_fail: 3\n"), true); },
         Fails},
        // A signed dump in volumes on FTP with a byte of its content changed:
        // every volume is fetched and the archive inspected (in temporary
        // directories) before the signature is found bad.
        {"signature check", [&] {
             // The volumes are written to the FTP server's root, so only the Refused branch below,
             // which opens that server, reads them.
             PackDump(work, ftp.root() + "/dump.tar", DomainDump("a.test"), true, 2048);
             FlipByteIn(ftp.root() + "/dump.tar", std::string(100, 'v'));
         }, Refused},
        {"extraction", [&] {
             PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
             // A directory where the archive's last file goes stops tar half-way.
             writeAt(sandbox.dumpsDir(), "domains/a.test/content/backup_zz_blocked_2401011200.tgz/keep", "x");
         }, Fails},
        {"label comparison", [&] {
             // Adds a content file with the label 2301011200 to a dump labelled 2401011200. The
             // archive is well formed and signed, so it is the comparison of labels that stops it.
             DumpFiles files = DomainDump("a.test");
             files.push_back({"content/backup_vhost_2301011200.tgz", "old content"});
             PackDump(work, sourceDir / "dump.tar", files, true);
         }, Fails},
        {"validation (object type)", [&] {
             // The old dump calls itself a domain's, but the descriptor that comes out of the
             // conversion is a client's. The mismatch shows only after the conversion.
             PackOldDump(work, sourceDir / "dump.tar", kOldDomainInfo, true, ClientDescriptor("c1"));
         }, Fails},
        {"fresh object directory", [&] { PackDump(work, sourceDir / "dump.tar", DomainDump("new.test"), true); },
         RolledBackLater},
    };
    for (const auto& stage : stages) {
        stage.make();
        // Taken after make, because a stage may plant something of its own, such as the directory
        // that blocks the extraction, and the rollback has to leave that in place too.
        const TreeListing ready = ListServerTree(sandbox.root());
        std::string message;
        switch (stage.outcome) {
        case Fails:
            message = failedImport("dump.tar", "domain");
            break;
        case Refused: {
            std::unique_ptr<tRepository> remote(
                CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(ftp.port()), ftp.options().password, true));
            local->BeginTransaction();
            const DumpImportResult result = local->ImportFromRepo(*remote, "dump.tar", "", "", false, true, false);
            // The journal is committed, not rolled back, so the refused import must itself have
            // left nothing behind.
            local->CommitTransaction();
            message = "code " + std::to_string(result.code) + " path '" + result.path + "'";
            EXPECT_EQ("code 6 path ''", message);
            break;
        }
        case RolledBackLater:
            // Imported, then the journal is rolled back as after a later failure.
            local->BeginTransaction();
            import("dump.tar", false, true);
            local->RollbackTransaction();
            message = "rolled back";
            break;
        }
        EXPECT_NE("", message) << stage.stage;
        EXPECT_EQ("", TreeDifference(ready, ListServerTree(sandbox.root()))) << stage.stage << ": " << message;
        // Removes what the extraction stage planted, so that each stage starts from the first
        // listing. For the other stages the directory is absent and the call does nothing.
        boost::filesystem::remove_all(sandbox.dumpsDir() + "/domains/a.test/content");
        EXPECT_EQ("", TreeDifference(before, ListServerTree(sandbox.root()))) << stage.stage;
    }
}

TEST_F(ImportTest, FailedImportRolledBackAfterAnotherFinishedKeepsTheOthersDump)
{
    // Both land in new object directories below a "domains" that neither
    // found; the one rolled back made it, the other finished meanwhile.
    PackDump(work, sourceDir / "c.tar", DomainDump("c.test"), true);
    PackDump(work, sourceDir / "dump.tar", DomainDump("b.test"), true);
    // This journal stays open while the other import below runs and commits, so its rollback comes
    // after "domains" has gained a directory that is not its own.
    local->BeginTransaction();
    ASSERT_EQ(0, local->ImportFromRepo(*source, "c.tar", "", "", false, true, false).code);
    {
        // A second repository object on the same directory has a journal of its own, as a second
        // process would.
        std::unique_ptr<tRepository> other(CreateLocalRepository(sandbox.dumpsDir()));
        other->BeginTransaction();
        ASSERT_EQ(0, other->ImportFromRepo(*source, "dump.tar", "", "", false, true, false).code);
        other->CommitTransaction();
    }
    const TreeListing finished = ListTree(sandbox.dumpsDir() + "/domains/b.test");
    local->RollbackTransaction();
    // The rollback takes away its own object directory but must leave "domains", which it made,
    // because b.test lies in it by now.
    EXPECT_FALSE(exists("domains/c.test"));
    EXPECT_EQ(finished, ListTree(sandbox.dumpsDir() + "/domains/b.test"));
    EXPECT_TRUE(exists("domains/b.test/backup_info_2401011200.xml"));
}

TEST_F(ImportTest, MissingLockDirectoryIsCreated)
{
    // The import takes locks in this directory and has to make it again when it is gone, instead
    // of failing.
    boost::filesystem::remove_all(sandbox.path("var/lock/files"));
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    EXPECT_EQ(0, import("dump.tar", true).code);
    EXPECT_TRUE(boost::filesystem::is_directory(sandbox.path("var/lock/files")));
}

TEST(ImportCode, MissingSignatureWinsElseTheFirstConverterErrorReplacesTheCode)
{
    const auto error = [](int code) {
        return ConverterExceptionPtr(new ConverterException(code, XRB_WHERE, "conversion note"));
    };
    // Two errors with different codes, so that taking the last one instead of the first would show
    // as 9.
    const std::vector<ConverterExceptionPtr> none, two{error(5), error(9)};
    const struct {
        int code;
        const std::vector<ConverterExceptionPtr>& errors;
        int result;
    } cases[] = {{0, none, 0}, {3, none, 3}, {0, two, 5}, {1, two, 5}, {3, two, 5}, {6, two, 6}};
    // With both errors present, codes 0, 1 and 3 all become 5, the code of the first error, while
    // 6 stays 6. Without errors the code passes through unchanged: 0 stays 0 and 3 stays 3.
    for (const auto& c : cases)
        EXPECT_EQ(c.result, ImportCodeAfterConverterErrors(c.code, c.errors)) << c.code << " " << c.errors.size();
}

TEST_F(ImportTest, ConverterThatFailsFailsTheImport)
{
    // Unlike a failed re-encryption, which ends in a code, a failed conversion leaves nothing to
    // import and is raised, even though the import is forced.
    PackOldDump(work, sourceDir / "old.tar", kOldDomainInfo + std::string("convert_fail: 3\n"), false);
    const std::string message = messageOf([&] { import("old.tar", false, true); });
    EXPECT_NE(std::string::npos, message.find("Unable to convert")) << message;
}

TEST_F(ImportTest, OldDumpIsConvertedAndImported)
{
    PackOldDump(work, sourceDir / "old.tar", kOldDomainInfo, false);
    const DumpImportResult result = import("old.tar", false, true);
    // The descriptor keeps the name the conversion gave it, and the status directory checked below
    // is that name without ".xml".
    EXPECT_EQ("domains/example/converted_example_info_1300000000.xml", result.path);
    // The old dump was packed unsigned. Forcing lets it in, but the code still reports the missing
    // signature and the dump is marked with it.
    EXPECT_EQ(6, result.code);
    EXPECT_TRUE(exists("domains/example/content/converted_vhost_1300000000.tgz"));
    EXPECT_TRUE(exists("domains/example/.discovered/converted_example_info_1300000000/status_SIGN-ERROR"));
    // Every descriptor passed the 10.x tool.
    ASSERT_EQ(1u, standins.calls("legacy10-lift").size());
    EXPECT_EQ("--convert", standins.calls("legacy10-lift")[0][0]);
}

TEST_F(ImportTest, DumpOfAnUncoveredTypeIsRefusedBeforeAnythingIsWritten)
{
    PackDump(work, sourceDir / "dump.tar", ServerDump(), true);
    const TreeListing before = ListTree(sandbox.dumpsDir());
    try {
        import("dump.tar", false, false, "domain");
        // Reached only when the import raised nothing; it ends the test there.
        FAIL();
    } catch (const ImportException& e) {
        // The code travels in the exception here, not in a returned result as with 1 or 6.
        EXPECT_EQ(2, e.code);
    }
    EXPECT_EQ(before, ListTree(sandbox.dumpsDir()));
}

TEST_F(ImportTest, CheckOfAnImportedDomainDumpDropsItsStoredStatusAndValidatesAgain)
{
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    const DumpImportResult result = import("dump.tar", true);
    ASSERT_EQ(0, result.code);
    // at() raises on an empty list, where an index would be undefined behaviour.
    ASSERT_EQ(BackupStatus::OK, local->CheckImported(result.path, "").at(0).status);
    ASSERT_TRUE(exists("domains/a.test/.discovered/backup_info_2401011200/status_OK"));

    // The content goes while the stored status_OK stays. A check that relied on the stored status
    // would still answer OK.
    boost::filesystem::remove(sandbox.dumpsDir() + "/domains/a.test/content/backup_vhost_2401011200.tgz");
    const std::vector<ValidationResult> results = local->CheckImported(result.path, "");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(BackupStatus::CONTENT_ERROR, results[0].status);
    // The old marker has to go as well, or later readers would find a status that contradicts the
    // new result.
    EXPECT_FALSE(exists("domains/a.test/.discovered/backup_info_2401011200/status_OK"));
}

// The dump's files are read once for the check of their names and of the
// content: a content file emptied since the import is found so.
TEST_F(ImportTest, CheckOfAnImportedDumpFindsAnEmptiedContentFile)
{
    PackDump(work, sourceDir / "dump.tar", DomainDump("a.test"), true);
    const DumpImportResult result = import("dump.tar", true);
    ASSERT_EQ(0, result.code);
    // The file is still there under its right name and only its size is zero, so a check of the
    // names alone would miss it.
    boost::filesystem::resize_file(sandbox.dumpsDir() + "/domains/a.test/content/backup_vhost_2401011200.tgz", 0);
    const std::vector<ValidationResult> results = local->CheckImported(result.path, "");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(BackupStatus::CONTENT_ERROR, results[0].status);
}

// ---- Names of imported files -------------------------------------------------

TEST_F(ImportTest, ImportedFilesMustCarryTheDumpsName)
{
    // The expected label and prefix are taken from this file name: "2401011200" and "backup". The
    // paths below are relative to the descriptor's directory.
    const std::string descriptor = "domains/a.test/backup_info_2401011200.xml";
    const struct {
        std::vector<std::string> files;
        const char* message;
    } cases[] = {
        {{"backup_info_2401011200.xml", "content/backup_vhost_2401011200.tgz"}, "<no exception>"},
        {{"content/backup_vhost_2301011200.tgz"},
         "Repository error: Dump has wrong format. Archive file 'content/backup_vhost_2301011200.tgz' does not match "
         "to dump label '2401011200'"},
        {{"content/other_vhost_2401011200.tgz"},
         "Repository error: Dump has wrong format. Archive file 'content/other_vhost_2401011200.tgz' does not match "
         "to dump prefix 'backup'"},
    };
    // None of these files is created, so the outcome rests on the names alone. The second case has
    // the right prefix and a wrong label, the third the right label and a wrong prefix, so each
    // message is tied to one rule.
    for (const auto& c : cases)
        EXPECT_EQ(c.message, messageOf([&] { local->CheckImportedFiles(descriptor, c.files); }));
}

} // namespace
