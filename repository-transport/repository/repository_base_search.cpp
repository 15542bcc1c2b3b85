// Incremental base search: which stored dump the next increment of an object
// can build on.  Candidates are taken newest first by effective stamp; every
// reason to pass one over is a debug line, so the log tells why a base was or
// was not chosen.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/version.h"
#include "repository-transport/archive/dump_naming.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <vector>

namespace orlax {

namespace {

// Lowest dump version accepted as a base. FailedCondition turns a dump down only when its version
// is less than this one.
const char* const kMinimumBaseVersion = "12.1";

// text with every character that means something in a Perl regular
// expression escaped, so that it matches only itself.
std::string EscapeRegex(const std::string& text)
{
    // The hyphen is not in this set, so the escaped text is literal only outside a bracketed
    // character class, which is where both patterns in FindIncrementalBase put it.
    static const std::string special = ".[]{}()\\*+?|^$";
    std::string out;
    // Worst case: every character gains a backslash, doubling the length.
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// An increment's name carries two stamps and the second is its own, so that one wins; a full dump
// has only the first. For "p_info_2401010000_2401020000.xml" the result is "2401020000".
std::string EffectiveStamp(const std::string& name)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(name, stamp1, stamp2);
    return stamp2.empty() ? stamp1 : stamp2;
}

struct Candidate {
    FileInfo file;
    // Handed to GetPackedBackupInfoFromFile along with the path of the first file; left empty for
    // structured dumps.
    std::list<FileInfo> volumes; // packed dumps only
    std::string stamp;
};

// The structured lookup is narrowed by type, GUID and name, but the packed listing is given none
// of them. Packed candidates can therefore belong to other objects, and PassesNameFilter and
// FailedCondition have to drop those.
std::vector<Candidate> CollectCandidates(tRepository& repository, const std::string& objectType,
                                         const std::string& objectName, const std::string& objectGuid,
                                         bool structured)
{
    std::vector<Candidate> candidates;
    if (structured) {
        std::vector<std::string> names;
        bool cut = false;
        for (const FileInfo& descriptor :
             repository.FindObjectDumpDirs(objectType, objectGuid, objectName, names, &cut))
            candidates.push_back(Candidate{descriptor, {}, EffectiveStamp(descriptor.name)});
    } else {
        // The first file of a group supplies the name and stamp for the whole group. An empty
        // group has to be skipped because front() on it is undefined.
        for (const ArchiveGroup& group : repository.ListDumpFiles(std::string(), std::string(), nullptr)) {
            if (!group.empty())
                candidates.push_back(Candidate{group.front(), group, EffectiveStamp(group.front().name)});
        }
    }
    // Stamps are compared as strings, which agrees with numeric order because the digits have a
    // fixed width. HasRelatedDumps depends on this descending order too. Equal stamps keep their
    // listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.stamp > b.stamp; });
    return candidates;
}

// The part of the object's name that a packed dump's name carries.
std::string NameInPackedDump(const std::string& objectType, const std::string& objectName)
{
    // Lengths count bytes. A domain name of 47 is kept whole while one of 48 is cut to 43; for
    // other types 25 is kept whole and 26 is cut to 21.
    const bool domain = objectType == "domain";
    const size_t longName = domain ? 48 : 26;
    const size_t kept = domain ? 43 : 21;
    return objectName.size() >= longName ? objectName.substr(0, kept) : objectName;
}

bool PassesNameFilter(const std::string& name, const boost::regex& pattern, bool structured,
                      const std::string& objectType, const std::string& objectName)
{
    if (!boost::regex_match(name, pattern))
        return false;
    if (structured || objectType == "server")
        return true;
    // A substring test, so "shop" also lets through a dump of "shop_old"; the exact comparison in
    // FailedCondition settles it once the dump's info is read. An empty object name passes here.
    return name.find(NameInPackedDump(objectType, objectName)) != std::string::npos;
}

// Whether every dump the increment at `position` relates to is still among
// the older candidates; logs the first one missing.
bool HasRelatedDumps(const std::vector<Candidate>& candidates, size_t position, const BackupInfo& info)
{
    const std::string& name = candidates[position].file.name;
    // Dropping the last stamp leaves the part shared by the whole chain:
    // "p_info_2401010000_2401020000.xml" gives "p_info_2401010000", which the full dump
    // "p_info_2401010000.xml" also starts with.
    const std::string baseName = name.substr(0, name.rfind('_'));
    std::vector<std::string> related(info.relatedDumps.begin(), info.relatedDumps.end());
    // Sorted newest first like the candidates, so one forward walk finds them all. With candidate
    // stamps 5, 4, 3, 1 and related 1, 4, the walk from position 0 stops at 4, then at 1.
    std::sort(related.begin(), related.end(), std::greater<std::string>());

    size_t walk = position + 1;
    // The walk stays on a match, so a repeated ID matches the same candidate again. Only presence
    // is checked here, not the related dump's own status.
    for (const std::string& id : related) {
        while (walk < candidates.size() &&
               !(candidates[walk].stamp == id && StartsWith(candidates[walk].file.name, baseName)))
            ++walk;
        if (walk == candidates.size()) {
            logMessage(LevelDebug,
                       "  the latest dump '%1%' has integrity constraint, related dump with ID '%2%' does not found",
                       info.name, id);
            return false;
        }
    }
    return true;
}

// The first failed match condition's log line, or "" when all hold.
std::string FailedCondition(const BackupInfo& info, const std::string& dumpPath, const std::string& objectType,
                            const std::string& objectName, const std::string& objectGuid,
                            const std::string& pathPatternText, const boost::regex& pathPattern)
{
    // An empty requested name accepts any object name.
    if (!objectName.empty() && objectName != info.objectName)
        return (boost::format("  dump name '%1%' does not match requested name '%2%'") % info.objectName %
                objectName).str();
    if (!info.isFull)
        return "  the dump belongs to vendor and cannot be used for incremental backups of the current user";
    if (info.contentIncluded != "true")
        return "  the dump is a configuration only dump";
    Version minimum;
    minimum.Parse(kMinimumBaseVersion);
    Version version;
    version.Parse(info.dumpOriginalVersion);
    if (version.IsLess(minimum))
        return (boost::format("  the dump has version '%1%', which cannot be used for incremental backups") %
                info.dumpOriginalVersion).str();
    if (objectType != "server" && info.objectGuid != objectGuid)
        return (boost::format("  the dump object GUID '%1%' does not match requested GUID '%2%'") %
                info.objectGuid % objectGuid).str();
    // The whole path must match, not just a part of it.
    if (!boost::regex_match(dumpPath, pathPattern))
        return "  dump path does not match the pattern " + pathPatternText;
    return std::string();
}

} // namespace

// Returns true and fills `out` for the newest acceptable dump; on false `out` is left untouched.
// `out` must not be null.
bool FindIncrementalBase(tRepository& repository, const std::string& prefix, const std::string& objectType,
                         const std::string& objectName, const std::string& objectGuid, bool structured,
                         BackupInfo* out)
{
    // Without a prefix, any run of characters free of underscores is accepted in its place.
    const std::string prefixPattern = prefix.empty() ? std::string("[^_]+") : EscapeRegex(prefix);
    const boost::regex namePattern(
        (boost::format(structured ? "^%1%_info_\\d{10}(?:_\\d{10})?\\.xml$"
                                  : "^%1%_(?:.*_)?\\d{10}(?:_\\d{10})?\\.(?:zip|tar)$") %
         prefixPattern).str());
    // Server dumps must have a path with no directory part. Others must sit two levels down, as in
    // "domains/example.com/p_info_2401010000.xml" for type "domain".
    const std::string pathPatternText =
        objectType == "server"
            ? std::string("[^/\\\\]+_info_[^/\\\\]+\\.xml")
            : ".*" + EscapeRegex(objectType) + "s[/\\\\]+[^/\\\\]+[/\\\\]+[^/\\\\]+_info_[^/\\\\]+\\.xml";
    const boost::regex pathPattern(pathPatternText);

    const std::vector<Candidate> candidates =
        CollectCandidates(repository, objectType, objectName, objectGuid, structured);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& candidate = candidates[i];
        if (!PassesNameFilter(candidate.file.name, namePattern, structured, objectType, objectName))
            continue;

        // Read only after the name filter has passed, so dumps with unrelated names are never
        // opened.
        const BackupInfo info =
            structured ? repository.GetBackupInfo(candidate.file.path, false)
                       : repository.GetPackedBackupInfoFromFile(candidate.file.path, true, false, candidate.volumes);
        const std::string dumpPath = info.fullName2.empty() ? info.fullName : info.fullName2;
        logMessage(LevelDebug, "Check dump match conditions for incremental backups '%1%'", dumpPath);

        const std::string failed =
            FailedCondition(info, dumpPath, objectType, objectName, objectGuid, pathPatternText, pathPattern);
        if (!failed.empty()) {
            logMessage(LevelDebug, failed);
            continue;
        }

        std::string stamp1, stamp2;
        ParseDumpTimestamps(candidate.file.name, stamp1, stamp2);
        const bool increment = !stamp2.empty();
        if (!IsBackupStatusOk(info.validationResults)) {
            logMessage(LevelDebug, "  the dump has errors, which are incompatible with incremental backup");
            // A bad increment is passed over and the search goes on to older dumps, but a bad full
            // dump ends it with no base.
            if (increment)
                continue;
            return false;
        }
        // A broken chain ends the search as well; no older dump is tried.
        if (increment && !HasRelatedDumps(candidates, i, info))
            return false;

        *out = info;
        logMessage(LevelDebug, "Base for incremental backup is '%1%'", info.GetFullName());
        return true;
    }
    // Reached when there were no candidates or each one was passed over; the early returns above
    // log their own reason instead.
    logMessage(LevelDebug, "No base found for incremental backup");
    return false;
}

} // namespace orlax
