// The transfer, import and check commands of the built binary between two
// sandbox servers: a dump exported from one is imported into the other
// from a local directory and from FTPS storage; old, unsigned, broken and
// hostile archives are imported and refused; exit codes as the panel reads
// them.
#include "commons/exec_cmd.h"
#include "frontend/exit_codes.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ftp_server.h"
#include "tests/support/golden.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_ca.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

// A second sandbox tree beside the one the test process uses.
class ServerTree {
public:
    ServerTree()
    {
        const std::string command = std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh '" + dir.path() + "' >/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error(command);
    }
    const std::string& root() const { return dir.path(); }
    std::string dumps() const { return dir / "var/lib/orx/dumps"; }
    std::string product() const { return dir / "usr/local/orx"; }

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const
    {
        std::vector<std::string> all{"--session-path=" + dir / "session"};
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> vars = env;
        vars.emplace("XRB_SYSROOT", dir.path());
        return runXrbRas(all, vars);
    }

private:
    ScratchDir dir;
};

const char kDump[] = "domains/a.test/backup_info_2401011200.xml";
const char kServerDump[] = "backup_info_2401011200.xml";
// Object GUIDs of the form the panel gives them: the GUID index of a
// repository keeps no entry of another form, so a listing by GUID or type
// would find nothing for them.
const char kDomainGuid[] = "6b1e2c3d-0a1b-4c2d-8e3f-0123456789ab";
const char kAdminGuid[] = "00000000-0000-0000-0000-000000000001";

