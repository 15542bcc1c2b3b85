/*
 * Holds the fixed system paths and moves them under the directory in XRB_SYSROOT when that is set.
 * The constants carry no prefix themselves; callers get it through platformPath.
 */
#include "commons/syslib/platform_paths.h"

#include <cstdlib>

namespace orlax {

namespace platform {
const char* const kOrxConf = "/etc/orx/orx.conf";
const char* const kSecretKey = "/etc/orx/private/secret_key";
const char* const kPanelTar = "/usr/lib64/orlax-9.0/hv-tar";
const char* const kFeedbackDisabled = "/var/halvardyn/feedback-disabled";
const char* const kFeedbackEnabled = "/var/halvardyn/feedback-enabled";
const char* const kLockFilesDir = "/var/lock/files";
const char* const kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
const char* const kUseradd = "/usr/sbin/useradd";
const char* const kUsermod = "/usr/sbin/usermod";
const char* const kUserdel = "/usr/sbin/userdel";
const char* const kCrontab = "/usr/bin/crontab";
const char* const kFtpUsers = "/etc/ftpusers";
const char* const kLoginDefs = "/etc/login.defs";
const char* const kEtcGroup = "/etc/group";
const char* const kHomeRoot = "/home";
const char* const kTmpDir = "/tmp";
const char* const kProductRootDir = "/usr/local/orx";
const char* const kLibUtilityDir = "/usr/lib64/orlax-9.0";
const char* const kJailTool = "/usr/sbin/jail-user";
const char* const kJailShell = "/usr/sbin/jail-shell";
// The closing null ends the list, the form first_existing_path takes.
const char* const kGrepPaths[] = {"/bin/grep", "/usr/bin/grep", "/usr/local/bin/grep", nullptr};
} // namespace platform

std::string platformSysroot()
{
    const char* root = getenv("XRB_SYSROOT");
    if (!root || !*root)
        return std::string();
    std::string r(root);
    // "/srv/root//" becomes "/srv/root", so an absolute path can be appended directly; a lone "/"
    // is kept.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

std::string platformPath(const std::string& fixedPath)
{
    // No separator is added, so fixedPath has to begin with '/'.
    return platformSysroot() + fixedPath;
}

std::string platformCaBundle()
{
    std::string root = platformSysroot();
    // Without a sysroot the result is empty rather than the fixed bundle path, so callers must
    // handle an empty text.
    return root.empty() ? std::string() : root + platform::kCaBundle;
}

} // namespace orlax
