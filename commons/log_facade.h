// The one process-wide log object.  It exists only while a log runs (the text
// log of text_log.h, the XML result log); every call first asks
// LogFacade::instance() and does nothing when it is null.
#pragma once

#include "commons/exceptions.h"

#include <boost/format.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orlax {

// Log levels: smaller is more important.
enum LogLevel { LevelError = 0, LevelWarning = 1, LevelInfo = 2, LevelVerbose = 3, LevelDebug = 4 };

// Locates an `object` element of the XML result log, outermost first.
typedef std::vector<std::pair<std::string, std::string>> ObjectPath;

// A text log.
class DebugLog {
public:
    virtual ~DebugLog() = default;
    virtual void logInfo(const std::string& text) = 0;
    virtual void logError(const std::string& text) = 0;
    virtual void logFormat(const boost::format& format);
    virtual void logException(const IExTraceable& e);
    virtual bool isVerbose() const = 0;
    virtual bool isDebug() const = 0;
};

// A result log that collects messages by object and status.
class Log {
public:
    virtual ~Log() = default;
    virtual void setStatus(int severity) = 0;
    virtual void addMessage(const IExTraceable& e) = 0;
    virtual void addMessage(int severity, const IExTraceable& e) = 0;
    virtual void addMessage(const IExTraceable& e, const ObjectPath& path) = 0;
    virtual void addMessage(int severity, const IExTraceable& e, const ObjectPath& path) = 0;
    virtual void beginObject(const std::string& name, const std::string& type) = 0;
    virtual void endObject() = 0;
    virtual ObjectPath getObjectPath() const = 0;
};

// Renders an exception and its included ones as text.
class TextMsgFormatter : public ExInfoVisitor {
public:
    void visitCode(const std::string& v) override { code_ = v; }
    void visitId(const std::string& v) override { id_ = v; }
    void visitDescription(const std::string& v) override { description_ = v; }
    void visitFunction(const std::string& v) override { function_ = v; }
    void visitFile(const std::string& v) override { file_ = v; }
    void visitLine(int v) override { line_ = v; }
    void visitInner() override;
    void visitSeverity(int v) override { severity_ = v; }
    // The accumulated text with the current block appended.
    std::string getText() const;

private:
    std::string block() const;

    std::string text_;
    std::string code_;
    std::string id_;
    std::string function_;
    std::string file_;
    int line_ = 0;
    std::string description_;
    int severity_ = 0;
};

std::string renderExceptionText(const IExTraceable& e);

class LogFacade {
public:
    static LogFacade* instance();
    static LogFacade* acquire();
    static void release();

    // Process-wide pointers to the running logs; owned by their start and stop functions.
    static void setCurrentDebugLog(DebugLog* log);
    static void setCurrentResultLog(Log* log);

    static int levelToSeverity(int level);
    static int severityToLevel(int severity);

    int getLevel() const { return level_; }
    void setLevel(int level) { level_ = level; }
    bool enabled(int level) const { return level <= level_; }

    // Hands a finished text to the running logs, with no level test.
    void write(int level, const std::string& text, const ObjectPath* path = nullptr);

    void log(int level, const std::string& text);
    void log(int level, const ObjectPath& path, const std::string& text);

    template <class A1, class... Rest>
    void log(int level, const std::string& format, const A1& a1, const Rest&... rest)
    {
        if (!enabled(level))
            return;
        std::string text;
        try {
            boost::format f(format);
            f % a1;
            (void)std::initializer_list<int>{(f % rest, 0)...};
            text = f.str();
        } catch (const boost::io::format_error& e) {
            text = (boost::format("%1%: %2%") % e.what() % format).str();
        }
        write(level, text);
    }

    void debug(const std::string& text) { log(LevelDebug, text); }
    void verbose(const std::string& text) { log(LevelVerbose, text); }
    void info(const std::string& text) { log(LevelInfo, text); }
    void warning(const std::string& text) { log(LevelWarning, text); }
    void error(const std::string& text) { log(LevelError, text); }

    void logException(int level, const IExTraceable& e);
    void logException(const IExTraceable& e);
    void logException(int level, const ObjectPath& path, const IExTraceable& e);
    void logException(const ObjectPath& path, const IExTraceable& e);

    void markSuccess();
    ObjectPath getObjectPath() const;

private:
    LogFacade() = default;
    void logExceptionAt(int level, const ObjectPath* path, const IExTraceable& e);

    DebugLog* debugLog_ = nullptr;
    Log* resultLog_ = nullptr;
    int level_ = LevelInfo;
    // A command's helper threads (a tool run beside tar, a storage reached
    // while the dump is read) log too: one entry at a time.
    std::recursive_mutex writing_;
};

// Shorthands that skip the call when no log runs.
template <class... Args>
inline void logMessage(int level, const Args&... args)
{
    if (LogFacade* f = LogFacade::instance())
        f->log(level, args...);
}

inline void logExceptionAt(int level, const IExTraceable& e)
{
    if (LogFacade* f = LogFacade::instance())
        f->logException(level, e);
}

} // namespace orlax
