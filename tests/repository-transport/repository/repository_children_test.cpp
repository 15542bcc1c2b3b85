// Child dumps: what one backup run stored below a dump, found, located by
// object and deleted, on a local directory and on a real FTP server alike.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::StorageKind;
using xrbtest::TestStorage;

namespace fs = boost::filesystem;

namespace {

const char kServer[] = "backup_info_2401011200.xml";
const std::string kGuidA = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kOtherGuid = "bbbbbbbb-0000-4000-8000-00000000000b";
// The GUID index entry of a.test.
const std::string kIndexA = ".discovered/" + kGuidA + "_a.test";

// A server dump "backup" of run 2401011200 with the domains a.test and
// b.test and the client c1 (with its domain d.test), and what must never be
// taken for part of it: another run, another prefix, metadata and index
// entries.
const char* const kTree[] = {
    "backup_info_2401011200.xml",
    "backup_info_2402011200.xml",
    "backup_settings_2401011200.tgz",
    ".discovered/backup_info_2401011200/status_OK",
    ".discovered/backup_info_2402011200/status_OK",
    "domains/a.test/backup_info_2401011200.xml",
    "domains/a.test/backup_vhost_2401011200.tgz",
    "domains/a.test/backup_vhost_2401011200.tgz1",
    "domains/a.test/backup_info_2402011200.xml",
    "domains/a.test/other_info_2401011200.xml",
    "domains/a.test/.discovered/backup_info_2401011200/status_OK",
    "domains/a.test/.discovered/backup_info_2402011200/status_OK",
    "domains/a.test/phosting/backup_site_2401011200.tgz",
    "domains/b.test/backup_info_2401011200.xml",
    "clients/c1/backup_info_2401011200.xml",
    "clients/c1/domains/d.test/backup_info_2401011200.xml",
    "clients/c1/domains/d.test/.discovered/backup_info_2401011200/status_OK",
};

class ChildDumps : public ::testing::TestWithParam<StorageKind> {
protected:
    ChildDumps()
    {
        for (const char* rel : kTree)
            storage.write(rel, "x");
        storage.write(kIndexA, "");
    }

