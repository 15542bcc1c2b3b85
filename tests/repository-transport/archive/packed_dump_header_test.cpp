// The header and index of a packed dump: written by Create, packed by real
// tar (split into volumes), and read back in place on a local directory and
// on an FTP server.
#include "commons/product_paths.h"
#include "commons/temp_files.h"
#include "commons/xml_document.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
namespace fs = boost::filesystem;
using xrbtest::StorageKind;
using xrbtest::readFile;

namespace {

// The path is relative to the storage root: Pack puts root() in front of it to build the archive
// on disk, while the repository calls take it as it stands.
const char* const kDump = "clients/c1/c1_1201011230_1201021230.tar";

// Files of one directory tree, relative paths with their contents.
std::map<std::string, std::string> Tree(const std::string& dir)
{
    // A missing directory gives the same empty map as an empty one. Without the check the
    // iterator's constructor would throw on a path that does not exist.
    std::map<std::string, std::string> files;
    if (!fs::exists(dir))
        return files;
    // Directories are recorded too, with a fixed marker, so a stray empty directory also makes a
    // comparison fail. The map sorts by path, which hides the unspecified order in which the
    // iterator visits entries.
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        files[fs::relative(it->path(), dir).string()] = fs::is_regular_file(it->status()) ? readFile(it->path().string()) : "<dir>";
    return files;
}

// Flattens each result to "status|message|file|file" so that whole lists compare as strings and a
// mismatch prints readably. For example "3||x/y|z" is status 3 with an empty message and two
// files, and "0|" is status 0 with neither.
std::vector<std::string> Statuses(const BackupInfo& info)
{
    std::vector<std::string> texts;
    for (const ValidationResult& r : info.validationResults) {
        std::string text = std::to_string(int(r.status)) + "|" + r.message;
        for (const std::string& f : r.files)
            text += "|" + f;
        texts.push_back(text);
    }
    return texts;
}

// The arguments are pasted in unescaped, so callers write XML escapes such as &quot; themselves.
// The content-index length is 0 whatever the objects say, and tests with a filled index member
// still get their bytes, so extraction rests on the offset and length of the single index-file
// elements.
std::string HeaderText(const std::string& dumpInfoAttributes, const std::string& objects,
                       const std::string& dumpInfoChildren = "")
{
    return "<?xml version=\"1.0\"?>\n<dump-header><dump-info " + dumpInfoAttributes + ">" + dumpInfoChildren +
           "</dump-info><content-index length=\"0\">" + objects + "</content-index></dump-header>";
}

// The version lies above the 12.1 that ExtractIndex demands. With an older or absent one the tests
// using it would be turned down for the version and never reach the rule they are about.
const char* const kNewDumpInfo =
    "name=\"c1_info_1201011230.xml\" fullname=\"clients/c1/c1_info_1201011230.xml\" size=\"1\" "
    "dump-original-version=\"12.5.0\"";

// Runs the steps shared by the tests: members are laid out in staging, packed by real tar below
// root(), then read back through repo. The archive is placed directly on disk, so the repository
// under test plays no part in writing it.
class PackedDumpHeaderTest : public xrbtest::RepositoryStorageTest {
protected:
    // Packs the members (laid out in staging) into kDump, cut into volumes of
    // volumeSize bytes (0: one file).
    void Pack(const std::vector<std::string>& members, size_t volumeSize = 0, const std::string& dump = kDump)
    {
        const std::string archive = root() + "/" + dump;
        fs::create_directories(fs::path(archive).parent_path());
        xrbtest::makeTar(archive, staging.path(), members);
        // The assertion makes sure the archive really was cut into three or more volumes, so a
        // multi-volume test cannot pass on a single file. A failed ASSERT here returns from Pack
        // only; the calling test goes on.
        if (volumeSize) {
            ASSERT_GT(xrbtest::splitVolumes(archive, volumeSize), 2);
        }
        // The archive was changed without going through the repository, so a listing cached
        // earlier could describe the previous state. Tests that pack kDump again in a loop depend
        // on this.
        tRepositoryFtp::ClearListingCache();
    }
    // A packed dump of a hand-written header and index member.
    void PackHeader(const std::string& header, const std::string& index, const std::string& dump = kDump)
    {
        // Both files are overwritten on every call, so a test can pack one header after another
        // under the same name.
        staging.write("dump-header", header);
        staging.write("dump-index", index);
        // The order matters: readers expect the header as the first member and the index right
        // after it.
        Pack({"dump-header", "dump-index"}, 0, dump);
    }
    // Lists the volumes anew on each call, so it has to come after Pack. ReadFromArchive takes
    // this list, while the extract methods take the dump's name.
    std::list<FileInfo> Volumes() { return repo->GetDumpVolumes(kDump); }

    // Holds what tar packs; paths relative to this directory become the member names.
    xrbtest::ScratchDir staging;
    // Holds the index files handed to Create, kept apart from staging so that they reach the
    // archive only through the index member.
    xrbtest::ScratchDir sources;
    // Target of ExtractIndex. It starts out empty, so its Tree shows exactly what an extraction
    // wrote.
    xrbtest::ScratchDir output;
};

using PackedDumpHeaderStorageTest = PackedDumpHeaderTest;

// Fills the fields that the round trip compares, choosing values that are easy to lose on the way:
// markup characters and both kinds of quote, a line break, and a negative size.
BackupInfo SampleInfo()
{
    BackupInfo info;
    info.name = "c1_info_1201011230_1201021230.xml";
    info.fullName = "clients/c1/c1_info_1201011230_1201021230.xml";
    info.isFull = false;
    info.SetCreationDate("1201021230");
    info.description = "a <b> & \"c\" 'd'";
    info.size = -5;
    info.objectGuid = "guid-1";
    info.ownerGuid = "owner-1";
    info.ownerType = "reseller";
    info.verificationString = "verify";
    info.encryptionType = "plain";
    info.dumpOriginalVersion = "12.5.0";
    info.dumpFormat = "panel";
    info.contentIncluded = "true";
    info.incrementBaseFullName = "clients/c1/c1_info_1201011230.xml";
    // Travels as the full-dump-ts attribute. The later creation date, 1201021230, is what comes
    // back as secondStamp, which is not set here.
    info.firstStamp = "1201011230";
    info.isIncremental = true;
    info.objectName = "c1";
    info.relatedDumps = {"<dump name='a'/>", "second"};
    info.dumpResult = "result\nwith <xml>";
    // Four cases: a plain OK, a PARTIAL that the header leaves out, an error with both message and
    // files, where only the message survives, and an error with files alone, where the file names
    // do.
    info.validationResults = {
        ValidationResult(BackupStatus::OK, {}, ""),
        ValidationResult(BackupStatus::PARTIAL, {"p"}, "partial"),
        ValidationResult(BackupStatus::CONTENT_ERROR, {"a", "b"}, "broken"),
        ValidationResult(BackupStatus::CONTENT_ERROR, {"x/y", "z"}, ""),
    };
    return info;
}

} // namespace

