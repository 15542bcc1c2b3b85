// Props a dump brings are bounded whatever they hold: a props file of one
// line of 200 MB is refused by the import, and one planted in the
// repository is refused by the listing, each run of the binary staying well
// below 256 MiB resident.
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/standins.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace xrbtest;

namespace {

const char kDescriptor[] = "backup_info_2401021200.xml";
const char kProps[] = ".discovered/backup_info_2401021200/props";
const off_t kHugeProps = 200 * 1024 * 1024;

// The domain dump of example.com whose props end in a line of kHugeProps
// bytes, packed into archive.
void PackHugeProps(const ScratchDir& work, const std::string& archive)
{
    const std::string dir = work / "huge";
    writeAt(dir, kDescriptor, DomainDescriptor("example.com", "", "2401021200", "d-ex"));
    writeAt(dir, "content/backup_vhost_2401021200.tgz", "vhost");
    const std::string props = writeAt(dir, kProps, "GUID_d-ex\nobjectid_example.com\ndumpresult_");
    ASSERT_EQ(0, ::truncate(props.c_str(), kHugeProps));
    makeTar(archive, dir, {kDescriptor, kProps, "content/backup_vhost_2401021200.tgz"});
}

TEST(HostileProps, AHugePropsLineIsRefusedByTheImportAndTheListingInBoundedMemory)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    ScratchDir work;
    const std::string archive = work / "dump.tar";
    PackHugeProps(work, archive);
    const long boundKiB = 256 * 1024;

    // A dump of the repository beside which the planted one lies.
    writeAt(sandbox.dumpsDir(), "domains/a.test/backup_info_2401011200.xml", DomainDescriptor("a.test", ""));
    writeAt(sandbox.dumpsDir(), "domains/a.test/.discovered/backup_info_2401011200/props",
            "GUID_d-a\ndump_full\nobjectid_a.test");
    ExpectImportRefusedAsWrongFormat(archive, sandbox.dumpsDir(), work / "import.out", boundKiB);

    // The same props planted in the repository beside the sound dump.
    const std::string planted = sandbox.dumpsDir() + "/domains/example.com";
    ASSERT_EQ(0, std::system(("mkdir -p '" + planted + "' && tar -xf '" + archive + "' -C '" + planted + "'").c_str()));
    const MeasuredRun listed = RunMeasured({"--get-dump-list"}, work / "list.out");
    EXPECT_LT(listed.peakKiB, boundKiB) << listed.out.substr(0, 2000);
    EXPECT_EQ(std::string::npos, listed.out.find(std::string(1000, '\0'))) << "the line was printed";
    EXPECT_EQ(std::string::npos, listed.out.find(" bytes of output>")) << listed.out;
}

} // namespace
