// The repository's operations on its metadata store, object types and names.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/base/object_dirs.h"

#include <boost/filesystem/path.hpp>
#include <memory>

namespace orlax {

// Works on the text alone. Empty components are dropped, so leading, trailing or doubled slashes
// do not shift the count: "/clients//bob/info.xml" gives clients, bob, info.xml, and "clients" is
// looked up. Fewer than three components give an empty type.
std::string tRepository::GetObjectTypeByPath(const std::string& descriptor)
{
    // The third component from the end: <group>/<object>/<descriptor>.
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // With <=, a descriptor ending in a slash gets one last pass at start == size(), where substr
    // yields an empty part instead of throwing.
    while (start <= descriptor.size()) {
        const std::string::size_type end = descriptor.find('/', start);
        const std::string part = descriptor.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty())
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (parts.size() < 3)
        return std::string();
    return GetObjectTypeOfGroupDir(parts[parts.size() - 3]);
}

std::string tRepository::GetObjectName(const std::string& descriptor)
{
    const std::string type = GetObjectTypeByPath(descriptor);
    const std::string stored = discovered->GetDiscoveredItems(descriptor).props.objectid;
    // Names at the limit may have been cut when stored: the descriptor has
    // the whole one.
    const std::size_t limit = (type == "client" || type == "reseller") ? 25 : 47;
    // The comparison is strict: a client name stored with 24 bytes is returned as it is, one with
    // 25 is read from the descriptor.
    if (stored.size() < limit)
        return stored;
    std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
    return reader->FindAttributeValue(type.c_str(), "name");
}

void tRepository::CreateDiscovered(const std::string& dir, const std::string& dumpName,
                                   const DiscoveredProps& props)
{
    logMessage(LevelVerbose, "%1%: Create discovered %2% at path %3%", logName, dumpName, dir);
    discovered->CreateDiscovered(dir, dumpName, props);
}

// The result lies beside the descriptor: a/b/x.xml gives a/b, then kDiscoveredDirName, then the
// discovered name.
std::string tRepository::GetDiscoveredPath(const std::string& descriptor)
{
    // generic_string keeps forward slashes on every platform, the separator GetObjectTypeByPath
    // splits on.
    const std::string parent = boost::filesystem::path(descriptor).parent_path().generic_string();
    return JoinPath({parent, kDiscoveredDirName, discovered->GetDiscoveredName(descriptor)});
}

} // namespace orlax