// Two index files of 10 and 0 bytes and a missing one, then one of 7 bytes:
// offsets 0, 10, 10, 10, lengths 10, 0, 0, 7, index length 17.
TEST_P(PackedDumpHeaderStorageTest, CreateThenReadBackInPlaceAcrossVolumes)
{
    const BackupInfo info = SampleInfo();
    // The missing path stays in the list on purpose: it is logged, yet still gets an index-file
    // entry with length 0 at the current offset, so Create succeeds.
    ContentIndexFiles server{{sources.write("object_index", "0123456789"), sources.write("empty", ""),
                              sources.path() + "/missing"},
                             "c1", "client", "clients/c1/c1_info_1201011230_1201021230.xml"};
    // The file lies in a subdirectory, but the header must name it plainly "webcontent_index",
    // without the "d/" part of its source path.
    ContentIndexFiles domain{{sources.write("d/webcontent_index", "abcdefg")}, "d1", "domain",
                             "clients/c1/domains/d1/d1_info_1201011230_1201021230.xml"};

    xrbtest::CapturedLog log;
    std::map<std::string, std::string> staged;
    PackedDumpHeader header(*repo);
    ASSERT_TRUE(header.Create(info, {server, domain}, staged));
    EXPECT_TRUE(log.hasLine("Dump header appending failure. Unable to open index file " + sources.path() + "/missing"));
    // The map runs from the temporary file's path to its member name, so the loop below has to
    // look at the value to tell the header from the index.
    ASSERT_EQ(2u, staged.size());
    EXPECT_EQ("dump-header", staged.begin()->second); // the header sorts first
    std::string headerPath, indexPath;
    for (const auto& entry : staged)
        (entry.second == "dump-header" ? headerPath : indexPath) = entry.first;
    // Named with this process's mark, for a later run to remove once it is gone.
    EXPECT_EQ(0u, fs::path(headerPath).filename().string().find(MarkedTempPrefix("dump.hdr.")));
    EXPECT_EQ(0u, fs::path(indexPath).filename().string().find(MarkedTempPrefix("dump.idx.")));
    // The files are joined without separators or padding. The empty and the missing one add
    // nothing, which is why the next offset stays at 10.
    EXPECT_EQ("0123456789abcdefg", readFile(indexPath));
    // The attributes in the order stored headers have them.
    EXPECT_NE(std::string::npos,
              readFile(headerPath)
                  .find("<dump-info name=\"c1_info_1201011230_1201021230.xml\""
                        " fullname=\"clients/c1/c1_info_1201011230_1201021230.xml\" isFull=\"false\""
                        " creation-date=\"1201021230\" description=\"a &lt;b&gt; &amp; &quot;c&quot; 'd'\""
                        " size=\"-5\" guid=\"guid-1\" owner-guid=\"owner-1\" owner-type=\"reseller\""
                        " verification-string=\"verify\" encryption-type=\"plain\" dump-original-version=\"12.5.0\""
                        " dump-format=\"panel\" content-included=\"true\""
                        " full-dump-full-name=\"clients/c1/c1_info_1201011230.xml\" full-dump-ts=\"1201011230\""
                        " is-increment=\"true\" object-name=\"c1\">"))
        << readFile(headerPath);

    tXmlXrbDocument doc{fs::path(headerPath)};
    doc.initFileDoc("dump-header");
    const XmlNode root(doc.get(), doc.root);
    EXPECT_EQ("17", root.getNode("content-index").getAttribute("length"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0", "10"}, {"10", "0"}, {"10", "0"}, {"10", "7"}};
    tXPathExpr files(doc.get(), doc.root, "content-index/object/index-file");
    ASSERT_EQ(4, files.getNodeSet()->nodeNr);
    for (int i = 0; i < 4; ++i) {
        const XmlNode file(doc.get(), files.getNodeSet()->nodeTab[i]);
        EXPECT_EQ(expected[i], std::make_pair(file.getAttribute("offset"), file.getAttribute("length"))) << i;
    }
    // XPath counts from 1, so object[2] is the domain, the second entry given to Create.
    EXPECT_EQ("webcontent_index", root.getNode("content-index/object[2]/index-file").getAttribute("name"));
    EXPECT_EQ("-5", root.getNode("dump-info").getAttribute("size"));
    EXPECT_EQ("", root.getNode("dump-info/dump-status[1]").getAttribute("details", ""));

    // Members in the order the export packs them, the header across volumes.
    fs::copy_file(headerPath, staging.path() + "/dump-header");
    fs::copy_file(indexPath, staging.path() + "/dump-index");
    staging.write("clients/c1/c1_info_1201011230_1201021230.xml", std::string(3000, 'd'));
    // With 700-byte volumes the first one holds the 512-byte tar block and only 188 bytes of the
    // header, so even the first member has to be read across a volume boundary.
    Pack({"dump-header", "dump-index", "clients"}, 700);
    // The staged files belong to the caller after Create succeeds. Removing them before reading
    // also shows that the data below come from the archive.
    for (const auto& entry : staged)
        fs::remove(entry.first);

    BackupInfo back;
    ASSERT_TRUE(header.ReadFromArchive(Volumes(), back)) << log.all();
    EXPECT_EQ(info.name, back.name);
    EXPECT_EQ(info.fullName, back.fullName);
    // fullName2 is not set in the sample; reading fills both fields from the one fullname
    // attribute.
    EXPECT_EQ(info.fullName, back.fullName2);
    EXPECT_FALSE(back.isFull);
    EXPECT_EQ("1201021230", back.GetCreationDate());
    EXPECT_EQ(info.description, back.description);
    EXPECT_EQ(-5, back.size);
    EXPECT_EQ("guid-1", back.objectGuid);
    // Neither the type nor the id is set in the sample or has an attribute in dump-info; the
    // reader derives them from the rest of the header.
    EXPECT_EQ("client", back.objectType);
    EXPECT_EQ("c1", back.objectId);
    EXPECT_EQ("owner-1", back.ownerGuid);
    EXPECT_EQ("reseller", back.ownerType);
    EXPECT_EQ("verify", back.verificationString);
    EXPECT_EQ("plain", back.encryptionType);
    EXPECT_EQ("12.5.0", back.dumpOriginalVersion);
    EXPECT_EQ("panel", back.dumpFormat);
    EXPECT_EQ("true", back.contentIncluded);
    EXPECT_EQ(info.incrementBaseFullName, back.incrementBaseFullName);
    EXPECT_EQ("1201011230", back.firstStamp);
    EXPECT_EQ("1201021230", back.secondStamp);
    EXPECT_TRUE(back.isIncremental);
    EXPECT_EQ("c1", back.objectName);
    EXPECT_EQ(info.relatedDumps, back.relatedDumps);
    EXPECT_EQ(info.dumpResult, back.dumpResult);
    // PARTIAL is never written; a message wins over the file names.
    EXPECT_EQ((std::vector<std::string>{"0|", "3|broken", "3||x/y|z"}), Statuses(back));

    // Object by object, the index files come out in the order asked for,
    // whatever their order in the index member.
    std::list<ExtractedIndexFile> copies;
    // An empty type and name match every object. The client c1 comes first and yields "empty" then
    // "object_index", following the request; the domain d1 then yields "webcontent_index",
    // although that was asked for first.
    ASSERT_TRUE(header.ExtractIndexFiles(kDump, "", "", {"webcontent_index", "empty", "object_index"}, copies));
    ASSERT_EQ(3u, copies.size());
    std::vector<std::pair<std::string, std::string>> got;
    for (const ExtractedIndexFile& copy : copies) {
        got.emplace_back(copy.indexFileName, readFile(copy.tempFilePath));
        // Copies go to the module's temporary directory under a common prefix. The caller owns
        // them and has to delete them, as the loop does.
        EXPECT_EQ(getModuleTmpDir(), fs::path(copy.tempFilePath).parent_path().string());
        EXPECT_EQ(0u, fs::path(copy.tempFilePath).filename().string().find("arch.idx."));
        fs::remove(copy.tempFilePath);
    }
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"empty", ""}, {"object_index", "0123456789"}, {"webcontent_index", "abcdefg"}}),
              got);

    // For an object whose descriptor is dir/stem.xml, the index files go to dir/.discovered/stem/
    // and an empty dir/stem.xml is made beside it. The file that was missing at creation comes out
    // as an empty file, since its entry has length 0.
    ASSERT_TRUE(header.ExtractIndex(kDump, output.path()));
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"clients", "<dir>"},
                  {"clients/c1", "<dir>"},
                  {"clients/c1/c1_info_1201011230_1201021230.xml", ""},
                  {"clients/c1/.discovered", "<dir>"},
                  {"clients/c1/.discovered/c1_info_1201011230_1201021230", "<dir>"},
                  {"clients/c1/.discovered/c1_info_1201011230_1201021230/object_index", "0123456789"},
                  {"clients/c1/.discovered/c1_info_1201011230_1201021230/empty", ""},
                  {"clients/c1/.discovered/c1_info_1201011230_1201021230/missing", ""},
                  {"clients/c1/domains", "<dir>"},
                  {"clients/c1/domains/d1", "<dir>"},
                  {"clients/c1/domains/d1/d1_info_1201011230_1201021230.xml", ""},
                  {"clients/c1/domains/d1/.discovered", "<dir>"},
                  {"clients/c1/domains/d1/.discovered/d1_info_1201011230_1201021230", "<dir>"},
                  {"clients/c1/domains/d1/.discovered/d1_info_1201011230_1201021230/webcontent_index", "abcdefg"},
              }),
              Tree(output.path()));
}

