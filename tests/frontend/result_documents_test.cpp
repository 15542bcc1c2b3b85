/*
 * Checks, as exact text, what the result printers put on standard output: XML documents about
 * dumps and storage, and plain lines or numbers. Three builders make the sample dumps, each test
 * passes a writer call to a helper that captures its output, and the text is compared with a
 * golden file or an inline literal. The builders are shared between tests, so changing one field
 * can alter several golden files: the incremental dump feeds the single, extended and list
 * documents.
 */
#include "frontend/result_documents.h"

#include "commons/exceptions.h"
#include "tests/support/captured_streams.h"
#include "tests/support/golden.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using namespace orlax;

namespace {

using xrbtest::expectGolden;

// What `print` writes on standard output.
std::string printed(const std::function<void()>& print)
{
    // Capturing has to begin before the callback runs. The returned string is built before the
    // capture object is destroyed at the end of the scope.
    xrbtest::CapturedStreams streams;
    print();
    return streams.out();
}

FileInfo volume(const std::string& name, int64_t size)
{
    FileInfo v;
    v.name = name;
    v.size = size;
    return v;
}

// An increment of a client's dump with every field set: every attribute of
// the full form, statuses with a message, with files only and with both, two
// volumes, related dumps and a dump result.
BackupInfo incrementalClientDump()
{
    BackupInfo info;
    info.name = "client_john_info_2401011200_2401021200.xml";
    info.fullName = "clients/john/client_john_info_2401011200_2401021200.xml";
    info.SetCreationDate("2401021200");
    // The sum of the two volumes below: 4294967296 + 1073741824 = 5368709120. The total and the
    // first volume both exceed 32 bits, so a narrowed size would show in the output.
    info.size = 5368709120LL;
    info.isFull = false;
    // Quotes, an ampersand and angle brackets all have a meaning in XML, so this text exercises
    // the writer's escaping.
    info.description = "Nightly \"john\" & <friends>";
    info.ownerGuid = "00000000-0000-0000-0000-00000000000a";
    info.ownerType = "admin";
    info.objectGuid = "11111111-2222-3333-4444-555555555555";
    info.objectName = "john";
    info.objectType = "client";
    info.verificationString = "c0ffee";
    info.encryptionType = "none";
    info.dumpOriginalVersion = "12.0.18";
    info.dumpFormat = "panel";
    info.contentIncluded = "true";
    // The four results cover the combinations of file list and message: message only, files only,
    // both, and neither.
    info.validationResults = {
        ValidationResult(BackupStatus::SIGN_ERROR, {}, "clients/john/client_john_info_2401011200_2401021200.xml"),
        ValidationResult(BackupStatus::CONTENT_ERROR,
                         {"clients/john/.discovered/c/cid_a/f1.tgz", "clients/john/.discovered/c/cid_a/f2.tgz"}, ""),
        ValidationResult(BackupStatus::WRONG_FORMAT, {"ignored.tgz"}, "the message wins over file names"),
        ValidationResult(BackupStatus::PARTIAL, {}, ""),
    };
    info.volumes = {volume("client_john_2401011200_2401021200.tar", 4294967296LL),
                    volume("client_john_2401011200_2401021200.tar1", 1073741824LL)};
    // The two stamps are those in the dump's own name, and the base's name carries only the first
    // of them.
    info.firstStamp = "2401011200";
    info.incrementBaseFullName = "clients/john/client_john_info_2401011200.xml";
    info.secondStamp = "2401021200";
    info.isIncremental = true;
    info.relatedDumps = {"2401011200", "a <related> & one"};
    info.dumpResult = "<result>done</result>";
    info.processStatus = "finished";
    return info;
}

// A full server dump in one volume, with an empty dump result, an empty
// object GUID and an empty owner GUID.
BackupInfo serverDump()
{
    BackupInfo info;
    info.name = "backup_info_2401011200.xml";
    info.fullName = "backup_info_2401011200.xml";
    info.SetCreationDate("2401011200");
    info.size = 2048;
    info.isFull = true;
    info.ownerType = "admin";
    info.objectName = "admin";
    info.objectType = "server";
    info.dumpFormat = "panel";
    info.volumes = {volume("backup_2401011200.tar", 2048)};
    return info;
}

// A packed dump listed without its header: no dump format, a negative size.
BackupInfo packedDumpWithoutHeader()
{
    // dumpFormat stays unset here, while serverDump() sets it to "panel"; a packed list holding
    // both therefore shows the two forms side by side.
    BackupInfo info;
    info.name = "domain_example.com_2401011200.tar";
    info.fullName = "domain_example.com_2401011200.tar";
    info.SetCreationDate("2401011200");
    // The volumes add up to 107, so a size computed from them could not be mistaken for this one.
    info.size = -1;
    info.description = "never shown in the brief form";
    info.objectName = "example.com";
    info.objectType = "domain";
    info.objectGuid = "66666666-7777-8888-9999-000000000000";
    info.volumes = {volume("domain_example.com_2401011200.tar", 100), volume("domain_example.com_2401011200.tar1", 7)};
    info.relatedDumps = {"2401011200"};
    info.dumpResult = "never shown in the brief form";
    info.processStatus = "";
    return info;
}

TEST(ResultDocuments, DumpInformationInTheFullForm)
{
    expectGolden("dump-info-incremental.xml", printed([] { WriteBackupInfoXml(incrementalClientDump()); }));
    expectGolden("dump-info-server.xml", printed([] { WriteBackupInfoXml(serverDump()); }));
}

TEST(ResultDocuments, ExtendedInformationAddsPrefixAndLevel)
{
    // The callback captures this object by reference, which is fine because it runs before the
    // statement ends.
    BackupInfoEx info(incrementalClientDump());
    info.SetPrefix("client");
    info.SetLevel("clients");
    expectGolden("dump-info-extended.xml", printed([&] { WriteBackupInfoXml(info); }));
}

TEST(ResultDocuments, DumpLists)
{
    expectGolden("dump-list.xml",
              printed([] { WriteDumpListXml({serverDump(), incrementalClientDump()}); }));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list/>\n", printed([] { WriteDumpListXml({}); }));
}

TEST(ResultDocuments, PackedDumpsAreBriefWithoutADumpFormat)
{
    // The count of 3 differs from the two dumps listed, so it cannot be taken from the list's
    // length.
    expectGolden("packed-dump-list.xml",
              printed([] { WritePackedDumpListXml({packedDumpWithoutHeader(), serverDump()}, 3); }));
    // A count of zero is still written as an attribute, even on an empty list.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list skipped-files-count=\"0\"/>\n",
              printed([] { WritePackedDumpListXml({}, 0); }));
    // The same element alone, brief and full.
    expectGolden("storage-dump-brief.xml", printed([] { WriteStorageDumpXml(packedDumpWithoutHeader()); }));
    // Same golden file as for WriteBackupInfoXml, so both writers must print a dump with a format
    // identically.
    expectGolden("dump-info-server.xml", printed([] { WriteStorageDumpXml(serverDump()); }));
}

