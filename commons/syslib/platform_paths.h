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

} // namespace orlax
