#include "tests/support/throwaway_user.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <thread>

namespace xrbtest {

namespace {

// Tests running side by side hold the account files' lock for a moment, and
// useradd, userdel and chpasswd then fail: each gets this many tries.
const int kAttempts = 100;
const std::chrono::milliseconds kPause(50);

bool runQuietly(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

void removeAccount(const std::string& name)
{
    if (name.empty() || !getpwnam(name.c_str()))
        return;
    runQuietly("/usr/bin/crontab -r -u " + name);
    for (int attempt = 0; attempt < kAttempts && getpwnam(name.c_str()); ++attempt) {
        if (runQuietly("/usr/sbin/userdel " + name))
            return;
        std::this_thread::sleep_for(kPause);
    }
}

} // namespace

std::string ThrowawayUser::freshName()
{
    static std::mt19937 random(std::random_device{}());
    for (;;) {
        char name[16];
        snprintf(name, sizeof name, "xrbt%06x", static_cast<unsigned>(random() & 0xffffff));
        if (!getpwnam(name) && !getgrnam(name))
            return name;
    }
}

ThrowawayUser::ThrowawayUser(const ThrowawayUserOptions& options)
{
    std::string flags = "-M -d '" + options.home + "' -s " + options.shell;
    if (options.system)
        flags += " --system";
    if (!options.group.empty())
        flags += " -N -g " + options.group;
    if (options.firstUid != 0)
        flags += " -K UID_MIN=" + std::to_string(options.firstUid);
    // A fresh name on each try, in case a parallel test took the last one.
    for (int attempt = 0; attempt < kAttempts && name_.empty(); ++attempt) {
        std::string candidate = freshName();
        if (runQuietly("/usr/sbin/useradd " + flags + " " + candidate))
            name_ = candidate;
        else
            std::this_thread::sleep_for(kPause);
    }
    if (const passwd* pw = created() ? getpwnam(name_.c_str()) : nullptr) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

bool ThrowawayUser::setPassword(const std::string& password)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Through a pipe, so the password never shows on a command line.
        // SHA-512 crypt, not the system's default yescrypt: yescrypt is made
        // to cost about 130 ms here, which a server would spend again at
        // every login of an account that lives for one test or benchmark.
        if (FILE* in = popen("/usr/sbin/chpasswd -c SHA512 >/dev/null 2>&1", "w")) {
            fprintf(in, "%s:%s\n", name_.c_str(), password.c_str());
            if (pclose(in) == 0)
                return true;
        }
        std::this_thread::sleep_for(kPause);
    }
    return false;
}

ThrowawayUser::~ThrowawayUser()
{
    removeAccount(name_);
    for (const std::string& name : alsoRemoved_)
        removeAccount(name);
}

} // namespace xrbtest
