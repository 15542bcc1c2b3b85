// Where each kind of object keeps its dumps, the object type and name read
// back from a dump's path and metadata, and the one check that a name from
// outside stays one path component.
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/base/object_dirs.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"

#include <gtest/gtest.h>

#include <memory>

using namespace orlax;
using xrbtest::messageOf;

// The group directory is a single name, while the search directories are a list. A server has
// neither, and that is a valid answer, not an error.
TEST(ObjectDirs, GroupAndSearchDirectoriesByType)
{
    const struct {
        std::string type, group;
        std::vector<std::string> search;
    } cases[] = {
        {"reseller", "resellers", {"resellers"}},
        {"client", "clients", {"clients"}},
        {"domain", "domains", {"domains"}},
        {"server", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.group, GetObjectTypeGroupDir(c.type)) << c.type;
        EXPECT_EQ(c.search, GetObjectTypeSearchDirs(c.type)) << c.type;
    }
    // For a search, an empty type and "any" both mean all three groups, in this order.
    const std::vector<std::string> all{"resellers", "clients", "domains"};
    EXPECT_EQ(all, GetObjectTypeSearchDirs(""));
    EXPECT_EQ(all, GetObjectTypeSearchDirs("any"));

    // The same two values are refused here, because no single group directory could stand for
    // them. "Domain" shows that case counts.
    for (const char* type : {"admin", "", "any", "Domain"}) {
        try {
            GetObjectTypeGroupDir(type);
            ADD_FAILURE() << type;
        } catch (const RepositoryException& e) {
            EXPECT_EQ(0, e.code);
            EXPECT_EQ(std::string("Repository error: unexpected object type '") + type + "'", std::string(e.what()));
        }
    }
    EXPECT_EQ("Repository error: unexpected object type 'admin'",
              messageOf([] { GetObjectTypeSearchDirs("admin"); }));
}

TEST(ObjectDirs, DumpDirOfAnObjectAndNamesThatCannotBeOne)
{
    EXPECT_EQ("domains/example.com", GetObjectDumpDir("domain", "example.com"));
    EXPECT_EQ("clients/c_1", GetObjectDumpDir("client", "c_1"));
    // With no group directory for a server, the result is empty and the object's name does not
    // appear in it.
    EXPECT_EQ("", GetObjectDumpDir("server", "anything"));
    EXPECT_EQ("Repository error: unexpected object type 'admin'", messageOf([] { GetObjectDumpDir("admin", "x"); }));
    // The explicit length keeps the zero byte in the string. Built from the literal alone, it
    // would end at that byte and become the valid name "a".
    const std::vector<std::string> bad{"", "..", ".", "../etc", "a/b", "a\\b", "-rf", std::string("a\0b", 3), "a\nb"};
    for (const std::string& name : bad) {
        const std::string text = messageOf([&] { GetObjectDumpDir("domain", name); });
        // Only the start is compared, since the rest of the message depends on the name.
        EXPECT_EQ(0u, text.find("Repository error: Invalid object name '")) << text;
    }
    // The newline is shown as the four characters \x0a, so the message stays on one line.
    EXPECT_EQ("Repository error: Invalid object name 'a\\x0ab': it must be one non-empty name without '/', '\\', "
              "control characters, a leading '-', and not '.' or '..'",
              messageOf([] { GetObjectDumpDir("domain", "a\nb"); }));
}

TEST(PathComponent, OneSafeNameOrNothing)
{
    // Dots are refused only when they are the whole name, and '-' only in front. The last name has
    // bytes above 0x7f, which are negative where char is signed, so a control character check must
    // not catch them.
    for (const char* good : {"a", "example.com", "..a", "a..", "x-y", "_x", "GUID_1", "名前"})
        EXPECT_TRUE(IsSafePathComponent(good)) << good;
    for (const char* bad : {"", ".", "..", "/", "a/", "/a", "\\", "-", "-x", "a\tb", "a\x7f"})
        EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
}

// The nearest group directory decides: in "resellers/r/clients/c1/..." the third component from
// the end is "clients", so the type is client. Shorter paths and unknown directories give an empty
// type without an exception.
TEST(ObjectTypeByPath, TheThirdComponentFromTheEnd)
{
    xrbtest::Sandbox sandbox;
    // The test writes none of the files named below, so the type has to come from the path text.
    // Declared after the sandbox, the repository is destroyed before it.
    std::unique_ptr<tRepository> repo(CreateLocalRepository(sandbox.dumpsDir()));
    const struct {
        std::string path, type;
    } cases[] = {
        {"clients/c1/c1_info_1201010101.xml", "client"},
        {"resellers/r/clients/c1/c1_info_1201010101.xml", "client"},
        {"resellers/r/r_info_1201010101.xml", "reseller"},
        {"domains/a.test/a_info_1201010101.xml", "domain"},
        {"backup_info_1201010101.xml", ""},
        {"x/backup_info_1201010101.xml", ""},
        {"other/c1/c1_info_1201010101.xml", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type, repo->GetObjectTypeByPath(c.path)) << c.path;
}

class ObjectNameOnStorage : public ::testing::TestWithParam<xrbtest::StorageKind> {
protected:
    // Members are built in order of declaration and destroyed in reverse, so the sandbox exists
    // for the storage's whole life.
    xrbtest::Sandbox sandbox;
    xrbtest::TestStorage storage{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Storage, ObjectNameOnStorage, xrbtest::allStorages(), xrbtest::storageName);

// A stored name of 24 characters is taken as it stands. From 25 on it may have been cut, so the
// name is read from the descriptor's XML instead.
TEST_P(ObjectNameOnStorage, StoredNameUnlessItMayHaveBeenCut)
{
    const std::string descriptor = "clients/cut/cut_info_1201010101.xml";
    // The name in the XML differs from the stored one and from the directory "cut", so the result
    // shows which source was used.
    storage.write(descriptor, "<?xml version=\"1.0\"?>\n<migration-dump dump-version=\"12.1\">"
                              "<client guid=\"g\" name=\"the-whole-client-name-from-xml\"/></migration-dump>");
    tRepository& repo = storage.repo();
    // The directory under ".discovered" is named after the descriptor without its ".xml".
    const std::string props = "clients/cut/.discovered/cut_info_1201010101/props";

    storage.write(props, "objectid_" + std::string(24, 'c'));
    EXPECT_EQ(std::string(24, 'c'), repo.GetObjectName(descriptor));
    // The same repository object is asked again, so a name remembered from the first call would
    // fail the next check.
    storage.write(props, "objectid_" + std::string(25, 'c'));
    EXPECT_EQ("the-whole-client-name-from-xml", repo.GetObjectName(descriptor));
}
