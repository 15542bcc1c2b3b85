// Export of an unpacked dump from the dumps directory as one packed, signed
// archive: a server dump with a domain dump and increments, to a local
// directory, to FTP and to FTPS, split and unsplit; names, increment chains,
// the re-encryption tool on staged copies, links in the dump refused, an FTP
// server that drops the connection in the middle of the export, the
// metadata archived from a copy while it is rewritten, an earlier archive of
// the name replaced (on storages that rename nothing, or not onto a file)
// after one listing of the directory, and what stopped exports left.
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/operations/part_files.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/operations/export_test_support.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ended_child.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/ftp_server.h"
#include "tests/support/standins.h"
#include "tests/support/test_ca.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

const char kFull[] = "backup_info_2401011200.xml";
const char kFirstIncrement[] = "backup_info_2401011200_2401021200.xml";
const char kSecondIncrement[] = "backup_info_2401011200_2401031200.xml";

std::string Descriptor(const std::string& element, const std::string& guid, const std::string& name,
                       const std::string& inner = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\" "
           "verification-string=\"source\">\n"
           "  <dump-info>\n    <description>dump of " + name + "</description>\n  </dump-info>\n"
           "  <" + element + " guid=\"" + guid + "\" name=\"" + name + "\">" + inner + "</" + element + ">\n"
           "</migration-dump>\n";
}

// A server dump (a full dump and three increments on it) with one domain
// dump, laid out in the dumps directory as the panel stores it, plus files
// of another backup run that no export of it may take.
void MakeDumps(const std::string& root)
{
    auto write = [&](const std::string& rel, const std::string& text) { xrbtest::writeAt(root, rel, text); };
    const std::string domain = "domains/a.test/";
    for (const std::string stamp : {"2401011200", "2401011200_2401021200", "2401011200_2401031200",
                                    "2401011200_2401041200"}) {
        const std::string label = stamp;
        write("backup_info_" + label + ".xml",
              Descriptor("admin", "00000000-0000-0000-0000-000000000001", "admin",
                         "<domain guid=\"d-a\" name=\"a.test\"/>"));
        write(".discovered/backup_info_" + label + "/props",
              "GUID_00000000-0000-0000-0000-000000000001\ndump_full\nobjectid_admin\nsize_1024\n");
        write(domain + "backup_info_" + label + ".xml",
              Descriptor("domain", "d-a", "a.test",
                         "<cid path=\"content\" type=\"vhost\"><content-file>backup_vhost_" + label +
                             ".tgz</content-file></cid>"));
        write(domain + "content/backup_vhost_" + label + ".tgz", "web content of " + label);
        write(domain + ".discovered/backup_info_" + label + "/props",
              "GUID_d-a\ndump_full\nobjectid_a.test\nsize_2048\n");
    }
    // Another run's dump in the same directories.
    write("backup_info_2312011200.xml", Descriptor("admin", "00000000-0000-0000-0000-000000000001", "admin"));
    write(domain + "content/backup_vhost_2312011200.tgz", "another run");
}

enum class Destination { Local, Ftp, Ftps };

std::string DestinationName(const ::testing::TestParamInfo<Destination>& info)
{
    return info.param == Destination::Local ? "Local" : info.param == Destination::Ftp ? "Ftp" : "Ftps";
}

// The source repository on the sandbox's dumps directory and a destination
// repository made the way the front end makes it.
class ExportFixture {
public:
    explicit ExportFixture(Destination kind, xrbtest::FtpServerOptions options = xrbtest::FtpServerOptions())
    {
        MakeDumps(sandbox.dumpsDir());
        source.reset(CreateDefaultLocalRepository());
        if (kind == Destination::Local) {
            destinationRoot = local.path();
            destination.reset(CreateLocalRepository(local.path()));
            return;
        }
        if (kind == Destination::Ftps) {
            xrbtest::installTestCa();
            options.tls = xrbtest::FtpTls::Explicit;
        }
        server.reset(new xrbtest::FtpServer(options));
        destinationRoot = server->root();
        destination.reset(CreateRepository(server->storageWithUser(), options.password, true));
        destination->GetTransport().SetLocalWorkDir(work.path());
    }

    // Exports dump; the volume names it returned.
    std::vector<std::string> Export(const std::string& dump, xrbrepo_int64_t split, bool increments = false,
                                    const std::string& dir = "", const std::string& name = "",
                                    const std::string& extension = "")
    {
        std::vector<std::string> names;
        source->ExportToRepo(dump, *destination, dir, name, extension, 0, split, &names, nullptr, increments);
        return names;
    }
    // The same export into the local directory (split as given): what the
    // volumes hold, joined.
    std::string ExportedLocally(const std::string& dump, xrbrepo_int64_t split)
    {
        std::unique_ptr<tRepository> target(CreateLocalRepository(local.path()));
        std::vector<std::string> names;
        source->ExportToRepo(dump, *target, "", "", "", 0, split, &names, nullptr, false);
        std::string joined;
        for (const std::string& name : names)
            joined += xrbtest::readFile(local.path() + name);
        return joined;
    }
    std::string Joined(const std::vector<std::string>& names) const
    {
        std::string joined;
        for (const std::string& name : names)
            joined += xrbtest::readFile(destinationRoot + "/" + name);
        return joined;
    }
    // Members of the archive that are no directory and lie outside metadata
    // directories: the descriptors and content files.
    static std::vector<std::string> DumpFiles(const std::vector<std::string>& members)
    {
        std::vector<std::string> files;
        for (const std::string& member : members)
            if (member.back() != '/' && member.find(".discovered/") == std::string::npos)
                files.push_back(member);
        return files;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir local;
    xrbtest::ScratchDir work;
    std::unique_ptr<xrbtest::FtpServer> server;
    std::string destinationRoot;
    std::unique_ptr<tRepository> source;
    std::unique_ptr<tRepository> destination;
};

const std::vector<std::string> kFullDumpFiles = {
    "backup_info_2401011200.xml", "domains/a.test/backup_info_2401011200.xml",
    "domains/a.test/content/backup_vhost_2401011200.tgz"};

} // namespace

class ExportDumpTest : public ::testing::TestWithParam<Destination> {};

