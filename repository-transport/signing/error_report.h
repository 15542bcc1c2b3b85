// Error reports sent through the panel's report tool "faultcourier"
// (admin/bin under the product root).  The administrator switches reports
// for the whole server with two flag files (their existence counts, links
// followed): "/var/halvardyn/feedback-disabled" turns them off whatever
// else exists, "/var/halvardyn/feedback-enabled" turns them on; with
// neither, no report leaves the machine.
#pragma once

#include <string>

namespace orlax {

// The report document as text (declaration first, UTF-8, not indented):
// root "error" with the children "module" ("repository-transport"),
// "operation", "step" and "message", texts escaped.  Credentials written as
// "user:password@" in the message are masked ("user:***@").
std::string ComposeErrorReport(const std::string& operation, const std::string& step, const std::string& message);

// The flag-file rule.
bool IsFeedbackEnabled();

// When reports are on, runs "faultcourier xrb" with the report on its
// standard input, as a plain (unlogged) command with the program's own user
// and environment (storage passwords are never handed to a child), and waits
// for it.  Never fails: the tool's status and output are not examined.
void SendFeedback(const std::string& operation, const std::string& step, const std::string& message);

} // namespace orlax
