/*
 * Sends messages and exceptions to a result log and a debug log through one shared,
 * reference-counted LogFacade, and renders exceptions and positional formats as text. The
 * setCurrent functions only store pointers in globals; the facade copies them in acquire and
 * release, so a changed log takes effect at the next such call. Plain text passes through write
 * and exceptions through logExceptionAt, both under the same mutex and only for an enabled level.
 */
#include "commons/log_facade.h"

#include "commons/syslib/held_paths.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <locale>

namespace orlax {

namespace {
LogFacade* g_instance = nullptr;
int g_refCount = 0;
DebugLog* g_debugLog = nullptr;
Log* g_resultLog = nullptr;

// The result log takes a message at the severity of its level.
void addToResultLog(Log& log, int level, const IExTraceable& e, const ObjectPath* path)
{
    if (path)
        log.addMessage(LogFacade::levelToSeverity(level), e, *path);
    else
        log.addMessage(LogFacade::levelToSeverity(level), e);
}

void writeToDebugLog(DebugLog& log, int level, const std::string& text)
{
    if (level == LevelError)
        log.logError(text);
    else
        log.logInfo(text);
}

} // namespace

namespace logtext {

// Expands "%N%" and "%%" in one pass and appends the result to out. With the argument "x",
// "a%1%b%%" gives "axb%". It returns false for other directives, and out may then already hold
// part of the text, so it is usable only after true.
bool formatPositional(std::string_view format, const PlainArg* args, std::size_t count, std::string& out)
{
    std::size_t size = format.size();
    for (std::size_t i = 0; i < count; ++i)
        size += args[i].text.size();
    out.reserve(size);
    std::size_t largest = 0;
    std::size_t done = 0;
    for (std::size_t mark = format.find('%'); mark != std::string_view::npos; mark = format.find('%', done)) {
        out.append(format.data() + done, mark - done);
        if (mark + 1 < format.size() && format[mark + 1] == '%') {
            out += '%';
            done = mark + 2;
            continue;
        }
        // "%N%" with N from 1; a '0' first is a flag to boost::format.
        std::size_t at = mark + 1;
        std::size_t n = 0;
        // At most six digits are read, so n cannot overflow; a seventh is left standing where the
        // closing '%' must be, and the format is refused.
        while (at < format.size() && format[at] >= '0' && format[at] <= '9' && at - mark <= 6)
            n = n * 10 + static_cast<std::size_t>(format[at++] - '0');
        if (at == mark + 1 || format[mark + 1] == '0' || at >= format.size() || format[at] != '%' || n > count)
            return false;
        out.append(args[n - 1].text.data(), args[n - 1].text.size());
        largest = std::max(largest, n);
        done = at + 1;
    }
    out.append(format.data() + done, format.size() - done);
    // boost::format refuses arguments its directives do not reach.
    return largest == count;
}

// std::locale() copies the global C++ locale, so the answer can change after a call of
// std::locale::global.
bool classicNumbers() { return std::locale() == std::locale::classic(); }

} // namespace logtext

void DebugLog::logFormat(const boost::format& format) { logInfo(format.str()); }

void DebugLog::logException(const IExTraceable& e) { logInfo(renderExceptionText(e)); }

std::string TextMsgFormatter::block() const
{
    return formatText("%1%[%2%]: %3% [%4%:%5%]\n%6%", code_, id_, description_, file_, line_, function_);
}

// Closes the block of the exception gathered so far, before the fields are filled from the inner
// one. The last block is never closed this way, which is why getText adds it.
void TextMsgFormatter::visitInner()
{
    text_ += block();
    text_ += "\nInner exception:\n";
}

std::string TextMsgFormatter::getText() const { return text_ + block(); }

std::string renderExceptionText(const IExTraceable& e)
{
    TextMsgFormatter formatter;
    e.accept(formatter);
    return formatter.getText();
}

LogFacade* LogFacade::instance() { return g_instance; }

// Each call needs a matching release: the first creates the object, and the release that brings
// the count to 0 deletes it. With two holders the first release leaves it alive for the second.
LogFacade* LogFacade::acquire()
{
    if (!g_instance)
        g_instance = new LogFacade();
    ++g_refCount;
    g_instance->debugLog_ = g_debugLog;
    g_instance->resultLog_ = g_resultLog;
    return g_instance;
}

void LogFacade::release()
{
    if (!g_instance)
        return;
    // The remaining holders also get the current logs, just as after an acquire.
    g_instance->debugLog_ = g_debugLog;
    g_instance->resultLog_ = g_resultLog;
    if (--g_refCount <= 0) {
        delete g_instance;
        g_instance = nullptr;
        g_refCount = 0;
    }
}

void LogFacade::setCurrentDebugLog(DebugLog* log) { g_debugLog = log; }
void LogFacade::setCurrentResultLog(Log* log) { g_resultLog = log; }

int LogFacade::levelToSeverity(int level)
{
    switch (level) {
    case LevelError: return SeverityError;
    case LevelWarning: return SeverityWarning;
    default: return SeverityInfo;
    }
}

// Not a true inverse of levelToSeverity: LevelVerbose becomes SeverityInfo there, which comes back
// as LevelInfo. Severities not listed here count as verbose.
int LogFacade::severityToLevel(int severity)
{
    switch (severity) {
    case SeverityError: return LevelError;
    case SeverityWarning: return LevelWarning;
    case SeverityInfo: return LevelInfo;
    default: return LevelVerbose;
    }
}

void LogFacade::write(int level, const std::string& logged, const ObjectPath* path)
{
    const std::string text = showHeldPaths(logged);
    // The mutex is recursive, so a log that logs again on the same thread during this call does
    // not deadlock.
    std::lock_guard<std::recursive_mutex> lock(writing_);
    // Levels numerically above LevelInfo reach the debug log alone.
    if (resultLog_ && level <= LevelInfo) {
        // The text is the message as it stands: escape it so it is not read as a format.
        ExTraceableBase<ExDefault> carrier("", boost::replace_all_copy(text, "%", "%%"));
        addToResultLog(*resultLog_, level, carrier, path);
    }
    if (debugLog_)
        writeToDebugLog(*debugLog_, level, text);
}

void LogFacade::log(int level, const std::string& text)
{
    if (enabled(level))
        write(level, text);
}

void LogFacade::log(int level, const ObjectPath& path, const std::string& text)
{
    if (enabled(level))
        write(level, text, &path);
}

// The common end of the logException overloads; path is null when the caller gave none. The result
// log receives the exception itself, the debug log its rendered text.
void LogFacade::logExceptionAt(int level, const ObjectPath* path, const IExTraceable& e)
{
    if (!enabled(level))
        return;
    std::lock_guard<std::recursive_mutex> lock(writing_);
    if (resultLog_ && level <= LevelInfo)
        addToResultLog(*resultLog_, level, e, path);
    if (debugLog_)
        writeToDebugLog(*debugLog_, level, showHeldPaths(renderExceptionText(e)));
}

void LogFacade::logException(int level, const IExTraceable& e) { logExceptionAt(level, nullptr, e); }

// Without an explicit level, the exception's own severity decides, and with it whether the entry
// is enabled and which logs take it.
void LogFacade::logException(const IExTraceable& e) { logExceptionAt(severityToLevel(e.getSeverity()), nullptr, e); }

void LogFacade::logException(int level, const ObjectPath& path, const IExTraceable& e)
{
    logExceptionAt(level, &path, e);
}

void LogFacade::logException(const ObjectPath& path, const IExTraceable& e)
{
    logExceptionAt(severityToLevel(e.getSeverity()), &path, e);
}

// Does nothing without a result log; likewise getObjectPath then returns a default-constructed
// path.
void LogFacade::markSuccess()
{
    if (resultLog_)
        resultLog_->setStatus(SeveritySuccess);
}

ObjectPath LogFacade::getObjectPath() const { return resultLog_ ? resultLog_->getObjectPath() : ObjectPath(); }

} // namespace orlax
