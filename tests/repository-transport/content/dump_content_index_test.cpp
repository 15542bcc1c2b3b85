// The content index of a dump: listings of the nine object content types,
// "object_index" built once and read afterwards, packed dumps read from their
// header, clearing and collecting the index files.  On a local directory and
// on an FTP server where the storage matters.
#include "repository-transport/content/dump_content_index.h"

#include "repository-transport/archive/packed_dump_header.h"
#include "tests/repository-transport/content/content_index_fixtures.h"
#include "tests/support/recording_log.h"

using namespace orlax;
using xrbtest::StorageKind;
namespace fs = boost::filesystem;

namespace {

const char* const kDomainDump = "domains/example.com/backup_example.com_info_2401011200.xml";
const char* const kDomainIndex = "domains/example.com/.discovered/backup_example.com_info_2401011200/object_index";

// A domain dump that holds one or more items of every object type; the
// comments name the column rule each one shows.
const char* const kDomainDescriptor = R"(<?xml version="1.0" encoding="UTF-8"?>
<migration-dump dump-version="17.0">
  <domain name="example.com" guid="d-1">
    <properties><dns-zone/></properties>
    <mailsystem><mailusers><mailuser name="info"/><mailuser name="sales"/></mailusers></mailsystem>
    <maillists><maillist name="news"/></maillists>
    <databases>
      <database name="db1" type="mysql"><db-server><host>localhost</host><port>3306</port></db-server></database>
      <database name="db2" type="postgresql"/>
    </databases>
    <certificates><certificate name="dom-cert"/></certificates>
    <domain-alias name="alias.example"><dns-zone/></domain-alias>
    <phosting>
      <sites>
        <site name="sub.example.com">
          <properties><dns-zone/></properties>
          <certificates><certificate name="site-cert"/></certificates>
        </site>
      </sites>
    </phosting>
  </domain>
</migration-dump>
)";

// The whole "object_index" built from kDomainDescriptor: all nine groups in
// their order, each in document order.
const char* const kDomainObjectIndex =
    "mailbox\tinfo@example.com\n"
    "mailbox\tsales@example.com\n"
    "maillist\tnews@example.com\n"
    "database\tdb1\tlocalhost:3306\tmysql\n"
    "database\tdb2\t:\tpostgresql\n"
    "site\texample.com\n"
    "site\tsub.example.com\n"
    "dnszone\texample.com\n"
    "dnszone\talias.example\n"
    "dnszone\tsub.example.com\n"
    "certificate\tdom-cert\texample.com\n"
    "certificate\tsite-cert\tsub.example.com\n";

// A server dump with accounts of every kind of owner, and the dumps of those
// accounts that give their details.
const char* const kServerDump = "backup_info_2401011200.xml";
const char* const kServerDescriptor = R"(<?xml version="1.0" encoding="UTF-8"?>
<migration-dump dump-version="17.0">
  <admin>
    <certificates><certificate name="server-cert"/></certificates>
    <clients><client-info name="plain" guid="c-1"/></clients>
    <clients><client-info name="acme" guid="c-2"/></clients>
    <resellers>
      <reseller-info name="res" guid="r-1">
        <domain-info name="sub.com" guid="d-2"/>
        <clients><client-info name="inner" guid="c-3"/></clients>
      </reseller-info>
    </resellers>
    <domains><domain-info name="example.com" guid="d-1"/></domains>
    <domains><domain-info name="lost.com" guid="d-9"/></domains>
  </admin>
  <odd><domain-info name="odd.com" guid="d-3"/></odd>
</migration-dump>
)";

