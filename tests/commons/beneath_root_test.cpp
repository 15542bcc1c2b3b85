/*
 * Runs file operations confined to a root directory against a real scratch tree on disk. The
 * fixture puts a root next to an outside directory with links between them, records the outside
 * files before each test body and compares them afterwards, so every test also checks that nothing
 * outside changed. Failing operations go through errorOf, which hands back the raised error for
 * checks of its kind or errno code. Results are mostly read back through plain file system calls,
 * independently of the object under test. Both link modes are covered, and so is the variant that
 * keeps directories open between calls.
 */
#include "commons/beneath_root.h"

#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

// scratch/
//   outside/canary, outside/sub/deep          (must never change)
//   root/a/b/file, root/a/empty/
//   root/a/to-outside -> ../../outside        (a directory link)
//   root/a/b/to-canary -> ../../../outside/canary
//   root/in-root -> a                          (a link that stays inside)
class BeneathRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch.write("outside/canary", "canary");
        scratch.write("outside/sub/deep", "deep");
        scratch.write("root/a/b/file", "file");
        fs::create_directories(scratch / "root/a/empty");
        // A relative link target counts from the directory that holds the link: from root/a,
        // ../../outside climbs to the scratch directory and then enters outside. The canary link
        // sits one level deeper and needs one more "..".
        fs::create_directory_symlink("../../outside", scratch / "root/a/to-outside");
        fs::create_symlink("../../../outside/canary", scratch / "root/a/b/to-canary");
        fs::create_directory_symlink("a", scratch / "root/in-root");
        // Must stay after the writes to outside above, or the comparison in TearDown would report
        // the fixture's own files as changes.
        before = xrbtest::regularFilesUnder(scratch / "outside");
    }

    // gtest runs this even when a fatal assertion ended the test body early, so a failed test
    // still reports damage done outside the root.
    void TearDown() override
    {
        EXPECT_EQ(before, xrbtest::regularFilesUnder(scratch / "outside"));
        EXPECT_TRUE(fs::is_directory(scratch / "outside/sub"));
    }

    // The error op raises; fails the test when it raises none.
    static BeneathRootError errorOf(const std::function<void()>& op)
    {
        // Only BeneathRootError is caught. Another exception type passes through and fails the
        // test under its own message.
        try {
            op();
        } catch (const BeneathRootError& e) {
            return e;
        }
        // ADD_FAILURE records the failure without leaving the function, so a placeholder error has
        // to be returned. It is built with 0, which matches none of the errno values the callers
        // compare with.
        ADD_FAILURE() << "no BeneathRootError";
        return BeneathRootError("none", "", 0);
    }

    xrbtest::ScratchDir scratch;
    std::map<std::string, std::string> before;
};

} // namespace

TEST_F(BeneathRootTest, EveryOperationRefusesALinkOnTheWay)
{
    const tBeneathRoot root(scratch / "root");
    struct stat st;
    // Paths with a link in the first, a middle and the last position.
    for (const std::string via : {"in-root/b", "a/to-outside/sub", "a/to-outside"}) {
        // The lambdas hold root, via and st by reference, so the table is rebuilt for each prefix
        // and used up within the same iteration. Several targets don't exist: a/to-outside/deep
        // would be outside/deep, which SetUp never makes. The link therefore has to be reported
        // ahead of a plain "no such file".
        const std::vector<std::pair<std::string, std::function<void()>>> ops = {
            {"open for read", [&] { root.open(via + "/deep", O_RDONLY); }},
            {"create", [&] { root.open(via + "/new", O_WRONLY | O_CREAT | O_TRUNC, 0644); }},
            {"create exclusive", [&] { root.open(via + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600); }},
            {"open dir", [&] { root.openDir(via); }},
            {"list", [&] { root.list(via); }},
            {"mkdir", [&] { root.makeDir(via + "/new", 0755); }},
            {"mkdir -p", [&] { root.makeDirs(via + "/x/y", 0755); }},
            {"remove", [&] { root.remove(via + "/deep"); }},
            {"remove tree", [&] { root.removeTree(via + "/deep"); }},
            {"rename into", [&] { root.rename("a/b/file", via + "/file"); }},
            {"rename out of", [&] { root.rename(via + "/deep", "a/stolen"); }},
            {"rename into, no replace", [&] { root.rename("a/b/file", via + "/file", false); }},
            {"remove empty dir", [&] { root.removeDir(via + "/sub"); }},
            {"stat", [&] { root.stat(via + "/deep", st, true); }},
        };
        for (const auto& op : ops) {
            const BeneathRootError e = errorOf(op.second);
            EXPECT_TRUE(e.isLink()) << op.first << " via " << via << ": " << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find("symbolic link")) << e.what();
            // Position 0 means that the reported path starts with the full root path, not with the
            // relative path passed in.
            EXPECT_EQ(0u, e.path().find(scratch / "root/")) << e.path();
        }
    }
    // The file was the source of two renames in each round; its content shows that none of them
    // moved or truncated it.
    EXPECT_EQ("file", xrbtest::readFile(scratch / "root/a/b/file"));

    // A link as the last component is neither opened nor made a directory.
    EXPECT_TRUE(errorOf([&] { root.open("a/b/to-canary", O_WRONLY | O_TRUNC); }).isLink());
    // The link leads to an existing directory, yet the answer is a link error and not the "already
    // there" result of false that the following mode gives.
    EXPECT_TRUE(errorOf([&] { root.makeDir("a/to-outside", 0755); }).isLink());
    EXPECT_TRUE(errorOf([&] { root.makeDirs("a/to-outside", 0755); }).isLink());
}

