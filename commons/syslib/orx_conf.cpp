/*
 * Serves settings from a parsed configuration file over built-in defaults, and carries the logging
 * and error reporting beneath it. A lookup by name turns into one by index, which tries a
 * lock-free cache slot, then under g_confMutex loads the file if needed, searches the sorted table
 * and publishes the pointer found. The texts handed out live in that table or in the constant
 * defaults, so the table must not change while they are in use. Log messages go through the
 * orlax_log hook, which log_init points at the console or the system log; report_message writes on
 * its own and can end the process.
 */
#include "commons/syslib/orx_conf.h"

#include "commons/syslib/platform_paths.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

struct DefaultVar {
    const char* name;
    const char* value;
};

// A row's position is its OrxConfIndex value, so a new variable needs the same place here and in
// the enum, before the closing bound.
const DefaultVar kDefaults[ORX_CONF_VAR_COUNT] = {
    {"_MIN_POSSIBLE_ORX_CONF_VAR_NAME", "_MIN_POSSIBLE_ORX_CONF_VAR_VALUE"},
    {"ORLAX_MAILNAMES_D", "/var/qmail/mailnames"},
    {"RBLSMTPD", "/usr/sbin/rblsmtpd"},
    {"CLIENT_PHP_BIN", "/usr/local/orx/bin/php-cli"},
    {"LIB_CRYPTO_PATH", "/lib/libcrypto.so"},
    {"LIB_SSL_PATH", "/lib/libssl.so"},
    {"AWSTATS_DOC_D", "/var/www/html/awstats"},
    {"AWSTATS_TOOLS_D", "/usr/share/awstats"},
    {"AWSTATS_BIN_D", "/var/www/cgi-bin/awstats"},
    {"AWSTATS_ETC_D", "/etc/awstats"},
    {"CATALINA_HOME", "/usr/share/tomcat5"},
    {"MAILMAN_VAR_D", "/var/lib/mailman"},
    {"MAILMAN_ROOT_D", "/usr/lib/mailman"},
    {"PGSQL_DATA_D", "/var/lib/pgsql/data"},
    {"PGSQL_BIN_D", "/usr/bin"},
    {"MYSQL_BIN_D", "/usr/bin"},
    {"MYSQL_VAR_D", "/var/lib/mysql"},
    {"WEB_STAT", "/usr/bin/webalizer"},
    {"DUMP_D", "/var/lib/orx/dumps"},
    {"DUMP_TMP_D", "/tmp"},
    {"NAMED_RUN_ROOT_D", "/var/named/run-root"},
    {"HTTPD_SERVICE", "httpd"},
    {"HTTPD_LOG_D", "/var/log/httpd"},
    {"HTTPD_INCLUDE_D", "/etc/httpd/conf.d"},
    {"HTTPD_CONF_D", "/etc/httpd/conf"},
    {"HTTPD_VHOSTS_D", "/var/www/vhosts"},
    {"MYSQL_SOCKET", "/var/lib/mysql/mysql.sock"},
    {"SA_MAX_MAIL_SIZE", "256000"},
    {"PRODUCT_ROOT_D", "/usr/local/orx"},
    {"_MAX_POSSIBLE_ORX_CONF_VAR_NAME", "_MAX_POSSIBLE_ORX_CONF_VAR_VALUE"},
};

// Level of the parser's complaints: above every system-log priority, so the
// console target never shows them.
const int kParserLevel = 12;
const unsigned long kInitialCapacity = 20;
// Keeps the byte count given to realloc from wrapping: with 16-byte entries, 2^60 - 2 of them take
// 2^64 - 32 bytes.
const unsigned long kMaxCapacity = (1UL << 60) - 2;

// The export and import read settings from helper threads while the main
// thread reads them too: the table is loaded, and a slot filled, under
// g_confMutex only.  A filled slot points into the table, which stays until
// orxConfReset, so it is read without the lock.  Both are constant-initialised
// and so usable from any static initialiser.
std::mutex g_confMutex;
// Set only after a parse has fully succeeded; its entries are not altered from then on, because
// readers hold bare pointers into them.
orx_conf_table* g_loaded = nullptr;
std::atomic<const char*> g_cache[ORX_CONF_VAR_COUNT] = {};

int g_maxLevel = 6;
char* g_target = nullptr;
int g_facility = LOG_MAIL;