TEST_P(ExportDumpTest, SplitAndUnsplitArchivesHoldHeaderIndexThenTheDumpAndVerify)
{
    ExportFixture fixture(GetParam());
    const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir());

    for (xrbrepo_int64_t split : {xrbrepo_int64_t(0), xrbrepo_int64_t(3000)}) {
        SCOPED_TRACE("split " + std::to_string(split));
        const std::vector<std::string> names = fixture.Export(kFirstIncrement, split, true, "", "", "");
        ASSERT_FALSE(names.empty());
        EXPECT_EQ("/backup_2401011200_2401021200.tgz", names[0]);
        EXPECT_EQ(split > 0, names.size() > 2);
        const xrbtest::SignedArchive archive = xrbtest::SplitSigned(fixture.Joined(names));
        EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, archive));
        EXPECT_NE(0, archive.archive.compare(0, 2, "\x1f\x8b")); // plain tar, never gzip

        const std::vector<std::string> members = xrbtest::TarMembers(archive.archive);
        ASSERT_GE(members.size(), 2u);
        EXPECT_EQ("dump-header", members[0]);
        EXPECT_EQ("dump-index", members[1]);
        EXPECT_EQ(0u, archive.archive.find("dump-header"));
        EXPECT_EQ(512u, archive.archive.find("<?xml", 512)) << "the header's document is the first member's data";
        // The full dump's files, then the increment's, each with the
        // metadata directories of the server and the domain dump.
        std::vector<std::string> files = ExportFixture::DumpFiles(members);
        ASSERT_EQ(8u, files.size());
        std::sort(files.begin() + 2, files.begin() + 5);
        std::sort(files.begin() + 5, files.end());
        EXPECT_EQ((std::vector<std::string>{
                      "dump-header", "dump-index", "backup_info_2401011200.xml",
                      "domains/a.test/backup_info_2401011200.xml",
                      "domains/a.test/content/backup_vhost_2401011200.tgz", "backup_info_2401011200_2401021200.xml",
                      "domains/a.test/backup_info_2401011200_2401021200.xml",
                      "domains/a.test/content/backup_vhost_2401011200_2401021200.tgz"}),
                  files);
        for (const std::string metadata :
             {".discovered/backup_info_2401011200/props", ".discovered/backup_info_2401011200_2401021200/props",
              "domains/a.test/.discovered/backup_info_2401011200/props",
              "domains/a.test/.discovered/backup_info_2401011200_2401021200/props"})
            EXPECT_NE(members.end(), std::find(members.begin(), members.end(), metadata)) << metadata;
    }

    // The source lost nothing and changed nothing; only content indexes the
    // export had to build and the validation outcome of the dump it
    // described were added.
    const std::map<std::string, std::string> after = xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir());
    for (const auto& file : before) {
        auto found = after.find(file.first);
        ASSERT_NE(after.end(), found) << file.first;
        EXPECT_TRUE(found->second == file.second) << file.first;
    }
    for (const auto& file : after) {
        if (!before.count(file.first)) {
            EXPECT_TRUE(EndsWith(file.first, "/object_index") || EndsWith(file.first, "/webcontent_index") ||
                        file.first.find(".discovered/backup_info_2401011200_2401021200/status_") != std::string::npos)
                << file.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Destination, ExportDumpTest,
                         ::testing::Values(Destination::Local, Destination::Ftp, Destination::Ftps), DestinationName);

TEST(ExportDump, ArchiveNamesFromTheGivenNameAndExtension)
{
    ExportFixture fixture(Destination::Local);
    struct Case {
        std::string dir, name, extension, path;
    };
    for (const Case& c : std::vector<Case>{{"", "", "", "/backup_2401011200.tgz"},
                                           {"", "", "tar", "/backup_2401011200.tar"},
                                           {"", "x", "tar", "/x.tar"},
                                           {"", "y", ".tar", "/y.tar"},
                                           {"", "z", "", "/z"},
                                           {"sub", "w", "tar", "sub/w.tar"},
                                           {"sub/dir", "v", "tar", "sub/dir/v.tar"}}) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> names = fixture.Export(kFull, 0, false, c.dir, c.name, c.extension);
        EXPECT_EQ(std::vector<std::string>{c.path}, names);
        EXPECT_TRUE(fs::is_regular_file(fixture.local.path() + "/" + c.path));
    }
    // One missing level is made; a deeper missing directory is not.
    const std::string message = xrbtest::messageOf([&] { fixture.Export(kFull, 0, false, "new/dir", "u", ""); });
    EXPECT_EQ("Repository error: Destination directory '" + fixture.local.path() + "/new/dir' does not exist",
              message);
    EXPECT_FALSE(fs::exists(fixture.local.path() + "/new/dir/u"));
    // Split: the later volumes carry the number after the whole name.
    const std::vector<std::string> names = fixture.Export(kFull, 4096);
    ASSERT_GE(names.size(), 3u);
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ("/backup_2401011200.tgz" + std::to_string(i), names[i]);
}

TEST(ExportDump, IncrementChainsStopAtTheExportedDump)
{
    ExportFixture fixture(Destination::Local);
    auto files = [&](const std::string& dump, bool increments) {
        const std::vector<std::string> names = fixture.Export(dump, 0, increments, "", "chain", "tar");
        std::vector<std::string> found =
            ExportFixture::DumpFiles(xrbtest::TarMembers(xrbtest::SplitSigned(fixture.Joined(names)).archive));
        found.erase(found.begin(), found.begin() + 2);
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> full = kFullDumpFiles;
    std::sort(full.begin(), full.end());
    EXPECT_EQ(full, files(kFull, false));
    EXPECT_EQ(full, files(kFull, true));

    const std::vector<std::string> second = files(kSecondIncrement, true);
    for (const std::string stamp : {"2401011200.", "2401011200_2401021200.", "2401011200_2401031200."})
        EXPECT_EQ(3, std::count_if(second.begin(), second.end(),
                                   [&](const std::string& f) { return f.find(stamp) != std::string::npos; }))
            << stamp;
    EXPECT_EQ(9u, second.size()); // no file of the third increment
    const std::vector<std::string> alone = files(kSecondIncrement, false);
    EXPECT_EQ(3u, alone.size());
    for (const std::string& file : alone)
        EXPECT_NE(std::string::npos, file.find("2401011200_2401031200")) << file;
}

TEST(ExportDump, ReEncryptionToolWorksOnStagedCopies)
{
    ExportFixture fixture(Destination::Local);
    // A tool that rewrites every listed descriptor's verification string.
    fixture.sandbox.write("usr/local/orx/admin/sbin/dumpcloak",
                          "#!/bin/sh\n"
                          "[ \"$1 $2\" = '--decrypt-by-orlax -backup-files-map' ] || exit 2\n"
                          "state=\"$(dirname \"$0\")/../../standin\"; mkdir -p \"$state\"; cp \"$3\" \"$state/map.xml\"\n"
                          "dir=$(sed -n 's/.*source-directory=\"\\([^\"]*\\)\".*/\\1/p' \"$3\")\n"
                          "grep -o '<file>[^<]*</file>' \"$3\" | sed 's/<[^>]*>//g' | while read -r f; do\n"
                          // written through the name, as a tool that rewrites in place does
                          "  text=$(sed 's/verification-string=\"source\"/verification-string=\"re-encrypted\"/' \"$dir/$f\")\n"
                          "  printf '%s\\n' \"$text\" > \"$dir/$f\"\n"
                          "done\n",
                          0755);
    // Every file of the dump stays as it was, the descriptors below a
    // directory of content files included.
    const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir());
    const std::vector<std::string> names = fixture.Export(kFull, 0);
    const std::string joined = fixture.Joined(names);

    const std::map<std::string, std::string> after = xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir());
    for (const auto& file : before) {
        auto found = after.find(file.first);
        ASSERT_NE(after.end(), found) << file.first;
        EXPECT_EQ(file.second, found->second) << file.first;
    }
    EXPECT_NE(std::string::npos, joined.find("web content of 2401011200"));
    EXPECT_NE(std::string::npos, joined.find("verification-string=\"re-encrypted\"")); // archived descriptor
    EXPECT_EQ(std::string::npos, joined.find("verification-string=\"source\""));
    EXPECT_NE(std::string::npos, joined.find("verification-string=\"re-encrypted\" encryption-type"))
        << "the header describes the staged descriptor";
    const std::string map = xrbtest::Standins(fixture.sandbox).file("map.xml");
    EXPECT_NE(std::string::npos, map.find("<file>backup_info_2401011200.xml</file>")) << map;
    EXPECT_NE(std::string::npos, map.find("<file>domains/a.test/backup_info_2401011200.xml</file>")) << map;
    EXPECT_EQ(std::string::npos, map.find(".tgz")) << map;
}

