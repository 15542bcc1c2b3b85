#include "repository-transport/archive/dump_naming.h"

#include "commons/exceptions.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/syslib/path_text.h"
#include "commons/syslib/platform_paths.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/transport/transport.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <fstream>
#include <limits>
#include <list>
#include <utility>

namespace orlax {

const char* const kDiscoveredDirName = ".discovered";

namespace {

// Every rule anchored with '$' means the end of the name: Boost's default
// lets '$' also match before an embedded line break, which a file name may
// hold.
const boost::regex::flag_type kRuleFlags = boost::regex::perl | boost::regex::no_mod_m;

// The names in dir; a listing failure is logged and what was listed is kept.
std::vector<std::string> ListDirLogged(tRepositoryTransport& transport, const std::string& dir)
{
    std::vector<std::string> names;
    try {
        transport.ListDir(dir, names);
    } catch (const TransportException& e) {
        if (LogFacade* log = LogFacade::instance())
            log->logException(e);
    }
    return names;
}

// Ten decimal digits always fit.
uint64_t stampValue(const std::string& stamp)
{
    return std::stoull(stamp);
}

} // namespace

std::string GetTarProgramPath()
{
    return platformPath(platform::kPanelTar);
}

std::string GetDumpPrefix(const std::string& path)
{
    std::string name = fileNameOf(path);
    return name.substr(0, name.find('_'));
}

bool HasDumpPrefix(const std::string& name, const std::string& prefix)
{
    return prefix.empty() || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                              name[prefix.size()] == '_');
}

namespace {

// The stamps at the end of a name: "_" stamp 1 (ten digits), optionally "_"
// stamp 2 (ten digits), and at most one extension ("." and letters or
// digits), up to the end of the name; where several such endings begin at
// different places, the one that begins first, with stamp 2 where it can
// have one (the leftmost match of
// "_(\d{10})(?:_(\d{10}))?(?:\.[a-zA-Z0-9]+)?$").  Told by looking at the
// few places such an ending can begin rather than by a pattern search: every
// file of a listing is looked at.
struct Stamps {
    std::string::size_type begin = 0; // the "_" before stamp 1
    bool second = false;              // stamp 2 at begin + 12
};

bool IsLetterOrDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "_" and ten digits at at.
bool StampAt(const std::string& name, std::string::size_type at)
{
    if (at + 11 > name.size() || name[at] != '_')
        return false;
    for (std::string::size_type i = at + 1; i < at + 11; ++i)
        if (!IsDigit(name[i]))
            return false;
    return true;
}

bool SearchStamps(const std::string& name, Stamps& found)
{
    const std::string::size_type size = name.size();
    // An ending is 11 or 22 characters of stamps, then the name's end or its
    // extension: "." after the last character that is no letter or digit.
    std::string::size_type extension = std::string::npos;
    for (std::string::size_type i = size; i-- > 0;) {
        if (!IsLetterOrDigit(name[i])) {
            if (name[i] == '.' && i + 1 < size)
                extension = i;
            break;
        }
    }
    bool any = false;
    for (std::string::size_type end : {size, extension}) {
        for (std::string::size_type length : {std::string::size_type(22), std::string::size_type(11)}) {
            if (end == std::string::npos || end < length)
                continue;
            const std::string::size_type at = end - length;
            if ((any && at >= found.begin) || !StampAt(name, at))
                continue;
            const std::string::size_type after = at + 11;
            const bool second = StampAt(name, after) && (after + 11 == size || after + 11 == extension);
            if (second || after == size || after == extension) {
                found.begin = at;
                found.second = second;
                any = true;
            }
        }
    }
    return any;
}

} // namespace

void ParseDumpTimestamps(const std::string& name, std::string& stamp1, std::string& stamp2)
{
    Stamps found;
    if (!SearchStamps(name, found))
        return;
    stamp1 = name.substr(found.begin + 1, 10);
    stamp2 = found.second ? name.substr(found.begin + 12, 10) : std::string();
}

std::string GetDumpBaseName(const std::string& path)
{
    const std::string name = fileNameOf(path);
    Stamps found;
    if (!SearchStamps(name, found))
        return name;
    return name.substr(0, found.begin);
}

bool DumpLabelEquals(const std::string& name, const std::string& label)
{
    // The stamps as they stand in the name ("_" between two): no text is
    // made for a name that is looked at.
    Stamps found;
    if (!SearchStamps(name, found))
        return label.empty();
    const std::string::size_type length = found.second ? 21 : 10;
    return label.size() == length && name.compare(found.begin + 1, length, label) == 0;
}