TEST_F(BeneathRootTest, ClimbingAndAbsolutePathsAreRefused)
{
    for (const BeneathLinks links : {BeneathLinks::Refuse, BeneathLinks::Follow}) {
        const tBeneathRoot root(scratch / "root", links);
        // The third path would end at root/a, still inside the root. It is refused as well, so the
        // presence of ".." decides and not where the path ends up. Link mode makes no difference
        // here.
        for (const std::string path : {"../outside/canary", "a/../../outside/canary", "a/b/..", "/etc/passwd"}) {
            const BeneathRootError e = errorOf([&] { root.open(path, O_RDONLY); });
            EXPECT_EQ(EINVAL, e.code()) << path;
            EXPECT_EQ(EINVAL, errorOf([&] { root.removeTree(path); }).code()) << path;
        }
    }
}

// The administrator's tree (a directory moved to another disk and linked
// back): links already there are followed for reading and writing, a
// removal takes a link itself, and nothing is made through a dangling link.
TEST_F(BeneathRootTest, FollowingLinksWorksBehindThemAndRemovesOnlyThem)
{
    scratch.write("disk2/objects/x/file", "behind");
    fs::create_directory_symlink("../disk2/objects", scratch / "root/moved");
    // The target outside/made is never created, so whatever appears under that name came from an
    // operation that wrote through the link.
    fs::create_symlink("../../../outside/made", scratch / "root/a/b/dangling");
    const tBeneathRoot root(scratch / "root", BeneathLinks::Follow);

    {
        // The inner block closes both descriptors before the new file is read back by path.
        UniqueFd in = root.open("moved/x/file", O_RDONLY);
        char text[6];
        ASSERT_EQ(6, ::read(in.get(), text, sizeof text));
        EXPECT_EQ("behind", std::string(text, 6));
        UniqueFd out = root.open("moved/x/new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(0, writeFully(out.get(), "new", 3));
    }
    EXPECT_EQ("new", xrbtest::readFile(scratch / "disk2/objects/x/new"));
    EXPECT_FALSE(root.makeDir("moved", 0755)); // a link to a directory is one
    root.makeDirs("moved/x/y", 0755);
    EXPECT_TRUE(fs::is_directory(scratch / "disk2/objects/x/y"));
    EXPECT_EQ(std::vector<std::string>{"x"}, root.list("moved"));
    struct stat st;
    // The false applies to the last component only; in-root lies in the middle of the path and is
    // still followed in this mode.
    ASSERT_TRUE(root.stat("in-root/b/file", st, false));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    root.rename("moved/x/new", "a/b/new");
    EXPECT_EQ("new", xrbtest::readFile(scratch / "root/a/b/new"));

    // The flags lead to different refusals: an exclusive create finds the link's name taken
    // (EEXIST), while a read may find no target (ENOENT) or be turned down for the link itself.
    // The test accepts each of these and leaves the proof that nothing was made to the check on
    // outside/made below.
    for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_EXCL, O_RDONLY}) {
        const BeneathRootError e = errorOf([&] { root.open("a/b/dangling", flags, 0644); });
        EXPECT_TRUE(e.isLink() || e.code() == EEXIST || e.code() == ENOENT) << flags << ": " << e.what();
    }
    EXPECT_TRUE(errorOf([&] { root.makeDir("a/b/dangling", 0755); }).isLink());
    EXPECT_FALSE(fs::exists(scratch / "outside/made"));

    // Here moved is in the middle of the path and is followed, so y disappears from disk2. As the
    // last component, further down, moved is itself what gets removed, so this call has to come
    // first.
    EXPECT_TRUE(root.removeTree("moved/x/y"));
    EXPECT_FALSE(fs::exists(scratch / "disk2/objects/x/y"));
    EXPECT_TRUE(root.remove("a/b/dangling"));
    EXPECT_TRUE(root.removeTree("moved"));
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
    // dangling link from a removed one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "root/moved")));
    EXPECT_TRUE(root.removeTree("a")); // a/to-outside goes, outside stays
    EXPECT_EQ("behind", xrbtest::readFile(scratch / "disk2/objects/x/file"));
}

