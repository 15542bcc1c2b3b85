// An import writes the dump it brings and dumps not yet in the repository,
// nothing else.  An archive from outside that also carries files of a dump
// already there (its descriptor, its metadata, its content, in its own
// directory or below a server dump's) leaves that dump byte for byte as it
// was, and the dump still reads as it did: its copies in the archive are
// skipped, whatever they hold.
#include "commons/backup_info.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/repository/repository.h"
#include "repository-transport/transport/ftp_transport.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace orlax;
using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kOld[] = "2401011200"; // the dump already in the repository
const char kNew[] = "2401021200";

DumpFiles Joined(DumpFiles first, const DumpFiles& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The forged copies of the older dump of a.test: another object's
// description and name, content "EVIL", a stored verdict.
DumpFiles ForgedOldDump()
{
    DumpFiles files = DomainFiles("b.test", kOld, "EVIL");
    files.push_back({".discovered/backup_info_" + std::string(kOld) + "/status_OK", ""});
    return files;
}

DumpFiles ServerDumpOf(const std::string& stamp)
{
    DumpFiles files = ServerDump();
    files.erase(files.begin(), files.begin() + 2);
    for (auto& file : files)
        for (std::string* text : {&file.first, &file.second})
            boost::replace_all(*text, kOld, stamp);
    return files;
}

class ImportPresentDumps : public ::testing::TestWithParam<bool> {
protected:
    bool ftpSource() const { return GetParam(); }
    std::string sourceRoot() const { return ftpSource() ? ftp.root() + "/src" : sourceDir.path(); }

    // Imports as the front end does: under the journal, checked after, rolled
    // back on an exception.  "code N", "check N" when the check finds a
    // status that blocks restore, or the text of what was raised.
    std::string import(const DumpFiles& files)
    {
        fs::create_directories(sourceRoot());
        PackDump(work, sourceRoot() + "/dump.tar", files, true);
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> source(
            ftpSource() ? CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/src",
                                           ftp.options().password, true)
                        : CreateLocalRepository(sourceDir.path()));
        std::unique_ptr<tRepository> target(CreateLocalRepository(sandbox.dumpsDir()));
        target->BeginTransaction();
        try {
            const DumpImportResult result = target->ImportFromRepo(*source, "dump.tar", "", "", false, true, false);
            std::string outcome = "code " + std::to_string(result.code);
            if (result.code == DumpImportResult::Imported)
                for (const ValidationResult& checked : target->CheckImported(result.path, ""))
                    if (checked.status != BackupStatus::OK && checked.status != BackupStatus::SIGN_ERROR)
                        outcome = "check " + GetBackupStatusStr(checked.status);
            target->CommitTransaction();
            return outcome;
        } catch (const std::exception& e) {
            target->RollbackTransaction();
            return e.what();
        }
    }

    // How the repository reads the dump: description, object, statuses.
    std::string info(const std::string& descriptor)
    {
        std::unique_ptr<tRepository> repository(CreateLocalRepository(sandbox.dumpsDir()));
        const BackupInfo read = repository->GetBackupInfo(descriptor, false);
        std::string text = read.description + "|" + read.objectName + "|" + read.objectGuid;
        for (const ValidationResult& result : read.validationResults)
            text += "|" + GetBackupStatusStr(result.status);
        return text;
    }

    void put(const DumpFiles& files)
    {
        for (const auto& file : files)
            writeAt(sandbox.dumpsDir(), file.first, file.second);
    }

    Sandbox sandbox;
    Standins standins{sandbox};
    FtpServer ftp;
    ScratchDir sourceDir;
    ScratchDir work;
};

INSTANTIATE_TEST_SUITE_P(Sources, ImportPresentDumps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FtpSource" : "LocalSource");
                         });

