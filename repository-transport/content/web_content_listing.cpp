// The web content of a dump: the members of its "apache-files" and
// "user-data" archives, listed whole or one directory level at a time, from
// the "cid_" files of an incremental backup or from "webcontent_index",
// which is built by walking the archives.
#include "repository-transport/content/dump_content_index.h"

#include "commons/bounded_line_reader.h"
#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/xpath.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/base/repository_interface.h"
#include "repository-transport/transport/path_component.h"

#include <boost/regex.hpp>

namespace orlax {

namespace {

const char kTab = '\t';

// Content code and content kind, in code order.
struct ContentKind {
    char code;
    const char* kind;
};
const ContentKind kContentKinds[] = {{'a', "apache-files"}, {'u', "user-data"}};

// Whether a content-file name from a descriptor stays inside the dump's
// directory when joined to it: relative, no ".." component, no control
// character.
bool IsContentFileNameSafe(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && static_cast<unsigned char>(name[i]) < 0x20)
            return false;
        if (i < name.size() && static_cast<unsigned char>(name[i]) == 0x7F)
            return false;
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.compare(start, i - start, "..") == 0 && i - start == 2)
                return false;
            start = i + 1;
        }
    }
    return true;
}

// Where the columns after the first one begin: just after the first TAB,
// or 0 for a line without one.  Taken from each line, so that a line whose
// first column is wider or narrower than its neighbours' still shows its
// own columns.
size_t ColumnStart(const std::string& line)
{
    const size_t tab = line.find(kTab);
    return tab == std::string::npos ? 0 : tab + 1;
}

} // namespace

std::vector<std::string> DumpContentIndex::GetCidIndexNames()
{
    std::vector<std::string> names;
    for (const ContentKind& kind : kContentKinds)
        names.push_back(std::string("cid_") + kind.kind);
    return names;
}

std::vector<std::string> DumpContentIndex::GetCidIndexPaths()
{
    const std::string dir = repository.GetDiscoveredPath(dumpPath);
    std::vector<std::string> paths;
    for (const std::string& name : GetCidIndexNames())
        paths.push_back(dir + "/" + name);
    return paths;
}

std::string DumpContentIndex::GetCidName(const std::string& path)
{
    // Only the file name counts: a directory (a client login, a dump name)
    // may hold "cid_" without making the file a compressed index.
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static const boost::regex cid(".*[\\/\\\\]?cid_([^\\/\\\\]+)");
    boost::smatch match;
    if (!boost::regex_search(name, match, cid))
        return std::string();
    return match[1];
}

std::string DumpContentIndex::NormalizeWebContentDir(const std::string& directory)
{
    std::string dir = directory;
    for (char& c : dir) {
        if (c == '\\')
            c = '/';
    }
    const size_t first = dir.find_first_not_of('/');
    if (first == std::string::npos)
        return std::string();
    dir = dir.substr(first, dir.find_last_not_of('/') - first + 1);
    return dir + "/";
}

std::string DumpContentIndex::WebContentExpression()
{
    std::string conditions;
    for (const ContentKind& kind : kContentKinds) {
        if (!conditions.empty())
            conditions += " or ";
        conditions += std::string("@type = '") + kind.kind + "'";
    }
    return "//domain/phosting/content/cid[" + conditions + "]";
}

void DumpContentIndex::ListWebContent(const std::string* directory)
{
    SetRequest("webcontent", std::string(), std::string());
    content_index_detail::Restore<LinePrinter> restorePrinter(linePrinter);
    content_index_detail::Restore<bool> restoreDefault(defaultPrinter);
    if (directory) {
        webContentDir = NormalizeWebContentDir(*directory);
        linePrinter = [this](const std::string& line, const std::string&) { PrintDirectoryEntry(line); };
        defaultPrinter = false;
    }

    if (!packed) {
        bool listed = false;
        for (const std::string& path : GetCidIndexPaths()) {
            if (PrintFromIndexFile(path))
                listed = true;
        }
        if (listed)
            return;
    } else {
        const std::vector<std::string> names = GetCidIndexNames();
        if (PrintFromPackedDump(dumpPath, std::list<std::string>(names.begin(), names.end())))
            return;
    }
    ListWebContentIndex();
}

void DumpContentIndex::AddWebContent(xmlNode* cid, const std::string& dumpDir, std::ostream& index,
                                     const UnpackSettings& settings)
{
    const XmlNode element(cid->doc, cid);
    const std::string kind = element.getAttribute("type");
    const ContentKind* found = nullptr;
    for (const ContentKind& known : kContentKinds) {
        if (kind == known.kind)
            found = &known;
    }
    if (!found)
        return;
    contentCode = found->code;

    std::vector<std::string> volumes;
    for (XPathNodeCursor file(element, "content-file"); !file.atEnd(); ++file) {
        const std::string name = (*file).getContent();
        if (!IsContentFileNameSafe(name)) {
            logMessage(LevelVerbose, "Content file '%1%' of %2% does not lie in the dump's directory; skipped",
                       LoggableName(name), dumpPath);
            return;
        }
        volumes.push_back(InDir(dumpDir, name));
    }
    if (volumes.empty())
        return;
    repository.ForEachArchiveEntry(
        volumes, [this, &index](const ArchiveEntryProps& entry) { AddArchiveEntry(index, entry); }, settings);
}

void DumpContentIndex::AddArchiveEntry(std::ostream& index, const ArchiveEntryProps& entry)
{
    IndexEntry line;
    line.archive = std::string(1, contentCode);
    line.path = entry.path;
    line.type = entry.type;
    line.size = entry.size < 0 ? 0 : static_cast<uint64_t>(entry.size);
    line.mtime = entry.mtime;
    line.owner = entry.owner;
    line.group = entry.group;
    line.mode = entry.mode;
    // A member whose line later listings would pass over for its length is
    // not shown now either.  The numbers are counted at their widest.
    const size_t longest = line.archive.size() + line.path.size() + 1 + 2 * 20 + line.owner.size() +
                           line.group.size() + line.mode.size() + 7;
    if (longest > BoundedLineReader::kMaxLineLength) {
        logMessage(LevelWarning, "File '%1%' is left out of the index: its index line would be longer than %2% bytes",
                   LoggableName(line.path.substr(0, 256)), BoundedLineReader::kMaxLineLength);
        return;
    }
    if (!IncrementalDiff::WriteIndexLine(index, line))
        return;
    // The listing that builds the index shows every member in four columns,
    // whatever directory was asked for; later listings read the index.
    if (display)
        Display(line.path + kTab + line.type + kTab + std::to_string(line.size) + kTab + std::to_string(line.mtime));
}

void DumpContentIndex::PrintLineWithoutCode(const std::string& line)
{
    if (!display)
        return;
    Display(line.substr(ColumnStart(line)));
}

void DumpContentIndex::PrintDirectoryEntry(const std::string& line)
{
    if (!display)
        return;
    const size_t start = ColumnStart(line);
    if (line.compare(start, webContentDir.size(), webContentDir) != 0)
        return;
    const size_t rest = start + webContentDir.size();
    // The path column ends at the next TAB; a carriage return is a byte of
    // the name like any other.
    const size_t end = line.find_first_of("/\\\t", rest);
    if (end != std::string::npos && (line[end] == '/' || line[end] == '\\'))
        return; // deeper than the directory
    if (end == rest)
        return; // the directory itself
    PrintLineWithoutCode(line.substr(0, start) + line.substr(rest));
}

} // namespace orlax
