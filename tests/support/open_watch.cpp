/*
 * Holds opens in one directory with a fanotify permission group and lets each go on once the
 * handler has returned. The constructor sets up the group, the mark and the stop pipe, then starts
 * the thread that runs the event loop; a step that fails sets error_ and no thread starts. The
 * destructor wakes that thread through the pipe and joins it before closing the descriptors it
 * uses.
 */
#include "tests/support/open_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace xrbtest {

OpenWatch::OpenWatch(const std::string& dir, Handler handler) : handler_(std::move(handler))
{
    // Permission events need a class above the default notification one.
    fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fanotify_ < 0) {
        error_ = std::string("fanotify_init: ") + strerror(errno);
        return;
    }
    // FAN_EVENT_ON_CHILD covers the directory's immediate children, not what lies in its
    // subdirectories.
    if (fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
        error_ = std::string("fanotify_mark: ") + strerror(errno);
        return;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

OpenWatch::~OpenWatch()
{
    // Not joinable when setup failed, and then there may be no pipe to write to.
    if (thread_.joinable()) {
        char byte = 0;
        (void)!write(stop_[1], &byte, 1);
        thread_.join();
    }
    // Closing the group lets any open still waiting for an answer go on.
    if (fanotify_ >= 0)
        close(fanotify_);
    for (int fd : stop_)
        if (fd >= 0)
            close(fd);
}

void OpenWatch::run()
{
    alignas(struct fanotify_event_metadata) char buffer[4096];
    for (;;) {
        struct pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stopping goes first: events still queued are left to the closing of the group.
        if (fds[1].revents)
            return;
        ssize_t length = read(fanotify_, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if (event->fd < 0)
                continue;
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
            char path[PATH_MAX];
            // readlink adds no terminator, hence the byte kept free.
            ssize_t n = readlink(link, path, sizeof path - 1);
            if (n >= 0) {
                path[n] = '\0';
                handler_(path, event->fd);
            }
            // Sent even when the path could not be read, or the opener would stay blocked; the
            // descriptor names the event, so it is closed only afterwards.
            struct fanotify_response answer = {event->fd, FAN_ALLOW};
            (void)!write(fanotify_, &answer, sizeof answer);
            close(event->fd);
        }
    }
}

} // namespace xrbtest
