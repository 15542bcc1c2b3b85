// A text log that keeps its lines in memory, for tests of what gets logged.
#pragma once

#include "commons/log_facade.h"

#include <string>
#include <vector>

namespace xrbtest {

class RecordingLog : public orlax::DebugLog {
public:
    std::vector<std::string> lines;      // texts, in order
    std::vector<std::string> priorities; // "INFO" or "ERROR", one per line

    void logInfo(const std::string& text) override { add("INFO", text); }
    void logError(const std::string& text) override { add("ERROR", text); }
    bool isVerbose() const override { return true; }
    bool isDebug() const override { return true; }

    // True when some line contains `part`.
    bool has(const std::string& part) const;
    // True when some line is exactly `line`.
    bool hasLine(const std::string& line) const;
    // Every line, one per row (for failure messages).
    std::string all() const;
    void clear();

private:
    void add(const char* priority, const std::string& text);
};

// A RecordingLog that is the running text log while it lives, at `level`.
class CapturedLog : public RecordingLog {
public:
    explicit CapturedLog(int level = orlax::LevelDebug);
    ~CapturedLog() override;
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
};

} // namespace xrbtest
