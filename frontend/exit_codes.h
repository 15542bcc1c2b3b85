// The exit statuses of xrb-ras, which the panel reads, and those of the
// failures that carry a number.
#pragma once

namespace orlax {

enum ExitCode : int {
    ExitSuccess = 0,               // the command completed, or no command was given
    ExitFailure = 1,               // --help, and every failure not named below

    // --import-file-as-dump and --check-dump
    ExitDumpAlreadyPresent = 111,  // import code 1: not checked
    ExitDumpTypeMismatch = 112,    // ImportException code 2
    ExitReencryptionFailed = 113,  // import code 3, or ImportException code 3
    ExitConversionFailed = 115,    // import code 5, or ConverterException code 5
    ExitNotSigned = 116,           // import code 6
    ExitCheckFailed = 152,         // a finding other than OK and SIGN-ERROR

    // ConverterException codes 4 and 8 (5 is ExitConversionFailed)
    ExitConverterTooOldVersion = 114,
    ExitConverterRefused = 117,

    // TransportException kinds
    ExitAccessDenied = 121,
    ExitFtpReplyError = 122,
    ExitAcceptTimeout = 123,
    ExitHostNotResolved = 124,
    ExitConnectFailed = 125,
    ExitOtherFtpError = 126,
    ExitNotFound = 127,

    // RepositoryException codes 1 to 4 exit 151 to 154 (code 2 shares 152
    // with ExitCheckFailed)
    ExitRepositoryErrorBase = 150,
    ExitRepositoryNotFound = 151,  // code 1: no such dump or path
};

int ExitCodeOfConverterError(int code);
int ExitCodeOfTransportError(int kind);
int ExitCodeOfRepositoryError(int code);

} // namespace orlax
