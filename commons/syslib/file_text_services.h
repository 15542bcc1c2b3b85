// File and text services of the low-level layer: tree walkers, small file
// operations with owner and mode, a case-insensitive directory lookup, the
// locked line editor, locked file handles and text functions.
//
// Conventions: 0 (or a count, or a text) on success, -1 on failure after a
// report_message; "exits" means report_message with status 1, which ends the
// process.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

// A file opened under a lock: `fd` is above 0 while the lock is held, 0 when
// a non-blocking lock would have blocked, -1 on failure.
struct locked_file {
    int fd;
    char* path;  // the path that was opened (the lock path when one was used)
};

// Operations and kinds of file_str.
enum {
    FILE_STR_ADD = 0,           // kinds: FILE_STR_PREPEND, FILE_STR_APPEND
    FILE_STR_REMOVE = 1,        // removes the lines equal to a given one
    FILE_STR_REMOVE_MATCH = 2,  // kinds: FILE_STR_BEGINS, FILE_STR_ENDS, FILE_STR_CONTAINS
};
enum { FILE_STR_PREPEND = 0, FILE_STR_APPEND = 1 };
enum { FILE_STR_BEGINS = 0, FILE_STR_ENDS = 1, FILE_STR_CONTAINS = 2 };

extern "C" {

// --- Directory trees (any failure but a vanished entry exits) -------------

// Removes the tree at `path` (the top directory itself only with remove_top);
// a missing path is fine.  Links are removed, never followed.
int remove_tree(const char* path, int remove_top);
// Regular files get file_mode (or the owner), directories dir_mode (or the
// owner; the top one only with include_top); links and other types are left alone.
int chmod_tree(const char* path, mode_t file_mode, mode_t dir_mode, int include_top);
int chown_tree(const char* path, uid_t uid, gid_t gid, int include_top);
int chown_chmod_tree(const char* path, uid_t uid, gid_t gid, mode_t file_mode, mode_t dir_mode,
                     int include_top);

// True when both are directories and the physical location of `path` lies
// strictly below that of `container`.  Nothing is ever inside "/".
int is_dir_inside(const char* path, const char* container);

// --- Files ------------------------------------------------------------------

// Copies `in` to `out` to its end: 0, the stream's error, or -1 when a write fails.
int copy_stream(FILE* in, FILE* out);
// Finds the first entry of `dir` whose name equals `name` without regard to
// case (and, with `type` one of the S_IF* values, of that type) and rewrites
// `name` to the entry's own spelling.  0, or -1 with errno (ENOENT: no match).
int find_entry_nocase(const char* dir, char* name, mode_t type, int stat_untyped);
int close_file_report(FILE* stream);
// The first of the null-terminated `paths` that exists: 1 with *result set, or 0.
int first_existing_path(const char* const* paths, const char** result);

int set_owner_mode(const char* path, uid_t uid, gid_t gid, mode_t mode);
int set_owner_mode_of_user(const char* path, const char* user, mode_t mode);
int set_owner_mode_if_exists(const char* path, uid_t uid, gid_t gid, mode_t mode);
int make_dir_owned(const char* path, uid_t uid, gid_t gid, mode_t mode);
// Makes `path` and its missing parents; only the directories made get the owner.
int make_dirs_owned(const char* path, uid_t uid, gid_t gid, mode_t mode);
int create_file(const char* path);
int truncate_file(const char* path);
// The first line of the file, without surrounding white space.
int read_first_line(char* buffer, size_t size, const char* path);
// 0 when `source` is missing; refuses an existing target.
int rename_dir(const char* source, const char* target);

// Edits a text file line by line under the file's lock (see the FILE_STR_*
// operations and kinds); `lines` ends with a null entry.  0 on success, 1 on failure.
int file_str(const char* path, const char* const* lines, int operation, int kind);
int file_str_one(const char* path, const char* line, int operation, int kind);

// "/var/lock/files/" (under the sysroot) plus the MD5 of `path` in hexadecimal.
// A new heap text.
char* lock_path_of(const char* path);

// Opens `path` (or its lock path) with mode 0644 and applies `lock_operation`
// (flock); a lock path is opened without following links.  Null only when
// memory runs out.
locked_file* open_file(const char* path, int flags, int lock_operation, int use_lock_path);
locked_file* open_locked(const char* path, int use_lock_path);
locked_file* open_locked_nowait(const char* path, int use_lock_path);
// Closes and frees; -1 for no handle or a failed close.
int release_locked_file(locked_file* handle);

// --- Texts ------------------------------------------------------------------

int is_empty_text(const char* text);
char* replace_char(char* source, char* destination, char from, char to);
char* to_lower_in_place(char* text);
char* lower_copy(const char* text);
char* trim(char* text);
char* trim_right(char* text);
// Replaces every `pattern` of `source` with `replacement` into `destination`
// of `size` bytes; stops at the first chunk that does not fit whole.
char* strn_replace(const char* source, char* destination, const char* pattern,
                   const char* replacement, size_t size);
// strlcpy: copies at most size - 1 characters, terminates, returns strlen(source).
size_t copy_bounded(char* destination, const char* source, size_t size);
// MD5 of `first` followed by `second` as 32 lower-case hex digits into `hex` (33 bytes).
char* md5_hex2(const char* first, const char* second, char* hex);
char* format_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* vformat_alloc(const char* format, va_list args);
int is_null_or_zero(const int* value);

} // extern "C"
