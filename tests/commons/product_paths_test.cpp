/*
 * Checks the paths built from the configured product root and the life of the migration session
 * directory. The path tests set values in memory and compare strings; one test reads them from a
 * sandbox's configuration instead. The session is a single object for the process, reached through
 * getSession(), so the fixture destroys it after each test. Session tests look at the directories
 * on disk as well as the object, since the directories must outlive it.
 */
#include "commons/product_paths.h"

#include "commons/params.h"
#include "commons/syslib/orx_conf.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;

namespace {

// Product root taken from an in-memory configuration.
class ProductPathsTest : public ::testing::Test {
protected:
    TestParamStrategy params;
    // Declared after params because it refers to it: members are built in order and destroyed in
    // reverse, so the source is deselected while params still exists.
    ScopedParamSource scope{params};
};

TEST_F(ProductPathsTest, PathsUnderTheDefaultRoot)
{
    params.setParam("PRODUCT_ROOT_D", "/usr/local/orx");
    EXPECT_EQ("/usr/local/orx", getProductRoot());
    EXPECT_EQ("/usr/local/orx", getProductRootDir());
    EXPECT_EQ("/usr/local/orx/XRB", getModuleDir());
    EXPECT_EQ("/usr/local/orx/XRB/tmp", getModuleTmpDir());
    EXPECT_EQ("/usr/local/orx/XRB/qa-status-test.cfg", getQaStatusTestFile());
    EXPECT_EQ("/usr/local/orx/XRB/log4cpp.properties", getLog4cppConfigFile());
    EXPECT_EQ("/usr/local/orx/XRB/orlax.xsd", getSchemaFile());
    EXPECT_EQ("/usr/local/orx/admin/bin/objprobe", getAdminBinTool("objprobe"));
    EXPECT_EQ("/usr/local/orx/admin/bin/faultcourier", getAdminBinTool("faultcourier"));
    EXPECT_EQ("/usr/local/orx/admin/sbin/dumpseal", getAdminSbinTool("dumpseal"));
    EXPECT_EQ("/usr/local/orx/admin/sbin/dumpcloak", getAdminSbinTool("dumpcloak"));
    EXPECT_EQ("/usr/local/orx/admin/sbin/schemacheck", getSchemacheckPath());
}

TEST_F(ProductPathsTest, RootWithTrailingSlashAndRereadOnEveryCall)
{
    // Joined paths absorb the trailing slash of the root, so "/opt/orx/" still gives
    // "/opt/orx/XRB".
    params.setParam("PRODUCT_ROOT_D", "/opt/orx/");
    EXPECT_EQ("/opt/orx/XRB", getModuleDir());
    EXPECT_EQ("/opt/orx/admin/bin/objprobe", getAdminBinTool("objprobe"));
    EXPECT_EQ("/opt/orx/admin/sbin/dumpseal", getAdminSbinTool("dumpseal"));
    // The schema tool's path is a plain concatenation.
    EXPECT_EQ("/opt/orx//admin/sbin/schemacheck", getSchemacheckPath());

    params.setParam("PRODUCT_ROOT_D", "/srv/other");
    // The new root shows at once, so the path is worked out again on each call.
    EXPECT_EQ("/srv/other/XRB", getModuleDir());
}

TEST_F(ProductPathsTest, MissingValuesRaiseParamError)
{
    params.removeParam("PRODUCT_ROOT_D");
    params.removeParam("DUMP_D");
    // The missing root surfaces as ParamError through the functions built on it, not as a path
    // starting with an empty root.
    EXPECT_THROW(getModuleDir(), Exc<&ParamError>);
    EXPECT_THROW(getAdminBinTool("objprobe"), Exc<&ParamError>);
    EXPECT_THROW(GetDumpDir(), Exc<&ParamError>);
}

TEST(ProductPathsConfig, ReadFromThePanelConfiguration)
{
    xrbtest::Sandbox sandbox;
    // Needed once the sandbox is in place, so that its configuration is the one read.
    orxConfReset();
    EXPECT_EQ(sandbox.productRoot(), getProductRoot());
    EXPECT_EQ(sandbox.dumpsDir(), GetDumpDir());
    EXPECT_EQ(0, access(getLog4cppConfigFile().c_str(), R_OK));
    EXPECT_EQ("/var/www/vhosts", getVhostsDir()); // not set there: the built-in default
    // A domain's directories take the name in its ASCII form.
    EXPECT_EQ("/var/www/vhosts/xn--e1afmkfd.xn--p1ai", getDomainVhostDir("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"));
    EXPECT_EQ("/var/www/vhosts/system/example.com", getDomainSystemDir("example.com"));
    // The lock file lies under the sandbox root, while the virtual host paths above carry no such
    // prefix.
    EXPECT_EQ(sandbox.root() + "/var/lock/files/orlax_restart_apache.lock", getApacheRestartLockFile());
    orxConfReset();
}

// Gives 0 where the group does not exist, and expectSessionDir then expects group 0.
gid_t orxadmGid()
{
    struct group* g = getgrnam("orxadm");
    return g ? g->gr_gid : 0;
}

mode_t currentUmask()
{
    // The mask can only be read by setting it, so it is 0 for a moment and then put back. A file
    // made by another thread in between would get its full mode.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The checks that hold for a directory made by createSession: root as owner, orxadm as group, mode
// 0750 cut by the umask. Under 022 that stays 0750, under 077 it is 0700. A failed stat ends only
// this helper, not the calling test.
void expectSessionDir(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(0u, st.st_uid) << path;
    EXPECT_EQ(orxadmGid(), st.st_gid) << path;
    EXPECT_EQ(0750 & ~currentUmask(), st.st_mode & 07777) << path;
}

class SessionFilesTest : public ::testing::Test {
protected:
    // Also runs after tests that already destroyed the session or never had one, so destroySession
    // must accept that.
    void TearDown() override { destroySession(); }
    xrbtest::ScratchDir scratch;
};

TEST_F(SessionFilesTest, CreatesMissingParentsWithOwnerAndMode)
{
    ASSERT_EQ(nullptr, getSession());
    // 0711 differs from the 0750 of new session directories, so a change to the existing parent
    // would show.
    chmod(scratch.path().c_str(), 0711);
    std::string dir = scratch / "a/b/c";
    createSession(dir);
    ASSERT_NE(nullptr, getSession());
    EXPECT_EQ(dir, getSession()->getDir());
    EXPECT_EQ(dir + "/migration.log", getSession()->getLogFile());
    EXPECT_EQ(dir + "/migration.result", getSession()->getResultFile());
    expectSessionDir(scratch / "a");
    expectSessionDir(scratch / "a/b");
    expectSessionDir(dir);
    expectSessionDir(dir + "/archives");

    // The existing parent keeps what it had.
    struct stat st;
    ASSERT_EQ(0, stat(scratch.path().c_str(), &st));
    EXPECT_EQ(0711u, st.st_mode & 07777);

    destroySession();
    EXPECT_EQ(nullptr, getSession());
    // The directory outlives the session object.
    EXPECT_EQ(0, access((dir + "/archives").c_str(), F_OK));
}

TEST_F(SessionFilesTest, ExistingDirectoryIsUsedUnchanged)
{
    std::string dir = scratch / "s";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    createSession(dir + "/");
    EXPECT_EQ(dir + "/migration.log", getSession()->getLogFile());
    // getDir() returns the path as given, slash included, while the file paths are joined without
    // doubling it.
    EXPECT_EQ(dir + "/", getSession()->getDir());
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The directory keeps its mode, but the missing archives directory is still made inside it.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    expectSessionDir(dir + "/archives");
}

TEST_F(SessionFilesTest, DefaultIsTheWorkingDirectory)
{
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(scratch.path().c_str()));
    createSession(".");
    // The session paths are relative, so everything that depends on the working directory is
    // gathered before changing back, and checked after.
    std::string log = getSession()->getLogFile();
    bool archives = access("archives", F_OK) == 0;
    ASSERT_EQ(0, chdir(previous));

    EXPECT_EQ("./migration.log", log);
    EXPECT_TRUE(archives);
    expectSessionDir(scratch / "archives");
}

// A case where a regular file stands in the place of a directory that the session needs.
struct SessionFailure {
    const char* file;    // a regular file made first, relative to the scratch dir
    const char* session; // the session path, relative to the scratch dir
    const char* message;
};

TEST_F(SessionFilesTest, NonDirectoriesAreRefused)
{
    // The file is in turn the session directory itself, its parent, and the archives directory
    // inside a valid session directory. Only the last gets past the first step, hence its
    // different message.
    const SessionFailure cases[] = {
        {"plain", "plain", "Unable to create session: Unable to create session directory"},
        {"plain", "plain/below", "Unable to create session: Unable to create session directory"},
        {"s2/archives", "s2", "Unable to create session: Unable to create session archives directory"},
    };
    for (const SessionFailure& c : cases) {
        scratch.write(c.file, "x");
        try {
            createSession(scratch / c.session);
            ADD_FAILURE() << c.session << ": no error";
        } catch (const Exc<&UnableToCreateSession>& e) {
            EXPECT_EQ(c.message, std::string(e.what())) << c.session;
        }
        // A failed creation leaves no session behind, even when the session directory itself was
        // usable.
        EXPECT_EQ(nullptr, getSession()) << c.session;
    }
}

} // namespace
