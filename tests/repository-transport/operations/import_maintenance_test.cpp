// Imports and the maintenance of the same object directory: a rotation or a
// deletion never counts, keeps or deletes on account of a dump whose import
// has not committed.  It never waits for a running import of the directory,
// and undoes what a stopped one left before it looks at the dumps.
#include "repository-transport/base/backup_status.h"
#include "repository-transport/repository/files_transaction.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ended_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;
using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const std::vector<std::string> kOlder{"2401010000", "2401020000", "2401030000"};
const char kNew[] = "2401040000";
const char kDir[] = "domains/a.test";

std::string Descriptor(const std::string& stamp) { return std::string(kDir) + "/backup_info_" + stamp + ".xml"; }

class ImportMaintenance : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string& stamp : kOlder)
            put(stamp);
        writeAt(sandbox.dumpsDir(), ".discovered/guid-a.test_a.test", "");
        DumpFiles files = DomainFiles("a.test", kNew, "new content");
        files[1].second = "GUID_guid-a.test\ndump_full\nobjectid_a.test";
        PackDump(work, sourceDir / "new.tar", files, true);
    }

    // A full dump of a.test already in the repository.
    void put(const std::string& stamp)
    {
        DumpFiles files = Under(kDir, DomainFiles("a.test", stamp, "content " + stamp));
        files[1].second = "GUID_guid-a.test\ndump_full\nobjectid_a.test";
        for (const auto& file : files)
            writeAt(sandbox.dumpsDir(), file.first, file.second);
    }

    std::unique_ptr<tRepository> repository() { return std::unique_ptr<tRepository>(CreateLocalRepository(sandbox.dumpsDir())); }

    // Starts the import of new.tar under the journal of target and places
    // the dump; the import is neither checked nor committed.
    void placeNewDump(tRepository& target)
    {
        std::unique_ptr<tRepository> source(CreateLocalRepository(sourceDir.path()));
        target.BeginTransaction();
        const DumpImportResult result = target.ImportFromRepo(*source, "new.tar", "", "", false, true, false);
        ASSERT_EQ(DumpImportResult::Imported, result.code);
        ASSERT_EQ(Descriptor(kNew), result.path);
    }

    // Of the dumps named by stamps, those whose descriptor is there.
    std::vector<std::string> present(std::vector<std::string> stamps) const
    {
        std::vector<std::string> kept;
        for (const std::string& stamp : stamps)
            if (fs::exists(sandbox.dumpsDir() + "/" + Descriptor(stamp)))
                kept.push_back(stamp);
        return kept;
    }
    std::vector<std::string> all() const
    {
        std::vector<std::string> stamps = kOlder;
        stamps.push_back(kNew);
        return stamps;
    }

    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir sourceDir;
    ScratchDir work;
};

// An import killed after it placed the dump, before its check and commit:
// the rotation undoes it first, then keeps the newest dump of those left.
TEST_F(ImportMaintenance, RotationAfterAnImportStoppedBeforeItsCommitUndoesItFirst)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<tRepository> target = repository();
        placeNewDump(*target);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(all(), present(all()));

    repository()->RotateBackups("", Descriptor(kOlder.front()), 1, true);
    EXPECT_EQ(std::vector<std::string>{kOlder.back()}, present(all()));
    EXPECT_FALSE(fs::exists(sandbox.dumpsDir() + "/" + kDir + "/content/backup_vhost_" + kNew + ".tgz"));
}

