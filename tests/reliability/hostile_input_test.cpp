// Hostile input met by the real commands: packed dumps whose archives reach
// out of the directory they are unpacked in, carry devices, set-id bits,
// option-like names, broken headers or truncated volumes; headers and object
// names that climb out with ".."; descriptors whose document type reads other
// files or expands without end; a bad gzip index; FTP listings with names no
// file can have.  Each command fails clearly or reports the dump as unusable,
// and not one byte changes outside what it may write (a digest listing of the
// sandbox and of the server's tree, taken before and after).
#include "frontend/exit_codes.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const std::string kDescriptorName = "domains/example.com/backup_example.com_info_2401021200.xml";
const std::string kContentName = "domains/example.com/backup_example.com_vhost_2401021200.tgz";
const std::string kArchive = "hostile_2401021200.tar";
const std::string kSecret = "SECRET-5f0e2a";

// Every entry below dir by relative path: its type, mode and owner, the
// digest of a regular file's bytes, a link's target.  Paths under one of
// `skipped` (relative prefixes) are left out.
std::map<std::string, std::string> DigestListing(const std::string& dir, const std::vector<std::string>& skipped = {})
{
    std::map<std::string, std::string> listing;
    if (!fs::exists(dir))
        return listing;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        const std::string rel = it->path().string().substr(dir.size() + 1);
        bool skip = false;
        for (const std::string& prefix : skipped)
            skip = skip || rel.compare(0, prefix.size(), prefix) == 0;
        if (skip)
            continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                            std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            entry += " " + archivetest::sha1(xrbtest::readFile(it->path().string()));
        else if (S_ISLNK(st.st_mode))
            entry += " -> " + fs::read_symlink(it->path()).string();
        listing[rel] = entry;
    }
    return listing;
}

// What differs between two digest listings, one line a path.
std::string Changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after)
{
    std::string text;
    for (const auto& entry : before) {
        auto now = after.find(entry.first);
        if (now == after.end())
            text += "removed " + entry.first + "\n";
        else if (now->second != entry.second)
            text += "changed " + entry.first + ": " + entry.second + " -> " + now->second + "\n";
    }
    for (const auto& entry : after)
        if (!before.count(entry.first))
            text += "added " + entry.first + " " + entry.second + "\n";
    return text;
}

// A digest listing without the paths under the given prefixes.
std::map<std::string, std::string> Without(std::map<std::string, std::string> listing,
                                           const std::vector<std::string>& prefixes)
{
    for (auto it = listing.begin(); it != listing.end();) {
        bool skip = false;
        for (const std::string& prefix : prefixes)
            skip = skip || it->first.compare(0, prefix.size(), prefix) == 0;
        it = skip ? listing.erase(it) : std::next(it);
    }
    return listing;
}

std::string Descriptor(const std::string& doctype = "", const std::string& description = "Nightly")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
           "<migration-dump dump-version=\"12.0.18\" dump-original-version=\"12.0.18\" dump-format=\"panel\""
           " content-included=\"true\" encryption-type=\"none\" verification-string=\"77d0e1\">"
           "<dump-info><description>" + description + "</description></dump-info>"
           "<domain guid=\"66666666-7777-8888-9999-000000000000\" name=\"example.com\"><cid type=\"vhost\">"
           "<content-file>backup_example.com_vhost_2401021200.tgz</content-file></cid></domain></migration-dump>\n";
}