// A verbose log names every file packed in the pack line; a quieter one
// gets no such line.
// The destination is looked for while the dump is read: a destination that
// fails is still what the export reports, even where the dump would fail too,
// and nothing is built in the source for an export that cannot be written.
TEST(ExportDump, AFailingDestinationIsReportedBeforeTheDumpIsBuiltOn)
{
    xrbtest::ScratchDir outside;
    outside.write("secret", "a file of this host");
    for (const bool linkInDump : {false, true}) {
        SCOPED_TRACE(linkInDump ? "the dump holds a link" : "a sound dump");
        ExportFixture fixture(Destination::Local);
        if (linkInDump) {
            const std::string at = fixture.sandbox.dumpsDir() + "/domains/a.test/content/backup_vhost_2401011200.tgz";
            fs::remove(at);
            fs::create_symlink(outside / "secret", at);
        }
        const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir());
        auto temporaries = [&] {
            std::vector<std::string> names;
            for (fs::directory_iterator it(fixture.sandbox.tmpDir()), end; it != end; ++it)
                names.push_back(it->path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> temporariesBefore = temporaries();
        EXPECT_EQ("Repository error: Destination directory '" + fixture.local.path() + "/new/dir' does not exist",
                  xrbtest::messageOf([&] { fixture.Export(kFull, 0, false, "new/dir", "u", ""); }));
        EXPECT_EQ(before, xrbtest::regularFilesUnder(fixture.sandbox.dumpsDir()));
        // What was staged while the destination was looked for is gone.
        EXPECT_EQ(temporariesBefore, temporaries());
    }
}

// The export builds content indexes in the dumps' metadata directories: where
// such a directory is missing until the index makes it, the archive still
// holds it, index and all.
TEST(ExportDump, IndexesInMetadataDirectoriesTheExportMadeAreArchived)
{
    ExportFixture fixture(Destination::Local);
    const std::string dumps = fixture.sandbox.dumpsDir();
    fs::remove_all(dumps + "/domains/a.test/.discovered/backup_info_2401011200");
    const std::vector<std::string> members =
        xrbtest::TarMembers(xrbtest::SplitSigned(fixture.Joined(fixture.Export(kFull, 0))).archive);
    for (const std::string& index : {std::string("domains/a.test/.discovered/backup_info_2401011200/object_index"),
                                     std::string(".discovered/backup_info_2401011200/props")})
        EXPECT_NE(members.end(), std::find(members.begin(), members.end(), index)) << index;
    EXPECT_EQ(members.end(), std::find(members.begin(), members.end(),
                                       "domains/a.test/.discovered/backup_info_2401011200/props"));
}

// The dumps a dump includes, at any depth, are named in the header's content
// index as the search for included dumps finds them, in its order: archives,
// files of other runs and metadata directories are none of them.  The export
// searches the dump's directories once, for its files and its included dumps
// alike.
TEST(ExportDump, HeaderNamesTheIncludedDumpsAndEachDirectoryIsSearchedOnce)
{
    ExportFixture fixture(Destination::Local);
    auto write = [&](const std::string& rel, const std::string& text) {
        xrbtest::writeAt(fixture.sandbox.dumpsDir(), rel, text);
    };
    const std::string reseller = "resellers/r1/", client = reseller + "clients/c1/",
                      domain = client + "domains/d1.test/";
    write(reseller + kFull, Descriptor("reseller", "r-1", "r1"));
    write(reseller + ".discovered/backup_info_2401011200/props", "GUID_r-1\ndump_full\nobjectid_r1\n");
    write(reseller + "backup_info_2312011200.xml", Descriptor("reseller", "r-1", "r1"));
    write(client + kFull, Descriptor("client", "c-1", "c1"));
    write(client + ".discovered/backup_info_2401011200/props", "GUID_c-1\ndump_full\nobjectid_c1\n");
    write(domain + kFull, Descriptor("domain", "d-1", "d1.test"));
    write(domain + ".discovered/backup_info_2401011200/props", "GUID_d-1\ndump_full\nobjectid_d1.test\n");
    write(domain + "content/backup_vhost_2401011200.tgz", "content of d1");
    write(domain + "backup_vhost_2401011200.tar", "an archive beside the descriptor");

    xrbtest::CapturedLog log;
    const std::string archive = xrbtest::SplitSigned(fixture.Joined(fixture.Export(kFull, 0))).archive;
    ASSERT_GT(archive.size(), 512u);
    const std::string header = archive.substr(512, std::stoul(archive.substr(124, 12), nullptr, 8));
    // Each directory of the dump searched once (the content index and the
    // dump's check, which this export runs, ask for the included dumps): the
    // content directories are the last of their branches.
    for (const std::string& content : {std::string("domains/a.test/content"), domain + "content"}) {
        size_t searches = 0;
        for (const std::string& line : log.lines)
            searches += line.find("Search info xml and discovered by label '2401011200'") != std::string::npos &&
                        EndsWith(line, content);
        EXPECT_EQ(1u, searches) << content << "\n" << log.all();
    }
    EXPECT_TRUE(log.has("Validate backup backup_info_2401011200.xml")) << "the export checked the dump";

    // So does the export of a dump of an object, in its object's directory.
    log.clear();
    fixture.Export(domain + kFull, 0);
    size_t searches = 0;
    for (const std::string& line : log.lines)
        searches += line.find("Search info xml and discovered by label '2401011200'") != std::string::npos &&
                    EndsWith(line, domain + "content");
    EXPECT_EQ(1u, searches) << log.all();

    std::vector<std::string> named;
    for (std::string::size_type at = header.find(" info-file=\""); at != std::string::npos;
         at = header.find(" info-file=\"", at + 1)) {
        const std::string::size_type begin = at + 12;
        named.push_back(header.substr(begin, header.find('"', begin) - begin));
    }

    std::unique_ptr<tRepository> repository(CreateDefaultLocalRepository());
    std::vector<std::string> expected = repository->GetAllChildBackups(kFull);
    expected.push_back(kFull);
    EXPECT_EQ(expected, named);
    EXPECT_EQ((std::vector<std::string>{"domains/a.test/backup_info_2401011200.xml", reseller + kFull, client + kFull,
                                        domain + kFull}),
              [&] {
                  std::vector<std::string> sorted(expected.begin(), expected.end() - 1);
                  std::sort(sorted.begin(), sorted.end());
                  return sorted;
              }());
}

TEST(ExportDump, PackLineNamesTheFilesForAVerboseLogOnly)
{
    for (const int level : {LevelVerbose, LevelInfo}) {
        ExportFixture fixture(Destination::Local);
        xrbtest::CapturedLog log(level);
        fixture.Export(kFull, 0);
        std::string pack;
        for (const std::string& line : log.lines)
            if (line.find("Additional files count") != std::string::npos)
                pack = line;
        if (level == LevelInfo) {
            EXPECT_EQ("", pack);
            continue;
        }
        EXPECT_NE(std::string::npos, pack.find("backup_info_2401011200.xml")) << log.all();
        EXPECT_NE(std::string::npos, pack.find(", ")) << pack;
    }
}

TEST(ExportDump, FailingReEncryptionToolIsLoggedAndTheExportGoesOn)
{
    ExportFixture fixture(Destination::Local);
    xrbtest::Standins(fixture.sandbox).fail("dumpcloak", "5");
    const std::vector<std::string> names = fixture.Export(kFull, 0);
    EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(fixture.Joined(names))));
}

