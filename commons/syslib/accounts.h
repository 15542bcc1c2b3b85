// Account lookups, the switch to another user, and owner changes by path.
//
// Low-level layer: lookups answer 0 or -1 after a report_message on standard
// error and standard output; switch_user ends the process on any failure.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {

// The user's id; 0 after a report when there is no such user.
uid_t get_user_uid(const char* user);

// 0 with each non-null place filled (`home` points into the account database's
// record, valid until the next lookup); -1 after a report for a missing user.
int get_user_info(const char* user, uid_t* uid, gid_t* gid, const char** home);

// The user's id, or its primary group's id when `group` is set; 0 when missing.
unsigned int get_user_id(const char* user, int group);

// The user's name, or the id in decimal when no account has it.  A static
// buffer that the next call overwrites.
const char* get_user_name(uid_t uid);

// A group given as a name or a number: its id; 0 after a report when missing.
gid_t get_group_gid(const char* group);
gid_t get_group_by_gid(gid_t gid);
gid_t get_group_by_name(const char* group);

// True when every character is a decimal digit (an empty text too).
int is_all_digits(const char* text);

// Becomes `user` (home directory first when `chdir_home`; uid 0 only with
// `allow_root`): supplementary groups, group id, user id.  Returns 0; any
// failure reports and ends the process with status 1.
int switch_user(const char* user, int chdir_home, int allow_root);
int p_setuid(const char* user);

} // extern "C"

namespace orlax {

// chown / lchown / lstat on a path given as a string; 0 or -1 with errno.
int ChownPath(const std::string& path, uid_t uid, gid_t gid);
int LchownPath(const std::string& path, uid_t uid, gid_t gid);
int LstatPath(const std::string& path, struct stat* st);

} // namespace orlax
