// Storage access self-test on a local directory and on real FTP servers,
// including one that may not create directories and one that alters what is
// uploaded.
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ended_child.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <set>

using namespace orlax;
namespace fs = boost::filesystem;
using xrbtest::StorageKind;

namespace {

// Lists only the direct children of dir, by bare name. As a set it has no order, so two snapshots
// can be compared whatever order the directory iterator gives. A change inside a subdirectory does
// not show here; tests that care about contents read the files as well.
std::set<std::string> RootNames(const std::string& dir)
{
    std::set<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.insert(it->path().filename().string());
    return names;
}

// Whole log lines in the order they must appear. They are compared as a vector, so a missing,
// repeated or swapped stage fails the test.
const std::vector<std::string> kStages = {
    "Test stage: Check directory access",   "Test stage: Check directory creation",
    "Test stage: Check file creation",      "Test stage: Check file downloading",
    "Test stage: Check file deletion",      "Test stage: Check directory deletion"};

// The message of the RepositoryException CheckAccess raised ("" when none).
std::string CheckAccessError(tRepository& repository)
{
    // Only RepositoryException is turned into text; an exception of another type passes through
    // and fails the calling test.
    try {
        repository.CheckAccess();
    } catch (const RepositoryException& e) {
        EXPECT_EQ(0, e.code);
        return e.what();
    }
    return std::string();
}

// The user goes into the URL and the password is handed over separately. The port is read from the
// running server, so the server must outlive the repository returned here.
std::unique_ptr<tRepository> OpenFtp(const xrbtest::FtpServer& server)
{
    return std::unique_ptr<tRepository>(CreateRepository("ftp://tester@127.0.0.1:" + std::to_string(server.port()) + "/",
                                                         "secret", true));
}

} // namespace

class SelfTest : public ::testing::TestWithParam<StorageKind> {
protected:
    xrbtest::Sandbox sandbox;
};
INSTANTIATE_TEST_SUITE_P(Storage, SelfTest, xrbtest::allStorages(), xrbtest::storageName);

TEST_P(SelfTest, AllStagesPassAndTheRootIsUnchanged)
{
    xrbtest::TestStorage storage(GetParam());
    // Takes check0 as a directory and check1 as a plain file, so both kinds of occupied name are
    // present before the root is recorded.
    storage.write("check0/keep", "mine");
    storage.write("check1", "mine too");
    storage.write("dumps/x_info_1201011230.xml", "<x/>");
    const std::set<std::string> before = RootNames(storage.dir());

    xrbtest::CapturedLog log;
    storage.repo().CheckAccess();

    EXPECT_EQ(before, RootNames(storage.dir()));
    EXPECT_EQ("mine", storage.read("check0/keep"));
    std::vector<std::string> stages;
    // rfind with position 0 matches only at the start of the line, so it is a prefix test; other
    // log lines are skipped.
    for (const std::string& line : log.lines)
        if (line.rfind("Test stage: ", 0) == 0)
            stages.push_back(line);
    EXPECT_EQ(kStages, stages);
}

TEST(SelfTestFtp, TestDirectoryIsTheFirstFreeCheckName)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    fs::create_directories(server.root() + "/check0");
    fs::create_directories(server.root() + "/check1");
    OpenFtp(server)->CheckAccess();
    bool made = false;
    for (const std::string& command : server.commands()) {
        // With check0 and check1 taken, the search has to stop at check2, so no command may even
        // mention check3.
        EXPECT_EQ(std::string::npos, command.find("check3")) << command;
        // The path may be sent with or without a leading or trailing slash; one match among all
        // the commands is enough.
        made = made || command == "MKD /check2" || command == "MKD check2" || command == "MKD /check2/" ||
               command == "MKD check2/";
    }
    EXPECT_TRUE(made);
    EXPECT_FALSE(fs::exists(server.root() + "/check2"));
}

TEST(SelfTestFtp, NoRightToCreateDirectoriesFailsAtDirectoryCreation)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServerOptions options;
    options.permissions = "elradfwMT"; // no 'm'
    xrbtest::FtpServer server(options);
    const std::set<std::string> before = RootNames(server.root());

    xrbtest::CapturedLog log;
    const std::string error = CheckAccessError(*OpenFtp(server));
    const std::string expected =
        "Repository error: Check that you have permissions to create/delete folders in the repository. ";
    // Only the fixed beginning is compared, because the transport's text after it may vary. substr
    // cuts to what is there, so an empty error gives a plain mismatch and not an exception.
    EXPECT_EQ(expected, error.substr(0, expected.size())) << error;
    EXPECT_GT(error.size(), expected.size()) << "the transport's own message follows";
    // The file stage must not be logged: the check stops at the stage that failed.
    EXPECT_FALSE(log.has("Test stage: Check file creation"));
    EXPECT_EQ(before, RootNames(server.root()));
}

TEST(SelfTestFtp, AlteredContentFailsAtDownloadAndLeavesNothing)
{
    xrbtest::Sandbox sandbox;
    xrbtest::FtpServerOptions options;
    options.corruptUploads = true;
    xrbtest::FtpServer server(options);
    const std::set<std::string> before = RootNames(server.root());

    xrbtest::CapturedLog log;
    EXPECT_EQ("Repository error: retrieved file content doesn't match sent one", CheckAccessError(*OpenFtp(server)));
    EXPECT_TRUE(log.has("Test stage: Check file downloading"));
    // The deletion stage is never announced, yet the root must come out unchanged, so cleaning up
    // after a failure cannot depend on reaching that stage.
    EXPECT_FALSE(log.has("Test stage: Check file deletion"));
    EXPECT_EQ(before, RootNames(server.root()));
}

