// An unsigned upload is placed where its descriptor says it belongs, or
// refused: its packed header and props never choose another object's
// directory.
#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "repository-transport/base/backup_status.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace orlax;
using namespace xrbtest;

namespace {

// Both names carry the stamp 2401021200, while the bystander dump uses 2401011200, so the two
// dumps can't be confused by file name. Members of one dump have to share this stamp.
const char kDescriptor[] = "backup_info_2401021200.xml";
const char kProps[] = ".discovered/backup_info_2401021200/props";

// Only the path in fullname varies; the name attribute stays kDescriptor even when a case gives a
// path with a different file name. The content-index length of 0 matches the empty dump-index that
// ExampleDump packs.
std::string Header(const std::string& fullName)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-header><dump-info name=\"" + std::string(kDescriptor) +
           "\" fullname=\"" + fullName +
           "\" isFull=\"true\" size=\"0\" dump-original-version=\"12.5\"/><content-index length=\"0\"/></dump-header>";
}

// The dump of domain example.com with the given header path and props.
DumpFiles ExampleDump(const std::string& headerPath, const std::string& props)
{
    // The descriptor inside is the same in each case: domain example.com, GUID d-ex. A refusal
    // therefore comes from the header path or the props disagreeing with it. The content file's
    // name must match the one DomainDescriptor builds from the same stamp.
    return {{"dump-header", Header(headerPath)},
            {"dump-index", ""},
            {kDescriptor, DomainDescriptor("example.com", "", "2401021200", "d-ex")},
            {kProps, props},
            {"content/backup_vhost_2401021200.tgz", "vhost"}};
}

class ImportClaimsTest : public ::testing::Test {
protected:
    // Both repositories are opened on directories that are members declared earlier, so the
    // directories exist first and outlive the repositories. Moving the pointers above sandbox or
    // sourceDir would break this.
    ImportClaimsTest()
        : source(CreateLocalRepository(sourceDir.path())), local(CreateLocalRepository(sandbox.dumpsDir()))
    {
    }

    // The message of the wrong format the import raised ("" when it did not).
    std::string refusal(const DumpFiles& files)
    {
        // Packed without a signature and imported with the signature check off, so the placement
        // claims are what decides. Each call reuses the name dump.tar.
        PackDump(work, sourceDir / "dump.tar", files, false);
        local->BeginTransaction();
        try {
            // The returned result is dropped: an empty return value means that nothing was thrown,
            // and says nothing of the import's code.
            local->ImportFromRepo(*source, "dump.tar", "", "", false, false, true);
            local->CommitTransaction();
            return "";
        } catch (const RepositoryException& e) {
            // The transaction is rolled back before the message is returned, so the caller
            // compares the tree in its final state. An exception of another type is not caught
            // here and fails the test.
            local->RollbackTransaction();
            EXPECT_EQ(2, e.code) << e.what();
            return e.what();
        }
    }

    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir sourceDir;
    ScratchDir work;
    std::unique_ptr<tRepository> source;
    std::unique_ptr<tRepository> local;
};