// The lower limit of the format: a default BackupInfo and no objects still give two members, and
// the empty index member must pack and read back like any other.
TEST_P(PackedDumpHeaderStorageTest, WithoutObjectsTheIndexIsEmpty)
{
    std::map<std::string, std::string> staged;
    PackedDumpHeader header(*repo);
    ASSERT_TRUE(header.Create(BackupInfo(), {}, staged));
    std::string headerPath, indexPath;
    for (const auto& entry : staged)
        (entry.second == "dump-header" ? headerPath : indexPath) = entry.first;
    EXPECT_EQ("", readFile(indexPath));
    tXmlXrbDocument doc{fs::path(headerPath)};
    doc.initFileDoc("dump-header");
    xmlNode* contentIndex = XmlNode(doc.get(), doc.root).getNode("content-index").node();
    EXPECT_EQ("0", XmlNode(doc.get(), contentIndex).getAttribute("length"));
    EXPECT_EQ(nullptr, xmlFirstElementChild(contentIndex));
    // An empty dump result is an empty element; an OK result has no details.
    EXPECT_EQ("", XmlNode(doc.get(), doc.root).getNode("dump-info/dump-result").getContent());
    // A dump-status element exists even for a default BackupInfo, and reading the archive back
    // gives that single OK result, "0|".
    EXPECT_EQ(nullptr, xmlFirstElementChild(XmlNode(doc.get(), doc.root).getNode("dump-info/dump-status").node()));

    fs::copy_file(headerPath, staging.path() + "/dump-header");
    fs::copy_file(indexPath, staging.path() + "/dump-index");
    Pack({"dump-header", "dump-index"});
    for (const auto& entry : staged)
        fs::remove(entry.first);
    BackupInfo back;
    ASSERT_TRUE(header.ReadFromArchive(Volumes(), back));
    EXPECT_EQ((std::vector<std::string>{"0|"}), Statuses(back));
    std::list<ExtractedIndexFile> copies;
    // The result says whether something was copied, so a valid archive that holds no matching
    // index file gives false as well.
    EXPECT_FALSE(header.ExtractIndexFiles(kDump, "", "", {"object_index"}, copies));
    EXPECT_TRUE(copies.empty());
}

