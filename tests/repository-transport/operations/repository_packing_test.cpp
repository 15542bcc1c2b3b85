#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "repository-transport/base/archive_settings.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

using namespace orlax;
using xrbtest::readFile;

namespace {

// Relative to the dumps directory, as the repository expects it; the fixture's helpers prepend
// that directory to reach the file itself.
const char kDump[] = "domains/a.test/backup_info_2401011200.xml";

class LocalConversionTest : public ::testing::Test {
protected:
    LocalConversionTest() : repository(CreateLocalRepository(sandbox.dumpsDir())) {}

    // A descriptor on which the conversion tool still takes `steps` steps.
    void dumpWithSteps(int steps)
    {
        // With 0 steps the marker comment is left out altogether, so the text equals that of a
        // fully converted descriptor: "<migration-dump></migration-dump>" and a newline. The
        // literal directory has to name the same place as sandbox.dumpsDir(), which dump() reads
        // from.
        sandbox.write(std::string("var/lib/orx/dumps/") + kDump,
                      "<migration-dump>" +
                          (steps ? "<!-- lift-steps: " + std::to_string(steps) + " -->" : std::string()) +
                          "</migration-dump>\n");
    }
    std::string dump() const { return readFile(sandbox.dumpsDir() + "/" + kDump); }
    // Keeps the stand-in converter as "<tool>.real", for a script in its
    // place that ends by running it; its text, to put it back.
    std::string keepConverter() const
    {
        const std::string standin = readFile(sandbox.path(kTool));
        sandbox.write(std::string(kTool) + ".real", standin, 0755);
        return standin;
    }
    static constexpr const char* kTool = "usr/local/orx/bin/legacy10-lift";
    // The calls of legacy10-lift by their first argument.
    std::vector<std::string> toolModes() const
    {
        std::vector<std::string> modes;
        // A call without arguments is kept as an empty string, so the result has one entry per
        // recorded call and an unexpected bare call shows up in a comparison.
        for (const auto& call : standins.calls("legacy10-lift"))
            modes.push_back(call.empty() ? "" : call.front());
        return modes;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
    std::unique_ptr<tRepository> repository;
};

// Returns bare file names in sorted order, since directory iteration promises none and the tests
// compare whole lists.
std::vector<std::string> Entries(const boost::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LocalConversionTest, DumpPassesAsManyStepsAsTheToolOffers)
{
    dumpWithSteps(2);
    repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
    EXPECT_EQ("<migration-dump></migration-dump>\n", dump());
    // Two steps give three questions: the converter is asked again after each conversion, and the
    // last answer ends the loop.
    EXPECT_EQ((std::vector<std::string>{"--can-convert", "--convert", "--can-convert", "--convert", "--can-convert"}),
              toolModes());
    // Every call is given one copy of the descriptor, under its own name in
    // a directory of the run beside it, which goes with the conversion.
    const std::vector<std::vector<std::string>> calls = standins.calls("legacy10-lift");
    // Call 1 is the first --convert. The assertion stops the test before index 2 is read from a
    // shorter argument list.
    ASSERT_EQ(3u, calls[1].size());
    const std::string copy = calls[1][2];
    const boost::filesystem::path dir = boost::filesystem::path(sandbox.dumpsDir() + "/" + kDump).parent_path();
    EXPECT_EQ(dir, boost::filesystem::path(copy).parent_path().parent_path());
    EXPECT_EQ("backup_info_2401011200.xml", boost::filesystem::path(copy).filename().string());
    for (const auto& call : calls)
        EXPECT_EQ(copy, call.back());
    EXPECT_EQ(std::vector<std::string>{"backup_info_2401011200.xml"}, Entries(dir));
}

TEST_F(LocalConversionTest, CurrentDumpIsLeftAfterOneQuestion)
{
    dumpWithSteps(0);
    repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
    EXPECT_EQ(std::vector<std::string>{"--can-convert"}, toolModes());
}

TEST_F(LocalConversionTest, BadPathsAreRefusedBeforeTheToolIsAsked)
{
    EXPECT_EQ("Repository error: path to conversion file is empty",
              xrbtest::messageOf([&] { repository->ConvertLocalDumpToCurrentPanelVersion(""); }));
    try {
        repository->ConvertLocalDumpToCurrentPanelVersion("domains/a.test/none_info_2401011200.xml");
        FAIL();
    } catch (const RepositoryException& e) {
        EXPECT_EQ(1, e.code);
        EXPECT_STREQ("Repository error: file domains/a.test/none_info_2401011200.xml not exists", e.what());
    }
    // Covers both refusals above: neither the empty path nor the missing file led to a single call
    // of the tool.
    EXPECT_TRUE(toolModes().empty());
}

// A conversion that fails leaves the descriptor byte for byte as it was,
// whichever step failed, and nothing beside it; the converted descriptor
// keeps the original's mode.
TEST_F(LocalConversionTest, FailedConversionLeavesTheDescriptorAsItWas)
{
    const std::string path = sandbox.dumpsDir() + "/" + kDump;
    const boost::filesystem::path dir = boost::filesystem::path(path).parent_path();
    const std::string tool = kTool;
    const std::string standin = keepConverter();
    // Offers steps without end; takes two steps, then fails the third.
    const struct {
        const char* name;
        std::string script;
        const char* message;
    } cases[] = {
        {"never finishes", "#!/bin/sh\n[ \"$1\" = --can-convert ] && printf true\nexit 0\n", "did not finish"},
        {"fails at step 3",
         "#!/bin/sh\nn=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
         "if [ \"$1\" = --convert ]; then n=$((n + 1)); echo $n > \"$0.count\"; [ $n -ge 3 ] && exit 4; fi\n"
         "exec \"$0.real\" \"$@\"\n",
         "failed at step 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Five steps are more than the three the second script needs, so the converter still
        // offers work when the failure comes.
        dumpWithSteps(5);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        const std::string before = dump();
        sandbox.write(tool, c.script, 0755);
        const std::string message =
            xrbtest::messageOf([&] { repository->ConvertLocalDumpToCurrentPanelVersion(kDump); });
        EXPECT_NE(std::string::npos, message.find(c.message)) << message;
        EXPECT_EQ(before, dump());
        EXPECT_EQ(std::vector<std::string>{"backup_info_2401011200.xml"}, Entries(dir));
    }
    sandbox.write(tool, standin, 0755);
    dumpWithSteps(2);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
    repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
    EXPECT_EQ("<migration-dump></migration-dump>\n", dump());
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask drops the file type bits and keeps the permissions. 0640 differs from the 0644 a
    // new file gets under the common umask 022, so a replacement that ignored the original's mode
    // would show.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// A conversion killed between two steps leaves the descriptor as it was;
// the next conversion removes what it left and converts.
TEST_F(LocalConversionTest, StoppedConversionLeavesTheDescriptorAsItWas)
{
    const std::string path = sandbox.dumpsDir() + "/" + kDump;
    const boost::filesystem::path dir = boost::filesystem::path(path).parent_path();
    const std::string tool = kTool;
    const std::string standin = keepConverter();
    // The converting process is killed by the tool's second step, which
    // then ends: a step left running would write into the stopped run's
    // copy while the next conversion removes it.
    sandbox.write(tool,
                  "#!/bin/sh\nn=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
                  "if [ \"$1\" = --convert ]; then n=$((n + 1)); echo $n > \"$0.count\"; "
                  "[ $n -ge 2 ] && kill -KILL $PPID && exit 1; fi\nexec \"$0.real\" \"$@\"\n",
                  0755);
    dumpWithSteps(3);
    const std::string before = dump();
    // The conversion runs in a child because SIGKILL cannot be caught and would otherwise end the
    // test program itself.
    const pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        try {
            repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
        } catch (...) {
        }
        // Leaves without running destructors or exit handlers, so the child neither tears down its
        // copy of the fixture nor carries on with the test run.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // Proves the kill took place: a conversion that returned or threw would end through _exit(0)
    // instead.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(before, dump());
    EXPECT_EQ(2u, Entries(dir).size()) << "the descriptor and the stopped run's directory";

    sandbox.write(tool, standin, 0755);
    // The descriptor still offers all three steps, so this run starts from the beginning rather
    // than from the stopped run's progress.
    repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
    EXPECT_EQ("<migration-dump></migration-dump>\n", dump());
    EXPECT_EQ(std::vector<std::string>{"backup_info_2401011200.xml"}, Entries(dir));
}

TEST(PackFromDirTest, DirectoryIsPackedGzippedUnderTheDestinationPath)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir source;
    source.write("site/index.html", "<html/>");
    source.write("site/img/logo.png", "png");
    std::unique_ptr<tRepository> repository(CreateLocalRepository(sandbox.dumpsDir()));
    boost::filesystem::create_directories(sandbox.dumpsDir() + "/packed");
    repository->PackFromDir(source / "site", "packed/site.tgz");

    const std::string archive = sandbox.dumpsDir() + "/packed/site.tgz";
    // 1f 8b are the two bytes every gzip stream starts with.
    ASSERT_EQ("\x1f\x8b", readFile(archive).substr(0, 2));
    xrbtest::ScratchDir out;
    ASSERT_EQ(0, std::system(("tar -xzf '" + archive + "' -C '" + out.path() + "'").c_str()));
    // The source directory's own name is part of the archived paths, unlike in the volume test
    // below, where entries are relative to the source.
    EXPECT_EQ("png", readFile(out / "site/img/logo.png"));
    EXPECT_EQ("<html/>", readFile(out / "site/index.html"));
    // Nothing of the work stays in the temporary directory.
    EXPECT_TRUE(boost::filesystem::is_empty(sandbox.tmpDir()));
}

TEST(PackDirToRepoTest, LocalDirectoryIsPackedIntoVolumesOfThisRepository)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir source;
    // Larger than one 4096-byte volume, so this file's content has to cross a volume boundary.
    source.write("site/index.html", std::string(5000, 'i'));
    source.write("site/img/logo.png", "png");
    std::unique_ptr<tRepository> repository(CreateLocalRepository(sandbox.dumpsDir()));
    PackSettings settings;
    settings.names = {"index.html", "img/logo.png"};
    // Without compression the archive's size follows from tar's layout alone, which makes the
    // number of volumes predictable.
    settings.compression = 0;
    settings.splitSize = 4096;
    std::vector<std::string> names;
    repository->PackDirToRepo(source / "site", "/site.tar", settings, &names, nullptr, "", "");

    // tar's output fills 10240 bytes: three volumes.
    ASSERT_EQ((std::vector<std::string>{"site.tar", "site.tar1", "site.tar2"}), names);
    std::string bytes;
    // The order of the names matters: a volume is a plain slice of the archive, so only joining
    // them in sequence restores it.
    for (const std::string& name : names) {
        const std::string volume = readFile(sandbox.dumpsDir() + "/" + name);
        EXPECT_LE(volume.size(), 4096u) << name;
        bytes += volume;
    }
    xrbtest::ScratchDir out;
    const std::string joined = out.write("joined.tar", bytes);
    ASSERT_EQ(0, std::system(("tar -xf '" + joined + "' -C '" + out.path() + "'").c_str()));
    EXPECT_EQ(std::string(5000, 'i'), readFile(out / "index.html"));
    EXPECT_EQ("png", readFile(out / "img/logo.png"));
}

} // namespace