std::string GetInfoXmlsLabel(const std::string& infoXmlPath)
{
    const std::string name = fileNameOf(infoXmlPath);
    const std::string ext = ".xml";
    if (!EndsWith(name, ext))
        throw RepositoryException(2, XRB_WHERE) % ("file name '" + name + "' not ends with '.xml'");
    const std::string marker = "info_";
    std::string::size_type at = name.rfind(marker);
    if (at == std::string::npos)
        throw RepositoryException(2, XRB_WHERE) % ("file name '" + name + "' not contains 'info_'");
    std::string::size_type begin = at + marker.size();
    // ".xml" holds no '_', so the last "info_" ends before it.
    return name.substr(begin, name.size() - ext.size() - begin);
}

bool IsArchiveName(const std::string& name)
{
    std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return false;
    const std::string ext = name.substr(dot + 1);
    return StartsWith(ext, "zip") || StartsWith(ext, "tgz") || StartsWith(ext, "tar");
}

bool IsFtpDumpName(const std::string& name)
{
    logMessage(LevelDebug, "Matching name '%1%' to ftp dumps naming rule.", name);
    // Read from the end, since it is applied to every entry of a storage
    // listing: the volume number, "tar" or "tgz" in any case, '.', the stamp
    // with its '_', and at least one character before it.
    std::string::size_type end = name.size();
    while (end > 0 && IsDigit(name[end - 1]))
        --end;
    if (end < 16 || name[end - 4] != '.')
        return false;
    const char t = name[end - 3], a = name[end - 2], r = name[end - 1];
    const bool tar = (a == 'a' || a == 'A') && (r == 'r' || r == 'R');
    const bool tgz = (a == 'g' || a == 'G') && (r == 'z' || r == 'Z');
    return (t == 't' || t == 'T') && (tar || tgz) && StampAt(name, end - 15);
}

void SplitDumpPath(const std::string& path, std::string& dir, std::string& relativeName)
{
    // The relative name starts at a component boundary: "/srv/oldclients/a/x.tar"
    // holds no clients level.
    static const boost::regex dumpPath(R"((?<![^/\\]))"
                                R"((?:resellers[/\\]+[^/\\]+[/\\]+)?)"
                                R"((?:clients[/\\]+[^/\\]+[/\\]+)?)"
                                R"((?:domains[/\\]+[^/\\]+[/\\]+)?)"
                                R"([^/\\]+(?:\.xml|\.zip|\.tar|\.tgz)$)",
                                kRuleFlags);
    boost::smatch m;
    if (boost::regex_search(path, m, dumpPath)) {
        // Cut where the match is, not at an earlier copy of the same text
        // ("/d/ab.xml/b.xml").
        dir = m.prefix().str();
        relativeName = m.str(0);
        return;
    }
    std::string::size_type sep = path.find_last_of("/\\");
    if (sep == std::string::npos) {
        dir.clear();
        relativeName = path;
    } else {
        dir = path.substr(0, sep);
        relativeName = path.substr(sep + 1);
    }
}

std::string GetInfoXmlParentDir(const std::string& infoXmlPath)
{
    static const boost::regex parent(R"(([^/\\]+)[/\\]+[^/\\]+\.xml$)", kRuleFlags);
    boost::smatch m;
    return boost::regex_search(infoXmlPath, m, parent) ? m.str(1) : std::string();
}

std::string GetObjectTypeDir(const std::string& infoXmlPath)
{
    // Levels are whole components: a storage directory ending in "clients"
    // is not a clients level.
    static const boost::regex level(R"((?<![^/\\])(?:(resellers|clients|domains)[/\\]+[^/\\]+[/\\]+)?[^/\\]+\.xml)",
                             kRuleFlags);
    boost::smatch m;
    if (!boost::regex_search(infoXmlPath, m, level) || !m[1].matched)
        return std::string();
    return m.str(1);
}

std::string GetDumpObjectType(const std::string& infoXmlPath)
{
    const std::string dir = GetObjectTypeDir(infoXmlPath);
    if (dir == "resellers")
        return "reseller";
    if (dir == "clients")
        return "client";
    if (dir == "domains")
        return "domain";
    return "server";
}

std::string GetDiscoveredPath(const std::string& infoXmlPath)
{
    std::string path = infoXmlPath;
    if (EndsWith(path, ".xml"))
        path.erase(path.size() - 4);
    return appendPathName(appendPathName(parentOf(path), kDiscoveredDirName), fileNameOf(path));
}

