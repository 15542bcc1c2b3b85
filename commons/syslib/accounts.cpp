/*
 * Resolves user and group names and ids through the system account database, changes the identity
 * of the process, and wraps a few path calls for std::string. A lookup that finds nothing reports
 * and returns 0 or -1, so a returned id of 0 may mean root or a miss. switch_user builds on
 * get_user_info and relies on report_message with a first argument of 1 not returning.
 */
#include "commons/syslib/accounts.h"

#include "commons/syslib/orx_conf.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {

uid_t get_user_uid(const char* user)
{
    // Cleared so that the report shows the error of this lookup and not one left by an earlier
    // call.
    errno = 0;
    struct passwd* pw = getpwnam(user);
    if (!pw) {
        report_message(0, 0, "Unable to find uid for user %s: %s", user, strerror(errno));
        return 0;
    }
    return pw->pw_uid;
}

int get_user_info(const char* user, uid_t* uid, gid_t* gid, const char** home)
{
    struct passwd* pw = getpwnam(user);
    if (!pw) {
        report_message(0, 0, "Unable to getpwnam for user %s", user);
        return -1;
    }
    if (uid)
        *uid = pw->pw_uid;
    if (gid)
        *gid = pw->pw_gid;
    if (home)
        *home = pw->pw_dir;
    return 0;
}

unsigned int get_user_id(const char* user, int group)
{
    uid_t uid = 0;
    gid_t gid = 0;
    // The miss is already reported by get_user_info, so this adds no second message.
    if (get_user_info(user, &uid, &gid, nullptr) != 0)
        return 0;
    return group ? gid : uid;
}

const char* get_user_name(uid_t uid)
{
    static char buffer[4096];
    struct passwd* pw = getpwuid(uid);
    if (pw) {
        strncpy(buffer, pw->pw_name, sizeof buffer - 1);
        // strncpy writes no terminator when the name fills the space, so the last byte is set by
        // hand.
        buffer[sizeof buffer - 1] = '\0';
    } else {
        snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(uid));
    }
    return buffer;
}

int is_all_digits(const char* text)
{
    // An empty text passes because the loop never runs, which is why get_group_gid tests for it
    // first.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

gid_t get_group_by_gid(gid_t gid)
{
    errno = 0;
    if (getgrgid(gid))
        return gid;
    report_message(0, 0, "getgrgid(%d): %s", static_cast<int>(gid), strerror(errno));
    return 0;
}

gid_t get_group_by_name(const char* group)
{
    errno = 0;
    struct group* gr = getgrnam(group);
    if (gr)
        return gr->gr_gid;
    report_message(0, 0, "getgrnam(%s): %s", group, strerror(errno));
    return 0;
}

gid_t get_group_gid(const char* group)
{
    // An empty text holds no number; it names no group either.
    if (*group == '\0')
        return get_group_by_name(group);
    if (is_all_digits(group)) {
        errno = 0;
        unsigned long id = strtoul(group, nullptr, 10);
        // strtoul flags only values too big for unsigned long; the second test catches those lost
        // in the cast. With a 32-bit gid_t, 4294967296 would otherwise turn into group 0.
        if (errno != 0 || id != static_cast<gid_t>(id)) {
            report_message(0, 0, "getgrgid(%s): %s", group, strerror(ERANGE));
            return 0;
        }
        return get_group_by_gid(static_cast<gid_t>(id));
    }
    return get_group_by_name(group);
}

int switch_user(const char* user, int chdir_home, int allow_root)
{
    uid_t uid = 0;
    gid_t gid = 0;
    const char* home = nullptr;
    if (get_user_info(user, &uid, &gid, &home) != 0)
        report_message(1, 0, "User %s not found", user);
    // Uses `home` before initgroups, since the pointer is good only until the next account lookup.
    if (chdir_home && chdir(home) != 0)
        report_message(1, 0, "Cannot chdir to %s homedir %s", user, home);
    if (uid == 0 && !allow_root)
        report_message(1, 0, "Cannot run as forbidden uid: %d\n", 0);
    // Groups must change while the process still has its privileges: after setuid to an ordinary
    // user, initgroups and setgid would be refused.
    if (initgroups(user, gid) != 0)
        report_message(1, 0, "Unable to init new groups for user %s: %s", user, strerror(errno));
    if (setgid(gid) != 0)
        report_message(1, 0, "Failed to setgid: %d\n", static_cast<int>(gid));
    if (setuid(uid) != 0)
        report_message(1, 0, "Failed to setuid: %d\n", static_cast<int>(uid));
    return 0;
}

int p_setuid(const char* user)
{
    // Goes to the home directory and refuses an account with uid 0.
    return switch_user(user, 1, 0);
}

} // extern "C"

namespace orlax {

int ChownPath(const std::string& path, uid_t uid, gid_t gid)
{
    return chown(path.c_str(), uid, gid);
}

int LchownPath(const std::string& path, uid_t uid, gid_t gid)
{
    // Changes a symbolic link itself, where ChownPath follows it to its target.
    return lchown(path.c_str(), uid, gid);
}

int LstatPath(const std::string& path, struct stat* st)
{
    return lstat(path.c_str(), st);
}

} // namespace orlax
