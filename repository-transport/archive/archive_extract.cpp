#include "repository-transport/archive/archive_extract.h"

#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/approved_members.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/archive/archive_stream_reader.h"
#include "repository-transport/archive/dump_naming.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlax {

namespace {

const char* const kLineSeparators = "\n\r";

void appendOutputLines(const std::string& output, std::vector<std::string>& lines)
{
    AppendOutputLines(output, lines, kLineSeparators, std::vector<std::string>());
}

// The names tar printed for the members it extracted, as their bytes.  Tar
// is told to quote them in its escape style, so that no name spans two
// lines, and in a locale that is not UTF-8 (the one it is given may not
// exist on the machine) it escapes every byte beyond ASCII too: undoing
// the escapes gives the same names whatever the locale.
void appendExtractedNames(const std::string& output, std::vector<std::string>& lines)
{
    const size_t first = lines.size();
    appendOutputLines(output, lines);
    for (size_t i = first; i < lines.size(); ++i)
        lines[i] = DecodeTarEscapes(lines[i]);
}

// ---- Members of an archive from outside --------------------------------------------

// The kind of a member that is neither a file, a directory nor a link.
bool isSpecial(const TarMember& member)
{
    return !member.IsRegularFile() && !member.IsDirectory() && !member.IsSymbolicLink() && !member.IsHardLink();
}

[[noreturn]] void throwWrongDumpFormat(const std::vector<std::string>& archives, const std::string& reason)
{
    throw RepositoryException(2, XRB_WHERE)
        % ("Dump has wrong format. Archive '" + (archives.empty() ? std::string() : archives.front()) + "': " + reason);
}

// What one reading of an archive's headers tells every check of it.
struct ArchiveVerdicts {
    std::string broken; // a damaged header or volume; the verdicts below are unset then
    std::exception_ptr brokenError; // the reader's error for it
    std::string dumpRefusal; // MemberJudge's, the one refusal of every extraction
    // The bytes the regular members hold once extracted, as their headers
    // say (a gzip archive may inflate far beyond its own size): in all, and
    // at the top level alone.
    uint64_t dataBytes = 0;
    uint64_t rootDataBytes = 0;
    // What the top level holds, kept while its names take little room (an
    // archive from outside may hold millions): the paths of the members
    // other than directories that an extraction creates there, in archive
    // order, repeats too; and for each top-level name, the ordinal (from 1,
    // as the reader returns members) of the last member at or below it that
    // an extraction creates.
    std::vector<std::string> rootFiles;
    std::map<std::string, uint64_t> lastBelowTop;
    bool topLevelKept = true;
};

// Room for what ArchiveVerdicts keeps of the top level: a dump's holds a
// few descriptors, its header and a metadata directory.
const size_t kTopLevelRoom = 1 << 20;

// Reads the headers once, judging every member as the extraction will
// (MemberJudge): what may be extracted at all is decided here.
ArchiveVerdicts readVerdicts(const std::vector<std::string>& archives, size_t topLevelRoom = kTopLevelRoom)
{
    ArchiveVerdicts verdicts;
    try {
        LocalTarReader reader(archives);
        MemberJudge judge;
        size_t topLevelTaken = 0;
        uint64_t ordinal = 0;
        for (TarMember member; reader.Next(member);) {
            ++ordinal;
            if (member.IsRegularFile()) {
                const uint64_t room = std::numeric_limits<uint64_t>::max() - verdicts.dataBytes;
                verdicts.dataBytes += std::min(member.size, room);
                if (member.name.find('/') == std::string::npos)
                    verdicts.rootDataBytes += member.size; // never more than dataBytes
            }
            ApprovedMember approved;
            bool creates = false;
            if (verdicts.dumpRefusal.empty())
                verdicts.dumpRefusal = judge.Judge(member, approved, creates);
            if (!creates || !verdicts.topLevelKept)
                continue;
            const size_t slash = approved.path.find('/');
            const bool rootFile = slash == std::string::npos && approved.kind != ApprovedMember::Directory;
            auto last = verdicts.lastBelowTop.emplace(approved.path.substr(0, slash), ordinal);
            last.first->second = ordinal;
            topLevelTaken += (last.second ? 64 + last.first->first.size() : 0) +
                             (rootFile ? sizeof(std::string) + approved.path.size() : 0);
            if (topLevelTaken > topLevelRoom) {
                verdicts.topLevelKept = false;
                std::vector<std::string>().swap(verdicts.rootFiles);
                verdicts.lastBelowTop.clear();
            } else if (rootFile) {
                verdicts.rootFiles.push_back(approved.path);
            }
        }
    } catch (const Exc<&ArchiveStreamReader::BrokenTarArchive>& e) {
        verdicts = ArchiveVerdicts();
        verdicts.broken = e.what();
        verdicts.brokenError = std::current_exception();
    }
    return verdicts;
}

// What identifies a volume's bytes: a volume rewritten since it was read
// differs in its change time at least.
struct VolumeIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified, changed;