TEST_P(ImportPresentDumps, HostileArchiveLeavesEveryDumpAlreadyThereAsItWas)
{
    const std::string oldA = "domains/a.test/backup_info_" + std::string(kOld) + ".xml";
    const struct {
        const char* what;
        DumpFiles archive;
        const char* imported; // the descriptor the import brings
    } cases[] = {
        {"a new dump of the same object carrying the older one",
         Joined(DomainFiles("a.test", kNew, "new a content"), ForgedOldDump()),
         "domains/a.test/backup_info_2401021200.xml"},
        {"a server dump carrying the domain dump of its stamp",
         Joined(ServerDumpOf(kOld), Under("domains/a.test", ForgedOldDump())), "backup_info_2401011200.xml"},
        {"a server dump carrying content and a verdict below a domain dump's descriptor",
         Joined(ServerDumpOf(kOld),
                {{"domains/a.test/content/backup_vhost_2401011200.tgz", "EVIL"},
                 {"domains/a.test/content/backup_extra_2401011200.tgz", "EVIL"},
                 {"domains/a.test/.discovered/backup_info_2401011200/status_OK", ""}}),
         "backup_info_2401011200.xml"},
        {"a server dump carrying a dump of another object directory",
         Joined(ServerDumpOf(kOld), Under("domains/b.test", DomainFiles("a.test", kOld, "EVIL"))),
         "backup_info_2401011200.xml"},
    };
    for (const auto& c : cases) {
        fs::remove_all(sandbox.dumpsDir());
        fs::create_directories(sandbox.dumpsDir());
        put(Under("domains/a.test", DomainFiles("a.test", kOld, "a content")));
        put(Under("domains/b.test", DomainFiles("b.test", kOld, "b content")));
        const std::string before = info(oldA);
        ASSERT_EQ("Domain a.test|a.test|guid-a.test|OK", before);
        const TreeListing earlier = ListTree(sandbox.dumpsDir());

        EXPECT_EQ("code 0", import(c.archive)) << c.what;

        // Every earlier file keeps its bytes; what is new belongs to the
        // imported dump (and its GUID index entry).
        const TreeListing now = ListTree(sandbox.dumpsDir());
        std::istringstream lines(TreeDifference(earlier, now));
        for (std::string line; std::getline(lines, line);) {
            const std::string path = line.substr(1, line.find(' ') - 1);
            EXPECT_EQ('+', line[0]) << c.what << ": " << line;
            EXPECT_EQ(0u, earlier.count(path)) << c.what << ": " << line;
        }
        EXPECT_EQ(1u, now.count(c.imported)) << c.what;
        EXPECT_EQ(before, info(oldA)) << c.what;
        EXPECT_EQ("Domain b.test|b.test|guid-b.test|OK", info("domains/b.test/backup_info_2401011200.xml")) << c.what;
    }
}

// Dumps of a server dump's stamp already in the repository, with stored
// verdicts other than those a fresh check writes: a domain dump checked
// earlier (its OK item holds a text) and a client dump found unsigned only,
// which a check of its own would complete with an OK item.
DumpFiles PresentDumpsWithVerdicts()
{
    const std::string metadata = ".discovered/backup_info_" + std::string(kOld) + "/";
    DumpFiles files = Under("domains/b.test", DomainFiles("b.test", kOld, "b content"));
    files.push_back({"domains/b.test/" + metadata + "status_OK", "checked earlier"});
    const DumpFiles client = {{"backup_info_" + std::string(kOld) + ".xml", ClientDescriptor("c.test")},
                              {metadata + "props", "GUID_c-1\nobjectid_c.test"},
                              {metadata + "status_SIGN-ERROR", ""}};
    return Joined(files, Under("clients/c.test", client));
}

// The check of an import stores verdicts on the dumps it brought only: the
// dumps already there keep their metadata byte for byte and gain no file,
// whether the import commits or is refused.
TEST_P(ImportPresentDumps, CheckOfAnImportLeavesTheVerdictsOfDumpsAlreadyThere)
{
    const std::string brokenDescriptor =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<migration-dump dump-version=\"12.0\"><domain guid=\"guid-n\" name=\"n.test\"><bogus/></domain>"
        "</migration-dump>\n";
    const struct {
        const char* what;
        DumpFiles archive;
        bool refused;
    } cases[] = {
        {"a sound server dump", ServerDumpOf(kOld), false},
        {"a server dump whose new domain dump breaks the schema",
         Joined(ServerDumpOf(kOld),
                {{"domains/n.test/backup_info_" + std::string(kOld) + ".xml", brokenDescriptor},
                 {"domains/n.test/.discovered/backup_info_" + std::string(kOld) + "/props",
                  "GUID_guid-n\nobjectid_n.test"}}),
         true},
    };
    for (const auto& c : cases) {
        fs::remove_all(sandbox.dumpsDir());
        fs::create_directories(sandbox.dumpsDir());
        put(PresentDumpsWithVerdicts());
        const TreeListing earlier = ListTree(sandbox.dumpsDir());

        const std::string outcome = import(c.archive);
        const TreeListing now = ListTree(sandbox.dumpsDir());
        if (c.refused) {
            EXPECT_NE(std::string::npos, outcome.find("unable to check xml validity")) << c.what << ": " << outcome;
            EXPECT_EQ("", TreeDifference(earlier, now)) << c.what;
            continue;
        }
        EXPECT_EQ("code 0", outcome) << c.what;
        EXPECT_EQ(1u, now.count("backup_info_" + std::string(kOld) + ".xml")) << c.what;
        EXPECT_EQ(1u, now.count(".discovered/backup_info_" + std::string(kOld) + "/status_OK")) << c.what;
        std::istringstream lines(TreeDifference(earlier, now));
        for (std::string line; std::getline(lines, line);) {
            const std::string path = line.substr(1, line.find(' ') - 1);
            EXPECT_EQ('+', line[0]) << c.what << ": " << line;
            EXPECT_TRUE(path.compare(0, 8, "domains/") != 0 && path.compare(0, 8, "clients/") != 0)
                << c.what << ": " << line;
        }
    }
}

} // namespace
