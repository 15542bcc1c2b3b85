// Locations of the panel installation and of the current run.
//
// Product paths are read anew from the configuration on every call (nothing
// is cached); a missing value raises ParamError.  The session directory is
// one directory per run, made at start-up with its "archives" subdirectory.
#pragma once

#include "commons/exceptions.h"

#include <string>
#include <vector>

namespace orlax {

// Removes a directory tree; every failure propagates.
void removeDirectoryTree(const std::string& path);

// PRODUCT_ROOT_D, trimmed.
std::string getProductRoot();
std::string getProductRootDir();
// <root>/XRB and the files the utility reads there.
std::string getModuleDir();
std::string getModuleTmpDir();
std::string getQaStatusTestFile();
std::string getLog4cppConfigFile();
std::string getSchemaFile(); // <module>/orlax.xsd
std::string getAgentsDir();  // <module>/agents
// The panel's tools: <root>/admin/bin/<name>, <root>/admin/sbin/<name>.
std::string getAdminBinTool(const std::string& name);
std::string getAdminSbinTool(const std::string& name);
// <root>/admin/sbin/schemacheck by plain concatenation.
std::string getSchemacheckPath();
// DUMP_D: the local dumps directory, root of the default local repository.
std::string GetDumpDir();

// Further panel locations; the utility's own commands read none of them.
std::string getAdminConfDir();
std::string getTemplatesDir();
std::string getBackupPhpScript(const std::string& name);
std::string getApiCliPhpScript(const std::string& name);
std::vector<std::string> getPhpEngineCommand();
std::string getPanelLibDir();
std::string getInitScriptDir();
std::string getModuleRestoreSchemaFile(); // <module>/restore.xsd
std::string getApacheRestartLockFile();   // /var/lock/files/orlax_restart_apache.lock
// Read by index from the panel's configuration file.
std::string getVhostsDir();      // HTTPD_VHOSTS_D
// A domain's directories under HTTPD_VHOSTS_D, the name in its ASCII form:
// <vhosts>/<domain> and <vhosts>/system/<domain>.
std::string getDomainVhostDir(const std::string& domain);
std::string getDomainSystemDir(const std::string& domain);
std::string getMailmanVarDir();  // MAILMAN_VAR_D
std::string getMailmanArchiver(); // MAILMAN_ROOT_D/bin/arch
std::string getPgsqlBinDir();    // PGSQL_BIN_D
std::string getMysqlBinDir();    // MYSQL_BIN_D
std::string getMailnamesDir();   // ORLAX_MAILNAMES_D
std::string getLumaformPhpIni();
std::string getLumaformRestoreTool();

// "Unable to create session: %1%"
const char* UnableToCreateSession(bool name);

// The session directory of one run.  Construction makes the directory and
// its "archives" subdirectory when missing (owner uid 0, group "orxadm",
// mode 0750 under the umask) and raises UnableToCreateSession when either is
// not a directory afterwards.  Existing directories are used unchanged.
class SessionFiles {
public:
    explicit SessionFiles(const std::string& dir);

    // The directory exactly as given (relative stays relative).
    std::string getDir() const { return dir; }
    std::string getLogFile() const;        // <dir>/migration.log
    std::string getResultFile() const;     // <dir>/migration.result
    std::string getProfileLogFile() const; // <dir>/profile.log
    std::string getRestoreFile() const;    // <dir>/restore.xml
    std::string getDumpFile() const;       // <dir>/dump.xml
    std::string getStatusFile() const;     // <dir>/migration.status
    std::string getDumpingStatusFile() const; // <dir>/dumping-status.xml

private:
    std::string dir;
};

// The process-wide session: null before createSession and after destroySession.
SessionFiles* getSession();
// Makes the session for dir (the value of --session-path); on failure nothing is set.
void createSession(const std::string& dir);
void destroySession();

} // namespace orlax
