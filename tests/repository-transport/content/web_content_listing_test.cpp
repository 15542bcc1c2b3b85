// Web content of a dump: "cid_" files of incremental backups, the
// "webcontent_index" built by walking the content archives, browsing one
// directory level, packed dumps.  Archives are made by real tar.
#include "repository-transport/content/dump_content_index.h"

#include "tests/repository-transport/content/content_index_fixtures.h"
#include "tests/support/recording_log.h"

#include <cstdlib>

using namespace orlax;
using xrbtest::StorageKind;
using WebContentTest = xrbtest::ContentIndexTest;

namespace {

const char* const kDump = "domains/example.com/backup_example.com_info_2401011200.xml";
const char* const kMeta = "domains/example.com/.discovered/backup_example.com_info_2401011200/";

// Every member of the test archives has this time (2024-01-02 03:04 UTC),
// owner and group.
const char* const kTime = "1704164640";

std::string Descriptor(const std::string& content)
{
    return "<migration-dump><domain name=\"example.com\"><phosting><content>" + content +
           "</content></phosting></domain></migration-dump>";
}

// The index lines of one cid file: ten-digit ID first.
std::string CidLines(const std::string& id, const std::vector<std::string>& paths)
{
    std::string lines;
    for (const std::string& path : paths)
        lines += id + "\t" + path + "\tf\t5\t1700000000\talice\tstaff\t0644\n";
    return lines;
}

// The listing of CidLines: seven columns.
std::string Listed(const std::vector<std::string>& paths)
{
    std::string lines;
    for (const std::string& path : paths)
        lines += path + "\tf\t5\t1700000000\talice\tstaff\t0644\n";
    return lines;
}

} // namespace

class WebContentArchiveTest : public WebContentTest {
protected:
    // A tar of the tree in the members map (a name ending in '/' is a
    // directory), at rel on the storage, cut into `volumes` volumes.
    void archive(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& members,
                 int volumes = 1)
    {
        xrbtest::ScratchDir tree;
        for (const auto& member : members) {
            if (member.first.back() == '/')
                boost::filesystem::create_directories(tree / member.first);
            else
                tree.write(member.first, member.second);
        }
        const std::string path = storageDir() + "/" + rel;
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        std::string command = "tar -cf '" + path + "' -C '" + tree.path() +
                              "' --owner=alice --group=staff --mode=u=rwX,go=rX --mtime='2024-01-02 03:04:00 UTC' "
                              "--no-recursion --no-unquote --";
        for (const auto& member : members)
            command += " '" + member.first + "'";
        ASSERT_EQ(0, std::system(command.c_str())) << command;
        if (volumes > 1) {
            const size_t size = boost::filesystem::file_size(path);
            ASSERT_EQ(volumes, xrbtest::splitVolumes(path, (size + volumes - 1) / volumes));
        }
    }

    // One webcontent_index line of a member of the test archives.
    static std::string IndexLine(char code, const std::string& path, char type, int size)
    {
        return std::string(1, code) + "\t" + path + "\t" + type + "\t" + std::to_string(size) + "\t" + kTime +
               "\talice\tstaff\t" + (type == 'd' ? "0755" : "0644") + "\n";
    }

    // What the listing that walks the archives shows of a member: path, type,
    // size and time.
    static std::string Walked(const std::string& path, char type, int size)
    {
        return path + "\t" + type + "\t" + std::to_string(size) + "\t" + kTime + "\n";
    }
};

