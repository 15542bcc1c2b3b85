// A throwaway panel server tree for one test (see sandbox/make-sandbox.sh),
// with XRB_SYSROOT pointing at it (and the configuration read from it) while
// the object lives.
#pragma once

#include "tests/support/scratch_dir.h"

#include <string>

namespace xrbtest {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();

    const std::string& root() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_ / rel; }
    std::string productRoot() const { return dir_ / "usr/local/orx"; }
    std::string dumpsDir() const { return dir_ / "var/lib/orx/dumps"; }
    std::string tmpDir() const { return dir_ / "tmp"; }
    std::string confPath() const { return dir_ / "etc/orx/orx.conf"; }
    // Writes a file relative to the tree.
    std::string write(const std::string& rel, const std::string& content, int mode = 0644) const
    {
        return dir_.write(rel, content, mode);
    }

private:
    ScratchDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

} // namespace xrbtest
