// Links planted in the local dumps directory by anyone who can write there:
// a metadata directory, a props file, a status item, the GUID index or an
// object directory that leads out; a volume name in a local export
// directory.  The real commands that write, import, export, roll back or
// delete there fail clearly or pass the dump over, and not one byte changes
// outside the dumps directory (a digest listing taken before and after).
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";
const std::string kDomainDir = "domains/example.com";
const std::string kFull = kDomainDir + "/backup_example.com_info_2401021200.xml";
const std::string kFullMeta = kDomainDir + "/.discovered/backup_example.com_info_2401021200";
const std::string kServer = "backup_info_2401011200.xml";
const std::string kServerMeta = ".discovered/backup_info_2401011200";
const std::string kGuidIndex = ".discovered/66666666-7777-8888-9999-000000000000_example.com";

// Every entry below dir: type, mode, a regular file's bytes, a link's target.
std::map<std::string, std::string> Listing(const std::string& dir)
{
    std::map<std::string, std::string> listing;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode))
            entry += " " + xrbtest::readFile(it->path().string());
        else if (S_ISLNK(st.st_mode))
            entry += " -> " + fs::read_symlink(it->path()).string();
        listing[it->path().string().substr(dir.size() + 1)] = entry;
    }
    return listing;
}

class PlantedLinks;

struct PlantedCase {
    const char* name;
    // Plants the link and gives the commands that meet it.
    std::function<std::vector<std::vector<std::string>>(PlantedLinks&)> plant;
    // The commands whose output must name the refused link.
    std::vector<int> refusedCommands = {};
};

class PlantedLinks : public ::testing::TestWithParam<PlantedCase> {
public:
    void SetUp() override
    {
        fs::create_directories(box.dumpsDir());
        const std::string copy = "cp -R '" + kSample + "/.' '" + box.dumpsDir() + "/'";
        ASSERT_EQ(0, std::system(copy.c_str()));
        // The outside tree holds a copy of the sample too, so a write that
        // went through a link would find every file it expects there.
        fs::create_directories(outside() + "/dumps");
        ASSERT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + outside() + "/dumps/'").c_str()));
        box.write("outside/victim.txt", "victim\n", 0600);
    }

    std::string outside() const { return box.path("outside"); }
    std::string dumps(const std::string& rel) const { return box.dumpsDir() + "/" + rel; }
    // Replaces rel in the dumps directory by a link to target.
    void link(const std::string& rel, const std::string& target)
    {
        fs::remove_all(dumps(rel));
        fs::create_directories(fs::path(dumps(rel)).parent_path());
        fs::create_symlink(target, dumps(rel));
    }

    xrbtest::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--session-path=" + box.path("session"));
        return xrbtest::runXrbRas(args);
    }

    // The full domain dump exported into a local directory of its own and
    // taken out of the dumps directory (kept aside, outside the canary
    // tree), so that an import of the archive creates its object directory
    // anew.  Returns the archive's path.
    std::string exportedDomainDump()
    {
        const std::string exchange = box.path("exchange");
        fs::create_directories(exchange);
        const xrbtest::RunResult r = run({"--export-dump-as-file", "--dump-specification=" + kFull,
                                          "--dump-file-specification=" + exchange + "/"});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        fs::rename(dumps(kDomainDir), box.path("aside"));
        return exchange + "/" + r.out.substr(0, r.out.find('\n'));
    }

    xrbtest::Sandbox box;
};