TEST_F(BeneathRootTest, SoundPathsWorkAsTheirSystemCalls)
{
    // The trailing slash must not show up doubled in the paths built from the root, which the
    // fullPath check pins down.
    const tBeneathRoot root(scratch / "root/");
    EXPECT_EQ(scratch / "root/a/b", root.fullPath("a/b"));

    {
        // Single dots and empty components are accepted, unlike "..": this names the same file as
        // a/b/new.
        UniqueFd fd = root.open("a/./b//new", O_WRONLY | O_CREAT | O_EXCL, 0640);
        ASSERT_EQ(0, writeFully(fd.get(), "new", 3));
        struct stat st;
        ASSERT_EQ(0, fstat(fd.get(), &st));
        // The process umask applies to the requested mode. The common 022 clears only write bits
        // of group and others, which 0640 doesn't have, so the mode arrives whole.
        EXPECT_EQ(0640u, st.st_mode & 0777 & ~0u);
    }
    EXPECT_EQ("new", xrbtest::readFile(scratch / "root/a/b/new"));
    EXPECT_EQ(EEXIST, errorOf([&] { root.open("a/b/new", O_WRONLY | O_CREAT | O_EXCL, 0600); }).code());

    EXPECT_TRUE(root.makeDir("a/c", 0755));
    EXPECT_FALSE(root.makeDir("a/c", 0755)); // a directory there already
    // makeDir creates one level and needs the parent to exist; makeDirs below creates x, y and z
    // in one call.
    EXPECT_EQ(ENOENT, errorOf([&] { root.makeDir("x/y", 0755); }).code());
    root.makeDirs("x/y/z", 0755);
    EXPECT_TRUE(fs::is_directory(scratch / "root/x/y/z"));

    root.rename("a/b/new", "x/y/moved");
    EXPECT_EQ("new", xrbtest::readFile(scratch / "root/x/y/moved"));

    // Directory order is unspecified, hence the sort before comparing. The link is listed under
    // its own name.
    std::vector<std::string> names = root.list("a");
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"b", "c", "empty", "to-outside"}), names);

    struct stat st;
    EXPECT_TRUE(root.stat("a/b/to-canary", st, false));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(root.stat("in-root", st, true)); // a link at the end is followed on request
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A missing directory on the way and a regular file used as a directory both count as "not
    // there" and give false, not an error.
    EXPECT_FALSE(root.stat("missing/deeper", st, true));
    EXPECT_FALSE(root.stat("a/b/file/inside", st, true));

    // An absent target gives false, while a directory that still has entries raises ENOTEMPTY.
    EXPECT_TRUE(root.remove("a/empty"));
    EXPECT_FALSE(root.remove("a/empty"));
    EXPECT_EQ(ENOTEMPTY, errorOf([&] { root.remove("a/b"); }).code());
}

// A link is removed itself, never what it leads to; a tree with links
// inside loses the links and keeps their targets.
TEST_F(BeneathRootTest, RemovalTakesLinksNotTheirTargets)
{
    const tBeneathRoot root(scratch / "root");
    EXPECT_TRUE(root.remove("a/b/to-canary"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "root/a/b/to-canary")));
    EXPECT_TRUE(root.removeTree("in-root"));
    EXPECT_TRUE(fs::is_directory(scratch / "root/a/b"));

    // Put back so that the tree removal meets links at two depths: this one in a/b and to-outside
    // directly in a.
    fs::create_symlink("../../../outside/canary", scratch / "root/a/b/to-canary");
    EXPECT_TRUE(root.removeTree("a"));
    EXPECT_FALSE(fs::exists(scratch / "root/a"));
    EXPECT_FALSE(root.removeTree("a"));
    EXPECT_TRUE(fs::is_directory(scratch / "root"));
}

