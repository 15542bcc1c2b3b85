// The frame of one run in the text log, and the test-status hook with which a
// test rig can force a run's message and exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orlax {

typedef std::function<void()> ProcessCallback;
typedef std::vector<ProcessCallback> ProcessCallbackList;

// Two process-wide callback lists; the run logger puts its daemon callback
// into the second.  Nothing in this program runs them.
ProcessCallbackList& firstCallbackList();
ProcessCallbackList& secondCallbackList();

// Writes "<name> started : <arguments>" when built and "<name> finished. ..."
// when destroyed, both at level 3.  Credentials in the arguments are masked.
class StartStopLogger {
public:
    StartStopLogger(const std::string& name, int argc, char** argv);
    ~StartStopLogger();
    StartStopLogger(const StartStopLogger&) = delete;
    StartStopLogger& operator=(const StartStopLogger&) = delete;

    void setExitCode(int code) { exitCode_ = code; }
    void onDaemonized();

    // The start line's argument text.
    static std::string joinArguments(int argc, char** argv);

private:
    std::string name_;
    int pid_;
    int exitCode_;
};

// Reads "qa-status-test.cfg" of the module directory once.  Active when the
// file holds a complete entry for the program; never fails.
//
// Because the entry can force any exit code of a tool run as root, the file
// is honoured only when it is a regular file owned by root and writable by
// nobody else, and only exit codes 0 to 255 count.
class QaStatusTest {
public:
    explicit QaStatusTest(const std::string& programName);

    bool isActive() const { return active_; }
    const std::string& getMessage() const { return message_; }
    int getErrorCode() const { return errorCode_; }
    int getSeverity() const { return severity_; }

private:
    void read(const std::string& programName);

    bool active_ = false;
    int errorCode_ = 0;
    int severity_ = 10;
    std::string message_;
};

} // namespace orlax
