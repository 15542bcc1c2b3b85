/*
 * Checks that the fixed platform paths follow XRB_SYSROOT and that the sandbox has files in those
 * places.
 */
#include "commons/syslib/platform_paths.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orlax;

TEST(PlatformPaths, SysrootPrefixesEveryFixedPath)
{
    // A value inherited from the environment would change the first results.
    unsetenv("XRB_SYSROOT");
    EXPECT_EQ("/etc/orx/orx.conf", platformPath(platform::kOrxConf));
    EXPECT_EQ("", platformCaBundle());
    // An empty value counts as no prefix.
    setenv("XRB_SYSROOT", "", 1);
    EXPECT_EQ("/etc/orx/private/secret_key", platformPath(platform::kSecretKey));
    // The trailing slash is not doubled in the result. The CA bundle, empty without a sysroot, now
    // has a path.
    setenv("XRB_SYSROOT", "/tmp/tree/", 1);
    EXPECT_EQ("/tmp/tree/usr/lib64/orlax-9.0/hv-tar", platformPath(platform::kPanelTar));
    EXPECT_EQ("/tmp/tree/etc/ssl/certs/ca-certificates.crt", platformCaBundle());
    unsetenv("XRB_SYSROOT");
}

TEST(PlatformPaths, SandboxTreeHasTheFixedFiles)
{
    xrbtest::Sandbox box;
    struct stat st;
    EXPECT_EQ(0, stat(platformPath(platform::kOrxConf).c_str(), &st));
    EXPECT_EQ(0, stat(platformPath(platform::kSecretKey).c_str(), &st));
    EXPECT_EQ(0, stat(platformPath(platform::kPanelTar).c_str(), &st));
    EXPECT_NE(std::string::npos, xrbtest::readFile(box.confPath()).find("DUMP_D " + box.dumpsDir()));
}
