#include "commons/process_liveness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace orlax {

namespace {

// The fields of /proc/<path>/stat after the command name, which, in
// parentheses, may hold blanks and parentheses; empty when the file is
// missing (errno ENOENT or ESRCH), "?" when it cannot be read.
std::string StatFields(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? std::string() : std::string("?");
    char buffer[1024];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    const int error = errno;
    close(fd);
    if (length <= 0)
        return length < 0 && error == ESRCH ? std::string() : std::string("?");
    const std::string line(buffer, static_cast<size_t>(length));
    const std::string::size_type close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return "?";
    return line.substr(close + 2);
}

bool Dead(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

// Whether every thread of the process whose leader is a zombie has ended:
// a leader that ended before its other threads is a zombie too, while the
// process runs on.
bool AllThreadsEnded(long pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), &closedir);
    if (!dir)
        return errno == ENOENT;
    while (const struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string fields = StatFields(tasks + "/" + entry->d_name + "/stat");
        if (fields == "?" || (!fields.empty() && !Dead(fields[0])))
            return false;
    }
    return true;
}

long long BootTime()
{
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
    return boot;
}

} // namespace

std::optional<long long> ProcessStartTime(long pid)
{
    if (pid <= 0)
        return -1;
    const std::string fields = StatFields("/proc/" + std::to_string(pid) + "/stat");
    if (fields.empty())
        return std::nullopt;
    if (fields == "?")
        return -1;
    if (Dead(fields[0]) && AllThreadsEnded(pid))
        return std::nullopt;
    // The state is field 3, the start time field 22.
    std::istringstream stream(fields);
    std::string field;
    long long ticks = -1;
    for (int number = 3; number <= 22 && stream >> field; ++number) {
        if (number == 22)
            ticks = std::atoll(field.c_str());
    }
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (ticks < 0 || BootTime() < 0 || perSecond <= 0)
        return -1;
    return BootTime() + ticks / perSecond;
}

bool ProcessGone(long pid)
{
    return pid > 0 && !ProcessStartTime(pid);
}

bool ProcessGone(long pid, long long start)
{
    const std::optional<long long> now = ProcessStartTime(pid);
    if (!now)
        return pid > 0;
    // The boot time read from the system may move by a second.
    return *now >= 0 && start >= 0 && std::llabs(*now - start) > 2;
}

} // namespace orlax
