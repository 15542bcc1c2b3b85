/*
 * Builds the file and directory names of the product and holds the process's current session. The
 * path functions work out their result at each call from GetParam, orxConfGetByIndex or fixed
 * platform paths and cache nothing here, so a switched parameter source shows in the next call.
 * They do not check that a path exists. Session directories are the exception: createSession
 * constructs a SessionFiles, which makes its directories on disk, and getSession hands out that
 * object until it is replaced or destroyed.
 */
#include "commons/product_paths.h"

#include "commons/fs_utils.h"
#include "commons/params.h"
#include "commons/string_utils.h"
#include "commons/syslib/accounts.h"
#include "commons/syslib/orx_conf.h"
#include "commons/syslib/path_text.h"
#include "commons/syslib/platform_paths.h"

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace orlax {

const char* UnableToCreateSession(bool name)
{
    // The throws below put a whole sentence into %1%, so the text reads "Unable to create session:
    // Unable to create session directory".
    return name ? "UnableToCreateSession" : "Unable to create session: %1%";
}

void removeDirectoryTree(const std::string& path) { RemoveTreeNoFollow(path); }

std::string getProductRoot() { return GetParam("PRODUCT_ROOT_D"); }
std::string getProductRootDir() { return getProductRoot(); }
std::string getModuleDir() { return combinePath(getProductRoot(), "XRB"); }
std::string getModuleTmpDir() { return combinePath(getModuleDir(), "tmp"); }
std::string getQaStatusTestFile() { return combinePath(getModuleDir(), "qa-status-test.cfg"); }
std::string getLog4cppConfigFile() { return combinePath(getModuleDir(), "log4cpp.properties"); }
std::string getSchemaFile() { return combinePath(getModuleDir(), "orlax.xsd"); }
std::string getAgentsDir() { return combinePath(getModuleDir(), "agents"); }

std::string getAdminBinTool(const std::string& name)
{
    // The name is appended without a separator of its own, so this relies on combinePath keeping
    // the slash that ends the literal.
    return combinePath(getProductRoot(), "/admin/bin/") + name;
}

std::string getAdminSbinTool(const std::string& name)
{
    return combinePath(getProductRoot(), "admin/sbin/" + name);
}

std::string getSchemacheckPath() { return getProductRoot() + "/admin/sbin/schemacheck"; }

std::string GetDumpDir() { return GetParam("DUMP_D"); }

std::string getAdminConfDir() { return combinePath(getProductRoot(), "admin/conf"); }
// Ends in a slash, unlike getAdminConfDir, so a file name can be appended directly.
std::string getTemplatesDir() { return getProductRoot() + "/admin/conf/templates/custom/"; }

std::string getBackupPhpScript(const std::string& name)
{
    return combinePath(getProductRoot(), "admin/plib/backup/" + name + ".php");
}

std::string getApiCliPhpScript(const std::string& name)
{
    return combinePath(getProductRoot(), "admin/plib/api-cli/" + name + ".php");
}

std::vector<std::string> getPhpEngineCommand()
{
    return {combinePath(getProductRoot(), "bin/hv-engine-orlaxrun")};
}

std::string getPanelLibDir() { return platformPath("/usr/lib64/orlax-9.0"); }
std::string getInitScriptDir() { return platformPath("/etc/init.d"); }
std::string getModuleRestoreSchemaFile() { return combinePath(getModuleDir(), "restore.xsd"); }
std::string getApacheRestartLockFile() { return combinePath(platformPath(platform::kLockFilesDir), "orlax_restart_apache.lock"); }

std::string getVhostsDir() { return orxConfGetByIndex(ORX_CONF_HTTPD_VHOSTS_D); }
std::string getDomainVhostDir(const std::string& domain)
{
    // The directory is named by the ASCII form of the domain, so for an internationalised domain
    // it differs from the name passed in.
    return combinePath(getVhostsDir(), idn::toAscii(domain));
}

std::string getDomainSystemDir(const std::string& domain)
{
    return getVhostsDir() + "/system/" + idn::toAscii(domain);
}

std::string getMailmanVarDir() { return orxConfGetByIndex(ORX_CONF_MAILMAN_VAR_D); }
std::string getMailmanArchiver() { return std::string(orxConfGetByIndex(ORX_CONF_MAILMAN_ROOT_D)) + "/bin/arch"; }
std::string getPgsqlBinDir() { return orxConfGetByIndex(ORX_CONF_PGSQL_BIN_D); }
std::string getMysqlBinDir() { return orxConfGetByIndex(ORX_CONF_MYSQL_BIN_D); }
std::string getMailnamesDir() { return orxConfGetByIndex(ORX_CONF_ORLAX_MAILNAMES_D); }
std::string getLumaformPhpIni() { return platformPath("/usr/local/lumaform/etc/php.ini"); }
std::string getLumaformRestoreTool() { return platformPath("/usr/local/lumaform/utils/lmfrestore"); }

namespace {

// Owns the session and is null while there is none. Callers of getSession borrow the object: they
// must not delete it, nor use it after the next createSession or destroySession.
SessionFiles* g_session = nullptr;

const uid_t kSessionOwner = 0;
// Full access for the owner, read and search for the group, nothing for others.
const mode_t kSessionMode = 0750;

// Makes `path` (and its missing parents) when nothing is there; whether the
// result is a usable directory is for the caller to check.
void makeSessionDirIfMissing(const fs::path& path)
{
    // Whatever is already there is left alone: an existing directory keeps its owner and mode, and
    // a plain file is caught by the caller's is_directory test. Symbolic links are followed, so a
    // link to a directory passes as one.
    if (fs::exists(fs::status(path)))
        return;
    // Looked up at each creation: the panel may (re)create its group between runs.
    make_dir(path, kSessionOwner, get_group_gid("orxadm"), kSessionMode);
}

} // namespace

SessionFiles::SessionFiles(const std::string& dir) : dir(dir)
{
    makeSessionDirIfMissing(dir);
    if (!fs::is_directory(fs::status(dir)))
        throw XRB_EXC(UnableToCreateSession) % "Unable to create session directory";

    // Made only after the session directory is known to be usable, as it lies inside it. If this
    // step fails, the constructor throws and the session directory stays on disk.
    fs::path archives = fs::path(dir) / "archives";
    makeSessionDirIfMissing(archives);
    if (!fs::is_directory(fs::status(archives)))
        throw XRB_EXC(UnableToCreateSession) % "Unable to create session archives directory";
}

// These functions only name files inside the session directory; the constructor creates none of
// them.
std::string SessionFiles::getLogFile() const { return combinePath(dir, "migration.log"); }
std::string SessionFiles::getResultFile() const { return combinePath(dir, "migration.result"); }
std::string SessionFiles::getProfileLogFile() const { return combinePath(dir, "profile.log"); }
std::string SessionFiles::getRestoreFile() const { return combinePath(dir, "restore.xml"); }
std::string SessionFiles::getDumpFile() const { return combinePath(dir, "dump.xml"); }
std::string SessionFiles::getStatusFile() const { return combinePath(dir, "migration.status"); }
std::string SessionFiles::getDumpingStatusFile() const { return combinePath(dir, "dumping-status.xml"); }

SessionFiles* getSession() { return g_session; }

void createSession(const std::string& dir)
{
    // The new session is built before the old one is deleted, so when the constructor throws,
    // g_session still points to the old, intact session.
    SessionFiles* session = new SessionFiles(dir);
    delete g_session;
    g_session = session;
}

void destroySession()
{
    delete g_session;
    // Without this reset getSession would return a freed object and a second call would delete it
    // twice. With it, destroying when no session exists does nothing.
    g_session = nullptr;
}

} // namespace orlax