// Both members are present and well formed here and only their order is wrong. The reader judges
// the first entry and does not search further, which keeps it from running through a large
// archive.
TEST_P(PackedDumpHeaderStorageTest, ArchiveWithoutHeaderFirst)
{
    staging.write("dump-index", "abc");
    staging.write("dump-header", HeaderText(kNewDumpInfo, ""));
    Pack({"dump-index", "dump-header"});

    xrbtest::CapturedLog log;
    PackedDumpHeader header(*repo);
    BackupInfo info;
    EXPECT_FALSE(header.ReadFromArchive(Volumes(), info));
    EXPECT_TRUE(log.hasLine("File dump-header not found on first position in archive. First entry is \"dump-index\"."))
        << log.all();
    EXPECT_FALSE(header.ExtractIndex(kDump, output.path()));
    EXPECT_TRUE(log.hasLine("Index extraction impossible, because dump header was not found"));
    std::list<ExtractedIndexFile> copies;
    EXPECT_FALSE(header.ExtractIndexFiles(kDump, "", "", {"object_index"}, copies));

    // With no volumes there is no first entry at all, which is logged with a message of its own,
    // apart from the wrong-first-member case.
    EXPECT_FALSE(header.ReadFromArchive(std::list<FileInfo>(), info));
    EXPECT_TRUE(log.hasLine("Unable to read first entry from archive."));
    EXPECT_TRUE(Tree(output.path()).empty());
}

TEST_P(PackedDumpHeaderStorageTest, HeaderWithoutIndexMember)
{
    staging.write("dump-header", HeaderText(kNewDumpInfo, ""));
    // A member does follow the header, but under another name. It must not be taken for the index
    // just because of its position.
    staging.write("other", "abc");
    Pack({"dump-header", "other"});
    xrbtest::CapturedLog log;
    PackedDumpHeader header(*repo);
    EXPECT_FALSE(header.ExtractIndex(kDump, output.path()));
    EXPECT_TRUE(log.hasLine("Index extraction impossible, because dump index file was not found"));
    BackupInfo info;
    EXPECT_TRUE(header.ReadFromArchive(Volumes(), info)); // the properties need only the header
}

// Only the first two members are pulled, in small steps: a 1 GiB packed
// dump is never fetched whole.
TEST_P(PackedDumpHeaderStorageTest, LargeDumpIsReadOnlyAsFarAsItsIndex)
{
    // The tab, the line break and the address have to come back byte for byte, as index content is
    // not parsed on the way.
    staging.write("object_index", "mail\tinfo@example.com\n");
    std::map<std::string, std::string> staged;
    PackedDumpHeader writer(*repo);
    BackupInfo info = SampleInfo();
    ASSERT_TRUE(writer.Create(info, {{{staging.path() + "/object_index"}, "c1", "client", info.fullName}}, staged));
    for (const auto& entry : staged) {
        fs::copy_file(entry.first, staging.path() + "/" + entry.second);
        fs::remove(entry.first);
    }
    Pack({"dump-header", "dump-index"});
    const std::string archive = root() + "/" + kDump;
    ASSERT_EQ(0, ::truncate(archive.c_str(), off_t(1) << 30)); // tar's trailing zeros, sparse on disk
    // The file grew after Pack had cleared the cache, so a listing made since then could still
    // give the old size.
    tRepositoryFtp::ClearListingCache();

    PackedDumpHeader header(*repo);
    BackupInfo back;
    ASSERT_TRUE(header.ReadFromArchive(Volumes(), back));
    EXPECT_EQ("c1", back.objectName);
    std::list<ExtractedIndexFile> copies;
    ASSERT_TRUE(header.ExtractIndexFiles(kDump, "client", "c1", {"object_index"}, copies));
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("mail\tinfo@example.com\n", readFile(copies.front().tempFilePath));
    fs::remove(copies.front().tempFilePath);
    ASSERT_TRUE(header.ExtractIndex(kDump, output.path()));

    // The limit of 1 MiB covers all three reads above together, against an archive of 1 GiB. The
    // check for more than 0 bytes proves that the reads really passed through the counter;
    // otherwise the limit would hold trivially.
    EXPECT_LT(repo->counting.bytesRead(), 1u << 20);
    EXPECT_GT(repo->counting.bytesRead(), 0u);
    EXPECT_EQ(0, repo->counting.wholeFileFetches);
}

