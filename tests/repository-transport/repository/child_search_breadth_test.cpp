// The child-dump search enters a bounded number of directories: a storage
// with more below a dump, or a server that lists ever more, ends the search
// with a transport failure that names the bound, instead of a search that
// visits the server's whole (endless) tree.
#include "repository-transport/repository/repository.h"
#include "repository-transport/transport/transport.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/ftp_server.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace orlax;

namespace {

const char kDescriptor[] = "backup_info_2401011200.xml";

// Expects the search's failure, naming the limit.
void expectBoundReached(const std::function<void()>& search, size_t limit, const std::string& what)
{
    try {
        search();
        ADD_FAILURE() << what << ": the search ended without failure";
    } catch (const TransportException& e) {
        EXPECT_EQ(OtherError, e.kind) << what;
        EXPECT_NE(std::string::npos, std::string(e.what()).find("more than " + std::to_string(limit) + " directories"))
            << what << ": " << e.what();
    }
}

} // namespace

// A tree of exactly as many directories as the limit is searched whole, on
// every search; one directory more fails, and the next search counts anew.
TEST(ChildSearchBreadth, LimitCountsTheDirectoriesOfOneSearch)
{
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir root;
    // Entered: the dump's directory, "domains", "domains/a", "domains/b".
    xrbtest::writeAt(root.path(), kDescriptor, "<migration-dump/>");
    xrbtest::writeAt(root.path(), "domains/a/backup_info_2401011200.xml", "<migration-dump/>");
    xrbtest::writeAt(root.path(), "domains/b/backup_info_2401011200.xml", "<migration-dump/>");
    std::unique_ptr<tRepository> repo(CreateLocalRepository(root.path()));
    const std::vector<std::string> children{"domains/a/backup_info_2401011200.xml",
                                            "domains/b/backup_info_2401011200.xml"};
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    repo->childSearchDirLimit = 4;
    EXPECT_EQ(children, sorted(repo->GetAllChildBackups(kDescriptor)));
    EXPECT_EQ(children, sorted(repo->GetAllChildBackups(kDescriptor)));

    repo->childSearchDirLimit = 3;
    expectBoundReached([&] { repo->GetAllChildBackups(kDescriptor); }, 3, "one directory too many");

    repo->childSearchDirLimit = 4;
    EXPECT_EQ(children, sorted(repo->GetAllChildBackups(kDescriptor)));
}

// Every directory of the server lists ten more: the search stops after the
// limit's number of listings, where depth alone would allow 10^8.
TEST(ChildSearchBreadth, EndlessBreadthOfAServerEndsAtTheLimit)
{
    xrbtest::Sandbox sandbox;
    tRepositoryFtp::ClearListingCache();
    xrbtest::FtpServerOptions options;
    options.hostileList = "endless-breadth";
    xrbtest::FtpServer server(options);
    boost::filesystem::create_directories(server.root() + "/repo");
    std::unique_ptr<tRepository> repo(
        new tRepository(server.url("repo"), server.options().user, server.options().password, true));

    repo->childSearchDirLimit = 50;
    expectBoundReached([&] { repo->GetAllChildBackups(kDescriptor); }, 50, "endless breadth");
    const std::vector<std::string> commands = server.commands();
    const size_t listings = std::count_if(commands.begin(), commands.end(),
                                          [](const std::string& c) { return c.compare(0, 4, "LIST") == 0; });
    EXPECT_LE(listings, 50u);
    EXPECT_GE(listings, 10u);
}