// Python bytes literal of a text.
std::string Bytes(const std::string& text)
{
    std::string literal = "b'";
    for (unsigned char c : text) {
        static const char* const hex = "0123456789abcdef";
        literal += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    return literal + "'";
}

std::string Py(const std::string& text) { return Bytes(text) + ".decode()"; }

class HostileInput;

struct HostileCase {
    const char* name;
    // Lays the hostile input out and gives the commands that meet it.
    std::function<std::vector<std::vector<std::string>>(HostileInput&)> prepare;
    xrbtest::FtpServerOptions server = xrbtest::FtpServerOptions();
    // Sound dumps beside the hostile entries may be reported sound.
    bool soundDumpsListed = false;
    // What the commands may write: the local cache of a synced domain, and
    // on the server its modification mark.
    bool cacheWritten = false;
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {
public:
    HostileInput() : server(GetParam().server) {}

    void SetUp() override
    {
        fs::create_directories(box.dumpsDir());
        std::system(("cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'").c_str());
        std::system(("cp -R '" + kSample + "/.' '" + server.root() + "/'").c_str());
        fs::create_directories(server.root() + "/packed");
        box.write("outside/victim.txt", "victim\n");
        box.write("outside/secret.txt", kSecret);
        box.write("outside/secret.dtd", "<!ENTITY s \"" + kSecret + "\">");
    }

    std::string outside() const { return box.path("outside"); }
    std::string storage(const std::string& dir = "") const
    {
        return "--dump-storage=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/" + dir;
    }
    std::string archiveOnServer() const { return server.root() + "/packed/" + kArchive; }

    // The packed dump kArchive on the server (and a copy in the local dumps
    // directory), made by Python's tarfile from `members` (see pythonTar).
    void packedDump(const std::string& members)
    {
        archivetest::pythonTar(archiveOnServer(), members);
        fs::copy_file(archiveOnServer(), box.dumpsDir() + "/" + kArchive, fs::copy_option::overwrite_if_exists);
    }
    // The same with the usual descriptor and content file first.
    void packedDumpWith(const std::string& moreMembers, const std::string& descriptor = Descriptor())
    {
        packedDump("add(" + Py(kDescriptorName) + ", " + Bytes(descriptor) + ")\nadd(" + Py(kContentName) +
                   ", b'content')\n" + moreMembers);
    }

    // The commands that read a packed dump's members.
    std::vector<std::vector<std::string>> packedDumpReaders() const
    {
        return {{"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=" + kArchive},
                {"--get-ftp-dump-info", storage("packed"), "--dump-file-specification=" + kArchive,
                 "--use-ftp-passive-mode"},
                {"--import-file-as-dump",
                 "--dump-file-specification=ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/packed/" +
                     kArchive}};
    }

    xrbtest::Sandbox box;
    xrbtest::FtpServer server;
};

// "../" enough times to reach "/" from any directory the program unpacks in.
std::string ToRoot()
{
    std::string up;
    for (int i = 0; i < 40; ++i)
        up += "../";
    return up;
}

const HostileCase kCases[] = {
    {"AbsoluteMemberName",
     [](HostileInput& t) {
         t.packedDumpWith("add(" + Py(t.outside() + "/evil") + ", b'evil')\n");
         return t.packedDumpReaders();
     }},
    {"DotDotMemberName",
     [](HostileInput& t) {
         t.packedDumpWith("add(" + Py(ToRoot() + t.outside().substr(1) + "/evil") + ", b'evil')\n");
         return t.packedDumpReaders();
     }},
    {"SymbolicLinkLeadingOut",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/out', tarfile.SYMTYPE, linkname=" + Py(t.outside()) +
                          ")\nadd('domains/example.com/out/evil', b'evil')\n"
                          "special('domains/example.com/victim', tarfile.SYMTYPE, linkname=" +
                          Py(t.outside() + "/victim.txt") + ")\nadd('domains/example.com/victim', b'overwritten')\n");
         return t.packedDumpReaders();
     }},
    {"HardLinkLeadingOut",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/hard', tarfile.LNKTYPE, linkname=" +
                          Py(t.outside() + "/victim.txt") + ")\n");
         return t.packedDumpReaders();
     }},
    // Owner, group, member and link names are data: a line end in any of
    // them must not turn a link into what reads like a file named "x -> y".
    {"LineEndsInHeaderNamesHideLinks",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/.discovered', tarfile.SYMTYPE, linkname=" + Py(t.outside()) +
                          ", uname='x\\n-rw-r--r-- x')\n"
                          "special('domains/example.com/s', tarfile.SYMTYPE, linkname=" + Py(t.outside()) +
                          ", gname='x\\n-rw-r--r-- x/x 0 2014-01-01 00:00 y')\n"
                          "special('domains/example.com/n\\n-rw-r--r-- x/x 0 2014-01-01 00:00 m', tarfile.SYMTYPE, "
                          "linkname=" + Py(t.outside()) + ")\n"
                          "special('domains/example.com/t', tarfile.SYMTYPE, linkname=" +
                          Py(t.outside() + "\n-rw-r--r-- x/x 0 2014-01-01 00:00 z") + ")\n");
         return t.packedDumpReaders();
     }},
    // A dump's own tree holds no links at all, not even ones that stay
    // inside on their own: chained, they lead anywhere.
    {"LinksThatLookInside",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/.discovered/m/up', tarfile.SYMTYPE, linkname='../..')\n"
                          "special('domains/example.com/.discovered/m/x', tarfile.SYMTYPE, linkname='up/../..')\n"
                          "special('domains/example.com/here', tarfile.SYMTYPE, linkname='.')\n");
         return t.packedDumpReaders();
     }},
    // A hard link to a file of the dump itself makes a sound dump, reported
    // as such; nothing outside changes.
    {"HardLinkInsideTheDump",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/h', tarfile.LNKTYPE, linkname=" + Py(kDescriptorName) + ")\n");
         return t.packedDumpReaders();
     },
     xrbtest::FtpServerOptions(), true},
    // The first import would plant a link, the second write through it.
    {"LinkPlantedThenWrittenThrough",
     [](HostileInput& t) {
         const std::string second = "hostile_2401021300.tar";
         t.packedDumpWith("special('domains/example.com/.discovered', tarfile.SYMTYPE, linkname=" + Py(t.outside()) +
                          ")\n");
         archivetest::pythonTar(t.server.root() + "/packed/" + second,
                                "add('domains/example.com/.discovered/backup_example.com_info_2401021300/status_OK', "
                                "b'pwned')\nadd('domains/example.com/backup_example.com_info_2401021300.xml', " +
                                    Bytes(Descriptor()) + ")\n");
         std::vector<std::vector<std::string>> commands = t.packedDumpReaders();
         commands.push_back({"--import-file-as-dump", "--dump-file-specification=ftp://tester@127.0.0.1:" +
                                                          std::to_string(t.server.port()) + "/packed/" + second});
         return commands;
     }},
    {"OptionLikeMemberNames",
     [](HostileInput& t) {
         t.packedDump("add('--to-command=touch " + t.outside() + "/evil', b'x')\n"
                      "add('--checkpoint=1', b'x')\nadd('--checkpoint-action=exec=touch " + t.outside() +
                      "/evil2', b'x')\nadd('-backup_info_2401021200.xml', " + Bytes(Descriptor()) + ")\n");
         return t.packedDumpReaders();
     }},
    // Set-id bits are not restored: the dump itself may be sound.
    {"SetIdBits",
     [](HostileInput& t) {
         t.packedDumpWith("add('domains/example.com/setuid', b'#!/bin/sh\\n', mode=0o4755)\n"
                          "add('domains/example.com/setgid', b'#!/bin/sh\\n', mode=0o2755)\n");
         return t.packedDumpReaders();
     },
     xrbtest::FtpServerOptions(), true},
    {"DeviceNodes",
     [](HostileInput& t) {
         t.packedDumpWith("special('domains/example.com/mem', tarfile.CHRTYPE, devmajor=1, devminor=1)\n"
                          "special('domains/example.com/disk', tarfile.BLKTYPE, devmajor=8, devminor=0)\n"
                          "special('domains/example.com/fifo', tarfile.FIFOTYPE)\n");
         return t.packedDumpReaders();
     }},
    {"HeaderNamingFilesOutside",
     [](HostileInput& t) {
         const std::string header =
             "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"backup_example.com_info_2401021200.xml\""
             " fullname=\"" + kDescriptorName + "\" size=\"1\" dump-original-version=\"12.5.0\"/>"
             "<content-index length=\"6\"><object name=\"c1\" type=\"client\" info-file=\"../../../outside/x.xml\">"
             "<index-file name=\"../../victim.txt\" offset=\"0\" length=\"6\"/></object></content-index></dump-header>";
         t.packedDump("add('dump-header', " + Bytes(header) + ")\nadd('dump-index', b'abcdef')\nadd(" +
                      Py(kDescriptorName) + ", " + Bytes(Descriptor()) + ")\n");
         return std::vector<std::vector<std::string>>{
             {"--extract-index", t.storage("packed"), "--dump-file-specification=" + kArchive,
              "--out-dir=" + t.box.path("index-out/deep/er")}};
     }},
    {"ObjectIdClimbingOut",
     [](HostileInput& t) {
         return std::vector<std::vector<std::string>>{
             {"--sync-cache", t.storage(), "--type=domain", "--name=../.."},
             {"--sync-cache", t.storage(), "--type=domain", "--name=../../outside"},
             {"--get-backup-node-dump-list", t.storage(), "--type=domain", "--name=../.."},
             {"--get-incremental-base", t.storage(), "--dump-prefix=backup_", "--type=domain", "--name=../..",
              "--guid=../.."}};
     }},
    {"DescriptorWithExternalEntity",
     [](HostileInput& t) {
         t.packedDumpWith("", Descriptor("<!DOCTYPE migration-dump [<!ENTITY s SYSTEM \"file://" + t.outside() +
                                             "/secret.txt\">]>\n",
                                         "v&s;"));
         return t.packedDumpReaders();
     }},
    {"DescriptorWithLocalDtd",
     [](HostileInput& t) {
         t.packedDumpWith("", Descriptor("<!DOCTYPE migration-dump SYSTEM \"file://" + t.outside() + "/secret.dtd\">\n",
                                         "v&s;"));
         return t.packedDumpReaders();
     }},
    {"DescriptorWithEntityBomb",
     [](HostileInput& t) {
         std::string doctype = "<!DOCTYPE migration-dump [<!ENTITY a \"" + std::string(64, 'a') + "\">";
         for (char name = 'b', previous = 'a'; name <= 'i'; previous = name++) {
             doctype += std::string("<!ENTITY ") + name + " \"";
             for (int i = 0; i < 16; ++i)
                 doctype += std::string("&") + previous + ";";
             doctype += "\">";
         }
         t.packedDumpWith("", Descriptor(doctype + "]>\n", "&i;&i;&i;&i;"));
         return t.packedDumpReaders();
     },
     // Never expanded: the dump reads as a sound one with an odd description.
     xrbtest::FtpServerOptions(), true},
    {"HeaderWithExternalEntity",
     [](HostileInput& t) {
         const std::string header = "<?xml version=\"1.0\"?>\n<!DOCTYPE dump-header [<!ENTITY s SYSTEM \"file://" +
                                    t.outside() + "/secret.txt\">]>\n<dump-header><dump-info name=\"&s;\""
                                    " fullname=\"" + kDescriptorName + "\" size=\"1\" description=\"&s;\">"
                                    "<dump-result>&s;</dump-result></dump-info></dump-header>";
         t.packedDump("add('dump-header', " + Bytes(header) + ")\nadd('dump-index', b'')\nadd(" +
                      Py(kDescriptorName) + ", " + Bytes(Descriptor()) + ")\n");
         return t.packedDumpReaders();
     }},
    {"TruncatedVolume",
     [](HostileInput& t) {
         t.packedDumpWith("add('domains/example.com/big', bytes(range(256)) * 64)\n");
         for (const std::string& path : {t.archiveOnServer(), t.box.dumpsDir() + "/" + kArchive})
             fs::resize_file(path, 2048 + 512 + 1000);
         return t.packedDumpReaders();
     }},
    {"BadTarChecksum",
     [](HostileInput& t) {
         t.packedDumpWith("");
         for (const std::string& path : {t.archiveOnServer(), t.box.dumpsDir() + "/" + kArchive}) {
             std::string bytes = archivetest::readBytes(path);
             bytes[148] = bytes[148] == '7' ? '1' : '7'; // the first header's checksum field
             archivetest::writeBytes(path, bytes);
         }
         return t.packedDumpReaders();
     }},
    {"BadGzipIndex",
     [](HostileInput& t) {
         // The previous index of an increment is no gzip stream at all: the
         // diff makes a full index instead, so its outputs go where the run
         // may write (the session directory).
         for (const char* dump : {"backup_example.com_info_2401021200", "backup_example.com_info_2401021200_2401031200"})
             t.box.write("var/lib/orx/dumps/domains/example.com/.discovered/" + std::string(dump) + "/cid_vhost",
                         "\x1f\x8b\x08 this is not gzip");
         t.box.write("diff/listing", "a\tf\t10\t100\troot\troot\t0644\n");
         return std::vector<std::vector<std::string>>{
             {"--get-diff", "--listing-file=" + t.box.path("diff/listing"),
              "--backup-file=" + t.box.dumpsDir() +
                  "/domains/example.com/backup_example.com_vhost_2401021200_2401051200.tgz",
              "--changes-file=" + t.box.path("session/changes"), "--index-file=" + t.box.path("session/index.gz"),
              "--dependencies-file=" + t.box.path("session/dependencies")},
             {"--get-dump-content-list", "--content-type=webcontent", "--dump-specification=" + kDescriptorName}};
     }},
    {"FtpListingWithImpossibleNames",
     [](HostileInput& t) {
         t.packedDumpWith("");
         return std::vector<std::vector<std::string>>{
             {"--get-ftp-dump-list", t.storage("packed")},
             {"--get-ftp-dump-list", t.storage("packed"), "--lightweight-mode"},
             {"--sync-cache", t.storage(), "--type=domain", "--name=example.com"},
             {"--get-backup-node-dump-list", t.storage(), "--type=domain", "--name=example.com"}};
     },
     [] {
         xrbtest::FtpServerOptions options;
         for (const char* name : {"../../../outside/evil_info_2401011200.xml", "a/b_info_2401011200.xml",
                                  "..", "...", "x\x1b[2Jy_info_2401011200.xml", "t\tab_2401011200.tar",
                                  "../evil_2401011200.tar", "sub/evil_2401011200.tar"})
             options.extraListLines.push_back(std::string("-rw-r--r--   1 owner    group        4096 Jan 02 12:00 ") +
                                              name);
         options.extraListLines.push_back("drwxr-xr-x   2 owner    group        4096 Jan 02 12:00 ../../outside");
         return options;
     }(),
     true, true},
};

} // namespace

