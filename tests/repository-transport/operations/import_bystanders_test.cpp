// An import changes only the dump it brings.  A repository holds bystanders
// that share the imported dump's prefix and stamps (a dump of another
// object with the same stamp, a server dump, another dump of the same
// object), and each import of the table fails, is refused or succeeds at a
// point of its own, from a local and an FTP source into a local and an FTP
// target.  After each one the whole target tree is compared with what it
// was: a failed or refused import leaves it as it was; a successful one
// only adds the files of its dump.
#include "repository-transport/base/converter_error.h"
#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <memory>

using namespace orlax;
using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const char kStamp[] = "2401021200"; // the imported dump's
const char kOldStamp[] = "2401011200";

DumpFiles WithStamp(DumpFiles files, const std::string& stamp)
{
    for (auto& file : files) {
        boost::replace_all(file.first, kOldStamp, stamp);
        boost::replace_all(file.second, kOldStamp, stamp);
    }
    return files;
}

// The dump of domain a.test as exported, with extra members.
DumpFiles ImportedDomainDump(const DumpFiles& extra = DumpFiles())
{
    DumpFiles files{{"dump-header", "header"}, {"dump-index", "index"}};
    for (const auto& file : DomainFiles("a.test", kStamp, std::string(3000, 'a')))
        files.push_back(file);
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
}

// The server dump of the same run, with its domain b.test as a child dump.
DumpFiles ImportedServerDump(const std::string& childContent)
{
    DumpFiles files = WithStamp(ServerDump(), kStamp);
    for (const auto& file : Under("domains/b.test", DomainFiles("b.test", kStamp, childContent)))
        files.push_back(file);
    return files;
}

void PutBystanders(const std::string& root)
{
    fs::remove_all(root);
    fs::create_directories(root);
    DumpFiles all = ServerDump();
    all.erase(all.begin(), all.begin() + 2); // no header and index in a repository
    for (const auto& file : Under("domains/a.test", DomainFiles("a.test", kOldStamp, "older a content")))
        all.push_back(file);
    for (const auto& file : Under("domains/b.test", DomainFiles("b.test", kStamp, "b content")))
        all.push_back(file);
    for (const auto& file : all)
        writeAt(root, file.first, file.second);
}

struct Route {
    bool ftpSource;
    bool ftpTarget;
};

std::string RouteName(const ::testing::TestParamInfo<Route>& info)
{
    return std::string(info.param.ftpSource ? "Ftp" : "Local") + "To" + (info.param.ftpTarget ? "Ftp" : "Local");
}

class ImportBystanders : public ::testing::TestWithParam<Route> {
protected:
    std::string url(const std::string& dir) const
    {
        return "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/" + dir;
    }
    std::string targetRoot() const { return GetParam().ftpTarget ? ftp.root() + "/repo" : sandbox.dumpsDir(); }
    std::string sourceRoot() const { return GetParam().ftpSource ? ftp.root() + "/src" : sourceDir.path(); }

    // Imports as the front end does: under the journal, checked after, rolled
    // back on an exception.  Returns "code N" or the exception's text.
    std::string import(bool checkSignature)
    {
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> source(GetParam().ftpSource ? CreateRepository(url("src"), "secret", true)
                                                                 : CreateLocalRepository(sourceDir.path()));
        std::unique_ptr<tRepository> target(GetParam().ftpTarget ? CreateRepository(url("repo"), "secret", true)
                                                                 : CreateLocalRepository(sandbox.dumpsDir()));
        target->BeginTransaction();
        try {
            const DumpImportResult result = target->ImportFromRepo(*source, "dump.tar", "", "", false,
                                                                   checkSignature, false);
            if (!result.path.empty() && result.code != DumpImportResult::AlreadyPresent)
                target->CheckImported(result.path, "");
            target->CommitTransaction();
            return "code " + std::to_string(result.code);
        } catch (const std::exception& e) {
            target->RollbackTransaction();
            return e.what();
        } catch (const ConverterExceptionPtr& e) {
            target->RollbackTransaction();
            return e->what();
        }
    }

    Sandbox sandbox;
    Standins standins{sandbox};
    FtpServer ftp;
    ScratchDir sourceDir;
    ScratchDir work;
};

INSTANTIATE_TEST_SUITE_P(Routes, ImportBystanders,
                         ::testing::Values(Route{false, false}, Route{true, false}, Route{false, true},
                                           Route{true, true}),
                         RouteName);

