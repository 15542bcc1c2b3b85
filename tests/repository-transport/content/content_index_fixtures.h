// Shared fixture of the content index tests: dumps laid out on a local or FTP
// storage, listings captured from standard output, gzip "cid_" files, and
// packed dumps whose header carries index files.
#pragma once

#include "repository-transport/content/dump_content_index.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/captured_streams.h"
#include "tests/support/zlib_reference.h"

#include <boost/filesystem.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace xrbtest {

class ContentIndexTest : public RepositoryStorageTest {
public:
    // Lays a file on the storage.
    void put(const std::string& rel, const std::string& content) { write(rel, content); }
    // The directory that backs the storage.
    const std::string& storageDir() const { return root(); }

    // How a caller names a dump of this storage: a path under the local root,
    // or a URL under the FTP root.
    std::string spec(const std::string& rel) const
    {
        return GetParam() == StorageKind::Local ? root() + "/" + rel : storage->storage() + rel;
    }

    // What one listing on a new DumpContentIndex prints.
    std::string list(const std::string& rel, const std::function<void(orlax::DumpContentIndex&)>& listing,
                     const std::string& type = "", const std::string& name = "")
    {
        CapturedStreams output;
        orlax::DumpContentIndex index(*repo, spec(rel), type, name, "");
        listing(index);
        return output.out();
    }

    // Whether the module's temporary directory (copies of packed index
    // files) holds nothing.
    bool moduleTmpIsEmpty() const
    {
        const boost::filesystem::path dir(sandbox.productRoot() + "/XRB/tmp");
        return !boost::filesystem::exists(dir) || boost::filesystem::is_empty(dir);
    }
};

// A packed dump made the way an export makes one: "dump-header" and
// "dump-index" first, holding the index files of each object.
class PackedDump {
public:
    typedef std::vector<std::pair<std::string, std::string>> Files; // name, content

    void object(const std::string& type, const std::string& name, const std::string& infoFile, const Files& files)
    {
        objects.push_back({type, name, infoFile, files});
    }

    // Writes the archive at rel on the test's storage; extra members (name,
    // content) follow the header and the index.
    void write(ContentIndexTest& test, const std::string& rel, const Files& extra = Files())
    {
        ScratchDir work;
        std::list<orlax::ContentIndexFiles> records;
        int n = 0;
        for (const Object& object : objects) {
            orlax::ContentIndexFiles record;
            record.objectType = object.type;
            record.objectName = object.name;
            record.infoFile = object.infoFile;
            for (const auto& file : object.files)
                record.indexFiles.push_back(work.write("index" + std::to_string(n++) + "/" + file.first, file.second));
            records.push_back(record);
        }
        orlax::BackupInfo info;
        info.name = rel;
        info.fullName = rel;
        info.dumpOriginalVersion = "17.0";
        std::map<std::string, std::string> staged;
        std::unique_ptr<orlax::tRepository> repo(orlax::CreateLocalRepository(work.path()));
        ASSERT_TRUE(orlax::PackedDumpHeader(*repo).Create(info, records, staged));
        std::vector<std::string> members{orlax::kDumpHeaderMemberName, orlax::kDumpIndexMemberName};
        for (const auto& file : staged) {
            work.write("members/" + file.second, readFile(file.first));
            boost::filesystem::remove(file.first);
        }
        for (const auto& file : extra) {
            work.write("members/" + file.first, file.second);
            members.push_back(file.first);
        }
        const std::string archive = test.storageDir() + "/" + rel;
        boost::filesystem::create_directories(boost::filesystem::path(archive).parent_path());
        makeTar(archive, work / "members", members);
    }

private:
    struct Object {
        std::string type, name, infoFile;
        Files files;
    };
    std::vector<Object> objects;
};

} // namespace xrbtest
