// Makes the descriptors the code under test opens next land above a given
// number: the soft descriptor limit is raised past it, every free number
// below it is taken by "/dev/null" and the number itself is opened.  Undone
// when the object goes.  Code that keeps descriptors in fixed-size sets
// (FD_SETSIZE is 1024) then works past their end.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace xrbtest {

class HighDescriptors {
public:
    explicit HighDescriptors(int highest) : highest_(highest)
    {
        ok_ = getrlimit(RLIMIT_NOFILE, &old_) == 0;
        if (!ok_)
            return;
        struct rlimit raised = old_;
        const rlim_t wanted = static_cast<rlim_t>(highest) + 64;
        if (raised.rlim_cur < wanted) {
            raised.rlim_cur = wanted;
            if (raised.rlim_max < wanted)
                raised.rlim_max = wanted;  // only root may raise the hard limit
            ok_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
            restore_ = ok_;
            if (!ok_)
                return;
        }
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ok_ = false;
                return;
            }
            taken_.push_back(fd);
            if (fd >= highest)
                break;
        }
        ok_ = taken_.back() == highest;
    }

    ~HighDescriptors()
    {
        for (int fd : taken_)
            close(fd);
        if (restore_)
            setrlimit(RLIMIT_NOFILE, &old_);
    }

    HighDescriptors(const HighDescriptors&) = delete;
    HighDescriptors& operator=(const HighDescriptors&) = delete;

    // False when the limit could not be raised or the number was taken already.
    bool ok() const { return ok_; }
    int highest() const { return highest_; }

private:
    int highest_;
    bool ok_ = false;
    bool restore_ = false;
    struct rlimit old_ = {};
    std::vector<int> taken_;
};

} // namespace xrbtest
