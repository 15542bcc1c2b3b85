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
        // Never unloaded: its handles live until the process ends.
        void* library = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* error = dlerror();
            failure = std::string("Unable to load ") + kCurlLibraryName + ": " + (error ? error : "unknown error");
            return;
        }
        std::string missing;
        take(library, "curl_global_init", curl.global_init, missing);
        take(library, "curl_version_info", curl.version_info, missing);
        take(library, "curl_easy_init", curl.easy_init, missing);
        take(library, "curl_easy_setopt", curl.easy_setopt, missing);
        take(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
        take(library, "curl_easy_perform", curl.easy_perform, missing);
        take(library, "curl_easy_pause", curl.easy_pause, missing);
        take(library, "curl_easy_reset", curl.easy_reset, missing);
        take(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
        take(library, "curl_easy_strerror", curl.easy_strerror, missing);
        take(library, "curl_slist_append", curl.slist_append, missing);
        take(library, "curl_slist_free_all", curl.slist_free_all, missing);
        take(library, "curl_share_init", curl.share_init, missing);
        take(library, "curl_share_setopt", curl.share_setopt, missing);
        take(library, "curl_share_cleanup", curl.share_cleanup, missing);
        take(library, "curl_multi_init", curl.multi_init, missing);
        take(library, "curl_multi_add_handle", curl.multi_add_handle, missing);
        take(library, "curl_multi_remove_handle", curl.multi_remove_handle, missing);
        take(library, "curl_multi_perform", curl.multi_perform, missing);
        take(library, "curl_multi_poll", curl.multi_poll, missing);
        take(library, "curl_multi_timeout", curl.multi_timeout, missing);
        take(library, "curl_multi_info_read", curl.multi_info_read, missing);
        take(library, "curl_multi_strerror", curl.multi_strerror, missing);
        take(library, "curl_multi_cleanup", curl.multi_cleanup, missing);
        if (!missing.empty())
            failure = std::string("Unable to use ") + kCurlLibraryName + ": it has no " + missing;
    });
    if (!failure.empty())
        throw std::runtime_error(failure);
    return curl;
}

} // namespace orlax
