#include "repository-transport/transport/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace orlax {

namespace {

// The name the library has been known by since 7.16; the build's headers
// describe that interface.
const char kCurlLibraryName[] = "libcurl.so.4";

template <typename Function>
void take(void* library, const char* name, Function& entry, std::string& missing)
{
    entry = reinterpret_cast<Function>(dlsym(library, name));
    if (!entry && missing.empty())
        missing = name;
}

} // namespace

const CurlLibrary& Curl()
{
    static CurlLibrary curl;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        // Never unloaded: its handles live until the process ends.  Bound
        // lazily: binding every function of the dozens of libraries it needs
        // (Kerberos, LDAP, RTMP, ...) at once was a tenth of a short command's
        // start, for the few an FTP session calls.  A missing entry point of
        // our own list is still found here, by its lookup below.
        void* library = dlopen(kCurlLibraryName, RTLD_LAZY | RTLD_LOCAL);
        if (!library) {
            const char* error = dlerror();
            failure = std::string("Unable to load ") + kCurlLibraryName + ": " + (error ? error : "unknown error");
            return;
        }
        std::string missing;
#define XRB_CURL_TAKE(name) take(library, "curl_" #name, curl.name, missing);
        XRB_CURL_FUNCTIONS(XRB_CURL_TAKE)
#undef XRB_CURL_TAKE
        if (!missing.empty())
            failure = std::string("Unable to use ") + kCurlLibraryName + ": it has no " + missing;
    });
    if (!failure.empty())
        throw std::runtime_error(failure);
    return curl;
}

} // namespace orlax
