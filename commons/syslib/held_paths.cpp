/*
 * Rewrites descriptor paths inside a message into the paths they stand for. One pass over the text
 * stops at "/proc/", checks the process id and descriptor number that follow, and asks the kernel
 * through readlink; whatever fails a check is copied through unchanged.
 */
#include "commons/syslib/held_paths.h"

#include <climits>
#include <unistd.h>

namespace orlax {

namespace {

const char kProc[] = "/proc/";
const char kFd[] = "/fd/";

size_t digitsEnd(const std::string& text, size_t from)
{
    while (from < text.size() && text[from] >= '0' && text[from] <= '9')
        ++from;
    return from;
}

// The path descriptor `fd` (decimal) names, or "" when it names none.
std::string heldPath(const std::string& fd)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
    // readlink neither terminates its result nor reports truncation, so one that fills the buffer
    // is refused. A pipe or socket gives a text without a leading '/'.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
        return std::string();
    return std::string(target, static_cast<size_t>(length));
}

} // namespace

std::string showHeldPaths(const std::string& text)
{
    size_t at = text.find(kProc);
    if (at == std::string::npos)
        return text;
    const std::string ownId = std::to_string(::getpid());
    std::string shown;
    size_t copied = 0;
    for (; at != std::string::npos; at = text.find(kProc, at + 1)) {
        const size_t idStart = at + sizeof kProc - 1;
        const size_t idEnd = text.compare(idStart, 4, "self") == 0 ? idStart + 4 : digitsEnd(text, idStart);
        const std::string id = text.substr(idStart, idEnd - idStart);
        if ((id != "self" && id != ownId) || text.compare(idEnd, sizeof kFd - 1, kFd) != 0)
            continue;
        const size_t fdStart = idEnd + sizeof kFd - 1;
        const size_t fdEnd = digitsEnd(text, fdStart);
        if (fdEnd == fdStart)
            continue;
        const std::string path = heldPath(text.substr(fdStart, fdEnd - fdStart));
        if (path.empty())
            continue;
        // In "/proc/self/fd/7/x" the id spans 6 to 10 and the number 14 to 15, so copied becomes
        // 15 and "/x" follows the path. The search resumes at fdEnd, and an inserted path is not
        // scanned itself.
        shown.append(text, copied, at - copied);
        shown += path;
        copied = fdEnd;
        at = fdEnd - 1;
    }
    shown.append(text, copied, std::string::npos);
    return shown;
}

} // namespace orlax
