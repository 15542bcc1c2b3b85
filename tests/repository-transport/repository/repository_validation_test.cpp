// Validation of dumps: findings for signature, schema, content files and
// missing increments, stored as status items and read back, with the sample
// dumps of tests/fixtures/validation and the sandbox's stand-in tools.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/transport/ftp_transport.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <map>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::StorageKind;
using xrbtest::TestStorage;

namespace fs = boost::filesystem;

namespace {

const char kServer[] = "backup_info_2401011200.xml";
const char kDomainA[] = "domains/a.test/backup_info_2401011200.xml";
const char kDomainB[] = "domains/b.test/backup_info_2401011200.xml";
const char kVhost0[] = "domains/a.test/content/backup_vhost_2401011200.tgz";
const char kVhost1[] = "domains/a.test/content/backup_vhost_2401011200.tgz1";

// One finding as text: "STATUS|file,file|message".
std::string show(const ValidationResult& result)
{
    std::string files;
    for (const std::string& file : result.files)
        files += (files.empty() ? "" : ",") + file;
    return GetBackupStatusStr(result.status) + "|" + files + "|" + result.message;
}

template <class Results>
std::vector<std::string> show(const Results& results)
{
    std::vector<std::string> shown;
    for (const ValidationResult& result : results)
        shown.push_back(show(result));
    return shown;
}

class DumpValidation : public ::testing::TestWithParam<StorageKind> {
protected:
    DumpValidation()
    {
        const std::string copy = "cp -R '" + std::string(XRB_SOURCE_DIR) + "/tests/fixtures/validation/.' '" +
                                 storage.dir() + "/'";
        if (system(copy.c_str()) != 0)
            throw std::runtime_error(copy);
    }

    // Changes made behind the repository's back: the FTP listing cache of
    // this process must not hide them.
    void put(const std::string& rel, const std::string& content) const
    {
        storage.write(rel, content);
        tRepositoryFtp::ClearListingCache();
    }
    void remove(const std::string& rel) const
    {
        fs::remove_all(storage.dir() + "/" + rel);
        tRepositoryFtp::ClearListingCache();
    }

    // The status items stored for a descriptor: status text -> item text.
    std::map<std::string, std::string> items(const std::string& descriptor) const
    {
        const fs::path path(descriptor);
        const fs::path dir = fs::path(storage.dir()) / path.parent_path() / ".discovered" / path.stem();
        std::map<std::string, std::string> found;
        if (fs::is_directory(dir))
            for (fs::directory_iterator it(dir), end; it != end; ++it) {
                const std::string name = it->path().filename().string();
                if (name.compare(0, 7, "status_") == 0)
                    found[name.substr(7)] = xrbtest::readFile(it->path().string());
            }
        return found;
    }
    void storeItem(const std::string& descriptor, const std::string& status, const std::string& text) const
    {
        const fs::path path(descriptor);
        put((path.parent_path() / ".discovered" / path.stem() / ("status_" + status)).string(), text);
    }
    // Signs a descriptor of the storage in place with the sandbox's key.
    void sign(const std::string& rel) const
    {
        const std::string file = storage.dir() + "/" + rel;
        const std::string command =
            sandbox.productRoot() + "/admin/sbin/dumpseal --sign-envelope '" + file + "' '" + file + "'";
        if (system(command.c_str()) != 0)
            throw std::runtime_error(command);
        fs::remove(sandbox.productRoot() + "/standin/dumpseal.args");
        tRepositoryFtp::ClearListingCache();
    }
    // Changes one byte inside the signed part of a descriptor.
    void tamper(const std::string& rel, const std::string& from, const std::string& to) const
    {
        std::string text = storage.read(rel);
        text.replace(text.find(from), from.size(), to);
        put(rel, text);
    }
    std::size_t calls(const std::string& tool) const { return standins.calls(tool).size(); }