// The file's bytes are classified here, never through <ctype.h>: bytes from
// 0x80 up are neither white space nor name characters in any locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void clearCache()
{
    for (auto& slot : g_cache)
        slot.store(nullptr, std::memory_order_release);
}

std::string confPath()
{
    try {
        return orlax::platformPath(orlax::platform::kOrxConf);
    } catch (...) {
        return orlax::platform::kOrxConf;
    }
}

// Makes room for one more entry: 20 slots at first, then 40, 80 and so on. On failure it returns
// -1 with errno ENOMEM and the old block stays in the table, so the caller can still free it.
int growTable(orx_conf_table* t)
{
    if (!t->entries) {
        t->entries = static_cast<orx_conf_entry*>(calloc(kInitialCapacity, sizeof(orx_conf_entry)));
        if (!t->entries) {
            t->capacity = 0;
            errno = ENOMEM;
            return -1;
        }
        t->capacity = kInitialCapacity;
        t->count = 0;
        t->sorted = 1;
        return 0;
    }
    if (t->count < t->capacity)
        return 0;
    unsigned long capacity = t->capacity * 2;
    // Matters for a table that arrives with fewer than 20 slots: a full one of 5 grows to 25, not
    // 10.
    if (capacity < t->count + kInitialCapacity)
        capacity = t->count + kInitialCapacity;
    orx_conf_entry* grown = nullptr;
    if (capacity <= kMaxCapacity)
        grown = static_cast<orx_conf_entry*>(realloc(t->entries, capacity * sizeof(orx_conf_entry)));
    if (!grown) {
        orlax_log(kParserLevel, "Unable to read configuration: %s", strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    t->entries = grown;
    t->capacity = capacity;
    return 0;
}

// Stores its own copies, cut to the given lengths. A name already present keeps its slot and takes
// the new value, so the last definition in a file wins, and sorted stays as it was because no name
// moved. The scan is linear since the table is out of order while it is being filled.
int insertEntry(orx_conf_table* t, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    if (growTable(t) != 0)
        return -1;
    char* n = strndup(name, nameLen);
    char* v = strndup(value, valueLen);
    if (!n || !v) {
        orlax_log(kParserLevel, "Unable to form configuration: %s", strerror(ENOMEM));
        free(n);
        free(v);
        errno = ENOMEM;
        return -1;
    }
    for (unsigned long i = 0; i < t->count; ++i) {
        if (strcmp(t->entries[i].name, n) == 0) {
            free(t->entries[i].value);
            t->entries[i].value = v;
            free(n);
            return 0;
        }
    }
    t->entries[t->count].name = n;
    t->entries[t->count].value = v;
    ++t->count;
    t->sorted = 0;
    return 0;
}

int compareEntries(const void* a, const void* b)
{
    return strcmp(static_cast<const orx_conf_entry*>(a)->name, static_cast<const orx_conf_entry*>(b)->name);
}

const char* findValue(const orx_conf_table* t, const char* name)
{
    if (!t || !t->entries)
        return nullptr;
    // The binary search relies on the order compareEntries produced in orxConfParseFile; an
    // unsorted table is scanned instead. The comparison reads names only, so the key needs no
    // value.
    if (t->sorted) {
        orx_conf_entry key = {const_cast<char*>(name), nullptr};
        const void* hit = bsearch(&key, t->entries, t->count, sizeof(orx_conf_entry), compareEntries);
        return hit ? static_cast<const orx_conf_entry*>(hit)->value : nullptr;
    }
    for (unsigned long i = 0; i < t->count; ++i)
        if (strcmp(t->entries[i].name, name) == 0)
            return t->entries[i].value;
    return nullptr;
}

// One "NAME value # comment" line; complaints are logged and the line skipped.
// Returns -1 only when the pair cannot be stored.
int parseLine(const char* line, orx_conf_table* table)
{
    const char* p = line;
    while (*p && isBlank(*p))
        ++p;
    if (!*p || *p == '#')
        return 0;
    const char* name = p;
    while (isNameChar(*p))
        ++p;
    size_t nameLen = p - name;
    // An empty name is refused here too: p then stands on a character that is neither blank nor
    // part of a name.
    if (!*p || !isBlank(*p)) {
        orlax_log(kParserLevel, "Invalid variable definition %s\nExpected a space after variable name\n", name);
        return 0;
    }
    ++p;
    while (*p && isBlank(*p))
        ++p;
    if (!*p || *p == '#') {
        orlax_log(kParserLevel, "Invalid variable definition %s\nExpected a value", name);
        return 0;
    }
    const char* value = p;
    // A '#' starts the comment even in the middle of a word: "DUMP_D /srv/a#b" gives "/srv/a". The
    // value cannot come out empty, as its first character is neither blank nor '#'.
    const char* end = strchr(value, '#');
    if (!end)
        end = value + strlen(value);
    // This also drops the line feed that getline leaves at the end.
    while (end > value && isBlank(end[-1]))
        --end;
    return insertEntry(table, name, nameLen, value, end - value);
}

// Called with g_confMutex held.
int loadLocked()
{
    if (g_loaded)
        return 0;
    orx_conf_table* table = static_cast<orx_conf_table*>(calloc(1, sizeof(orx_conf_table)));
    if (!table) {
        orlax_log(3, "Not enough memory to allocate Orlax runtime configuration structure");
        return -1;
    }
    table->sorted = 1;
    // The table stays private until parsing succeeds; on failure it is freed and g_loaded stays
    // null, so a later call tries the file again. The parser logs with g_confMutex held, and that
    // mutex is not recursive: a function installed in orlax_log must not read settings.
    if (orxConfParseFile(confPath().c_str(), table) != 0) {
        int err = errno;
        orxConfFreeTable(table);
        free(table);
        errno = err;
        return -1;
    }
    g_loaded = table;
    return 0;
}

} // namespace

extern "C" {

orlax_log_fn orlax_log = log_to_console;

// Leaves the record empty but usable: with entries null, growTable starts afresh, and a second
// call has nothing to free.
void orxConfFreeTable(orx_conf_table* table)
{
    if (!table)
        return;
    for (unsigned long i = 0; i < table->count; ++i) {
        free(table->entries[i].name);
        free(table->entries[i].value);
    }
    free(table->entries);
    table->entries = nullptr;
    table->capacity = 0;
    table->count = 0;
    table->sorted = 1;
}

// Adds to what the table already holds and sorts once, after the last line. When storing or
// reading fails, the entries gathered so far remain, and the caller has to free them.
int orxConfParseFile(const char* path, orx_conf_table* table)
{
    if (growTable(table) != 0)
        return -1;
    FILE* f = fopen(path, "re");
    if (!f) {
        int err = errno;
        orlax_log(kParserLevel, "unable to open configuration file %s: %s\n", path, strerror(err));
        errno = err;
        return -1;
    }
    char* line = nullptr;
    size_t size = 0;
    errno = 0;
    while (getline(&line, &size, f) != -1) {
        if (parseLine(line, table) != 0) {
            int err = errno;
            free(line);
            fclose(f);
            errno = err;
            return -1;
        }
    }
    // Taken at once, because free and fclose may overwrite errno before it is reported.
    int err = errno;
    bool failed = ferror(f) != 0;
    free(line);
    fclose(f);
    if (!table->sorted) {
        qsort(table->entries, table->count, sizeof(orx_conf_entry), compareEntries);
        table->sorted = 1;
    }
    if (!failed)
        return 0;
    orlax_log(kParserLevel, "Unable to read configuration file: %s", strerror(err));
    errno = err;
    return -1;
}

int orxConfLoad(void)
{
    std::lock_guard<std::mutex> lock(g_confMutex);
    return loadLocked();
}

const char* orxConfGetByIndex(int index)
{
    if (index < 0 || index >= ORX_CONF_VAR_COUNT) {
        errno = EINVAL;
        return nullptr;
    }
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the text behind it.
    if (const char* cached = g_cache[index].load(std::memory_order_acquire))
        return cached;
    // A failed load sets errno although the lookup still succeeds with the default, so the
    // caller's value is put back.
    int saved = errno;
    const char* value = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_confMutex);
        // Another thread may have filled the slot while this one waited; the mutex already gives
        // the ordering, so a relaxed load is enough.
        value = g_cache[index].load(std::memory_order_relaxed);
        if (!value && loadLocked() == 0) {
            value = findValue(g_loaded, kDefaults[index].name);
            // Only values from the file are cached. A default leaves the slot empty, and the next
            // lookup takes the lock again.
            if (value)
                g_cache[index].store(value, std::memory_order_release);
        }
    }
    errno = saved;
    return value ? value : kDefaults[index].value;
}