class TransferCommands : public ::testing::Test {
protected:
    TransferCommands()
    {
        // The source server's domain dump: descriptor, content, metadata and
        // the GUID index entry its backup made.
        writeAt(from.dumps(), kDump, DomainDescriptor("a.test", "", "2401011200", kDomainGuid));
        writeAt(from.dumps(), "domains/a.test/content/backup_vhost_2401011200.tgz", std::string(20000, 'c'));
        writeAt(from.dumps(), "domains/a.test/.discovered/backup_info_2401011200/props",
                std::string("GUID_") + kDomainGuid + "\ndump_full\nobjectid_a.test\nowner_\nownertype_\nsize_20000");
        writeAt(from.dumps(), std::string(".discovered/") + kDomainGuid + "_a.test", "");
    }
    // Adds the server dump the domain dump is a part of.
    void addServerDump()
    {
        writeAt(from.dumps(), kServerDump,
                std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
                            "  <dump-info>\n    <description>Server</description>\n  </dump-info>\n"
                            "  <admin guid=\"") + kAdminGuid + "\" name=\"admin\">\n"
                "    <cid path=\"\" type=\"settings\">\n"
                "      <content-file>backup_settings_2401011200.tgz</content-file>\n"
                "    </cid>\n"
                "    <domain guid=\"" + kDomainGuid + "\" name=\"a.test\"/>\n"
                "  </admin>\n"
                "</migration-dump>\n");
        writeAt(from.dumps(), "backup_settings_2401011200.tgz", "settings");
        writeAt(from.dumps(), ".discovered/backup_info_2401011200/props",
                std::string("GUID_") + kAdminGuid + "\ndump_full\nobjectid_admin\nowner_\nownertype_\nsize_8");
        writeAt(from.dumps(), std::string(".discovered/") + kAdminGuid + "_admin", "");
    }
    // Makes the signing key of `from` (made by its first export) the one `to`
    // (or another server) checks with.
    void shareKeys() { shareKeys(to); }
    void shareKeys(const ServerTree& with)
    {
        fs::create_directories(with.product() + "/standin");
        for (const char* key : {"dumpseal-key.pem", "dumpseal-pub.pem"})
            fs::copy_file(from.product() + "/standin/" + key, with.product() + "/standin/" + key,
                          fs::copy_option::overwrite_if_exists);
    }
    // The files of the imported dump in `to` are those of the source dump
    // (its metadata aside: the import records its own statuses).
    void expectSameDumpFiles(const std::string& dir = "/domains/a.test")
    {
        std::map<std::string, std::string> source = regularFilesUnder(from.dumps() + dir);
        std::map<std::string, std::string> imported = regularFilesUnder(to.dumps() + dir);
        for (auto* files : {&source, &imported})
            for (auto it = files->begin(); it != files->end();)
                it = it->first.find(".discovered") != std::string::npos ? files->erase(it) : std::next(it);
        EXPECT_EQ(source, imported);
    }
    // `to` lists its imported dumps as `from` lists the source dumps, and the
    // listing holds the dump named.
    void expectListedAsInSource(const std::vector<std::string>& options, const std::string& dump)
    {
        std::vector<std::string> args{"--get-dump-list"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult source = from.run(args);
        const RunResult imported = to.run(args);
        const std::string what = boost::join(options, " ");
        ASSERT_EQ(0, imported.exitCode) << what << ": " << imported.out;
        EXPECT_NE(std::string::npos, imported.out.find(" fullname=\"" + dump + "\"")) << what << ": " << imported.out;
        EXPECT_EQ(source.out, imported.out) << what;
    }
    void expectChecked(const std::string& dump)
    {
        const RunResult checked = to.run({"--check-dump", "--dump-file-specification=" + to.dumps() + "/" + dump});
        EXPECT_EQ(0, checked.exitCode) << dump << ": " << checked.out;
    }
    std::string exportTo(const std::string& target, const std::map<std::string, std::string>& env = {},
                         const std::string& splitSize = "", bool passive = false,
                         const std::string& dump = kDump)
    {
        std::vector<std::string> args{"--export-dump-as-file", "--dump-specification=" + dump,
                                      "--dump-file-specification=" + target};
        if (passive)
            args.push_back("--use-ftp-passive-mode");
        if (!splitSize.empty())
            args.push_back("--split-size=" + splitSize);
        const RunResult r = from.run(args, env);
        EXPECT_EQ(0, r.exitCode) << r.out;
        shareKeys();
        return r.out;
    }

    // Makes the archive the exchange directory offers, then imports it.
    RunResult importMade(const std::function<void(const std::string&)>& make,
                         const std::vector<std::string>& options) const
    {
        const std::string archive = exchange / "dump.tar";
        make(archive);
        std::vector<std::string> args{"--import-file-as-dump", "--dump-file-specification=" + archive};
        args.insert(args.end(), options.begin(), options.end());
        return to.run(args);
    }

    ServerTree from;
    ServerTree to;
    ScratchDir exchange;
};

// The listings of a domain dump the panel asks for.
const std::vector<std::string> kDomainListings[] = {{},
                                                    {"--type=domain"},
                                                    {std::string("--guid=") + kDomainGuid},
                                                    {"--type=domain", std::string("--guid=") + kDomainGuid},
                                                    {"--type=domain", "--name=a.test"}};

TEST_F(TransferCommands, ExportedDumpImportsListsAndChecksOnAnotherServer)
{
    const std::string printed = exportTo(exchange.path() + "/");
    std::vector<std::string> names;
    boost::split(names, boost::trim_copy(printed), boost::is_any_of("\n"));
    ASSERT_EQ(1u, names.size()) << printed;

    const RunResult imported = to.run({"--import-file-as-dump", "--dump-file-specification=" + exchange / names[0]});
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    EXPECT_EQ(std::string(kDump) + "\n", imported.out);
    expectSameDumpFiles();
    EXPECT_FALSE(fs::exists(to.dumps() + "/domains/a.test/dump-header"));
    for (const auto& options : kDomainListings)
        expectListedAsInSource(options, kDump);
    expectChecked(kDump);

    // The same dump again: already there, not checked.
    const RunResult again = to.run({"--import-file-as-dump", "--dump-file-specification=" + exchange / names[0]});
    EXPECT_EQ(orlax::ExitDumpAlreadyPresent, again.exitCode) << again.out;
}

