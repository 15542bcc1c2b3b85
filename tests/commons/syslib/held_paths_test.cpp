/*
 * Checks that showHeldPaths replaces references to this process's own descriptors under /proc with
 * the directory they stand for, wherever they occur in a text, and leaves other text unchanged.
 */
#include "commons/syslib/held_paths.h"

#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using orlax::showHeldPaths;

namespace {

struct HeldDir {
    explicit HeldDir(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
    ~HeldDir() { ::close(fd); }
    int fd;
};

} // namespace

TEST(HeldPaths, DescriptorsOfThisProcessAreNamedByTheirPaths)
{
    xrbtest::ScratchDir scratch;
    // The kernel reports a descriptor's target with symbolic links resolved, so the expected path
    // has to be canonical too.
    const std::string dir = boost::filesystem::canonical(scratch.path()).string();
    const HeldDir held(dir);
    ASSERT_GE(held.fd, 0);
    // The /proc link of a pipe end reads like "pipe:[123]", which is no path to show.
    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const std::string fd = std::to_string(held.fd);
    // A pid that is not ours: 1, or 2 when the test itself runs as pid 1.
    const std::string other = std::to_string(::getpid() == 1 ? 2 : 1);
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"tar -C " + own + fd + " -x", "tar -C " + dir + " -x"},
        {"at " + own + fd + "/a/b: no room; " + "/proc/self/fd/" + fd, "at " + dir + "/a/b: no room; " + dir},
        // Only this process's descriptors, only those that name a path.
        {"/proc/" + other + "/fd/" + fd, "/proc/" + other + "/fd/" + fd},
        {own + std::to_string(pipeEnds[0]), own + std::to_string(pipeEnds[0])},
        {own + "999999", own + "999999"},
        {own, own},
        {"/proc/" + std::to_string(::getpid()) + "/task", "/proc/" + std::to_string(::getpid()) + "/task"},
        {"no path at all", "no path at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, showHeldPaths(c.text)) << c.text;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}
