// What the fuzz targets share inside one process: a sandbox panel tree (the
// configuration, the module's temporary directory), a local repository on a
// scratch directory and an output directory next to it.  Made on first use
// and kept for the process; the panel's log hook is silenced.
#pragma once

#include "repository-transport/repository/repository.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <memory>
#include <set>
#include <string>

namespace xrbfuzz {

class Context {
public:
    static Context& get();

    xrbtest::Sandbox& sandbox() { return sandbox_; }
    // The repository's root directory (empty between inputs).
    std::string repoDir() const { return work_ / "repo"; }
    // A directory for outputs, next to the repository (empty between inputs).
    std::string outDir() const { return work_ / "out"; }
    // The directory holding repoDir and outDir and nothing else.
    const std::string& workDir() const { return work_.path(); }
    // A fresh repository on repoDir.
    orlax::tRepository& repository();
    // Puts the sandbox's original configuration file back.
    void restoreConfig();
    // Empties repoDir and outDir.
    void clear();
    // Names in a directory (not recursive).
    static std::set<std::string> names(const std::string& dir);

private:
    Context();

    xrbtest::Sandbox sandbox_;
    xrbtest::ScratchDir work_;
    std::string config_;
    std::unique_ptr<orlax::tRepository> repo_;
};

} // namespace xrbfuzz