const PlantedCase kCases[] = {
    {"MetadataDirectoryLeadsOut",
     [](PlantedLinks& t) {
         t.link(kFullMeta, t.outside() + "/dumps/" + kFullMeta);
         return std::vector<std::vector<std::string>>{{"--get-dump-info", "--dump-file-specification=" + kFull},
                                                      {"--get-dump-list"},
                                                      {"--delete-dump", "--dump-specification=" + kFull}};
     },
     {0}},
    {"DiscoveredDirectoryOfAnObjectLeadsOut",
     [](PlantedLinks& t) {
         t.link(kDomainDir + "/.discovered", t.outside() + "/dumps/" + kDomainDir + "/.discovered");
         return std::vector<std::vector<std::string>>{{"--get-dump-list"},
                                                      {"--get-dump-info", "--dump-file-specification=" + kFull},
                                                      {"--delete-dump", "--dump-specification=" + kFull}};
     }},
    {"PropsFileIsALink",
     [](PlantedLinks& t) {
         t.link(kServerMeta + "/props", t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{{"--get-dump-list"},
                                                      {"--get-dump-info", "--dump-file-specification=" + kServer},
                                                      {"--delete-dump", "--dump-specification=" + kServer}};
     }},
    {"StatusItemIsALink",
     [](PlantedLinks& t) {
         t.link(kFullMeta + "/status_OK", t.outside() + "/victim.txt");
         t.link(kServerMeta + "/status_CONTENT-ERROR", t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{{"--get-dump-info", "--dump-file-specification=" + kFull},
                                                      {"--get-dump-list"},
                                                      {"--delete-dump", "--dump-specification=" + kFull}};
     }},
    {"GuidIndexIsALink",
     [](PlantedLinks& t) {
         t.link(kGuidIndex, t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{
             {"--get-dump-list", "--type=domain", "--guid=66666666-7777-8888-9999-000000000000"},
             {"--delete-dump", "--dump-specification=" + kFull}};
     }},
    {"ObjectDirectoryLeadsOut",
     [](PlantedLinks& t) {
         t.link("domains", t.outside() + "/dumps/domains");
         return std::vector<std::vector<std::string>>{{"--delete-dump", "--dump-specification=" + kFull},
                                                      {"--get-dump-info", "--dump-file-specification=" + kFull},
                                                      {"--get-dump-list"}};
     },
     {0, 1}},
    {"ImportTargetObjectDirectoryLeadsOut",
     [](PlantedLinks& t) {
         const std::string archive = t.exportedDomainDump();
         t.link(kDomainDir, t.outside() + "/dumps/" + kDomainDir);
         return std::vector<std::vector<std::string>>{
             {"--import-file-as-dump", "--dump-file-specification=" + archive}};
     }},
    {"ImportTargetGroupDirectoryLeadsOut",
     [](PlantedLinks& t) {
         const std::string archive = t.exportedDomainDump();
         // The object directory waits behind the link, empty: nothing in
         // the way of a placement that followed it.
         fs::create_directories(t.outside() + "/empty-domains/example.com");
         t.link("domains", t.outside() + "/empty-domains");
         return std::vector<std::vector<std::string>>{
             {"--import-file-as-dump", "--dump-file-specification=" + archive}};
     }},
    {"ImportTargetDiscoveredDirectoryLeadsOut",
     [](PlantedLinks& t) {
         const std::string archive = t.exportedDomainDump();
         fs::create_directories(t.dumps(kDomainDir));
         t.link(kDomainDir + "/.discovered", t.outside() + "/dumps/" + kDomainDir + "/.discovered");
         return std::vector<std::vector<std::string>>{
             {"--import-file-as-dump", "--dump-file-specification=" + archive}};
     }},
    {"ExportVolumeNameIsALink",
     [](PlantedLinks& t) {
         const std::string exchange = t.box.path("exchange");
         fs::create_directories(exchange);
         fs::create_symlink(t.outside() + "/victim.txt", exchange + "/planted.tar");
         fs::create_symlink(t.outside() + "/victim.txt", exchange + "/planted.tar1");
         return std::vector<std::vector<std::string>>{
             {"--export-dump-as-file", "--dump-specification=" + kFull,
              "--dump-file-specification=" + exchange + "/planted.tar"},
             {"--export-dump-as-file", "--dump-specification=" + kFull,
              "--dump-file-specification=" + exchange + "/planted.tar", "--split-size=1024"},
             {"--export-file-as-file", "--file-from=" + exchange + "/planted.tar",
              "--file-to=" + exchange + "/planted.tar1"}};
     }},
    // The import is rolled back after its files were placed, when the
    // group directory has meanwhile become a link to a tree that holds an
    // empty directory of the same name: the rollback keeps that directory.
    {"RollbackAfterTheObjectDirectoryWasSwapped",
     [](PlantedLinks& t) {
         const std::string archive = t.exportedDomainDump();
         fs::create_directories(t.outside() + "/swapped/example.com");
         // The re-encryption that runs once the files are in place swaps
         // the group directory for a link; the check then fails.
         t.box.write("usr/local/orx/admin/sbin/dumpcloak",
                     "#!/bin/sh\n"
                     "[ \"$1\" = --encrypt-by-orlax ] || exit 0\n"
                     "mv '" + t.dumps("domains") + "' '" + t.box.path("swapped-away") + "' &&\n"
                     "ln -s '" + t.outside() + "/swapped' '" + t.dumps("domains") + "'\n",
                     0755);
         return std::vector<std::vector<std::string>>{
             {"--import-file-as-dump", "--dump-file-specification=" + archive}};
     }},
};

} // namespace

TEST_P(PlantedLinks, NothingOutsideTheDumpsDirectoryChanges)
{
    const std::vector<std::vector<std::string>> commands = GetParam().plant(*this);
    const std::map<std::string, std::string> before = Listing(outside());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const xrbtest::RunResult r = run(commands[i]);
        SCOPED_TRACE(commands[i].front() + " exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err);
        EXPECT_EQ(before, Listing(outside()));
        const std::vector<int>& refused = GetParam().refusedCommands;
        if (std::find(refused.begin(), refused.end(), static_cast<int>(i)) != refused.end()) {
            EXPECT_NE(0, r.exitCode);
            EXPECT_NE(std::string::npos, (r.out + r.err).find("symbolic link"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });
