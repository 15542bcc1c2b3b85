// The panel's fixed paths, resolved in one place.
//
// Each keeps the panel's value.  When the environment variable XRB_SYSROOT is
// set and not empty, it is a directory prefixed to every one of them, the way
// a sysroot works: tests, benchmarks and the demo run the whole program
// against a throwaway tree that way.  Production never sets it.
#pragma once

#include <string>

namespace orlax {

// The sysroot prefix ("" when XRB_SYSROOT is unset or empty), read on every call.
std::string platformSysroot();

// `fixedPath` (absolute) under the sysroot.
std::string platformPath(const std::string& fixedPath);

namespace platform {
extern const char* const kOrxConf;           // "/etc/orx/orx.conf"
extern const char* const kSecretKey;         // "/etc/orx/private/secret_key"
extern const char* const kPanelTar;          // "/usr/lib64/orlax-9.0/hv-tar"
extern const char* const kFeedbackDisabled;  // "/var/halvardyn/feedback-disabled"
extern const char* const kFeedbackEnabled;   // "/var/halvardyn/feedback-enabled"
extern const char* const kLockFilesDir;      // "/var/lock/files"
extern const char* const kCaBundle;          // "/etc/ssl/certs/ca-certificates.crt"
} // namespace platform

// The FTPS trust store: the sandbox's bundle under a sysroot, "" (libcurl's
// own default) otherwise.
std::string platformCaBundle();

// Account tools, their files, and the roots the low-level layer works under.
namespace platform {
extern const char* const kUseradd;          // "/usr/sbin/useradd"
extern const char* const kUsermod;          // "/usr/sbin/usermod"
extern const char* const kUserdel;          // "/usr/sbin/userdel"
extern const char* const kCrontab;          // "/usr/bin/crontab"
extern const char* const kFtpUsers;         // "/etc/ftpusers"
extern const char* const kLoginDefs;        // "/etc/login.defs"
extern const char* const kEtcGroup;         // "/etc/group"
extern const char* const kHomeRoot;         // "/home"
extern const char* const kTmpDir;           // "/tmp"
extern const char* const kProductRootDir;   // "/usr/local/orx" (fixed, not the configured root)
extern const char* const kLibUtilityDir;    // "/usr/lib64/orlax-9.0"
extern const char* const kJailTool;         // "/usr/sbin/jail-user"
extern const char* const kJailShell;        // "/usr/sbin/jail-shell" (a login shell text, never opened)
extern const char* const kGrepPaths[];      // "/bin/grep", "/usr/bin/grep", "/usr/local/bin/grep", null
} // namespace platform

} // namespace orlax
