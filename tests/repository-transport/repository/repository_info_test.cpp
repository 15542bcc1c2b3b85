// Dump descriptor info on a local directory and on an FTP server: the
// BackupInfo of an unpacked dump from its store record, path and descriptor,
// and of a packed dump from its header, its volumes or its extracted
// descriptor.
#include "tests/repository-transport/repository/dump_fixtures.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/recording_log.h"

using namespace orlax;
using xrbtest::StorageKind;

namespace {

// The object and its owner get different GUIDs, so info that mixed up the two fields would fail
// the comparisons.
const std::string kGuid = "66666666-7777-8888-9999-000000000000";
const std::string kOwner = "11111111-2222-3333-4444-555555555555";

// Adds archive building and result formatting to the storage fixture. The base supplies root(),
// write(), repo and sandbox, so each test here works on the storage kind it was instantiated for.
class RepositoryInfoTest : public xrbtest::RepositoryStorageTest {
protected:
    // Each call builds a new DumpFixture on the same root. What earlier calls wrote stays on disk,
    // so a test can add its dumps in separate statements.
    xrbtest::DumpFixture fixture() const { return xrbtest::DumpFixture(root()); }

    // A packed dump at rel of the files of src (a local directory), members
    // in the given order, cut into volumes of volumeSize bytes when not 0.
    void pack(const std::string& rel, const xrbtest::ScratchDir& src, const std::vector<std::string>& members,
              size_t volumeSize = 0)
    {
        // The write is made for the path it returns. The empty file at that path is what makeTar
        // then turns into the archive.
        const std::string path = write(rel, "");
        xrbtest::makeTar(path, src.path(), members);
        // The first volume keeps the archive's own name and the next one gets a "1" appended, as
        // in x_2401011200.tar and x_2401011200.tar1. With 0 the archive stays in one piece.
        if (volumeSize)
            xrbtest::splitVolumes(path, volumeSize);
    }

    // Flattens the results into one string, so a single comparison covers their number, order,
    // status and message. One result of status value 0 with the message "a.xml" gives "0:a.xml;".
    static std::string statusTexts(const BackupInfo& info)
    {
        std::string texts;
        for (const ValidationResult& r : info.validationResults)
            texts += std::to_string(static_cast<int>(r.status)) + ":" + r.message + ";";
        return texts;
    }
};

} // namespace

TEST_P(RepositoryInfoTest, IncrementFromStoreDescriptorAndPath)
{
    // The first stamp of an increment's name is that of its full dump, the second is its own.
    // 2401011200 is therefore in both names, and 2401021200 is the increment's date.
    const std::string full = "domains/example.com/p_info_2401011200.xml";
    const std::string increment = "domains/example.com/p_info_2401011200_2401021200.xml";
    // The full dump has to exist for the first half of the test: the increment is expected to have
    // one validation result, and a second one appears once this file is gone.
    fixture().descriptor(full, "domain", kGuid, "example.com").props(full, kGuid, "example.com");
    fixture()
        .descriptor(increment, "domain", kGuid, "example.com")
        .props(increment, kGuid, "example.com", true, 512, kOwner)
        .item(increment, "dumpresult_finished", "Backup finished without errors.");

    const BackupInfo info = repo->GetBackupInfo(increment, false);
    EXPECT_EQ("p_info_2401011200_2401021200.xml", info.name);
    EXPECT_EQ(increment, info.fullName);
    EXPECT_EQ("2401021200", info.GetCreationDate());
    EXPECT_TRUE(info.isIncremental);
    EXPECT_EQ("2401011200", info.firstStamp);
    EXPECT_EQ("2401021200", info.secondStamp);
    // The base is a full path in the increment's own directory. The related stamp equals the first
    // stamp, so the base is the dump with that single stamp.
    EXPECT_EQ(full, info.incrementBaseFullName);
    EXPECT_EQ("domain", info.objectType);
    EXPECT_EQ("example.com", info.objectName);
    EXPECT_EQ(kGuid, info.objectGuid);
    EXPECT_EQ("example.com", info.objectId);
    EXPECT_EQ(kOwner, info.ownerGuid);
    EXPECT_EQ("admin", info.ownerType);
    EXPECT_EQ(512, info.size);
    EXPECT_TRUE(info.isFull);
    EXPECT_EQ("dump of example.com", info.description);
    EXPECT_EQ("panel", info.dumpFormat);
    EXPECT_EQ("finished", info.processStatus);
    EXPECT_EQ("Backup finished without errors.", info.dumpResult);
    EXPECT_EQ(std::list<std::string>{"2401011200"}, info.relatedDumps);
    // Exactly one result, whose message is the path of the descriptor that was checked.
    EXPECT_EQ("0:" + increment + ";", statusTexts(info));
    EXPECT_EQ("GetBackupInfo", repo->GetOperationName());

    // With its full dump gone, the increment is partial.
    boost::filesystem::remove(root() + "/" + full);
    // The file was removed on disk, not through the repository, so a listing cached by the FTP
    // side could still show the full dump. The call is static and is made for the local storage as
    // well.
    tRepositoryFtp::ClearListingCache();
    const BackupInfo partial = repo->GetBackupInfo(increment, false);
    // An ASSERT, since the next lines index the second element. The first result stays in front,
    // and the missing base is appended after it.
    ASSERT_EQ(2u, partial.validationResults.size());
    EXPECT_EQ(BackupStatus::PARTIAL, partial.validationResults[1].status);
    // The missing file is named without its directory, unlike incrementBaseFullName.
    EXPECT_EQ(std::vector<std::string>{"p_info_2401011200.xml"}, partial.validationResults[1].files);
}

TEST_P(RepositoryInfoTest, DescriptorWithoutStampsAndServerDump)
{
    // "latest" stands where a stamp would be, so neither stamp is filled, the date falls back to
    // ten zeros and the dump counts as its own base.
    const std::string plain = "domains/example.com/p_info_latest.xml";
    fixture().descriptor(plain, "domain", kGuid, "example.com").props(plain, kGuid, "example.com");
    const BackupInfo info = repo->GetBackupInfo(plain, false);
    EXPECT_EQ("0000000000", info.GetCreationDate());
    EXPECT_EQ("", info.firstStamp);
    EXPECT_EQ("", info.secondStamp);
    EXPECT_FALSE(info.isIncremental);
    EXPECT_EQ(plain, info.incrementBaseFullName);

    // A server dump's object is "admin", whatever its descriptor names.
    fixture().descriptor("backup_info_2401011200.xml", "admin", kOwner, "root-admin");
    // The descriptor at the root was written with type "admin" and name "root-admin". The info
    // must say "server" and "admin" instead.
    const BackupInfo server = repo->GetBackupInfo("backup_info_2401011200.xml", false);
    EXPECT_EQ("server", server.objectType);
    EXPECT_EQ("admin", server.objectName);
}

TEST_P(RepositoryInfoTest, MissingDescriptorIsATransportError)
{
    // Another dump in the same directory, so the directory exists and what is missing is just the
    // requested descriptor.
    write("domains/example.com/p_info_2401021200.xml");
    try {
        repo->GetBackupInfo("domains/example.com/p_info_2401011200.xml", false);
        // Without this a call that returned normally would pass the test, because the checks are
        // in the catch block.
        FAIL() << "no descriptor, no info";
    } catch (const TransportException& e) {
        EXPECT_EQ(NotFound, e.kind) << e.what();
    }
}

TEST_P(RepositoryInfoTest, ExtendedInfoAddsPrefixAndLevel)
{
    const std::string rel = "clients/john/domains/example.com/p_info_2401011200.xml";
    fixture().descriptor(rel, "domain", kGuid, "example.com").props(rel, kGuid, "example.com");
    // The path has two levels, clients/john and domains/example.com, and the prefix is the part of
    // the file name before "_info".
    const BackupInfoEx info = GetBackupInfoEx(*repo, rel);
    EXPECT_EQ("p", info.GetPrefix());
    EXPECT_EQ("domains", info.GetLevel()); // the innermost level
    EXPECT_EQ("example.com", info.objectName);
}

