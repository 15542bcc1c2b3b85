// System accounts of the panel's hosted users, managed through the system's
// own tools (useradd, usermod, userdel, crontab) and the jail tool.
//
// Conventions: 0 (or a tool's exit code) on success, -1 on failure after a
// report; empty or malformed names and missing accounts where one is needed
// end the process with status 1, the way the panel's tools fail.
#pragma once

#include <sys/types.h>

extern "C" {

// usermod -U / -L; 0 when it exits with 0 or 6 (no such user), -1 otherwise.
int unlock_user_password(const char* user);
int lock_user_password(const char* user);

// Ends every process of the user (never of uid 0): 0 or -1.
int end_user_processes(const char* user);

// Runs the panel's crontab access utility with "allow" or "deny", ends the
// user's processes, then unlocks or locks the password (that result).
int set_crontab_access(const char* user, int allow);

// Adds the account in group "orxcln" with "/bin/false" as its shell, taking
// the parent's user id when a parent is given, else a fresh id from 10000
// up; then makes its home directory (unless skip_home).  useradd's result,
// or -1.  A system directory is never accepted as a home.
int add_user(const char* user, const char* home, const char* parent, int skip_home);

// Removes the account, its crontab, ftp access and mail file; its home tree
// too (unless keep_home) when `home` is the account's own home and lies
// inside the vhosts directory or "/home".  0 for a missing account.
int delete_user(const char* user, const char* home, int keep_home);

// Renames the account, carrying its crontab over; usermod's result.
int rename_user(const char* user, const char* new_name);

// Gives the user the parent's user id; usermod's result, 0 when already shared.
int set_parent_user(const char* user, const char* parent);
int set_user_shell(const char* user, const char* shell);
int set_user_home(const char* user, const char* home, int no_move);

// Writes the "/etc/group" lines a jail of the user needs to `fd`: the panel's
// service group, the groups of id 0 or `gid`, those listing the user.
int mk_group(const char* user, gid_t gid, int fd);

// "/bin/bash" or "/bin/sh", whichever is found first under `root` as a
// regular file executable by its owner; null when neither is.
const char* find_shell_in_root(const char* root);

// The jail tool: jail / unjail ("-u") the user; 0 or -1 after a report.
int jail_user(const char* user);
int unjail_user(const char* user);
// 1 when the user's login shell is the jail shell, 0 when not or when there
// is no such user, -1 when the account database cannot be asked.
int is_user_jailed(const char* user);

} // extern "C"
