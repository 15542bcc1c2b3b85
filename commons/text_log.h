// The text log: the DebugLog that writes through the log4cpp category "p.log"
// into the session's "migration.log", configured by the module directory's
// "log4cpp.properties".
#pragma once

#include "commons/log_facade.h"

#include <string>

namespace orlax {

// One log4cpp event per line: ERROR for logError, INFO for logInfo.  Which
// events reach a file is up to the priorities of the property file.
class Log4cppDebugLog : public DebugLog {
public:
    Log4cppDebugLog(bool verbose, bool debug) : verbose(verbose), debug(debug) {}

    void logInfo(const std::string& text) override;
    void logError(const std::string& text) override;
    bool isVerbose() const override { return verbose; }
    bool isDebug() const override { return debug; }

private:
    bool verbose;
    bool debug;
};

// Configures log4cpp once per process from getLog4cppConfigFile(), with
// ${LOG_FILE_NAME} the session's log file and ${CUSTOM_LOG_FILE_NAME} the
// value of CUSTOM_LOG ("" when unset).  Without `debug` the root appender
// "A2" is detached; with CUSTOM_LOG set (even empty) "CUSTOMLOG" is attached
// to the root.  Needs the session (createSession).  A property file that
// cannot be read raises, and a later call tries again.
void configureLog4cpp(bool debug);

// Starts the text log: configures log4cpp, makes the Log4cppDebugLog the
// process-wide text log and acquires the log facade at level 3 (4 with debug;
// verbose only shows in isVerbose(), and not together with debug).
void initDebugLog(bool verbose, bool debug);

// Stops the text log and releases the facade; later log calls are dropped.
void shutdownDebugLog();

// While one lives (they nest), the text log's files take the lines of
// INFO and below in blocks: a listing logs several lines for each of
// thousands of dumps.  The bytes are those written line by line; a line of
// WARN or ERROR, a block of 64 KiB and the end of the outermost scope write
// what is held.  Outside such a scope every line is written at once.
class ScopedLogBatch {
public:
    ScopedLogBatch();
    ~ScopedLogBatch();
    ScopedLogBatch(const ScopedLogBatch&) = delete;
    ScopedLogBatch& operator=(const ScopedLogBatch&) = delete;
};

} // namespace orlax