TEST_P(HostileInput, RefusedWithoutATraceOutsideTheTarget)
{
    const std::vector<std::vector<std::string>> commands = GetParam().prepare(*this);
    // The session directory and the stand-ins' records may grow.
    const std::vector<std::string> mayChange = {"session", "usr/local/orx/standin"};
    const auto sandboxBefore = DigestListing(box.root(), mayChange);
    const auto serverBefore = DigestListing(server.root());

    for (const std::vector<std::string>& args : commands) {
        std::vector<std::string> line = args;
        line.insert(line.begin(), "--session-path=" + box.path("session"));
        const auto started = std::chrono::steady_clock::now();
        const xrbtest::RunResult r = xrbtest::runXrbRas(line, {{"DUMP_STORAGE_PASSWD", "secret"}});
        const std::string what = std::string(GetParam().name) + " " + args[0] + ":\n" + r.out;
        // A clear error, or a listing or report that marks the dump unusable
        // or leaves the bad entry out.
        const bool failed = r.exitCode != 0;
        EXPECT_EQ(std::string::npos, r.out.find("Unknown error")) << what;
        if (failed) {
            EXPECT_TRUE(!r.out.empty() && r.out[0] != '<') << what;
        } else if (!GetParam().soundDumpsListed) {
            EXPECT_EQ(std::string::npos, r.out.find("dump-status=\"OK\"")) << what;
        }
        EXPECT_EQ(std::string::npos, r.out.find(kSecret)) << what;
        EXPECT_EQ(std::string::npos, r.out.find("evil_")) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << what;
        std::cout << "[ outcome  ] " << GetParam().name << " " << args[0] << " exit " << r.exitCode << ": "
                  << r.out.substr(0, r.out.find('\n')) << std::endl;
    }
    std::vector<std::string> targets = mayChange;
    if (GetParam().cacheWritten)
        targets.push_back("var/lib/orx/dumps/domains");
    const auto after = DigestListing(box.root(), mayChange);
    const std::string changed = Changes(DigestListing(box.root(), targets), Without(sandboxBefore, targets));
    std::string changedOnServer = Changes(serverBefore, DigestListing(server.root()));
    if (GetParam().cacheWritten) {
        // Nothing of the odd names in the cache.
        const std::string cache = Changes(sandboxBefore, after);
        EXPECT_EQ(std::string::npos, cache.find("evil")) << cache;
        EXPECT_EQ(std::string::npos, cache.find('\x1b')) << cache;
        const std::string mark = "added domains/example.com/.discovered/modification_time";
        if (changedOnServer.compare(0, mark.size(), mark) == 0)
            changedOnServer.erase(0, changedOnServer.find('\n') + 1);
    }
    EXPECT_EQ("", changed);
    EXPECT_EQ("", changedOnServer);
    EXPECT_EQ(std::string::npos, xrbtest::readFile(box.path("session/migration.log")).find(kSecret));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ---- Dumps whose own tree holds links ------------------------------------------------

namespace {

// One packed dump of the domain a.test, importable as it is (descriptor and
// metadata at the root, unsigned), with hostile members after its own.
struct DumpArchive {
    std::string members; // Python lines (see archivetest::pythonTar)
    bool holdsLink = true;
    std::string stamp = "2401021200";
    bool content = true; // the content file the descriptor names
};

enum class Packing { Plain, Gzip, Split };

struct HostileDumpCase {
    const char* name;
    // The archives, imported in this order; given the canary directory.
    std::function<std::vector<DumpArchive>(const std::string&)> archives;
    Packing packing = Packing::Plain;
};

class HostileDump : public ::testing::TestWithParam<HostileDumpCase> {
public:
    void SetUp() override
    {
        fs::create_directories(box.dumpsDir());
        std::system(("cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'").c_str());
        box.write("outside/victim.txt", "victim\n");
        box.write("outside/secret.txt", kSecret + "\n");
    }

    // The body of a dump as its export lays it out: header and index first
    // when headed.
    static std::string Body(const DumpArchive& dump, bool headed)
    {
        const std::string descriptor = "backup_info_" + dump.stamp + ".xml";
        const std::string header =
            "<?xml version=\"1.0\"?>\n<dump-header><dump-info name=\"" + descriptor +
            "\" fullname=\"domains/a.test/" + descriptor + "\" size=\"1\" creation-date=\"" + dump.stamp +
            "\" full-dump-ts=\"" + dump.stamp + "\" isFull=\"true\" guid=\"d-a\" dump-original-version=\"12.5.0\"/>"
            "<content-index length=\"5\"><object name=\"a.test\" type=\"domain\" info-file=\"domains/a.test/" +
            descriptor + "\"><index-file name=\"cid_vhost\" offset=\"0\" length=\"5\"/></object></content-index>"
            "</dump-header>";
        std::string body = "t.format = tarfile.PAX_FORMAT\n";
        if (headed)
            body += "add('dump-header', " + Bytes(header) + ")\nadd('dump-index', b'index')\n";
        body += "add(" + Py(descriptor) + ", " + Bytes(xrbtest::DomainDescriptor("a.test", "", dump.stamp)) +
                ")\nadd('.discovered/backup_info_" + dump.stamp + "/props', b'GUID_d-a\\nobjectid_a.test')\n";
        if (dump.content)
            body += "add('content/backup_vhost_" + dump.stamp + ".tgz', b'content')\n";
        return body + dump.members;
    }

    // Lays the dump out on the server in dir, packed as the case says;
    // returns the name of its first volume.
    std::string place(const DumpArchive& dump, const std::string& dir, size_t serial)
    {
        const std::string name = "hostile" + std::string(1, char('a' + serial)) + "_" + dump.stamp + ".tar";
        const std::string path = server.root() + "/" + dir + "/" + name;
        fs::create_directories(server.root() + "/" + dir);
        archivetest::pythonTar(path, Body(dump, dir == "headed"));
        if (GetParam().packing == Packing::Split)
            xrbtest::splitVolumes(path, 1024);
        if (GetParam().packing != Packing::Gzip)
            return name;
        archivetest::shell("gzip -n " + archivetest::quoted(path) + " && mv " + archivetest::quoted(path + ".gz") +
                           " " + archivetest::quoted(path.substr(0, path.size() - 3) + "tgz"));
        return name.substr(0, name.size() - 3) + "tgz";
    }

    std::string url(const std::string& dir) const
    {
        return "ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/" + dir;
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        // A member tar would create as a FIFO hangs a reader for ever.
        const xrbtest::RunResult r = xrbtest::runXrbRasWithin(30, args, {{"DUMP_STORAGE_PASSWD", "secret"}});
        EXPECT_NE(xrbtest::kTimedOut, r.exitCode) << args[1];
        std::cout << "[ outcome  ] " << GetParam().name << " " << args[1] << " exit " << r.exitCode << ": "
                  << r.out.substr(0, r.out.find('\n')) << std::endl;
        EXPECT_EQ(std::string::npos, r.out.find(kSecret)) << args[1] << ": " << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Unknown error")) << args[1] << ": " << r.out;
        return r;
    }

    xrbtest::Sandbox box;
    xrbtest::FtpServer server;
};

// A symbolic link to the canary directory, with fields that may hold any
// byte.
std::string LinkOut(const std::string& name, const std::string& outside, const std::string& fields = "")
{
    return "special(" + Py(name) + ", tarfile.SYMTYPE, linkname=" + Py(outside) + fields + ")\n";
}

// A regular member named "x/" whose data is the header of a member of the
// given type named as the dump's descriptor.
std::string HiddenBehindSlash(const std::string& type)
{
    return "hidden = tarfile.TarInfo('backup_info_2401021200.xml')\nhidden.type = " + type +
           "\nhidden.devmajor, hidden.devminor = 1, 3\n"
           "add('x/', hidden.tobuf(tarfile.GNU_FORMAT, 'utf-8', 'surrogateescape'))\n";
}

const std::string kForgedLine = "\n-rw-r--r-- x/x 0 2014-01-01 00:00 ";

const HostileDumpCase kDumpCases[] = {
    // Owner, group, member and link names are data: a line end in any of
    // them must not turn a link into what reads like a file.
    {"LineEndInOwnerName",
     [](const std::string& out) {
         return std::vector<DumpArchive>{{LinkOut("content/a", out, ", pax_headers={'uname': " + Py("x" + kForgedLine + "y") + "}")}};
     }},
    {"LineEndInGroupName",
     [](const std::string& out) {
         return std::vector<DumpArchive>{{LinkOut("content/a", out, ", pax_headers={'gname': " + Py("x" + kForgedLine + "y") + "}")}};
     }},
    {"LineEndInMemberName",
     [](const std::string& out) { return std::vector<DumpArchive>{{LinkOut("content/a" + kForgedLine + "b", out)}}; }},
    {"LineEndInLinkName",
     [](const std::string& out) {
         return std::vector<DumpArchive>{{LinkOut("content/a", out + kForgedLine + "b")}};
     }},
    // Each link stays inside on its own; chained they lead anywhere.
    {"ChainedLinksInOneArchive",
     [](const std::string&) {
         return std::vector<DumpArchive>{{"special('.discovered/backup_info_2401021200/up', tarfile.SYMTYPE, "
                                          "linkname='../..')\n"
                                          "special('.discovered/backup_info_2401021200/x', tarfile.SYMTYPE, "
                                          "linkname='up/../..')\nspecial('here', tarfile.SYMTYPE, linkname='.')\n"}};
     }},
    // A hard link named as a descriptor, to a file outside.
    {"HardLinksToFilesOutside",
     [](const std::string& out) {
         return std::vector<DumpArchive>{
             {"special('backup_info_2401021100.xml', tarfile.LNKTYPE, linkname=" + Py(out + "/secret.txt") +
              ")\nspecial('content/victim', tarfile.LNKTYPE, linkname=" + Py(out + "/victim.txt") +
              ")\nadd('content/victim', b'overwritten')\n"}};
     }},
    // One import would plant a link, the next write through it.
    {"LinkPlantedThenWrittenThrough",
     [](const std::string& out) {
         return std::vector<DumpArchive>{{LinkOut("content", out), true, "2401021200", false},
                                         {"", false, "2401021300"}};
     }},
    // A link that stays inside, a hard copy of it one level higher (which
    // then climbs higher), and a member written through the copy.
    {"ChainedLinksAcrossImports",
     [](const std::string&) {
         return std::vector<DumpArchive>{
             {"special('.discovered/backup_info_2401021200/up', tarfile.SYMTYPE, linkname='../..')\n"},
             {"special('content', tarfile.LNKTYPE, linkname='.discovered/backup_info_2401021200/up')\n", true,
              "2401021300", false},
             {"", false, "2401021400"}};
     }},
    {"GzipWithLinkHiddenByOwnerName",
     [](const std::string& out) {
         return std::vector<DumpArchive>{{LinkOut("content/a", out, ", pax_headers={'uname': " + Py("x" + kForgedLine + "y") + "}")}};
     },
     Packing::Gzip},
    // Members our reader and tar could take for different things: a file
    // named like a directory, whose data tar reads as the next header (a
    // FIFO or a device in place of the descriptor), and the plain forms.
    {"HiddenFifoDescriptor",
     [](const std::string&) {
         return std::vector<DumpArchive>{{HiddenBehindSlash("tarfile.FIFOTYPE")}};
     }},
    {"HiddenDeviceDescriptor",
     [](const std::string&) {
         return std::vector<DumpArchive>{{HiddenBehindSlash("tarfile.CHRTYPE")}};
     },
     Packing::Gzip},
    {"FifoDescriptor",
     [](const std::string&) {
         return std::vector<DumpArchive>{{"special('backup_info_2401021200.xml', tarfile.FIFOTYPE)\n"}};
     },
     Packing::Split},
    // Sound dumps: a set-uid file is imported without its set-id bit, and
    // content files hard linked to each other are imported as such.
    {"SetUidContent",
     [](const std::string&) {
         return std::vector<DumpArchive>{{"add('content/backup_suid_2401021200.tgz', b'#!/bin/sh\\n', mode=0o4755, uid=0, gid=0)\n"
                                          "special('.discovered/backup_info_2401021200/sgid', tarfile.REGTYPE, "
                                          "mode=0o2755)\n", false}};
     }},
    {"HardLinkedContent",
     [](const std::string&) {
         return std::vector<DumpArchive>{{"special('content/backup_copy_2401021200.tgz', tarfile.LNKTYPE, "
                                          "linkname='content/backup_vhost_2401021200.tgz')\n", false}};
     },
     Packing::Split},
    {"VolumesWithChainedLinks",
     [](const std::string&) {
         return std::vector<DumpArchive>{{"add('content/filler', bytes(range(256)) * 8)\n"
                                          "special('.discovered/backup_info_2401021200/up', tarfile.SYMTYPE, "
                                          "linkname='../..')\n"
                                          "special('.discovered/backup_info_2401021200/x', tarfile.SYMTYPE, "
                                          "linkname='up/../..')\n"}};
     },
     Packing::Split},
};

} // namespace

// Each dump is read by every command that meets a packed dump on a
// customer's storage: the dump's info without and with a "dump-header"
// (read from the header, or by unpacking the dump), the index extraction
// and an unsigned import.  A dump holding a link is refused as one of the
// wrong format; whatever a command answers, not one byte changes outside
// what it may write, and no link is left in the dumps directory.
TEST_P(HostileDump, NothingChangesOutsideAndLinksMakeTheWrongFormat)
{
    const std::vector<DumpArchive> dumps = GetParam().archives(box.path("outside"));
    std::vector<std::pair<std::string, std::string>> names; // bare, headed
    for (size_t i = 0; i < dumps.size(); ++i)
        names.emplace_back(place(dumps[i], "bare", i), place(dumps[i], "headed", i));

    // What the commands may write: the session, the stand-ins' records, the
    // import locks, the index's output, and the object directory and the
    // repository index entry of a sound import.
    std::vector<std::string> targets = {"session", "usr/local/orx/standin", "var/lock/files", "index-out"};
    if (std::any_of(dumps.begin(), dumps.end(), [](const DumpArchive& d) { return !d.holdsLink; }))
        targets.insert(targets.end(), {"var/lib/orx/dumps/domains/a.test", "var/lib/orx/dumps/.discovered/d-a_a.test"});
    const auto sandboxBefore = DigestListing(box.root(), targets);
    const auto serverBefore = DigestListing(server.root());

    for (size_t i = 0; i < dumps.size(); ++i) {
        const DumpArchive& dump = dumps[i];
        const xrbtest::RunResult bare = run({"--get-ftp-dump-info", "--dump-storage=" + url("bare"),
                                             "--dump-file-specification=" + names[i].first});
        if (dump.holdsLink) {
            EXPECT_EQ(0, bare.exitCode) << bare.out;
            EXPECT_NE(std::string::npos, bare.out.find("WRONG-FORMAT")) << bare.out;
        }
        run({"--get-ftp-dump-info", "--dump-storage=" + url("headed"), "--dump-file-specification=" + names[i].second});
        run({"--extract-index", "--dump-storage=" + url("headed"), "--dump-file-specification=" + names[i].second,
             "--out-dir=" + box.path("index-out")});
        const xrbtest::RunResult imported =
            run({"--import-file-as-dump", "--dump-file-specification=" + url("headed/" + names[i].second)});
        if (dump.holdsLink) {
            EXPECT_EQ(orlax::ExitCheckFailed, imported.exitCode) << imported.out;
            EXPECT_EQ(0u, imported.out.find("Repository error: Dump has wrong format. Archive '")) << imported.out;
        } else {
            EXPECT_TRUE(fs::is_regular_file(box.dumpsDir() + "/domains/a.test/content/backup_vhost_" + dump.stamp +
                                            ".tgz"))
                << "the sound dump was not imported: " << imported.out;
        }
    }

    EXPECT_EQ("", Changes(sandboxBefore, DigestListing(box.root(), targets)));
    EXPECT_EQ("", Changes(serverBefore, DigestListing(server.root())));
    for (const std::string& dir : {box.dumpsDir(), box.path("index-out")}) {
        for (const auto& entry : DigestListing(dir))
            EXPECT_EQ(std::string::npos, entry.second.find(" -> ")) << dir << "/" << entry.first;
        // Nothing but files without set-id bits and directories.
        for (fs::recursive_directory_iterator it = fs::exists(dir) ? fs::recursive_directory_iterator(dir)
                                                                    : fs::recursive_directory_iterator(),
                                              end;
             it != end; ++it) {
            struct stat st;
            ASSERT_EQ(0, ::lstat(it->path().c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & 06000))) << it->path();
        }
    }
    EXPECT_EQ(std::string::npos, xrbtest::readFile(box.path("session/migration.log")).find(kSecret));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileDump, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<HostileDumpCase>& info) { return std::string(info.param.name); });
