// Packed dumps for the import tests: current-format dumps laid out as an
// export packs them (header and index first, then the descriptor, its
// metadata and content), optionally split and signed with the sandbox's
// key; old dumps for the conversion tool's stand-in; archives that try to
// reach outside their destination; and a listing of a tree (every path with
// its size and a digest of its bytes) to compare a repository before and
// after.
#pragma once

#include "repository-transport/signing/digest.h"
#include "repository-transport/signing/signature_block.h"
#include "repository-transport/signing/signing_tool.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/measured_run.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace xrbtest {

// Member name -> content, in archive order.
typedef std::vector<std::pair<std::string, std::string>> DumpFiles;

inline std::string DomainDescriptor(const std::string& name, const std::string& verification,
                                    const std::string& stamp = "2401011200", const std::string& guid = "d-a")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\"" +
           (verification.empty() ? std::string() : " verification-string=\"" + verification + "\"") +
           ">\n"
           "  <dump-info>\n    <description>Domain " + name + "</description>\n  </dump-info>\n"
           "  <domain guid=\"" + guid + "\" name=\"" + name + "\">\n"
           "    <cid path=\"content\" type=\"vhost\">\n"
           "      <content-file>backup_vhost_" + stamp + ".tgz</content-file>\n"
           "    </cid>\n"
           "  </domain>\n"
           "</migration-dump>\n";
}

inline std::string ClientDescriptor(const std::string& name)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0\" dump-format=\"panel\">\n"
           "  <client guid=\"c-1\" name=\"" + name + "\"/>\n"
           "</migration-dump>\n";
}

// A domain dump of object id `id` as its export packs it.
inline DumpFiles DomainDump(const std::string& id)
{
    return {{"dump-header", "header"},
            {"dump-index", "index"},
            {"backup_info_2401011200.xml", DomainDescriptor(id, "")},
            {".discovered/backup_info_2401011200/props", "GUID_d-a\nobjectid_" + id},
            {"content/backup_vhost_2401011200.tgz", std::string(4000, 'v')},
            {"content/backup_zz_blocked_2401011200.tgz", "last member"}};
}

inline DumpFiles ServerDump()
{
    return {{"dump-header", "header"},
            {"dump-index", "index"},
            {"backup_info_2401011200.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<migration-dump dump-version=\"12.0\" dump-format=\"panel\" content-included=\"true\">\n"
             "  <dump-info>\n    <description>Server</description>\n  </dump-info>\n"
             "  <admin guid=\"00000000-0000-0000-0000-000000000001\" name=\"root-admin\">\n"
             "    <cid path=\"\" type=\"settings\">\n"
             "      <content-file>backup_settings_2401011200.tgz</content-file>\n"
             "    </cid>\n"
             "  </admin>\n"
             "</migration-dump>\n"},
            {".discovered/backup_info_2401011200/props",
             "GUID_00000000-0000-0000-0000-000000000001\nobjectid_admin"},
            {"backup_settings_2401011200.tgz", "settings"}};
}

// The files of a domain dump of object id `id` (GUID "guid-" + id) as a
// repository holds them.
inline DumpFiles DomainFiles(const std::string& id, const std::string& stamp, const std::string& content)
{
    return {{"backup_info_" + stamp + ".xml", DomainDescriptor(id, "", stamp, "guid-" + id)},
            {".discovered/backup_info_" + stamp + "/props", "GUID_guid-" + id + "\nobjectid_" + id},
            {"content/backup_vhost_" + stamp + ".tgz", content}};
}

// files moved below dir.
inline DumpFiles Under(const std::string& dir, const DumpFiles& files)
{
    DumpFiles moved;
    for (const auto& file : files)
        moved.push_back({dir + "/" + file.first, file.second});
    return moved;
}