TEST_P(PackedDumpHeaderStorageTest, ExtractIndexAcceptsHeadersFrom12_1On)
{
    // The version is compared part by part: 11.5.30 is refused although its 5 is greater than the
    // 1 of 12.1, and 12.1 itself is accepted with or without a third part. Absent and empty
    // versions count as too old.
    struct Case {
        const char* version; // nullptr: attribute absent
        bool accepted;
    } cases[] = {{"12.0", false}, {"11.5.30", false}, {nullptr, false}, {"", false},
                 {"12.1", true},  {"12.1.0", true},   {"12.5", true}};
    for (const Case& c : cases) {
        const std::string attributes = std::string("fullname=\"c1_info_1201011230.xml\" size=\"1\"") +
                                       (c.version ? std::string(" dump-original-version=\"") + c.version + "\"" : "");
        PackHeader(HeaderText(attributes, "<object name=\"c1\" type=\"client\" info-file=\"c1_info_1201011230.xml\">"
                                          "<index-file name=\"object_index\" offset=\"0\" length=\"3\"/></object>"),
                   "abc");
        xrbtest::CapturedLog log;
        // An accepted round leaves "abc" behind, and the next round would find it there even if
        // its own extraction wrote nothing.
        fs::remove_all(output.path() + "/.discovered");
        PackedDumpHeader header(*repo);
        EXPECT_EQ(c.accepted, header.ExtractIndex(kDump, output.path())) << (c.version ? c.version : "absent");
        EXPECT_EQ(!c.accepted,
                  log.hasLine("Index extraction does not supported for dumps created in Orlax version less than 12.1"));
        // The info-file has no directory, so .discovered lies directly under the output directory.
        // For a refused header the file is absent, and the expected empty string relies on
        // readFile giving that for a missing path.
        EXPECT_EQ(c.accepted ? "abc" : "", readFile(output.path() + "/.discovered/c1_info_1201011230/object_index"));
        if (!c.accepted) {
            // ExtractIndex reports an old version by returning false; the repository's own call
            // turns that into an exception with a general text, while the reason stays in the log.
            std::string text = xrbtest::messageOf([&] { repo->ExtractIndexFromPackedDump(kDump, output.path()); });
            EXPECT_EQ("Repository error: Unable to extract index from packed dump", text);
        }
    }
}

TEST_P(PackedDumpHeaderStorageTest, ExtractIndexEmptiesAnExistingDescriptorStandIn)
{
    PackHeader(HeaderText(kNewDumpInfo, "<object name=\"c1\" type=\"client\" info-file=\"clients/c1/c1_info_1201011230.xml\"/>"), "");
    xrbtest::writeAt(output.path(), "clients/c1/c1_info_1201011230.xml", "old content");
    PackedDumpHeader header(*repo);
    ASSERT_TRUE(header.ExtractIndex(kDump, output.path()));
    EXPECT_EQ("", readFile(output.path() + "/clients/c1/c1_info_1201011230.xml"));
    EXPECT_TRUE(fs::is_directory(output.path() + "/clients/c1/.discovered/c1_info_1201011230"));
}

// A header is outside input: the names it gives never lead out of the
// output directory, and a refused header writes nothing at all.
TEST_P(PackedDumpHeaderStorageTest, HeaderNamingPathsOutsideTheOutputDirectoryIsRefused)
{
    // A valid object placed ahead of the bad one. If names were checked while writing, its files
    // would already be on disk when the bad name is met, and the empty-tree check would fail.
    const std::string good = "<object name=\"a\" type=\"client\" info-file=\"clients/a/a_info_1201011230.xml\">"
                             "<index-file name=\"object_index\" offset=\"0\" length=\"3\"/></object>";
    // Refused are parent steps at any depth, absolute paths, empty path components, empty names,
    // and slashes in an index name. The references &#10; and &#9; reach the parsed value as a real
    // line break and tab, where literal ones would be normalized to spaces, so they test the rule
    // against control characters.
    struct Case {
        std::string infoFile, indexName;
    } cases[] = {
        {"../x", "object_index"},          {"/etc/x", "object_index"},       {"a/../../x", "object_index"},
        {"clients//x.xml", "object_index"}, {"", "object_index"},           {"c1_info_1201011230.xml", "../x"},
        {"c1_info_1201011230.xml", "a/b"}, {"c1_info_1201011230.xml", ".."}, {"c1_info_1201011230.xml", ""},
        {"c1&#10;_info.xml", "object_index"}, {"c1_info_1201011230.xml", "a&#9;b"},
    };
    xrbtest::ScratchDir outside;
    // The target lies one level inside the scratch directory and does not exist yet. "../x" and
    // "a/../../x" would both land beside it as outside/x, where Tree sees them, and "out" itself
    // must not be created either.
    const std::string out = outside.path() + "/out";
    for (const Case& c : cases) {
        PackHeader(HeaderText(kNewDumpInfo, good + "<object name=\"c1\" type=\"client\" info-file=\"" + c.infoFile +
                                                "\"><index-file name=\"" + c.indexName +
                                                "\" offset=\"3\" length=\"3\"/></object>"),
                   "abcdef");
        PackedDumpHeader header(*repo);
        const std::string text = xrbtest::messageOf([&] { header.ExtractIndex(kDump, out); });
        EXPECT_NE(std::string::npos, text.find("outside the output directory")) << c.infoFile << " " << text;
        EXPECT_TRUE(Tree(outside.path()).empty()) << c.infoFile << " / " << c.indexName;
        EXPECT_FALSE(fs::exists("/etc/x"));
    }
}

TEST_P(PackedDumpHeaderStorageTest, SymbolicLinksUnderTheOutputDirectoryAreNotFollowed)
{
    xrbtest::ScratchDir elsewhere;
    fs::create_directories(output.path() + "/clients");
    // The link takes the place of a directory on the way to the descriptor. That stops the whole
    // extraction with an exception.
    fs::create_directory_symlink(elsewhere.path(), output.path() + "/clients/c1");
    PackHeader(HeaderText(kNewDumpInfo, "<object name=\"c1\" type=\"client\" info-file=\"clients/c1/c1_info_1201011230.xml\">"
                                        "<index-file name=\"object_index\" offset=\"0\" length=\"3\"/></object>"),
               "abc");
    PackedDumpHeader header(*repo);
    EXPECT_THROW(header.ExtractIndex(kDump, output.path()), RepositoryException);
    EXPECT_TRUE(Tree(elsewhere.path()).empty());

    // A link in place of an index file receives nothing and is left alone.
    fs::remove(output.path() + "/clients/c1");
    // Now the directories are real and only the last component is a link. This case is milder: the
    // file is passed over and ExtractIndex still returns true.
    fs::create_directories(output.path() + "/clients/c1/.discovered/c1_info_1201011230");
    const std::string target = elsewhere.write("target", "keep");
    fs::create_symlink(target, output.path() + "/clients/c1/.discovered/c1_info_1201011230/object_index");
    EXPECT_TRUE(header.ExtractIndex(kDump, output.path()));
    EXPECT_EQ("keep", readFile(target));
}