    bool operator==(const VolumeIdentity& other) const
    {
        auto same = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

bool identify(const std::vector<std::string>& archives, std::vector<VolumeIdentity>& identities)
{
    identities.clear();
    for (const std::string& archive : archives) {
        struct stat st;
        if (::stat(archive.c_str(), &st) != 0)
            return false;
        identities.push_back(VolumeIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
    }
    return true;
}

int reuseScopes = 0;
std::vector<std::string> judgedArchives;
std::vector<VolumeIdentity> judgedIdentities;
ArchiveVerdicts judged;

// The verdicts on the archives; within an ArchiveVerdictReuse scope read
// once, and again only when a volume is another file or has changed since.
ArchiveVerdicts judgeArchive(const std::vector<std::string>& archives)
{
    if (reuseScopes == 0)
        return readVerdicts(archives);
    std::vector<VolumeIdentity> identities;
    const bool known = identify(archives, identities);
    if (known && !judgedArchives.empty() && archives == judgedArchives && identities == judgedIdentities)
        return judged;
    judgedArchives.clear();
    judged = readVerdicts(archives);
    if (known) {
        judgedArchives = archives;
        judgedIdentities = identities;
    }
    return judged;
}

} // namespace

ArchiveVerdictReuse::ArchiveVerdictReuse()
{
    ++reuseScopes;
}

ArchiveVerdictReuse::~ArchiveVerdictReuse()
{
    if (--reuseScopes == 0) {
        judgedArchives.clear();
        judgedIdentities.clear();
        judged = ArchiveVerdicts();
    }
}

std::string RefuseDumpMembers(const std::vector<TarMember>& members)
{
    std::string refusal;
    ApproveMembers(members, refusal);
    return refusal;
}

void CheckArchiveReadable(const std::vector<std::string>& archives)
{
    const ArchiveVerdicts verdicts = judgeArchive(archives);
    if (verdicts.brokenError)
        std::rethrow_exception(verdicts.brokenError);
}

void CheckDumpArchive(const std::vector<std::string>& archives)
{
    const ArchiveVerdicts verdicts = judgeArchive(archives);
    const std::string& reason = verdicts.broken.empty() ? verdicts.dumpRefusal : verdicts.broken;
    if (!reason.empty())
        throwWrongDumpFormat(archives, reason);
}

namespace {

// ---- Running tar -------------------------------------------------------------------

struct TarRun {
    int status;
    std::string out;
    std::string err;
    // Why the archive was refused while tar ran (it changed since it was
    // judged); tar then saw its archive end early.
    std::string refusal;
};

// Blocks SIGPIPE for the calling thread: a write to a reader that has gone
// comes back as EPIPE.  A signal left pending goes with the thread.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Tar never reads an archive from outside.  It reads, on its standard input
// (a pipe it holds from its start), the archive this process writes from the
// approved members alone (see approved_members.h), read from the volumes
// in order, plain or gzip.  Its status is the run's: tar stops reading at
// the archive's end, and the padding after it that it leaves unread is no
// failure.  A member refused on the way (the archive changed since it was
// judged) ends the archive early, so that tar fails, and is reported.
[[noreturn]] void throwPipeError(const std::string& what, int error)
{
    throw XRB_EXC(IRepository::ArchiverError) % (what + ": " + strerror(error));
}

// Which approved members the archive for tar carries; every member is
// judged all the same, up to the last one it may carry.
struct FeedSelection {
    std::function<bool(const ApprovedMember&)> carries; // empty: every one
    // The reader's ordinal (from 1) of the last member that may be carried:
    // the archive for tar ends after it.
    uint64_t lastMember = std::numeric_limits<uint64_t>::max();
};

class ApprovedFeed {
public:
    static constexpr size_t kChunk = 1 << 20;
    static constexpr uint64_t kSpliceFrom = 64 << 10;
    // Tar reads the archive in records of this size: its default of 20
    // blocks costs a read and a switch between tar and the feed per 10 KiB.
    // The archive is written in whole records, as tar writes its own.
    static constexpr size_t kRecord = kChunk;
    static constexpr size_t kRecordBlocks = kRecord / TAR_BLOCK_SIZE;

    // selection: the members tar is to see, when it extracts only some.  A
    // member it leaves out is one that tar's own selection would pass over,
    // so that tar is not fed the whole archive to write a few small files.
    ApprovedFeed(const std::vector<std::string>& archives, const std::string& destination,
                 const FeedSelection& selection)
        : archives(archives), selection(selection)
    {
        destinationFd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        openError = destinationFd < 0 ? errno : 0;
        // Tar gets the read end as its standard input when it starts, so it
        // never waits to open anything: whenever this process ends, tar
        // reads the end of its archive and ends too.  The read end stays
        // ours as well until tar has ended, so that writes wait for tar
        // rather than fail before tar starts, and fail once it has gone.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            closeAll();
            throwPipeError("unable to create the pipe for tar", error);
        }
        readFd = fds[0];
        writeFd = fds[1];
        fcntl(writeFd, F_SETPIPE_SZ, static_cast<int>(kChunk));
    }
    ~ApprovedFeed() { closeAll(); }

    // "" when the destination is open, else why not.
    std::string DestinationProblem(const std::string& destination) const
    {
        return openError ? "unable to open directory '" + destination + "': " + strerror(openError) : std::string();
    }

    // What tar's -C names: the destination as this process holds it; its
    // path for a tar run as another user, who cannot reach our descriptors.
    std::string DestinationArgument(const std::string& destination, bool handOver) const
    {
        return handOver ? destination : "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(destinationFd);
    }

    // Tar's standard input.
    int TarInput() const { return readFd; }

    TarRun Run(tLogExecCmd& command)
    {
        TarRun run{-1, std::string(), std::string(), std::string()};
        // Each thread keeps its own failure; they are read after the join.
        std::exception_ptr failure;
        std::exception_ptr commandFailure;
        bool complete = false;
        std::thread producer([&] {
            blockBrokenPipeSignal();
            try {
                complete = produce(run.refusal);
            } catch (...) {
                failure = std::current_exception();
            }
            // The end of the archive for tar.
            closeFd(writeFd);
        });
        try {
            run.status = command.executeNoThrow();
        } catch (...) {
            commandFailure = std::current_exception();
        }
        closeFd(readFd);
        producer.join();
        if (failure)
            std::rethrow_exception(failure);
        if (commandFailure)
            std::rethrow_exception(commandFailure);
        run.out = command.getStdout();
        run.err = command.getStderr();
        if (run.status == 0 && !complete && run.refusal.empty())
            run.status = -1, run.err += "tar stopped reading before the archive's end\n";
        return run;
    }

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void closeAll()
    {
        closeFd(readFd);
        closeFd(writeFd);
        closeFd(destinationFd);
    }

    // Writes the buffer; false when tar has gone.
    bool flush(const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(writeFd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EPIPE)
                return false;
            if (n < 0)
                throwPipeError("unable to write to tar", errno);
            data += n;
            size -= static_cast<size_t>(n);
            written += static_cast<uint64_t>(n);
        }
        return true;
    }

    // The approved archive into the pipe; true when all of it up to its
    // end blocks was written.  A refusal stops it early.
    bool produce(std::string& refusal)
    {
        LocalTarReader reader(archives);
        MemberJudge judge;
        std::vector<char> buffer(kChunk);
        size_t filled = 0;
        // A full buffer goes to the pipe; false when the reader is gone.
        auto spill = [&] {
            if (filled < buffer.size())
                return true;
            filled = 0;
            return flush(buffer.data(), buffer.size());
        };
        auto put = [&](const char* data, size_t size) {
            while (size > 0) {
                const size_t take = std::min(size, buffer.size() - filled);
                std::memcpy(buffer.data() + filled, data, take);
                filled += take;
                data += take;
                size -= take;
                if (!spill())
                    return false;
            }
            return true;
        };
        static const char kZeros[TAR_BLOCK_SIZE] = {};
        // Large members' data is spliced from plain volumes into the pipe:
        // no copy through this process.  Small ones are gathered in the
        // buffer, where a copy costs less than the calls.
        bool splicing = true;
        uint64_t ordinal = 0;
        for (TarMember member; ordinal < selection.lastMember && reader.Next(member);) {
            ++ordinal;
            ApprovedMember approved;
            bool creates = false;
            refusal = judge.Judge(member, approved, creates);
            if (!refusal.empty())
                return false;
            if (!creates || (selection.carries && !selection.carries(approved)))
                continue;
            const std::string headers = ApprovedHeaders(approved);
            if (!put(headers.data(), headers.size()))
                return false;
            uint64_t left = approved.size;
            if (splicing && left >= kSpliceFrom) {
                // What was put so far goes first; the data follows it
                // straight from the volume.
                if (!flush(buffer.data(), filled))
                    return false;
                filled = 0;
                while (left > 0) {
                    const ssize_t moved = reader.SpliceData(writeFd, kChunk);
                    if (moved < 0 && errno == EPIPE)
                        return false;
                    if (moved < 0 && errno == EINVAL) {
                        splicing = false; // the rest is copied below
                        break;
                    }
                    if (moved < 0)
                        throwPipeError("unable to write to tar", errno);
                    if (moved == 0)
                        throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % 0 % "a member's data cannot be read";
                    left -= static_cast<uint64_t>(moved);
                    written += static_cast<uint64_t>(moved);
                }
            }
            while (left > 0) {
                const size_t got = reader.ReadData(buffer.data() + filled, buffer.size() - filled);
                if (got == 0)
                    throw XRB_EXC(ArchiveStreamReader::BrokenTarArchive) % 0 % "a member's data cannot be read";
                filled += got;
                left -= got;
                if (!spill())
                    return false;
            }
            if (approved.size % TAR_BLOCK_SIZE && !put(kZeros, TAR_BLOCK_SIZE - approved.size % TAR_BLOCK_SIZE))
                return false;
        }
        if (!put(kZeros, TAR_BLOCK_SIZE) || !put(kZeros, TAR_BLOCK_SIZE) || !flush(buffer.data(), filled))
            return false;
        // The rest of the last record, which tar may leave unread.
        const size_t padding = (kRecord - written % kRecord) % kRecord;
        std::memset(buffer.data(), 0, padding);
        (void)flush(buffer.data(), padding);
        return true;
    }

    std::vector<std::string> archives;
    FeedSelection selection;
    int destinationFd = -1;
    int openError = 0;
    int readFd = -1;
    int writeFd = -1;
    uint64_t written = 0; // bytes of the archive written to tar
};

// Runs tar with the arguments on the approved archive, extracting into
// destination.
TarRun runTar(ChownedArgsCmd<tLogExecCmd>& tar, const std::vector<std::string>& archives,
              const std::string& destination, const std::vector<std::string>& arguments,
              const FeedSelection& selection = FeedSelection())
{
    if (archives.empty())
        throw XRB_EXC(IRepository::ArchiverError) % "no files to extract";
    ApprovedFeed feed(archives, destination, selection);
    const std::string problem = feed.DestinationProblem(destination);
    if (!problem.empty())
        return {2, std::string(), problem, std::string()};
    const bool handOver = !tar.getUserName().empty();
    tar.addArg("--quoting-style=escape");
    tar.addArg("-B");
    tar.addArg("--blocking-factor=" + std::to_string(ApprovedFeed::kRecordBlocks));
    tar.addArg("-f");
    tar.addArg("-");
    tar.streams.in = feed.TarInput();
    for (size_t i = 0; i < arguments.size(); ++i) {
        const bool directory = i > 0 && arguments[i - 1] == "-C" && arguments[i] == destination;
        tar.addArg(directory ? feed.DestinationArgument(destination, handOver) : arguments[i]);
    }
    return feed.Run(tar);
}

// Checks the archives' members (see judgeArchive); "" or why they are
// refused.
std::string inspectBeforeExtraction(const std::vector<std::string>& archives, ArchiveVerdicts& verdicts)
{
    verdicts = judgeArchive(archives);
    if (!verdicts.broken.empty())
        return "refused archive: " + verdicts.broken;
    return verdicts.dumpRefusal;
}

// ---- Room for what is extracted ------------------------------------------------------

[[noreturn]] void throwNoRoom(const std::string& destination, uint64_t available, uint64_t needed)
{
    throw XRB_FATAL_EXC(NotEnoughSpaceAt) % destination % static_cast<unsigned long long>(available)
        % static_cast<unsigned long long>(needed);
}

// What an archive's headers say its members hold has to fit the
// destination's file system before tar writes anything; when the room
// cannot be told, tar's own failure says it.
void requireRoom(const std::string& destination, uint64_t needed)
{
    if (needed == 0)
        return;
    uint64_t available = 0;
    try {
        available = getFreeSpace(destination);
    } catch (const ExTraceableBase<ExDefault>&) {
        return;
    }
    if (needed > available)
        throwNoRoom(destination, available, needed);
}

// Whether tar failed because the destination ran out of room or quota part
// way (its messages end with the system's error text).
bool ranOutOfRoom(const std::string& tarErrors)
{
    const char* const texts[] = {"No space left on device", "Disk quota exceeded", strerror(ENOSPC), strerror(EDQUOT)};
    for (const char* text : texts)
        if (tarErrors.find(text) != std::string::npos)
            return true;
    return false;
}

[[noreturn]] void throwRanOutOfRoom(const std::string& destination, uint64_t needed)
{
    uint64_t available = 0;
    try {
        available = getFreeSpace(destination);
    } catch (const ExTraceableBase<ExDefault>&) {
    }
    throwNoRoom(destination, available, needed);
}

// Owner options.  The archive tar reads carries no owner and no set-id
// bit (see approved_members.h): owners are never restored from it, and its
// permission bits are taken as they are only when asked for.
void addOwnerArguments(std::vector<std::string>& args, bool samePermissions)
{
    if (samePermissions)
        args.push_back("--same-permissions");
    args.push_back("--no-same-owner");
}

// Names sorted by byte value without repeats; while tar recurses, a name
// below the last one written is left out too.
std::vector<std::string> pruneNames(std::vector<std::string> names, bool recursive)
{
    std::sort(names.begin(), names.end());
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (!kept.empty() &&
            (name == kept.back() || (recursive && StartsWith(name, kept.back() + "/"))))
            continue;
        kept.push_back(name);
    }
    return kept;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string content;
    for (const std::string& line : lines)
        content += line + '\n';
    return content;
}