    xrbtest::Sandbox sandbox;
    xrbtest::CapturedLog log{LevelDebug};
    TestStorage storage{GetParam()};
    tRepository& repo = storage.repo();
    xrbtest::Standins standins{sandbox};
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Storage, DumpValidation, xrbtest::allStorages(), xrbtest::storageName);

TEST_P(DumpValidation, GoodDumpIsValidatedOnceAndThenReadFromTheStore)
{
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA)}, show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ((std::map<std::string, std::string>{{"OK", ""}}), items(kDomainA));
    EXPECT_EQ(1u, calls("schemacheck"));
    // Without the signature check the signing tool is never run.
    EXPECT_EQ(0u, calls("dumpseal"));

    log.clear();
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA) + ": "},
              show(repo.ValidateBackup(kDomainA, true)));
    EXPECT_EQ(1u, calls("schemacheck"));
    EXPECT_EQ(0u, calls("dumpseal"));
    EXPECT_FALSE(log.has("common phase")) << log.all();
}

TEST_P(DumpValidation, SignedDumpIsCheckedByTheSigningToolAndItsUnsignedForm)
{
    sign(kDomainA);
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA)}, show(repo.ValidateBackup(kDomainA, true)));
    ASSERT_EQ(1u, calls("dumpseal"));
    EXPECT_EQ("verify", standins.calls("dumpseal")[0][0]);
    // The schema was checked on the tool's unsigned copy.
    ASSERT_EQ(1u, calls("schemacheck"));
    EXPECT_EQ(std::string::npos, standins.calls("schemacheck")[0][1].find(kDomainA));

    // One changed byte: the signature fails, which alone does not block
    // restore.
    sign(kDomainB);
    tamper(kDomainB, "name=\"b.test\"", "name=\"b.tesu\"");
    EXPECT_EQ((std::vector<std::string>{"SIGN-ERROR||" + std::string(kDomainB), "OK||" + std::string(kDomainB)}),
              show(repo.ValidateBackup(kDomainB, true)));
    EXPECT_EQ((std::map<std::string, std::string>{{"OK", ""}, {"SIGN-ERROR", ""}}), items(kDomainB));
}

TEST_P(DumpValidation, RejectedSignatureStillHasItsSchemaAndContentChecked)
{
    sign(kDomainA);
    tamper(kDomainA, "Domain a.test", "Domain a.tesu");
    put(kVhost1, "");
    EXPECT_EQ((std::vector<std::string>{"SIGN-ERROR||" + std::string(kDomainA),
                                        "CONTENT-ERROR|" + std::string(kVhost0) + "," + kVhost1 + "|"}),
              show(repo.ValidateBackup(kDomainA, true)));

    // A descriptor that was never signed is rejected by the tool and still
    // schema-checked as it is.
    put(kDomainB, "<migration-dump dump-version=\"12.0\"><bogus/></migration-dump>");
    const std::string message = messageOf([&] { repo.ValidateBackup(kDomainB, true); });
    EXPECT_NE(std::string::npos, message.find("bogus")) << message;
    EXPECT_EQ((std::map<std::string, std::string>{{"SIGN-ERROR", ""}}), items(kDomainB));
}

