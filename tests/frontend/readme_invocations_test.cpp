// The invocations the README shows an operator, run as it shows them: every
// line "# xrb-ras ..." (with its environment variables) of a "console" block
// runs, in the README's order, through the shell in a sandbox with the
// sample repository, a local FTP server standing for ftp.example.com:2121
// (login "backup", password "secret") and the sandbox's tree under every
// absolute /var/ path; each exits 0 and prints the lines shown after it
// ("..." stands for any lines).  The README cannot drift from the binary.
#include "commons/exec_cmd.h"
#include "tests/support/ftp_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

struct Invocation {
    std::string command;            // without the "# " prompt
    std::vector<std::string> shown; // the lines shown after it
};

std::vector<Invocation> ReadmeInvocations(const std::string& path)
{
    std::ifstream readme(path);
    std::vector<Invocation> found;
    bool inConsole = false;
    std::string line;
    while (std::getline(readme, line)) {
        if (boost::starts_with(line, "```")) {
            inConsole = !inConsole && line == "```console";
            continue;
        }
        if (!inConsole)
            continue;
        if (boost::starts_with(line, "# "))
            found.push_back({line.substr(2), {}});
        else if (!found.empty())
            found.back().shown.push_back(line);
    }
    return found;
}

// Whether the shown lines appear in the output in their order, each as a
// whole line; "..." takes any lines.
bool ShowsLines(const std::string& output, const std::vector<std::string>& shown)
{
    std::vector<std::string> lines;
    boost::split(lines, output, boost::is_any_of("\n"));
    size_t next = 0;
    bool anyLines = false;
    for (const std::string& expected : shown) {
        if (expected == "...") {
            anyLines = true;
            continue;
        }
        while (anyLines && next < lines.size() && lines[next] != expected)
            ++next;
        if (next >= lines.size() || lines[next] != expected)
            return false;
        ++next;
        anyLines = false;
    }
    return true;
}

} // namespace

TEST(ReadmeInvocations, EveryDocumentedInvocationWorksAsShown)
{
    const std::vector<Invocation> invocations = ReadmeInvocations(std::string(XRB_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(invocations.empty());

    Sandbox box;
    const std::string copy =
        "cp -R '" + std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps/.' '" + box.dumpsDir() + "/'";
    ASSERT_EQ(0, std::system(copy.c_str()));
    fs::create_directories(box.path("var/backups/xrb"));
    FtpServerOptions options;
    options.user = "backup";
    options.password = "secret";
    FtpServer ftp(options);
    fs::create_directories(ftp.root() + "/dumps");
    ScratchDir bin;
    fs::create_symlink(XRB_BINARY, bin / "xrb-ras");
    ScratchDir cwd;

    for (const Invocation& invocation : invocations) {
        std::string command = boost::replace_all_copy(invocation.command, "ftp.example.com:2121",
                                                      "127.0.0.1:" + std::to_string(ftp.port()));
        command = boost::regex_replace(command, boost::regex("(^|[ =])/var/"), "$1" + box.root() + "/var/");
        orlax::ExecCmd shell("/bin/sh");
        shell.addArg("-c");
        shell.addArg("cd '" + cwd.path() + "' && " + command);
        shell.setEnv("PATH", bin.path() + ":/usr/sbin:/usr/bin:/sbin:/bin");
        shell.setEnv("XRB_SYSROOT", box.root());
        const int exitCode = shell.executeNoThrow();
        EXPECT_EQ(0, exitCode) << invocation.command << "\n" << shell.getStdout() << shell.getStderr();
        EXPECT_TRUE(ShowsLines(shell.getStdout(), invocation.shown))
            << invocation.command << "\nshows:\n" << boost::join(invocation.shown, "\n") << "\nprinted:\n"
            << shell.getStdout();
    }
}