// A server without SIZE cannot tell whether the archive is there: the
// import says its size cannot be read, never that the file is missing, and
// leaves nothing behind.
TEST_F(TransferCommands, ImportFromAServerWithoutSizeSaysSo)
{
    FtpServerOptions options;
    options.refuseSize = true;
    FtpServer server(options);
    const std::string name = fs::path(boost::trim_copy(exportTo(server.root() + "/"))).filename().string();
    to.run({"--get-dump-list"}); // the session directory every run writes its log into
    const TreeListing before = ListServerTree(to.root());
    const RunResult r = to.run({"--import-file-as-dump", "--dump-file-specification=ftp://tester@127.0.0.1:" +
                                                             std::to_string(server.port()) + "/" + name},
                               {{"DUMP_STORAGE_PASSWD", "secret"}});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(orlax::ExitRepositoryNotFound, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("/" + name + " cannot be read: the server does not answer SIZE"))
        << r.exitCode << " " << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("does not exist")) << r.out;
    EXPECT_EQ("", TreeDifference(before, ListServerTree(to.root())));
}

// Two content files that are one file under two names (a deduplicating
// tool leaves them so) are exported as a hard link of the archive, and the
// export imports back.
TEST_F(TransferCommands, DumpWithHardLinkedContentFilesImportsBack)
{
    const std::string content = from.dumps() + "/domains/a.test/content/";
    fs::create_hard_link(content + "backup_vhost_2401011200.tgz", content + "backup_vhost_copy_2401011200.tgz");
    const std::string printed = exportTo(exchange.path() + "/");
    const RunResult imported = to.run(
        {"--import-file-as-dump", "--dump-file-specification=" + exchange / boost::trim_copy(printed)});
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    expectSameDumpFiles();
}

TEST_F(TransferCommands, ServerDumpImportsWithItsDomainDumpAndBothList)
{
    addServerDump();
    const std::string printed = exportTo(exchange.path() + "/", {}, "", false, kServerDump);
    const RunResult imported =
        to.run({"--import-file-as-dump", "--dump-file-specification=" + exchange / boost::trim_copy(printed)});
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    EXPECT_EQ(std::string(kServerDump) + "\n", imported.out);
    expectSameDumpFiles("");

    // Without a type the domain dump is folded into the server dump it is a
    // part of; by type or GUID each is found.
    expectListedAsInSource({}, kServerDump);
    EXPECT_EQ(std::string::npos, to.run({"--get-dump-list"}).out.find(kDump));
    expectListedAsInSource({"--type=server"}, kServerDump);
    expectListedAsInSource({"--type=server", std::string("--guid=") + kAdminGuid}, kServerDump);
    expectListedAsInSource({"--type=domain", std::string("--guid=") + kDomainGuid}, kDump);
    expectChecked(kServerDump);
    expectChecked(kDump);
}