TEST_P(DumpValidation, DescriptorThatCannotBeLoadedIsStoredAsWrongFormatAndReported)
{
    sandbox.write("var/halvardyn/feedback-enabled", "");
    repo.EnableErrorReports();
    repo.SetOperationName("GetBackupInfo");
    // Broken after its version: the reader streams past the start.
    put(kDomainA, "<migration-dump dump-version=\"12.0\"><dump-info><description>" + std::string(20000, 'd') +
                      "</description></dump-info><domain guid=\"d-a\"></migration-dump>");
    remove(kVhost0);

    const std::vector<ValidationResult> results = repo.ValidateBackup(kDomainA, false);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(BackupStatus::WRONG_FORMAT, results[0].status);
    const std::string head = std::string(kDomainA) + ": ";
    ASSERT_EQ(0u, results[0].message.find(head + "Failed to load XML document. ")) << results[0].message;
    const std::string text = results[0].message.substr(head.size());
    EXPECT_NE(std::string::npos, text.find("fatal error")) << text;
    // No content check follows; the finding is kept with its text.
    EXPECT_EQ((std::map<std::string, std::string>{{"WRONG-FORMAT", text}}), items(kDomainA));
    ASSERT_EQ(1u, standins.reports().size());
    const std::string report = standins.reports()[0];
    EXPECT_NE(std::string::npos, report.find("<operation>GetBackupInfo</operation>")) << report;
    EXPECT_NE(std::string::npos, report.find("<step>Validation</step>")) << report;

    EXPECT_EQ(std::vector<std::string>{"WRONG-FORMAT||" + std::string(kDomainA) + ": " + text},
              show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ(1u, standins.reports().size());
}

// A WRONG-FORMAT found on a descriptor written since is judged again: the
// new verdict takes its place, under its name when it is the same finding.
TEST_P(DumpValidation, WrongFormatOlderThanItsDescriptorIsJudgedAgain)
{
    const fs::path item = fs::path(storage.dir()) / "domains/a.test/.discovered/backup_info_2401011200/status_WRONG-FORMAT";
    const auto storeOutdated = [&] {
        storeItem(kDomainA, "WRONG-FORMAT", "found on an older descriptor");
        fs::last_write_time(item, fs::last_write_time(storage.dir() + "/" + kDomainA) - 3600);
    };
    const std::string good = storage.read(kDomainA);
    put(kDomainA, "<migration-dump dump-version=\"12.0\"><domain guid=\"d-a\"></migration-dump>");
    storeOutdated();
    const std::vector<ValidationResult> results = repo.ValidateBackup(kDomainA, false);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(BackupStatus::WRONG_FORMAT, results[0].status) << show(results[0]);
    const std::map<std::string, std::string> stored = items(kDomainA);
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(std::string::npos, stored.begin()->second.find("Failed to load XML document")) << stored.begin()->second;

    // The FTP transport keeps a descriptor it read for the repository's life.
    if (GetParam() != StorageKind::Local)
        return;
    put(kDomainA, good);
    storeOutdated();
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA)}, show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ((std::map<std::string, std::string>{{"OK", ""}}), items(kDomainA));
}

TEST_P(DumpValidation, DescriptorTheSchemaRejectsFailsTheValidationAndStoresNothing)
{
    put(kDomainA, "<migration-dump dump-version=\"12.0\"><bogus/></migration-dump>");
    const std::string message = messageOf([&] { repo.ValidateBackup(kDomainA, false); });
    EXPECT_EQ(0u, message.find("Repository error: unable to check xml validity: ")) << message;
    EXPECT_NE(std::string::npos, message.find("bogus")) << message;
    EXPECT_TRUE(items(kDomainA).empty());
}

TEST_P(DumpValidation, SchemaToolThatGivesNoVerdictStoresNothing)
{
    struct Case {
        const char* failure; // exit code, signal name, or "missing"
        const char* message;
    };
    const Case cases[] = {
        {"3", "the schema validation tool failed with exit code 3: schemacheck: forced failure\n"},
        {"SEGV", "the schema validation tool did not finish"},
        {"KILL", "the schema validation tool did not finish"},
        {"missing", "the schema validation tool failed with exit code "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        if (std::string(c.failure) == "missing")
            fs::rename(sandbox.productRoot() + "/admin/sbin/schemacheck", sandbox.path("schemacheck"));
        else
            standins.fail("schemacheck", c.failure);

        try {
            repo.ValidateBackup(kDomainA, false);
            ADD_FAILURE() << "no exception";
        } catch (const RepositoryException& e) {
            EXPECT_EQ(0, e.code);
            EXPECT_EQ(0u, std::string(e.what()).find("Repository error: unable to check xml validity: " +
                                                     std::string(c.message)))
                << e.what();
        }
        EXPECT_TRUE(items(kDomainA).empty());

        if (std::string(c.failure) == "missing")
            fs::rename(sandbox.path("schemacheck"), sandbox.productRoot() + "/admin/sbin/schemacheck");
        else
            fs::remove(sandbox.productRoot() + "/standin/schemacheck.fail");
    }

    // With a working tool the next validation gives the real answer.
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA)}, show(repo.ValidateBackup(kDomainA, false)));
}