    std::vector<std::string> sorted(std::vector<std::string> paths) const
    {
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // Every file left in the storage, relative and sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> found;
        for (fs::recursive_directory_iterator it(storage.dir()), end; it != end; ++it)
            if (fs::is_regular_file(it->status()))
                found.push_back(it->path().string().substr(storage.dir().size() + 1));
        std::sort(found.begin(), found.end());
        return found;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log{LevelDebug};
    TestStorage storage{GetParam()};
    tRepository& repo = storage.repo();
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Storage, ChildDumps, xrbtest::allStorages(), xrbtest::storageName);

TEST_P(ChildDumps, AllChildrenOfAServerDumpAreTheRunsDescriptorsBelowIt)
{
    // Never the server descriptor itself, no archives, nothing of another
    // run or prefix, no metadata.
    EXPECT_EQ(sorted({"clients/c1/backup_info_2401011200.xml", "clients/c1/domains/d.test/backup_info_2401011200.xml",
                      "domains/a.test/backup_info_2401011200.xml", "domains/b.test/backup_info_2401011200.xml"}),
              sorted(repo.GetAllChildBackups(kServer)));

    EXPECT_EQ(std::vector<std::string>{"/clients/c1/domains/d.test/backup_info_2401011200.xml"},
              repo.GetAllChildBackups("/clients/c1/backup_info_2401011200.xml"));
    EXPECT_TRUE(repo.GetAllChildBackups("domains/a.test/backup_info_2401011200.xml").empty());

    // A dump lying in an object directory of a dump of the same run is noted.
    log.clear();
    EXPECT_TRUE(repo.GetAllChildBackups("clients/c1/domains/d.test/backup_info_2401011200.xml").empty());
    EXPECT_TRUE(log.hasLine("backup 'clients/c1/domains/d.test/backup_info_2401011200.xml' is part of another backup"))
        << log.all();
}

TEST_P(ChildDumps, ChildOfOneObjectIsFoundDirectlyInItsObjectDirectory)
{
    struct Case {
        const char* descriptor;
        const char* type;
        const char* name;
        const char* guid;
        const char* expected;
    };
    const Case cases[] = {
        {kServer, "domain", "b.test", "g-b", "/domains/b.test/backup_info_2401011200.xml"},
        {kServer, "domain", "d.test", "g-d", "/clients/c1/domains/d.test/backup_info_2401011200.xml"},
        {kServer, "client", "c1", "g-c", "/clients/c1/backup_info_2401011200.xml"},
        // The name comes from the GUID index.
        {kServer, "domain", "", kGuidA.c_str(), "/domains/a.test/backup_info_2401011200.xml"},
        // Already in the object's directory: returned at once, normalised.
        {"domains//a.test\\backup_info_2401011200.xml", "domain", "a.test", "g-a",
         "/domains/a.test/backup_info_2401011200.xml"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(c.expected, repo.GetChildBackup(c.descriptor, c.type, c.name, c.guid))
            << c.descriptor << " " << c.name;
    }
    EXPECT_FALSE(log.has("in child path")) << log.all();

    const std::string notFound =
        "Repository error: Unable to find child of backup " + std::string(kServer) + " Needed type ";
    // "server" has no group directory: its pattern starts with "//".
    EXPECT_EQ(notFound + "server name admin",
              messageOf([&] { repo.GetChildBackup(kServer, "server", "admin", "g-s"); }));
    EXPECT_EQ(notFound + "domain name zzz.test",
              messageOf([&] { repo.GetChildBackup(kServer, "domain", "zzz.test", "g-z"); }));
    // A descriptor lying deeper than the object's directory is no match.
    storage.write("domains/e.test/phosting/backup_info_2401011200.xml", "x");
    EXPECT_EQ(notFound + "domain name e.test",
              messageOf([&] { repo.GetChildBackup(kServer, "domain", "e.test", "g-e"); }));
    EXPECT_EQ("Repository error: unexpected object type 'admin'",
              messageOf([&] { repo.GetChildBackup(kServer, "admin", "x", "g-x"); }));
}

TEST_P(ChildDumps, CutStoredNameIsCheckedAgainstTheChildDescriptor)
{
    // Names this long are stored cut; the index knows only the cut one,
    // which here belongs to another domain.
    const std::string longName(48, 'l');
    const std::string wanted = longName + ".test";
    const std::string cut = longName.substr(0, 40) + "_1";
    storage.write(".discovered/" + kOtherGuid + "_" + cut, "");
    storage.write("domains/" + cut + "/backup_info_2401011200.xml",
                  "<migration-dump dump-version=\"12.0\"><domain guid=\"g-other\" name=\"other.test\"/>"
                  "</migration-dump>");
    storage.write("domains/" + wanted + "/backup_info_2401011200.xml",
                  "<migration-dump dump-version=\"12.0\"><domain guid=\"g\" name=\"" + wanted +
                      "\"/></migration-dump>");

    EXPECT_EQ("/domains/" + wanted + "/backup_info_2401011200.xml",
              repo.GetChildBackup(kServer, "domain", wanted, "g"));
    EXPECT_TRUE(log.hasLine("Candidate found. Check " + wanted + " name in XML /domains/" + cut +
                            "/backup_info_2401011200.xml"))
        << log.all();
}

TEST_P(ChildDumps, DeletingADumpInsideAnotherLeavesArchivesAndSubdirectories)
{
    repo.DeleteDumpFiles("domains/a.test", "backup", "2401011200", true);
    std::vector<std::string> expected{kIndexA};
    for (const char* rel : kTree)
        if (std::string(rel) != "domains/a.test/backup_info_2401011200.xml" &&
            std::string(rel) != "domains/a.test/.discovered/backup_info_2401011200/status_OK")
            expected.push_back(rel);
    EXPECT_EQ(sorted(expected), files());
    EXPECT_FALSE(storage.exists("domains/a.test/.discovered/backup_info_2401011200"));
}

TEST_P(ChildDumps, DeletingAWholeDumpTakesItsChildrenAndTheirMetadata)
{
    repo.DeleteDumpFiles("", "backup", "2401011200", false);
    EXPECT_EQ(sorted({".discovered/backup_info_2402011200/status_OK", kIndexA,
                      "backup_info_2402011200.xml", "domains/a.test/.discovered/backup_info_2402011200/status_OK",
                      "domains/a.test/backup_info_2402011200.xml", "domains/a.test/other_info_2401011200.xml"}),
              files());
}