TEST_F(TransferCommands, SplitDumpIsExportedAndImportedThroughFtps)
{
    FtpServerOptions options;
    options.tls = FtpTls::Explicit;
    FtpServer server(options);
    const std::map<std::string, std::string> env{{"DUMP_STORAGE_PASSWD", "secret"}};
    const std::string storage = "ftps://tester@127.0.0.1:" + std::to_string(server.port());
    // Each tree trusts the test CA.
    for (const ServerTree* tree : {&from, &to}) {
        fs::create_directories(tree->root() + "/etc/ssl/certs");
        fs::copy_file(testCertificates().caCert, tree->root() + "/etc/ssl/certs/ca-certificates.crt",
                      fs::copy_option::overwrite_if_exists);
    }

    // Passive mode: active mode over TLS does not work with this libcurl.
    const std::string printed = exportTo(storage + "/", env, "8192", true);
    std::vector<std::string> names;
    boost::split(names, boost::trim_copy(printed), boost::is_any_of("\n"));
    ASSERT_GE(names.size(), 3u) << printed;
    for (size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(names[0] + std::to_string(i), names[i]) << "volumes are printed in order";

    const RunResult imported =
        to.run({"--import-file-as-dump", "--check-sign", "--use-ftp-passive-mode",
                "--dump-file-specification=" + storage + "/" + names[0]},
               env);
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    expectSameDumpFiles();
    for (const auto& options : kDomainListings)
        expectListedAsInSource(options, kDump);
    expectChecked(kDump);
}

TEST_F(TransferCommands, TwoImportsOfOneDumpAtOnceLeaveOneWholeDump)
{
    const std::string printed = exportTo(exchange.path() + "/");
    const std::string archive = exchange / boost::trim_copy(printed);
    // Both runs start together; each writes its output and exit status.
    orlax::ExecCmd both("/bin/sh");
    both.addArg("-c");
    both.addArg("run() { XRB_SYSROOT=\"$ROOT\" \"$BIN\" --session-path=\"$ROOT/session\" --import-file-as-dump "
                "--dump-file-specification=\"$ARCHIVE\" >\"$OUT/out$1\" 2>&1; echo $? >\"$OUT/rc$1\"; }; "
                "run 1 & run 2 & wait");
    both.setEnv("ROOT", to.root());
    both.setEnv("BIN", XRB_BINARY);
    both.setEnv("ARCHIVE", archive);
    both.setEnv("OUT", exchange.path());
    ASSERT_EQ(0, both.executeNoThrow());

    std::multiset<std::string> statuses{boost::trim_copy(readFile(exchange / "rc1")),
                                        boost::trim_copy(readFile(exchange / "rc2"))};
    EXPECT_EQ((std::multiset<std::string>{"0", std::to_string(orlax::ExitDumpAlreadyPresent)}), statuses)
        << readFile(exchange / "out1") << readFile(exchange / "out2");
    expectSameDumpFiles();
    expectChecked(kDump);
}

// Split imports run several at once, round after round, each into a server
// of its own: every one succeeds.  Tar stops reading at the archive's end,
// before the volumes' last bytes; that is no failure of the import.
TEST_F(TransferCommands, SplitImportsRunningAtOnceAllSucceed)
{
    const std::string printed = exportTo(exchange.path() + "/", {}, "8192");
    const std::string first = exchange / printed.substr(0, printed.find('\n'));
    ASSERT_TRUE(fs::exists(first + "1")) << printed;
    const int kAtOnce = 4, kRounds = 5;
    std::vector<std::unique_ptr<ServerTree>> servers;
    std::string roots;
    for (int i = 0; i < kAtOnce; ++i) {
        servers.emplace_back(new ServerTree);
        shareKeys(*servers.back());
        roots += " '" + servers.back()->root() + "'";
    }
    for (int round = 0; round < kRounds; ++round) {
        orlax::ExecCmd all("/bin/sh");
        all.addArg("-c");
        all.addArg("i=0; for root in" + roots +
                   "; do i=$((i+1)); (XRB_SYSROOT=\"$root\" \"$BIN\" --session-path=\"$root/session\" "
                   "--import-file-as-dump --check-sign --dump-file-specification=\"$ARCHIVE\" >\"$OUT/out$i\" 2>&1; "
                   "echo $? >\"$OUT/rc$i\") & done; wait");
        all.setEnv("BIN", XRB_BINARY);
        all.setEnv("ARCHIVE", first);
        all.setEnv("OUT", exchange.path());
        ASSERT_EQ(0, all.executeNoThrow());
        for (int i = 1; i <= kAtOnce; ++i) {
            const std::string n = std::to_string(i);
            EXPECT_EQ("0", boost::trim_copy(readFile(exchange / ("rc" + n))))
                << "round " << round << ", run " << n << ": " << readFile(exchange / ("out" + n));
            const std::string& dumps = servers[i - 1]->dumps();
            EXPECT_EQ(readFile(from.dumps() + "/domains/a.test/content/backup_vhost_2401011200.tgz"),
                      readFile(dumps + "/domains/a.test/content/backup_vhost_2401011200.tgz"));
            fs::remove_all(dumps);
            fs::create_directories(dumps);
        }
    }
}

TEST_F(TransferCommands, ImportExitCodes)
{
    ScratchDir work;
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::vector<std::string> options;
        int exitCode;
        const char* firstLine;
    } cases[] = {
        {"unsigned, signature required", [&](const std::string& a) { PackDump(work, a, DomainDump("a.test"), false); },
         {"--check-sign"}, 116, ""},
        {"unsigned, forced", [&](const std::string& a) { PackDump(work, a, DomainDump("a.test"), false); },
         {"--check-sign", "--force"}, 116, kDump},
        {"dump of a type the object does not cover",
         [&](const std::string& a) { PackDump(work, a, ServerDump(), false); }, {"--type=domain"}, 112,
         "Import error:"},
        {"older than 8.6",
         [&](const std::string& a) { PackOldDump(work, a, std::string(kOldDomainInfo) + "panel_version: 8.5\n", false); },
         {}, 114, "Converter error: Converting dumps from Orlax version less than 8.6 is deprecated"},
        {"refused by the old-dump tool",
         [&](const std::string& a) { PackOldDump(work, a, std::string(kOldDomainInfo) + "error: damaged\n", false); },
         {}, 117, "Converter error: damaged"},
        {"old dump, conversion fails",
         [&](const std::string& a) { PackOldDump(work, a, std::string(kOldDomainInfo) + "convert_fail: 2\n", false); },
         {"--force"}, 152, ""},
        {"not a dump", [&](const std::string& a) { writeAt(work.path(), "x", "x"); PackDump(work, a, {{"readme.txt", "hi"}}, false); },
         {}, 152, "Repository error: Unknown archive type."},
        // What a foreign dump says about itself must fit before it names a path.
        {"object id ../..", [&](const std::string& a) { PackDump(work, a, DomainDump("../.."), false); }, {}, 152,
         "Repository error: Invalid object id '../..'"},
        {"old dump of a type outside the set",
         [&](const std::string& a) {
             PackOldDump(work, a, "object_type: planet\nobject_id: a.test\ntimestamp: 1300000000\n", false);
         },
         {}, 152, "Repository error: Dump has wrong format."},
        {"old dump with a timestamp not of digits",
         [&](const std::string& a) {
             PackOldDump(work, a, "object_type: domain\nobject_id: a.test\ntimestamp: 13x\n", false);
         },
         {}, 152, "Repository error: Dump has wrong format."},
        {"content file missing: the check fails",
         [&](const std::string& a) {
             DumpFiles files = DomainDump("a.test");
             files.erase(std::find_if(files.begin(), files.end(), [](const DumpFiles::value_type& f) {
                 return f.first == "content/backup_vhost_2401011200.tgz";
             }));
             PackDump(work, a, files, false);
         },
         {}, 152, kDump},
    };
    to.run({"--get-dump-list"}); // the session directory every run writes its log into
    for (const auto& c : cases) {
        fs::remove_all(to.dumps());
        fs::create_directories(to.dumps());
        const TreeListing before = ListServerTree(to.root());
        const RunResult r = importMade(c.make, c.options);
        EXPECT_EQ(c.exitCode, r.exitCode) << c.what << ": " << r.out;
        EXPECT_EQ(0u, r.out.find(c.firstLine)) << c.what << ": " << r.out;
        // What was imported stays, also when its check fails; a refused
        // dump leaves nothing, in the repository or in the session and
        // temporary directories.
        if (std::string(c.firstLine) == kDump) {
            EXPECT_TRUE(fs::exists(to.dumps() + "/" + kDump)) << c.what;
        } else {
            EXPECT_EQ("", TreeDifference(before, ListServerTree(to.root()))) << c.what;
        }
    }
}

