#include "repository-transport/repository/dump_props.h"

#include "commons/exceptions.h"
#include "commons/string_utils.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/repository.h"
#include "repository-transport/transport/path_component.h"

#include <limits>
#include <map>

namespace orlax {

namespace {

// The keys of props lines; all but the owners that hid the dump once each.
const std::vector<std::string>& PropsKeys()
{
    static const std::vector<std::string> keys = {kKeyGuid,  kKeyObjectId, kKeyOwner,      kKeyOwnerType,
                                                  kKeySize,  kKeyDump,     kKeyDumpResult, kKeyIgnoredByUser};
    return keys;
}

// The key of a stored property line ("" for a line of no such key).
std::string KeyOf(const std::string& line)
{
    for (const std::string& key : PropsKeys())
        if (StartsWith(line, key + "_"))
            return key;
    return std::string();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the file, "" with tooLarge set when it is over the bound.
std::string ReadBounded(IRepository& repository, const std::string& path, bool& tooLarge)
{
    tooLarge = false;
    if (tRepository* own = dynamic_cast<tRepository*>(&repository))
        return own->GetInfo(path, kMaxPropsBytes, &tooLarge, tRepository::kInfoOwnFile);
    std::string text = repository.GetInfo(path);
    tooLarge = text.size() > kMaxPropsBytes;
    return text;
}

// The lines of a props file, or why it is damaged ("" when it is not).
// Every line written is "<key>_<value>"; anything else (an empty file
// included) is a damaged file, never a dump without properties.  A final
// line end is tolerated.
std::string ReadLines(IRepository& repository, const std::string& path, bool missingIsEmpty,
                      std::vector<std::string>& lines)
{
    std::string text;
    bool tooLarge = false;
    try {
        text = ReadBounded(repository, path, tooLarge);
    } catch (const TransportException& e) {
        if (missingIsEmpty && e.kind == NotFound)
            return std::string();
        throw;
    } catch (const Exc<&IRepository::StreamError>&) {
        // A link is never followed to what it names, and a device or a
        // pipe is never waited on.
        return "it is no regular file";
    }
    if (tooLarge)
        return "it holds more than " + std::to_string(kMaxPropsBytes) + " bytes";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find('\n', start);
        const std::string::size_type length = (end == std::string::npos ? text.size() : end) - start;
        if (length > kMaxPropsLineBytes)
            return "a line is longer than " + std::to_string(kMaxPropsLineBytes) + " bytes";
        std::string line = text.substr(start, length);
        const std::string::size_type underscore = line.find('_');
        if (underscore == std::string::npos || underscore == 0)
            return "line '" + PrintableName(line) + "' is not a property";
        lines.push_back(std::move(line));
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

std::string DamagedText(const std::string& path, const std::string& why)
{
    return "Dump properties file " + path + " is damaged: " + why;
}

} // namespace

bool IsStoredProperty(const std::string& line)
{
    return !KeyOf(line).empty();
}

bool ParsePropsSize(const std::string& text, int64_t& size)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
        while (i < text.size() && isBlank(text[i]))
            ++i;
    }
    const std::size_t digits = i;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = text[i] - '0';
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (i == digits)
        return false;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i != text.size())
        return false;
    size = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

std::vector<std::string> ReadPropsLines(IRepository& repository, const std::string& path, bool missingIsEmpty)
{
    std::vector<std::string> lines;
    const std::string damage = ReadLines(repository, path, missingIsEmpty, lines);
    if (!damage.empty())
        throw RepositoryException(0, XRB_WHERE) % DamagedText(path, damage);
    return lines;
}

std::string RefusalOfForeignProps(IRepository& repository, const std::string& path)
{
    std::vector<std::string> lines;
    const std::string damage = ReadLines(repository, path, true, lines);
    if (!damage.empty())
        return DamagedText(path, damage);
    std::map<std::string, int> seen;
    for (const std::string& line : lines) {
        const std::string key = KeyOf(line);
        if (key.empty())
            continue;
        if (key != kKeyIgnoredByUser && ++seen[key] > 1)
            return "Dump properties file " + path + " gives the property '" + key + "' more than once";
        int64_t size = 0;
        const std::string value = line.substr(key.size() + 1);
        // The size is signed: the panel writes -1 for a size it did not learn.
        if (key == kKeySize && !ParsePropsSize(value, size))
            return "Dump properties file " + path + " gives the size '" + PrintableName(value) +
                   "', which is no number";
    }
    return std::string();
}

void CheckImportedProps(IRepository& repository, const std::string& dir, const std::vector<std::string>& imported)
{
    for (const std::string& file : imported) {
        std::string name, key, value;
        if (!DiscoveredManager::SplitDiscoveredPath(file, name, key, value) || key != kKeyProps || !value.empty())
            continue;
        const std::string refusal = RefusalOfForeignProps(repository, InDir(dir, file));
        if (!refusal.empty())
            throw RepositoryException(2, XRB_WHERE) % ("Dump has wrong format. " + refusal);
    }
}

} // namespace orlax
