#include "repository-transport/archive/archive_extract.h"

#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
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

#include <sys/stat.h>

namespace orlax {

namespace {

const char* const kLineSeparators = "\n\r";

void appendOutputLines(const std::string& output, std::vector<std::string>& lines)
{
    AppendOutputLines(output, lines, kLineSeparators, std::vector<std::string>());
}

// ---- Members of an archive from outside --------------------------------------------

// Components of a member name, without empty and "." ones.
std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts;
    std::istringstream in(name);
    for (std::string part; std::getline(in, part, '/');)
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts;
}

std::string joinComponents(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += (i ? "/" : "") + parts[i];
    return path;
}

bool hasDotDot(const std::vector<std::string>& parts)
{
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// A name from an archive as messages show it: tar's escapes for '\\' and
// every control byte, so that it can never pass for more than one name.
std::string shown(const std::string& name)
{
    std::string text;
    for (unsigned char c : name) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static const char kDigits[] = "01234567";
            text += '\\';
            text += kDigits[(c >> 6) & 7];
            text += kDigits[(c >> 3) & 7];
            text += kDigits[c & 7];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string refusal(const std::string& name, const std::string& reason)
{
    return "refused archive member '" + shown(name) + "': " + reason;
}

// Why a symbolic link at linkParts pointing to target leads outside: it is
// absolute, or climbs with ".." anywhere but at its start, or higher than
// the link's own directory.  Members are never written through links (see
// CheckArchiveMembers), so the link's directory is as deep as its name says.
std::string linkLeavesDestination(const std::vector<std::string>& linkParts, const std::string& target)
{
    if (target.empty())
        return "its link target cannot be told";
    if (target[0] == '/')
        return "its link target '" + shown(target) + "' is absolute";
    std::vector<std::string> parts = components(target);
    size_t climbs = 0;
    while (climbs < parts.size() && parts[climbs] == "..")
        ++climbs;
    if (std::find(parts.begin() + climbs, parts.end(), "..") != parts.end() || climbs + 1 > linkParts.size())
        return "its link target '" + shown(target) + "' leads outside the destination";
    return std::string();
}

// The archive's symbolic links by their paths below the destination, with
// their targets.
typedef std::map<std::string, std::string> LinkTargets;

const int kMaxLinkHops = 40;

// Walks target from the directory dir as the system would once every link
// of the archive exists, following those links; false when the walk climbs
// above the destination or takes too many links.
bool resolvesInside(std::vector<std::string>& dir, const std::string& target, const LinkTargets& links, int& hops)
{
    if (!target.empty() && target[0] == '/')
        return false;
    for (const std::string& part : components(target)) {
        if (part == "..") {
            if (dir.empty())
                return false;
            dir.pop_back();
            continue;
        }
        dir.push_back(part);
        auto link = links.find(joinComponents(dir, dir.size()));
        if (link == links.end())
            continue;
        if (++hops > kMaxLinkHops)
            return false;
        dir.pop_back();
        if (!resolvesInside(dir, link->second, links, hops))
            return false;
    }
    return true;
}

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

// Why a member of this kind is not extracted at all: "" for files,
// directories and links.
std::string kindRefusal(const TarMember& member)
{
    if (isSpecial(member))
        return refusal(member.name, "device nodes, FIFOs, sockets and other special members are not extracted");
    if (!member.unsupportedRecord.empty())
        return refusal(member.name, "its pax record '" + shown(member.unsupportedRecord) + "' is not supported");
    return std::string();
}

// Why the member's name, or its link, could reach outside the destination,
// given the archive's symbolic links.
std::string memberRefusal(const TarMember& member, const LinkTargets& links)
{
    auto pathRefusal = [&links](const std::string& name, const std::string& path) -> std::string {
        if (!path.empty() && path[0] == '/')
            return refusal(name, "'" + shown(path) + "' is absolute");
        std::vector<std::string> parts = components(path);
        if (hasDotDot(parts))
            return refusal(name, "'" + shown(path) + "' has a '..' component");
        for (size_t depth = 1; depth < parts.size() && !links.empty(); ++depth) {
            std::string through = joinComponents(parts, depth);
            if (links.count(through))
                return refusal(name, "'" + shown(path) + "' would be written through the symbolic link '" +
                                         shown(through) + "'");
        }
        return std::string();
    };

    // Member names are handed back to tar in names lists and operands.
    std::string reason = StartsWith(member.name, "-") ? refusal(member.name, "it begins with '-'")
                                                      : pathRefusal(member.name, member.name);
    if (reason.empty() && member.IsSymbolicLink()) {
        std::vector<std::string> parts = components(member.name);
        std::string out = parts.empty() ? std::string("it replaces the destination itself")
                                        : linkLeavesDestination(parts, member.linkName);
        // Each link may look inside on its own and still, through the
        // archive's other links, lead out.
        int hops = 0;
        std::vector<std::string> dir(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
        if (out.empty() && !resolvesInside(dir, member.linkName, links, hops))
            out = "its link target '" + shown(member.linkName) + "' leads outside the destination through "
                  "the archive's links";
        if (!out.empty())
            reason = refusal(member.name, out);
    }
    if (reason.empty() && member.IsHardLink()) {
        if (member.linkName.empty())
            reason = refusal(member.name, "its link target cannot be told");
        else
            reason = pathRefusal(member.name, member.linkName);
        // A hard link to a symbolic link is one more symbolic link, whose
        // target would count from another directory.
        std::vector<std::string> target = components(member.linkName);
        if (reason.empty() && links.count(joinComponents(target, target.size())))
            reason = refusal(member.name, "its link target '" + shown(member.linkName) + "' is a symbolic link");
    }
    return reason;
}

bool hasSetIdBits(const TarMember& member)
{
    return !member.IsDirectory() && (member.mode & 06000);
}

// Why the member refuses the archive as a dump; "" for files and directories.
std::string dumpMemberRefusal(const TarMember& member)
{
    const char* what = member.IsSymbolicLink() ? "the symbolic link"
                       : member.IsHardLink()   ? "the hard link"
                       : isSpecial(member)     ? "the special member"
                                               : nullptr;
    return what ? std::string("it holds ") + what + " '" + shown(member.name) + "'" : std::string();
}

// What one reading of an archive's headers tells every check of it.
struct ArchiveVerdicts {
    std::string broken; // a damaged header or volume; the verdicts below are unset then
    std::exception_ptr brokenError; // the reader's error for it
    ArchiveMemberCheck members;
    std::string dumpRefusal;
    // The bytes the regular members hold once extracted, as their headers
    // say (a gzip archive may inflate far beyond its own size): in all, and
    // at the top level alone.
    uint64_t dataBytes = 0;
    uint64_t rootDataBytes = 0;
};

// Reads the headers once, keeping nothing per member.  Without symbolic
// links every member is judged on its own, in archive order, as
// CheckArchiveMembers judges it; an archive with links is read again whole,
// since a member is judged against all of them.
ArchiveVerdicts readVerdicts(const std::vector<std::string>& archives)
{
    ArchiveVerdicts verdicts;
    try {
        LocalTarReader reader(archives);
        const LinkTargets noLinks;
        bool hasLinks = false;
        std::string kind, path;
        bool setIdFiles = false;
        for (TarMember member; reader.Next(member);) {
            if (member.IsRegularFile()) {
                const uint64_t room = std::numeric_limits<uint64_t>::max() - verdicts.dataBytes;
                verdicts.dataBytes += std::min(member.size, room);
                if (member.name.find('/') == std::string::npos)
                    verdicts.rootDataBytes += member.size; // never more than dataBytes
            }
            if (verdicts.dumpRefusal.empty())
                verdicts.dumpRefusal = dumpMemberRefusal(member);
            if (kind.empty())
                kind = kindRefusal(member);
            hasLinks = hasLinks || member.IsSymbolicLink();
            if (path.empty() && !hasLinks) {
                path = memberRefusal(member, noLinks);
                setIdFiles = setIdFiles || (path.empty() && hasSetIdBits(member));
            }
        }
        if (hasLinks) {
            verdicts.members = CheckArchiveMembers(ReadArchiveMembers(archives));
        } else {
            verdicts.members.refusal = kind.empty() ? path : kind;
            verdicts.members.setIdFiles = setIdFiles;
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
    for (const TarMember& member : members) {
        std::string reason = dumpMemberRefusal(member);
        if (!reason.empty())
            return reason;
    }
    return std::string();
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
};

TarRun runTar(const std::vector<std::string>& archives, const UserInfo& user,
              const std::vector<std::string>& arguments)
{
    ChownedArgsCmd<tLogExecCmd> tar(GetTarProgramPath(), user);
    std::vector<TempFileGuard> guards;
    ChownedArgsCmd<tLogExecCmd> command = SendFilesToTar(tar, user, archives, arguments, guards);
    int status = command.executeNoThrow();
    return {status, command.getStdout(), command.getStderr()};
}

// Checks the archives' members (see judgeArchive); "" or why they are
// refused.
std::string inspectBeforeExtraction(const std::vector<std::string>& archives, ArchiveVerdicts& verdicts)
{
    verdicts = judgeArchive(archives);
    if (!verdicts.broken.empty())
        return "refused archive: " + verdicts.broken;
    return verdicts.members.refusal;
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

// Owner options: owners only when asked for, and set-id bits not without them.
void addOwnerArguments(std::vector<std::string>& args, bool samePermissions, bool sameOwner, bool noSameOwner,
                       bool setIdFiles, const std::vector<std::string>& archives)
{
    const bool ownersRestored = sameOwner && !noSameOwner;
    const bool dropSetId = setIdFiles && !ownersRestored;
    if (samePermissions && !dropSetId)
        args.push_back("--same-permissions");
    if (sameOwner)
        args.push_back("--same-owner");
    if (!ownersRestored)
        args.push_back("--no-same-owner");
    if (dropSetId) {
        // tar keeps set-id bits with its own permissions; with the umask's
        // it drops them.
        args.push_back("--no-same-permissions");
        logMessage(LevelWarning, "Set-id bits of the files in %1% are not restored", JoinStrings(archives, ", "));
    }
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
// the owner options.
void extractPlainly(const std::vector<std::string>& archives, const std::string& destination, const UserInfo& user,
                    std::vector<std::string>& lines, const std::vector<std::string>& selection, bool rootOnly)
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
    addOwnerArguments(args, false, false, false, verdicts.members.setIdFiles, archives);
    args.insert(args.end(), {"-C", destination});
    args.insert(args.end(), selection.begin(), selection.end());
    TarRun run = runTar(archives, user, args);
    if (run.status != 0 && ranOutOfRoom(run.err))
        throwRanOutOfRoom(destination, needed);
    if (run.status != 0)
        fail(run.err);
    appendOutputLines(run.out, lines);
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

// ---- Member check ----------------------------------------------------------------------

ArchiveMemberCheck CheckArchiveMembers(const std::vector<TarMember>& members)
{
    ArchiveMemberCheck check;
    for (const TarMember& member : members) {
        check.refusal = kindRefusal(member);
        if (!check.refusal.empty())
            return check;
    }

    // Names of the archive's symbolic links, as paths below the destination.
    LinkTargets links;
    for (const TarMember& member : members)
        if (member.IsSymbolicLink())
            links[joinComponents(components(member.name), components(member.name).size())] = member.linkName;

    for (const TarMember& member : members) {
        check.refusal = memberRefusal(member, links);
        if (!check.refusal.empty())
            return check;
        if (hasSetIdBits(member))
            check.setIdFiles = true;
    }
    return check;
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
    addOwnerArguments(args, settings.samePermissions, settings.sameOwner, settings.noSameOwner,
                      verdicts.members.setIdFiles, archives);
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

    ChownedArgsCmd<tLogExecCmd> command = SendFilesToTar(tar, user, archives, args, guards);
    const int status = command.executeNoThrow();
    appendOutputLines(command.getStdout(), lines);
    if (status != 0 && ranOutOfRoom(command.getStderr()))
        throwRanOutOfRoom(destination, verdicts.dataBytes);
    if (status != 0)
        throwExtractFailure(archives, destination, lines, command.getStderr());
}

void ExtractArchiveSubDir(const std::vector<std::string>& archives, const std::string& subdirectory,
                          const std::string& destination, const UserInfo& user, std::vector<std::string>& lines)
{
    extractPlainly(archives, destination, user, lines, {"--wildcards", "--", subdirectory + "/*"}, false);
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
    // The names come from the headers; tar then writes only those members
    // (every occurrence, as a whole top-level extraction would).  Where a
    // name cannot pass through a list file word for word, or the headers
    // cannot be read, the whole top level is extracted as before, which
    // also reports a damaged archive the way it always did.
    std::set<std::string> chosen;
    bool listable = true;
    try {
        LocalTarReader reader(archives);
        for (TarMember member; listable && reader.Next(member);) {
            if (member.IsDirectory() || member.name.find('/') != std::string::npos || !select(member.name))
                continue;
            listable = RefuseListedName(member.name).empty() && member.name.find('\\') == std::string::npos;
            chosen.insert(member.name);
        }
    } catch (const Exc<&ArchiveStreamReader::BrokenTarArchive>&) {
        listable = false;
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
                   {"--no-wildcards", "--no-recursion", "--verbatim-files-from", "--files-from=" + list}, false);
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
    std::vector<ArcEntryPtr> entries;
    entries.reserve(members.size());
    for (const TarMember& member : members) {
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

// ---- Feeding -------------------------------------------------------------------------------

ChownedArgsCmd<tLogExecCmd> SendFilesToTar(ChownedArgsCmd<tLogExecCmd>& tar, const UserInfo& user,
                                           const std::vector<std::string>& archives,
                                           const std::vector<std::string>& arguments,
                                           std::vector<TempFileGuard>& guards)
{
    if (archives.empty())
        throw XRB_EXC(IRepository::ArchiverError) % "no files to extract";
    if (IsGzipped(archives.front()))
        tar.addArg("-z");
    const bool handOver = !user.GetName().empty();

    if (archives.size() == 1) {
        tar.addArg("-f");
        tar.addArg(archives.front());
        if (handOver)
            tar.chown(archives.front());
        for (const std::string& arg : arguments)
            tar.addArg(arg);
        return tar;
    }

    tar.addArg("-f");
    tar.addArg("-");
    for (const std::string& arg : arguments)
        tar.addArg(arg);

    ChownedArgsCmd<tLogExecCmd> perl("perl", user);
    std::string cat = "cat --";
    for (const std::string& volume : archives) {
        cat += " " + shellQuote(volume);
        if (handOver)
            perl.chown(volume);
    }
    std::string tarLine;
    for (char* const* arg = tar.getArgv(); *arg; ++arg)
        tarLine += (tarLine.empty() ? "" : " ") + shellQuote(*arg);
    const std::string shellCommand = PipelineWithStatus(cat, tarLine);
    logMessage(LevelVerbose, "Tar command: %1%", shellCommand);

    // Perl passes a single-quoted string on unchanged once its '\' and '''
    // are escaped.
    std::string perlText = ReplaceAll(ReplaceAll(shellCommand, "\\", "\\\\"), "'", "\\'");
    TempFileGuard script(MakeTempFile(kRepoTransportTmpPrefix));
    WriteWholeFile(script.path, "system('" + perlText + "');\n$? == 0 or die $?;\n");
    if (handOver)
        perl.chown(script.path);
    perl.addArg(script.path);
    guards.push_back(std::move(script));
    return perl;
}

} // namespace orlax
