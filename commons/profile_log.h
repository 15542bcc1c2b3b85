// The profile log: when each profiled action started and how long it took,
// one JSON array per line appended to a file.
//
//   start record:  ["<logger name>", "<action type name>", "<name>", "<details>"]
//   finish record: [<duration in whole milliseconds>]
//
// Actions cost a clock reading and write nothing while no profile log is open.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fstream>
#include <string>

namespace orlax {

// "Main" (1), "Execute command" (2), "Restore server" (3) ... "Unpack CID"
// (27); "Unspecified" for any other type.
std::string actionTypeName(int type);

class ProfAction {
public:
    ProfAction(int type, const std::string& name, const std::string& details);
    // An executed command (type 2); `argv` ends with a null entry.
    explicit ProfAction(char* const* argv);
    // The program itself (type 1).
    ProfAction(int argc, char** argv);
    ProfAction(const ProfAction&) = delete;
    ProfAction& operator=(const ProfAction&) = delete;
    // Reports the end to the profile log, when one is open.
    ~ProfAction();

    int type;
    std::string name;
    std::string details;
    boost::posix_time::ptime start;
    boost::posix_time::ptime end;  // not_a_date_time until the action ends

private:
    void describe(char* const* argv, int count);
};

class ProfLogger {
public:
    // Opens `path` for appending; when it opens, this becomes the process-wide
    // profile log.  A file that does not open raises nothing.
    ProfLogger(const std::string& loggerName, const std::string& path);
    ProfLogger(const ProfLogger&) = delete;
    ProfLogger& operator=(const ProfLogger&) = delete;
    virtual ~ProfLogger();

    virtual void start(const ProfAction& action);
    virtual void finish(const ProfAction& action);

    static ProfLogger* instance();

private:
    std::string loggerName_;
    std::ofstream out_;
};

} // namespace orlax
