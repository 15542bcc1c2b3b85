/*
 * Supplies the exception family's run-time parts: ids, message rendering that survives missing
 * arguments, the repository-level tags, and the step from an errno to a typed throw.
 */
#include "commons/exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orlax {

std::string makeExceptionId()
{
    static const char digits[] = "0123456789abcdef";
    std::string id = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : id) {
        // The dashes, the 4 and the 8 stay fixed.
        if (c == 'x')
            c = digits[rand() & 0xf];
    }
    return id;
}

std::string formatOrFallback(const boost::format& format, const std::string& formatText)
{
    try {
        return format.str();
    } catch (const boost::io::format_error& e) {
        // The raw format goes in as an argument, so its own %1% is not parsed again.
        return (boost::format("%1%: %2%") % e.what() % formatText).str();
    }
}

const char* RepositoryError(bool name) { return name ? "RepositoryError" : "Repository error: %1%"; }
const char* ImportError(bool name) { return name ? "ImportError" : "Import error: %1%"; }
const char* ArchiveError(bool name) { return name ? "ArchiveError" : "Archive error: %1%"; }
const char* TransportError(bool name) { return name ? "TransportError" : "Transport error: %1%"; }

const char* SystemError::what() const noexcept
{
    // Built once and kept, so later calls return the same text: "pipe failed" with ENOENT gives
    // "pipe failed: No such file or directory".
    if (text_.empty()) {
        try {
            std::string message = std::runtime_error::what();
            if (!message.empty())
                text_ = message + ": ";
            text_ += strerror(error);
        } catch (...) {
        }
    }
    return text_.c_str();
}

void throwSystemError(const std::string& message, int error)
{
    // A template argument must be a compile-time constant, hence one case per errno; other values
    // match only a SystemError handler.
    switch (error) {
    case EPERM: throw ExSystemError<EPERM>(message);
    case ENOENT: throw ExSystemError<ENOENT>(message);
    case EINTR: throw ExSystemError<EINTR>(message);
    case ECHILD: throw ExSystemError<ECHILD>(message);
    case EAGAIN: throw ExSystemError<EAGAIN>(message);
    default: throw SystemError(message, error);
    }
}

} // namespace orlax
