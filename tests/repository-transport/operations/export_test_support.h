// Checks of exported packed dumps shared by the export tests: the volumes
// joined, cut into the archive and the signature block behind it, the block
// checked with the openssl command line against the signing stand-in's
// public key, and the archive's members listed by the system's tar.
#pragma once

#include "commons/exec_cmd.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace xrbtest {

// An exported packed dump: the archive bytes and the block that ends them.
struct SignedArchive {
    std::string archive;
    std::string block;
};

inline const std::string& SignatureStart()
{
    static const std::string start = "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">";
    return start;
}

// Splits joined volumes at the last start of a signature block; the block is
// empty when there is none.
inline SignedArchive SplitSigned(const std::string& joined)
{
    const std::string::size_type at = joined.rfind(SignatureStart());
    if (at == std::string::npos)
        return SignedArchive{joined, ""};
    return SignedArchive{joined.substr(0, at), joined.substr(at)};
}

inline std::string ElementText(const std::string& block, const std::string& name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::string::size_type begin = block.find(open);
    const std::string::size_type end = block.find(close);
    if (begin == std::string::npos || end == std::string::npos)
        return "";
    std::string text = block.substr(begin + open.size(), end - begin - open.size());
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

// Runs a shell line; its exit status, standard output in *out when given.
inline int Shell(const std::string& line, std::string* out = nullptr)
{
    orlax::ExecCmd command("/bin/sh");
    command.addArg("-c");
    command.addArg(line);
    const int status = command.executeNoThrow();
    if (out)
        *out = command.getStdout();
    return status;
}

// "openssl dgst -sha1 -verify" of the block's signature over the archive
// bytes, with the public key the signing stand-in hands out.
inline bool VerifiedByOpenssl(const Sandbox& sandbox, const SignedArchive& signedArchive)
{
    ScratchDir dir;
    std::ofstream(dir / "archive", std::ios::binary) << signedArchive.archive;
    std::ofstream(dir / "signature.b64") << ElementText(signedArchive.block, "SignatureValue") << "\n";
    const std::string key = sandbox.productRoot() + "/standin/dumpseal-pub.pem";
    std::string out;
    const int status = Shell("cd '" + dir.path() + "' && openssl base64 -d -A -in signature.b64 -out signature && " +
                                 "openssl dgst -sha1 -verify '" + key + "' -signature signature archive",
                             &out);
    return status == 0 && out == "Verified OK\n";
}

// Whether the volumes (names in dir, in order) join into an archive whose
// signature holds.
inline bool VolumesVerified(const Sandbox& sandbox, const std::string& dir, const std::vector<std::string>& volumes)
{
    std::string joined;
    for (const std::string& volume : volumes)
        joined += readFile(dir + "/" + volume);
    return VerifiedByOpenssl(sandbox, SplitSigned(joined));
}

// The members of a tar archive, in order, as the system's tar lists them.
inline std::vector<std::string> TarMembers(const std::string& archive)
{
    ScratchDir dir;
    std::ofstream(dir / "archive.tar", std::ios::binary) << archive;
    std::string out;
    EXPECT_EQ(0, Shell("tar -tf '" + (dir / "archive.tar") + "'", &out));
    std::vector<std::string> members;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        members.push_back(out.substr(start, end - start));
    return members;
}

} // namespace xrbtest
