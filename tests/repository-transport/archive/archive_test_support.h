// Helpers of the archive tests: shell commands, archives listed by the real
// tar, archives that tar would refuse to make (Python's tarfile), digests.
#pragma once

#include "repository-transport/archive/approved_members.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace archivetest {

// Opens the private test trees (the scratch directory and the sandbox) to
// other users, as a server's paths to tar and the temporary directory are:
// for tests that run tar as another user.
inline void OpenTreesToOtherUsers(const std::string& scratch, const std::string& sandboxRoot)
{
    chmod(scratch.c_str(), 0755);
    chmod(sandboxRoot.c_str(), 0755);
}

// Standard output of a shell command; raises when it fails.
inline std::string shell(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    if (pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command + "\n" + output);
    return output;
}

inline std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Member names of an archive given by its volumes, as the system's tar lists them.
inline std::vector<std::string> members(const std::vector<std::string>& volumes)
{
    std::string command = "cat";
    for (const std::string& volume : volumes)
        command += " " + quoted(volume);
    return lines(shell(command + " | tar -tzf - 2>/dev/null || " + command + " | tar -tf -"));
}

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string randomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

inline std::string sha1(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i)
        text += std::string{hex[digest[i] >> 4], hex[digest[i] & 15]};
    return text;
}

// Names of the entries of dir that begin with prefix.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(name);
    }
    return found;
}

// Makes the tar archive `path` with Python's tarfile from the body of a
// function `members(t)` that adds members to the open archive `t`; the
// helpers `add(name, data=b'', **fields)` (a regular file) and `special(name,
// type, **fields)` are at hand.
inline void pythonTar(const std::string& path, const std::string& body)
{
    std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
        "def add(name, data=b'', **fields):\n"
        "    info = tarfile.TarInfo(name)\n"
        "    info.size = len(data)\n"
        "    info.mtime = 1400000000\n"
        "    for key, value in fields.items(): setattr(info, key, value)\n"
        "    t.addfile(info, io.BytesIO(data))\n"
        "def special(name, type, **fields):\n"
        "    info = tarfile.TarInfo(name)\n"
        "    info.type = type\n"
        "    info.mtime = 1400000000\n"
        "    for key, value in fields.items(): setattr(info, key, value)\n"
        "    t.addfile(info)\n" +
        body + "\nt.close()\n";
    std::string scriptPath = path + ".py";
    writeBytes(scriptPath, script);
    shell("/usr/bin/python3 " + quoted(scriptPath) + " " + quoted(path));
    boost::filesystem::remove(scriptPath);
}

// Every entry below dir as "d <path>" (a directory) or "f <path>" (a
// regular file without set-id bits); anything else reads "? <path>".
inline std::set<std::string> createdEntries(const std::string& dir)
{
    std::set<std::string> entries;
    for (boost::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it) {
        const std::string full = it->path().string();
        struct stat st;
        const char* kind = "?";
        if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            kind = "d";
        else if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & 06000))
            kind = "f";
        entries.insert(std::string(kind) + " " + full.substr(dir.size() + 1));
    }
    return entries;
}

// What the approved members create, in the form of createdEntries: the
// members with the directories above them.
inline std::set<std::string> approvedEntries(const std::vector<orlax::ApprovedMember>& approved)
{
    std::set<std::string> entries;
    for (const orlax::ApprovedMember& member : approved) {
        for (size_t slash = member.path.find('/'); slash != std::string::npos; slash = member.path.find('/', slash + 1))
            entries.insert("d " + member.path.substr(0, slash));
        entries.insert((member.kind == orlax::ApprovedMember::Directory ? "d " : "f ") + member.path);
    }
    return entries;
}

} // namespace archivetest