const char* orxConfGetDefault(const char* name)
{
    if (name) {
        for (int i = 0; i < ORX_CONF_MAX_POSSIBLE; ++i)
            if (strcmp(kDefaults[i].name, name) == 0)
                return orxConfGetByIndex(i);
    }
    orlax_log(3, "variable '%s' was found neither in %s, nor in compile-time defaults",
              name ? name : "", confPath().c_str());
    return nullptr;
}

void orxConfReset(void)
{
    std::lock_guard<std::mutex> lock(g_confMutex);
    if (g_loaded) {
        orxConfFreeTable(g_loaded);
        free(g_loaded);
        g_loaded = nullptr;
    }
    clearCache();
}

void log_to_console(int level, const char* format, ...)
{
    if (level > g_maxLevel)
        return;
    if (g_target && strcasecmp(g_target, "console") != 0 && strcasecmp(g_target, "stderr") != 0)
        return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vfprintf uses up args, so standard output needs a copy of its own.
    va_copy(again, args);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    if (!g_target || strcasecmp(g_target, "console") == 0) {
        vfprintf(stdout, format, again);
        fputc('\n', stdout);
        fflush(stdout);
    }
    va_end(again);
    va_end(args);
}

void log_set_level(int level)
{
    g_maxLevel = level > 0 ? level : 0;
    if (!g_target) {
        int top = g_maxLevel > 30 ? 30 : g_maxLevel;
        // Bit n admits priority n: level 6 gives (1 << 7) - 1 = 127, priorities 0 to 6.
        setlogmask((1 << (top + 1)) - 1);
    }
}