std::string makeListFile(const std::string& content, std::vector<TempFileGuard>& guards)
{
    TempFileGuard file(MakeTempFile(kRepoTransportTmpPrefix));
    WriteWholeFile(file.path, content);
    guards.push_back(std::move(file));
    return guards.back().path;
}

// Failures of ExtractArchive carry what lines held and what tar printed.
[[noreturn]] void throwExtractFailure(const std::vector<std::string>& archives, const std::string& destination,
                                      std::vector<std::string>& lines, const std::string& detail)
{
    ArchiveException failure(XRB_WHERE);
    failure.outputLines.swap(lines);
    lines.clear();
    failure % ("from " + JoinStrings(archives, " ") + " to " + destination + ":\n" + detail);
    throw failure;
}

// ExtractArchiveSubDir and ExtractArchiveRoot: the fixed arguments around
// the owner options.  fed: the members tar is to see, all of them below the
// top-level names tops, when it extracts only some.
void extractPlainly(const std::vector<std::string>& archives, const std::string& destination, const UserInfo& user,
                    std::vector<std::string>& lines, const std::vector<std::string>& selection, bool rootOnly,
                    const std::function<bool(const ApprovedMember&)>& fed = nullptr,
                    const std::vector<std::string>& tops = std::vector<std::string>())
{
    auto fail = [&](const std::string& detail) {
        throw XRB_EXC(IRepository::ArchiverError)
            % ("unable to extract files from " + JoinStrings(archives, ", ") + " to " + destination + ":\n" + detail);
    };
    ArchiveVerdicts verdicts;
    std::string refused = inspectBeforeExtraction(archives, verdicts);
    if (!refused.empty())
        fail(refused);
    // The top level alone is known before; a subdirectory's share is not.
    const uint64_t needed = rootOnly ? verdicts.rootDataBytes : verdicts.dataBytes;
    if (rootOnly)
        requireRoom(destination, needed);

    std::vector<std::string> args{"-xv"};
    addOwnerArguments(args, false);
    args.insert(args.end(), {"-C", destination});
    args.insert(args.end(), selection.begin(), selection.end());
    FeedSelection feedSelection{fed};
    if (fed && verdicts.topLevelKept) {
        // Nothing after the last member below them is fed.
        feedSelection.lastMember = 0;
        for (const std::string& top : tops) {
            const auto last = verdicts.lastBelowTop.find(top);
            if (last != verdicts.lastBelowTop.end())
                feedSelection.lastMember = std::max(feedSelection.lastMember, last->second);
        }
    }
    ChownedArgsCmd<tLogExecCmd> tar(GetTarProgramPath(), user);
    TarRun run = runTar(tar, archives, destination, args, feedSelection);
    if (!run.refusal.empty()) {
        appendExtractedNames(run.out, lines);
        fail(run.refusal);
    }
    if (run.status != 0 && ranOutOfRoom(run.err))
        throwRanOutOfRoom(destination, needed);
    if (run.status != 0)
        fail(run.err);
    appendExtractedNames(run.out, lines);
}

} // namespace

