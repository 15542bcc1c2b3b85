#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "repository-transport/base/archive_settings.h"
#include "tests/support/exception_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace orlax;
using xrbtest::readFile;

namespace {

const char kDump[] = "domains/a.test/backup_info_2401011200.xml";

class LocalConversionTest : public ::testing::Test {
protected:
    LocalConversionTest() : repository(CreateLocalRepository(sandbox.dumpsDir())) {}

    // A descriptor on which the conversion tool still takes `steps` steps.
    void dumpWithSteps(int steps)
    {
        sandbox.write(std::string("var/lib/orx/dumps/") + kDump,
                      "<migration-dump>" +
                          (steps ? "<!-- lift-steps: " + std::to_string(steps) + " -->" : std::string()) +
                          "</migration-dump>\n");
    }
    std::string dump() const { return readFile(sandbox.dumpsDir() + "/" + kDump); }
    // The calls of legacy10-lift by their first argument.
    std::vector<std::string> toolModes() const
    {
        std::vector<std::string> modes;
        for (const auto& call : standins.calls("legacy10-lift"))
            modes.push_back(call.empty() ? "" : call.front());
        return modes;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
    std::unique_ptr<tRepository> repository;
};

TEST_F(LocalConversionTest, DumpPassesAsManyStepsAsTheToolOffers)
{
    dumpWithSteps(2);
    repository->ConvertLocalDumpToCurrentPanelVersion(kDump);
    EXPECT_EQ("<migration-dump></migration-dump>\n", dump());
    EXPECT_EQ((std::vector<std::string>{"--can-convert", "--convert", "--can-convert", "--convert", "--can-convert"}),
              toolModes());
    const std::string local = sandbox.dumpsDir() + "/" + kDump;
    EXPECT_EQ((std::vector<std::string>{"--convert", "-source", local}), standins.calls("legacy10-lift")[1]);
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
    EXPECT_TRUE(toolModes().empty());
}

TEST_F(LocalConversionTest, ToolThatNeverFinishesIsStopped)
{
    dumpWithSteps(1);
    standins.replace("bin/legacy10-lift", "true", 0);
    const std::string message =
        xrbtest::messageOf([&] { repository->ConvertLocalDumpToCurrentPanelVersion(kDump); });
    EXPECT_NE(std::string::npos, message.find("did not finish")) << message;
}

TEST_F(LocalConversionTest, FailedStepFailsTheConversion)
{
    dumpWithSteps(3);
    // Offers a step, then fails it.
    sandbox.write("usr/local/orx/bin/legacy10-lift",
                  "#!/bin/sh\n[ \"$1\" = --can-convert ] && { printf true; exit 0; }\nexit 4\n", 0755);
    const std::string message =
        xrbtest::messageOf([&] { repository->ConvertLocalDumpToCurrentPanelVersion(kDump); });
    EXPECT_NE(std::string::npos, message.find("failed at step 1")) << message;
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
    ASSERT_EQ("\x1f\x8b", readFile(archive).substr(0, 2));
    xrbtest::ScratchDir out;
    ASSERT_EQ(0, std::system(("tar -xzf '" + archive + "' -C '" + out.path() + "'").c_str()));
    EXPECT_EQ("png", readFile(out / "site/img/logo.png"));
    EXPECT_EQ("<html/>", readFile(out / "site/index.html"));
    // Nothing of the work stays in the temporary directory.
    EXPECT_TRUE(boost::filesystem::is_empty(sandbox.tmpDir()));
}

TEST(PackDirToRepoTest, LocalDirectoryIsPackedIntoVolumesOfThisRepository)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir source;
    source.write("site/index.html", std::string(5000, 'i'));
    source.write("site/img/logo.png", "png");
    std::unique_ptr<tRepository> repository(CreateLocalRepository(sandbox.dumpsDir()));
    PackSettings settings;
    settings.names = {"index.html", "img/logo.png"};
    settings.compression = 0;
    settings.splitSize = 4096;
    std::vector<std::string> names;
    repository->PackDirToRepo(source / "site", "/site.tar", settings, &names, nullptr, "", "");

    // tar's output fills 10240 bytes: three volumes.
    ASSERT_EQ((std::vector<std::string>{"site.tar", "site.tar1", "site.tar2"}), names);
    std::string bytes;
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