TEST(ResultDocuments, StorageCredentialsHaveNoDeclaration)
{
    EXPECT_EQ("<dumps-storage-credentials>\n <root-dir>/var/lib/orx/dumps &amp; more</root-dir>\n"
              "</dumps-storage-credentials>\n",
              printed([] { WriteStorageCredentialsXml("/var/lib/orx/dumps & more"); }));
}

TEST(ResultDocuments, AFailureWhileBuildingPrintsNothingOfTheDocument)
{
    BackupInfo broken = incrementalClientDump();
    // No named status is meant by 9; the cast forces a value the writer has to reject.
    broken.validationResults.push_back(ValidationResult(static_cast<BackupStatus>(9), {}, ""));
    // The capture is held here rather than through printed(), which would lose the text when the
    // exception passes through it.
    xrbtest::CapturedStreams streams;
    try {
        // The valid dump comes first, so a writer that printed each dump as it went would already
        // have left output when the second one fails.
        WriteDumpListXml({serverDump(), broken});
        ADD_FAILURE() << "no error";
    } catch (const RepositoryException& e) {
        EXPECT_EQ(0, e.code);
        EXPECT_EQ("Repository error: status value incorrect: 9", std::string(e.what()));
    }
    EXPECT_EQ("", streams.out());
    EXPECT_EQ("", streams.err());
}

TEST(ResultDocuments, PlainResultLines)
{
    // Unlike the other line printers, this one ends without a line break.
    EXPECT_EQ("base-timestamp=2401011200\nlast-increment-path=clients/john/client_john_info_2401011200_2401021200.xml",
              printed([] {
                  PrintIncrementalBaseLines("2401011200", "clients/john/client_john_info_2401011200_2401021200.xml");
              }));
    EXPECT_EQ("-5\n0\n5368709120\n", printed([] {
                  PrintResultNumber(-5);
                  PrintResultNumber(0);
                  PrintResultNumber(5368709120LL);
              }));
    EXPECT_EQ("/dumps/a.tar\n/dumps/a.tar1\n", printed([] { PrintResultLines({"/dumps/a.tar", "/dumps/a.tar1"}); }));
    // An empty list prints nothing at all, not even a blank line.
    EXPECT_EQ("", printed([] { PrintResultLines({}); }));
    EXPECT_EQ("clients/john/x_info_2401011200.xml\n",
              printed([] { PrintResultLine("clients/john/x_info_2401011200.xml"); }));
}

TEST(ResultDocuments, LinesAndDocumentsKeepTheirOrder)
{
    // Plain lines and documents written through separately flushed buffers could come out in
    // another order than the calls.
    EXPECT_EQ("first\n<dumps-storage-credentials>\n <root-dir/>\n</dumps-storage-credentials>\nlast\n",
              printed([] {
                  PrintResultLine("first");
                  WriteStorageCredentialsXml("");
                  PrintResultLine("last");
              }));
}

} // namespace
