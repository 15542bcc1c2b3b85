#include "commons/text_log.h"

#include "commons/product_paths.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <set>
#include <typeinfo>
#include <mutex>
#include <stdexcept>
#include <sys/time.h>
#include <unistd.h>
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

// The pattern of the shipped properties file, formatted here without
// log4cpp's general pattern machinery.
const char kPlainPattern[] = "%d{%Y-%m-%d %H:%M:%S} [%p] %m%n";

// The nesting depth of ScopedLogBatch.
std::atomic<int> g_batchDepth{0};

void forgetDirectRoute();

// Reaches the file and the layout of a file appender the configuration
// made, so that another appender can take them over.
struct FileAppenderParts : log4cpp::FileAppender {
    static int fd(log4cpp::FileAppender& appender) { return appender.*(&FileAppenderParts::_fd); }
    static log4cpp::Layout& layout(log4cpp::FileAppender& appender)
    {
        return (appender.*(&FileAppenderParts::_getLayout))();
    }
};

// Writes all of text to fd.
void writeAll(int fd, const std::string& text)
{
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // as log4cpp's own appender: a log that cannot be written is dropped
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

// A file appender of the configuration with the same file and pattern: the
// same bytes, written line by line, or in blocks while a ScopedLogBatch
// lives.  The shipped pattern is formatted directly.
class BatchingFileAppender : public log4cpp::LayoutAppender {
public:
    BatchingFileAppender(const std::string& name, int fd, const std::string& pattern)
        : log4cpp::LayoutAppender(name), fd_(fd), plain_(pattern == kPlainPattern), owner_(::getpid())
    {
        log4cpp::PatternLayout* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern(pattern);
        setLayout(layout);
        std::lock_guard<std::mutex> lock(all().mutex);
        all().appenders.push_back(this);
    }
    ~BatchingFileAppender() override
    {
        {
            std::lock_guard<std::mutex> lock(all().mutex);
            auto& list = all().appenders;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        forgetDirectRoute();
        close();
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flushHeld();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool reopen() override { return true; }

    // Writes the lines held.
    void flush()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flushHeld();
    }

    static void flushAll()
    {
        std::lock_guard<std::mutex> lock(all().mutex);
        for (BatchingFileAppender* appender : all().appenders)
            appender->flush();
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plain_)
            formatPlain(event.timeStamp.getSeconds(), event.priority, event.message);
        else
            held_ += _getLayout().format(event);
        flushUnlessBatched(event.priority);
    }

public:
    // Whether a line may come by appendPlain: the shipped pattern, no
    // threshold and no filter, so that every event is written as it is.
    bool takesPlainLines() { return plain_ && getThreshold() == log4cpp::Priority::NOTSET && !getFilter(); }

    // What _append writes for an event of this second, priority and message.
    void appendPlain(std::time_t second, log4cpp::Priority::Value priority, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        formatPlain(second, priority, message);
        flushUnlessBatched(priority);
    }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    struct Registry {
        std::mutex mutex;
        std::vector<BatchingFileAppender*> appenders;
    };
    static Registry& all()
    {
        static Registry* registry = new Registry();
        return *registry;
    }

    // "%d{%Y-%m-%d %H:%M:%S} [%p] %m%n" as log4cpp formats it (local time of
    // the event's second), the date made once per second.
    void formatPlain(std::time_t second, log4cpp::Priority::Value priority, const std::string& message)
    {
        if (second != second_) {
            struct std::tm local;
            localtime_r(&second, &local);
            stampSize_ = std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &local);
            second_ = second;
        }
        held_.append(stamp_, stampSize_);
        held_ += " [";
        held_ += log4cpp::Priority::getPriorityName(priority);
        held_ += "] ";
        held_ += message;
        held_ += '\n';
    }

    void flushUnlessBatched(log4cpp::Priority::Value priority)
    {
        const bool batched = g_batchDepth.load() > 0 && priority >= log4cpp::Priority::INFO;
        if (!batched || held_.size() >= kBlock)
            flushHeld();
    }

    // A forked child never writes what its parent held (nor logs itself).
    void flushHeld()
    {
        if (!held_.empty() && fd_ >= 0 && ::getpid() == owner_)
            writeAll(fd_, held_);
        held_.clear();
    }

    std::mutex mutex_;
    int fd_;
    const bool plain_;
    const pid_t owner_;
    std::string held_;
    std::time_t second_ = -1;
    char stamp_[64] = {0};
    std::size_t stampSize_ = 0;
};

