/*
 * Keeps logged lines in memory for searching; the captured variant also registers itself as the
 * current log while it lives.
 */
#include "tests/support/recording_log.h"

namespace xrbtest {

bool RecordingLog::has(const std::string& part) const
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

bool RecordingLog::hasLine(const std::string& line) const
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

std::string RecordingLog::all() const
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

void RecordingLog::clear()
{
    lines.clear();
    priorities.clear();
}

void RecordingLog::add(const char* priority, const std::string& text)
{
    // Both vectors grow together, so an index means the same entry in each; clear() must empty
    // both.
    lines.push_back(text);
    priorities.push_back(priority);
}

CapturedLog::CapturedLog(int level)
{
    orlax::LogFacade::setCurrentDebugLog(this);
    orlax::LogFacade::acquire()->setLevel(level);
}

CapturedLog::~CapturedLog()
{
    // Deregistering comes first, so the facade no longer points at this object when its vectors
    // go.
    orlax::LogFacade::setCurrentDebugLog(nullptr);
    orlax::LogFacade::release();
}

} // namespace xrbtest
