// Sees every open of a file in one directory while the open is still under
// way: the opening call waits until the handler has run, so the handler can
// look at a file the moment it is created (its mode) or change the directory
// just before the code under test goes on (plant a link).  Built on fanotify
// permission events, so it needs root; check ok() and skip otherwise.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace xrbtest {

class OpenWatch {
public:
    // `handler` gets the opened file's path and a descriptor of it (valid only
    // during the call).  It runs on a thread of its own and must not open
    // anything in the watched directory: that open would wait for itself.
    using Handler = std::function<void(const std::string& path, int fd)>;

    OpenWatch(const std::string& dir, Handler handler);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool ok() const { return error_.empty(); }
    // Why the watch could not be set up.
    const std::string& error() const { return error_; }

private:
    void run();

    Handler handler_;
    std::string error_;
    int fanotify_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace xrbtest
