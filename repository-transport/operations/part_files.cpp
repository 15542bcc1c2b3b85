#include "repository-transport/operations/part_files.h"

#include "repository-transport/signing/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <fcntl.h>
#include <unistd.h>

namespace orlax {

namespace {

// What names this host in part files: 8 hexadecimal digits of the SHA-1 of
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

// When the process pid of this host started, in seconds since the epoch
// (the boot time plus its start in clock ticks), so that a later process
// with the same id, in this boot or a later one, is told from it.  Empty
// when there is no such process; -1 when that cannot be told.
std::optional<long long> ProcessStart(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? std::nullopt : std::optional<long long>(-1);
    char buffer[1024];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    close(fd);
    if (length <= 0)
        return -1;
    const std::string line(buffer, static_cast<size_t>(length));
    // The command name, in parentheses, may hold blanks and parentheses.
    const std::string::size_type close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    long long ticks = -1;
    // The state is field 3, the start time field 22.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22)
            ticks = std::atoll(field.c_str());
    }
    static const long long boot = [] {
        std::ifstream file("/proc/stat");
        std::string key;
        long long value = -1;
        while (file >> key) {
            if (key == "btime") {
                file >> value;
                break;
            }
            file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return value;
    }();
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (ticks < 0 || boot < 0 || perSecond <= 0)
        return -1;
    return boot + ticks / perSecond;
}

// The start of the passing names of an archive's part files: hidden, in the
// archive's directory, never a dump's name: "." + name + ".part.".
std::string PartPrefix(const std::string& name)
{
    return "." + name + ".part.";
}

} // namespace

// This process as its part files name it: host tag, process id and start.
const std::string& OwnProcessMark()
{
    static const std::string mark = [] {
        const std::optional<long long> start = ProcessStart(getpid());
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
    const std::optional<long long> now = ProcessStart(std::atol(pid.c_str()));
    if (!now)
        return true;
    // The boot time read from the system may move by a second.
    return *now >= 0 && std::llabs(*now - std::atoll(start.c_str())) > 2;
}

// The name a streamed archive is written under until it is complete: the
// part prefix, this process's mark and "-"; its volumes add their numbers.
std::string PassingArchiveName(const std::string& archiveName)
{
    const std::string::size_type slash = archiveName.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    return archiveName.substr(0, nameStart) + PartPrefix(archiveName.substr(nameStart)) + OwnProcessMark() + "-";
}

// The mark of the process that wrote a part file of the archive name, or ""
// when entry is no such file: the part prefix, a mark, "-" and a suffix of
// digits and small letters.
std::string PartFileMark(const std::string& name, const std::string& entry)
{
    const std::string prefix = PartPrefix(name);
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    const std::string::size_type dash = entry.find('-', prefix.size());
    if (dash == std::string::npos)
        return std::string();
    for (std::string::size_type i = dash + 1; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return std::string();
    }
    return entry.substr(prefix.size(), dash - prefix.size());
}

std::string ProcessMark(long pid)
{
    const std::optional<long long> start = ProcessStart(pid);
    if (!start || *start < 0)
        return std::string();
    return OwnHostTag() + "." + std::to_string(pid) + "." + std::to_string(*start);
}

} // namespace orlax
