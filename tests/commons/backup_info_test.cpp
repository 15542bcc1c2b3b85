/*
 * Checks the value behaviour of the backup records: their default state, how files are appended to
 * a validation result, copying and moving, and ordering by full name. Each test builds its own
 * objects, so no state or order links them. The copy and move test passes one filled record along
 * a chain of assignments and constructions and applies the same checks after each step, then does
 * the same with the extended record. The static assertions guard at compile time what a run cannot
 * show, that moves are declared not to throw.
 */
#include "commons/backup_info.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <type_traits>
#include <utility>

using namespace orlax;

TEST(BackupInfoTest, DefaultHoldsOneOkResultAndCopiesKeepIt)
{
    BackupInfo info;
    // ASSERT stops the test here if the count is wrong, so the indexing below never reaches into
    // an empty vector.
    ASSERT_EQ(1u, info.validationResults.size());
    EXPECT_EQ(BackupStatus::OK, info.validationResults[0].status);
    EXPECT_TRUE(info.validationResults[0].files.empty());
    EXPECT_EQ("", info.validationResults[0].message);
    EXPECT_EQ(0, info.size);
    EXPECT_FALSE(info.isFull);
    EXPECT_FALSE(info.isIncremental);
    EXPECT_EQ("", info.GetCreationDate());

    BackupInfo copy(info);
    // A copy that added its own default result to the copied one would hold 2 here.
    EXPECT_EQ(1u, copy.validationResults.size());
}

TEST(BackupInfoTest, AppendFilesJoinsTheDirectoryOnce)
{
    struct Case {
        std::string directory;
        std::vector<std::string> expected;
    };
    // "a/b" and "a/b/" must both give "a/b/x", and an empty directory must give "x", not "/x".
    // "old" checks that earlier files stay in front.
    const Case cases[] = {
        {"a/b", {"old", "a/b/x", "a/b/y"}},
        {"a/b/", {"old", "a/b/x", "a/b/y"}},
        {"", {"old", "x", "y"}},
    };
    for (const Case& c : cases) {
        ValidationResult result(BackupStatus::CONTENT_ERROR, {"old"}, "m");
        result.AppendFiles(c.directory, {"x", "y"});
        EXPECT_EQ(c.expected, result.files) << "directory '" << c.directory << "'";
    }
}

// Lists of thousands of dumps move their entries into place: a copy of each
// would double the listing's memory.
static_assert(std::is_nothrow_move_constructible<BackupInfo>::value, "a dump moves without copying");
static_assert(std::is_nothrow_move_assignable<BackupInfo>::value, "a dump moves without copying");
static_assert(std::is_nothrow_move_constructible<BackupInfoEx>::value, "a dump moves without copying");

TEST(BackupInfoTest, CopiesAndMovesCarryEveryField)
{
    BackupInfo source;
    source.SetCreationDate("2401011200");
    source.fullName = "clients/john/x_info_2401011200.xml";
    source.fullName2 = source.fullName;
    FileInfo volume;
    volume.name = "x_2401011200.tar";
    source.volumes.push_back(volume);
    source.relatedDumps.push_back("<name>r</name>");
    // Differs from the default OK, so a target that kept its own default result fails the check.
    source.validationResults[0].status = BackupStatus::SIGN_ERROR;
    source.ignoredByUsers.insert("guid-1");

    // Holds source by reference and compares fullName2 with source.fullName, which works only
    // while the two names are set equal above. A failed ASSERT leaves just this lambda; the test
    // goes on.
    auto expectCarried = [&source](const BackupInfo& target, const char* how) {
        EXPECT_EQ("2401011200", target.GetCreationDate()) << how;
        EXPECT_EQ(source.fullName, target.fullName2) << how;
        ASSERT_EQ(1u, target.volumes.size()) << how;
        EXPECT_EQ("x_2401011200.tar", target.volumes.front().name) << how;
        EXPECT_EQ(source.relatedDumps, target.relatedDumps) << how;
        ASSERT_EQ(1u, target.validationResults.size()) << how;
        EXPECT_EQ(BackupStatus::SIGN_ERROR, target.validationResults[0].status) << how;
        EXPECT_EQ(1u, target.ignoredByUsers.count("guid-1")) << how;
    };
    BackupInfo assigned;
    assigned = source;
    expectCarried(assigned, "copy assigned");
    // Copying must leave the source intact, unlike the moves below, whose sources are not read
    // again.
    expectCarried(source, "the source of a copy");
    BackupInfo moved(std::move(assigned));
    expectCarried(moved, "move constructed");
    BackupInfo moveAssigned;
    moveAssigned = std::move(moved);
    expectCarried(moveAssigned, "move assigned");

    BackupInfoEx ex(source);
    EXPECT_EQ("", ex.GetPrefix());
    EXPECT_EQ("", ex.GetLevel());
    EXPECT_EQ(source.fullName, ex.GetFullName());
    ex.SetPrefix("x");
    ex.SetLevel("clients");
    BackupInfoEx other(BackupInfo{});
    other = ex;
    // Self-assignment must not clear the fields, which the next three checks read back.
    other = other;
    EXPECT_EQ("x", other.GetPrefix());
    EXPECT_EQ("clients", other.GetLevel());
    EXPECT_EQ("2401011200", other.GetCreationDate());
    BackupInfoEx movedEx(std::move(other));
    EXPECT_EQ("x", movedEx.GetPrefix());
    EXPECT_EQ("clients", movedEx.GetLevel());
    expectCarried(movedEx, "derived, move constructed");
}

TEST(BackupInfoTest, FullNamesOrderByBytes)
{
    std::vector<std::string> names = {"domains/a/x_info_1.xml", "clients/b/x_info_2.xml", "b_info.xml", "B_info.xml"};
    std::vector<BackupInfo> infos(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        infos[i].fullName = names[i];
    std::sort(infos.begin(), infos.end(),
              [](const BackupInfo& a, const BackupInfo& b) { return a.GetFullName() < b.GetFullName(); });
    std::vector<std::string> sorted;
    for (const BackupInfo& info : infos)
        sorted.push_back(info.GetFullName());
    // Byte order puts 'B' (0x42) before 'b' (0x62); a comparison ignoring case would leave the
    // order of these two names open.
    EXPECT_EQ((std::vector<std::string>{"B_info.xml", "b_info.xml", "clients/b/x_info_2.xml", "domains/a/x_info_1.xml"}),
              sorted);
}