std::string GetContentDirPath(const std::string& dir, const std::string& dumpName,
                              const std::string& infoXmlName)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(dumpName, stamp1, stamp2);
    const std::string infoName = fileNameOf(infoXmlName);

    // The dump name must be "<descriptor prefix>_<content>_<stamp1>...";
    // anything else would cut an arbitrary slice out of it.
    std::string::size_type prefixLength =
        stamp1.empty() ? std::string::npos : infoName.find("_info_" + stamp1);
    std::string::size_type contentEnd = std::string::npos;
    if (prefixLength != std::string::npos && StartsWith(dumpName, infoName.substr(0, prefixLength) + "_"))
        contentEnd = dumpName.find("_" + stamp1, prefixLength + 1);
    if (contentEnd == std::string::npos || contentEnd == prefixLength + 1) {
        logMessage(LevelVerbose, "Dump name '%1%' has no content part for descriptor '%2%'", dumpName,
                   infoXmlName);
        return std::string();
    }
    const std::string content = dumpName.substr(prefixLength + 1, contentEnd - prefixLength - 1);

    const std::string base = InDir(dir, infoName);
    std::string result = GetDiscoveredPath(base) + "/cid_" + content;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string GetRelativePath(const std::string& base, const std::string& path)
{
    static const boost::regex separators(R"([\\/]+)", kRuleFlags);
    auto normalise = [](const std::string& text) {
        std::string result = boost::regex_replace(text, separators, "/");
        while (!result.empty() && result.back() == '/')
            result.pop_back();
        return result;
    };
    const std::string normalBase = normalise(base);
    const std::string normalPath = normalise(path);
    // "/d/a" is no base of "/d/ab": the base must end where a component ends.
    bool under = StartsWith(normalPath, normalBase) &&
                 (normalBase.empty() || normalPath.size() == normalBase.size() ||
                  normalPath[normalBase.size()] == '/');
    if (!under)
        throw RepositoryException(0, XRB_WHERE) % ("Unable to make relative path from " + base + " to " + path);
    std::string result = normalPath.substr(normalBase.size());
    result.erase(0, result.find_first_not_of('/'));
    return result;
}

bool CreateDirectories(const std::string& localPath)
{
    try {
        boost::filesystem::create_directories(localPath);
    } catch (const boost::filesystem::filesystem_error& e) {
        logMessage(LevelVerbose, "Error: %1%", e.what());
        return false;
    }
    return true;
}

