// Links planted in the local dumps directory by anyone who can write there:
// a metadata directory, a props file, a status item, the GUID index or an
// object directory that leads out.  The real commands that write, rotate or
// delete there fail clearly or pass the dump over, and not one byte changes
// outside the dumps directory (a digest listing taken before and after).
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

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
    // A command whose output names the refused link, when one must.
    int refusedCommand = -1;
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
         return std::vector<std::vector<std::string>>{{"--get-dump-info", "--dump-file-specification=" + kFull},
                                                      {"--get-dump-list"},
                                                      {"--delete-dump", "--dump-specification=" + kFull}};
     },
     0},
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
     1},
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
        if (static_cast<int>(i) == GetParam().refusedCommand) {
            EXPECT_NE(0, r.exitCode);
            EXPECT_NE(std::string::npos, (r.out + r.err).find("symbolic link"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });
