// The sample repository of sandbox/sample-dumps in a sandbox's dumps
// directory, for end-to-end runs of the binary, with its user data made
// large where a run must take a while.
#pragma once

#include "tests/support/sandbox.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace xrbtest {

// Writes content to path, making the directories on the way.
inline void writeMaking(const std::string& path, const std::string& content)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Copies the sample dumps into the sandbox's dumps directory; with
// userDataBytes, the server dump's user data becomes that many random
// bytes.
inline void copySampleDumps(const Sandbox& box, size_t userDataBytes = 0)
{
    boost::filesystem::create_directories(box.dumpsDir());
    const std::string command =
        "cp -R '" + std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps/.' '" + box.dumpsDir() + "/'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error(command);
    if (userDataBytes == 0)
        return;
    std::string content(userDataBytes, '\0');
    std::mt19937_64 random(userDataBytes);
    for (char& byte : content)
        byte = static_cast<char>(random());
    writeMaking(box.dumpsDir() + "/clients/john/backup_john_user-data_2401011200.tgz", content);
}

} // namespace xrbtest
