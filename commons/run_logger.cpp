/*
 * Frames a run in the text log and reads the entry that can force its outcome. StartStopLogger
 * writes the start line when built and the finish line when destroyed, so the exit code has to be
 * set before it goes out of scope. QaStatusTest does its reading in the constructor and sets
 * active_ as the last step, after the checks on the file and the entry have passed.
 */
#include "commons/run_logger.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/xml_document.h"
#include "commons/xpath.h"

#include <boost/regex.hpp>
#include <climits>
#include <cstdlib>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlax {

ProcessCallbackList& firstCallbackList()
{
    // Built on the first call, so the list can be used during static initialisation elsewhere.
    static ProcessCallbackList list;
    return list;
}

ProcessCallbackList& secondCallbackList()
{
    static ProcessCallbackList list;
    return list;
}

std::string StartStopLogger::joinArguments(int argc, char** argv)
{
    std::string joined;
    for (int i = 0; i < argc; ++i) {
        if (i)
            joined += ' ';
        std::string arg = argv[i] ? argv[i] : "";
        // A storage string on the command line may carry "user:password@".
        joined += arg.empty() ? std::string("''") : shellEscape(maskSecrets(MaskStorageString(arg)));
    }
    return joined;
}

StartStopLogger::StartStopLogger(const std::string& name, int argc, char** argv)
    : name_(name), pid_(getpid()), exitCode_(-1)
{
    if (LogFacade* log = LogFacade::instance())
        log->log(LevelVerbose, "%1% started : %2%", name_, joinArguments(argc, argv));
    secondCallbackList().push_back([this] { onDaemonized(); });
}

StartStopLogger::~StartStopLogger()
{
    try {
        std::string text = name_ + " finished. ";
        // -1 is the initial value and means that setExitCode was not called.
        text += exitCode_ == -1 ? std::string(" (exit code is not reported)") : "Exit code: " + std::to_string(exitCode_);
        if (LogFacade* log = LogFacade::instance())
            log->log(LevelVerbose, text);
    } catch (...) {
    }
}

void StartStopLogger::onDaemonized()
{
    // After a fork getpid differs from the stored pid; the line needs both, so pid_ is replaced
    // last.
    int newPid = getpid();
    if (LogFacade* log = LogFacade::instance())
        log->log(LevelVerbose, "%1% %2% -> (%3% daemon)", name_, pid_, newPid);
    pid_ = newPid;
}

QaStatusTest::QaStatusTest(const std::string& programName)
{
    try {
        read(programName);
    } catch (...) {
        // Values read before the failure may remain in severity_ and errorCode_, so they count
        // only while isActive is true.
        active_ = false;
    }
}

namespace {

int severityOf(const std::string& text)
{
    if (text == "error")
        return SeverityError;
    if (text == "warning")
        return SeverityWarning;
    if (text == "info")
        return SeverityInfo;
    return SeveritySuccess;
}

// A decimal integer with an optional sign and nothing else, within int range.
bool parseErrorCode(const std::string& text, int& value)
{
    static const boost::regex number("[+-]?[0-9]+");
    // The whole text must match, since strtoll alone would accept "12abc" as 12 and skip leading
    // blanks.
    if (!boost::regex_match(text, number))
        return false;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

std::string xpathLiteral(const std::string& text)
{
    // The program name is ours, but keep the expression well-formed whatever it holds.
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    return "\"" + text + "\"";
}

} // namespace

void QaStatusTest::read(const std::string& programName)
{
    const std::string path = getQaStatusTestFile();
    struct stat st;
    // lstat looks at the link itself, so a symbolic link fails the regular-file test below. A
    // missing file is the ordinary case and leaves the object inactive.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return;

    tXmlXrbDocument doc(path.c_str());
    doc.initFileDoc("log");

    const std::string name = xpathLiteral(programName);
    tXPathExpr test(doc.get(), doc.root,
                    "util[@name = " + name + " and @severity != '' and @errcode != '']");
    if (!xmlXPathCastToBoolean(test.getResult()))
        return;

    tXPathExpr entry(doc.get(), doc.root, "util[@name = " + name + "]");
    XmlNode node = entry.getXmlNode();
    severity_ = severityOf(node.getAttribute("severity"));
    int code = 0;
    if (!parseErrorCode(node.getAttribute("errcode"), code))
        return;
    errorCode_ = code;
    // A code such as 300 is already stored here, yet the entry stays inactive.
    if (code < 0 || code > 255)
        return;
    message_ = node.getContent();
    if (message_.empty())
        message_ = "QA test message";
    active_ = true;
}

} // namespace orlax