// ---- Tar version ---------------------------------------------------------------------

void GetTarVersion(TarVersion& version)
{
    static const boost::regex kVersion("tar \\(GNU tar\\) (\\d+)\\.(\\d+)\\b");
    version = TarVersion(0, 0);
    tLogExecCmd command(GetTarProgramPath());
    command.addArg("--version");
    if (command.executeNoThrow() != 0) {
        logMessage(LevelDebug, "Unable to start 'tar --version', stderr: %1%", command.getStderr());
        return;
    }
    boost::smatch match;
    const std::string& output = command.getStdout();
    if (!boost::regex_search(output, match, kVersion)) {
        logMessage(LevelDebug, "Unable to get 'tar' version, 'tar --version' output: %1%", output);
        return;
    }
    try {
        version = TarVersion(boost::lexical_cast<int>(match[1].str()), boost::lexical_cast<int>(match[2].str()));
    } catch (const boost::bad_lexical_cast&) {
        logMessage(LevelDebug, "Unable to get 'tar' version, 'tar --version' output: %1%", output);
    }
}

const TarVersion& InstalledTarVersion()
{
    static const TarVersion version = [] {
        TarVersion read;
        GetTarVersion(read);
        return read;
    }();
    return version;
}

bool TarVersionAtLeast(const TarVersion& version, int major, int minor)
{
    return version.first > major || (version.first == major && version.second >= minor);
}

