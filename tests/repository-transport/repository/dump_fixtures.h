// Unpacked dumps laid out in a directory the way the panel stores them: a
// descriptor that passes the sandbox schema, and its props in the metadata
// store.
#pragma once

#include "repository-transport/archive/dump_naming.h"
#include "tests/repository-transport/repository_storage.h"

#include <boost/filesystem/path.hpp>
#include <string>

namespace xrbtest {

class DumpFixture {
public:
    explicit DumpFixture(const std::string& root) : root_(root) {}

    // A descriptor at rel for an object element (type "admin" for the server).
    // An increment's name gives it its base stamp as the related dump.
    // extraObject goes inside the object element (cid entries).
    const DumpFixture& descriptor(const std::string& rel, const std::string& type, const std::string& guid,
                                  const std::string& name, const std::string& extraObject = "") const
    {
        std::string stamp1, stamp2;
        orlax::ParseDumpTimestamps(rel, stamp1, stamp2);
        std::string related;
        if (!stamp2.empty())
            related = "    <related-dumps>\n      <related-dump>" + stamp1 + "</related-dump>\n    </related-dumps>\n";
        writeAt(root_, rel,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"false\">\n"
                "  <dump-info>\n    <description>dump of " + name + "</description>\n" + related +
                    "  </dump-info>\n"
                    "  <" + type + " guid=\"" + guid + "\" name=\"" + name + "\">" + extraObject + "</" + type + ">\n"
                    "</migration-dump>\n");
        return *this;
    }

    // The props item of the dump whose descriptor is rel.
    const DumpFixture& props(const std::string& rel, const std::string& guid, const std::string& objectId,
                             bool full = true, int64_t size = 1024,
                             const std::string& owner = "00000000-0000-0000-0000-000000000001") const
    {
        writeAt(root_, metadataDir(rel) + "/props",
                "GUID_" + guid + "\ndump_" + (full ? "full" : "part") + "\nobjectid_" + objectId + "\nowner_" + owner +
                    "\nownertype_admin\nsize_" + std::to_string(size));
        return *this;
    }

    // An item file of the dump's metadata directory ("dumpresult_finished", ...).
    const DumpFixture& item(const std::string& rel, const std::string& item, const std::string& text) const
    {
        writeAt(root_, metadataDir(rel) + "/" + item, text);
        return *this;
    }

    static std::string metadataDir(const std::string& rel)
    {
        const boost::filesystem::path p(rel);
        const std::string dir = p.parent_path().generic_string();
        return (dir.empty() ? std::string() : dir + "/") + ".discovered/" + p.stem().generic_string();
    }

private:
    std::string root_;
};

} // namespace xrbtest