TEST_P(RepositoryInfoTest, PackedDumpWithoutHeaderFromVolumesOrExtractedDescriptor)
{
    xrbtest::ScratchDir src;
    const std::string descriptor = "domains/example.com/x_info_2401011200.xml";
    // The descriptor is written to a scratch directory, not to the storage, so the repository can
    // reach it just through the archive. The recorded size of 77 differs from the archive's size
    // on purpose: the sum of the volumes must win.
    xrbtest::DumpFixture(src.path())
        .descriptor(descriptor, "domain", kGuid, "example.com")
        .props(descriptor, kGuid, "example.com", true, 77);
    // Two volumes are expected, so the archive has to be larger than 6000 bytes and no larger than
    // 12000. A fixture that grows past that breaks the count and the total below.
    pack("dir/x_2401011200.tar", src, {"domains"}, 6000);
    const int64_t total = boost::filesystem::file_size(root() + "/dir/x_2401011200.tar") +
                          boost::filesystem::file_size(root() + "/dir/x_2401011200.tar1");

    // The lightweight call leaves the object fields empty, since there is no header to take them
    // from. Name, size and volumes come from the files, and the date from the stamp in the
    // archive's name.
    const BackupInfo light = repo->GetPackedBackupInfo("dir/x_2401011200.tar", true, false);
    EXPECT_EQ("x_2401011200.tar", light.name);
    EXPECT_EQ("dir/x_2401011200.tar", light.fullName); // the first volume's path
    EXPECT_EQ(total, light.size);
    EXPECT_EQ(2u, light.volumes.size());
    EXPECT_EQ("", light.objectName);
    EXPECT_EQ("", light.objectType);
    EXPECT_EQ("", light.objectGuid);
    EXPECT_EQ("2401011200", light.GetCreationDate());
    ASSERT_EQ(1u, light.validationResults.size());
    EXPECT_EQ(BackupStatus::OK, light.validationResults[0].status);

    // Without the lightweight flag the descriptor is extracted and fills in the object and the
    // description, while fullName and size still describe the archive.
    const BackupInfo full = repo->GetPackedBackupInfo("dir/x_2401011200.tar", false, false);
    EXPECT_EQ("dir/x_2401011200.tar", full.fullName);
    EXPECT_EQ(total, full.size);
    EXPECT_EQ("domain", full.objectType);
    EXPECT_EQ("example.com", full.objectName);
    EXPECT_EQ(kGuid, full.objectGuid);
    EXPECT_EQ("dump of example.com", full.description);
    EXPECT_EQ("0:" + descriptor + ";", statusTexts(full)); // validated where it was extracted
}

TEST_P(RepositoryInfoTest, ArchiveThatCannotBeExtractedIsWrongFormat)
{
    write("dir/broken_2401011200.tar", std::string(3000, 'x'));
    // Archives from elsewhere, extracted as root: a member that would land
    // beside the extraction directory, and a device node beside a good
    // descriptor.
    const std::string script =
        "import tarfile, io, sys\n"
        "def member(t, name, data=b'', kind=tarfile.REGTYPE):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data)\n"
        "    if kind == tarfile.CHRTYPE: i.devmajor, i.devminor = 1, 3\n"
        "    t.addfile(i, io.BytesIO(data))\n"
        "good = open(sys.argv[3], 'rb').read()\n"
        "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    member(t, '../escape_info_2401011200.xml', good)\n"
        "with tarfile.open(sys.argv[2], 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    member(t, 'domains/example.com/d_info_2401011200.xml', good)\n"
        "    member(t, 'domains/example.com/null', kind=tarfile.CHRTYPE)\n";
    xrbtest::ScratchDir work;
    xrbtest::DumpFixture(work.path()).descriptor("good.xml", "domain", kGuid, "example.com");
    const std::string command = "/usr/bin/python3 " + work.write("make.py", script) + " '" +
                                write("dir/hostile_2401011200.tar", "") + "' '" +
                                write("dir/device_2401011200.tar", "") + "' " + work.path() + "/good.xml";
    // An ASSERT, because write() has already left empty files at both paths. If the script failed,
    // the loop would test those instead of the archives meant here.
    ASSERT_EQ(0, std::system(command.c_str())) << command;

    for (const char* archive :
         {"dir/broken_2401011200.tar", "dir/hostile_2401011200.tar", "dir/device_2401011200.tar"}) {
        // A failed extraction is reported as a validation result, not thrown, so the caller still
        // gets an info for the archive.
        const BackupInfo info = repo->GetPackedBackupInfo(archive, false, false);
        ASSERT_EQ(1u, info.validationResults.size()) << archive;
        EXPECT_EQ(BackupStatus::WRONG_FORMAT, info.validationResults[0].status) << archive;
        EXPECT_EQ("Unable to import backup", info.validationResults[0].message) << archive;
        EXPECT_TRUE(info.validationResults[0].files.empty());
    }
    // "../" from an extraction directory directly below tmpDir() would put the member here.
    EXPECT_FALSE(boost::filesystem::exists(sandbox.tmpDir() + "/escape_info_2401011200.xml"));
}