TEST_P(ImportBystanders, OnlyTheImportedDumpChangesWhateverTheOutcome)
{
    // Cuts an archive inside its last member: tar stops half-way.
    const auto truncate = [](const std::string& archive) {
        fs::resize_file(archive, readFile(archive).find(std::string(8000, 'z')) + 4000);
    };
    const struct {
        const char* what;
        DumpFiles files;
        bool sign;
        const char* failingTool; // with its exit code below
        const char* exitCode;
        std::function<void(const std::string&)> spoil;
        const char* outcome; // "" for any failure
        const char* added;   // the directory below which the dump lands
    } cases[] = {
        {"converter exit 117", ImportedDomainDump(), true, "legacy10-lift", "117", nullptr, "", ""},
        {"converter exit 117 with a child dump already there", ImportedServerDump("b content"), true,
         "legacy10-lift", "117", nullptr, "", ""},
        {"converter exit 114", ImportedDomainDump(), true, "legacy10-lift", "114", nullptr, "", ""},
        {"tar fails half-way", ImportedDomainDump({{"content/backup_big_2401021200.tgz", std::string(8000, 'z')}}),
         false, nullptr, nullptr, truncate, "", ""},
        {"signature refused", ImportedDomainDump(), false, nullptr, nullptr, nullptr, "code 6", ""},
        // A file of the imported dump's own name is replaced, kept aside
        // until the import ends.
        {"child dump with other bytes already there", ImportedServerDump("other b content"), true, nullptr, nullptr,
         nullptr, "code 0", ""},
        {"member with another prefix", ImportedDomainDump({{"content/other_vhost_2401021200.tgz", "x"}}), true,
         nullptr, nullptr, nullptr, "", ""},
        {"member with another label", ImportedDomainDump({{"content/backup_vhost_2401011200.tgz", "x"}}), true,
         nullptr, nullptr, nullptr, "", ""},
        {"re-encryption tool fails", ImportedDomainDump(), true, "dumpcloak", "5", nullptr, "code 3",
         "domains/a.test/"},
        {"child dump already there", ImportedServerDump("b content"), true, nullptr, nullptr, nullptr, "code 0",
         ""},
    };
    for (const auto& c : cases) {
        PutBystanders(targetRoot());
        fs::create_directories(sourceRoot());
        const std::string archive = PackDump(work, sourceRoot() + "/dump.tar", c.files, c.sign);
        if (c.spoil)
            c.spoil(archive);
        if (c.failingTool)
            standins.fail(c.failingTool, c.exitCode);
        const TreeListing before = ListTree(targetRoot());

        // Unsigned dumps other than the refused one go through to extraction.
        const std::string outcome = import(c.sign || std::string(c.outcome) == "code 6");

        if (c.failingTool)
            fs::remove(sandbox.productRoot() + "/standin/" + std::string(c.failingTool) + ".fail");
        const std::string difference = TreeDifference(before, ListTree(targetRoot()));
        if (std::string(c.outcome).empty()) {
            EXPECT_EQ(std::string::npos, outcome.find("code ")) << c.what << ": " << outcome;
        } else {
            EXPECT_EQ(c.outcome, outcome) << c.what;
        }
        if (std::string(c.outcome).empty() || std::string(c.outcome) == "code 6") {
            EXPECT_EQ("", difference) << c.what << ": " << outcome;
            continue;
        }
        // Imported: only the dump's own files, and the entries the check
        // adds for it (its GUID index entries, the status items of it and its
        // child dumps), are new or replaced; nothing else changed.
        std::istringstream lines(difference);
        bool added = false;
        for (std::string line; std::getline(lines, line);) {
            const std::string path = line.substr(1, line.find(' ') - 1);
            if (line[0] == '-') {
                EXPECT_NE(std::string::npos, path.find(kStamp)) << c.what << ": " << line;
                EXPECT_NE(std::string::npos, difference.find("\n+" + path + " ")) << c.what << ": " << line;
                continue;
            }
            const bool indexEntry = path.compare(0, 12, ".discovered/") == 0 && path.find('/', 12) == std::string::npos;
            EXPECT_TRUE(indexEntry || (path.find(kStamp) != std::string::npos &&
                                       path.compare(0, std::strlen(c.added), c.added) == 0))
                << c.what << ": " << line;
            added = added || line.find("backup_info_" + std::string(kStamp) + ".xml ") != std::string::npos;
        }
        EXPECT_TRUE(added) << c.what << ": " << difference;
    }
}

} // namespace