// Puts a BatchingFileAppender in place of each plain file appender with a
// pattern layout attached to the root category alone; the others stay.
void takeOverFileAppenders()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    std::set<log4cpp::Appender*> shared;
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* category : *categories) {
        if (category != &root)
            for (log4cpp::Appender* appender : category->getAllAppenders())
                shared.insert(appender);
    }
    for (log4cpp::Appender* appender : root.getAllAppenders()) {
        if (typeid(*appender) != typeid(log4cpp::FileAppender) || shared.count(appender))
            continue;
        log4cpp::FileAppender& file = static_cast<log4cpp::FileAppender&>(*appender);
        const log4cpp::PatternLayout* pattern =
            dynamic_cast<const log4cpp::PatternLayout*>(&FileAppenderParts::layout(file));
        if (!pattern || file.getFilter() || FileAppenderParts::fd(file) < 0)
            continue;
        const int fd = ::fcntl(FileAppenderParts::fd(file), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const std::string name = file.getName();
        const std::string conversion = pattern->getConversionPattern();
        const log4cpp::Priority::Value threshold = file.getThreshold();
        // The replacement registers under the same name, so the stock
        // appender would no longer be found at shut-down: it goes now, before
        // the replacement exists (its destructor unregisters by name).
        const bool owned = root.ownsAppender(&file);
        root.removeAppender(&file);
        if (!owned)
            delete &file;
        BatchingFileAppender* replacement = new BatchingFileAppender(name, fd, conversion);
        replacement->setThreshold(threshold);
        root.addAppender(replacement);
    }
}

// Where a line of "p.log" goes when log4cpp would only hand it to plain
// batching appenders: straight to them, without log4cpp's event (which
// copies the line and prints the thread's id for each of them).  The
// configuration is made once per process and not changed after, so the
// route found then holds until an appender of it goes.
struct DirectRoute {
    bool info = false;  // whether the category passes INFO events
    bool error = false; // and ERROR events
    std::vector<BatchingFileAppender*> appenders;
};
std::atomic<DirectRoute*> g_directRoute{nullptr};

void forgetDirectRoute() { delete g_directRoute.exchange(nullptr); }

// The appenders of the category and of the ancestors its events reach, when
// each of them takes plain lines; null otherwise.
std::unique_ptr<DirectRoute> findDirectRoute()
{
    std::unique_ptr<DirectRoute> route(new DirectRoute);
    const log4cpp::Priority::Value enabled = g_category.getChainedPriority();
    route->info = enabled >= log4cpp::Priority::INFO;
    route->error = enabled >= log4cpp::Priority::ERROR;
    for (log4cpp::Category* category = &g_category; category; category = category->getParent()) {
        for (log4cpp::Appender* appender : category->getAllAppenders()) {
            BatchingFileAppender* batching = dynamic_cast<BatchingFileAppender*>(appender);
            if (!batching || !batching->takesPlainLines())
                return nullptr;
            route->appenders.push_back(batching);
        }
        if (!category->getAdditivity())
            break;
    }
    return route;
}

// Writes the line by the direct route; false when there is none.
bool appendDirectly(log4cpp::Priority::Value priority, const std::string& text)
{
    DirectRoute* route = g_directRoute.load();
    if (!route)
        return false;
    if (!(priority == log4cpp::Priority::ERROR ? route->error : route->info))
        return true;
    struct timeval now;
    gettimeofday(&now, nullptr); // the clock of log4cpp's events
    for (BatchingFileAppender* appender : route->appenders)
        appender->appendPlain(now.tv_sec, priority, text);
    return true;
}

} // namespace

ScopedLogBatch::ScopedLogBatch() { ++g_batchDepth; }

ScopedLogBatch::~ScopedLogBatch()
{
    if (--g_batchDepth == 0)
        BatchingFileAppender::flushAll();
}

void Log4cppDebugLog::logInfo(const std::string& text)
{
    if (!appendDirectly(log4cpp::Priority::INFO, text))
        g_category.info(text);
}

void Log4cppDebugLog::logError(const std::string& text)
{
    if (!appendDirectly(log4cpp::Priority::ERROR, text))
        g_category.error(text);
}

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
    takeOverFileAppenders();
    forgetDirectRoute();
    g_directRoute.store(findDirectRoute().release());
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
    BatchingFileAppender::flushAll();
    delete g_textLog;
    g_textLog = nullptr;
    LogFacade::setCurrentDebugLog(nullptr);
    LogFacade::release();
}

} // namespace orlax