TEST_F(ImportClaimsTest, HeaderOrPropsNamingAnotherPlaceRefuseTheDumpAndWriteNothing)
{
    // A bystander: the dump of another domain already in the repository.
    writeAt(sandbox.dumpsDir(), "domains/aaa.victim.com/backup_info_2401011200.xml",
            DomainDescriptor("aaa.victim.com", ""));
    // The GUID d-a is the default of DomainDescriptor, so these props agree with the bystander's
    // descriptor. The last two cases below borrow this object id and this GUID in turn.
    writeAt(sandbox.dumpsDir(), "domains/aaa.victim.com/.discovered/backup_info_2401011200/props",
            "GUID_d-a\nobjectid_aaa.victim.com");
    // These props agree with the descriptor of ExampleDump, which leaves the header as the only
    // thing wrong in the first four cases.
    const std::string sound = "GUID_d-ex\nobjectid_example.com";
    const struct {
        const char* what;
        DumpFiles files;
        // A part of the expected message, which tells which claim was refused: the path, the
        // object id or the GUID.
        const char* message;
    } cases[] = {
        {"header at the root, outside the repository",
         ExampleDump("../../../etc/backup_root_info_2401021200.xml", sound), "Descriptor path"},
        {"header of a server dump", ExampleDump(kDescriptor, sound), "Descriptor path"},
        {"header under clients", ExampleDump(std::string("clients/bob/") + kDescriptor, sound), "Descriptor path"},
        {"header of the other domain",
         ExampleDump(std::string("domains/aaa.victim.com/") + kDescriptor, sound), "Descriptor path"},
        {"props naming the other domain",
         ExampleDump(std::string("domains/example.com/") + kDescriptor, "GUID_d-ex\nobjectid_aaa.victim.com"),
         "Object id 'aaa.victim.com'"},
        {"props of another GUID",
         ExampleDump(std::string("domains/example.com/") + kDescriptor, "GUID_d-a\nobjectid_example.com"),
         "Object GUID 'd-a'"},
    };
    // One listing serves all the cases because each must leave the tree unchanged; a file left by
    // one case would show up in the later ones too.
    const TreeListing before = ListTree(sandbox.dumpsDir());
    for (const auto& c : cases) {
        const std::string message = refusal(c.files);
        EXPECT_NE(std::string::npos, message.find(c.message)) << c.what << ": " << message;
        EXPECT_EQ("", TreeDifference(before, ListTree(sandbox.dumpsDir()))) << c.what;
    }
    // No case got as far as running the re-encryption tool, so the refusals come before that step.
    EXPECT_TRUE(standins.calls("dumpcloak").empty());
}

TEST_F(ImportClaimsTest, AgreeingHeaderAndPropsPlaceTheDumpUnderItsObject)
{
    // The second header nests the domain under its client. It is accepted, yet the dump lands in
    // domains/example.com as with the first, so the owner part of the path does not choose the
    // directory.
    for (const std::string& headerPath : {std::string("domains/example.com/") + kDescriptor,
                                          std::string("clients/bob/domains/example.com/") + kDescriptor}) {
        EXPECT_EQ("", refusal(ExampleDump(headerPath, "GUID_d-ex\nobjectid_example.com"))) << headerPath;
        EXPECT_TRUE(boost::filesystem::exists(sandbox.dumpsDir() + "/domains/example.com/" + kDescriptor));
        // Without this the second pass would find the first pass's descriptor, and the existence
        // check would prove nothing.
        boost::filesystem::remove_all(sandbox.dumpsDir() + "/domains");
    }
}

// Props are data: a key the store does not keep is ignored, a known key
// given twice or a size that is no size refuse the dump before the
// repository is touched, the dump's own props and those of its children.
TEST_F(ImportClaimsTest, PropsAreReadAsDataAndRefusedWhenNoSoundDumpCouldHaveThem)
{
    const std::string header = std::string("domains/example.com/") + kDescriptor;
    // ignored_by_user appears twice with different values and is still sound, unlike a second
    // objectid. The values are read back at the end of the test.
    const std::string sound = "GUID_d-ex\ndump_full\ndumpresult_warnings\nignored_by_user_U1\nignored_by_user_U2\n"
                              "objectid_example.com\nowner_O-1\nownertype_client\nsize_2048";
    // A server dump whose own props are sound. Its child a.test has two objectid lines, so the
    // refusal must come from reading the child's props.
    DumpFiles server = ServerDump();
    server.push_back({"domains/a.test/backup_info_2401011200.xml", DomainDescriptor("a.test", "")});
    server.push_back({"domains/a.test/.discovered/backup_info_2401011200/props",
                      "GUID_d-a\nobjectid_a.test\nobjectid_b.test"});
    const struct {
        const char* what;
        DumpFiles files;
        const char* message;
    } cases[] = {
        {"object id twice", ExampleDump(header, sound + "\nobjectid_aaa.victim.com"), "'objectid' more than once"},
        {"size that is no number", ExampleDump(header, "GUID_d-ex\nobjectid_example.com\nsize_1e3"),
         "gives the size '1e3'"},
        {"over-long line",
         ExampleDump(header, "GUID_d-ex\nobjectid_example.com\ndumpresult_" + std::string(200000, 'r')),
         "is damaged"},
        {"object id twice in a child's props", server, "'objectid' more than once"},
    };
    const TreeListing before = ListTree(sandbox.dumpsDir());
    for (const auto& c : cases) {
        const std::string message = refusal(c.files);
        EXPECT_NE(std::string::npos, message.find(c.message)) << c.what << ": " << message;
        EXPECT_EQ("", TreeDifference(before, ListTree(sandbox.dumpsDir()))) << c.what;
    }

    // The panel's props, with status lines among them, import; the lines are
    // no statuses of the dump.
    EXPECT_EQ("", refusal(ExampleDump(header, sound + "\nstatus_CONTENT-ERROR\nstatus_OK")));
    const std::string dump = std::string("domains/example.com/") + kDescriptor;
    EXPECT_NO_THROW(local->CheckImported(dump, ""));
    const BackupInfo info = local->GetBackupInfo(dump, false);
    // The size comes from the size_2048 line of the props; the packed content is only the five
    // bytes of "vhost".
    EXPECT_EQ(2048, info.size);
    EXPECT_EQ("O-1", info.ownerGuid);
    EXPECT_EQ((std::set<std::string>{"U1", "U2"}), info.ignoredByUsers);
    for (const ValidationResult& result : info.validationResults)
        EXPECT_NE(BackupStatus::CONTENT_ERROR, result.status) << result.message;
}