// Imports refused once tar has unpacked the whole archive: everything the
// run made goes, what tar wrote included, and the repository's other dumps
// (an earlier dump of the same object, another object's dump of the same
// stamp) stay byte for byte, as does the rest of the server's tree.
TEST_F(TransferCommands, ImportRefusedAfterUnpackingLeavesTheServerAsItWas)
{
    writeAt(to.dumps(), "domains/a.test/backup_info_2312011200.xml", DomainDescriptor("a.test", "", "2312011200"));
    writeAt(to.dumps(), "domains/a.test/content/backup_vhost_2312011200.tgz", "earlier content");
    writeAt(to.dumps(), "domains/b.test/backup_info_2401011200.xml", DomainDescriptor("b.test", "", "2401011200"));
    writeAt(to.dumps(), "domains/b.test/content/backup_vhost_2401011200.tgz", "b content");
    to.run({"--get-dump-list"}); // the session directory every run writes its log into
    ScratchDir work;
    const auto withExtra = [](const DumpFiles& extra) {
        DumpFiles files = DomainDump("a.test");
        // Last, so that tar has written every other member before.
        files.insert(files.end(), extra.begin(), extra.end());
        return files;
    };
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::vector<std::string> options;
    } cases[] = {
        {"a member of the earlier dump's name",
         [&](const std::string& a) {
             PackDump(work, a, withExtra({{"content/backup_vhost_2312011200.tgz", "replaced"}}), false);
         },
         {}},
        {"a member of another object's name",
         [&](const std::string& a) {
             PackDump(work, a, withExtra({{"content/other_vhost_2401011200.tgz", "x"}}), false);
         },
         {}},
        {"a directory where the earlier dump has a file",
         [&](const std::string& a) {
             PackDump(work, a, withExtra({{"content/backup_vhost_2312011200.tgz/inner_2401011200.tgz", "x"}}),
                      false);
         },
         {}},
        {"old dump whose conversion fails",
         [&](const std::string& a) {
             PackOldDump(work, a, std::string(kOldDomainInfo) + "convert_fail: 2\n", false);
         },
         {"--force"}},
    };
    for (const auto& c : cases) {
        const TreeListing before = ListServerTree(to.root());
        const RunResult r = importMade(c.make, c.options);
        EXPECT_EQ(152, r.exitCode) << c.what << ": " << r.out;
        EXPECT_EQ("", TreeDifference(before, ListServerTree(to.root()))) << c.what;
    }
}

