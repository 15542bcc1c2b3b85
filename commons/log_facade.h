// The one process-wide log object.  It exists only while a log runs (the text
// log of text_log.h, the XML result log); every call first asks
// LogFacade::instance() and does nothing when it is null.
#pragma once

#include "commons/exceptions.h"

#include <boost/format.hpp>
#include <charconv>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orlax {

namespace logtext {

// One argument of a text as boost::format prints it, where that is plain: the
// bytes of a string, the decimal digits of an integer.
struct PlainArg {
    std::string_view text;
    bool integer = false;
    char digits[24];
};

template <class T>
constexpr bool kPlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                               !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                               !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> &&
                               !std::is_same_v<T, char32_t>;

// False for an argument of any other type (and for a null C string).
template <class T>
bool takePlain(const T& value, PlainArg& arg)
{
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        arg.text = value;
        return true;
    } else if constexpr (std::is_array_v<T> && (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)) {
        arg.text = std::string_view(value);
        return true;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        if (!value)
            return false;
        arg.text = std::string_view(value);
        return true;
    } else if constexpr (kPlainInteger<U>) {
        const std::to_chars_result end = std::to_chars(arg.digits, arg.digits + sizeof arg.digits, value);
        arg.text = std::string_view(arg.digits, static_cast<std::size_t>(end.ptr - arg.digits));
        arg.integer = true;
        return true;
    } else {
        (void)value;
        (void)arg;
        return false;
    }
}

// Appends to out the text of a format whose only directives are "%N%" and
// "%%", with exactly as many arguments as its largest N; false (out then
// undefined) for anything else, which is left to boost::format.
bool formatPositional(std::string_view format, const PlainArg* args, std::size_t count, std::string& out);

// Whether integers stream as plain digits: the global locale is the classic one.
bool classicNumbers();

} // namespace logtext

// The text of boost::format(format) % args... .str(), with the same bytes.
// Formats of "%N%" and "%%" directives alone, over strings and integers, are
// filled in directly (a log line is formatted for each of thousands of
// dumps); anything else, a format boost::format refuses included, goes to
// boost::format itself, which throws what it throws.
template <class... Args>
std::string formatText(std::string_view format, const Args&... args)
{
    constexpr std::size_t count = sizeof...(Args);
    logtext::PlainArg plain[count > 0 ? count : 1];
    std::size_t next = 0;
    bool direct = true;
    bool integers = false;
    (void)std::initializer_list<int>{
        (direct = logtext::takePlain(args, plain[next]) && direct, integers = integers || plain[next].integer, ++next,
         0)...};
    if (direct && (!integers || logtext::classicNumbers())) {
        std::string text;
        if (logtext::formatPositional(format, plain, count, text))
            return text;
    }
    boost::format f{std::string(format)};
    (void)std::initializer_list<int>{(f % args, 0)...};
    return f.str();
}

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

    // The text is formatText's; a format it refuses is logged as the
    // refusal and the format.
    template <class A1, class... Rest>
    void log(int level, std::string_view format, const A1& a1, const Rest&... rest)
    {
        if (!enabled(level))
            return;
        std::string text;
        try {
            text = formatText(format, a1, rest...);
        } catch (const boost::io::format_error& e) {
            text = formatText("%1%: %2%", e.what(), format);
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
