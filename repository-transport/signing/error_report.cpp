/*
 * Builds a small XML error report and passes it to a command-line tool on standard input, if two
 * flag files permit. Sending checks the switch first, composes the report only when it is on, then
 * runs the tool, and catches what is thrown on the way. The flags are looked up again on each
 * call.
 */
#include "repository-transport/signing/error_report.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/syslib/platform_paths.h"
#include "commons/xml_document.h"

#include <sstream>
#include <sys/stat.h>

namespace orlax {

namespace {

bool flagFileExists(const char* fixedPath)
{
    // Any stat failure, such as a dangling link or a parent directory that cannot be searched,
    // counts as absent.
    struct stat st;
    return stat(platformPath(fixedPath).c_str(), &st) == 0;
}

} // namespace

std::string ComposeErrorReport(const std::string& operation, const std::string& step, const std::string& message)
{
    tXmlXrbDocument report;
    report.initNewDoc("error");
    report.addTextChild(report.root, "module", "repository-transport");
    report.addTextChild(report.root, "operation", operation);
    report.addTextChild(report.root, "step", step);
    // The report leaves the machine: a storage string's password must not.
    report.addTextChild(report.root, "message", maskSecrets(message));
    std::ostringstream text;
    report.saveToStream(text);
    return text.str();
}

bool IsFeedbackEnabled()
{
    // The order matters: testing the other flag first would turn reports on when both files exist.
    if (flagFileExists(platform::kFeedbackDisabled))
        return false;
    return flagFileExists(platform::kFeedbackEnabled);
}

void SendFeedback(const std::string& operation, const std::string& step, const std::string& message)
{
    // The switch is tested inside the try as well, so an exception from the path lookup does not
    // reach the caller either.
    try {
        if (!IsFeedbackEnabled()) {
            logMessage(LevelVerbose, "Feedback sending disabled");
            return;
        }
        logMessage(LevelVerbose, "Sending feedback");
        ExecCmd command(getAdminBinTool("faultcourier"));
        command.addArg("xrb");
        command.input = ComposeErrorReport(operation, step, message);
        command.executeNoThrow();
    } catch (const std::exception& e) {
        // A report that cannot be composed or delivered changes nothing for the caller.
        logMessage(LevelDebug, "Unable to send feedback: %1%", e.what());
    } catch (...) {
    }
}

} // namespace orlax