// A rename that must not replace keeps what lies at the target, a link
// included; an empty directory goes, anything else at its place stays.
TEST_F(BeneathRootTest, NoReplaceRenameAndEmptyDirectoryRemoval)
{
    const tBeneathRoot root(scratch / "root");
    scratch.write("root/a/b/other", "other");
    EXPECT_EQ(EEXIST, errorOf([&] { root.rename("a/b/file", "a/b/other", false); }).code());
    // The link itself occupies the name, so the rename fails without regard to where the link
    // leads.
    EXPECT_EQ(EEXIST, errorOf([&] { root.rename("a/b/file", "a/b/to-canary", false); }).code());
    EXPECT_EQ("other", xrbtest::readFile(scratch / "root/a/b/other"));
    root.rename("a/b/file", "a/b/moved", false);
    EXPECT_EQ("file", xrbtest::readFile(scratch / "root/a/b/moved"));

    EXPECT_TRUE(root.removeDir("a/empty"));
    EXPECT_FALSE(root.removeDir("a/empty"));
    EXPECT_EQ(ENOTEMPTY, errorOf([&] { root.removeDir("a/b"); }).code());
    EXPECT_TRUE(errorOf([&] { root.removeDir("a/to-outside"); }).isLink());
    EXPECT_TRUE(fs::is_directory(scratch / "root/a/b"));
}

// The root's own path is the administrator's: a link there is followed.
TEST_F(BeneathRootTest, TheRootItselfMayBeALink)
{
    fs::create_directory_symlink(scratch / "root", scratch / "linked-root");
    const tBeneathRoot root(scratch / "linked-root");
    UniqueFd fd = root.open("a/b/file", O_RDONLY);
    EXPECT_GE(fd.get(), 0);
    // The constructor itself raises the error, so a missing root shows up before any operation is
    // called.
    EXPECT_EQ(ENOENT, errorOf([] { tBeneathRoot(std::string("/nonexistent-root-dir")); }).code());
}

// Directories opened once: the same refusals as the root's walk, and a
// directory missing at first is found once it is made.
TEST_F(BeneathRootTest, DirectoriesOpenedOnceRefuseLinksAsTheWalkDoes)
{
    const tBeneathRoot root(scratch / "root");
    tBeneathDirs dirs(root);
    struct stat st;
    for (const std::string via : {"in-root/b", "a/to-outside/sub", "a/to-outside"}) {
        EXPECT_TRUE(errorOf([&] { dirs.stat(via + "/deep", st); }).isLink()) << via;
        EXPECT_TRUE(errorOf([&] { dirs.rename("a/b/file", via + "/file", false); }).isLink()) << via;
        EXPECT_TRUE(errorOf([&] { dirs.rename(via + "/deep", "a/stolen", false); }).isLink()) << via;
    }
    EXPECT_TRUE(errorOf([&] { dirs.stat("../outside/canary", st); }).code() == EINVAL);

    // A link at the end is what is looked at, not where it leads.
    ASSERT_TRUE(dirs.stat("a/b/to-canary", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_TRUE(dirs.stat("a/b/file", st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Looks up a/new while it doesn't exist. The rename after makeDir succeeds only if this miss
    // isn't remembered by dirs.
    EXPECT_FALSE(dirs.stat("a/new/file", st));
    EXPECT_FALSE(dirs.stat("a/b/file/below", st));

    EXPECT_EQ(EEXIST, errorOf([&] { dirs.rename("a/b/file", "a/b/to-canary", false); }).code());
    EXPECT_TRUE(errorOf([&] { dirs.rename("a/b/file", "a/new/file", false); }).isMissing());
    root.makeDir("a/new", 0755);
    dirs.rename("a/b/file", "a/new/file", false);
    EXPECT_EQ("file", xrbtest::readFile(scratch / "root/a/new/file"));
    // A target without a directory part lands directly in the root.
    dirs.rename("a/new/file", "top", false);
    EXPECT_EQ("file", xrbtest::readFile(scratch / "root/top"));
}
