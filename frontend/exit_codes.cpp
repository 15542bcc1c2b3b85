#include "frontend/exit_codes.h"

namespace orlax {

int ExitCodeOfConverterError(int code)
{
    switch (code) {
    case 4: return 114;
    case 5: return 115;
    case 8: return 117;
    default: return 1;
    }
}

int ExitCodeOfTransportError(int kind)
{
    switch (kind) {
    case 1: return 127; // not found
    case 2: return 121; // access or login denied
    case 3: return 122; // FTP reply error
    case 4: return 123; // accept time-out
    case 5: return 124; // host not resolved
    case 6: return 125; // connection failed
    case 7: return 126; // other FTP failure
    default: return 1;
    }
}

int ExitCodeOfRepositoryError(int code)
{
    return code >= 1 && code <= 4 ? 150 + code : 1;
}

} // namespace orlax