TEST(ExportDump, LinksInsideTheDumpAreRefusedBeforeAnythingIsWrittenAndLinksOnTheWayFollowed)
{
    xrbtest::ScratchDir outside;
    outside.write("secret", "a file of this host");
    outside.write("web/backup_vhost_2401011200.tgz", "a file of this host");
    struct Case {
        std::string link;   // made in the dumps directory, replacing what was there
        std::string target; // outside the dump
    };
    for (const Case& c : std::vector<Case>{
             {"domains/a.test/content/backup_vhost_2401011200.tgz", outside / "secret"},
             {"domains/a.test/.discovered/backup_info_2401011200/object_index", outside / "secret"}}) {
        SCOPED_TRACE(c.link);
        ExportFixture fixture(Destination::Ftp);
        const std::string at = fixture.sandbox.dumpsDir() + "/" + c.link;
        fs::remove_all(at);
        fs::create_symlink(c.target, at);
        const std::string message = xrbtest::messageOf([&] { fixture.Export(kFull, 0); });
        EXPECT_NE(std::string::npos, message.find("symbolic link")) << message;
        EXPECT_TRUE(fs::is_empty(fixture.destinationRoot)) << "nothing reaches the destination";
        EXPECT_FALSE(fs::exists(fixture.sandbox.dumpsDir() + "/domains/a.test/.discovered/backup_info_2401011200/"
                                                            "webcontent_index"))
            << "nothing is built in the source either";
        EXPECT_EQ("a file of this host", xrbtest::readFile(outside / "secret"));
        EXPECT_TRUE(xrbtest::Standins(fixture.sandbox).calls("dumpseal").empty())
            << "no signing keys are asked for a refused dump";
    }

    // A directory on the way to the items is the repository's layout: a link
    // there (the content moved to another disk) is followed.
    ExportFixture fixture(Destination::Local);
    const std::string content = fixture.sandbox.dumpsDir() + "/domains/a.test/content";
    ASSERT_EQ(0, std::system(("cp -a '" + content + "' '" + (outside / "moved") + "'").c_str()));
    fs::remove_all(content);
    fs::create_symlink(outside / "moved", content);
    const std::vector<std::string> members =
        xrbtest::TarMembers(xrbtest::SplitSigned(fixture.Joined(fixture.Export(kFull, 0))).archive);
    EXPECT_EQ(1, std::count_if(members.begin(), members.end(), [](const std::string& member) {
                  return member.find("content/backup_vhost_2401011200.tgz") != std::string::npos;
              }));
    // The keys asked for while the dump was staged are the ones the archive
    // is signed with: the signing tool runs once.
    const auto signing = xrbtest::Standins(fixture.sandbox).calls("dumpseal");
    ASSERT_EQ(1u, signing.size());
    EXPECT_EQ("--get-certificate", signing.front().at(0));
}

// The FTP server cuts the data connection inside the first volume, at the
// end of the first volume, and inside the last volume: the transport resumes
// each upload, and the archive is the one a local export of the same dump
// makes.
TEST(ExportDump, ConnectionDropsInsideAndBetweenVolumesAreResumed)
{
    const xrbrepo_int64_t split = 16384;
    xrbtest::FtpServerOptions options;
    options.dropUploadAt = {3000, split, 1000};
    ExportFixture fixture(Destination::Ftp, options);
    // The first export leaves indexes and the validation outcome in the source.
    fixture.ExportedLocally(kFull, split);

    const std::vector<std::string> names = fixture.Export(kFull, split);
    const std::string expected = fixture.ExportedLocally(kFull, split);
    ASSERT_GT(expected.size(), static_cast<size_t>(split));
    ASSERT_LT(expected.size(), static_cast<size_t>(2 * split)) << "two volumes expected";
    EXPECT_EQ(2u, names.size());
    const std::string joined = fixture.Joined(names);
    EXPECT_TRUE(joined == expected) << joined.size() << " bytes against " << expected.size();
    EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(joined)));
}

// An archive of many blocks: each is digested on a thread of its own while it
// is written out and the next one is gathered, so their order and every byte
// must survive the hand-over, also where a volume ends inside a block.
TEST(ExportDump, ArchivesOfManyBlocksAreDigestedWholeAndInOrder)
{
    const xrbrepo_int64_t split = 1000000;
    ExportFixture fixture(Destination::Ftp);
    std::string content(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937_64 random(42);
    for (char& byte : content)
        byte = static_cast<char>(random());
    xrbtest::writeAt(fixture.sandbox.dumpsDir(), "domains/a.test/content/backup_vhost_2401011200.tgz", content);
    // The first export leaves indexes and the validation outcome in the source.
    fixture.ExportedLocally(kFull, split);

    const std::string expected = fixture.ExportedLocally(kFull, split);
    const xrbtest::SignedArchive archive = xrbtest::SplitSigned(expected);
    EXPECT_NE(std::string::npos, archive.archive.find(content));
    EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, archive));
    const std::vector<std::string> names = fixture.Export(kFull, split);
    EXPECT_EQ(4u, names.size());
    const std::string joined = fixture.Joined(names);
    EXPECT_TRUE(joined == expected) << joined.size() << " bytes against " << expected.size();
    EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(joined)));
}

// Without APPE no cut upload can be resumed: the export fails and removes
// what it wrote.  A cut just after a volume's last byte loses nothing.
TEST(ExportDump, ConnectionDropsThatCannotBeResumedFailAndLeaveNoVolume)
{
    xrbtest::FtpServerOptions options;
    options.refuseAppe = true;
    struct Case {
        int64_t drop, split;
        bool fails;
    };
    // Inside the first volume, near the end of the last volume (the archive
    // is about 21 KiB), at the end of the first of two volumes.
    for (const Case& c : std::vector<Case>{{3000, 0, true}, {20000, 0, true}, {16384, 16384, false}}) {
        SCOPED_TRACE(c.drop);
        options.dropUploadAt = {c.drop};
        ExportFixture fixture(Destination::Ftp, options);
        std::vector<std::string> names;
        const std::string message = xrbtest::messageOf([&] { names = fixture.Export(kFull, c.split); });
        if (!c.fails) {
            EXPECT_EQ("<no exception>", message);
            EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(fixture.Joined(names))));
            continue;
        }
        EXPECT_NE("<no exception>", message);
        EXPECT_EQ(std::string::npos, message.find(options.password)) << message;
        for (fs::directory_iterator it(fixture.destinationRoot), end; it != end; ++it)
            ADD_FAILURE() << "left on the server: " << it->path();
    }
}

// A failed export leaves an earlier export of the same name whole: the new
// archive replaces it only once it is complete and signed.
TEST(ExportDump, FailedExportKeepsAnEarlierExportOfTheSameName)
{
    xrbtest::FtpServerOptions options;
    options.refuseAppe = true;
    options.dropUploadAt = {3000};
    ExportFixture fixture(Destination::Ftp, options);
    std::map<std::string, std::string> earlier;
    for (const std::string name : {"backup_2401011200.tgz", "backup_2401011200.tgz1", "backup_2401011200.tgz2"})
        earlier[name] = "earlier export, volume " + name;
    for (const auto& file : earlier)
        xrbtest::writeAt(fixture.destinationRoot, file.first, file.second);

    EXPECT_NE("<no exception>", xrbtest::messageOf([&] { fixture.Export(kFull, 0); }));
    EXPECT_EQ(earlier, xrbtest::regularFilesUnder(fixture.destinationRoot));
}

namespace {

// The members of a tar archive in order: each name with its header and data
// blocks as they lie in the archive.
std::vector<std::pair<std::string, std::string>> TarRecords(const std::string& archive)
{
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t at = 0; at + 512 <= archive.size();) {
        const char* header = archive.data() + at;
        if (std::all_of(header, header + 512, [](char c) { return c == '\0'; }))
            break;
        const std::string name(header, strnlen(header, 100));
        const size_t size = std::strtoull(std::string(header + 124, 12).c_str(), nullptr, 8);
        const size_t length = 512 + (size + 511) / 512 * 512;
        records.emplace_back(name, archive.substr(at, length));
        at += length;
    }
    return records;
}