void WriteServerDump(xrbtest::ContentIndexTest& test)
{
    test.put(kServerDump, kServerDescriptor);
    test.put("clients/plain/backup_plain_info_2401011200.xml",
                   "<migration-dump><client name=\"plain\"/></migration-dump>");
    test.put("clients/acme/backup_acme_info_2401011200.xml",
                   "<migration-dump><client name=\"acme\"><preferences><pinfo name=\"company\">ACME "
                   "Ltd</pinfo></preferences></client></migration-dump>");
    test.put("resellers/res/backup_res_info_2401011200.xml",
                   "<migration-dump><reseller name=\"res\" contact=\"Ann\"/></migration-dump>");
    test.put("resellers/res/domains/sub.com/backup_sub.com_info_2401011200.xml",
                   "<migration-dump><domain name=\"sub.com\"/></migration-dump>");
    test.put("resellers/res/clients/inner/backup_inner_info_2401011200.xml",
                   "<migration-dump><client name=\"inner\"/></migration-dump>");
    test.put("domains/example.com/backup_example.com_info_2401011200.xml",
                   "<migration-dump><domain name=\"example.com\"><phosting><preferences><sysuser "
                   "name=\"web1\"/></preferences></phosting></domain></migration-dump>");
    test.put("domains/odd.com/backup_odd.com_info_2401011200.xml",
                   "<migration-dump><domain name=\"odd.com\"/></migration-dump>");
}

} // namespace

using ContentIndexTest = xrbtest::ContentIndexTest;

TEST_P(ContentIndexTest, FirstListingBuildsTheWholeIndexAndLaterListingsReadIt)
{
    write(kDomainDump, kDomainDescriptor);
    EXPECT_EQ("info@example.com\nsales@example.com\n",
              list(kDomainDump, [](DumpContentIndex& index) { index.ListMailboxes(); }));
    EXPECT_EQ(kDomainObjectIndex, storage->read(kDomainIndex));

    // From now on the descriptor is never read: a broken one changes nothing.
    write(kDomainDump, "not xml");
    EXPECT_EQ("example.com\nsub.example.com\n", list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }));
    EXPECT_EQ("db1\tlocalhost:3306\tmysql\ndb2\t:\tpostgresql\n",
              list(kDomainDump, [](DumpContentIndex& index) { index.ListDatabases(); }));
}

TEST_P(ContentIndexTest, ColumnRulesOfAccountsAndOwners)
{
    WriteServerDump(*this);
    xrbtest::CapturedLog log;
    // No system user, contact or company: four columns; only a company:
    // five.  An owner that is not an "-info" element is taken one level up;
    // "admin" owns as "admin"; an account without its own dump is left out.
    EXPECT_EQ("sub.com\td-2\tres\treseller\n"
              "example.com\td-1\tadmin\tadmin\tweb1\n"
              "odd.com\td-3\t\t\n",
              list(kServerDump, [](DumpContentIndex& index) { index.ListSubscriptions(); }));
    EXPECT_TRUE(log.hasLine("Unexpected owner node: migration-dump")) << log.all();
    EXPECT_EQ("plain\tc-1\tadmin\tadmin\n"
              "acme\tc-2\tadmin\tadmin\tACME Ltd\n"
              "inner\tc-3\tres\treseller\n",
              list(kServerDump, [](DumpContentIndex& index) { index.ListCustomers(); }));
    EXPECT_EQ("res\tr-1\tadmin\tadmin\tAnn\n",
              list(kServerDump, [](DumpContentIndex& index) { index.ListResellers(); }));
    // A server certificate has one column.
    EXPECT_EQ("server-cert\n", list(kServerDump, [](DumpContentIndex& index) { index.ListCertificates(); }));
}

TEST_P(ContentIndexTest, AnEmptyIndexIsReadNotRebuilt)
{
    write(kDomainDump, kDomainDescriptor);
    write(kDomainIndex, "");
    EXPECT_EQ("", list(kDomainDump, [](DumpContentIndex& index) { index.ListMailboxes(); }));
    EXPECT_EQ("", storage->read(kDomainIndex));
}

TEST_P(ContentIndexTest, OnlyLinesOfTheAskedTypeArePrintedWithoutTheirType)
{
    write(kDomainDump, kDomainDescriptor);
    write(kDomainIndex, "site\tmailbox\tx\nmailbox\tm@x\n\nmailboxes\tno\nmailbox\n");
    EXPECT_EQ("m@x\n", list(kDomainDump, [](DumpContentIndex& index) { index.ListMailboxes(); }));
}

// Names are stored and printed byte for byte (a carriage return or a
// backslash sequence included); an item with a TAB or a line feed in a
// column cannot be carried by an index line and is left out with a log line,
// so it can forge neither a line nor a column.
TEST_P(ContentIndexTest, ItemsTheIndexCannotCarryAreLeftOut)
{
    write(kDomainDump, R"(<migration-dump><domain name="a&#9;b"/><domain name="a&#10;evil"/><domain name="c&#13;d\011"/>)"
                       R"(<database name="d&#13;b" type="my&#10;sql"><db-server><host>h
x</host></db-server></database><database name="d2" type="mysql"/></migration-dump>)");
    xrbtest::CapturedLog log;
    EXPECT_EQ("c\rd\\011\n", list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }));
    const std::string index = storage->read(kDomainIndex);
    EXPECT_EQ("database\td2\t:\tmysql\nsite\tc\rd\\011\n", index);
    EXPECT_EQ("c\rd\\011\n", list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }));
    for (const char* left : {"A site item is left out of the content index: 'a\\tb'",
                             "A site item is left out of the content index: 'a\\nevil'",
                             "A database item is left out of the content index: "})
        EXPECT_TRUE(log.has(left)) << left << "\n" << log.all();
}

// An index whose build failed is never stored: the next listing builds it
// again instead of reading an empty or half-written file.
TEST_P(ContentIndexTest, AFailedBuildStoresNoIndex)
{
    write(kDomainDump, "<migration-dump><domain name=\"x.com\">");
    EXPECT_THROW(list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }), ExTraceableBase<ExDefault>);
    EXPECT_FALSE(storage->exists(kDomainIndex));
    write(kDomainDump, "<backup-dump/>");
    EXPECT_THROW(list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }), ExTraceableBase<ExDefault>);
    EXPECT_FALSE(storage->exists(kDomainIndex));

    write(kDomainDump, kDomainDescriptor);
    EXPECT_EQ("example.com\nsub.example.com\n", list(kDomainDump, [](DumpContentIndex& index) { index.ListSites(); }));
    EXPECT_EQ(kDomainObjectIndex, storage->read(kDomainIndex));
}

TEST_P(ContentIndexTest, ClearIndexRemovesTheIndexesOfTheDumpAndItsChildren)
{
    WriteServerDump(*this);
    const char* const serverDir = ".discovered/backup_info_2401011200/";
    const char* const childDir = "domains/example.com/.discovered/backup_example.com_info_2401011200/";
    for (const char* dir : {serverDir, childDir}) {
        write(std::string(dir) + "object_index", "site\tx\n");
        write(std::string(dir) + "webcontent_index", "a\tx\tf\t1\t0\tu\tg\t0644\n");
        write(std::string(dir) + "cid_user-data", "kept");
    }
    // Twice: indexes already gone (and child dumps without any metadata
    // directory) are no failure.
    for (int run = 0; run < 2; ++run) {
        DumpContentIndex index(*repo, spec(kServerDump), "", "", "");
        index.ClearIndex();
    }
    for (const char* dir : {serverDir, childDir}) {
        EXPECT_FALSE(storage->exists(std::string(dir) + "object_index")) << dir;
        EXPECT_FALSE(storage->exists(std::string(dir) + "webcontent_index")) << dir;
        EXPECT_EQ("kept", storage->read(std::string(dir) + "cid_user-data")) << dir;
    }
}

TEST_P(ContentIndexTest, CollectIndexFilesBuildsWhatIsMissing)
{
    WriteServerDump(*this);
    const std::string childCid = "domains/example.com/.discovered/backup_example.com_info_2401011200/cid_user-data";
    write(childCid, xrbtest::GzipOf("1\tx\tf\t1\t0\tu\tg\t0644\n"));
    std::list<ContentIndexFiles> records;
    {
        xrbtest::CapturedStreams output;
        DumpContentIndex index(*repo, spec(kServerDump), "", "", "");
        index.CollectIndexFiles(&records);
        EXPECT_EQ("", output.out());
    }
    tRepositoryTransport& transport = repo->GetTransport();
    std::map<std::string, std::vector<std::string>> byInfoFile;
    for (const ContentIndexFiles& record : records)
        byInfoFile[record.infoFile] = record.indexFiles;
    ASSERT_EQ(1u, byInfoFile.count(kServerDump));
    EXPECT_EQ(kServerDump, records.back().infoFile); // the dump itself comes last
    EXPECT_EQ((std::vector<std::string>{
                  transport.GetFullPath(".discovered/backup_info_2401011200/object_index"),
                  transport.GetFullPath(".discovered/backup_info_2401011200/webcontent_index")}),
              byInfoFile[kServerDump]);
    const std::string childInfo = "domains/example.com/backup_example.com_info_2401011200.xml";
    ASSERT_EQ(1u, byInfoFile.count(childInfo));
    EXPECT_EQ((std::vector<std::string>{
                  transport.GetFullPath("domains/example.com/.discovered/backup_example.com_info_2401011200/"
                                        "object_index"),
                  transport.GetFullPath(childCid)}),
              byInfoFile[childInfo]);
    EXPECT_TRUE(storage->exists(".discovered/backup_info_2401011200/object_index"));
    EXPECT_TRUE(storage->exists(".discovered/backup_info_2401011200/webcontent_index"));
    EXPECT_FALSE(storage->exists("domains/example.com/.discovered/backup_example.com_info_2401011200/"
                                 "webcontent_index"));
    for (const ContentIndexFiles& record : records) {
        if (record.infoFile == childInfo) {
            EXPECT_EQ("domain", record.objectType);
        }
    }
}