// ---- Extraction ---------------------------------------------------------------------------

void ExtractArchive(const std::vector<std::string>& archives, const std::string& destination,
                    const UserInfo& user, std::vector<std::string>& lines, const UnpackSettings& settings)
{
    const TarVersion& version = InstalledTarVersion();

    // Names reach tar through a list file, where a leading '-' would make
    // tar read an option.
    std::vector<std::string> listed = settings.names;
    if (!settings.namesListFile.empty()) {
        std::vector<std::string> fromFile = ReadNamesListFile(settings.namesListFile);
        listed.insert(listed.end(), fromFile.begin(), fromFile.end());
    }
    for (const std::string& name : listed) {
        std::string reason = RefuseListedName(name);
        if (!reason.empty())
            throwExtractFailure(archives, destination, lines, reason);
    }

    ArchiveVerdicts verdicts;
    std::string refused = inspectBeforeExtraction(archives, verdicts);
    if (!refused.empty())
        throwExtractFailure(archives, destination, lines, refused);
    const bool whole = listed.empty() && settings.subPath.empty() && settings.excludes.empty() &&
                       settings.excludeListFile.empty();
    if (whole)
        requireRoom(destination, verdicts.dataBytes);

    ChownedArgsCmd<tLogExecCmd> tar(GetTarProgramPath(), user);
    std::vector<TempFileGuard> guards;
    const bool handOver = !user.GetName().empty();

    std::vector<std::string> args{"-xvm"};
    addOwnerArguments(args, settings.samePermissions);
    if (!settings.transform.empty()) {
        if (TarVersionAtLeast(version, 1, 20)) {
            args.push_back("--transform");
            args.push_back(settings.transform);
        } else {
            static const std::string tooOld = "Tar is too old (" + std::to_string(version.first) + "." +
                                              std::to_string(version.second) +
                                              "), name transformations are not supported";
            logMessage(LevelDebug, tooOld);
        }
    }
    if (settings.stripComponents != 0 || !settings.subPath.empty()) {
        const int32_t count = settings.subPath.empty()
                                  ? settings.stripComponents
                                  : static_cast<int32_t>(std::count(settings.subPath.begin(), settings.subPath.end(), '/')) + 1;
        args.push_back("--strip-components=" + std::to_string(count));
        args.push_back("--show-transformed-names");
    }
    args.push_back("-C");
    args.push_back(destination);

    std::string namesList = settings.namesListFile;
    if (namesList.empty() && !settings.names.empty())
        namesList = makeListFile(joinLines(pruneNames(settings.names, !settings.noRecursion)), guards);
    if (!namesList.empty()) {
        if (version == TarVersion(1, 27) || version == TarVersion(1, 28))
            logMessage(LevelWarning,
                       "The tar 1.27, 1.28 is not support extraction of selected files.\n"
                       "Not all files will be restored from %1% to %2%.\n"
                       "Extract files manually or install the other version of tar.",
                       JoinStrings(archives, ", "), destination);
        if (handOver)
            tar.chown(namesList);
        if (settings.wildcards)
            args.push_back("--wildcards");
        if (settings.noRecursion)
            args.push_back("--no-recursion");
        if (TarVersionAtLeast(version, 1, 29))
            args.push_back("--verbatim-files-from");
        args.push_back("--files-from=" + namesList);
    }

    std::string excludeList = settings.excludeListFile;
    if (excludeList.empty() && !settings.excludes.empty()) {
        logMessage(LevelVerbose, "Excludes:");
        std::vector<std::string> patterns;
        for (const std::string& name : pruneNames(settings.excludes, true)) {
            logMessage(LevelVerbose, "- %1%", name);
            logMessage(LevelVerbose, "- %1%/*", name);
            patterns.push_back(name);
            patterns.push_back(name + "/*");
        }
        excludeList = makeListFile(joinLines(patterns), guards);
    }
    if (!excludeList.empty()) {
        if (handOver)
            tar.chown(excludeList);
        if (settings.wildcards)
            args.push_back("--wildcards");
        args.push_back("--anchored");
        args.push_back("--exclude-from=" + excludeList);
    }

    if (!settings.subPath.empty()) {
        // The operand must never read as an option.
        args.push_back("--");
        args.push_back(settings.subPath);
    }

    TarRun run = runTar(tar, archives, destination, args);
    appendExtractedNames(run.out, lines);
    if (!run.refusal.empty())
        throwExtractFailure(archives, destination, lines, run.refusal);
    if (run.status != 0 && ranOutOfRoom(run.err))
        throwRanOutOfRoom(destination, verdicts.dataBytes);
    if (run.status != 0)
        throwExtractFailure(archives, destination, lines, run.err);
}

