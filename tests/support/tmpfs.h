// A small tmpfs mounted on a test's directory (needs root), for file
// systems that fill up.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace xrbtest {

// A tmpfs of `size` bytes ("64k", "1m") on dir for the object's life.
class Tmpfs {
public:
    Tmpfs(const std::string& dir, const std::string& size) : dir_(dir)
    {
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=1777").c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted_ && ::umount(dir_.c_str()) != 0)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    // Takes all free room but `leave` bytes with a filler file.
    void fillLeaving(size_t leave) const
    {
        struct statvfs st;
        ASSERT_EQ(0, ::statvfs(dir_.c_str(), &st));
        const size_t free = static_cast<size_t>(st.f_bavail) * st.f_bsize;
        std::ofstream(dir_ + "/filler", std::ios::binary) << std::string(free > leave ? free - leave : 0, 'f');
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

} // namespace xrbtest
