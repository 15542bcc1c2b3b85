// Archive volumes and increments lookup: a directory's files grouped into
// archives with their volumes, the volumes of one archive, and the increments
// of a full dump, unpacked or packed.  Every lookup works on one directory,
// the one that holds the dump: increments always lie beside their full dump.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/temporary_names.h"

namespace orlax {

namespace {

bool EndsWithDigit(const std::string& name)
{
    return !name.empty() && name[name.size() - 1] >= '0' && name[name.size() - 1] <= '9';
}

bool HasBaseStamp(const std::string& name, const std::string& baseStamp)
{
    std::string stamp1, stamp2;
    ParseDumpTimestamps(name, stamp1, stamp2);
    return stamp1 == baseStamp;
}

// The archive's volumes asked for by name, where the directory holds more
// than the server lists.
ArchiveGroup NamedVolumes(tRepositoryTransport& transport, const std::string& dir, const std::string& name)
{
    ArchiveGroup group;
    for (const auto& volume : VolumesByName(transport, dir, name)) {
        FileInfo& info = group.emplace_back();
        info.name = volume.first;
        info.path = JoinPath(transport, dir, volume.first);
        info.size = volume.second;
        info.isDir = false;
    }
    return group;
}

} // namespace

std::list<ArchiveGroup> tRepository::GroupDumpVolumes(const std::string& dir)
{
    // A missing directory holds no archives; a failed listing is no answer.
    std::list<FileInfo> entries;
    ListDirIfPresent(*transport, dir, entries);
    return GroupVolumes(std::move(entries));
}

std::list<ArchiveGroup> tRepository::GroupVolumes(std::list<FileInfo> entries)
{
    entries.sort([](const FileInfo& a, const FileInfo& b) { return CompareByTrailingNumber(a.name, b.name); });

    // The entries move into their groups, node by node.
    std::list<ArchiveGroup> groups;
    for (auto it = entries.begin(); it != entries.end();) {
        const auto entry = it++;
        if (entry->isDir || entry->name == "." || entry->name == "..")
            continue;
        unsigned int number = 0;
        if (EndsWithDigit(entry->name) && !groups.empty() &&
            ParseVolumeNumber(groups.back().front().name, entry->name, number)) {
            groups.back().splice(groups.back().end(), entries, entry);
            continue;
        }
        groups.emplace_back();
        groups.back().splice(groups.back().end(), entries, entry);
    }
    return groups;
}

std::list<FileInfo> tRepository::GetDumpVolumes(const std::string& archive)
{
    std::string dir, name;
    SplitPath(archive, dir, name);
    std::list<ArchiveGroup> groups;
    try {
        groups = GroupDumpVolumes(dir);
    } catch (const TransportException&) {
        if (!transport->LastListingCutShort())
            throw;
        return NamedVolumes(*transport, dir, name);
    }
    for (ArchiveGroup& group : groups) {
        if (group.front().name == name)
            return group;
    }
    return std::list<FileInfo>();
}

std::list<std::string> tRepository::FindIncrementalBackups(const std::string& dir, const std::string& prefix,
                                                           const std::string& baseStamp)
{
    logMessage(LevelVerbose, "Find incremental backups in '%1%' for prefix '%2%' and base version %3%", dir, prefix,
               baseStamp);
    std::list<FileBaseInfo> entries;
    if (!ListDirIfPresent(*transport, dir, entries))
        logMessage(LevelVerbose, "Unable to list dir '%1%': '%2%'", dir, std::string("no such directory"));
    std::list<std::string> names;
    for (const FileBaseInfo& entry : entries) {
        if (!entry.isDir && EndsWith(entry.name, ".xml") && HasDumpPrefix(entry.name, prefix) &&
            HasBaseStamp(entry.name, baseStamp))
            names.push_back(entry.name);
    }
    names.sort();
    return names;
}

// Packed dumps of different objects lie in one directory and share the prefix
// (and, made by one schedule, the stamps): a chain is told by the whole name
// before the stamps.
std::list<std::string> tRepository::FindPackedIncrementalBackups(const std::string& dir, const std::string& baseName,
                                                                 const std::string& baseStamp)
{
    logMessage(LevelVerbose, "Find packed incremental backups in '%1%' for prefix '%2%' and base version %3%", dir,
               baseName, baseStamp);
    std::list<std::string> names;
    for (const ArchiveGroup& group : GroupDumpVolumes(dir)) {
        const FileInfo& first = group.front();
        if (!first.isDir && IsFtpDumpName(first.name) && !IsLaterVolumeName(first.name) && GetDumpBaseName(first.name) == baseName &&
            HasBaseStamp(first.name, baseStamp))
            names.push_back(first.name);
    }
    names.sort();
    return names;
}

} // namespace orlax
