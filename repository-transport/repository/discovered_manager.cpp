/*
 * Stores what is known of a dump beside it, in a metadata directory where a file's name is itself
 * the data, "key_value", and one props file gathers the lasting properties as lines of the same
 * form. Reading puts the props lines before the listed names and parses both as one list, so the
 * two layouts share a parser and props win. Writing replaces the props file whole or adds one item
 * file. The same directory name at the repository's top level holds empty files "GUID_objectid",
 * an index from which objects are found. Failed listings are logged and read as empty unless the
 * repository says they end the command.
 */
#include "repository-transport/repository/discovered_manager.h"

#include "repository-transport/repository/repository.h"
#include "repository-transport/repository/dump_props.h"

#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/base/repository_interface.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>

namespace orlax {

// These keys are spelled into file names and props lines on the storage, so a changed key no
// longer finds what earlier dumps stored. Lines are matched on the key plus "_", which keeps
// "dump" apart from "dumpresult" and "owner" apart from "ownertype".
const std::string kKeyGuid = "GUID";
const std::string kKeyObjectId = "objectid";
const std::string kKeyOwner = "owner";
const std::string kKeyOwnerType = "ownertype";
const std::string kKeySize = "size";
const std::string kKeyStatus = "status";
const std::string kKeyIgnoredByUser = "ignored_by_user";
const std::string kKeyDump = "dump";
const std::string kKeyModificationTime = "modification_time";
const std::string kKeyProps = "props";
const std::string kKeyDumpResult = "dumpresult";
// ReadIndexItems accepts this value by comparison, because its groups of four digits do not fit
// the 8-4-4-4-12 form asked of other GUIDs.
const std::string kNullGuid = "0000-0000-0000-0000";

namespace {

// Deletes a metadata file; under an import's journal its bytes are kept for
// a rollback.
void DeleteKeptForRollback(IRepository& repository, const std::string& path)
{
    // Only tRepository offers a journaled deletion; with another IRepository the file is deleted
    // straight through the transport.
    if (tRepository* journaled = dynamic_cast<tRepository*>(&repository))
        journaled->DeleteJournaled(path);
    else
        repository.GetTransport().Delete(path);
}

// Names two places: the metadata directory beside the dumps of a directory and, used without a
// directory before it, the index at the repository's top level.
const std::string kDiscovered = kDiscoveredDirName;

// Whether a failed read of path ends the command: a deletion or rotation
// running on the repository ends on what it cannot read.
bool EndsCommand(IRepository& repository, const std::string& path, bool isDir)
{
    // A repository that is no tRepository gives false, so the callers log the failure and go on
    // with what they have.
    tRepository* own = dynamic_cast<tRepository*>(&repository);
    return own && own->UnreadableEndsCommand(path, isDir);
}

// Without a log instance the exception is dropped, so a caller must already have decided that it
// can go on.
void logBySeverity(const IExTraceable& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// The values of the lines that begin with key + "_", in line order.
template <class Lines>
std::vector<std::string> ValuesOfKey(const Lines& lines, const std::string& key)
{
    // The underscore belongs to the prefix: "owner" would otherwise also pick up
    // "ownertype_client". The value is the rest of the line, so it may hold more underscores or be
    // empty.
    const std::string prefix = key + "_";
    std::vector<std::string> values;
    for (const std::string& line : lines)
        if (StartsWith(line, prefix))
            values.push_back(line.substr(prefix.size()));
    return values;
}

// A missing key and a key with an empty value look the same here; code that must tell them apart
// takes the list from ValuesOfKey.
std::string FirstValue(const std::vector<std::string>& lines, const std::string& key)
{
    const std::vector<std::string> values = ValuesOfKey(lines, key);
    return values.empty() ? std::string() : values.front();
}

// Weights of the object types; 0 for a type that has none.
int TypeWeight(const std::string& type)
{
    // The weights are only compared with each other, in IsTypeCovered. The 0 for an unknown type
    // must stay below and apart from the rest, since that method refuses on it.
    if (type == "server")
        return 10;
    if (type == "reseller")
        return 9;
    if (type == "client")
        return 8;
    if (type == "domain")
        return 7;
    return 0;
}

bool IsNotFound(const TransportException& e) { return e.kind == NotFound; }

} // namespace

DiscoveredManager::DiscoveredManager(IRepository& repository, const std::string& logName)
    : repository(repository), logName(logName)
{
}

std::string DiscoveredManager::Join(const std::string& a, const std::string& b) const
{
    return repository.JoinPath({a, b});
}

std::string DiscoveredManager::Join(const std::string& a, const std::string& b, const std::string& c) const
{
    return repository.JoinPath({a, b, c});
}

// For "clients/a/x_info_1.xml" this gives "clients/a", with forward slashes on Windows too. A
// descriptor without a directory gives an empty string.
std::string DiscoveredManager::DescriptorDir(const std::string& descriptor) const
{
    return boost::filesystem::path(descriptor).parent_path().generic_string();
}

void DiscoveredManager::CreateDirIfMissing(const std::string& path)
{
    // The question goes to the transport but the creation through the repository, so that an
    // import's journal can undo it.
    if (!repository.GetTransport().IsDirExist(path))
        repository.CreateDir(path);
}

// ---- naming ------------------------------------------------------------------

std::string DiscoveredManager::GetDiscoveredName(const std::string& descriptor) const
{
    // Just one ".xml" at the end is cut: "a_info_1.xml" becomes "a_info_1". A name without that
    // ending is taken whole, so passing the metadata directory's name gives it back unchanged.
    std::string name = boost::filesystem::path(descriptor).filename().string();
    if (EndsWith(name, ".xml"))
        name.erase(name.size() - 4);
    return name;
}

bool DiscoveredManager::HasInfoLabel(const std::string& name, const std::string& label)
{
    // Only the end of the name is compared; what stands before "info_" is the caller's to check,
    // as SearchDiscovered does with its prefix.
    return EndsWith(name, "info_" + label);
}

// Works from the end of the path: the last part is the item, its parent the dump's name, and the
// part above must be kDiscovered. An item "status_OK" gives key "status" and value "OK"; "props"
// gives key "props" and an empty value. The results are cleared first, so they are empty when this
// returns false.
bool DiscoveredManager::SplitDiscoveredPath(const std::string& path, std::string& name, std::string& key,
                                            std::string& value)
{
    name.clear();
    key.clear();
    value.clear();
    std::string normal = path;
    // Boost takes a backslash for a separator on Windows only; replaced beforehand, the same path
    // splits alike on other platforms.
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const boost::filesystem::path p(normal);
    const boost::filesystem::path parent = p.parent_path();
    const boost::filesystem::path grandParent = parent.parent_path();
    if (parent.empty() || grandParent.empty() || grandParent.filename().string() != kDiscovered)
        return false;
    name = parent.filename().string();
    const std::string last = p.filename().string();
    // The split is at the first underscore, so "ignored_by_user_x" gives key "ignored" and value
    // "by_user_x". A key that holds an underscore itself cannot be recognised from this result;
    // CheckImportedPathAndClearStatus asks only for "status".
    const std::string::size_type underscore = last.find('_');
    key = last.substr(0, underscore);
    if (underscore != std::string::npos)
        value = last.substr(underscore + 1);
    return true;
}

// Splits path into the part up to the item's name, with its separator, and the value after the
// key. The props file and the item files of one dump give the same dirPart, which lets
// IndexEntriesFromImported use it as the dump's key.
bool DiscoveredManager::SplitItemPath(const std::string& path, const std::string& key, std::string& dirPart,
                                      std::string& value) const
{
    const std::string separator = repository.GetTransport().GetSeparator();
    const std::string::size_type at = path.find(kDiscovered);
    if (at == std::string::npos)
        return false;
    // The match must begin a path component: a longer directory name that merely ends in
    // kDiscovered is refused. At position 0 nothing precedes it to compare.
    if (at != 0 && path.compare(at - separator.size(), separator.size(), separator) != 0)
        return false;
    if (key == kKeyProps) {
        const std::string tail = separator + kKeyProps;
        const std::string::size_type end = path.rfind(tail);
        // The props name must close the path and lie below the store's directory: neither
        // "props_old" nor a file under a directory named "props" passes.
        if (end == std::string::npos || end < at || end + tail.size() != path.size())
            return false;
        dirPart = path.substr(0, end + separator.size());
        value.clear();
        return true;
    }
    // The search begins at the store's directory, so an object directory above it that happens to
    // be named like "GUID_x" is not taken for the item.
    const std::string::size_type item = path.find(key + "_", at);
    if (item == std::string::npos)
        return false;
    dirPart = path.substr(0, item);
    value = path.substr(item + key.size() + 1);
    return true;
}

// ---- reading -----------------------------------------------------------------

DiscoveredItems DiscoveredManager::GetDiscoveredItems(const std::string& descriptor)
{
    return ReadItems(DescriptorDir(descriptor), GetDiscoveredName(descriptor));
}

std::vector<std::string> DiscoveredManager::GetDiscoveredFiles(const std::string& descriptor)
{
    return ListItemFiles(DescriptorDir(descriptor), GetDiscoveredName(descriptor), true);
}

std::vector<std::string> DiscoveredManager::ListItemFiles(const std::string& dir, const std::string& name,
                                                          bool fullPaths)
{
    // Logged for each dump of a listing: joined, not formatted (the same text).
    logMessage(LevelVerbose, logName + ": Get files for discovered '" + name + "' at path " + dir);
    const std::string itemsDir = Join(dir, kDiscovered, name);
    std::vector<std::string> names;
    try {
        repository.GetTransport().ListDir(itemsDir, names);
    } catch (const TransportException& e) {
        // Going on here means the dump reads as one without items, and ReadItems takes a dump
        // without a "dump_" line for a full one. A command that deletes by that answer has to stop
        // instead.
        if (EndsCommand(repository, itemsDir, true))
            throw;
        logBySeverity(e);
    }
    if (fullPaths)
        for (std::string& entry : names)
            entry = Join(itemsDir, entry);
    return names;
}

DiscoveredItems DiscoveredManager::ReadItems(const std::string& dir, const std::string& name)
{
    logMessage(LevelVerbose, logName + ": Get items for discovered '" + name + "' at path " + dir);
    // Bare names are asked for, not full paths, because they are parsed below as "key_value"
    // lines.
    const std::vector<std::string> listed = ListItemFiles(dir, name, false);

    // Props lines come first, so they win over items of the older layout.
    // A props file that is listed but cannot be read is an error: reading
    // the dump as a full one without its props would let a deletion remove
    // a dump that is part of another one.
    std::vector<std::string> lines;
    if (std::find(listed.begin(), listed.end(), kKeyProps) != listed.end()) {
        // Listed, so "not found" is no reason to go on without it either.
        // Props are data: a line of a key the store does not keep there
        // (a status, say) is no item of the dump.
        const std::string path = Join(dir, kDiscovered, name, kKeyProps);
        for (const std::string& line : ReadPropsFile(path, false)) {
            if (IsStoredProperty(line))
                lines.push_back(line);
            else
                logMessage(LevelDebug, "Property '%1%' of %2% is none the store keeps: ignored",
                           PrintableName(line.substr(0, line.find('_'))), path);
        }
    }
    // The order decides: with "owner_a" in props and an older file "owner_b", FirstValue finds
    // "a". The entry "props" is in this list too, but having no underscore it matches no key.
    lines.insert(lines.end(), listed.begin(), listed.end());

    DiscoveredItems items;
    DiscoveredProps& props = items.props;
    props.owner = FirstValue(lines, kKeyOwner);
    props.ownertype = FirstValue(lines, kKeyOwnerType);
    props.GUID = FirstValue(lines, kKeyGuid);
    props.objectid = FirstValue(lines, kKeyObjectId);
    const std::vector<std::string> sizes = ValuesOfKey(lines, kKeySize);
    // Set back to 0, whatever the failed parse left in the field; a size that cannot be read does
    // not keep the dump from being listed.
    if (!sizes.empty() && !ParsePropsSize(sizes.front(), props.size)) {
        props.size = 0;
        logMessage(LevelVerbose, "Unable to parse size of dump '%1%'", sizes.front());
    }
    const std::vector<std::string> dumpKinds = ValuesOfKey(lines, kKeyDump);
    // Full is the default: a dump is partial only when it has a "dump_" line and none of them says
    // "full". Where props say "dump_full" and an older "dump_part" file is still there, full wins;
    // MarkDumpFull relies on that between its two steps.
    props.full = dumpKinds.empty() || std::find(dumpKinds.begin(), dumpKinds.end(), "full") != dumpKinds.end();
    for (const std::string& owner : ValuesOfKey(lines, kKeyIgnoredByUser))
        props.ignoredByUser.insert(owner);
    // Only the names are collected here; the message inside a status file is read on demand by
    // ReadStatusText, and that of a dump result by ReadDumpResult.
    for (const std::string& status : ValuesOfKey(lines, kKeyStatus))
        items.statuses.insert(status);
    items.dumpResult = FirstValue(lines, kKeyDumpResult);
    return items;
}

std::string DiscoveredManager::Join(const std::string& a, const std::string& b, const std::string& c,
                                    const std::string& d) const
{
    return repository.JoinPath({a, b, c, d});
}

namespace {

// text without an incomplete UTF-8 sequence at its end, where a cut fell.
void DropCutCharacter(std::string& text)
{
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, whose high bits give the
    // length of the sequence. A text ending in E2 82 has a lead that asks for 3 bytes with 2
    // present, so both go; one ending in E2 82 AC stays whole. Four bytes without a lead are no
    // UTF-8, and the text is left alone.
    size_t lead = text.size();
    for (size_t seen = 0; lead > 0 && seen < 4; ++seen) {
        --lead;
        const unsigned char c = static_cast<unsigned char>(text[lead]);
        if ((c & 0xC0) != 0x80) {
            const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            if (text.size() - lead < length)
                text.resize(lead);
            return;
        }
    }
}

} // namespace

std::string DiscoveredManager::ReadItemText(const std::string& descriptor, const std::string& key,
                                            const std::string& value)
{
    // The path is built back from key and value, so value must be exactly what ReadItems took from
    // the file's name.
    const std::string path =
        Join(DescriptorDir(descriptor), kDiscovered, GetDiscoveredName(descriptor), key + "_" + value);
    tRepository* own = dynamic_cast<tRepository*>(&repository);
    // No limit can be passed to this GetInfo, so the text is fetched whole and shortened
    // afterwards.
    if (!own)
        return repository.GetInfo(path).substr(0, kMaxItemTextBytes);
    bool cut = false;
    std::string text;
    try {
        text = own->GetInfo(path, kMaxItemTextBytes, &cut, tRepository::kInfoOwnFile | tRepository::kInfoHead);
    } catch (const Exc<&IRepository::StreamError>&) {
        // Never a link followed to what it names, nor a pipe waited on.
        throw RepositoryException(0, XRB_WHERE) % ("Dump item " + path + " is damaged: it is no regular file");
    }
    if (cut) {
        logMessage(LevelWarning, "Dump item %1% holds more than %2% bytes: only its first %2% bytes are read", path,
                   kMaxItemTextBytes);
        DropCutCharacter(text);
    }
    return text;
}

std::string DiscoveredManager::ReadStatusText(const std::string& descriptor, const std::string& status)
{
    return ReadItemText(descriptor, kKeyStatus, status);
}

// The result only informs, so failures to read it give an empty text and do not stop the caller. A
// missing file is passed over quietly; other failures log their detail as verbose and then reach
// the general warning below, which is reached through the catch blocks alone.
std::string DiscoveredManager::ReadDumpResult(const std::string& descriptor, const std::string& value)
{
    try {
        return ReadItemText(descriptor, kKeyDumpResult, value);
    } catch (const TransportException& e) {
        if (IsNotFound(e))
            return std::string();
        logMessage(LevelVerbose, "Unable to read dump result file. %1%", e.what());
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Unable to read dump result file. %1%", e.what());
    }
    logMessage(LevelWarning,
               "Unable to load information about dump creation errors. It does not affect restore from the "
               "dump, but you cannot see errors or warnings (if any) raised during dump creation");
    return std::string();
}

std::set<std::string> DiscoveredManager::ReadProps(const std::string& propsPath)
{
    // Here a missing props file counts as an empty one, which suits a dump of the older layout.
    // ReadItems asks for the strict form, because there the file was seen in the listing.
    return ReadPropsFile(propsPath, true);
}

std::set<std::string> DiscoveredManager::ReadPropsFile(const std::string& propsPath, bool missingIsEmpty)
{
    const std::vector<std::string> lines = ReadPropsLines(repository, propsPath, missingIsEmpty);
    // The set drops repeated lines and sorts them: if props hold both "owner_b" and "owner_a",
    // FirstValue later gives "a", whichever was written first.
    return std::set<std::string>(lines.begin(), lines.end());
}

// ---- writing -----------------------------------------------------------------

void DiscoveredManager::WriteProps(const std::string& dir, const std::string& name, const DiscoveredProps& props)
{
    // The file is made of these lines alone, so whatever else stood in it is not carried over;
    // SetIgnoredByUser edits the lines it read instead. An empty owner still writes "owner_",
    // which reads back as an empty value and wins over an older item file.
    std::set<std::string> lines = {
        kKeySize + "_" + std::to_string(props.size),
        kKeyOwner + "_" + props.owner,
        kKeyOwnerType + "_" + props.ownertype,
        kKeyGuid + "_" + props.GUID,
        kKeyObjectId + "_" + props.objectid,
        kKeyDump + "_" + (props.full ? "full" : "part"),
    };
    for (const std::string& owner : props.ignoredByUser)
        lines.insert(kKeyIgnoredByUser + "_" + owner);
    WriteLineSet(Join(dir, kDiscovered, name, kKeyProps), lines);
}

void DiscoveredManager::WriteLineSet(const std::string& path, const std::set<std::string>& lines)
{
    // A newline parts the lines, so a value must not hold one: it would come back as two lines.
    repository.PutInfo(path, JoinStrings(std::vector<std::string>(lines.begin(), lines.end()), "\n"));
}

void DiscoveredManager::SetIgnoredByUser(const std::string& descriptor, const std::string& ownerGuid)
{
    const std::string path = Join(DescriptorDir(descriptor), kDiscovered, GetDiscoveredName(descriptor), kKeyProps);
    // A dump of the older layout gets a props file with this one line; its other properties still
    // come from its item files, which ReadItems reads after the props.
    std::set<std::string> lines = ReadProps(path);
    lines.insert(kKeyIgnoredByUser + "_" + ownerGuid);
    WriteLineSet(path, lines);
}

void DiscoveredManager::MarkDumpFull(const std::string& descriptor)
{
    const std::string dir = DescriptorDir(descriptor);
    const std::string name = GetDiscoveredName(descriptor);
    DiscoveredItems items = ReadItems(dir, name);
    // A dump that is already full is left untouched, so calling this again writes nothing.
    if (items.props.full)
        return;
    items.props.full = true;
    // Props go first: should the deletion below fail, the dump already reads as full, since
    // "dump_full" wins over the "dump_part" file left behind.
    WriteProps(dir, name, items.props);
    try {
        DeleteKeptForRollback(repository, Join(dir, kDiscovered, name, kKeyDump + "_part"));
    } catch (const TransportException& e) {
        // A dump whose kind stood only in its props has no such file, so "not found" is an
        // ordinary outcome here.
        if (!IsNotFound(e))
            throw;
    }
}

void DiscoveredManager::CreateItem(const std::string& dir, const std::string& name, const std::string& key,
                                   const std::string& value, const std::string& text)
{
    logMessage(LevelVerbose, "%1%: Create item '%2%_%3%' for discovered '%4%' at path %5%", logName, key, value,
               name, dir);
    // A dump's metadata directory is there once its first item is: the
    // store's directory then needs no look.
    const std::string itemsDir = Join(dir, kDiscovered, name);
    if (!repository.GetTransport().IsDirExist(itemsDir)) {
        // The store's directory comes before the dump's own, so that no call has to make two
        // levels at once.
        CreateDirIfMissing(Join(dir, kDiscovered));
        repository.CreateDir(itemsDir);
    }
    // Key and value become the file's name, so value must be fit for one; text is only the file's
    // content and may be empty.
    repository.PutInfo(Join(dir, kDiscovered, name, key + "_" + value), text);
}

void DiscoveredManager::CreateDumpItem(const std::string& descriptor, const std::string& key,
                                       const std::string& value, const std::string& text)
{
    CreateItem(DescriptorDir(descriptor), GetDiscoveredName(descriptor), key, value, text);
}

void DiscoveredManager::AddStatusItem(const std::string& descriptor, const std::string& status,
                                      const std::string& message)
{
    CreateDumpItem(descriptor, kKeyStatus, status, message);
}

void DiscoveredManager::CreateDiscovered(const std::string& dir, const std::string& name,
                                         const DiscoveredProps& props)
{
    CreateDirIfMissing(Join(dir, kDiscovered));
    repository.CreateDir(Join(dir, kDiscovered, name));
    WriteProps(dir, name, props);
    // The index entry comes last: if an earlier step raises, the index does not name an object for
    // a dump without props. It goes to the top level of the repository, not to dir.
    CreateRepositoryIndex(props.GUID + "_" + props.objectid);
}

// ---- GUID index ----------------------------------------------------------------

void DiscoveredManager::CreateRepositoryIndex(const std::string& entry)
{
    // The entry becomes a file name directly in the top-level index, so it must be a single path
    // component; one holding a separator would land in another place.
    CheckPathComponent(entry, "GUID index entry");
    tRepositoryTransport& transport = repository.GetTransport();
    const std::string path = kDiscovered + "/" + entry;
    // The name is the whole content of an entry, so one that exists needs no rewriting; later
    // dumps of the same object end here.
    if (transport.IsExistNoThrow(path))
        return;
    // Made through the repository: under an import's journal, a rollback
    // removes the entry and the directory made for it.
    if (!transport.IsDirExist(kDiscovered))
        repository.CreateDir(kDiscovered);
    repository.PutInfo(path, std::string());
}

void DiscoveredManager::CreateRepositoryIndexFromImported(const std::string& dir,
                                                          const std::vector<std::string>& imported)
{
    logMessage(LevelVerbose, "%1%: Create repository index from %2% imported files from '%3%'", logName,
               imported.size(), dir);
    for (const std::string& entry : IndexEntriesFromImported(dir, imported))
        CreateRepositoryIndex(entry);
}

std::vector<std::string> DiscoveredManager::IndexEntriesFromImported(const std::string& dir,
                                                                     const std::vector<std::string>& imported)
{
    // Both maps are keyed by the dirPart of SplitItemPath, which brings together the GUID and the
    // object id of one dump though they may come from different files.
    std::map<std::string, std::string> guids;
    std::map<std::string, std::string> objectIds;
    for (const std::string& file : imported) {
        std::string dirPart, value;
        if (SplitItemPath(file, kKeyProps, dirPart, value)) {
            const std::set<std::string> lines = ReadProps(Join(dir, file));
            const std::vector<std::string> guid = ValuesOfKey(lines, kKeyGuid);
            if (!guid.empty())
                guids[dirPart] = guid.front();
            const std::vector<std::string> objectId = ValuesOfKey(lines, kKeyObjectId);
            if (!objectId.empty())
                objectIds[dirPart] = objectId.front();
        } else if (SplitItemPath(file, kKeyGuid, dirPart, value)) {
            // Items are inserted only where nothing stands yet, while props assign above. Props
            // therefore win in either order of the files: with an item "GUID_a" and props holding
            // "GUID_b", "b" stays.
            guids.insert(std::make_pair(dirPart, value));
        } else if (SplitItemPath(file, kKeyObjectId, dirPart, value)) {
            objectIds.insert(std::make_pair(dirPart, value));
        }
    }
    std::vector<std::string> entries;
    // The walk goes over the GUIDs, so a dump with an object id alone gives no entry and no
    // message. Two dumps of one object give the same entry twice, which CreateRepositoryIndex
    // absorbs.
    for (const auto& dump : guids) {
        const auto objectId = objectIds.find(dump.first);
        if (objectId == objectIds.end()) {
            logMessage(LevelDebug, "Object id for object guid '%1%' not found. Skipping.", dump.second);
            continue;
        }
        // Both come from the imported dump: each must stay one name.
        CheckPathComponent(dump.second, "object GUID");
        CheckPathComponent(objectId->second, "object id");
        entries.push_back(dump.second + "_" + objectId->second);
    }
    return entries;
}

std::list<IndexItem> DiscoveredManager::ReadIndexItems()
{
    std::list<IndexItem> items;
    tRepositoryTransport& transport = repository.GetTransport();
    // Static, so the expression is compiled once. The whole GUID must match it: 8, three times 4,
    // then 12 hexadecimal digits, with braces optional.
    static const boost::regex guidForm(R"(\{?[a-fA-F\d]{8}-([a-fA-F\d]{4}-){3}[a-fA-F\d]{12}\}?)");
    try {
        if (!transport.IsDirExist(kDiscovered)) {
            // Asked before the absence is taken for an empty index. The call stands inside the
            // try, so a TransportException from it is judged by EndsCommand below.
            if (tRepository* own = dynamic_cast<tRepository*>(&repository))
                own->RefuseUnenterable(kDiscovered);
            logMessage(LevelDebug, "directory '%1%' at top level not found", kDiscovered);
            return items;
        }
        std::list<FileBaseInfo> entries;
        transport.ListDir(kDiscovered, entries);
        for (const FileBaseInfo& entry : entries) {
            // The first underscore ends the GUID, which has none itself, while an object id may
            // hold more: "G_my_site" splits into "G" and "my_site". Directories are no index
            // entries and are passed over.
            const std::string::size_type underscore = entry.name.find('_');
            if (entry.isDir || underscore == std::string::npos)
                continue;
            IndexItem item;
            item.guid = entry.name.substr(0, underscore);
            item.objectId = entry.name.substr(underscore + 1);
            if (item.guid.empty() || item.objectId.empty()) {
                logMessage(LevelVerbose, "index item '%1%' for guid '%2%' is malformed", item.objectId, item.guid);
                continue;
            }
            // Files of another kind are dropped here without a message: "modification_time", for
            // one, splits into "modification" and "time" and fails this test.
            if (item.guid == kNullGuid || boost::regex_match(item.guid, guidForm))
                items.push_back(item);
        }
    } catch (const TransportException& e) {
        if (EndsCommand(repository, kDiscovered, true))
            throw;
        logBySeverity(e);
    }
    return items;
}

std::vector<std::string> DiscoveredManager::GetDiscoveredNames(const std::string& guid,
                                                               const std::string& objectName,
                                                               const std::string& objectType, bool* cut)
{
    logMessage(LevelVerbose, "Get discovered names");
    if (cut)
        *cut = false;
    // A name must be longer than this for the looser match below to apply: one of 26 characters
    // qualifies for a client but not for a domain.
    const std::size_t limit = (objectType == "client" || objectType == "reseller") ? 25 : 47;
    static const boost::regex cutName(R"(.*_\d+)");
    std::vector<std::string> names;
    for (const IndexItem& item : ReadIndexItems()) {
        // An empty guid takes the whole index.
        if (guid.empty() || guid == item.guid) {
            names.push_back(item.objectId);
        } else if (objectName.size() > limit && boost::regex_match(item.objectId, cutName)) {
            names.push_back(item.objectId);
            if (cut)
                *cut = true;
        }
    }
    if (names.empty())
        logMessage(LevelVerbose, "index item for guid '%1%' not found", guid);
    return names;
}

// ---- lookups by prefix and label ---------------------------------------------

bool DiscoveredManager::SearchDiscovered(const std::string& dir, const std::string& prefix,
                                         const std::string& label, const std::string& base, std::string& result)
{
    logMessage(LevelDebug, "Search discovered by label '%1%' and prefix '%2%' in dir %3%", label, prefix, dir);
    std::vector<std::string> names;
    try {
        repository.GetTransport().ListDir(dir, names);
    } catch (const TransportException& e) {
        if (EndsCommand(repository, dir, true))
            throw;
        logBySeverity(e);
        return false;
    }
    for (const std::string& name : names) {
        // The underscore after the prefix keeps "a" from matching "ab_info_1"; an empty prefix
        // matches on the label alone.
        if (HasInfoLabel(name, label) && (prefix.empty() || StartsWith(name, prefix + "_"))) {
            // The path is built on base, not on the directory searched: ListDumpItemPaths passes
            // an empty base to get the bare name and joins it twice, to dir for listing and to its
            // own base for the results.
            result = Join(base, name);
            logMessage(LevelDebug, "Found discovered dir %1%", result);
            return true;
        }
    }
    return false;
}

void DiscoveredManager::ListDumpItemPaths(const std::string& dir, const std::string& prefix,
                                          const std::string& label, const std::string& base,
                                          std::vector<std::string>& out)
{
    std::string entry;
    if (!SearchDiscovered(dir, prefix, label, "", entry))
        return;
    std::vector<std::string> files;
    try {
        repository.GetTransport().ListDir(Join(dir, entry), files);
    } catch (const TransportException& e) {
        if (EndsCommand(repository, Join(dir, entry), true))
            throw;
        logBySeverity(e);
    }
    // Paths are appended, so what out held before stays.
    for (const std::string& file : files)
        out.push_back(Join(base, entry, file));
}

// ---- import checks -------------------------------------------------------------

bool DiscoveredManager::IsTypeCovered(const std::string& dumpType, const std::string& objectType)
{
    // The object must weigh at least as much as the dump: a "domain" dump (7) fits a "client"
    // object (8), but not the other way round. An unknown type on either side is refused, even
    // when both names are equal.
    const int dumpWeight = TypeWeight(dumpType);
    const int objectWeight = TypeWeight(objectType);
    return dumpWeight != 0 && objectWeight != 0 && objectWeight >= dumpWeight;
}

void DiscoveredManager::CheckObjectType(const std::string& dumpType, const std::string& objectType)
{
    if (!IsTypeCovered(dumpType, objectType))
        throw ImportException(2, XRB_WHERE) % (" Dump does not match to type " + objectType);
}

// False means only that path is no metadata item. An item of another dump, or a status that cannot
// be recognised, raises; true means that the item belongs to the dump of this prefix and label.
bool DiscoveredManager::CheckImportedPathAndClearStatus(const std::string& path, const std::string& prefix,
                                                        const std::string& label, std::set<std::string>* replacedLater)
{
    std::string name, key, value;
    if (!SplitDiscoveredPath(path, name, key, value))
        return false;
    if (!prefix.empty() && !StartsWith(name, prefix + "_"))
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Discovered dir '" + name + "' does not match to dump prefix '" + prefix + "'");
    if (!DumpLabelEquals(name, label))
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Discovered dir '" + name + "' does not match to dump label '" + label + "'");
    if (key != kKeyStatus)
        return true;
    BackupStatus status;
    try {
        status = GetBackupStatusVal(value);
    } catch (const RepositoryException&) {
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Status item '" + PrintableName(kKeyStatus + "_" + value) + "' of discovered dir '" +
               name + "' names no status of a dump");
    }
    // A SIGN_ERROR stays; other statuses that came with the dump are removed, or only noted in
    // replacedLater for the caller to deal with. With them gone, the dump counts as needing
    // validation by the rule of NeedsValidationOf.
    if (status != BackupStatus::SIGN_ERROR) {
        if (replacedLater) {
            // The set holds paths without leading slashes, so a lookup in it must use the same
            // form.
            replacedLater->insert(WithoutLeadingSlashes(path));
            return true;
        }
        try {
            DeleteKeptForRollback(repository, path);
        } catch (const TransportException& e) {
            logBySeverity(e);
        }
    }
    return true;
}

namespace {

// A lone SIGN_ERROR counts like no result at all, while two or more results need no validation
// whatever they are. As first matters only when stored is 1, the OK that NeedsValidation passes
// for an empty list has no effect.
bool NeedsValidationOf(size_t stored, BackupStatus first)
{
    return stored == 0 || (stored == 1 && first == BackupStatus::SIGN_ERROR);
}

} // namespace

bool DiscoveredManager::NeedsValidation(const std::vector<ValidationResult>& stored)
{
    return NeedsValidationOf(stored.size(), stored.empty() ? BackupStatus::OK : stored.front().status);
}

// The same rule for status names not yet turned into values: an empty set needs validation, two
// names do not, and a single one is looked up. A name that is no known status counts as a stored
// result, so it gives false instead of raising.
bool DiscoveredManager::StatusesNeedValidation(const std::set<std::string>& storedStatuses)
{
    if (storedStatuses.size() != 1)
        return storedStatuses.empty();
    try {
        return NeedsValidationOf(1, GetBackupStatusVal(*storedStatuses.begin()));
    } catch (const RepositoryException&) {
        return false;
    }
}

// ---- modification marker -------------------------------------------------------

std::string ModificationMarkerPath(IRepository& repository, const std::string& objectDir)
{
    // The writer and the reader below both take the path from here, so they cannot drift apart.
    // The marker lies in the object's metadata directory beside those of its dumps.
    return repository.JoinPath({objectDir, kDiscovered, kKeyModificationTime});
}

void SetModificationTime(IRepository& repository, const std::string& objectDir, const std::string& text)
{
    repository.PutInfo(ModificationMarkerPath(repository, objectDir), text);
}

// Nothing is caught here: a failure to read the marker reaches the caller.
std::string GetModificationTime(IRepository& repository, const std::string& objectDir)
{
    return repository.GetInfo(ModificationMarkerPath(repository, objectDir));
}

std::string ModificationTimeText(std::time_t time)
{
    using namespace boost::posix_time;
    // The adjustor shifts UTC by this host's zone, daylight saving included, and the text names no
    // zone. Time 0 gives "1970-Jan-01 01:00:00" on a host one hour ahead of UTC, so texts from
    // hosts in different zones do not compare.
    const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(from_time_t(time));
    return to_simple_string(local);
}

} // namespace orlax
