// A dump's props file read as data, bounded, on a local directory and on FTP.
#include "repository-transport/repository/dump_props.h"

#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <set>

using namespace orlax;
using xrbtest::messageOf;
using xrbtest::StorageKind;
using xrbtest::TestStorage;

namespace {

// Descriptor and props path describe the same dump and must stay in step: the metadata directory
// is the descriptor's name without ".xml".
const std::string kDescriptor = "domains/a.test/backup_info_2401011200.xml";
const std::string kProps = "domains/a.test/.discovered/backup_info_2401011200/props";

// Props as the panel writes them, every key the store keeps among them.
const std::string kPanelProps = "GUID_d-1\ndump_full\ndumpresult_warnings\nignored_by_user_U1\nignored_by_user_U2\n"
                                "objectid_a.test\nowner_O-1\nownertype_client\nsize_2048";

// storage must stay declared before repo, which refers to the repository it holds.
class PropsOnStorage : public ::testing::TestWithParam<StorageKind> {
protected:
    xrbtest::Sandbox sandbox;
    TestStorage storage{GetParam()};
    tRepository& repo = storage.repo();

    void SetUp() override { storage.write(kDescriptor, "<migration-dump/>"); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Storage, PropsOnStorage, xrbtest::allStorages(), xrbtest::storageName);

TEST_P(PropsOnStorage, PropsFromOutsideAreRefusedForRepeatedKeysAndSizesThatAreNoSize)
{
    // ignored_by_user may repeat, but objectid, GUID and size may not, even with equal values. An
    // unknown line such as "status_OK" passes as long as it has a key and a value. The lowest
    // int64 size is accepted and the next lower one refused.
    const struct {
        std::string props;
        const char* refusal; // part of the refusal, "" for none
    } cases[] = {
        {kPanelProps, ""},
        {kPanelProps + "\n", ""},
        {kPanelProps + "\nstatus_OK", ""},
        {kPanelProps + "\nobjectid_aaa.victim.com", "gives the property 'objectid' more than once"},
        {"GUID_d-1\nGUID_d-2\nobjectid_a.test", "gives the property 'GUID' more than once"},
        {"objectid_a.test\nsize_1\nsize_1", "gives the property 'size' more than once"},
        {"objectid_a.test\nsize_-1", ""},
        {"objectid_a.test\nsize_-9223372036854775808", ""},
        {"objectid_a.test\nsize_-9223372036854775809", "gives the size"},
        {"objectid_a.test\nsize_99999999999999999999", "gives the size"},
        {"objectid_a.test\nsize_12a", "gives the size '12a'"},
        {"objectid_a.test\nstatus", "is damaged: line 'status' is not a property"},
        {"objectid_a.test\ndumpresult_" + std::string(kMaxPropsLineBytes, 'x'), "is damaged: a line is longer"},
    };
    for (const auto& c : cases) {
        storage.write(kProps, c.props);
        const std::string refusal = RefusalOfForeignProps(repo, kProps);
        // The accepted cases need a comparison of their own: searching for an empty string
        // succeeds in any text, so a wrong refusal would go unnoticed.
        if (*c.refusal == '\0')
            EXPECT_EQ("", refusal) << c.props.substr(0, 80);
        else
            EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << c.props.substr(0, 80) << ": " << refusal;
    }
    // Many short lines past the file's bound.
    std::string many;
    // Each line is short, and its number differs because the text grows. The key is one that may
    // repeat, so only the bound on the whole file can refuse these props.
    while (many.size() <= kMaxPropsBytes)
        many += "ignored_by_user_" + std::to_string(many.size()) + "\n";
    storage.write(kProps, many);
    EXPECT_NE(std::string::npos, RefusalOfForeignProps(repo, kProps).find("holds more than"));
    // No props at all is no refusal: older dumps have none.
    boost::filesystem::remove(storage.dir() + "/" + kProps);
    EXPECT_EQ("", RefusalOfForeignProps(repo, kProps));
}

TEST_P(PropsOnStorage, TheStoreReadsOnlyItsOwnKeysAndRefusesOverLongProps)
{
    // The added lines have the form of properties but are not keys that the store takes from
    // props. The dumpresult line is one, so the result is read from there without an item file.
    storage.write(kProps, kPanelProps + "\nstatus_OK\nmodification_time_x");
    const DiscoveredItems items = repo.GetDiscoveredManager().GetDiscoveredItems(kDescriptor);
    EXPECT_TRUE(items.statuses.empty()) << "a status line of props read as a status";
    EXPECT_EQ("d-1", items.props.GUID);
    EXPECT_EQ("a.test", items.props.objectid);
    EXPECT_EQ(2048, items.props.size);
    EXPECT_EQ("warnings", items.dumpResult);
    EXPECT_EQ((std::set<std::string>{"U1", "U2"}), items.props.ignoredByUser);

    // In the second text the value alone fills the line bound, and the six characters of "owner_"
    // push the line past it.
    for (const std::string& props : {"objectid_a.test\ndumpresult_" + std::string(1 << 20, 'r'),
                                     "objectid_a.test\nowner_" + std::string(kMaxPropsLineBytes, 'o')}) {
        storage.write(kProps, props);
        // The store throws for damaged props, where RefusalOfForeignProps returns the reason as
        // text.
        const std::string text = messageOf([&] { repo.GetDiscoveredManager().GetDiscoveredItems(kDescriptor); });
        EXPECT_NE(std::string::npos, text.find("Dump properties file " + kProps + " is damaged")) << text;
    }
}