TEST_P(RepositoryInfoTest, ArchiveWithoutDescriptorIsARepositoryError)
{
    xrbtest::ScratchDir src;
    src.write("readme.txt", "no descriptor here");
    // The archive itself is intact, which sets this case apart from the previous test: extraction
    // works, no descriptor turns up, and an exception with code 2 is expected instead of a
    // WRONG_FORMAT result.
    pack("dir/y_2401011200.tar", src, {"readme.txt"});
    try {
        repo->GetPackedBackupInfo("dir/y_2401011200.tar", false, false);
        FAIL() << "an archive without a descriptor describes no dump";
    } catch (const RepositoryException& e) {
        EXPECT_EQ(2, e.code);
        EXPECT_EQ("Repository error: Dump has wrong format. Archive 'dir/y_2401011200.tar' holds no dump descriptor",
                  std::string(e.what()));
    }
}

TEST_P(RepositoryInfoTest, MissingPackedDump)
{
    // A later volume alone does not make a dump: the name without a number has to exist, even for
    // a lightweight call.
    write("dir/z_2401011200.tar1", "a volume without its archive");
    try {
        repo->GetPackedBackupInfo("dir/z_2401011200.tar", true, false);
        FAIL();
    } catch (const RepositoryException& e) {
        EXPECT_EQ(1, e.code);
        EXPECT_EQ("Repository error: File 'dir/z_2401011200.tar' not found", std::string(e.what()));
    }
}

