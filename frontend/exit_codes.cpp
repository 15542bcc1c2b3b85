/*
 * Turns the number a caught failure carries into the exit status of the process, with one
 * stateless function for each kind of failure. A number with no case here ends as ExitFailure.
 */
#include "frontend/exit_codes.h"

#include "repository-transport/base/converter_error.h"
#include "repository-transport/transport/transport.h"

namespace orlax {

int ExitCodeOfConverterError(int code)
{
    switch (code) {
    case ConverterException::TooOldVersion: return ExitConverterTooOldVersion;
    case ConverterException::NonCritical: return ExitConversionFailed;
    case ConverterException::RefusedByTool: return ExitConverterRefused;
    default: return ExitFailure;
    }
}

int ExitCodeOfTransportError(int kind)
{
    switch (kind) {
    case NotFound: return ExitNotFound;
    case AccessDenied: return ExitAccessDenied;
    case FtpReplyError: return ExitFtpReplyError;
    case AcceptTimeout: return ExitAcceptTimeout;
    case HostNotResolved: return ExitHostNotResolved;
    case ConnectFailed: return ExitConnectFailed;
    case OtherError: return ExitOtherFtpError;
    default: return ExitFailure;
    }
}

int ExitCodeOfRepositoryError(int code)
{
    // Code 1 gives 151 and code 4 gives 154; 0 or 5 gives 1, so the sum stays within those four
    // statuses.
    return code >= 1 && code <= 4 ? ExitRepositoryErrorBase + code : ExitFailure;
}

} // namespace orlax