TEST_F(TransferCommands, CheckDumpPassesADumpWhoseOnlyFindingIsItsSignature)
{
    writeAt(to.dumps(), kDump, DomainDescriptor("a.test", ""));
    writeAt(to.dumps(), "domains/a.test/content/backup_vhost_2401011200.tgz", "content");
    writeAt(to.dumps(), "domains/a.test/.discovered/backup_info_2401011200/status_SIGN-ERROR", "");
    const RunResult ok = to.run({"--check-dump", "--dump-file-specification=" + to.dumps() + "/" + kDump});
    EXPECT_EQ(0, ok.exitCode) << ok.out;
    EXPECT_EQ("", ok.out + ok.err);

    // An unsound dump: nothing on standard output, the reason on standard error.
    fs::remove(to.dumps() + "/domains/a.test/content/backup_vhost_2401011200.tgz");
    const RunResult broken = to.run({"--check-dump", "--dump-file-specification=" + to.dumps() + "/" + kDump});
    EXPECT_EQ(orlax::ExitCheckFailed, broken.exitCode) << broken.out;
    EXPECT_EQ("", broken.out);
    EXPECT_EQ("The dump backup_info_2401011200.xml is not sound: CONTENT-ERROR (files: content/backup_vhost_2401011200.tgz)\n",
              broken.err);
}