// Appends the signature block of the sandbox's key over the volumes.
inline void SignVolumes(const std::vector<std::string>& volumes)
{
    orlax::Digest digest;
    for (const std::string& volume : volumes) {
        const std::string bytes = readFile(volume);
        digest.update(bytes.data(), bytes.size());
    }
    const std::pair<std::string, std::string> keys = orlax::GetBackupSignKeys();
    const std::string block = orlax::composeSignatureText(digest, keys.first, keys.second);
    std::ofstream(volumes.back(), std::ios::binary | std::ios::app) << block;
}

// Packs files with tar into archive (volumes of volumeSize bytes when above
// 0), signed when asked.  Returns archive.
inline std::string PackDump(const ScratchDir& work, const std::string& archive, const DumpFiles& files,
                            bool sign, size_t volumeSize = 0)
{
    static int serial = 0;
    const std::string dir = work / ("dump" + std::to_string(++serial));
    std::vector<std::string> members;
    for (const auto& file : files) {
        writeAt(dir, file.first, file.second);
        members.push_back(file.first);
    }
    for (int i = 1; boost::filesystem::exists(archive + std::to_string(i)); ++i)
        boost::filesystem::remove(archive + std::to_string(i));
    makeTar(archive, dir, members);
    std::vector<std::string> volumes{archive};
    if (volumeSize > 0) {
        const int count = splitVolumes(archive, volumeSize);
        for (int i = 1; i < count; ++i)
            volumes.push_back(archive + std::to_string(i));
    }
    if (sign)
        SignVolumes(volumes);
    return archive;
}

// What the old-dump tool's stand-in reads about a domain "example".
const char kOldDomainInfo[] = "object_type: domain\nobject_id: example\nobject_guid: G\ntimestamp: 1300000000\n";

inline std::string ConvertedDescriptor()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<migration-dump dump-version=\"12.0.18\" dump-format=\"panel\" content-included=\"true\">\n"
           "  <dump-info>\n    <description>Converted</description>\n  </dump-info>\n"
           "  <domain guid=\"G\" name=\"example\">\n"
           "    <cid path=\"content\" type=\"vhost\">\n"
           "      <content-file>converted_vhost_1300000000.tgz</content-file>\n"
           "    </cid>\n"
           "  </domain>\n"
           "</migration-dump>\n";
}

// An old dump for the stand-in of the old-dump tool.
inline std::string PackOldDump(const ScratchDir& work, const std::string& archive, const std::string& info,
                               bool sign, const std::string& descriptor = ConvertedDescriptor())
{
    return PackDump(work, archive,
                    {{"legacy-info", info},
                     {"legacy-dump.xml", descriptor},
                     {"files/content/converted_vhost_1300000000.tgz", "old content"}},
                    sign);
}

// An archive that tries to write outside its destination.
struct HostileArchive {
    const char* what;
    std::function<void(const std::string&)> make;
};

// Builds archive with Python's tarfile from a list of members: (name, kind,
// target or content); kind "f" file, "l" symbolic link, "h" hard link.
inline void PythonTar(const std::string& archive,
                      const std::vector<std::tuple<std::string, char, std::string>>& members)
{
    std::string script = "import io, tarfile, sys\nt = tarfile.open(sys.argv[1], 'w')\n";
    for (const auto& m : members) {
        const std::string name = std::get<0>(m), value = std::get<2>(m);
        script += "i = tarfile.TarInfo(" + std::string("'") + name + "')\n";
        if (std::get<1>(m) == 'f') {
            script += "d = b'" + value + "'\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n";
        } else {
            script += std::string("i.type = ") + (std::get<1>(m) == 'l' ? "tarfile.SYMTYPE" : "tarfile.LNKTYPE") +
                      "\ni.linkname = '" + value + "'\nt.addfile(i)\n";
        }
    }
    script += "t.close()\n";
    ScratchDir dir;
    const std::string file = dir.write("make.py", script);
    ASSERT_EQ(0, std::system(("/usr/bin/python3 '" + file + "' '" + archive + "'").c_str())) << script;
}