void ExtractArchiveSubDir(const std::vector<std::string>& archives, const std::string& subdirectory,
                          const std::string& destination, const UserInfo& user, std::vector<std::string>& lines)
{
    // "<subdirectory>/*" matches the directory and the names below it
    // alone ('*' takes '/' too).
    const std::string below = subdirectory + "/";
    extractPlainly(
        archives, destination, user, lines, {"--wildcards", "--", below + "*"}, false,
        [&](const ApprovedMember& member) { return member.path == subdirectory || StartsWith(member.path, below); },
        {subdirectory.substr(0, subdirectory.find('/'))});
}

void ExtractArchiveSubDir(const std::vector<std::string>& archives, const std::string& subdirectory,
                          const std::string& destination, std::vector<std::string>& lines)
{
    ExtractArchiveSubDir(archives, subdirectory, destination, UserInfo(), lines);
}

void ExtractArchiveRoot(const std::vector<std::string>& archives, const std::string& destination,
                        const UserInfo& user, std::vector<std::string>& lines)
{
    extractPlainly(archives, destination, user, lines, {"--exclude=*/*"}, true);
}

void ExtractArchiveRoot(const std::vector<std::string>& archives, const std::string& destination,
                        std::vector<std::string>& lines)
{
    ExtractArchiveRoot(archives, destination, UserInfo(), lines);
}

