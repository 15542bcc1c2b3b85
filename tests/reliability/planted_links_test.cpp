// Links in the local dumps directory and in a local export directory.
//
// Links already in the dumps directory are the administrator's (a group or
// object directory moved to another disk) and are followed; a removal takes
// a link itself, never what it leads to.  A link at a dump's own file or
// metadata directory that leads out is removed with the dump, and what it
// leads to stays byte for byte; a volume name in a local export directory
// that is a link is replaced, never written through.  The outside tree is
// compared by a digest listing taken before and after.
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tmpfs.h"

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
    // A link that the commands remove with their dump; empty for none.
    std::string removed = {};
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

    xrbtest::Sandbox box;
};

const PlantedCase kCases[] = {
    {"MetadataDirectoryLeadsOut",
     [](PlantedLinks& t) {
         t.link(kFullMeta, t.outside() + "/dumps/" + kFullMeta);
         return std::vector<std::vector<std::string>>{{"--delete-dump", "--dump-specification=" + kFull}};
     },
     kFullMeta},
    {"PropsFileIsALink",
     [](PlantedLinks& t) {
         t.link(kServerMeta + "/props", t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{{"--delete-dump", "--dump-specification=" + kServer}};
     },
     kServerMeta + "/props"},
    {"StatusItemIsALink",
     [](PlantedLinks& t) {
         t.link(kFullMeta + "/status_OK", t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{{"--delete-dump", "--dump-specification=" + kFull}};
     },
     kFullMeta + "/status_OK"},
    {"GuidIndexIsALink",
     [](PlantedLinks& t) {
         t.link(kGuidIndex, t.outside() + "/victim.txt");
         return std::vector<std::vector<std::string>>{
             {"--get-dump-list", "--type=domain", "--guid=66666666-7777-8888-9999-000000000000"},
             {"--delete-dump", "--dump-specification=" + kFull}};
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
};

} // namespace

TEST_P(PlantedLinks, WhatTheLinksLeadToStays)
{
    const std::vector<std::vector<std::string>> commands = GetParam().plant(*this);
    const std::map<std::string, std::string> before = Listing(outside());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const xrbtest::RunResult r = run(commands[i]);
        SCOPED_TRACE(commands[i].front() + " exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err);
        // What lies outside stays; a file written through a followed link
        // (a status item) may be added there.
        const std::map<std::string, std::string> after = Listing(outside());
        for (const auto& entry : before) {
            const auto kept = after.find(entry.first);
            EXPECT_TRUE(kept != after.end() && kept->second == entry.second) << entry.first;
        }
    }
    if (!GetParam().removed.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dumps(GetParam().removed))));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

// ---- the administrator's layout ----------------------------------------------
//
// A group or object directory moved to another disk and linked back: every
// command the panel sends over a dump does there what it does in the plain
// tree (same output, same files seen through the link), and the link stays.

namespace {

// Every regular file below dir, links to directories followed: the tree as
// a reader of its paths sees it.
std::map<std::string, std::string> FilesThroughLinks(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(dir, fs::symlink_option::recurse), end; it != end; ++it) {
        if (fs::is_regular_file(it->path()))
            files[it->path().string().substr(dir.size() + 1)] = xrbtest::readFile(it->path().string());
    }
    return files;
}

struct Step {
    std::string command;
    xrbtest::RunResult result;
    std::map<std::string, std::string> tree;
};

class AdministratorLinks : public ::testing::TestWithParam<const char*> {
public:
    // The sample dumps, afresh.
    void FreshDumps()
    {
        fs::remove_all(box.dumpsDir());
        fs::create_directories(box.dumpsDir());
        ASSERT_EQ(0, std::system(("cp -a '" + kSample + "/.' '" + box.dumpsDir() + "/'").c_str()));
    }

    // The commands over the domain's full dump, one after the other: list,
    // info, export, delete, and the import of archive.
    std::vector<Step> Commands(const std::string& exchange, const std::string& archive)
    {
        fs::create_directories(exchange);
        const std::vector<std::vector<std::string>> commands = {
            {"--get-dump-list"},
            {"--get-dump-info", "--dump-file-specification=" + kFull},
            {"--export-dump-as-file", "--dump-specification=" + kFull, "--dump-file-specification=" + exchange + "/"},
            {"--delete-dump", "--dump-specification=" + kFull},
            {"--import-file-as-dump", "--dump-file-specification=" + archive},
        };
        std::vector<Step> steps;
        for (std::vector<std::string> args : commands) {
            const std::string command = args.front();
            args.insert(args.begin(), "--session-path=" + box.path("session"));
            const xrbtest::RunResult r = xrbtest::runXrbRas(args);
            steps.push_back({command, r, FilesThroughLinks(box.dumpsDir())});
        }
        return steps;
    }

    xrbtest::Sandbox box;
};

} // namespace

TEST_P(AdministratorLinks, CommandsWorkThroughTheLinkAndKeepIt)
{
    const std::string moved = GetParam();
    FreshDumps();
    // The plain tree first; its export is the archive both runs import.
    const std::string archive = box.path("archive.tar");
    std::vector<Step> plain = Commands(box.path("plain-exchange"), archive);
    ASSERT_EQ(0, plain[2].result.exitCode) << plain[2].result.out << plain[2].result.err;
    fs::copy_file(box.path("plain-exchange") + "/" + plain[2].result.out.substr(0, plain[2].result.out.find('\n')),
                  archive);
    FreshDumps();
    plain = Commands(box.path("plain-exchange-2"), archive);

    // The same tree with the directory on another disk (a tmpfs where it can
    // be mounted) and linked back.
    FreshDumps();
    fs::create_directories(box.path("disk2"));
    xrbtest::Tmpfs disk(box.path("disk2"), "64m");
    const std::string away = box.path("disk2") + "/" + fs::path(moved).filename().string();
    ASSERT_EQ(0, std::system(("cp -a '" + box.dumpsDir() + "/" + moved + "' '" + away + "'").c_str()));
    fs::remove_all(box.dumpsDir() + "/" + moved);
    fs::create_directory_symlink(away, box.dumpsDir() + "/" + moved);
    const std::vector<Step> linked = Commands(box.path("linked-exchange"), archive);

    ASSERT_EQ(plain.size(), linked.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(linked[i].command + " exit " + std::to_string(linked[i].result.exitCode) + "\n" +
                     linked[i].result.out + linked[i].result.err);
        EXPECT_EQ(0, plain[i].result.exitCode) << plain[i].result.out << plain[i].result.err;
        EXPECT_EQ(plain[i].result.exitCode, linked[i].result.exitCode);
        EXPECT_EQ(plain[i].result.out, linked[i].result.out);
        EXPECT_EQ(plain[i].tree, linked[i].tree);
    }
    EXPECT_NE(std::string::npos, linked[0].result.out.find("backup_example.com_info_2401021200"));
    EXPECT_TRUE(fs::is_symlink(box.dumpsDir() + "/" + moved));
    const std::string placed = kFull.compare(0, moved.size() + 1, moved + "/") == 0 ? kFull : kFullMeta + "/props";
    EXPECT_TRUE(fs::is_regular_file(away + placed.substr(moved.size()))) << "the import placed it behind the link";
}

INSTANTIATE_TEST_SUITE_P(Layouts, AdministratorLinks,
                         ::testing::Values("domains", "domains/example.com", "domains/example.com/.discovered"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             const std::string name = info.param;
                             return name == "domains" ? std::string("GroupDirectory")
                                    : name == "domains/example.com" ? std::string("ObjectDirectory")
                                                                    : std::string("MetadataDirectories");
                         });