TEST_P(ContentIndexTest, PackedDumpPrintsEachAccountOnce)
{
    // Three objects whose index files all name the subscription "sub.com";
    // the second names it with another owner.
    const std::string objectIndex = "subscription\tsub.com\td-2\tres\treseller\ncustomer\tacme\tc-2\tadmin\tadmin\n";
    const std::string otherOwner = "subscription\tsub.com\td-2\tadmin\tadmin\nsite\tsub.com\n";
    xrbtest::PackedDump packed;
    packed.object("server", "", "backup_info_2401011200.xml", {{"object_index", objectIndex}});
    packed.object("client", "acme", "clients/acme/backup_acme_info_2401011200.xml",
                  {{"object_index", otherOwner}});
    packed.object("domain", "sub.com", "domains/sub.com/backup_sub.com_info_2401011200.xml",
                  {{"object_index", objectIndex + "site\tsub.com\n"}});
    packed.write(*this, "backup_2401011200.tar");

    EXPECT_EQ("sub.com\td-2\tres\treseller\n",
              list("backup_2401011200.tar", [](DumpContentIndex& index) { index.ListSubscriptions(); }));
    EXPECT_EQ("acme\tc-2\tadmin\tadmin\n",
              list("backup_2401011200.tar", [](DumpContentIndex& index) { index.ListCustomers(); }));
    // Only accounts are counted once: other lines print as they come.
    EXPECT_EQ("sub.com\nsub.com\n", list("backup_2401011200.tar", [](DumpContentIndex& index) { index.ListSites(); }));
    // One object asked for by type and name.
    EXPECT_EQ("sub.com\td-2\tadmin\tadmin\n", list("backup_2401011200.tar",
                                                   [](DumpContentIndex& index) { index.ListSubscriptions(); },
                                                   "client", "acme"));

    // The same lines in an unpacked dump print every time.
    write(kDomainDump, kDomainDescriptor);
    write(kDomainIndex, objectIndex + objectIndex);
    EXPECT_EQ("sub.com\td-2\tres\treseller\nsub.com\td-2\tres\treseller\n",
              list(kDomainDump, [](DumpContentIndex& index) { index.ListSubscriptions(); }));

    // A packed dump collects nothing; its temporary copies are gone.
    std::list<ContentIndexFiles> records;
    DumpContentIndex index(*repo, spec("backup_2401011200.tar"), "", "", "");
    index.CollectIndexFiles(&records);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(moduleTmpIsEmpty());
}

TEST_P(ContentIndexTest, PackedDumpWithoutIndexOrPathListsNothing)
{
    xrbtest::PackedDump packed;
    packed.object("domain", "x.com", "domains/x.com/x_info_2401011200.xml", {});
    packed.write(*this, "x_2401011200.tar");
    EXPECT_EQ("", list("x_2401011200.tar", [](DumpContentIndex& index) { index.ListSites(); }));
    EXPECT_EQ("", list("", [](DumpContentIndex& index) { index.ListSites(); }));
}

INSTANTIATE_TEST_SUITE_P(Storage, ContentIndexTest, xrbtest::allStorages(), xrbtest::storageName);