std::vector<std::pair<std::string, std::string>> RecordsBelow(const std::string& archive, const std::string& dir)
{
    std::vector<std::pair<std::string, std::string>> below;
    for (auto& record : TarRecords(archive))
        if (record.first.compare(0, dir.size(), dir) == 0)
            below.push_back(std::move(record));
    return below;
}

void SetTime(const std::string& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

} // namespace

// The metadata of a dump is archived from a copy taken once, with the bytes
// tar gives the directory read in place: its members in the order the
// directory reads, each with its mode, owner and time.
TEST(ExportDump, MetadataIsArchivedAsTheSourceDirectoryHoldsIt)
{
    ExportFixture fixture(Destination::Local);
    const std::string root = fixture.sandbox.dumpsDir();
    const std::string dir = ".discovered/backup_info_2401011200";
    struct File {
        const char* name;
        mode_t mode;
        uid_t owner;
        time_t time;
    };
    for (const File& file : {File{"status_OK", 0600, 0, 1700000000}, File{"zeta", 0644, 1, 1600000000},
                             File{"dumpresult_finished", 0640, 0, 1650000000}, File{"alpha", 0444, 1, 1710000000},
                             File{"middle", 0604, 0, 1690000000}}) {
        const std::string path = root + "/" + dir + "/" + file.name;
        xrbtest::writeAt(root, dir + "/" + file.name, std::string("text of ") + file.name);
        ASSERT_EQ(0, chown(path.c_str(), file.owner, file.owner));
        ASSERT_EQ(0, chmod(path.c_str(), file.mode));
        SetTime(path, file.time);
    }
    ASSERT_EQ(0, link((root + "/" + dir + "/zeta").c_str(), (root + "/" + dir + "/zeta-again").c_str()));
    // The first export adds the dump's indexes and its validation outcome.
    fixture.Export(kFull, 0);
    ASSERT_EQ(0, chmod((root + "/" + dir).c_str(), 0750));
    SetTime(root + "/" + dir, 1720000000);

    const std::string archive = xrbtest::SplitSigned(fixture.Joined(fixture.Export(kFull, 0))).archive;
    std::string reference;
    ASSERT_EQ(0, xrbtest::Shell("tar --create --file - --directory '" + root + "' --dereference '" + dir + "'",
                                &reference));
    const auto expected = RecordsBelow(reference, dir);
    ASSERT_GE(expected.size(), 7u);
    const auto archived = RecordsBelow(archive, dir);
    ASSERT_EQ(expected.size(), archived.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, archived[i].first) << i;
        EXPECT_TRUE(expected[i].second == archived[i].second) << expected[i].first;
    }
}

// A dump of many files: each is archived with the header and data tar
// gives it read where it lies (its mode, owner and time; a hard link to an
// earlier one), in the order the dump lists them.  A failed export as a
// successful one leaves the dump as it was and nothing in the temporary
// directory.
TEST(ExportDump, ManyFilesAreArchivedAsTarReadsThemWhereTheyLie)
{
    ExportFixture fixture(Destination::Local);
    const std::string root = fixture.sandbox.dumpsDir();
    const int smallFiles = 2500;
    for (int i = 0; i < smallFiles; ++i) {
        for (const std::string dir : {"domains/a.test/content/", "domains/a.test/"}) {
            const std::string name = dir + "backup_small" + std::to_string(i) + "_2401011200.tgz";
            xrbtest::writeAt(root, name, "small archive " + std::to_string(i));
            ASSERT_EQ(0, chmod((root + "/" + name).c_str(), i % 3 == 0 ? 0600 : 0644));
            SetTime(root + "/" + name, 1700000000 + i);
        }
    }
    ASSERT_EQ(0, link((root + "/domains/a.test/content/backup_small7_2401011200.tgz").c_str(),
                      (root + "/domains/a.test/content/backup_again_2401011200.tgz").c_str()));
    const std::map<std::string, std::string> before = xrbtest::regularFilesUnder(root);

    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed export" : "export");
        if (fails) {
            xrbtest::Standins(fixture.sandbox).fail("dumpseal", "3");
            EXPECT_FALSE(xrbtest::messageOf([&] { fixture.Export(kFull, 0); }).empty());
        } else {
            const std::string archive = xrbtest::SplitSigned(fixture.Joined(fixture.Export(kFull, 0))).archive;
            std::vector<std::pair<std::string, std::string>> archived;
            std::string names;
            for (auto& record : TarRecords(archive)) {
                if (record.first.rfind("dump-", 0) == 0 || EndsWith(record.first, ".xml") ||
                    record.first.find(".discovered") != std::string::npos)
                    continue;
                names += record.first + "\n";
                archived.push_back(std::move(record));
            }
            ASSERT_LT(2u * smallFiles, archived.size());
            xrbtest::writeAt(fixture.work.path(), "names", names);
            std::string reference;
            ASSERT_EQ(0, xrbtest::Shell("tar --create --file - --directory '" + root +
                                            "' --dereference --no-recursion --verbatim-files-from --files-from '" +
                                            fixture.work.path() + "/names'",
                                        &reference));
            const auto expected = TarRecords(reference);
            ASSERT_EQ(expected.size(), archived.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(expected[i].first, archived[i].first) << i;
                EXPECT_TRUE(expected[i].second == archived[i].second) << expected[i].first;
            }
        }
        for (fs::directory_iterator it(fixture.sandbox.tmpDir()), end; it != end; ++it)
            EXPECT_NE(0u, it->path().filename().string().rfind("repo_transport_tmp_", 0)) << it->path();
        const std::map<std::string, std::string> after = xrbtest::regularFilesUnder(root);
        for (const auto& file : before) {
            auto found = after.find(file.first);
            ASSERT_NE(after.end(), found) << file.first;
            EXPECT_EQ(file.second, found->second) << file.first;
        }
    }
}

// Listings, info commands and validations beside an export replace the
// status and property files of the dump's metadata directory as every
// writer of the utility does (a whole new file under a temporary name,
// renamed into place) and remove and add status items: the export never
// fails for it, and the archive holds none of their files on the way in.
TEST(ExportDump, MetadataReplacedWhileTheDumpIsExportedNeverFailsTheExport)
{
    ExportFixture fixture(Destination::Local);
    const std::string dir = fixture.sandbox.dumpsDir() + "/.discovered/backup_info_2401011200/";
    // One held on its way in for the whole run, as a slow writer's.
    std::ofstream(dir + orlax::ProcessTempPrefix() + "slow") << "half a status";
    std::atomic<bool> stop(false);
    std::thread writer([&] {
        auto replace = [&](const std::string& name, int i) {
            const std::string temp = dir + orlax::ProcessTempPrefix() + std::to_string(i);
            std::ofstream(temp) << name << " rewritten " << i;
            rename(temp.c_str(), (dir + name).c_str());
        };
        for (int i = 0; !stop && i < 2000000; ++i) {
            replace("status_OK", i);
            unlink((dir + "status_WARNING").c_str());
            replace("status_WARNING", i);
        }
    });
    std::vector<std::string> failures;
    std::vector<std::string> strays;
    for (int i = 0; i < 12; ++i) {
        std::vector<std::string> names;
        const std::string message = xrbtest::messageOf([&] { names = fixture.Export(kFull, 0); });
        if (message != "<no exception>") {
            failures.push_back(message);
            continue;
        }
        for (const std::string& member : xrbtest::TarMembers(xrbtest::SplitSigned(fixture.Joined(names)).archive))
            if (member.find("repo_transport_tmp_") != std::string::npos)
                strays.push_back(member);
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    EXPECT_TRUE(strays.empty()) << strays.size() << " archived, the first: " << strays.front();
}

// A program that rewrites a metadata file in place without pause: the
// export reads it a bounded number of times, then fails naming the file,
// and leaves nothing in the destination.
TEST(ExportDump, MetadataRewrittenInPlaceWithoutPauseFailsTheExportCleanly)
{
    ExportFixture fixture(Destination::Local);
    const std::string file = fixture.sandbox.dumpsDir() + "/.discovered/backup_info_2401011200/status_OK";
    std::atomic<bool> stop(false);
    std::thread rewriter([&] {
        for (int i = 0; !stop && i < 20000000; ++i)
            std::ofstream(file, std::ios::trunc) << "rewritten " << i;
    });
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> names;
        const std::string message = xrbtest::messageOf([&] { names = fixture.Export(kFull, 0); });
        if (message == "<no exception>") {
            EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(fixture.Joined(names))));
            for (const std::string& name : names)
                fs::remove(fixture.destinationRoot + "/" + name);
            continue;
        }
        EXPECT_NE(std::string::npos, message.find(file + ": it changed each time it was read")) << message;
        for (fs::directory_iterator it(fixture.destinationRoot), end; it != end; ++it)
            ADD_FAILURE() << "left behind: " << it->path();
    }
    stop = true;
    rewriter.join();
}

