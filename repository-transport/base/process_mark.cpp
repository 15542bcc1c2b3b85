#include "repository-transport/base/process_mark.h"

#include "commons/process_liveness.h"
#include "repository-transport/signing/digest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace orlax {

namespace {

// What names this host in process marks: 8 hexadecimal digits of the SHA-1 of
// its name (a storage may serve several hosts).
const std::string& OwnHostTag()
{
    static const std::string tag = [] {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0)
            name[0] = '\0';
        Digest digest;
        digest.update(name, std::strlen(name));
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < 4; ++i) {
            text += hex[digest.getValue()[i] >> 4];
            text += hex[digest.getValue()[i] & 0xf];
        }
        return text;
    }();
    return tag;
}

} // namespace

// This process as its mark names it: host tag, process id and start.
const std::string& OwnProcessMark()
{
    static const std::string mark = [] {
        const std::optional<long long> start = ProcessStartTime(getpid());
        return OwnHostTag() + "." + std::to_string(getpid()) + "." + std::to_string(start ? *start : -1);
    }();
    return mark;
}

// Whether the process a mark names is gone.  Only this host's processes
// are judged; a process whose start cannot be read counts as alive, and so
// does a mark that cannot be read.
bool MarkedProcessGone(const std::string& mark)
{
    const std::string::size_type hostEnd = mark.find('.');
    const std::string::size_type pidEnd = hostEnd == std::string::npos ? hostEnd : mark.find('.', hostEnd + 1);
    if (pidEnd == std::string::npos || mark.compare(0, hostEnd, OwnHostTag()) != 0)
        return false;
    const std::string pid = mark.substr(hostEnd + 1, pidEnd - hostEnd - 1);
    const std::string start = mark.substr(pidEnd + 1);
    auto digits = [](const std::string& text, size_t most) {
        return !text.empty() && text.size() <= most &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid, 9) || !digits(start, 12))
        return false;
    return ProcessGone(std::atol(pid.c_str()), std::atoll(start.c_str()));
}

std::string ProcessMark(long pid)
{
    const std::optional<long long> start = ProcessStartTime(pid);
    if (!start || *start < 0)
        return std::string();
    return OwnHostTag() + "." + std::to_string(pid) + "." + std::to_string(*start);
}

} // namespace orlax
