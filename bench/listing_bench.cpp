// Listing cost of xrb-ras.
//
// 1. --get-dump-list over one domain's dumps in the local dumps directory,
//    against the floor `find <dumps dir> -type f | xargs cat > /dev/null`
//    (every file of the tree read once).  Like with like: both sides are
//    whole processes over the same tree, started and waited for here.  The
//    repository is generated the way the metadata store writes it
//    (descriptor, props, status item per dump); the listing runs once
//    unmeasured, then each run times the listing and the floor back to back
//    (alternating which goes first), so each run's ratio is measured under
//    the same machine load.  Done for the smaller and the larger repository,
//    to show how the cost grows with the number of dumps.
// 2. The first --get-dump-list of one domain's dumps, before any status is
//    stored (each dump is validated then), against the listing once the
//    statuses are stored, with a schema tool that does nothing (so the
//    figure is the utility's own work): the metadata store is emptied of
//    status items before each cold listing, and the warm listing follows it.
//    Done for two sizes, to show how the cold listing grows.
// 3. --get-ftp-dump-list --lightweight-mode over a storage of packed dumps
//    on a local FTP server: the requests the server received, by command.
//
//    The full listing reads each packed dump's header; it runs over a
//    smaller storage.
// 4. --get-ftp-dump-info of one descriptor among many unpacked dumps of one
//    domain on a local FTP server: the requests the server received, by
//    command, with 30 and with 300 neighbours (the same counts for both show
//    that the info reads a fixed number of listings).  Once with the dump's
//    status stored, once before it is (the info validates the dump then).
// 5. --get-ftp-dump-list --lightweight-mode of a plain FTP directory of many
//    packed dumps (one volume each, every tenth with a second) on vsftpd,
//    against curl's LIST of the same directory: whole process against whole
//    process (start, login, listing, quit), back to back, the order
//    alternating.  Done for each directory size asked for: with many
//    entries the listing's work per entry counts, with few its start-up.
//    Needs root and vsftpd.
//
//   listing_bench [dumps, default 10000] [smaller repository, default 1000] [runs, default 5]
//                 [packed dumps, default 1000] [packed dumps of the full listing, default 100]
//                 [dumps of the larger cold listing, default 2000] [of the smaller, default 1000]
//                 [sections to run, default 12345]
//                 [entries of the lightweight FTP listing, a comma-separated list, default 10000,100]
//                 [the xrb-ras binary of section 5, default the one built here]
#include "bench/bench_files.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/timed_process.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = boost::filesystem;
using xrbtest::Median;
using xrbtest::SpawnTimed;