namespace {

// The files of a destination directory that a reader takes for the archive
// or its part files: everything but the directories.
std::set<std::string> FilesOf(const std::string& dir)
{
    std::set<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (!fs::is_directory(it->symlink_status()))
            names.insert(it->path().filename().string());
    return names;
}

std::set<std::string> Unslashed(const std::vector<std::string>& names)
{
    std::set<std::string> plain;
    for (const std::string& name : names)
        plain.insert(name.substr(name.rfind('/') + 1));
    return plain;
}

struct StorageCase {
    const char* name;
    Destination destination;
    std::string permissions;
    bool refuseRenameOntoFile;
};

} // namespace

// An export over an earlier one of the same name, with fewer or more
// volumes, leaves exactly its own volumes; on a server that does not rename
// onto an existing file too.  On an FTP account that may not rename, the
// earlier archive could go only before the new one is whole: the export
// refuses, and the earlier archive stays as it was.
TEST(ExportDump, ReplacesAnEarlierArchiveOfTheNameWithExactlyItsOwnVolumes)
{
    const std::vector<StorageCase> storages = {{"local", Destination::Local, "elradfmwMT", false},
                                               {"ftp", Destination::Ftp, "elradfmwMT", false},
                                               {"ftp without rename", Destination::Ftp, "elradmwMT", false},
                                               {"ftp refusing rename onto a file", Destination::Ftp, "elradfmwMT", true}};
    // Split sizes of the earlier and the new export (the archive is about
    // 21 KiB): one volume to one, three to one, one to three, four to two,
    // two to four.
    const std::vector<std::pair<xrbrepo_int64_t, xrbrepo_int64_t>> splits = {
        {0, 0}, {8000, 0}, {0, 8000}, {6000, 12000}, {12000, 6000}};
    for (const StorageCase& storage : storages) {
        SCOPED_TRACE(storage.name);
        xrbtest::FtpServerOptions options;
        options.permissions = storage.permissions;
        options.refuseRenameOntoFile = storage.refuseRenameOntoFile;
        ExportFixture fixture(storage.destination, options);
        for (const auto& split : splits) {
            SCOPED_TRACE("split " + std::to_string(split.first) + " then " + std::to_string(split.second));
            const std::vector<std::string> earlier = fixture.Export(kFull, split.first);
            ASSERT_EQ(Unslashed(earlier), FilesOf(fixture.destinationRoot));
            if (storage.permissions.find('f') == std::string::npos) {
                const std::string joined = fixture.Joined(earlier);
                try {
                    fixture.Export(kFull, split.second);
                    ADD_FAILURE() << "the earlier archive was written over";
                } catch (const RepositoryException& e) {
                    EXPECT_NE(std::string::npos, std::string(e.what()).find("does not let files be renamed"))
                        << e.what();
                }
                EXPECT_EQ(Unslashed(earlier), FilesOf(fixture.destinationRoot));
                EXPECT_EQ(joined, fixture.Joined(earlier));
                for (const std::string& name : Unslashed(earlier))
                    fs::remove(fixture.destinationRoot + "/" + name);
                continue;
            }
            xrbtest::CapturedLog log(LevelWarning);
            const std::vector<std::string> names = fixture.Export(kFull, split.second);
            EXPECT_EQ(Unslashed(names), FilesOf(fixture.destinationRoot));
            EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(fixture.Joined(names))));
            EXPECT_EQ(storage.permissions.find('f') == std::string::npos, log.has("does not let files be renamed"))
                << log.all();
        }
    }
}

// Between its last upload and its first rename an export lists the
// destination directory once: the listing that finds no deletion of the
// name running also tells what an earlier archive of the name holds.
TEST(ExportDump, PlacingTheVolumesListsTheDirectoryOnce)
{
    ExportFixture fixture(Destination::Ftp);
    for (const xrbrepo_int64_t split : {xrbrepo_int64_t(0), xrbrepo_int64_t(8000)}) {
        SCOPED_TRACE("split " + std::to_string(split));
        fixture.Export(kFull, split); // the earlier archive of the name
        const size_t before = fixture.server->commands().size();
        fixture.Export(kFull, split);
        const std::vector<std::string> all = fixture.server->commands();
        const std::vector<std::string> commands(all.begin() + before, all.end());
        auto startsWith = [](const std::string& prefix) {
            return [prefix](const std::string& command) { return command.compare(0, prefix.size(), prefix) == 0; };
        };
        // The last upload of a volume (the marker of the earlier archive's
        // removal is written after them).
        const auto lastStor = std::find_if(commands.rbegin(), commands.rend(), [&](const std::string& command) {
                                  return startsWith("STOR ")(command) &&
                                         command.find(".deleting.") == std::string::npos;
                              }).base();
        const auto firstRename = std::find_if(lastStor, commands.end(), startsWith("RNFR "));
        ASSERT_NE(commands.begin(), lastStor);
        ASSERT_NE(commands.end(), firstRename);
        EXPECT_EQ(1, std::count_if(lastStor, firstRename, startsWith("LIST")))
            << JoinStrings(commands, "\n");
    }
}