TEST_P(WebContentTest, CidFilesAreListedApacheFilesFirstWithoutTheirId)
{
    write(kDump, Descriptor(""));
    write(std::string(kMeta) + "cid_user-data", xrbtest::GzipOf(CidLines("2401031200", {"u1", "u2"})));
    write(std::string(kMeta) + "cid_apache-files", xrbtest::GzipOf(CidLines("2401021200", {"a1"})));
    EXPECT_EQ(Listed({"a1", "u1", "u2"}), list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_FALSE(storage->exists(std::string(kMeta) + "webcontent_index"));
}

TEST_P(WebContentTest, OneCidFileAloneIsEnough)
{
    write(kDump, Descriptor(""));
    write(std::string(kMeta) + "cid_user-data", xrbtest::GzipOf(CidLines("2401031200", {"u1"})));
    EXPECT_EQ(Listed({"u1"}), list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_FALSE(storage->exists(std::string(kMeta) + "webcontent_index"));
}

// Browsing one level: with the directory "a", a/b is listed as b; a itself
// and a/c/d are not.  Names are compared byte for byte: a backslash sequence
// is part of the name, a carriage return does not end it.
TEST_P(WebContentTest, BrowsingListsOnlyTheEntriesDirectlyInTheDirectory)
{
    write(kDump, Descriptor(""));
    const std::vector<std::string> paths = {"a",         "a/b",        "a/c",          "a/c/d",
                                            "a/r\rs/t",  "ab",         "top",          "x\\011y/z",
                                            "x\\011y/w\\011v", "c\rr/e"};
    write(std::string(kMeta) + "cid_user-data", xrbtest::GzipOf(CidLines("2401031200", paths)));
    const struct {
        const char* directory;
        std::vector<std::string> listed;
    } cases[] = {
        {"a", {"b", "c"}},
        {"/a/", {"b", "c"}},
        {"\\a\\", {"b", "c"}},
        {"a/c", {"d"}},
        {"/", {"a", "ab", "top"}},
        {"", {"a", "ab", "top"}},
        {"missing", {}},
        {"x\ty", {}},
        {"c\rr", {"e"}},
    };
    for (const auto& c : cases) {
        const std::string directory = c.directory;
        EXPECT_EQ(Listed(c.listed),
                  list(kDump, [&](DumpContentIndex& index) { index.ListWebContent(&directory); }))
            << "directory '" << c.directory << "'";
    }
}

TEST_P(WebContentTest, CidNameComesFromTheFileNameOnly)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"cid_user-data", "user-data"},
        {"d/.discovered/n/cid_apache-files", "apache-files"},
        {"d\\cid_x", "x"},
        {"webcontent_index", ""},
        {"clients/acid_rain/.discovered/acid_rain_info_2401011200/webcontent_index", ""},
        {"d/cid_", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, DumpContentIndex::GetCidName(c.path)) << c.path;
}