TEST_P(DumpValidation, MissingContentIsNamedAndHealsWhenItReturns)
{
    const std::string saved = storage.read(kVhost1);
    remove(kVhost1);
    const std::string broken = "CONTENT-ERROR|" + std::string(kVhost0) + "," + kVhost1 + "|";
    EXPECT_EQ(std::vector<std::string>{broken}, show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ((std::map<std::string, std::string>{{"CONTENT-ERROR", std::string(kVhost0) + "\n" + kVhost1}}),
              items(kDomainA));
    EXPECT_TRUE(log.has("File 'backup_vhost_2401011200.tgz1' does not found in the dump")) << log.all();

    // An empty file is no better; the stored finding is checked again.
    put(kVhost1, "");
    EXPECT_EQ(std::vector<std::string>{broken}, show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_TRUE(log.has("File 'backup_vhost_2401011200.tgz1' has zero size")) << log.all();

    put(kVhost1, saved);
    EXPECT_EQ(std::vector<std::string>{"OK||"}, show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ(1u, items(kDomainA).count("CONTENT-ERROR"));
    EXPECT_EQ(1u, calls("schemacheck"));
}

TEST_P(DumpValidation, ServerDumpValidatesItsChildrenAndReportsASharedBrokenDirectoryOnce)
{
    // The server dump names the content directory of a.test as well; two
    // entries of a.test name its "content" directory.
    std::string server = storage.read(kServer);
    server.replace(server.find("<cid path=\"\""), 12, "<cid path=\"domains/a.test/content\"");
    server.replace(server.find("backup_settings"), 15, "backup_vhost");
    put(kServer, server);
    std::string domain = storage.read(kDomainA);
    domain.replace(domain.find("<cid path=\"logs\""), 16, "<cid path=\"content\"");
    put(kDomainA, domain);
    remove("domains/a.test/content");

    std::vector<std::string> shown = show(repo.ValidateBackup(kServer, false));
    ASSERT_EQ(3u, shown.size());
    EXPECT_EQ("CONTENT-ERROR|" + std::string(kVhost0) + "|", shown[0]);
    std::sort(shown.begin() + 1, shown.end());
    EXPECT_EQ("OK||" + std::string(kDomainA), shown[1]);
    EXPECT_EQ("OK||" + std::string(kDomainB), shown[2]);
    EXPECT_EQ(1u, items(kDomainB).count("OK"));

    // Validated on its own, a.test lists the directory's files once.
    remove("domains/a.test/.discovered");
    EXPECT_EQ(std::vector<std::string>{"CONTENT-ERROR|" + std::string(kVhost0) + "," + kVhost1 + "|"},
              show(repo.ValidateBackup(kDomainA, false)));
}

TEST_P(DumpValidation, StoredStatusesDecideWhetherTheDumpIsValidatedAgain)
{
    // A lone SIGN-ERROR, as an unsigned import leaves it, asks for validation.
    storeItem(kDomainA, "SIGN-ERROR", "");
    EXPECT_EQ((std::vector<std::string>{"SIGN-ERROR||" + std::string(kDomainA) + ": ", "OK||" + std::string(kDomainA)}),
              show(repo.ValidateBackup(kDomainA, false)));
    EXPECT_EQ((std::map<std::string, std::string>{{"OK", ""}, {"SIGN-ERROR", ""}}), items(kDomainA));

    // An unknown status and an empty WRONG-FORMAT item are passed over.
    storeItem(kDomainB, "BOGUS", "x");
    storeItem(kDomainB, "WRONG-FORMAT", "");
    EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainB)}, show(repo.ValidateBackup(kDomainB, false)));
    EXPECT_TRUE(log.has("status string value incorrect: BOGUS")) << log.all();
}

TEST_P(DumpValidation, ContentPathLeavingTheDumpDirectoryIsNeverLookedAt)
{
    // The named file exists where each path leads, so only refusing the path
    // makes the content broken.
    for (const char* path : {"../b.test", "/domains/b.test", "content/../../b.test"}) {
        SCOPED_TRACE(path);
        put(kDomainA, "<migration-dump dump-version=\"12.0\"><domain guid=\"d-a\" name=\"a.test\">"
                                "<cid path=\"" + std::string(path) + "\"><content-file>backup_info_2401011200.xml"
                                "</content-file></cid></domain></migration-dump>");
        remove("domains/a.test/.discovered");
        EXPECT_EQ(std::vector<std::string>{"CONTENT-ERROR|backup_info_2401011200.xml|"},
                  show(repo.ValidateBackup(kDomainA, false)));
    }
}

