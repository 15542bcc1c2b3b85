// Part file names: what they say of the process that wrote them, for any
// archive's name, and which of them a later run may remove.
#include "repository-transport/base/part_names.h"
#include "tests/support/ended_child.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace orlax;

TEST(PartNames, OnlyHiddenMarkedPartFilesOfGoneProcessesOfThisHostAreAbandoned)
{
    const std::string gone = xrbtest::goneProcessMark();
    // An empty mark would make the substr(8) below throw, so the test stops here first.
    ASSERT_FALSE(gone.empty());
    const std::string own = OwnProcessMark();
    const std::string parent = ProcessMark(getppid());
    // The first eight characters of a mark stand for the host. Choosing between two fillers makes
    // sure the result differs from the real one.
    const std::string otherHost = (gone.compare(0, 8, "00000000") == 0 ? "11111111" : "00000000") + gone.substr(8);
    // Replaces what follows the last '.', the start of the process, with -1. Such a file is kept,
    // because its process cannot be shown to be gone.
    const std::string unknownStart = gone.substr(0, gone.rfind('.') + 1) + "-1";

    // After the mark come a '-' and lower-case hex digits, possibly none, so "-Ab" does not count.
    // A mark can itself end in "-1", so the last '-' is the one that separates.
    const struct {
        std::string entry;
        std::string mark; // of any archive
        bool abandoned;
    } cases[] = {
        {".a.tgz.part." + gone + "-", gone, true},
        {".a.tgz.part." + gone + "-12", gone, true},
        {".a.tgz.part." + gone + "-0f3a9c1d2e4b", gone, true},
        // The archive's own name may hold the infix.
        {".a.part.b.tgz.part." + gone + "-3", gone, true},
        {".a.tgz.part." + own + "-1", own, false},
        {".a.tgz.part." + parent + "-1", parent, false},
        {".a.tgz.part." + otherHost + "-1", otherHost, false},
        {".a.tgz.part." + unknownStart + "-1", unknownStart, false},
        {"a.tgz.part." + gone + "-1", "", false},
        {".a.tgz.part." + gone + "-Ab", "", false},
        {".a.tgz.part." + gone, "", false},
        {".a.tgz.part.0f3a9c1d2e4b", "", false},
        {".a.tgz.deleting." + gone, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.mark, AnyPartFileMark(c.entry));
        EXPECT_EQ(c.abandoned, IsAbandonedPartFile(c.entry));
    }
    // The archive name must match in full: "b.tgz" does not claim a part file of "a.part.b.tgz".
    EXPECT_EQ(gone, PartFileMark("a.part.b.tgz", ".a.part.b.tgz.part." + gone + "-3"));
    EXPECT_EQ("", PartFileMark("b.tgz", ".a.part.b.tgz.part." + gone + "-3"));
    // The dot goes before the file name, not the directory, and the trailing '-' is ready for the
    // suffix.
    EXPECT_EQ("dir/.a.tgz.part." + own + "-", PassingArchiveName("dir/a.tgz"));
}