// Without "cid_" files the archives are walked once into "webcontent_index".
// The listing that walks them shows every member in four columns, also when
// a directory was asked for; later listings read the index: seven columns,
// restricted to the directory.
TEST_P(WebContentArchiveTest, FirstListingBuildsTheIndexShowingEveryMemberInFourColumns)
{
    write(kDump, Descriptor("<cid type=\"apache-files\"><content-file>vhost.tar</content-file></cid>"
                            "<cid type=\"logs\"><content-file>logs.tar</content-file></cid>"
                            "<cid type=\"user-data\"><content-file>data.tar</content-file>"
                            "<content-file>data.tar1</content-file></cid>"));
    archive("domains/example.com/vhost.tar", {{"a/", ""}, {"a/b", "12345"}, {"a/c/", ""}, {"a/c/d", "1"}});
    archive("domains/example.com/logs.tar", {{"log", "never listed"}});
    archive("domains/example.com/data.tar", {{"big", std::string(30000, 'x')}, {"small", "xy"}}, 2);

    const std::string index = IndexLine('a', "a", 'd', 0) + IndexLine('a', "a/b", 'f', 5) +
                              IndexLine('a', "a/c", 'd', 0) + IndexLine('a', "a/c/d", 'f', 1) +
                              IndexLine('u', "big", 'f', 30000) + IndexLine('u', "small", 'f', 2);
    const std::string built = Walked("a", 'd', 0) + Walked("a/b", 'f', 5) + Walked("a/c", 'd', 0) +
                              Walked("a/c/d", 'f', 1) + Walked("big", 'f', 30000) + Walked("small", 'f', 2);
    const std::string directory = "a";
    EXPECT_EQ(built, list(kDump, [&](DumpContentIndex& index) { index.ListWebContent(&directory); }));
    EXPECT_EQ(index, storage->read(std::string(kMeta) + "webcontent_index"));
    const std::string browsed = IndexLine('a', "b", 'f', 5).substr(2) + IndexLine('a', "c", 'd', 0).substr(2);
    EXPECT_EQ(browsed, list(kDump, [&](DumpContentIndex& index) { index.ListWebContent(&directory); }));

    std::string whole;
    for (size_t at = 0; at < index.size(); at = index.find('\n', at) + 1)
        whole += index.substr(at + 2, index.find('\n', at) + 1 - at - 2);
    EXPECT_EQ(whole, list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
}

// Member names are stored byte for byte; a name the index line cannot carry
// (a TAB or a line feed in it) is left out of the index and of the listing,
// with a log line.
TEST_P(WebContentArchiveTest, MemberNamesAreStoredAsTheyAre)
{
    write(kDump, Descriptor("<cid type=\"user-data\"><content-file>data.tar</content-file></cid>"));
    archive("domains/example.com/data.tar", {{"back\\011slash", "1"},
                                             {"carriage\rreturn", "2"},
                                             {"line\nfeed", "3"},
                                             {"t\tab", "4"},
                                             {"zz\\134", "5"}});
    xrbtest::CapturedLog log;
    EXPECT_EQ(Walked("back\\011slash", 'f', 1) + Walked("carriage\rreturn", 'f', 1) + Walked("zz\\134", 'f', 1),
              list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_EQ(IndexLine('u', "back\\011slash", 'f', 1) + IndexLine('u', "carriage\rreturn", 'f', 1) +
                  IndexLine('u', "zz\\134", 'f', 1),
              storage->read(std::string(kMeta) + "webcontent_index"));
    EXPECT_TRUE(log.has("File 'line\\nfeed' is left out of the index")) << log.all();
    EXPECT_TRUE(log.has("File 't\\tab' is left out of the index")) << log.all();
    EXPECT_EQ(IndexLine('u', "back\\011slash", 'f', 1).substr(2) + IndexLine('u', "carriage\rreturn", 'f', 1).substr(2) +
                  IndexLine('u', "zz\\134", 'f', 1).substr(2),
              list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
}

// A member whose index line would be longer than later listings read is
// left out of the index and of the listing that builds it, with a log line:
// the first listing shows what every later one shows.
TEST_P(WebContentArchiveTest, AMemberTooLongForAnIndexLineIsLeftOut)
{
    write(kDump, Descriptor("<cid type=\"user-data\"><content-file>data.tar</content-file></cid>"));
    // Renamed as tar packs it: no file system holds a path that long.
    const std::string path = storageDir() + "/domains/example.com/data.tar";
    const std::string longName(70000, 'n');
    const std::string command = "cd '" + storageDir() + "' && mkdir -p t && echo 1 > t/long && echo 2 > t/small && "
                                "tar -cf '" + path + "' -C t --owner=alice --group=staff --mode=u=rwX,go=rX "
                                "--mtime='2024-01-02 03:04:00 UTC' --transform='s|^long$|" + longName + "|' long small"
                                " && rm -r t";
    ASSERT_EQ(0, std::system(command.c_str()));
    xrbtest::CapturedLog log;
    EXPECT_EQ(Walked("small", 'f', 2), list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_EQ(IndexLine('u', "small", 'f', 2), storage->read(std::string(kMeta) + "webcontent_index"));
    EXPECT_TRUE(log.has("is left out of the index: its index line would be longer than 65536 bytes")) << log.all();
}

TEST_P(WebContentArchiveTest, ADumpWithoutWebContentHasAnEmptyIndex)
{
    write(kDump, Descriptor("<cid type=\"logs\"><content-file>logs.tar</content-file></cid>"));
    EXPECT_EQ("", list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_TRUE(storage->exists(std::string(kMeta) + "webcontent_index"));
    EXPECT_EQ("", storage->read(std::string(kMeta) + "webcontent_index"));
}

// An archive that cannot be walked leaves the index incomplete: what was
// indexed is listed, but nothing is stored, so the next listing walks again.
TEST_P(WebContentArchiveTest, AnIncompleteIndexIsListedButNotStored)
{
    write(kDump, Descriptor("<cid type=\"apache-files\"><content-file>vhost.tar</content-file></cid>"
                            "<cid type=\"user-data\"><content-file>data.tar</content-file></cid>"));
    archive("domains/example.com/data.tar", {{"small", "xy"}});
    EXPECT_EQ(Walked("small", 'f', 2), list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_FALSE(storage->exists(std::string(kMeta) + "webcontent_index"));

    archive("domains/example.com/vhost.tar", {{"a", "12345"}});
    EXPECT_EQ(Walked("a", 'f', 5) + Walked("small", 'f', 2),
              list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_EQ(IndexLine('a', "a", 'f', 5) + IndexLine('u', "small", 'f', 2),
              storage->read(std::string(kMeta) + "webcontent_index"));
}

// Content-file names that would lead out of the dump's directory are never
// opened; the other content is still indexed.
TEST_P(WebContentArchiveTest, ContentFilesOutsideTheDumpDirectoryAreRefused)
{
    archive("outside.tar", {{"secret", "s"}});
    archive("domains/example.com/data.tar", {{"small", "xy"}});
    for (const char* name : {"../../outside.tar", "/outside.tar", "x/../../../outside.tar", "..\\..\\outside.tar"}) {
        write(kDump, Descriptor(std::string("<cid type=\"apache-files\"><content-file>") + name +
                                "</content-file></cid><cid type=\"user-data\"><content-file>data.tar</content-file>"
                                "</cid>"));
        boost::filesystem::remove(storageDir() + "/" + kMeta + "webcontent_index");
        xrbtest::CapturedLog log;
        EXPECT_EQ(Walked("small", 'f', 2),
                  list(kDump, [](DumpContentIndex& index) { index.ListWebContent(nullptr); }))
            << name;
        EXPECT_TRUE(log.has("does not lie in the dump's directory")) << log.all();
    }
}

TEST_P(WebContentArchiveTest, PackedDumpListsItsHeaderIndexFiles)
{
    // The header's cid files win over its webcontent_index; without either
    // nothing is printed and nothing is built.  (All archives are laid out
    // before the first listing: the FTP transport caches what it listed.)
    xrbtest::PackedDump withCid;
    withCid.object("domain", "example.com", kDump,
                   {{"object_index", "site\texample.com\n"},
                    {"cid_user-data", xrbtest::GzipOf(CidLines("2401031200", {"u1"}))},
                    {"webcontent_index", IndexLine('u', "old", 'f', 1)}});
    withCid.write(*this, "withcid_2401011200.tar");
    xrbtest::PackedDump withIndex;
    withIndex.object("domain", "example.com", kDump, {{"webcontent_index", IndexLine('u', "old", 'f', 1)}});
    withIndex.write(*this, "withindex_2401011200.tar");
    xrbtest::PackedDump without;
    without.object("domain", "example.com", kDump, {{"object_index", "site\texample.com\n"}});
    without.write(*this, "without_2401011200.tar");

    EXPECT_EQ(Listed({"u1"}),
              list("withcid_2401011200.tar", [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_EQ(IndexLine('u', "old", 'f', 1).substr(2),
              list("withindex_2401011200.tar", [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_EQ("", list("without_2401011200.tar", [](DumpContentIndex& index) { index.ListWebContent(nullptr); }));
    EXPECT_TRUE(moduleTmpIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Storage, WebContentTest, xrbtest::allStorages(), xrbtest::storageName);
INSTANTIATE_TEST_SUITE_P(Storage, WebContentArchiveTest, xrbtest::allStorages(), xrbtest::storageName);