// The index member is read forward only; whatever order the header lists
// the files in, each copy gets its own bytes, and stretches that cannot be
// served forward are refused instead of copied from the wrong place.
TEST_P(PackedDumpHeaderStorageTest, IndexFilesOutOfOffsetOrderGetTheirOwnBytes)
{
    // The index member has 19 bytes: "EARLY.." at 0 to 6, "late......" at 7 to 16 and "qq" at 17
    // to 18. The header lists "late" first, so the copies have to be ordered by offset before the
    // single forward pass.
    PackHeader(HeaderText(kNewDumpInfo,
                          "<object name=\"c1\" type=\"client\" info-file=\"c1_info_1201011230.xml\">"
                          "<index-file name=\"late\" offset=\"7\" length=\"10\"/>"
                          "<index-file name=\"early\" offset=\"0\" length=\"7\"/></object>"
                          "<object name=\"d1\" type=\"domain\" info-file=\"d1_info_1201011230.xml\">"
                          "<index-file name=\"early\" offset=\"0\" length=\"7\"/>"
                          "<index-file name=\"a&quot;b'c\" offset=\"17\" length=\"2\"/>"
                          "<index-file name=\"cut\" offset=\"50\" length=\"5\"/></object>"),
               "EARLY..late......qq");
    PackedDumpHeader header(*repo);
    ASSERT_TRUE(header.ExtractIndex(kDump, output.path()));
    EXPECT_EQ("late......", readFile(output.path() + "/.discovered/c1_info_1201011230/late"));
    EXPECT_EQ("EARLY..", readFile(output.path() + "/.discovered/c1_info_1201011230/early"));
    // Both objects point at the same stretch, 0 to 6. Identical stretches are filled together from
    // one read, unlike stretches that overlap in part, which are refused.
    EXPECT_EQ("EARLY..", readFile(output.path() + "/.discovered/d1_info_1201011230/early"));
    EXPECT_EQ("qq", readFile(output.path() + "/.discovered/d1_info_1201011230/a\"b'c"));
    EXPECT_EQ("", readFile(output.path() + "/.discovered/d1_info_1201011230/cut")); // past the member's end

    // Results run object by object in header order, and within an object in the order asked for,
    // so "late, early" gives two copies from c1 and then one from d1. Asking twice for a name
    // gives two copies. Type and name must both match: d1 is a domain, so "client" with "d1" finds
    // nothing. Unknown names are passed over, "cut" counts as found though empty, and a"b must not
    // match the longer a"b'c.
    struct Case {
        std::string type, name;
        std::list<std::string> wanted;
        bool found;
        std::vector<std::string> copies; // "name=content"
    } cases[] = {
        {"", "", {"late", "early"}, true, {"late=late......", "early=EARLY..", "early=EARLY.."}},
        {"domain", "", {"a\"b'c", "early", "early"}, true, {"a\"b'c=qq", "early=EARLY..", "early=EARLY.."}},
        {"client", "d1", {"early"}, false, {}},
        {"", "d1", {"cut", "missing"}, true, {"cut="}},
        {"", "", {"a\"b"}, false, {}},
    };
    for (const Case& c : cases) {
        std::list<ExtractedIndexFile> copies;
        EXPECT_EQ(c.found, header.ExtractIndexFiles(kDump, c.type, c.name, c.wanted, copies)) << c.type << c.name;
        std::vector<std::string> got;
        for (const ExtractedIndexFile& copy : copies) {
            got.push_back(copy.indexFileName + "=" + readFile(copy.tempFilePath));
            fs::remove(copy.tempFilePath);
        }
        EXPECT_EQ(c.copies, got) << c.type << "/" << c.name;
    }
}

// Each copy is open only while its stretch is read: a header of many objects
// is copied whole with few descriptors to spare.
TEST_P(PackedDumpHeaderStorageTest, ManyObjectsAreCopiedWithFewDescriptors)
{
    // Far more objects than the 32 spare descriptors allowed below, so keeping every copy open
    // until the end would fail.
    const int kObjects = 300;
    std::string objects;
    std::string index;
    for (int i = 0; i < kObjects; ++i) {
        const std::string bytes = "index of d" + std::to_string(i) + "\n";
        // The offset is the index size before this object's bytes are added, so the append has to
        // come last. The texts have 12 bytes up to d9 and 13 from d10 on: d1 starts at 12, d10 at
        // 120 and d11 at 133.
        objects += "<object name=\"d" + std::to_string(i) + "\" type=\"domain\" info-file=\"d" + std::to_string(i) +
                   "_info_1201011230.xml\"><index-file name=\"object_index\" offset=\"" +
                   std::to_string(index.size()) + "\" length=\"" + std::to_string(bytes.size()) + "\"/></object>";
        index += bytes;
    }
    PackHeader(HeaderText(kNewDumpInfo, objects), index);
    PackedDumpHeader header(*repo);
    std::list<ExtractedIndexFile> copies;
    {
        // Counts the descriptors already open in the test process, including the one used to list
        // the directory, as the base for the limit.
        size_t open = 0;
        for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
            ++open;
        struct rlimit old;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
        struct rlimit low = old;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
        // without privileges.
        low.rlim_cur = open + 32;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        // EXPECT rather than ASSERT, because a return at this point would skip the next line and
        // leave the low limit in force for the tests that follow.
        EXPECT_TRUE(header.ExtractIndexFiles(kDump, "", "", {"object_index"}, copies));
        setrlimit(RLIMIT_NOFILE, &old);
    }
    ASSERT_EQ(size_t(kObjects), copies.size());
    int i = 0;
    // Copies come in the order of the objects in the header, so the counter alone tells which text
    // belongs to which copy.
    for (const ExtractedIndexFile& copy : copies) {
        EXPECT_EQ("index of d" + std::to_string(i++) + "\n", readFile(copy.tempFilePath));
        fs::remove(copy.tempFilePath);
    }
}