TEST_P(RepositoryInfoTest, PackedDumpWithHeader)
{
    xrbtest::ScratchDir src;
    src.write("dump-header",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<dump-header>\n"
              " <dump-info name=\"p_info_2401011200_2401021200.xml\""
              " fullname=\"domains/example.com/p_info_2401011200_2401021200.xml\" isFull=\"true\""
              " creation-date=\"2401021200\" description=\"from the header\" size=\"4096\" guid=\"" + kGuid + "\""
              " owner-guid=\"" + kOwner + "\" owner-type=\"client\" verification-string=\"v1\" encryption-type=\"none\""
              " dump-original-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\""
              " full-dump-full-name=\"domains/example.com/p_info_2401011200.xml\" full-dump-ts=\"2401011200\""
              " is-increment=\"true\" object-name=\"example.com\">\n"
              "  <dump-status status=\"OK\"/>\n"
              "  <related-dumps><related-dump>2401011200</related-dump></related-dumps>\n"
              "  <dump-result/>\n"
              " </dump-info>\n"
              "</dump-header>\n");
    src.write("dump-index", "");
    src.write("data.txt", "content");
    // The header text is longer than 512 bytes and follows its own 512-byte tar block, so it runs
    // past the first 1024-byte volume. Reading it takes more than one volume.
    pack("dir/p_2401011200_2401021200.tar", src, {"dump-header", "dump-index", "data.txt"}, 1024);

    // Both modes must agree. The archive holds no descriptor, so the full mode can succeed just by
    // using the header too.
    for (bool lightweight : {true, false}) {
        const BackupInfo info = repo->GetPackedBackupInfo("dir/p_2401011200_2401021200.tar", lightweight, false);
        EXPECT_EQ("p_2401011200_2401021200.tar", info.name);
        EXPECT_EQ("p_2401011200_2401021200.tar", info.fullName); // the file name alone, without its directory
        EXPECT_EQ("from the header", info.description);
        EXPECT_EQ("example.com", info.objectName);
        EXPECT_EQ("domain", info.objectType);
        // The size is the header's 4096, not the sum of the volumes as for a dump without a
        // header.
        EXPECT_EQ(4096, info.size);
        EXPECT_EQ("2401021200", info.GetCreationDate());
        EXPECT_TRUE(info.isIncremental);
        // The base is named after the archive, by dropping the second stamp, and not after the
        // header's full-dump-full-name.
        EXPECT_EQ("p_2401011200.tar", info.incrementBaseFullName);
        EXPECT_LT(1u, info.volumes.size());
        // The header's status, then the missing full dump beside it.
        ASSERT_EQ(2u, info.validationResults.size());
        EXPECT_EQ(BackupStatus::OK, info.validationResults[0].status);
        EXPECT_EQ(BackupStatus::PARTIAL, info.validationResults[1].status);
        EXPECT_EQ(std::vector<std::string>{"p_2401011200.tar"}, info.validationResults[1].files);
    }
    // With the full dump beside it (not at the root), the chain is whole.
    write("dir/p_2401011200.tar", "full");
    tRepositoryFtp::ClearListingCache();
    // The file beside the increment holds the text "full" and is no archive, so its presence is
    // enough to remove the PARTIAL result.
    const BackupInfo whole = repo->GetPackedBackupInfo("dir/p_2401011200_2401021200.tar", true, false);
    ASSERT_EQ(1u, whole.validationResults.size());
    EXPECT_EQ(BackupStatus::OK, whole.validationResults[0].status);
}

// Runs each TEST_P above once per storage kind. The plain TEST below needs no storage and runs
// once.
INSTANTIATE_TEST_SUITE_P(Storage, RepositoryInfoTest, xrbtest::allStorages(), xrbtest::storageName);

// ---- rules on one descriptor's values ----------------------------------------

TEST(DumpInfoRules, IncrementBaseAndCreationDate)
{
    // With stamps 2401010000 and 2401020000, a related 2401015000 makes the base the increment
    // 2401010000_2401015000. If the related dumps include the first stamp, or there are none, the
    // base is the full dump. A name with one stamp is its own base, whatever is related.
    const struct {
        const char* fullName;
        std::list<std::string> related;
        const char* base;
        bool incremental;
        const char* date;
    } cases[] = {
        {"d/p_info_2401010000_2401020000.xml", {}, "d/p_info_2401010000.xml", true, "2401020000"},
        {"d/p_info_2401010000_2401020000.xml", {"2401015000"}, "d/p_info_2401010000_2401015000.xml", true, "2401020000"},
        {"d/p_info_2401010000_2401020000.xml", {"2401010000", "2401015000"}, "d/p_info_2401010000.xml", true,
         "2401020000"},
        {"d/p_info_2401010000.xml", {"2401005000"}, "d/p_info_2401010000.xml", false, "2401010000"},
        {"d/p_info.xml", {}, "d/p_info.xml", false, "0000000000"},
    };
    for (const auto& c : cases) {
        BackupInfo info;
        info.fullName = c.fullName;
        ParseDumpTimestamps(c.fullName, info.firstStamp, info.secondStamp);
        info.relatedDumps = c.related;
        // Works from the info alone, so fullName, both stamps and relatedDumps must be set before
        // it.
        ComputeIncrementBase(info);
        EXPECT_EQ(c.base, info.incrementBaseFullName) << c.fullName;
        EXPECT_EQ(c.incremental, info.isIncremental) << c.fullName;
        // The date is the second stamp if there is one, else the first, else ten zeros.
        SetBackupInfoDate(info, c.fullName);
        EXPECT_EQ(c.date, info.GetCreationDate()) << c.fullName;
    }
}