TEST_F(TransferCommands, GetChildDumpsPrintsChildrenAndCopiesEachDescriptorWhenGivenADestination)
{
    addServerDump();
    FtpServer ftp;
    const std::map<std::string, std::string> env{{"DUMP_STORAGE_PASSWD_DST", "secret"}};
    // What a destination receives: the dump's descriptor and each child's,
    // under their paths in the source; no content archive, no metadata.
    const TreeListing source = ListTree(from.dumps());
    TreeListing copied{{kServerDump, source.at(kServerDump)},
                       {"domains", "dir"},
                       {"domains/a.test", "dir"},
                       {kDump, source.at(kDump)}};
    const struct {
        const char* what;
        std::string destination; // empty: no --dst-dump-storage
        std::string receivedAt;  // the directory the destination stands for
    } cases[] = {
        {"no destination", "", ""},
        {"local directory", exchange.path() + "/", exchange.path()},
        // Copies go in active mode: a plain FTP server.
        {"FTP storage", "ftp://tester@127.0.0.1:" + std::to_string(ftp.port()) + "/", ftp.root()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--get-child-dumps", std::string("--dump-specification=") + kServerDump};
        if (!c.destination.empty())
            args.push_back("--dst-dump-storage=" + c.destination);
        const RunResult r = from.run(args, env);
        EXPECT_EQ(0, r.exitCode) << c.what << ": " << r.out;
        expectGolden("child-dumps.txt", r.out);
        if (!c.receivedAt.empty()) {
            EXPECT_EQ(copied, ListTree(c.receivedAt)) << c.what;
        }
    }

    // A domain dump has no children: only its own descriptor is copied.
    ScratchDir domainCopy;
    const RunResult domain =
        from.run({"--get-child-dumps", std::string("--dump-specification=") + kDump,
                  "--dst-dump-storage=" + domainCopy.path() + "/"});
    EXPECT_EQ(0, domain.exitCode) << domain.out;
    EXPECT_EQ("", domain.out);
    copied.erase(kServerDump);
    EXPECT_EQ(copied, ListTree(domainCopy.path()));
}

// The test process's working directory, changed for one scope.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : previous(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(previous); }

private:
    fs::path previous;
};

// A local file name without a directory is a file in the current directory,
// for every command that takes a local path.
TEST_F(TransferCommands, BareFileNamesAreInTheCurrentDirectory)
{
    ASSERT_FALSE(fs::exists("/plain.tgz"));
    const InDirectory cwd(exchange.path());
    EXPECT_EQ("/plain.tgz\n", exportTo("plain.tgz"));
    EXPECT_TRUE(fs::is_regular_file(exchange / "plain.tgz"));
    EXPECT_FALSE(fs::exists("/plain.tgz"));

    const RunResult copied = from.run({"--export-file-as-file", "--file-from=plain.tgz", "--file-to=bare-out.tgz"});
    EXPECT_EQ(0, copied.exitCode) << copied.out;
    EXPECT_EQ(readFile(exchange / "plain.tgz"), readFile(exchange / "bare-out.tgz"));

    fs::rename(exchange / "bare-out.tgz", exchange / "cwdcopy.tgz");
    const RunResult imported = to.run({"--import-file-as-dump", "--dump-file-specification=cwdcopy.tgz"});
    EXPECT_EQ(0, imported.exitCode) << imported.out;
    EXPECT_EQ(std::string(kDump) + "\n", imported.out);
    expectSameDumpFiles();
}

// A copy whose destination names a directory, not a file, is refused before
// anything is written there.
TEST_F(TransferCommands, CopyToADirectoryNameSaysTheFileNameIsMissing)
{
    exportTo(exchange / "dump.tar");
    ScratchDir target;
    target.write("kept/older.tar", "an older copy");
    const TreeListing before = ListTree(target.path());
    for (const std::string& to : {target.path() + "/", target.path() + "/kept/"}) {
        const RunResult r =
            from.run({"--export-file-as-file", "--file-from=" + exchange / "dump.tar", "--file-to=" + to});
        EXPECT_EQ(orlax::ExitFailure, r.exitCode) << to;
        EXPECT_EQ("Repository error: destination path path is empty\n", r.out) << to;
        EXPECT_EQ(before, ListTree(target.path())) << to;
    }
}

} // namespace
