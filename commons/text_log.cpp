#include "commons/text_log.h"

#include "commons/product_paths.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlax {

namespace {

// Looked up before main so that the category exists before any configuration.
log4cpp::Category& g_category = log4cpp::Category::getInstance("p.log");

Log4cppDebugLog* g_textLog = nullptr;
bool g_configured = false;

// Sets environment variables for the lifetime of the object and puts the
// previous values back afterwards, so that they do not leak into children.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value)
    {
        const char* old = getenv(name.c_str());
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

} // namespace

void Log4cppDebugLog::logInfo(const std::string& text) { g_category.infoStream() << text; }

void Log4cppDebugLog::logError(const std::string& text) { g_category.errorStream() << text; }

void configureLog4cpp(bool debug)
{
    if (g_configured)
        return;

    const SessionFiles* session = getSession();
    if (!session)
        throw std::logic_error("the text log needs the session directory: call createSession first");
    const char* customLog = getenv("CUSTOM_LOG");
    {
        // The stock configurator takes a file name only; it fills ${NAME}
        // from the environment, so the variables are handed over that way.
        ScopedEnvironment variables;
        variables.set("LOG_FILE_NAME", session->getLogFile());
        variables.set("CUSTOM_LOG_FILE_NAME", customLog ? customLog : "");
        log4cpp::PropertyConfigurator::configure(getLog4cppConfigFile());
    }

    log4cpp::Category& root = log4cpp::Category::getRoot();
    if (!debug) {
        if (log4cpp::Appender* a2 = root.getAppender("A2"))
            root.removeAppender(a2);
    }
    if (customLog) {
        if (log4cpp::Appender* custom = root.getAppender("CUSTOMLOG"))
            root.addAppender(custom);
    }
    g_configured = true;
}

void initDebugLog(bool verbose, bool debug)
{
    configureLog4cpp(debug);
    delete g_textLog;
    g_textLog = new Log4cppDebugLog(verbose && !debug, debug);
    LogFacade::setCurrentDebugLog(g_textLog);
    LogFacade::acquire()->setLevel(debug ? LevelDebug : LevelVerbose);
}

void shutdownDebugLog()
{
    delete g_textLog;
    g_textLog = nullptr;
    LogFacade::setCurrentDebugLog(nullptr);
    LogFacade::release();
}

} // namespace orlax