void ExtractArchiveRootFiles(const std::vector<std::string>& archives, const std::string& destination,
                             const std::function<bool(const std::string&)>& select, std::vector<std::string>& lines)
{
    // The names come from the headers, as the checks read them; tar then
    // writes only those members (every occurrence, as a whole top-level
    // extraction would).  Where a name cannot pass through a list file word
    // for word, or the archive is refused, the whole top level is extracted
    // as before, which also reports the refusal the way it always did.
    ArchiveVerdicts verdicts = judgeArchive(archives);
    if (verdicts.broken.empty() && verdicts.dumpRefusal.empty() && !verdicts.topLevelKept)
        verdicts = readVerdicts(archives, std::numeric_limits<size_t>::max());
    bool listable = verdicts.broken.empty() && verdicts.dumpRefusal.empty();
    std::set<std::string> chosen;
    for (const std::string& name : verdicts.rootFiles) {
        if (!listable || !select(name))
            continue;
        listable = RefuseListedName(name).empty() && name.find('\\') == std::string::npos;
        chosen.insert(name);
    }
    if (!listable || !TarVersionAtLeast(InstalledTarVersion(), 1, 29)) {
        ExtractArchiveRoot(archives, destination, lines);
        return;
    }
    if (chosen.empty())
        return;
    std::vector<TempFileGuard> guards;
    const std::string list = makeListFile(joinLines(std::vector<std::string>(chosen.begin(), chosen.end())), guards);
    // A few small files: no room is asked for beforehand, and tar running
    // out of it still fails as it would for the whole top level.
    extractPlainly(archives, destination, UserInfo(), lines,
                   {"--no-wildcards", "--no-recursion", "--verbatim-files-from", "--files-from=" + list}, false,
                   [&](const ApprovedMember& member) { return chosen.count(member.path) != 0; },
                   std::vector<std::string>(chosen.begin(), chosen.end()));
}