namespace {

const char* const kGuid = "66666666-7777-8888-9999-000000000000";
const char* const kOwner = "11111111-2222-3333-4444-555555555555";

std::string Stamp(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%010ld", 2401000000L + i);
    return text;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// count dumps of domain example.com in <dumps>/domains/example.com, each with
// its descriptor, props and stored OK status, and the GUID index entry.
void GenerateRepository(const std::string& dumps, int count)
{
    const std::string dir = dumps + "/domains/example.com";
    fs::create_directories(dir + "/.discovered");
    fs::create_directories(dumps + "/.discovered");
    WriteFile(dumps + "/.discovered/" + kGuid + "_example.com", "");
    for (int i = 0; i < count; ++i) {
        const std::string name = "backup_example.com_info_" + Stamp(i);
        WriteFile(dir + "/" + name + ".xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<migration-dump dump-version=\"12.0.18\" dump-original-version=\"12.0.18\" dump-format=\"panel\""
                  " content-included=\"true\" encryption-type=\"none\" verification-string=\"77d0e1\">\n"
                  "  <dump-info>\n    <description>Nightly backup of example.com</description>\n  </dump-info>\n"
                  "  <domain guid=\"" + std::string(kGuid) + "\" name=\"example.com\">\n"
                  "    <cid type=\"vhost\">\n      <content-file>backup_example.com_vhost_" + Stamp(i) +
                      ".tgz</content-file>\n    </cid>\n"
                  "    <cid type=\"mail\">\n      <content-file>backup_example.com_mail_" + Stamp(i) +
                      ".tgz</content-file>\n    </cid>\n"
                  "  </domain>\n</migration-dump>\n");
        const std::string meta = dir + "/.discovered/" + name;
        fs::create_directories(meta);
        WriteFile(meta + "/props", std::string("GUID_") + kGuid + "\ndump_full\nobjectid_example.com\nowner_" + kOwner +
                                       "\nownertype_client\nsize_" + std::to_string(1000000 + i));
        WriteFile(meta + "/status_OK", "");
    }
}

// One repository in a sandbox tree of its own.
struct LocalCase {
    explicit LocalCase(int dumps) : dumps(dumps)
    {
        const std::string make = "sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() +
                                 "' >/dev/null";
        if (std::system(make.c_str()) != 0)
            std::exit(1);
        dumpsDir = tree / "var/lib/orx/dumps";
        GenerateRepository(dumpsDir, dumps);
        listing = {"env",        "XRB_SYSROOT=" + tree.path(), XRB_BINARY, "--session-path=" + (tree / "session"),
                   "--get-dump-list", "--type=domain", std::string("--guid=") + kGuid, "--name=example.com"};
        floor = {"sh", "-c", "find '" + dumpsDir + "' -type f | xargs cat > /dev/null"};
        // A listing writes its log into the session directory: keep it
        // small and equal for every run.
        session = tree / "session";
    }
    void Run(bool listingFirst)
    {
        fs::remove_all(session);
        runs.Run(listing, floor, listingFirst);
    }
    void Report() const
    {
        std::printf("%6d dumps  ", dumps);
        runs.Print("--get-dump-list", "floor");
    }
    // The schema tool accepts every descriptor at once.
    void QuietSchemaTool()
    {
        const std::string tool = tree / "usr/local/orx/admin/sbin/schemacheck";
        WriteFile(tool, "#!/bin/sh\nexit 0\n");
        fs::permissions(tool, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }
    // Every dump's stored statuses go: the next listing validates them all.
    void ForgetStatuses()
    {
        std::vector<fs::path> statuses;
        for (fs::directory_iterator meta(dumpsDir + "/domains/example.com/.discovered"), end; meta != end; ++meta)
            for (fs::directory_iterator item(meta->path()); item != end; ++item)
                if (item->path().filename().string().compare(0, 7, "status_") == 0)
                    statuses.push_back(item->path());
        for (const fs::path& path : statuses)
            fs::remove(path);
    }
    void RunCold()
    {
        ForgetStatuses();
        fs::remove_all(session);
        cold.Run(listing, listing, true);
    }
    void ReportCold() const
    {
        std::printf("%6d dumps  ", dumps);
        cold.Print("cold --get-dump-list", "warm");
    }

    int dumps;
    xrbtest::ScratchDir tree;
    std::string dumpsDir, session;
    std::vector<std::string> listing, floor;
    xrbtest::PairedRuns runs, cold;
};

// A sandbox tree and a local FTP server, the storage password in the
// environment for as long as it lives.
struct FtpCase {
    FtpCase()
    {
        const std::string make =
            "sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() + "' >/dev/null";
        if (std::system(make.c_str()) != 0)
            std::exit(1);
        setenv("DUMP_STORAGE_PASSWD", server.options().password.c_str(), 1);
    }
    ~FtpCase() { unsetenv("DUMP_STORAGE_PASSWD"); }

    // Runs the utility with arguments on the storage; prints label, the
    // time and the requests the server received, by command.
    void RunAndCount(const std::string& label, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> args = {"env", "XRB_SYSROOT=" + tree.path(), XRB_BINARY,
                                         "--session-path=" + (tree / "session"),
                                         "--dump-storage=ftp://" + server.options().user + "@127.0.0.1:" +
                                             std::to_string(server.port()) + "/"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const size_t before = server.commands().size();
        const xrbtest::ProcessSample sample = SpawnTimed(args, "/dev/null");
        const std::vector<std::string> commands = server.commands();
        std::map<std::string, int> byCommand;
        for (size_t i = before; i < commands.size(); ++i)
            ++byCommand[commands[i].substr(0, commands[i].find(' '))];
        std::printf("%s  %.3f s  %zu requests:", label.c_str(), sample.seconds, commands.size() - before);
        for (const auto& entry : byCommand)
            std::printf(" %s %d", entry.first.c_str(), entry.second);
        std::printf("\n");
    }

    xrbtest::ScratchDir tree;
    xrbtest::FtpServer server;
};

void FtpRequests(int packed, bool lightweight)
{
    FtpCase ftp;
    for (int i = 0; i < packed; ++i) {
        WriteFile(ftp.server.root() + "/backup_example.com_" + Stamp(i) + ".tar", std::string(2048, 'v'));
        if (i % 10 == 0)
            WriteFile(ftp.server.root() + "/backup_example.com_" + Stamp(i) + ".tar1", std::string(512, 'v'));
    }
    WriteFile(ftp.server.root() + "/notes.txt", "not a dump\n");
    std::vector<std::string> args = {"--get-ftp-dump-list"};
    if (lightweight)
        args.push_back("--lightweight-mode");
    ftp.RunAndCount(std::to_string(packed) + " packed dumps  --get-ftp-dump-list" +
                        (lightweight ? " --lightweight-mode" : ""),
                    args);
}

void FtpInfoRequests(int neighbours)
{
    FtpCase ftp;
    GenerateRepository(ftp.server.root(), neighbours + 1);
    const std::string name = "backup_example.com_info_" + Stamp(neighbours / 2);
    for (const bool stored : {true, false}) {
        if (!stored)
            fs::remove(ftp.server.root() + "/domains/example.com/.discovered/" + name + "/status_OK");
        ftp.RunAndCount(std::to_string(neighbours) + " neighbours  --get-ftp-dump-info, status " +
                            (stored ? "stored" : "not stored yet"),
                        {"--get-ftp-dump-info", "--dump-file-specification=domains/example.com/" + name + ".xml"});
    }
}

void FtpLightweightListing(int entries, int runs, const std::string& binary)
{
    if (!xrbtest::VsftpdServer::available()) {
        std::printf("lightweight FTP listing skipped: it needs root and vsftpd\n");
        return;
    }
    // Checked before the server starts: an exit leaves it running.
    if (access(binary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: no binary to run\n", binary.c_str());
        std::exit(1);
    }
    xrbtest::ScratchDir tree;
    const std::string make = "sh '" + std::string(XRB_SOURCE_DIR) + "/sandbox/make-sandbox.sh' '" + tree.path() +
                             "' >/dev/null";
    if (std::system(make.c_str()) != 0)
        std::exit(1);
    xrbtest::VsftpdServer server(false);
    for (int i = 0; i < entries; ++i) {
        WriteFile(server.root() + "/backup_example.com_" + Stamp(i) + ".tar", "v");
        if (i % 10 == 0)
            WriteFile(server.root() + "/backup_example.com_" + Stamp(i) + ".tar1", "v");
    }
    if (std::system(("chown -R '" + server.user() + "' '" + server.root() + "'").c_str()) != 0)
        std::exit(1);
    const std::string netrc = tree / "netrc";
    WriteFile(netrc, "machine 127.0.0.1 login " + server.user() + " password " + server.password() + "\n");
    setenv("DUMP_STORAGE_PASSWD", server.password().c_str(), 1);
    const std::vector<std::string> listing = {
        "env", "XRB_SYSROOT=" + tree.path(), binary, "--session-path=" + (tree / "session"),
        "--dump-storage=ftp://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) + "/",
        "--get-ftp-dump-list", "--lightweight-mode"};
    const std::vector<std::string> curl = {"curl", "-sS", "--netrc-file", netrc, server.url() + "/"};
    // Both sides see every entry.
    const std::string listed = tree / "listed.xml";
    SpawnTimed(listing, listed.c_str());
    SpawnTimed(curl, (tree / "curl.txt").c_str());
    int dumps = 0;
    {
        std::ifstream in(listed);
        for (std::string line; std::getline(in, line);)
            dumps += line.find("<dump ") != std::string::npos;
    }
    if (dumps != entries) {
        std::fprintf(stderr, "the listing showed %d dumps of %d\n", dumps, entries);
        std::exit(1);
    }
    xrbtest::PairedRuns paired;
    for (int run = 0; run < runs; ++run) {
        fs::remove_all(tree / "session");
        paired.Run(listing, curl, run % 2 == 0);
    }
    std::printf("%6d entries on vsftpd  ", entries);
    paired.Print("--get-ftp-dump-list --lightweight-mode", "curl LIST");
    std::fflush(stdout);
    unsetenv("DUMP_STORAGE_PASSWD");
}

} // namespace

int main(int argc, char** argv)
{
    const int larger = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int smaller = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const int packed = argc > 4 ? std::atoi(argv[4]) : 1000;
    const int packedFull = argc > 5 ? std::atoi(argv[5]) : 100;
    const int coldLarger = argc > 6 ? std::atoi(argv[6]) : 2000;
    const int coldSmaller = argc > 7 ? std::atoi(argv[7]) : 1000;
    const std::string sections = argc > 8 ? argv[8] : "12345";
    const std::vector<long> lightweightEntries = xrbbench::NumberList(argc > 9 ? argv[9] : "10000,100");
    const std::string lightweightBinary = argc > 10 ? argv[10] : XRB_BINARY;
    auto wanted = [&sections](char section) { return sections.find(section) != std::string::npos; };

    std::printf("whole processes over the same tree; times are medians of %d runs; ratio = listing / floor per "
                "run, median with its range; peak = the listing process's maximum resident memory\n",
                runs);
    if (wanted('1')) {
        std::printf("floor: find <dumps dir> -type f | xargs cat > /dev/null\n");
        LocalCase small(smaller), large(larger);
        // Unmeasured first listings: caches of the file system warm on both trees.
        SpawnTimed(small.listing, "/dev/null");
        SpawnTimed(large.listing, "/dev/null");
        for (int run = 0; run < runs; ++run) {
            small.Run(run % 2 == 0);
            large.Run(run % 2 == 1);
        }
        small.Report();
        large.Report();
        std::printf("growth from %d to %d dumps: listing x%.2f, floor x%.2f (dumps x%.2f)\n", smaller, larger,
                    Median(large.runs.ours) / Median(small.runs.ours),
                    Median(large.runs.reference) / Median(small.runs.reference),
                    static_cast<double>(larger) / smaller);
        std::fflush(stdout);
    }

    if (wanted('2')) {
        std::printf("cold: the first listing, every dump validated, against the warm listing that follows it; "
                    "the schema tool does nothing\n");
        LocalCase coldSmall(coldSmaller), coldLarge(coldLarger);
        coldSmall.QuietSchemaTool();
        coldLarge.QuietSchemaTool();
        for (int run = 0; run < runs; ++run) {
            coldSmall.RunCold();
            coldLarge.RunCold();
        }
        coldSmall.ReportCold();
        coldLarge.ReportCold();
        std::printf("growth of the cold listing from %d to %d dumps: x%.2f (dumps x%.2f)\n", coldSmaller,
                    coldLarger, Median(coldLarge.cold.ours) / Median(coldSmall.cold.ours),
                    static_cast<double>(coldLarger) / coldSmaller);
        std::fflush(stdout);
    }

    if (wanted('3')) {
        FtpRequests(packed, true);
        FtpRequests(packedFull, false);
        std::fflush(stdout);
    }

    if (wanted('4')) {
        std::printf("the info of one descriptor among its object's other dumps on FTP\n");
        FtpInfoRequests(30);
        FtpInfoRequests(300);
        std::fflush(stdout);
    }

    if (wanted('5')) {
        std::printf("the lightweight listing of a plain FTP directory against curl's LIST, whole processes\n");
        for (const long entries : lightweightEntries)
            FtpLightweightListing(static_cast<int>(entries), runs, lightweightBinary);
    }
    return 0;
}
