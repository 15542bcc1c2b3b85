#include "repository-transport/archive/archive_create.h"

#include "commons/beneath_root.h"

#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/archive/tar_record_trim.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

// The first tar that reads names lists verbatim, never as options.
const int kVerbatimListsMajor = 1;
const int kVerbatimListsMinor = 29;

// For each name, whether it is read in the origin: all that need not be
// read in the source.
std::vector<bool> NamesReadInOrigin(const std::vector<std::string>& names, const std::set<std::string>& inSource)
{
    std::vector<bool> inOrigin(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i)
        inOrigin[i] = inSource.count(names[i]) == 0;
    return inOrigin;
}

[[noreturn]] void throwFileError(const std::string& what, const std::string& path, int error)
{
    throw fs::filesystem_error(what, fs::path(path), boost::system::error_code(error, boost::system::system_category()));
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// Removes a file this run made; failures are only logged.
void removeLeftover(const std::string& path)
{
    logMessage(LevelVerbose, "Remove %1% left by the failed pack", path);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        logMessage(LevelVerbose, "Unable to delete file '%1%': %2%", path, strerror(errno));
}

std::string readNamesList(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throwFileError("Unable to read names list", path, errno ? errno : EIO);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throwFileError("Unable to read names list", path, EIO);
    return content;
}

std::vector<std::string> splitNames(const std::string& content)
{
    std::vector<std::string> names;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

// The memory of the read-ahead buffers: one mapping of its own, advised for
// transparent huge pages.  Where the first touch of a page is dear (a
// virtual machine faults every new page in from its host), megabytes of
// buffers taken page by page cost tens of milliseconds; taken from the
// reading thread's own allocator arena they would also miss the huge pages
// the main heap is advised for.  Only address space until a buffer is used.
class RingMemory {
public:
    explicit RingMemory(size_t bytes) : length_(bytes + kHugePage)
    {
        void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        mapping_ = static_cast<char*>(mapped);
        const uintptr_t start = reinterpret_cast<uintptr_t>(mapping_);
        base_ = reinterpret_cast<char*>((start + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1));
        // Without huge pages the buffers work the same, page by page.
        madvise(base_, bytes, MADV_HUGEPAGE);
    }
    ~RingMemory() { munmap(mapping_, length_); }

    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;

    char* at(size_t offset) const { return base_ + offset; }

private:
    static constexpr size_t kHugePage = 2u << 20;
    size_t length_;
    char* mapping_ = nullptr;
    char* base_ = nullptr;
};

// Tar's output crosses from the thread that reads the pipe to the caller's
// thread through a few large buffers, so that reading the pipe and the
// caller's work on the bytes (a digest, an upload) run side by side.  The
// bytes keep their order; the reading thread reads them straight into the
// buffers, and the caller gets them in pieces of the size it asked for, at
// most a buffer.  A tap may have a thread of its own between the two (a
// stage): each buffer goes from the reading thread through the tap to the
// caller, so that reading, tapping and the caller's work on three buffers
// run at once.  Memory: at most kBuffers * kBufferSize, used a buffer at a
// time as the reading runs ahead.  Eight buffers rather than four ride out
// the moments when one side is held up (a streamed export of a gigabyte
// took 0.05 to 0.09 s less).
class ChunkRing {
public:
    static constexpr size_t kBuffers = 8;
    static constexpr size_t kBufferSize = kArchiveLargestChunk;

    ChunkRing() : memory_(kBuffers * kBufferSize) {}

    // Raised to the reading thread once the caller has stopped taking bytes.
    struct Stopped {};

    // A failure of the reading side itself (no memory, a failed read, a
    // failed tap), raised to the caller once the threads have ended.
    std::exception_ptr failure;
    // A failure of the tap stage, raised after the reading side's.
    std::exception_ptr tapFailure;

    // Reading thread: each buffer, once filled, goes through filter (with
    // filterData) before the caller gets it; the filter may shorten it.
    typedef size_t (*Filter)(char* bytes, size_t count, void* filterData);
    void SetFilter(Filter filter, void* filterData)
    {
        filter_ = filter;
        filterData_ = filterData;
    }

    // Before the reading starts: each buffer, once filtered, goes through
    // tap (with tapData) on the thread that runs RunTap, and then to the
    // caller; no byte after a failed tap reaches the caller, and the
    // reading stops.
    void SetTapStage(ArchiveOutputCallback tap, void* tapData)
    {
        tap_ = tap;
        tapData_ = tapData;
    }

    // The tap stage's thread: taps the buffers in order until the reading
    // has ended and every buffer it filled has been tapped.
    void RunTap()
    {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                tapWork_.wait(lock, [this] { return readingEnded_ || !filled_.empty(); });
                if (filled_.empty()) {
                    ended_ = true;
                    dataOrEnd_.notify_one();
                    return;
                }
                index = filled_.front();
                filled_.pop_front();
            }
            bool failed = tapFailure != nullptr;
            if (!failed && used_[index] > 0) {
                try {
                    tap_(Buffer(index), used_[index], tapData_);
                } catch (...) {
                    tapFailure = std::current_exception();
                    failed = true;
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed) {
                stopped_ = true;
                free_.push_back(index);
                spaceOrStop_.notify_one();
            } else {
                full_.push_back(index);
                dataOrEnd_.notify_one();
            }
        }
    }

    // Reading thread: the free room of the buffer being filled (never none),
    // where the next read puts its bytes; Filled counts them in.  Waits while
    // every buffer is full; raises Stopped after Stop.
    char* Room(size_t& room)
    {
        if (!filling_) {
            std::unique_lock<std::mutex> lock(mutex_);
            spaceOrStop_.wait(lock, [this] { return stopped_ || !free_.empty() || made_ < kBuffers; });
            if (stopped_)
                throw Stopped();
            if (free_.empty())
                free_.push_back(made_++);
            fillingIndex_ = free_.front();
            free_.pop_front();
            used_[fillingIndex_] = 0;
            filling_ = true;
        }
        room = kBufferSize - used_[fillingIndex_];
        return Buffer(fillingIndex_) + used_[fillingIndex_];
    }

    // Reading thread: count bytes were read into the room; a full buffer
    // goes to the caller.
    void Filled(size_t count)
    {
        used_[fillingIndex_] += count;
        if (used_[fillingIndex_] == kBufferSize)
            Publish();
    }

    // Reading thread, on every way out: the last bytes go to the caller,
    // then the end.
    void End()
    {
        if (filling_) {
            try {
                Publish();
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
                filling_ = false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (tap_) {
            readingEnded_ = true;
            tapWork_.notify_one();
        } else {
            ended_ = true;
            dataOrEnd_.notify_one();
        }
    }

    // Caller's thread: hands every byte to the callback, in pieces of at
    // most pieceSize bytes, until the end, or until the callback raises (then
    // Stop and the exception goes on).
    void Drain(ArchiveOutputCallback callback, void* data, size_t pieceSize)
    {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                dataOrEnd_.wait(lock, [this] { return ended_ || !full_.empty(); });
                if (full_.empty())
                    return;
                index = full_.front();
                full_.pop_front();
            }
            char* bytes = Buffer(index);
            try {
                for (size_t done = 0; done < used_[index];) {
                    const size_t piece = std::min(pieceSize, used_[index] - done);
                    callback(bytes + done, piece, data);
                    done += piece;
                }
            } catch (...) {
                Stop();
                throw;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(index);
            spaceOrStop_.notify_one();
        }
    }

    // Caller's thread: no more bytes are wanted.
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        spaceOrStop_.notify_one();
    }

private:
    void Publish()
    {
        if (filterFailed_) {
            used_[fillingIndex_] = 0;
        } else if (filter_) {
            try {
                used_[fillingIndex_] = filter_(Buffer(fillingIndex_), used_[fillingIndex_], filterData_);
            } catch (...) {
                // No byte after a failed filter reaches the caller.
                filterFailed_ = true;
                throw;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        filling_ = false;
        if (tap_) {
            filled_.push_back(fillingIndex_);
            tapWork_.notify_one();
        } else {
            full_.push_back(fillingIndex_);
            dataOrEnd_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable dataOrEnd_;   // the caller waits for it
    std::condition_variable spaceOrStop_; // the reading thread waits for it
    std::condition_variable tapWork_;     // the tap stage waits for it
    char* Buffer(size_t index) const { return memory_.at(index * kBufferSize); }

    RingMemory memory_;
    size_t used_[kBuffers] = {};
    size_t made_ = 0;
    std::deque<size_t> free_;
    std::deque<size_t> filled_; // read, for the tap stage
    std::deque<size_t> full_;   // for the caller
    bool readingEnded_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    // Only the reading thread touches these.
    bool filling_ = false;
    size_t fillingIndex_ = 0;
    Filter filter_ = nullptr;
    void* filterData_ = nullptr;
    bool filterFailed_ = false;
    // Set before the threads start.
    ArchiveOutputCallback tap_ = nullptr;
    void* tapData_ = nullptr;
};

// What the reading thread does to each buffer of a streamed archive before
// the caller gets it: the trim of a large record's end, then the tap.
struct ReadSideTaps {
    TarRecordTrim* trim = nullptr;
    ArchiveOutputCallback tap = nullptr;
    void* tapData = nullptr;
    size_t passed = 0;

    static void Passed(char* bytes, size_t count, ReadSideTaps& taps)
    {
        taps.passed = count;
        if (taps.tap && count > 0)
            taps.tap(bytes, count, taps.tapData);
    }

    static size_t Filter(char* bytes, size_t count, void* self)
    {
        ReadSideTaps& taps = *static_cast<ReadSideTaps*>(self);
        if (!taps.trim) {
            Passed(bytes, count, taps);
            return count;
        }
        taps.passed = 0;
        taps.trim->Take(bytes, count);
        return taps.passed;
    }

    static size_t FromTrim(char* bytes, size_t count, void* self)
    {
        Passed(bytes, count, *static_cast<ReadSideTaps*>(self));
        return count;
    }
};

// Tar writes a streamed archive to its standard output, a pipe of its own
// rather than the command runner's: the runner reads output in small pieces,
// while this reads the pipe in large ones.  Tar holds the write end from its
// start, so it never waits to open anything: whenever this process ends, its
// next write fails and it ends too.
class ArchivePipe {
public:
    static constexpr size_t kPipeSize = 1 << 20;
    // At a gigabyte a second, tar fills a fifth of the pipe in this time.
    static constexpr std::chrono::microseconds kPause{200};

    ArchivePipe()
    {
        // A write end of our own as well, so that reads wait for tar's bytes
        // instead of seeing an end before tar has started.  Dropping it once
        // tar has been reaped ends the reading even when tar never started.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throwFileError("Unable to create the pipe for tar", std::string(), errno);
        readFd_ = fds[0];
        writeFd_ = fds[1];
        // A larger pipe means fewer wake-ups; the default size works too,
        // without the pauses of ReadInto.
        fcntl(readFd_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
        pacing_ = fcntl(readFd_, F_GETPIPE_SZ) >= static_cast<int>(kPipeSize);
    }

    ~ArchivePipe()
    {
        CloseReadEnd();
        DropWriteEnd();
    }

    // Tar's standard output.
    int TarOutput() const { return writeFd_; }

    // Reading thread: every byte straight into the ring's buffers until
    // tar's last writer is gone and the command has ended.  Raises
    // ChunkRing::Stopped, or a read error as a filesystem_error.
    // A read that empties the pipe is followed by a short pause rather than
    // by a read that waits for tar: a reader waiting in the pipe is woken by
    // each of tar's writes, and tar pays for every such wake-up.  Tar writes
    // far less than the pipe holds during a pause, so it never waits for the
    // reader.
    void ReadInto(ChunkRing& ring)
    {
        for (;;) {
            size_t room = 0;
            char* into = ring.Room(room);
            const ssize_t got = read(readFd_, into, room);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throwFileError("Unable to read the pipe from tar", std::string(), errno);
            if (got == 0)
                return;
            ring.Filled(static_cast<size_t>(got));
            if (pacing_ && static_cast<size_t>(got) < room)
                std::this_thread::sleep_for(kPause);
        }
    }

    // Command's thread, once tar has been reaped.
    void CommandEnded() { DropWriteEnd(); }

    // Reading thread, when the bytes are no longer wanted: tar's writes
    // fail on the closed read end.
    void Abandon() { CloseReadEnd(); }

private:
    void CloseReadEnd()
    {
        if (readFd_ >= 0)
            close(readFd_);
        readFd_ = -1;
    }

    void DropWriteEnd()
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (writeFd_ >= 0)
            close(writeFd_);
        writeFd_ = -1;
    }

    int readFd_ = -1;
    int writeFd_ = -1;
    bool pacing_ = false;
    std::mutex writeMutex_;
};

// The command runs on a thread of its own (the command runner keeps tar's
// errors), a second thread reads tar's pipe into the ring,
// a third (where there is a tap and a thread to be had) taps the buffers,
// and the caller's thread hands the bytes to the callback.  A failing
// callback stops the reading: tar ends on a broken pipe and is reaped before
// the threads end.  Returns the command's status; the callback's exception,
// or one of the threads', goes on after every thread has ended.
int runStreamed(tLogExecCmd& command, ArchivePipe& tarPipe, ArchiveOutputCallback callback, void* data,
                size_t chunkSize, ReadSideTaps* taps)
{
    ChunkRing ring;
    std::thread tapper;
    if (taps && taps->tap) {
        ring.SetTapStage(taps->tap, taps->tapData);
        try {
            tapper = std::thread([&ring] { ring.RunTap(); });
            taps->tap = nullptr; // tapped by the stage, not by the reading thread
        } catch (const std::system_error& e) {
            ring.SetTapStage(nullptr, nullptr);
            logMessage(LevelDebug, "The archive is tapped on the reading thread: %1%", std::string(e.what()));
        }
    }
    auto joinTapper = [&] {
        if (tapper.joinable())
            tapper.join();
    };
    if (taps)
        ring.SetFilter(&ReadSideTaps::Filter, taps);
    int status = -1;
    std::exception_ptr runFailure;
    std::thread reader;
    try {
        reader = std::thread([&] {
            try {
                tarPipe.ReadInto(ring);
            } catch (const ChunkRing::Stopped&) {
                tarPipe.Abandon();
            } catch (...) {
                ring.failure = std::current_exception();
                tarPipe.Abandon();
            }
            ring.End();
        });
    } catch (...) {
        ring.End();
        joinTapper();
        throw;
    }
    std::thread runner;
    try {
        runner = std::thread([&] {
            try {
                status = command.executeNoThrow();
            } catch (...) {
                runFailure = std::current_exception();
            }
            tarPipe.CommandEnded();
        });
    } catch (...) {
        tarPipe.CommandEnded();
        reader.join();
        joinTapper();
        throw;
    }
    auto joinAll = [&] {
        reader.join();
        runner.join();
        joinTapper();
    };
    try {
        ring.Drain(callback, data, chunkSize);
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
    if (runFailure)
        std::rethrow_exception(runFailure);
    if (ring.failure)
        std::rethrow_exception(ring.failure);
    if (ring.tapFailure)
        std::rethrow_exception(ring.tapFailure);
    return status;
}

// One file split said it created: its own name and the volume name it gets.
struct SplitVolume {
    std::string created;
    std::string final;
};

// Split prints one line per file it creates, naming it.  A line without the
// archive path followed by the volume digits is logged and skipped.
std::vector<SplitVolume> parseSplitOutput(const std::string& output, const std::string& archive)
{
    std::vector<SplitVolume> volumes;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        size_t at = line.find(archive);
        size_t digitsEnd = at == std::string::npos ? at : at + archive.size();
        while (digitsEnd != std::string::npos && digitsEnd < line.size() && IsDigit(line[digitsEnd]))
            ++digitsEnd;
        if (at == std::string::npos || digitsEnd == at + archive.size()) {
            logMessage(LevelDebug, "Unable to parse volume from line: %1%", line);
            continue;
        }
        std::string digits = line.substr(at + archive.size(), digitsEnd - at - archive.size());
        size_t firstNonZero = digits.find_first_not_of('0');
        std::string number = firstNonZero == std::string::npos ? "" : digits.substr(firstNonZero);
        volumes.push_back({archive + digits, archive + number});
    }
    return volumes;
}

} // namespace

std::string RefuseListedName(const std::string& name)
{
    if (name.find('\n') != std::string::npos || name.find('\0') != std::string::npos)
        return "refused member name '" + name + "': it holds a line end or a NUL character";
    if (!name.empty() && name[0] == '/')
        return "refused member name '" + name + "': it is absolute";
    if (!name.empty() && name[0] == '-')
        return "refused member name '" + name + "': it begins with '-'";
    for (std::string::size_type begin = 0; begin < name.size();) {
        std::string::size_type end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        if (end - begin == 2 && name.compare(begin, 2, "..") == 0)
            return "refused member name '" + name + "': it has a '..' component";
        begin = end + 1;
    }
    return std::string();
}

// Writes over an existing file (a link is refused) through a buffer of its
// own: a list of names goes out without being joined in memory first.
// Raises boost::filesystem::filesystem_error.
class BufferedFileWriter {
public:
    explicit BufferedFileWriter(const std::string& path) : path_(path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0)
            throwFileError("Unable to write file", path, errno);
    }

    ~BufferedFileWriter()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void Append(const char* data, size_t length)
    {
        if (buffer_.size() + length > kBufferSize)
            Flush();
        if (length >= kBufferSize)
            return Write(data, length);
        buffer_.append(data, length);
    }

    void Append(const std::string& text) { Append(text.data(), text.size()); }

    // Everything written and the file closed.
    void Close()
    {
        Flush();
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            throwFileError("Unable to write file", path_, errno);
    }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    void Flush()
    {
        Write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    void Write(const char* data, size_t length)
    {
        if (const int error = writeFully(fd_, data, length))
            throwFileError("Unable to write file", path_, error);
    }

    const std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

void WriteWholeFile(const std::string& path, const std::string& content)
{
    BufferedFileWriter file(path);
    file.Append(content);
    file.Close();
}

std::vector<std::string> ReadNamesListFile(const std::string& path)
{
    return splitNames(readNamesList(path));
}

std::string PipelineWithStatus(const std::string& producer, const std::string& consumer)
{
    // The producer's status travels on descriptor 4 into a command
    // substitution whose own status is the consumer's; descriptor 3 keeps the
    // shell's standard output for the consumer.
    return "exec 3>&1; producer_status=$( { { status=0; " + producer +
           " || status=$?; echo \"$status\" >&4; } | " + consumer +
           " >&3; } 4>&1 ) || exit $?; [ \"$producer_status\" = 0 ] || exit \"${producer_status:-1}\"";
}

namespace {

// One pack's refusals: "Unable to pack <source>[ to <archive>]:\n<reason>".
struct PackRefusal {
    const std::string& source;
    const std::string target;

    PackRefusal(const std::string& source, const std::string& archive)
        : source(source), target(archive.empty() ? std::string() : " to " + archive)
    {
    }

    [[noreturn]] void operator()(const std::string& reason) const
    {
        throw RepositoryException(0, XRB_WHERE) % ("Unable to pack " + source + target + ":\n" + reason);
    }

    void IfRefused(const std::string& name) const
    {
        const std::string reason = RefuseListedName(name);
        if (!reason.empty())
            (*this)(reason);
    }
};

// One list of member names given to tar, read in the source or in the
// settings' origin, recursing into directories or not.
struct MembersList {
    TempFileGuard guard;
    bool inOrigin;
    bool unrecursed;
};

// The member lists: the named list file's content, then the extra members
// in key order, then the names, each on its own line.  The names are
// written out one by one: a dump of many files holds them once, in the
// settings, not again as a text.  A refused name leaves no list behind (the
// guards remove what was written).  Runs of names that may be read in the
// settings' origin (useOrigin) go to lists of their own, which tar reads
// there (a list and a change of directory per run, where a staging tree of
// links would cost two system calls per name); the order of the members
// stays that of the names.
std::vector<MembersList> WriteMemberLists(const PackSettings& settings, bool useOrigin, const PackRefusal& refuse)
{
    std::vector<MembersList> memberLists;
    if (settings.extraMembers.empty() && settings.names.empty() && settings.namesListFile.empty())
        return memberLists;
    std::string content;
    if (!settings.namesListFile.empty()) {
        content = readNamesList(settings.namesListFile);
        for (const std::string& name : splitNames(content))
            refuse.IfRefused(name);
        // Without a final line end the first appended name would be glued
        // onto the file's last name.
        if (!content.empty() && content.back() != '\n')
            content += '\n';
    }
    const std::vector<bool> inOrigin =
        useOrigin ? NamesReadInOrigin(settings.names, settings.readInSource) : std::vector<bool>();
    std::optional<BufferedFileWriter> members;
    auto startList = [&](bool origin, bool unrecursed) {
        if (members)
            members->Close();
        members.reset();
        memberLists.push_back({TempFileGuard(MakeTempFile(kRepoTransportTmpPrefix)), origin, unrecursed});
        members.emplace(memberLists.back().guard.path);
    };
    startList(false, false);
    members->Append(content);
    auto list = [&](const std::string& name) {
        refuse.IfRefused(name);
        members->Append(name);
        members->Append("\n", 1);
    };
    for (const auto& member : settings.extraMembers)
        list(member.second);
    for (size_t i = 0; i < settings.names.size(); ++i) {
        const bool origin = !inOrigin.empty() && inOrigin[i];
        const bool unrecursed = !settings.unrecursed.empty() && settings.unrecursed.count(settings.names[i]) != 0;
        if (origin != memberLists.back().inOrigin || unrecursed != memberLists.back().unrecursed)
            startList(origin, unrecursed);
        list(settings.names[i]);
    }
    members->Close();
    return memberLists;
}

// The options that give tar its members: each list with the directory it
// is read in (absolute: tar takes a relative one from the directory before
// it) and whether its directories are recursed into.
std::string MemberListOptions(const std::vector<MembersList>& memberLists, const std::string& source,
                              const std::string& origin)
{
    std::string options;
    if (memberLists.empty())
        return options;
    if (TarVersionAtLeast(InstalledTarVersion(), kVerbatimListsMajor, kVerbatimListsMinor))
        options += " --verbatim-files-from";
    bool inOrigin = false;
    bool unrecursed = false;
    for (const MembersList& list : memberLists) {
        if (list.inOrigin != inOrigin) {
            options += " --directory " + shellQuote(list.inOrigin ? origin : source);
            inOrigin = list.inOrigin;
        }
        if (list.unrecursed != unrecursed) {
            options += list.unrecursed ? " --no-recursion" : " --recursion";
            unrecursed = list.unrecursed;
        }
        options += " --files-from " + shellQuote(list.guard.path);
    }
    return options;
}

// Gives the files split created their volume names, within the archive's
// directory (no link followed); what the volumes and sizes receive.  A
// failure removes every one of them.
void PlaceSplitVolumes(const std::vector<SplitVolume>& made, const std::string& source, const std::string& archive,
                       std::vector<std::string>* volumes, std::vector<int64_t>* sizes)
{
    std::vector<std::string> finals;
    std::vector<int64_t> finalSizes;
    size_t renamed = 0;
    try {
        const tBeneathRoot volumeDir(fs::path(archive).parent_path().string());
        for (; renamed < made.size(); ++renamed) {
            logMessage(LevelDebug, "Rename %1% to %2%", made[renamed].created, made[renamed].final);
            const std::string final = fs::path(made[renamed].final).filename().string();
            volumeDir.rename(fs::path(made[renamed].created).filename().string(), final);
            finals.push_back(made[renamed].final);
            struct stat st;
            if (!volumeDir.stat(final, st, false))
                throw BeneathRootError("Unable to stat", made[renamed].final, ENOENT);
            finalSizes.push_back(static_cast<int64_t>(st.st_size));
        }
    } catch (...) {
        for (size_t i = 0; i < made.size(); ++i)
            removeLeftover(i < finals.size() ? made[i].final : made[i].created);
        throw;
    }
    if (finals.empty())
        throw RepositoryException(0, XRB_WHERE)
            % ("Unable to pack " + source + " to " + archive + ". See tar output for details.");
    if (volumes)
        volumes->insert(volumes->end(), finals.begin(), finals.end());
    if (sizes)
        sizes->insert(sizes->end(), finalSizes.begin(), finalSizes.end());
}

// The shell line that runs tar for one pack.
struct TarLine {
    const std::string& source;
    bool sourceIsDirectory;
    const PackSettings& settings;
    std::string archive;      // the file tar writes; "": its standard output
    bool largeRecords = false; // records of kLargeRecordBlocks blocks
    std::string excludesList; // a list of patterns left out, if any
    std::string splitInto;    // the archive split cuts tar's output into, if any

    std::string Compose(const std::vector<MembersList>& memberLists) const
    {
        std::string line =
            GetTarProgramPath() + " --create --file " + (archive.empty() ? std::string("-") : shellQuote(archive));
        if (largeRecords)
            line += " --blocking-factor=" + std::to_string(kLargeRecordBlocks);
        // Exclusions act on the names that follow them (newer tars refuse
        // them after the names), so they come before the source and the
        // member list.
        if (!excludesList.empty())
            line += " --anchored --exclude-from " + shellQuote(excludesList);
        if (sourceIsDirectory)
            line += " --directory";
        line += " " + shellQuote(source) + " --dereference";
        if (settings.compression != 0)
            line += "  --gzip";
        line += MemberListOptions(memberLists, source, settings.origin);
        if (!splitInto.empty())
            line = PipelineWithStatus(line, "split --suffix-length=4 --numeric-suffixes --bytes=" +
                                                std::to_string(settings.splitSize) + " --verbose - " +
                                                shellQuote(splitInto));
        return line;
    }
};

} // namespace

void CreateArchive(const std::string& source, const std::string& archive, const PackSettings& settings,
                   const UserInfo& user, std::vector<std::string>* volumes, std::vector<int64_t>* sizes,
                   ArchiveOutputCallback callback, void* data, size_t chunkSize, ArchiveOutputCallback tap,
                   void* tapData)
{
    const PackRefusal refuse(source, archive);
    // A streamed archive is cut into volumes by its receiver, never by split.
    const bool split = settings.splitSize > 0 && !callback;
    if (split && archive.empty())
        refuse("volumes need an archive path");
    if (callback && !archive.empty())
        refuse("a streamed archive has no archive path");
    boost::system::error_code ec;
    const bool sourceIsDirectory = fs::is_directory(source, ec);
    // A file source is an operand of tar, where a leading '-' would read as an option.
    if (!sourceIsDirectory && StartsWith(source, "-"))
        refuse("the source path begins with '-'");

    const bool useOrigin = sourceIsDirectory && !settings.origin.empty() && fs::path(source).is_absolute() &&
                           fs::path(settings.origin).is_absolute();
    const std::vector<MembersList> memberLists = WriteMemberLists(settings, useOrigin, refuse);
    TempFileGuard excludesGuard;
    std::string excludesList = settings.excludeListFile;
    if (!settings.excludes.empty()) {
        excludesGuard.path = WriteLinesToTempFile(settings.excludes);
        excludesList = excludesGuard.path;
    }

    std::unique_ptr<ArchivePipe> tarPipe;
    if (callback)
        tarPipe.reset(new ArchivePipe());
    // A streamed plain archive is written in large records, and its end
    // passed on as the default record pads it; the trim and the tap run on
    // the reading thread.  Compressed, the padding is inside gzip's bytes.
    ReadSideTaps taps;
    taps.tap = tap;
    taps.tapData = tapData;
    std::optional<TarRecordTrim> trim;
    if (tarPipe && settings.compression == 0) {
        trim.emplace(&ReadSideTaps::FromTrim, &taps);
        taps.trim = &*trim;
    }
    TarLine tarLine{source, sourceIsDirectory, settings, std::string(), false, std::string(), std::string()};
    tarLine.archive = !split && !archive.empty() ? archive : std::string();
    tarLine.largeRecords = trim.has_value();
    tarLine.excludesList = excludesList;
    tarLine.splitInto = split ? archive : std::string();
    const std::string line = tarLine.Compose(memberLists);

    ChownedArgsCmd<tLogExecCmd> command("/bin/sh", user);
    command.addArg("-c");
    command.addArg("-e");
    command.addArg(line);
    // tar runs as the user and must read the lists made for it.
    if (!user.GetName().empty()) {
        for (const MembersList& list : memberLists)
            command.chown(list.guard.path);
        if (!excludesGuard.path.empty())
            command.chown(excludesGuard.path);
    }
    const bool archiveExisted = !split && pathExists(archive);
    const size_t chunk = std::min(std::max<size_t>(chunkSize, 1), kArchiveLargestChunk);
    ReadSideTaps* tapped = taps.trim || taps.tap ? &taps : nullptr;
    if (tarPipe)
        command.streams.out = tarPipe->TarOutput();
    const int status = tarPipe ? runStreamed(command, *tarPipe, callback, data, chunk, tapped) : command.executeNoThrow();

    if (!split) {
        if (status != 0) {
            if (!archive.empty() && !archiveExisted && pathExists(archive))
                removeLeftover(archive);
            refuse(command.getStderr());
        }
        if (trim && trim->Overran())
            refuse("tar wrote bytes after the end of the archive");
        if (volumes && !archive.empty())
            volumes->push_back(archive);
        if (sizes && !archive.empty())
            sizes->push_back(static_cast<int64_t>(fs::file_size(archive)));
        return;
    }

    const std::string& splitOutput = command.getStdout().empty() ? command.getStderr() : command.getStdout();
    const std::vector<SplitVolume> made = parseSplitOutput(splitOutput, archive);
    if (status != 0) {
        for (const SplitVolume& volume : made)
            removeLeftover(volume.created);
        refuse(command.getStderr());
    }
    PlaceSplitVolumes(made, source, archive, volumes, sizes);
}

void CreateArchive(const std::string& source, const std::string& archive, const PackSettings& settings,
                   const UserInfo& user, std::vector<std::string>* volumes, std::vector<int64_t>* sizes)
{
    CreateArchive(source, archive, settings, user, volumes, sizes, nullptr, nullptr);
}

void CreateArchive(const std::string& source, const PackSettings& settings, const UserInfo& user,
                   ArchiveOutputCallback callback, void* data, size_t chunkSize, ArchiveOutputCallback tap,
                   void* tapData)
{
    CreateArchive(source, std::string(), settings, user, nullptr, nullptr, callback, data, chunkSize, tap, tapData);
}

} // namespace orlax