void log_init(const char* target, int level, int facility, int options, const char* ident)
{
    g_facility = facility;
    free(g_target);
    // Has to be set before log_set_level runs, which looks at g_target to decide whether the
    // system-log mask applies.
    g_target = target ? strdup(target) : nullptr;
    if (target) {
        orlax_log = log_to_console;
    } else {
        closelog();
        // openlog keeps the pointer rather than a copy, so ident must stay valid for as long as
        // the system log is used.
        openlog(ident, options | LOG_PID, g_facility);
        orlax_log = syslog;
    }
    log_set_level(level);
}

// Formats into 4096 bytes and grows the buffer for a longer text; if growing fails, the shortened
// text is written, and without any buffer a fixed message is. With status 0 the caller gets its
// errno back unchanged.
int report_message(int status, int /*unused*/, const char* format, ...)
{
    int saved = errno;
    static const char kNoMemory[] = "Can't allocate memory for error message";
    size_t size = 4096;
    char* text = static_cast<char*>(malloc(size));
    if (text) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        int n = vsnprintf(text, size, format, args);
        text[size - 1] = '\0';  // whatever a failed formatting left behind
        if (n >= 0 && static_cast<size_t>(n) >= size) {
            if (char* grown = static_cast<char*>(realloc(text, n + 1))) {
                text = grown;
                size = n + 1;
                vsnprintf(text, size, format, again);
            }
        }
        va_end(again);
        va_end(args);
        errno = saved;
        if (saved != 0) {
            char suffix[512];
            snprintf(suffix, sizeof suffix, "\nSystem error %d: %s", saved, strerror(saved));
            size_t used = strlen(text);
            // A text of 4090 characters with a suffix of 30 needs 4121 bytes, more than 4096, so
            // the buffer grows. If it cannot, the suffix is left out whole.
            size_t need = used + strlen(suffix) + 1;
            if (need > size) {
                if (char* grown = static_cast<char*>(realloc(text, need))) {
                    text = grown;
                    size = need;
                }
            }
            if (need <= size)
                memcpy(text + used, suffix, strlen(suffix) + 1);
        }
    }
    const char* out = text ? text : kNoMemory;
    size_t len = strlen(out);
    bool endsWithLf = len > 0 && out[len - 1] == '\n';
    FILE* streams[] = {stderr, stdout};
    for (FILE* s : streams) {
        fputs(out, s);
        if (!endsWithLf)
            fputc('\n', s);
        fflush(s);
    }
    free(text);
    if (status != 0)
        exit(status);
    errno = saved;
    return 0;
}

} // extern "C"