bool IsGzipStream(std::istream& stream)
{
    try {
        stream.clear();
        stream.seekg(0);
        char magic[2];
        if (!stream.read(magic, sizeof magic))
            return false;
        return static_cast<unsigned char>(magic[0]) == 0x1F && static_cast<unsigned char>(magic[1]) == 0x8B;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsTarStream(std::istream& stream)
{
    try {
        stream.clear();
        stream.seekg(0);
        stream.seekg(257);
        char magic[5];
        if (!stream.read(magic, sizeof magic))
            return false;
        return std::string(magic, sizeof magic) == "ustar";
    } catch (const std::exception&) {
        return false;
    }
}

bool IsGzipped(const std::string& localPath)
{
    logMessage(LevelVerbose, "Check file %1% is gzipped", localPath);
    std::ifstream file(localPath.c_str(), std::ios::in | std::ios::binary);
    if (file.is_open()) {
        if (IsGzipStream(file)) {
            logMessage(LevelVerbose, "File is gzipped");
            return true;
        }
        if (IsTarStream(file)) {
            logMessage(LevelVerbose, "File is not gzipped");
            return false;
        }
    }
    throw RepositoryException(2, XRB_WHERE) % "File has wrong format";
}

bool FindInfoXmlByLabel(tRepositoryTransport& transport, const std::string& dir, const std::string& prefix,
                        const std::string& label)
{
    logMessage(LevelDebug, "Check info xml by label %1% in dir %2%", label, dir);
    const std::vector<std::string> names = ListDirLogged(transport, dir);
    const std::string ending = "info_" + label + ".xml";
    for (const std::string& name : names) {
        if (name == kDiscoveredDirName || !EndsWith(name, ending) || !HasDumpPrefix(name, prefix))
            continue;
        if (transport.IsExistNoThrow(appendPathName(dir, name)))
            return true;
    }
    return false;
}

bool ParseVolumeNumber(const std::string& archiveName, const std::string& entryName, unsigned int& number)
{
    if (!StartsWith(entryName, archiveName))
        return false;
    uint64_t value = 0;
    bool fits = true;
    for (std::string::size_type i = archiveName.size(); i < entryName.size(); ++i) {
        const char c = entryName[i];
        if (c < '0' || c > '9')
            return false;
        if (fits) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            fits = value <= std::numeric_limits<unsigned int>::max();
        }
    }
    if (!fits) {
        logMessage(LevelWarning, "Skipping '%1%': its volume number is out of range", entryName);
        return false;
    }
    number = static_cast<unsigned int>(value);
    return true;
}

std::vector<std::pair<std::string, int64_t>> VolumesByName(tRepositoryTransport& transport,
                                                                   const std::string& dir, const std::string& name)
{
    // A server that answers for every name must not keep the probe going.
    const unsigned kMaxVolumes = 100000;
    std::vector<std::pair<std::string, xrbrepo_int64_t>> volumes;
    for (unsigned number = 0;; ++number) {
        if (number >= kMaxVolumes)
            throw RepositoryException(0, XRB_WHERE)
                % ("archive '" + name + "' has more than " + std::to_string(kMaxVolumes) + " volumes");
        const std::string volume = number == 0 ? name : name + std::to_string(number);
        try {
            volumes.emplace_back(volume, transport.GetFileSize(JoinPath(transport, dir, volume)));
        } catch (const TransportException& e) {
            if (e.kind != NotFound)
                throw;
            return volumes;
        }
    }
}

void GetFileParts(tRepositoryTransport& transport, const std::string& archivePath, std::vector<std::string>& parts)
{
    std::string::size_type scheme = archivePath.find("://");
    const std::string::size_type start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string::size_type slash = archivePath.rfind('/');
    const std::string::size_type cut = slash != std::string::npos && slash >= start ? slash + 1 : start;
    const std::string dirPart = archivePath.substr(0, cut);
    const std::string namePart = archivePath.substr(cut);

    if (namePart.empty())
        throw RepositoryException(0, XRB_WHERE) % "name of exporting file is empty";
    // A storage that cannot be reached raises here rather than reading as a
    // missing file.
    if (!transport.IsExist(archivePath))
        throw RepositoryException(1, XRB_WHERE) % ("file '" + archivePath + "' does not exists");

    // A directory is never a volume, whatever its name.
    std::list<FileBaseInfo> entries;
    try {
        ListDirIfPresent(transport, dirPart, entries);
    } catch (const TransportException&) {
        if (!transport.LastListingCutShort())
            throw;
        for (const auto& volume : VolumesByName(transport, dirPart, namePart))
            parts.push_back(appendPathName(dirPart, volume.first));
        return;
    }

    std::vector<std::pair<unsigned int, std::string>> volumes;
    for (const FileBaseInfo& entry : entries) {
        unsigned int number = 0;
        if (!entry.isDir && ParseVolumeNumber(namePart, entry.name, number))
            volumes.emplace_back(number, entry.name);
    }
    // The file exists: a listing without it lost entries, and whatever is
    // done with its volumes would be done to some of them only.
    if (std::none_of(volumes.begin(), volumes.end(), [&](const auto& volume) { return volume.second == namePart; }))
        throw RepositoryException(0, XRB_WHERE) % ("file '" + archivePath + "' is missing from its directory's listing");
    // "x.tar" and "x.tar0" share number 0: order them by name to stay stable.
    std::sort(volumes.begin(), volumes.end());
    for (const auto& volume : volumes)
        parts.push_back(appendPathName(dirPart, volume.second));
}

std::string FindLastIncremental(const std::string& dir, const std::string& currentDumpName,
                                const std::vector<std::string>& candidates)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(currentDumpName, stamp1, stamp2);
    if (stamp1.empty() || stamp2.empty()) {
        logMessage(LevelVerbose,
                   "Unable to find last incremental backup, because of current backup has no version mark in "
                   "the file name %1%",
                   currentDumpName);
        return std::string();
    }
    try {
        const uint64_t current = stampValue(stamp2);
        // The candidate's prefix must be the whole current prefix: "c10_..."
        // is another object's dump, not one of "c1".
        const std::string prefix = GetDumpPrefix(currentDumpName) + "_";
        const std::string fullMark = "_info_" + stamp1;
        std::string best;
        uint64_t bestValue = 0;
        for (const std::string& candidate : candidates) {
            if (!StartsWith(candidate, prefix) || candidate.find(fullMark) == std::string::npos)
                continue;
            std::string own1, own2;
            ParseDumpTimestamps(candidate, own1, own2);
            if (own1.empty()) {
                // A stray "c1_info_<stamp>.xml.bak" must not cost the increment its base.
                logMessage(LevelVerbose, "Skipping '%1%': no version mark at the end of the name", candidate);
                continue;
            }
            if (own2 == stamp2)
                continue;
            const uint64_t value = stampValue(own2.empty() ? own1 : own2);
            if (bestValue < value && value < current) {
                best = candidate;
                bestValue = value;
            }
        }
        if (best.empty())
            return std::string();
        std::string result = GetContentDirPath(dir, currentDumpName, best);
        if (!result.empty())
            return result;
    } catch (const std::exception&) {
    }
    logMessage(LevelVerbose, "Unable to find last incremental backup for '%1%', full backup will be performed instead",
               currentDumpName);
    return std::string();
}

bool IsBackupStatusOk(const std::vector<ValidationResult>& results)
{
    if (results.empty())
        return false;
    return std::all_of(results.begin(), results.end(),
                       [](const ValidationResult& r) { return r.status == BackupStatus::OK; });
}

} // namespace orlax
