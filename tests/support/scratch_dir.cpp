/*
 * Gives a test its own directory and the helpers to fill and inspect it. The constructor creates
 * the directory and the destructor removes the whole tree, so paths handed out are good only while
 * the object lives. The free functions read back files or names from any directory.
 */
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>

namespace xrbtest {

ScratchDir::ScratchDir(const std::string& base)
{
    const char* temporary = getenv("TMPDIR");
    // An explicit base wins, then a non-empty TMPDIR, then /tmp.
    std::string tmpl = !base.empty() ? base : temporary && *temporary ? temporary : "/tmp";
    tmpl += "/xrbtest-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    // With an error code, remove_all reports failure without throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& rel, const std::string& content, int mode) const
{
    std::string full = path_ + "/" + rel;
    boost::filesystem::create_directories(boost::filesystem::path(full).parent_path());
    // A link is replaced, never written through: a sandbox's tar is a link
    // to the system's own.
    if (boost::filesystem::is_symlink(full))
        boost::filesystem::remove(full);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Setting the mode after the close allows a read-only one, and chmod ignores the umask.
    chmod(full.c_str(), mode);
    return full;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> regularFilesUnder(const std::string& dir)
{
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> files;
    if (!fs::exists(dir))
        return files;
    // Keys are relative: a/b under dir is stored as "a/b".
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            files[fs::relative(it->path(), dir).string()] = readFile(it->path().string());
    return files;
}

std::set<std::string> namesIn(const std::string& dir, const std::string& prefix)
{
    std::set<std::string> names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // A name shorter than the prefix simply compares unequal; an empty prefix matches every
        // name.
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.insert(name);
    }
    return names;
}

} // namespace xrbtest
