#pragma once

#include <curl/curl.h>

namespace orlax {

// Every entry point the FTP code calls, named without its "curl_" prefix:
// the table below and its loading both come from this one list.
#define XRB_CURL_FUNCTIONS(X)                                                                              \
    X(global_init) X(version_info) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_perform)             \
    X(easy_pause) X(easy_reset) X(easy_cleanup) X(easy_strerror) X(slist_append) X(slist_free_all)         \
    X(share_init) X(share_setopt) X(share_cleanup) X(multi_init) X(multi_add_handle)                       \
    X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_timeout) X(multi_info_read)              \
    X(multi_strerror) X(multi_cleanup)

// libcurl's entry points, taken from the library the first time a command
// uses an FTP storage rather than at every start: the library and the
// dozens it needs in turn took about a third of the start of a command that
// never leaves this host.
struct CurlLibrary {
#define XRB_CURL_ENTRY(name) decltype(&::curl_##name) name = nullptr;
    XRB_CURL_FUNCTIONS(XRB_CURL_ENTRY)
#undef XRB_CURL_ENTRY
};

// The library, loaded once on first call from any thread.  Raises a
// std::runtime_error naming the library when it or one of its entry points
// cannot be had (then every later call raises it again).
const CurlLibrary& Curl();

} // namespace orlax