// A rotation or a deletion beside an import of the directory that has not
// committed does at once what it does alone on the committed dumps: the
// imported dump is neither counted nor deleted, nor deleted by name, and a
// completion of a stopped deletion of the dump being imported passes over
// the files the import placed before their descriptor.  The import then
// commits its dump whole.
TEST_F(ImportMaintenance, RotationAndDeletionPassOverTheImportOfTheirDirectory)
{
    const std::string content = sandbox.dumpsDir() + "/" + kDir + "/content/backup_vhost_" + kNew + ".tgz";
    const std::string marker =
        sandbox.dumpsDir() + "/" + kDir + "/.backup_info_" + kNew + ".xml.deleting." + goneProcessMark();
    const auto deleteOldest = [](tRepository& r) { r.DeleteBackupWithIncrements(Descriptor(kOlder.front()), "", true); };
    const struct {
        const char* what;
        std::function<void(tRepository&)> run;
        std::vector<std::string> left;
        bool overStoppedDeletion; // of the imported dump, which left content behind
    } cases[] = {
        {"rotation", [](tRepository& r) { r.RotateBackups("", Descriptor(kOlder.back()), 1, true); },
         {kOlder[2], kNew}, false},
        {"deletion", deleteOldest, {kOlder[1], kOlder[2], kNew}, false},
        {"deletion with a stopped deletion of the imported dump", deleteOldest, {kOlder[1], kOlder[2], kNew}, true},
        {"deletion of the imported dump",
         [](tRepository& r) {
             try {
                 r.DeleteBackupWithIncrements(Descriptor(kNew), "", true);
                 ADD_FAILURE() << "deleted";
             } catch (const RepositoryException& e) {
                 EXPECT_EQ(1, e.code);
                 EXPECT_NE(std::string::npos, std::string(e.what()).find("its import has not finished")) << e.what();
             }
         },
         all(), false},
    };
    for (const auto& c : cases) {
        fs::remove_all(sandbox.dumpsDir() + "/" + kDir);
        SetUp();
        if (c.overStoppedDeletion) {
            writeAt(sandbox.dumpsDir(), marker.substr(sandbox.dumpsDir().size() + 1), "whole");
            writeAt(sandbox.dumpsDir(), content.substr(sandbox.dumpsDir().size() + 1), "left by the stopped deletion");
        }
        std::unique_ptr<tRepository> target = repository();
        ASSERT_NO_FATAL_FAILURE(placeNewDump(*target));

        // Were it to wait for the import, it would fail once its wait ran out.
        c.run(*repository());
        EXPECT_EQ(c.left, present(all())) << c.what;
        EXPECT_EQ("new content", readFile(content)) << c.what;

        for (const ValidationResult& checked : target->CheckImported(Descriptor(kNew), ""))
            EXPECT_EQ(BackupStatus::OK, checked.status) << c.what << ": " << checked.message;
        target->CommitTransaction();
        target.reset();
        EXPECT_EQ(c.left, present(all())) << c.what;
        // The imported dump is whole; a stopped deletion of it is over.
        EXPECT_EQ("new content", readFile(content)) << c.what;
        EXPECT_FALSE(fs::exists(marker)) << c.what;
    }
}

// An import that has placed a dump's content but not yet its descriptor
// (its journal names the content): the completion of a stopped deletion of
// that name passes over the content, which the import goes on to commit.
TEST_F(ImportMaintenance, CompletedDeletionPassesOverWhatAnImportPlacedBeforeItsDescriptor)
{
    const std::string content = std::string(kDir) + "/content/backup_vhost_" + kNew + ".tgz";
    const std::string marker = std::string(kDir) + "/.backup_info_" + kNew + ".xml.deleting." + goneProcessMark();
    writeAt(sandbox.dumpsDir(), marker, "whole");
    tJournalDir run(sandbox.dumpsDir());
    run.Record("create", content);
    writeAt(sandbox.dumpsDir(), content, "new content");

    repository()->DeleteBackupWithIncrements(Descriptor(kOlder.front()), "", true);
    EXPECT_EQ((std::vector<std::string>{kOlder[1], kOlder[2]}), present(all()));
    EXPECT_EQ("new content", readFile(sandbox.dumpsDir() + "/" + content));
    EXPECT_FALSE(fs::exists(sandbox.dumpsDir() + "/" + marker));
    run.Finish();
}

} // namespace
