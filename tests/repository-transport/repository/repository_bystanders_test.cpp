// Commands that write or delete change only the dump they name.  The
// storage holds, unpacked and packed, the dumps of two domains that share
// the prefix and the stamps (a full dump with an increment each), another
// dump of the same domain and an older one, beside files whose names only
// look like a volume's; after each command every other file is byte for byte
// what it was.
#include "repository-transport/archive/dump_naming.h"
#include "tests/repository-transport/repository/dump_fixtures.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/recording_log.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <functional>
#include <set>

using namespace orlax;
namespace fs = boost::filesystem;

namespace {

const char* const kOlder = "2312010000";
const char* const kFull = "2401010000";
const char* const kIncrement = "2401010000_2401020000";
const char* const kOther = "2401050000";
const std::vector<std::string> kLabels = {kOlder, kFull, kIncrement, kOther};
const std::vector<std::string> kDomains = {"d1.com", "d2.com"};

std::string Guid(const std::string& domain) { return domain == "d1.com" ? "d1d1d1d1-0000" : "d2d2d2d2-0000"; }
std::string DomainDir(const std::string& domain) { return "domains/" + domain + "/"; }
std::string Descriptor(const std::string& domain, const std::string& label)
{
    return DomainDir(domain) + "backup_" + domain + "_info_" + label + ".xml";
}
std::string Packed(const std::string& domain, const std::string& label)
{
    return "backup_" + domain + "_" + label + ".tar";
}

std::string ServerDescriptor(const std::string& label) { return "backup_info_" + label + ".xml"; }

// The step fails as the deletion of a missing dump does.
void ExpectNotFound(const std::function<void()>& step)
{
    try {
        step();
        ADD_FAILURE() << "no error";
    } catch (const RepositoryException& e) {
        EXPECT_EQ(1, e.code) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

// The dump a file of the storage belongs to: "<domain> packed|unpacked
// <label>", or "" for a file of no dump.
std::string DumpOf(const std::string& rel)
{
    std::string stamp1, stamp2;
    if (rel.find('/') == std::string::npos) {
        // An archive or one of its volumes: "<name>.tar" and digits.
        const std::string archive = rel.substr(0, rel.find_last_not_of("0123456789") + 1);
        if (archive.size() < 4 || archive.compare(archive.size() - 4, 4, ".tar") != 0)
            return "";
        ParseDumpTimestamps(rel, stamp1, stamp2);
        const std::string base = GetDumpBaseName(rel);
        if (stamp1.empty() || base.compare(0, 7, "backup_") != 0)
            return "";
        return base.substr(7) + " packed " + (stamp2.empty() ? stamp1 : stamp1 + "_" + stamp2);
    }
    for (const std::string& domain : kDomains) {
        if (rel.compare(0, DomainDir(domain).size(), DomainDir(domain)) != 0)
            continue;
        // The descriptor or content file, or the metadata directory named
        // after the descriptor.
        std::string name = rel.substr(DomainDir(domain).size());
        if (name.compare(0, 12, ".discovered/") == 0)
            name = name.substr(12, name.find('/', 12) - 12);
        ParseDumpTimestamps(name, stamp1, stamp2);
        return domain + " unpacked " + (stamp2.empty() ? stamp1 : stamp1 + "_" + stamp2);
    }
    return "";
}

// The storage's files without what validation and caching record.
std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& file : xrbtest::regularFilesUnder(dir)) {
        if (file.first.find("/status_") == std::string::npos &&
            file.first.find("modification_time") == std::string::npos)
            files.insert(file);
    }
    return files;
}

void CopyTree(const std::string& from, const std::string& to)
{
    fs::create_directories(to);
    const std::string command = "cp -R '" + from + "/.' '" + to + "/'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

class BystandersTest : public xrbtest::RepositoryStorageTest {
protected:
    void SetUp() override
    {
        RepositoryStorageTest::SetUp();
        // The unpacked dumps in the dumps directory, exported from there.
        const std::string dumps = sandbox.dumpsDir();
        xrbtest::DumpFixture fixture(dumps);
        for (const std::string& domain : kDomains) {
            xrbtest::writeAt(dumps, ".discovered/" + Guid(domain) + "_" + domain, "");
            for (const std::string& label : kLabels) {
                const std::string vhost = "backup_" + domain + "_vhost_" + label + ".tgz";
                fixture.descriptor(Descriptor(domain, label), "domain", Guid(domain), domain,
                                   "<cid type=\"vhost\"><content-file>" + vhost + "</content-file></cid>")
                    .props(Descriptor(domain, label), Guid(domain), domain);
                xrbtest::writeAt(dumps, DomainDir(domain) + vhost, std::string(6000, 'w') + domain + label);
            }
        }
        CopyTree(dumps, root());
        std::unique_ptr<tRepository> source(CreateDefaultLocalRepository());
        std::unique_ptr<tRepository> destination(storage->open());
        destination->GetTransport().SetLocalWorkDir(work.path());
        for (const std::string& domain : kDomains) {
            for (const std::string& label : kLabels)
                source->ExportToRepo(Descriptor(domain, label), *destination, "", "backup_" + domain + "_" + label,
                                     "tar", 0, 8192, nullptr, nullptr, false);
        }
        ASSERT_TRUE(storage->exists(Packed("d1.com", kFull) + "1"));
        // Files beside the archives whose names only look like a volume's:
        // no reader takes them as one, so no command may remove them.
        const std::string full = Packed("d1.com", kFull);
        for (const std::string& rel : {full + ".bak", full + "x1", full + "-2", full + "7/kept", std::string("notes.txt")})
            write(rel, "not a volume");
        // Users' files that carry a dump's prefix, some with its stamps.
        for (const std::string& rel :
             {DomainDir("d1.com") + "backup_d1.com_vhost_" + kFull + ".tgz.bak", DomainDir("d1.com") + "backup_notes.txt",
              std::string("backup_user_") + kFull + ".txt", std::string("backup_info_.xml")})
            write(rel, "a user's file");
    }

    // Runs a step on a repository of its own, as a command would.
    void run(const std::function<void(tRepository&)>& step)
    {
        tRepositoryFtp::ClearListingCache();
        std::unique_ptr<tRepository> repository(storage->open());
        repository->GetTransport().SetLocalWorkDir(work.path());
        step(*repository);
    }

    xrbtest::ScratchDir work;
};

} // namespace

TEST_P(BystandersTest, EachCommandChangesOnlyTheDumpItNames)
{
    const std::string ownFull = Packed("d1.com", kFull);
    const struct Case {
        const char* name;
        std::function<void(tRepository&)> step;
        std::set<std::string> gone = {};
        // Files the command writes anew: present afterwards, whatever they hold.
        std::set<std::string> rewritten = {};
    } cases[] = {
        {"delete exported full dump",
         [&](tRepository& r) { r.DeleteBackupWithIncrements(ownFull, "", false); },
         {"d1.com packed 2401010000", "d1.com packed 2401010000_2401020000"}},
        {"delete exported increment",
         [](tRepository& r) { r.DeleteBackupWithIncrements(Packed("d2.com", kIncrement), "", false); },
         {"d2.com packed 2401010000_2401020000"}},
        {"delete unpacked full dump",
         [](tRepository& r) { r.DeleteBackupWithIncrements(Descriptor("d1.com", kFull), "", true); },
         {"d1.com unpacked 2401010000", "d1.com unpacked 2401010000_2401020000"}},
        {"rotate packed",
         [](tRepository& r) { r.RotateBackups("", Packed("d1.com", kOther), 1, false); },
         {"d1.com packed 2312010000", "d1.com packed 2401010000", "d1.com packed 2401010000_2401020000"}},
        {"rotate structured",
         [](tRepository& r) { r.RotateBackups("", Descriptor("d2.com", kOther), 1, true); },
         {"d2.com unpacked 2312010000", "d2.com unpacked 2401010000", "d2.com unpacked 2401010000_2401020000"}},
        // Unsplit over the same dump's export in volumes: one volume stays,
        // the earlier export's later volumes do not.
        {"export again in fewer volumes",
         [&](tRepository& r) {
             std::unique_ptr<tRepository> source(CreateDefaultLocalRepository());
             std::vector<std::string> names;
             source->ExportToRepo(Descriptor("d1.com", kFull), r, "", "backup_d1.com_" + std::string(kFull), "tar",
                                  0, 0, &names, nullptr, false);
             EXPECT_EQ(std::vector<std::string>{"/" + ownFull}, names);
         },
         {"d1.com packed 2401010000"},
         {ownFull}},
        {"delete a later volume", [&](tRepository& r) {
             EXPECT_THROW(r.DeleteBackupWithIncrements(ownFull + "1", "", false), RepositoryException);
         }},
        // Names that are no stored dump delete nothing: as a missing packed
        // dump, they are not found.
        {"delete a server dump that is not there",
         [](tRepository& r) { ExpectNotFound([&] { r.DeleteBackupWithIncrements(ServerDescriptor(kFull), "", true); }); }},
        {"delete by a name of another prefix",
         [](tRepository& r) {
             ExpectNotFound([&] {
                 r.DeleteBackupWithIncrements(DomainDir("d1.com") + "backup_info_" + kFull + ".xml", "", true);
             });
         }},
        {"delete by a name with an empty label", [](tRepository& r) {
             ExpectNotFound([&] { r.DeleteBackupWithIncrements(DomainDir("d1.com") + "backup_d1.com_info_.xml", "", true); });
             ExpectNotFound([&] { r.DeleteBackupWithIncrements("backup_info_.xml", "", true); });
         }},
        {"delete by a name with a cut stamp", [](tRepository& r) {
             ExpectNotFound([&] {
                 r.DeleteBackupWithIncrements(DomainDir("d1.com") + "backup_d1.com_info_24010100.xml", "", true);
             });
         }},
        {"rotate by a name that is not there", [](tRepository& r) {
             ExpectNotFound([&] { r.RotateBackups("", ServerDescriptor(kOther), 1, true); });
             ExpectNotFound([&] { r.RotateBackups("", Packed("d3.com", kOther), 1, false); });
         }},
        {"delete an exported dump that is not there", [](tRepository& r) {
             ExpectNotFound([&] { r.DeleteBackupWithIncrements(Packed("d3.com", kFull), "", false); });
         }},
    };
    const std::map<std::string, std::string> before = Snapshot(root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xrbtest::CapturedLog log;
        run(c.step);
        std::map<std::string, std::string> expected;
        for (const auto& file : before) {
            if (!c.gone.count(DumpOf(file.first)))
                expected.insert(file);
        }
        const std::map<std::string, std::string> after = Snapshot(root());
        for (const auto& file : expected)
            EXPECT_TRUE(after.count(file.first) && after.at(file.first) == file.second) << file.first;
        for (const auto& file : after)
            EXPECT_TRUE(expected.count(file.first) || c.rewritten.count(file.first)) << "left behind: " << file.first;
        for (const std::string& rel : c.rewritten)
            EXPECT_TRUE(after.count(rel)) << rel;
        if (HasFailure())
            break;
        // The next command starts from the whole storage again.
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& file : before)
            write(file.first, file.second);
    }
}

// With its full dump gone, an increment is incomplete, whoever else has a
// full dump of the same prefix and stamps.
TEST_P(BystandersTest, AnIncrementWithoutItsOwnFullDumpIsNotOk)
{
    run([](tRepository& r) { r.DeletePackedBackup(Packed("d1.com", kFull)); });
    tRepositoryFtp::ClearListingCache();
    for (const std::string& domain : kDomains) {
        const BackupInfo info = repo->GetPackedBackupInfo(Packed(domain, kIncrement), true, false);
        bool partial = false;
        for (const ValidationResult& result : info.validationResults)
            partial = partial || result.status == BackupStatus::PARTIAL;
        EXPECT_EQ(domain == "d1.com", partial) << domain;
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, BystandersTest, xrbtest::allStorages(), xrbtest::storageName);