// ---- Listing -------------------------------------------------------------------------------

boost::shared_ptr<TarArchiveMeta> getTarArchiveMeta(const std::vector<std::string>& archives)
{
    std::vector<TarMember> members;
    try {
        members = ReadArchiveMembers(archives);
    } catch (const Exc<&ArchiveStreamReader::BrokenTarArchive>& e) {
        throw XRB_EXC(IRepository::ArchiverError) % ("from " + JoinStrings(archives, " ") + ":\n" + e.what());
    }
    // Exactly the members an extraction would create are listed: what the
    // judge refuses makes the whole archive the wrong format.
    MemberJudge judge(MemberJudge::Listing);
    std::vector<ArcEntryPtr> entries;
    entries.reserve(members.size());
    for (const TarMember& member : members) {
        ApprovedMember approved;
        bool creates = false;
        const std::string refusal = judge.Judge(member, approved, creates);
        if (!refusal.empty())
            throwWrongDumpFormat(archives, refusal);
        if (isSpecial(member))
            continue;
        ArcEntryPtr entry(new ArcEntry);
        entry->name = member.name;
        entry->kind = member.IsDirectory()       ? ArcEntry::Directory
                      : member.IsSymbolicLink()  ? ArcEntry::SymbolicLink
                      : member.IsHardLink()      ? ArcEntry::HardLink
                                                 : ArcEntry::File;
        if (member.IsSymbolicLink() || member.IsHardLink())
            entry->linkTarget = member.linkName;
        entry->size = member.size > uint64_t(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : int64_t(member.size);
        // The date as tar lists it: local time to the minute.
        const time_t when = static_cast<time_t>(member.mtime);
        struct tm local = {};
        char date[32] = "";
        if (localtime_r(&when, &local))
            strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
        entry->date = date;
        entry->owner = member.uname.empty() ? std::to_string(member.uid) : member.uname;
        entry->group = member.gname.empty() ? std::to_string(member.gid) : member.gname;
        entry->mode = static_cast<int>(member.mode & 07777);
        entries.push_back(entry);
    }
    return boost::shared_ptr<TarArchiveMeta>(new TarArchiveMeta(entries));
}

void ForEachArchiveEntry(const std::vector<std::string>& archives, const ArchiveEntryCallback& callback)
{
    boost::shared_ptr<TarArchiveMeta> meta = getTarArchiveMeta(archives);
    for (const ArcEntryPtr& entry : meta->GetEntries()) {
        ArchiveEntryProps props;
        props.type = entry->kind == ArcEntry::Directory ? 'd' : entry->kind == ArcEntry::SymbolicLink ? 'l' : 'f';
        props.path = entry->name;
        while (!props.path.empty() && props.path.back() == '/')
            props.path.pop_back();
        struct tm when = {};
        if (strptime(entry->date.c_str(), "%Y-%m-%d %H:%M", &when)) {
            when.tm_sec = 0;
            when.tm_isdst = -1; // whatever daylight saving time says for that minute
            time_t local = mktime(&when);
            props.mtime = local == static_cast<time_t>(-1) ? 0 : local;
        }
        props.size = entry->size;
        props.owner = entry->owner;
        props.group = entry->group;
        props.mode = FormatPermissionOctal(entry->mode);
        callback(props);
    }
}

} // namespace orlax