TEST_P(PackedDumpHeaderStorageTest, OverlappingIndexFilesAreRefused)
{
    // "a" covers bytes 0 to 5 and "b" bytes 3 to 8. Once "a" has been read, the stream is at 6 and
    // cannot go back to 3 for "b".
    PackHeader(HeaderText(kNewDumpInfo, "<object name=\"c1\" type=\"client\" info-file=\"c1_info_1201011230.xml\">"
                                        "<index-file name=\"a\" offset=\"0\" length=\"6\"/>"
                                        "<index-file name=\"b\" offset=\"3\" length=\"6\"/></object>"),
               "aaaBBBbbb");
    PackedDumpHeader header(*repo);
    const std::string text = xrbtest::messageOf([&] { header.ExtractIndex(kDump, output.path()); });
    EXPECT_NE(std::string::npos, text.find("overlapping")) << text;
    EXPECT_TRUE(Tree(output.path()).empty());

    const auto before = Tree(getModuleTmpDir());
    std::list<ExtractedIndexFile> copies;
    // Where ExtractIndex refuses the whole header, this method drops just the stretch it cannot
    // serve. "b" was asked for first, but "a" has the lower offset, so "a" is the one that is
    // copied.
    EXPECT_TRUE(header.ExtractIndexFiles(kDump, "", "", {"b", "a"}, copies));
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("a", copies.front().indexFileName);
    EXPECT_EQ("aaaBBB", readFile(copies.front().tempFilePath));
    fs::remove(copies.front().tempFilePath);
    EXPECT_EQ(before, Tree(getModuleTmpDir())); // the refused copy left no file
}

TEST_P(PackedDumpHeaderStorageTest, FailedCopiesAreRemovedAndNotListed)
{
    // The offset "x" is not a number. That costs the first object its good file "a" too, while the
    // second object is still served from its own offset 3.
    PackHeader(HeaderText(kNewDumpInfo, "<object name=\"c1\" type=\"client\" info-file=\"c1_info_1201011230.xml\">"
                                        "<index-file name=\"a\" offset=\"0\" length=\"3\"/>"
                                        "<index-file name=\"bad\" offset=\"x\" length=\"3\"/></object>"
                                        "<object name=\"d1\" type=\"domain\" info-file=\"d1_info_1201011230.xml\">"
                                        "<index-file name=\"a\" offset=\"3\" length=\"3\"/></object>"),
               "111222");
    const auto before = Tree(getModuleTmpDir());
    PackedDumpHeader header(*repo);
    std::list<ExtractedIndexFile> copies;
    // The first object fails on its bad offset and is given up whole.
    EXPECT_TRUE(header.ExtractIndexFiles(kDump, "", "", {"a", "bad"}, copies));
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("222", readFile(copies.front().tempFilePath));
    fs::remove(copies.front().tempFilePath);
    EXPECT_EQ(before, Tree(getModuleTmpDir()));

    // A transport failure in the middle of the index: what was copied
    // before it stays, nothing from there on is listed or left behind.
    const uint64_t headerBlocks = (fs::file_size(staging.path() + "/dump-header") + 511) / 512;
    // The position is built from the tar layout: one 512-byte block for the header member, its
    // content rounded up to full blocks, one more block for the index member, then 4 bytes. A
    // header of 600 bytes would take 2 blocks. Byte 4 of "111222" lies in the second object's
    // stretch, 3 to 5, so the first copy is already complete.
    repo->counting.readErrorAt(int64_t(512 + headerBlocks * 512 + 512 + 4));
    copies.clear();
    // This time "bad" is not asked for, so its offset does no harm and the first object's "a" is
    // copied.
    EXPECT_TRUE(header.ExtractIndexFiles(kDump, "", "", {"a"}, copies));
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("111", readFile(copies.front().tempFilePath));
    fs::remove(copies.front().tempFilePath);
    EXPECT_EQ(before, Tree(getModuleTmpDir()));
}

TEST_P(PackedDumpHeaderStorageTest, OversizedHeaderIsRefused)
{
    // The padding alone is as long as the limit, so the markup around it takes the header over. It
    // sits in an XML comment, which leaves the text well formed and makes size the sole reason for
    // refusal.
    const std::string big(PackedDumpHeader::kMaxHeaderSize, ' ');
    PackHeader(HeaderText(kNewDumpInfo, "", "<!--" + big + "-->"), "");
    xrbtest::CapturedLog log;
    PackedDumpHeader header(*repo);
    BackupInfo info;
    EXPECT_FALSE(header.ReadFromArchive(Volumes(), info));
    EXPECT_TRUE(log.has("Unable to get backup info from dump header: Repository error: dump header is too large"))
        << log.all();
    // The same oversized header is reported in two ways: ReadFromArchive logs it and returns
    // false, ExtractIndex lets the exception through.
    EXPECT_THROW(header.ExtractIndex(kDump, output.path()), RepositoryException);
    EXPECT_TRUE(Tree(output.path()).empty());
}