inline std::vector<HostileArchive> HostileArchives()
{
    const std::string descriptor = "backup_info_2401011200.xml";
    const std::string props = ".discovered/backup_info_2401011200/props";
    const std::string xml = "<migration-dump dump-version=\"12.0\"><domain guid=\"g\" name=\"a.test\"/></migration-dump>";
    return {
        {"absolute member",
         [=](const std::string& a) { PythonTar(a, {{descriptor, 'f', xml}, {props, 'f', "objectid_a.test"}, {"/evil", 'f', "x"}}); }},
        {"dot-dot member",
         [=](const std::string& a) {
             PythonTar(a, {{descriptor, 'f', xml}, {props, 'f', "objectid_a.test"}, {"../../../../evil", 'f', "x"}});
         }},
        {"link out and a file through it",
         [=](const std::string& a) {
             PythonTar(a, {{descriptor, 'f', xml},
                           {props, 'f', "objectid_a.test"},
                           {"content", 'l', "/"},
                           {"content/evil", 'f', "x"}});
         }},
        {"hard link to an outside file",
         [=](const std::string& a) {
             PythonTar(a, {{descriptor, 'f', xml}, {props, 'f', "objectid_a.test"}, {"passwd_2401011200", 'h', "/etc/passwd"}});
         }},
    };
}

// Every path below root with "dir" or its size and digest.
typedef std::map<std::string, std::string> TreeListing;

inline TreeListing ListTree(const std::string& root)
{
    TreeListing listing;
    if (!boost::filesystem::exists(root))
        return listing;
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (boost::filesystem::is_symlink(it->symlink_status())) {
            listing[rel] = "link " + boost::filesystem::read_symlink(it->path()).string();
        } else if (boost::filesystem::is_directory(it->status())) {
            listing[rel] = "dir";
        } else {
            const std::string bytes = readFile(it->path().string());
            orlax::Digest digest;
            digest.update(bytes.data(), bytes.size());
            listing[rel] = std::to_string(bytes.size()) + " " +
                           orlax::encodeBase64(digest.getValue(), static_cast<int>(digest.size()));
        }
    }
    return listing;
}

// The entries in which two listings differ, one a line: "-" only in (or as
// in) the first, "+" only in (or as in) the second; "" when they are equal.
inline std::string TreeDifference(const TreeListing& before, const TreeListing& after)
{
    std::string text;
    for (const auto& entry : before) {
        const auto it = after.find(entry.first);
        if (it == after.end() || it->second != entry.second)
            text += "-" + entry.first + " " + entry.second + "\n";
    }
    for (const auto& entry : after) {
        const auto it = before.find(entry.first);
        if (it == before.end() || it->second != entry.second)
            text += "+" + entry.first + " " + entry.second + "\n";
    }
    return text;
}

// Imports archive with the binary (forced): it must be refused as a dump of
// the wrong format, the run staying below boundKiB resident, and leave the
// dumps directory as it was.  The run's output goes to outFile.
inline void ExpectImportRefusedAsWrongFormat(const std::string& archive, const std::string& dumps,
                                             const std::string& outFile, long boundKiB)
{
    const TreeListing before = ListTree(dumps);
    const MeasuredRun r =
        RunMeasured({"--import-file-as-dump", "--dump-file-specification=" + archive, "--force"}, outFile);
    EXPECT_EQ(152, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Dump has wrong format.")) << r.out;
    EXPECT_LT(r.peakKiB, boundKiB);
    EXPECT_EQ("", TreeDifference(before, ListTree(dumps)));
}

// Every path of a server tree but for what changes on every run: what the
// stand-ins record of their calls, the import lock files (kept for the next
// import into the same place) and the log of a run's session.
inline TreeListing ListServerTree(const std::string& root)
{
    TreeListing state = ListTree(root);
    for (auto it = state.begin(); it != state.end();) {
        const std::string& path = it->first;
        const bool perRun = path.compare(0, 21, "usr/local/orx/standin") == 0 ||
                            path.compare(0, 15, "var/lock/files/") == 0 || path == "session/migration.log";
        it = perRun ? state.erase(it) : std::next(it);
    }
    return state;
}

} // namespace xrbtest