TEST(SelfTestLocal, AllTestNamesTakenIsAnError)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    // Fills check0 to check999 with empty plain files, which count as taken just as directories
    // do.
    for (int n = 0; n < 1000; ++n)
        dir.write("check" + std::to_string(n), "");
    std::unique_ptr<tRepository> repository(CreateLocalRepository(dir.path()));
    EXPECT_EQ("Repository error: can't find temporary directory name", CheckAccessError(*repository));
    // The count shows that the failed search neither added an entry nor removed one to make room.
    EXPECT_EQ(1000u, RootNames(dir.path()).size());
}

// A check0 the root's listing does not show as a directory is someone
// else's: a link (listed as a link, or as what it leads to) and a real
// directory whose line the listing cannot read.  The test makes a directory
// of its own, removes only that, and everything reached through check0
// stays.
TEST(SelfTestFtp, ACheckNameTheListingMissesIsLeftAlone)
{
    xrbtest::Sandbox sandbox;
    struct Case {
        const char* name;
        bool link;
        bool linksAsDirs;
        bool unreadable;
    } cases[] = {
        {"link listed as a link", true, false, false},
        {"link listed as a directory", true, true, false},
        {"directory with an unreadable line", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xrbtest::FtpServerOptions options;
        options.linksAsDirs = c.linksAsDirs;
        if (c.unreadable)
            options.unreadableLine = "check0";
        xrbtest::FtpServer server(options);
        fs::create_directories(server.root() + "/dumps");
        fs::create_directories(server.root() + "/target");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the check runs. The name test is also the one the stopped-run test below puts
        // into check directories, so a deletion by that name through check0 would be noticed.
        std::ofstream(server.root() + "/target/test") << "theirs";
        std::ofstream(server.root() + "/target/other") << "theirs too";
        // The link text is relative and resolves against the server root. Without a link, target
        // itself is renamed to check0 and its files move along.
        if (c.link)
            fs::create_directory_symlink("target", server.root() + "/check0");
        else
            fs::rename(server.root() + "/target", server.root() + "/check0");
        // The place where the files really lie: behind the link, or in the renamed directory.
        const std::string held = server.root() + (c.link ? "/target" : "/check0");

        OpenFtp(server)->CheckAccess();
        EXPECT_EQ("theirs", xrbtest::readFile(held + "/test"));
        EXPECT_EQ("theirs too", xrbtest::readFile(held + "/other"));
        // exists follows links, so this also fails if the link stayed but its target was removed.
        EXPECT_TRUE(fs::exists(server.root() + "/check0"));
        EXPECT_FALSE(fs::exists(server.root() + "/check1"));
    }
}

// What self-tests that were stopped left goes when its marker names only
// gone processes of this host; a probe a running process or another host
// claims stays and its name is not taken, and a check directory no marker
// claims is not touched.
TEST_P(SelfTest, ProbesOfStoppedRunsGoOthersStay)
{
    xrbtest::TestStorage storage(GetParam());
    const std::string gone = xrbtest::goneProcessMark();
    // The marker names below are built from this mark, and substr(8) would throw on an empty one.
    ASSERT_FALSE(gone.empty());
    const std::string own = OwnProcessMark();
    // Differs from the gone mark only in its first eight characters. The choice of filler
    // guarantees a difference: a mark starting with 00000000 gets 11111111, any other gets
    // 00000000.
    const std::string otherHost = (gone.compare(0, 8, "00000000") == 0 ? "11111111" : "00000000") + gone.substr(8);
    storage.write("check0/test", "test");
    storage.write(".check0.checking." + gone, "test");
    storage.write(".check1.checking." + gone, "test"); // stopped before its directory
    storage.write("check2/test", "test");
    storage.write(".check2.checking." + own, "test");
    storage.write("check3/test", "test");
    storage.write(".check3.checking." + otherHost, "test");
    storage.write("check4/test", "test"); // whose, nothing tells
    // Two markers claim check5, one gone and one running. The running claim keeps the directory
    // and both markers, the gone one included.
    storage.write("check5/test", "test"); // a running run's too
    storage.write(".check5.checking." + gone, "test");
    storage.write(".check5.checking." + own, "test");
    // Absent from this set are check0 with its marker and the lone marker of check1. Since the
    // comparison is exact, whatever the new run creates in the root must be gone too.
    const std::set<std::string> kept = {"check2",
                                        ".check2.checking." + own,
                                        "check3",
                                        ".check3.checking." + otherHost,
                                        "check4",
                                        "check5",
                                        ".check5.checking." + gone,
                                        ".check5.checking." + own};

    storage.repo().CheckAccess();
    EXPECT_EQ(kept, RootNames(storage.dir()));
    // The root's names alone would not reveal a directory that was kept but emptied, so the probe
    // files are read as well.
    for (const char* probe : {"check2/test", "check3/test", "check4/test", "check5/test"})
        EXPECT_EQ("test", storage.read(probe)) << probe;
}
