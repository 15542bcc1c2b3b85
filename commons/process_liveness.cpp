#include "commons/process_liveness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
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

// What names this host in process marks: 8 hexadecimal digits of the SHA-1
// of its name.
const std::string& OwnHostTag()
{
    static const std::string tag = [] {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0)
            name[0] = '\0';
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(name, std::strlen(name), digest, &length, EVP_sha1(), nullptr) != 1 || length < 4)
            std::fill(digest, digest + 4, 0);
        static const char hex[] = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < 4; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xf];
        }
        return text;
    }();
    return tag;
}

bool Digits(const std::string& text, size_t most)
{
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields of a mark in form: host tag, process id, start.
bool SplitMark(const std::string& mark, std::string& host, std::string& pid, std::string& start)
{
    const std::string::size_type hostEnd = mark.find('.');
    const std::string::size_type pidEnd = hostEnd == std::string::npos ? hostEnd : mark.find('.', hostEnd + 1);
    if (pidEnd == std::string::npos)
        return false;
    host = mark.substr(0, hostEnd);
    pid = mark.substr(hostEnd + 1, pidEnd - hostEnd - 1);
    start = mark.substr(pidEnd + 1);
    const bool hexHost = host.size() == 8 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    // A start that could not be read is written as -1.
    return hexHost && Digits(pid, 9) && (Digits(start, 12) || start == "-1");
}

} // namespace

long ParentProcessId(long pid)
{
    // The state is field 3, the parent field 4.
    const std::string fields = StatFields("/proc/" + std::to_string(pid) + "/stat");
    return fields.size() > 2 && fields != "?" ? std::atol(fields.c_str() + 2) : 0;
}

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

std::string OwnProcessMark()
{
    // Kept per process id: a forked child writes under a mark of its own.
    static std::mutex guard;
    static long markedPid = -1;
    static std::string mark;
    const long pid = getpid();
    const std::lock_guard<std::mutex> lock(guard);
    if (pid != markedPid) {
        const std::optional<long long> start = ProcessStartTime(pid);
        mark = OwnHostTag() + "." + std::to_string(pid) + "." + std::to_string(start ? *start : -1);
        markedPid = pid;
    }
    return mark;
}

std::string ProcessMark(long pid)
{
    const std::optional<long long> start = ProcessStartTime(pid);
    if (!start || *start < 0)
        return std::string();
    return OwnHostTag() + "." + std::to_string(pid) + "." + std::to_string(*start);
}

bool IsProcessMark(const std::string& mark)
{
    std::string host, pid, start;
    return SplitMark(mark, host, pid, start);
}

bool MarkedProcessGone(const std::string& mark)
{
    std::string host, pid, start;
    if (!SplitMark(mark, host, pid, start) || host != OwnHostTag() || start == "-1")
        return false;
    return ProcessGone(std::atol(pid.c_str()), std::atoll(start.c_str()));
}

} // namespace orlax