TEST_P(DumpValidation, IncrementMissingADumpOfItsChainIsPartial)
{
    const std::string increment = "clients/c1/c1_info_2401011200_2401031200.xml";
    const std::list<std::string> related{"2401011200", "2401021200"};
    EXPECT_EQ(std::vector<std::string>{"PARTIAL|c1_info_2401011200_2401021200.xml|"},
              show(repo.ValidateIncrementalBackup(increment, related, false)));

    put("clients/c1/c1_info_2401011200_2401021200.xml", "x");
    EXPECT_TRUE(repo.ValidateIncrementalBackup(increment, related, false).empty());

    remove("clients/c1/c1_info_2401011200.xml");
    EXPECT_EQ(std::vector<std::string>{"PARTIAL|c1_info_2401011200.xml|"},
              show(repo.ValidateIncrementalBackup(increment, related, false)));

    // A related dump that would turn the name into a path is no dump name.
    put("clients/c1/c1_info_2401011200.xml", "x");
    EXPECT_TRUE(repo.ValidateIncrementalBackup(increment, {"2401011200", "../../x", "a/b"}, false).empty());
    EXPECT_TRUE(log.has("Related dump '../../x' of " + increment + " is not a dump name; it is ignored")) << log.all();

    // PARTIAL is never stored.
    EXPECT_TRUE(items(increment).empty());
}

TEST_P(DumpValidation, PackedIncrementsAreLookedForBesideThePackedDump)
{
    const std::string increment = "clients/c1/c1_2401011200_2401031200.tar";
    const std::list<std::string> related{"2401011200", "2401021200"};
    put("clients/c1/c1_2401011200.tar", "x");
    // The earlier increment lies at the root only: not part of this chain.
    put("c1_2401011200_2401021200.tar", "x");
    EXPECT_EQ(std::vector<std::string>{"PARTIAL|c1_2401011200_2401021200.tar|"},
              show(repo.ValidateIncrementalBackup(increment, related, true)));
    put("clients/c1/c1_2401011200_2401021200.tar", "x");
    EXPECT_TRUE(repo.ValidateIncrementalBackup(increment, related, true).empty());
}

// A listing that fails while a dump is validated (one no form can read, a
// content directory the account may not enter) is the storage's failure:
// the validation fails with it and stores nothing, and a deletion that
// cannot read the dump's status deletes nothing.  The same files on a sound
// storage are a sound dump.
TEST(ValidationOnAFailingStorage, AFailedListingIsNoStoredStatus)
{
    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
    struct Case {
        const char* name;
        std::string hostileList;
        std::vector<std::string> deniedDirs;
    } cases[] = {
        {"unreadable listings", "german-months", {}},
        {"content directory denied", "", {"domains/a.test/content"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xrbtest::FtpServerOptions options;
        options.hostileList = c.hostileList;
        options.deniedDirs = c.deniedDirs;
        xrbtest::FtpServer server(options);
        const std::string copy = "cp -R '" + std::string(XRB_SOURCE_DIR) + "/tests/fixtures/validation/.' '" +
                                 server.root() + "/'";
        ASSERT_EQ(0, system(copy.c_str()));
        const auto before = xrbtest::regularFilesUnder(server.root());
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> ftp(
            CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/", "secret", true));

        EXPECT_THROW(ftp->ValidateBackup(kDomainA, false), TransportException);
        EXPECT_THROW(ftp->DeleteBackupWithIncrements(kDomainA, "", true), TransportException);
        EXPECT_EQ(before, xrbtest::regularFilesUnder(server.root()));

        std::unique_ptr<tRepository> local(CreateLocalRepository(server.root()));
        EXPECT_EQ(std::vector<std::string>{"OK||" + std::string(kDomainA)}, show(local->ValidateBackup(kDomainA, false)));
    }
}
