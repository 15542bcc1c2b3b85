// A streamed pack into a repository: tar's output digested and cut into the
// destination's volumes, the signature block written behind the last archive
// byte and checked with the openssl command line; a failed pack leaves no
// volume behind.  On a local directory and on an FTP server.
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/repository/repository.h"
#include "tests/repository-transport/operations/export_test_support.h"
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/standins.h"

using namespace orlax;
namespace fs = boost::filesystem;
using xrbtest::StorageKind;

namespace {

class StreamedPackTest : public xrbtest::RepositoryStorageTest {
protected:
    void SetUp() override
    {
        RepositoryStorageTest::SetUp();
        for (int i = 0; i < 3; ++i)
            files.push_back(source.write("dir/file" + std::to_string(i), std::string(1500 + 700 * i, 'a' + i)));
        staging.reset(CreateLocalRepository(source.path()));
        settings.names = {"dir/file0", "dir/file1", "dir/file2"};
        settings.compression = 0;
    }
    void TearDown() override
    {
        staging.reset();
        RepositoryStorageTest::TearDown();
    }

    std::string Joined(const std::vector<std::string>& names) const
    {
        std::string joined;
        for (const std::string& name : names)
            joined += storage->read(name);
        return joined;
    }
    // No file of the archive's name, numbered or not, on the destination.
    void ExpectNoVolume(const std::string& archive) const
    {
        // Neither under the archive's name nor under the one it is written
        // under until complete.
        for (fs::directory_iterator it(root()), end; it != end; ++it) {
            EXPECT_NE(0u, it->path().filename().string().rfind(archive, 0)) << it->path();
            EXPECT_NE(0u, it->path().filename().string().rfind("." + archive, 0)) << it->path();
        }
    }

    xrbtest::ScratchDir source;
    std::vector<std::string> files;
    std::unique_ptr<tRepository> staging;
    PackSettings settings;
};

} // namespace

TEST_P(StreamedPackTest, VolumesOfTheSplitSizeEndWithABlockThatOpensslVerifies)
{
    for (xrbrepo_int64_t split : {xrbrepo_int64_t(4096), xrbrepo_int64_t(0), xrbrepo_int64_t(-1)}) {
        SCOPED_TRACE("split " + std::to_string(split));
        settings.splitSize = split;
        std::vector<std::string> names = {"left over"};
        std::vector<long> sizes = {7};
        const std::string archive = "packed" + std::to_string(split + 1) + ".tar";
        repo->Pack(*staging, "", "/" + archive, settings, &names, &sizes, true, UserInfo());

        const xrbtest::SignedArchive result = xrbtest::SplitSigned(Joined(names));
        ASSERT_FALSE(result.block.empty());
        EXPECT_EQ(0u, result.block.find(xrbtest::SignatureStart()));
        EXPECT_EQ("</Signature>", result.block.substr(result.block.size() - 12));
        EXPECT_TRUE(xrbtest::VerifiedByOpenssl(sandbox, result));
        EXPECT_EQ((std::vector<std::string>{"dir/file0", "dir/file1", "dir/file2"}),
                  xrbtest::TarMembers(result.archive));

        // Every volume but the last holds split bytes; the counted sizes
        // leave the block out.
        const size_t count = split > 0 ? (result.archive.size() + split - 1) / split : 1;
        ASSERT_EQ(count, names.size());
        ASSERT_EQ(count, sizes.size());
        long total = 0;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(i == 0 ? "/" + archive : "/" + archive + std::to_string(i), names[i]);
            if (i + 1 < count) {
                EXPECT_EQ(split, sizes[i]);
            }
            total += sizes[i];
        }
        EXPECT_EQ(static_cast<long>(result.archive.size()), total);
        EXPECT_EQ(sizes.back() + static_cast<long>(result.block.size()),
                  static_cast<long>(storage->read(names.back()).size()));
        if (GetParam() == StorageKind::Local) {
            EXPECT_EQ(0, xrbtest::Shell("'" + sandbox.productRoot() + "/admin/sbin/dumpseal' --verify-dump '" +
                                        root() + names.back() + "'"));
        }
    }
}

TEST_P(StreamedPackTest, FailedWriteRemovesTheVolumesAlreadyWritten)
{
    settings.splitSize = 2048;
    repo->counting.shortWriteAfter(1000); // each volume takes 1000 bytes, then nothing
    xrbtest::CapturedLog log;
    std::vector<std::string> names = {"kept"};
    const std::string message = xrbtest::messageOf(
        [&] { repo->Pack(*staging, "", "/a.tar", settings, &names, nullptr, true, UserInfo()); });
    EXPECT_EQ(0u, message.find("Repository error: Unable to save data to an archive.")) << message;
    EXPECT_EQ(std::vector<std::string>{"kept"}, names);
    ExpectNoVolume("a.tar");
    EXPECT_TRUE(log.has("Remove volume /.a.tar.part")) << log.all();
    EXPECT_TRUE(log.has(" of the failed archive")) << log.all();
}

TEST_P(StreamedPackTest, SigningFailureWritesNoBlockAndLeavesNoVolume)
{
    xrbtest::Standins(sandbox).fail("dumpseal", "3");
    settings.splitSize = 2048;
    EXPECT_EQ("Unable to get backup sign keys", xrbtest::messageOf([&] {
                  repo->Pack(*staging, "", "/a.tar", settings, nullptr, nullptr, true, UserInfo());
              }));
    ExpectNoVolume("a.tar");
}

// The archive's own failure is the one reported, whether or not the signing
// keys could be had.
TEST_P(StreamedPackTest, TarFailureLeavesNoVolume)
{
    settings.names.push_back("dir/missing");
    settings.splitSize = 2048;
    for (const bool signingFails : {false, true}) {
        SCOPED_TRACE(signingFails ? "the signing tool fails too" : "the signing tool works");
        if (signingFails)
            xrbtest::Standins(sandbox).fail("dumpseal", "3");
        const std::string message = xrbtest::messageOf(
            [&] { repo->Pack(*staging, "", "/a.tar", settings, nullptr, nullptr, true, UserInfo()); });
        EXPECT_EQ(0u, message.find("Repository error: Unable to pack ")) << message;
        ExpectNoVolume("a.tar");
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, StreamedPackTest, xrbtest::allStorages(), xrbtest::storageName);
