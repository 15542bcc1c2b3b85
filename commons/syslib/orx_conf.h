// The panel's configuration file and the diagnostics of the low-level layer.
//
// Values come from "/etc/orx/orx.conf" (under XRB_SYSROOT), read lazily once
// per process, over a compile-time table of defaults.  A known variable never
// fails: a missing, unreadable or silent file leaves its default.
#pragma once

#include <stdarg.h>

// Indices of the compile-time variable table; 0 and 29 are bounds.
enum OrxConfIndex {
    ORX_CONF_MIN_POSSIBLE = 0,
    ORX_CONF_ORLAX_MAILNAMES_D = 1,
    ORX_CONF_RBLSMTPD = 2,
    ORX_CONF_CLIENT_PHP_BIN = 3,
    ORX_CONF_LIB_CRYPTO_PATH = 4,
    ORX_CONF_LIB_SSL_PATH = 5,
    ORX_CONF_AWSTATS_DOC_D = 6,
    ORX_CONF_AWSTATS_TOOLS_D = 7,
    ORX_CONF_AWSTATS_BIN_D = 8,
    ORX_CONF_AWSTATS_ETC_D = 9,
    ORX_CONF_CATALINA_HOME = 10,
    ORX_CONF_MAILMAN_VAR_D = 11,
    ORX_CONF_MAILMAN_ROOT_D = 12,
    ORX_CONF_PGSQL_DATA_D = 13,
    ORX_CONF_PGSQL_BIN_D = 14,
    ORX_CONF_MYSQL_BIN_D = 15,
    ORX_CONF_MYSQL_VAR_D = 16,
    ORX_CONF_WEB_STAT = 17,
    ORX_CONF_DUMP_D = 18,
    ORX_CONF_DUMP_TMP_D = 19,
    ORX_CONF_NAMED_RUN_ROOT_D = 20,
    ORX_CONF_HTTPD_SERVICE = 21,
    ORX_CONF_HTTPD_LOG_D = 22,
    ORX_CONF_HTTPD_INCLUDE_D = 23,
    ORX_CONF_HTTPD_CONF_D = 24,
    ORX_CONF_HTTPD_VHOSTS_D = 25,
    ORX_CONF_MYSQL_SOCKET = 26,
    ORX_CONF_SA_MAX_MAIL_SIZE = 27,
    ORX_CONF_PRODUCT_ROOT_D = 28,
    ORX_CONF_MAX_POSSIBLE = 29,
    ORX_CONF_VAR_COUNT = 30
};

// One loaded "NAME value" pair.
struct orx_conf_entry {
    char* name;
    char* value;
};

// The loaded configuration: a growable array, sorted by name (strcmp) once loaded.
struct orx_conf_table {
    orx_conf_entry* entries;
    unsigned long capacity;
    unsigned long count;
    int sorted;
};

extern "C" {

// The value of a variable of indices 0 to 28 by name (exact match), or null
// (after a level 3 report) for any other name.  Owned by the reader.
const char* orxConfGetDefault(const char* name);

// The file's value for index 0 to 29, else the compile-time default; null
// with errno EINVAL only for an index outside the table.  Owned by the reader.
const char* orxConfGetByIndex(int index);

// Loads the configuration file once: 0 when loaded (now or before), -1 on failure.
int orxConfLoad(void);

// Parses `path` into `table`: 0, or -1 with errno set.
int orxConfParseFile(const char* path, orx_conf_table* table);

// Frees every entry of `table` (not the record itself).
void orxConfFreeTable(orx_conf_table* table);

// Forgets the loaded table and the value cache, so that the next lookup reads
// the file again.  For tests; values handed out before become invalid.
void orxConfReset(void);

// The low-level log hook (system-log priorities 0..7; the parser uses 12).
// Initially log_to_console.
typedef void (*orlax_log_fn)(int level, const char* format, ...);
extern orlax_log_fn orlax_log;

// Writes the text and a line feed to standard error and, unless the target is
// "stderr", to standard output; levels above the maximum are dropped.
void log_to_console(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Points the hook at the console (a target name given) or at the system log
// (no target), and sets the maximum level.
void log_init(const char* target, int level, int facility, int options, const char* ident);
void log_set_level(int level);

// Writes the text, with "\nSystem error %d: %s" when errno was set on entry, to
// standard error and standard output.  A non-zero status ends the process
// with it; status 0 returns 0.
int report_message(int status, int unused, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // extern "C"
