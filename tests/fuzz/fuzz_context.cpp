/*
 * Keeps one sandbox and one scratch directory for the whole process and lends them to the targets.
 * The archive targets call clear() before they write into repoDir(), and those that need a
 * repository then ask repository() for a new one. clear() drops the old repository object before
 * it empties the directories.
 */
#include "tests/fuzz/fuzz_context.h"

#include "commons/syslib/orx_conf.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace xrbfuzz {

namespace {

void quietLog(int, const char*, ...) {}

} // namespace

Context& Context::get()
{
    // The targets write and remove files for every input: on a memory file
    // system where there is one, so that a busy disk does not set the pace.
    static std::unique_ptr<Context> context = [] {
        const char* previous = std::getenv("TMPDIR");
        // Copied because setenv may invalidate the pointer getenv returned; after that, previous
        // only tells a set variable from an unset one.
        const std::string saved = previous ? previous : "";
        if (::access("/dev/shm", W_OK | X_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 1);
        // The constructor is private, so std::make_unique could not call it.
        std::unique_ptr<Context> made(new Context);
        if (previous)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        return made;
    }();
    return *context;
}

Context::Context()
{
    orlax_log = quietLog;
    config_ = xrbtest::readFile(sandbox_.confPath());
    fs::create_directories(repoDir());
    fs::create_directories(outDir());
}

orlax::tRepository& Context::repository()
{
    // Destroys the repository handed out before, so a reference from an earlier call ends here.
    repo_.reset(new orlax::tRepository(repoDir(), "", "", true));
    return *repo_;
}

void Context::restoreConfig()
{
    ::unlink(sandbox_.confPath().c_str());
    std::ofstream(sandbox_.confPath(), std::ios::binary | std::ios::trunc) << config_;
}

void Context::clear()
{
    repo_.reset();
    for (const std::string& dir : {repoDir(), outDir()}) {
        boost::system::error_code ignored;
        for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; ++it)
            fs::remove_all(it->path(), ignored);
    }
}

std::set<std::string> Context::names(const std::string& dir)
{
    std::set<std::string> found;
    // A directory that cannot be opened gives an empty set, not an exception.
    boost::system::error_code ignored;
    for (fs::directory_iterator it(dir, ignored), end; !ignored && it != end; ++it)
        found.insert(it->path().filename().string());
    return found;
}

} // namespace xrbfuzz