// What exports that were stopped left goes with the next export of the
// name once their processes are gone; a running export's files, and those
// another host wrote, stay.
TEST(ExportDump, PartFilesOfStoppedExportsGoOnceTheirProcessIsGone)
{
    for (const Destination destination : {Destination::Local, Destination::Ftp}) {
        SCOPED_TRACE(destination == Destination::Local ? "local" : "ftp");
        ExportFixture fixture(destination);
        // Processes that ended, each mark read while it ran: one reaped, one
        // not yet (its parent is slow, or it was left to an init that reaps
        // now and then).
        auto endedMark = [](bool reaped, pid_t& pid) {
            pid = fork();
            if (pid == 0) {
                pause();
                _exit(0);
            }
            if (pid < 0)
                return std::string();
            const std::string mark = ProcessMark(pid);
            kill(pid, SIGKILL);
            siginfo_t ended;
            waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | (reaped ? 0 : WNOWAIT));
            return mark;
        };
        pid_t child = 0;
        pid_t zombie = 0;
        const std::string goneMark = endedMark(true, child);
        const std::string zombieMark = endedMark(false, zombie);
        ASSERT_FALSE(goneMark.empty());
        ASSERT_FALSE(zombieMark.empty());
        const std::string runningMark = ProcessMark(getppid());
        ASSERT_FALSE(runningMark.empty());

        const std::string part = ".backup_2401011200.tgz.part.";
        const std::vector<std::string> gone = {part + goneMark + "-", part + goneMark + "-1", part + goneMark + "-2r",
                                               part + zombieMark + "-"};
        const std::vector<std::string> kept = {part + runningMark + "-", part + runningMark + "-3",
                                               part + "00000000.1.1-", "backup_2401011200.tgz.bak",
                                               ".backup_2401011200.tgz.partial"};
        for (const std::string& name : gone)
            xrbtest::writeAt(fixture.destinationRoot, name, "left by a stopped export");
        for (const std::string& name : kept)
            xrbtest::writeAt(fixture.destinationRoot, name, "not the export's to remove");

        const std::vector<std::string> names = fixture.Export(kFull, 0);
        waitpid(zombie, nullptr, 0);
        std::set<std::string> expected(kept.begin(), kept.end());
        expected.insert("backup_2401011200.tgz");
        EXPECT_EQ(expected, FilesOf(fixture.destinationRoot));
    }
}

namespace {

std::string DeletionMarker(const std::string& dump, const std::string& mark)
{
    return "." + dump + ".deleting." + mark;
}

} // namespace

// A deletion of an earlier archive of the name was stopped after its first
// volume went: its marker and later volumes are left.  An export of the name
// takes the marker over, places its whole archive and removes the marker;
// the archive is listed and verifies.  Another dump's marker, its volumes and
// a user's file stay byte for byte.
TEST(ExportDump, AnExportOverAStoppedDeletionOfItsNameLeavesItsWholeArchiveAndNoMarker)
{
    const std::string goneMark = xrbtest::goneProcessMark();
    ASSERT_FALSE(goneMark.empty());
    const std::string name = "backup_2401011200.tgz";
    for (const Destination destination : {Destination::Local, Destination::Ftp}) {
        SCOPED_TRACE(destination == Destination::Local ? "local" : "ftp");
        ExportFixture fixture(destination);
        for (const xrbrepo_int64_t split : {xrbrepo_int64_t(0), xrbrepo_int64_t(8000)}) {
            SCOPED_TRACE("split " + std::to_string(split));
            for (const std::string& file : FilesOf(fixture.destinationRoot))
                fs::remove(fs::path(fixture.destinationRoot) / file);
            const std::map<std::string, std::string> bystanders = {
                {"backup_2312011200.tgz", "older export"},
                {"backup_2312011200.tgz1", "older export, volume 1"},
                {DeletionMarker("backup_2312011200.tgz", goneMark), "volumes"},
                {name + ".bak", "a user's copy"}};
            for (const auto& file : bystanders)
                xrbtest::writeAt(fixture.destinationRoot, file.first, file.second);
            xrbtest::writeAt(fixture.destinationRoot, DeletionMarker(name, goneMark), "volumes");
            xrbtest::writeAt(fixture.destinationRoot, name + "1", "stale volume 1");
            xrbtest::writeAt(fixture.destinationRoot, name + "2", "stale volume 2");

            const std::vector<std::string> names = fixture.Export(kFull, split);
            EXPECT_EQ(split ? 3u : 1u, names.size());
            std::map<std::string, std::string> left = xrbtest::regularFilesUnder(fixture.destinationRoot);
            for (const std::string& volume : Unslashed(names))
                EXPECT_EQ(1u, left.erase(volume)) << volume;
            EXPECT_EQ(bystanders, left);
            EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(fixture.Joined(names))));

            tRepositoryFtp::ClearListingCache();
            std::set<std::string> listed;
            for (const BackupInfo& info : fixture.destination->ListPackedBackups("", "", true, "", "", "", nullptr))
                listed.insert(info.name);
            EXPECT_EQ((std::set<std::string>{name, "backup_2312011200.tgz"}), listed);
        }
    }
}

// A deletion of the name that runs is waited for: the export goes on once
// its marker went, and fails, leaving the earlier archive whole, when it
// stays.
TEST(ExportDump, AnExportWaitsForARunningDeletionOfItsNameAndFailsWhenItLasts)
{
    const std::string runningMark = ProcessMark(getppid());
    ASSERT_FALSE(runningMark.empty());
    ExportFixture fixture(Destination::Local);
    const std::string marker = fixture.destinationRoot + "/" + DeletionMarker("backup_2401011200.tgz", runningMark);

    xrbtest::writeAt(fixture.destinationRoot, fs::path(marker).filename().string(), "volumes");
    std::thread deletionEnds([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fs::remove(marker);
    });
    std::vector<std::string> names;
    EXPECT_NO_THROW(names = fixture.Export(kFull, 8000));
    deletionEnds.join();
    EXPECT_EQ(Unslashed(names), FilesOf(fixture.destinationRoot));

    const std::map<std::string, std::string> earlier = xrbtest::regularFilesUnder(fixture.destinationRoot);
    xrbtest::writeAt(fixture.destinationRoot, fs::path(marker).filename().string(), "volumes");
    try {
        fixture.Export(kFull, 0);
        ADD_FAILURE() << "the export went on beside a running deletion of its name";
    } catch (const RepositoryException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is being deleted by another process")) << e.what();
    }
    std::map<std::string, std::string> left = xrbtest::regularFilesUnder(fixture.destinationRoot);
    EXPECT_EQ(1u, left.erase(fs::path(marker).filename().string()));
    EXPECT_EQ(earlier, left);
}

namespace {

// A transport that runs a check after each rename and deletion it passes on:
// what a listing beside the export sees at that moment is also what an
// export killed right there leaves.
class SteppedTransport : public xrbtest::FaultyTransport {
public:
    using FaultyTransport::FaultyTransport;
    void Rename(const std::string& from, const std::string& to) override
    {
        FaultyTransport::Rename(from, to);
        step();
    }
    void Delete(const std::string& path) override
    {
        FaultyTransport::Delete(path);
        step();
    }
    std::function<void()> step = [] {};
};

class SteppedRepository : public tRepository {
public:
    SteppedRepository(const std::string& storage, const std::string& user, const std::string& password)
        : tRepository(storage, user, password, true), stepped(tRepository::GetTransport())
    {
    }
    tRepositoryTransport& GetTransport() override { return stepped; }
    SteppedTransport stepped;
};

// The volumes of each packed dump a listing offers: name and size.
using ListedVolumes = std::map<std::string, std::vector<std::pair<std::string, int64_t>>>;

ListedVolumes ListedDumps(tRepository& repository)
{
    tRepositoryFtp::ClearListingCache();
    ListedVolumes listed;
    for (const BackupInfo& info : repository.ListPackedBackups("", "", true, "", "", "", nullptr))
        for (const FileInfo& volume : info.volumes)
            listed[info.name].emplace_back(volume.name, volume.size);
    return listed;
}

} // namespace

