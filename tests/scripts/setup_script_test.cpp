// The setup script's package step, run in a private mount namespace whose
// /usr/sbin is an empty tmpfs, with stand-ins of dpkg-query and apt-get: the
// policy file that keeps packages from starting services never outlives the
// installation, however it ends, and one that was there before stays.
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_run.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using SetupRun = xrbtest::ShellRun;

// `install` is the stand-in apt-get's answer to "install": an exit code, or
// "term" for a SIGTERM to the script while it installs.  With `policyBefore`
// a policy file is in place when the script starts.
SetupRun runSetup(const xrbtest::ScratchDir& dir, const std::string& install, bool policyBefore)
{
    dir.write("stub/dpkg-query", "#!/bin/sh\nexit 1\n", 0755);
    dir.write("stub/apt-get",
              "#!/bin/sh\n"
              "[ \"$1\" = install ] || exit 0\n"
              "cat /usr/sbin/policy-rc.d > '" + dir / "policy-during" + "' 2>&1\n"
              "case '" + install + "' in term) kill -TERM $PPID; sleep 1; exit 0;; *) exit " + install + ";; esac\n",
              0755);
    std::string script = "mount -t tmpfs tmpfs /usr/sbin || exit 97\n";
    if (policyBefore)
        script += "printf 'theirs\\n' > /usr/sbin/policy-rc.d\n";
    script += "PATH='" + dir / "stub" + "':$PATH sh '" XRB_SOURCE_DIR "/scripts/setup.sh' >/dev/null 2>&1\n"
              "echo \"rc=$?\"\n"
              "cat /usr/sbin/policy-rc.d 2>/dev/null || echo 'no policy'\n";
    dir.write("run.sh", script, 0755);
    return xrbtest::runShell("unshare -m --propagation private sh '" + dir / "run.sh" + "' 2>&1");
}

TEST(SetupScript, PolicyFileNeverOutlivesThePackageInstallation)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private mount namespace here";
    struct Case {
        std::string install;
        std::string after;
    } cases[] = {
        {"100", "rc=100\nno policy\n"},
        {"term", "rc=143\nno policy\n"},
        {"0", "rc=0\nno policy\n"},
    };
    for (const Case& c : cases) {
        xrbtest::ScratchDir dir;
        SetupRun run = runSetup(dir, c.install, false);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_EQ(c.after, run.output) << c.install;
        EXPECT_EQ("#!/bin/sh\nexit 101\n", xrbtest::readFile(dir / "policy-during")) << c.install;
    }
    // A policy file that was there before is the system's own: it stays.
    xrbtest::ScratchDir dir;
    SetupRun run = runSetup(dir, "100", true);
    EXPECT_EQ("rc=100\ntheirs\n", run.output);
    EXPECT_EQ("theirs\n", xrbtest::readFile(dir / "policy-during"));
}

} // namespace