TEST_P(PackedDumpHeaderStorageTest, RemoveFilesDeletesBothMembersAndIgnoresMissingOnes)
{
    write("dump-header");
    write("dump-index");
    write("clients/c1/dump-header");
    PackedDumpHeader header(*repo);
    header.RemoveFiles("");
    EXPECT_FALSE(fs::exists(root() + "/dump-header"));
    EXPECT_FALSE(fs::exists(root() + "/dump-index"));
    // Nothing is left to delete here, and the call must simply not throw. The next call meets a
    // directory with a header but no index, and the last one a directory that does not exist.
    header.RemoveFiles("");
    header.RemoveFiles("clients/c1");
    EXPECT_FALSE(fs::exists(root() + "/clients/c1/dump-header"));
    header.RemoveFiles("no/such/dir");
}

// Runs every TEST_P above once for each storage, so a test must hold for in-place reads from a
// local directory and from an FTP server alike.
INSTANTIATE_TEST_SUITE_P(Storages, PackedDumpHeaderStorageTest, xrbtest::allStorages(), xrbtest::storageName);

// Reading rules of the header text itself.
TEST(PackedDumpHeaderParse, AttributesAndStatuses)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(dir.path()));
    PackedDumpHeader header(*repo);
    xrbtest::CapturedLog log;

    BackupInfo info;
    // Booleans need the exact text "true", so "TRUE" and "yes" both read as false, while a plus
    // sign in front of a number is allowed. Of the three statuses, the unknown "BROKEN" and the
    // one without a status attribute are skipped without failing the whole header.
    ASSERT_TRUE(header.Parse(HeaderText("fullname=\"x_info_1201011230.xml\" isFull=\"TRUE\" size=\"+7\" "
                                        "creation-date=\"1201011230\" full-dump-ts=\"1201011230\" is-increment=\"yes\"",
                                        "",
                                        "<dump-status status=\"BROKEN\"/><dump-status/>"
                                        "<dump-status status=\"SIGN-ERROR\"><details><message>m</message>"
                                        "</details></dump-status>"),
                             info));
    EXPECT_FALSE(info.isFull);
    EXPECT_FALSE(info.isIncremental);
    EXPECT_EQ(7, info.size);
    // creation-date and full-dump-ts are equal here and secondStamp stays empty. In the round trip
    // they differ, and secondStamp equals the creation date.
    EXPECT_EQ("", info.secondStamp);
    EXPECT_EQ("server", info.objectType);
    EXPECT_EQ("admin", info.objectId);
    EXPECT_EQ((std::vector<std::string>{"2|m"}), Statuses(info));
    EXPECT_TRUE(log.has("Unable to get backup status from dump header: Repository error: status string value incorrect: BROKEN"))
        << log.all();

    // Without dump-result the previous text stays; without statuses the list is empty.
    info.dumpResult = "kept";
    // The same info is parsed into again, so this shows what a second call keeps and what it
    // resets.
    ASSERT_TRUE(header.Parse(HeaderText("size=\"0\"", ""), info));
    EXPECT_EQ("kept", info.dumpResult);
    EXPECT_TRUE(info.validationResults.empty());

    // A missing dump-info is logged and gives false, whereas a wrong root element or text that is
    // not XML throws. Callers of Parse have to handle both.
    EXPECT_FALSE(header.Parse("<dump-header><content-index/></dump-header>", info));
    EXPECT_TRUE(log.hasLine("dump-info element not found in dump-header."));
    EXPECT_ANY_THROW(header.Parse("<other/>", info));
    EXPECT_ANY_THROW(header.Parse("not xml", info));
    // The whole value must be a number: trailing letters, an empty value and a lone sign are
    // refused. The last value has 20 digits and exceeds the 64-bit range, so it must not wrap
    // around or be cut to the maximum.
    for (const char* size : {"12a", "", "-", "99999999999999999999"})
        EXPECT_ANY_THROW(header.Parse(HeaderText(std::string("size=\"") + size + "\"", ""), info)) << size;
    // The smallest 64-bit value is valid. Its digits without the sign are one more than the
    // largest positive value, so reading them first and negating afterwards would overflow.
    ASSERT_TRUE(header.Parse(HeaderText("size=\"-9223372036854775808\"", ""), info));
    EXPECT_EQ(INT64_MIN, info.size);

    // ReadFromFile reads the repository's "dump-header" and logs failures.
    xrbtest::writeAt(dir.path(), "dump-header", HeaderText("size=\"12a\"", ""));
    // Parse throws for this size, as shown above; ReadFromFile catches that, logs the reason and
    // returns false.
    EXPECT_FALSE(header.ReadFromFile(info));
    EXPECT_TRUE(log.has("Unable to get backup info from dump header: Repository error: size is not a number: '12a'"))
        << log.all();
    xrbtest::writeAt(dir.path(), "dump-header", HeaderText("size=\"3\" object-name=\"o\"", ""));
    ASSERT_TRUE(header.ReadFromFile(info));
    EXPECT_EQ("o", info.objectName);
}

TEST(PackedDumpHeaderCreate, FailureLeavesNoTemporaryFilesAndNoStagedMembers)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    std::unique_ptr<tRepository> repo(CreateLocalRepository(dir.path()));
    PackedDumpHeader header(*repo);
    BackupInfo info;
    info.validationResults = {ValidationResult(BackupStatus(9), {}, "")}; // no text for this status
    xrbtest::CapturedLog log;
    // The entry stands for a member staged earlier by the caller. A failed Create must leave the
    // map exactly as it was, neither adding its own members nor clearing others.
    std::map<std::string, std::string> staged{{"keep", "me"}};
    const auto before = Tree(sandbox.tmpDir());
    EXPECT_FALSE(header.Create(info, {}, staged));
    EXPECT_EQ((std::map<std::string, std::string>{{"keep", "me"}}), staged);
    // The failure comes while the header is being built, and no temporary file may remain, because
    // the caller gets no path with which to remove it.
    EXPECT_EQ(before, Tree(sandbox.tmpDir()));
    EXPECT_TRUE(log.has("Error occured while making dump archive header. Dump archive will be created without index. "))
        << log.all();
}