// An export that replaces an earlier archive of its name with more or fewer
// volumes: after each of its renames and deletions a listing offers the
// earlier archive whole, the new one whole, or nothing under the name; never
// a later volume as a dump of its own, nor volumes of both.
TEST(ExportDump, ListingsBesideAReplacingExportSeeTheOldArchiveTheNewOneOrNothing)
{
    const std::string name = "backup_2401011200.tgz";
    for (const Destination kind : {Destination::Local, Destination::Ftp}) {
        SCOPED_TRACE(kind == Destination::Local ? "local" : "ftp");
        ExportFixture fixture(kind);
        std::unique_ptr<SteppedRepository> stepped;
        std::unique_ptr<tRepository> observer;
        if (kind == Destination::Local) {
            stepped.reset(new SteppedRepository(fixture.destinationRoot, "", ""));
            observer.reset(CreateLocalRepository(fixture.destinationRoot));
        } else {
            const std::string url = fixture.server->url() + "/";
            stepped.reset(new SteppedRepository(url, "tester", "secret"));
            stepped->GetTransport().SetLocalWorkDir(fixture.work.path());
            observer.reset(new tRepository(url, "tester", "secret", true));
        }
        for (const auto& split : std::vector<std::pair<xrbrepo_int64_t, xrbrepo_int64_t>>{
                 {6000, 12000}, {12000, 6000}, {0, 8000}, {8000, 0}}) {
            SCOPED_TRACE("split " + std::to_string(split.first) + " then " + std::to_string(split.second));
            fixture.Export(kFull, split.first);
            const ListedVolumes before = ListedDumps(*observer);
            ASSERT_EQ(1u, before.size());
            ASSERT_EQ(1u, before.count(name));

            std::vector<ListedVolumes> seen;
            stepped->stepped.step = [&] { seen.push_back(ListedDumps(*observer)); };
            std::vector<std::string> names;
            fixture.source->ExportToRepo(kFull, *stepped, "", "", "", 0, split.second, &names, nullptr, false);
            stepped->stepped.step = [] {};
            const ListedVolumes after = ListedDumps(*observer);
            ASSERT_EQ(1u, after.count(name));
            ASSERT_NE(before, after);

            ASSERT_FALSE(seen.empty());
            for (size_t i = 0; i < seen.size(); ++i)
                EXPECT_TRUE(seen[i].empty() || seen[i] == before || seen[i] == after) << "after step " << i + 1;
            EXPECT_EQ(after, seen.back());
        }
    }
}

// A storage without rename (RNFR answered 502) receives each export once,
// split or not, and so does a copy of a packed dump to it: whether it
// renames is asked on an empty file before the archive is written.  A
// storage that renames receives each once as well.
TEST(ExportDump, EachArchiveReachesTheStorageOnceWhetherItRenamesOrNot)
{
    for (const bool refuseRename : {true, false}) {
        SCOPED_TRACE(refuseRename ? "without rename" : "renaming");
        xrbtest::FtpServerOptions options;
        options.refuseRename = refuseRename;
        ExportFixture fixture(Destination::Ftp, options);
        for (const xrbrepo_int64_t split : {xrbrepo_int64_t(0), xrbrepo_int64_t(8000)}) {
            SCOPED_TRACE("split " + std::to_string(split));
            for (const std::string& file : FilesOf(fixture.destinationRoot))
                fs::remove(fs::path(fixture.destinationRoot) / file);
            const int64_t before = fixture.server->bytesReceived();
            const std::vector<std::string> names = fixture.Export(kFull, split);
            const std::string joined = fixture.Joined(names);
            EXPECT_EQ(static_cast<int64_t>(joined.size()), fixture.server->bytesReceived() - before);
            EXPECT_EQ(Unslashed(names), FilesOf(fixture.destinationRoot));
            EXPECT_TRUE(xrbtest::VerifiedByOpenssl(fixture.sandbox, xrbtest::SplitSigned(joined)));
        }

        const std::string packed = fixture.ExportedLocally(kFull, 0);
        std::unique_ptr<tRepository> local(CreateLocalRepository(fixture.local.path()));
        const int64_t before = fixture.server->bytesReceived();
        local->PackedExportToRepo("backup_2401011200.tgz", *fixture.destination, "copies/backup_2401011200.tgz",
                                  true);
        EXPECT_EQ(static_cast<int64_t>(packed.size()), fixture.server->bytesReceived() - before);
        EXPECT_EQ(packed, xrbtest::readFile(fixture.destinationRoot + "/copies/backup_2401011200.tgz"));
    }
}

// An export removes the volumes of an earlier archive of its own name only
// where that archive exists: a file "<name>1" beside no "<name>" is none of
// its volumes, and since readers would take it for one, the export is
// refused and touches nothing.  A name that is no dump name is written like
// any other, and every file beside it stays.
TEST(ExportDump, FilesNamedLikeVolumesOfAMissingArchiveAreLeftAndTheExportRefused)
{
    for (const Destination kind : {Destination::Local, Destination::Ftp}) {
        SCOPED_TRACE(kind == Destination::Local ? "local" : "ftp");
        ExportFixture fixture(kind);
        const std::map<std::string, std::string> bystanders = {{"exp/ex.tar1", "a user's file"},
                                                               {"exp/notes.txt.bak", "a user's copy"},
                                                               {"exp/notes.txt9x", "another"},
                                                               {"backup_2401011200.tgz2", "no volume of ours"}};
        for (const auto& file : bystanders)
            xrbtest::writeAt(fixture.destinationRoot, file.first, file.second);

        for (const auto& refused : std::vector<std::pair<std::string, std::string>>{
                 {"exp", "ex.tar"}, {"", "backup_2401011200.tgz"}}) {
            SCOPED_TRACE(refused.second);
            const std::string message =
                xrbtest::messageOf([&] { fixture.Export(kFull, 0, false, refused.first, refused.second); });
            EXPECT_NE(std::string::npos, message.find("would read as one of its volumes")) << message;
            EXPECT_EQ(bystanders, xrbtest::regularFilesUnder(fixture.destinationRoot));
        }

        // No dump name, no file named like its volumes: written, first split
        // then whole, each time with exactly its own volumes beside the rest.
        for (const xrbrepo_int64_t split : {xrbrepo_int64_t(8000), xrbrepo_int64_t(0)}) {
            const std::vector<std::string> names = fixture.Export(kFull, split, false, "exp", "notes.txt");
            std::map<std::string, std::string> left = xrbtest::regularFilesUnder(fixture.destinationRoot);
            for (const std::string& volume : Unslashed(names))
                EXPECT_EQ(1u, left.erase("exp/" + volume)) << volume;
            EXPECT_EQ(bystanders, left);
        }
    }
}

// A rename the storage refuses where it renames otherwise (onto a directory
// of the archive's name) fails the export: it is not taken for a storage
// that renames nothing, so nothing is written again under the name and
// nothing there is removed.
TEST(ExportDump, ARefusedRenameOntoTheNameFailsTheExportAndRemovesNothing)
{
    for (const Destination kind : {Destination::Local, Destination::Ftp}) {
        SCOPED_TRACE(kind == Destination::Local ? "local" : "ftp");
        xrbtest::FtpServerOptions options;
        options.refuseRenameOntoFile = true;
        ExportFixture fixture(kind, options);
        const std::map<std::string, std::string> before = {
            {"backup_2401011200.tgz/keep", "a directory of the archive's name"},
            {"backup_2312011200.tgz", "an older export"}};
        for (const auto& file : before)
            xrbtest::writeAt(fixture.destinationRoot, file.first, file.second);
        for (const xrbrepo_int64_t split : {xrbrepo_int64_t(0), xrbrepo_int64_t(8000)}) {
            SCOPED_TRACE("split " + std::to_string(split));
            xrbtest::CapturedLog log(LevelWarning);
            EXPECT_ANY_THROW(fixture.Export(kFull, split));
            EXPECT_EQ(before, xrbtest::regularFilesUnder(fixture.destinationRoot));
            EXPECT_FALSE(log.has("does not let files be renamed")) << log.all();
        }
    }
}
