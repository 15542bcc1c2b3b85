// The listing and information commands' own rules, in process: which paths
// read as descriptors, when the dump list asks the repository, and the
// errors of the storage credentials.
#include "frontend/commands_listing.h"

#include "commons/params.h"
#include "frontend/exit_codes.h"
#include "tests/support/captured_streams.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace orlax;

namespace {

// A repository that records the listings asked of it.
class RecordingRepository : public tRepository {
public:
    explicit RecordingRepository(const std::string& dir) : tRepository(dir, "", "", false) {}
    std::list<BackupInfo> ListBackups(const std::string& type, const std::string& guid, const std::string& name,
                                      bool lightweight) override
    {
        // Joins the arguments in a fixed order, so a swapped or changed one shows in the
        // comparison. A listing for the name x reads domain|g|x|full.
        calls.push_back(type + "|" + guid + "|" + name + "|" + (lightweight ? "light" : "full"));
        return std::list<BackupInfo>();
    }
    std::vector<std::string> calls;
};

} // namespace

TEST(ListingCommandRules, XmlFileNames)
{
    // The ending must be the last one, in lower case, and with something before it: .xml alone is
    // no descriptor name.
    const struct {
        const char* path;
        bool xml;
    } cases[] = {
        {"a.xml", true}, {"d/x_info_2401011200.xml", true}, {".xml", false}, {"x.xml.tar", false},
        {"x.XML", false}, {"x_2401011200.tar", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.xml, IsXmlFileName(c.path)) << c.path;
}

TEST(ListingCommandRules, DumpListAsksTheRepositoryUnlessAnIdComesWithoutAName)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir dir;
    RecordingRepository repository(dir.path());
    const struct {
        int id;
        const char* name;
        bool asked;
    } cases[] = {{-1, "", true}, {0, "", true}, {1, "", false}, {3, "", false}, {3, "x", true}};
    for (const auto& c : cases) {
        repository.calls.clear();
        // Made anew for each case, so the output compared below is that of one call.
        xrbtest::CapturedStreams streams;
        GetDumpList(repository, "domain", "g", c.id, c.name);
        EXPECT_EQ(c.asked ? std::vector<std::string>{std::string("domain|g|") + c.name + "|full"}
                          : std::vector<std::string>(),
                  repository.calls)
            << c.id << " " << c.name;
        // The printed document is the same whether the repository was asked and had nothing or was
        // not asked at all.
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dump-list/>\n", streams.out());
    }
}

TEST(ListingCommandRules, StorageCredentialsErrors)
{
    TestParamStrategy params;
    params.setParam("DUMP_D", "");
    // While this object lives, settings are read from params, and a later setParam is seen by the
    // next call. The second half of the test depends on that.
    ScopedParamSource scoped(params);
    try {
        DumpsStorageCredentials("local");
        FAIL() << "an empty dumps directory is no answer";
    } catch (const RepositoryException& e) {
        EXPECT_EQ("Repository error: unable to get local storage path", std::string(e.what()));
        // Repository codes 1 to 4 have exit codes of their own, so an exit code of 1 means that
        // this error carries none of them.
        EXPECT_EQ(1, ExitCodeOfRepositoryError(e.code));
    }
    params.setParam("DUMP_D", "/srv/dumps");
    xrbtest::CapturedStreams streams;
    DumpsStorageCredentials("local");
    // Unlike the dump list, this document is printed without an XML declaration.
    EXPECT_EQ("<dumps-storage-credentials>\n <root-dir>/srv/dumps</root-dir>\n</dumps-storage-credentials>\n",
              streams.out());
}