// The utility's own exports of a server, a reseller, a client and a domain
// dump (the last two of a layout nested under their owners) import again.
TEST_F(ImportClaimsTest, OwnExportsOfEveryObjectTypeImport)
{
    auto descriptor = [](const std::string& element, const std::string& guid, const std::string& name) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<migration-dump dump-version=\"12.0.18\" "
               "dump-format=\"panel\">\n  <" + element + " guid=\"" + guid + "\" name=\"" + name +
               "\"/>\n</migration-dump>\n";
    };
    // Each of its own backup run: an export takes what its run left below.
    const struct {
        // dir is where the dump is written and exported from, placed is where its import must put
        // it. They differ for nested dumps: resellers/r1/clients/c1/ comes back as clients/c1/.
        std::string dir, element, guid, id, placed, stamp;
    } dumps[] = {
        {"", "admin", "00000000-0000-0000-0000-000000000001", "admin", "", "2401011200"},
        {"resellers/r1/", "reseller", "r-1", "r1", "resellers/r1/", "2401021200"},
        {"resellers/r1/clients/c1/", "client", "c-1", "c1", "clients/c1/", "2401031200"},
        {"resellers/r1/clients/c1/domains/d1.test/", "domain", "d-1", "d1.test", "domains/d1.test/", "2401041200"},
    };
    for (const auto& dump : dumps) {
        writeAt(sandbox.dumpsDir(), dump.dir + "backup_info_" + dump.stamp + ".xml",
                descriptor(dump.element, dump.guid, dump.id));
        writeAt(sandbox.dumpsDir(), dump.dir + ".discovered/backup_info_" + dump.stamp + "/props",
                "GUID_" + dump.guid + "\ndump_full\nobjectid_" + dump.id);
    }
    for (const auto& dump : dumps) {
        std::vector<std::string> volumes;
        local->ExportToRepo(dump.dir + "backup_info_" + dump.stamp + ".xml", *source, "", "", "", 0, 0, &volumes,
                            nullptr, false);
        ASSERT_EQ(1u, volumes.size()) << dump.element;
        // Renamed after the element so that the import loop can find each archive without keeping
        // the names the exports chose.
        boost::filesystem::rename(sourceDir / volumes.front(), sourceDir / (dump.element + ".tar"));
    }
    // All exports are finished by now. Emptying the repository makes the imports rely on the
    // archives alone, and none can meet its own original.
    boost::filesystem::remove_all(sandbox.dumpsDir());
    boost::filesystem::create_directories(sandbox.dumpsDir());
    local.reset(CreateLocalRepository(sandbox.dumpsDir()));
    for (const auto& dump : dumps) {
        // Here the signature check is on, unlike in refusal, so a code of 0 also shows that the
        // export's own signature was accepted.
        const DumpImportResult result =
            local->ImportFromRepo(*source, dump.element + ".tar", "", "", false, true, false);
        EXPECT_EQ(dump.placed + "backup_info_" + dump.stamp + ".xml", result.path) << dump.element;
        EXPECT_EQ(0, result.code) << dump.element;
    }
}

} // namespace
