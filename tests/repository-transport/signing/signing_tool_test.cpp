#include "repository-transport/signing/signing_tool.h"

#include "repository-transport/signing/digest.h"
#include "repository-transport/signing/signature_block.h"

#include "commons/exceptions.h"
#include "commons/product_paths.h"
#include "tests/support/exception_text.h"
#include "tests/support/file_owners.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
using xrbtest::readFile;

namespace {

typedef std::vector<std::string> Args;

const char kTool[] = "admin/sbin/dumpseal";
const char kClientDump[] = "clients/john/client_john_info_2401011200.xml";

class SigningToolTest : public ::testing::Test {
protected:
    ~SigningToolTest() override { destroySession(); }

    std::string fixtureDump(const std::string& rel) const
    {
        return std::string(XRB_SOURCE_DIR) + "/tests/fixtures/dumps/" + rel;
    }
    // A descriptor of the fixtures signed with the sandbox's key.
    std::string signedDump()
    {
        const std::string out = sandbox.path("signed_info_2401011200.xml");
        const std::string command = sandbox.productRoot() + "/admin/sbin/dumpseal --sign-envelope '" +
                                    fixtureDump(kClientDump) + "' '" + out + "'";
        if (system(command.c_str()) != 0)
            throw std::runtime_error(command);
        unlink((sandbox.productRoot() + "/standin/dumpseal.args").c_str());
        return out;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::Standins standins{sandbox};
};

// ---- Key pair -----------------------------------------------------------------

struct KeyCase {
    const char* title;
    const char* output;
    int status;
    const char* privateKey; // null: an error is expected
    const char* publicKey;  // or the error message
};

TEST_F(SigningToolTest, KeyOutputSplitsAtTheFirstEmptyLine)
{
    const KeyCase cases[] = {
        {"plain", "PRIV\nATE\n\nPUB\nLIC", 0, "PRIV\nATE", "PUB\nLIC"},
        {"trailing line feed stays with the public key", "PRIV\n\nPUB\n", 0, "PRIV", "PUB\n"},
        {"carriage returns removed first", "PRIV\r\nATE\r\n\r\nPUB\r\n", 0, "PRIV\nATE", "PUB\n"},
        {"three texts: the rest is the public key", "A\n\nB\n\nC\n", 0, "A", "B\n\nC\n"},
        {"empty private key", "\n\nPUB", 0, "", "PUB"},
        {"no empty line", "PRIV\nPUB\n", 0, nullptr, "Unable to extract backup sign keys"},
        {"a lone carriage return is no empty line", "PRIV\n\r \nPUB", 0, nullptr,
         "Unable to extract backup sign keys"},
        {"keys printed but status 1", "PRIV\n\nPUB\n", 1, nullptr, "Unable to get backup sign keys"},
        {"status 2, nothing printed", "", 2, nullptr, "Unable to get backup sign keys"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.title);
        standins.replace(kTool, c.output, c.status);
        if (c.privateKey) {
            std::pair<std::string, std::string> keys = GetBackupSignKeys();
            EXPECT_EQ(c.privateKey, keys.first);
            EXPECT_EQ(c.publicKey, keys.second);
            continue;
        }
        try {
            GetBackupSignKeys();
            ADD_FAILURE() << "no error";
        } catch (const ExTraceableBase<ExDefault>& e) {
            EXPECT_EQ("Error", e.getName());
            EXPECT_EQ(c.publicKey, std::string(e.what()));
        }
    }
}

TEST_F(SigningToolTest, KeyRetrievalFailsWhenTheToolCannotRunOrDies)
{
    const std::string how[] = {"KILL", "SEGV", "3"};
    for (const std::string& failure : how) {
        SCOPED_TRACE(failure);
        standins.fail("dumpseal", failure);
        EXPECT_EQ("Unable to get backup sign keys", xrbtest::messageOf([] { GetBackupSignKeys(); }));
    }
    standins.remove(kTool);
    EXPECT_EQ("Unable to get backup sign keys", xrbtest::messageOf([] { GetBackupSignKeys(); }));
}

TEST_F(SigningToolTest, KeysComeFromTheToolAndNeverReachTheLogOrItsEnvironment)
{
    setenv("DUMP_STORAGE_PASSWD", "storage-secret", 1);
    xrbtest::CapturedLog log;
    std::pair<std::string, std::string> keys = GetBackupSignKeys();
    unsetenv("DUMP_STORAGE_PASSWD");

    EXPECT_EQ(0u, keys.first.find("-----BEGIN RSA PRIVATE KEY-----\n")) << keys.first;
    EXPECT_EQ(0u, keys.second.find("-----BEGIN PUBLIC KEY-----\n")) << keys.second;
    EXPECT_EQ(std::vector<Args>{Args{"--get-certificate"}}, standins.calls("dumpseal"));

    // The command line and the status are logged; nothing of what it printed.
    EXPECT_TRUE(log.has("Executing utility: " + sandbox.productRoot() + "/admin/sbin/dumpseal --get-certificate"))
        << log.all();
    EXPECT_TRUE(log.has("The utility executed with the return code: 0")) << log.all();
    const std::string logged = log.all();
    EXPECT_EQ(std::string::npos, logged.find("KEY-----"));
    const std::string keyLine = keys.first.substr(keys.first.find('\n') + 1, 40);
    EXPECT_EQ(std::string::npos, logged.find(keyLine)) << keyLine;
    EXPECT_EQ(std::string::npos, logged.find("storage-secret"));

    const std::vector<Args> environments = standins.environments("dumpseal");
    ASSERT_EQ(1u, environments.size());
    EXPECT_EQ(environments[0].end(),
              std::find(environments[0].begin(), environments[0].end(), "DUMP_STORAGE_PASSWD"));
    EXPECT_NE(environments[0].end(), std::find(environments[0].begin(), environments[0].end(), "LANG"));
}

TEST_F(SigningToolTest, TheSessionDirectoryIsTheLastArgumentWhileASessionExists)
{
    const std::string session = sandbox.path("session");
    createSession(session);
    GetBackupSignKeys();
    VerifyDump("/nonexistent/x_2401011200.tar");
    VerifySignedFile("/nonexistent/x_info_2401011200.xml", "");
    destroySession();
    VerifyDump("/nonexistent/x_2401011200.tar");

    const std::string sessionArg = "--session-path=" + session;
    EXPECT_EQ((std::vector<Args>{{"--get-certificate", sessionArg},
                                 {"--verify-dump", "/nonexistent/x_2401011200.tar", sessionArg},
                                 {"verify", "/nonexistent/x_info_2401011200.xml", sessionArg},
                                 {"--verify-dump", "/nonexistent/x_2401011200.tar"}}),
              standins.calls("dumpseal"));
}

// ---- Checks and their output file -----------------------------------------------

TEST_F(SigningToolTest, AnAcceptedDescriptorIsWrittenAsANewPrivateFileOfRoot)
{
    const std::string out = sandbox.path("out/unsigned.xml");
    sandbox.write("out/unsigned.xml", "old content that is longer than anything the tool prints ...", 0644);
    chown(out.c_str(), 65534, 65534);

    EXPECT_TRUE(VerifySignedFile(signedDump(), out));
    const std::string text = readFile(out);
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<migration-dump")) << text;
    const struct stat st = xrbtest::lstatOf(out);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Nothing else is left beside it.
    EXPECT_EQ(1, std::distance(boost::filesystem::directory_iterator(sandbox.path("out")),
                               boost::filesystem::directory_iterator()));
}

TEST_F(SigningToolTest, TheOutputFileNeverWritesThroughALinkPlantedAtItsName)
{
    const std::string victim = sandbox.write("victim", "keep me\n", 0644);
    const std::string out = sandbox.path("unsigned.xml");
    ASSERT_EQ(0, symlink(victim.c_str(), out.c_str()));

    EXPECT_TRUE(VerifySignedFile(signedDump(), out));
    EXPECT_EQ("keep me\n", readFile(victim));
    EXPECT_EQ(0644u, xrbtest::lstatOf(victim).st_mode & 07777);
    EXPECT_TRUE(S_ISREG(xrbtest::lstatOf(out).st_mode));
    EXPECT_NE(std::string::npos, readFile(out).find("<migration-dump"));
}

TEST_F(SigningToolTest, WhatTheToolPrintsWhileRejectingIsNeverHandedOn)
{
    // A tool that prints a descriptor but rejects the file.
    standins.replace(kTool, "<?xml version=\"1.0\"?>\n<migration-dump forged=\"yes\"/>\n", 1);
    const std::string out = sandbox.write("unsigned.xml", "", 0644);

    EXPECT_FALSE(VerifySignedFile(fixtureDump(kClientDump), out));
    EXPECT_EQ("", readFile(out));
    const struct stat st = xrbtest::lstatOf(out);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(SigningToolTest, ChecksAreFalseWhenTheToolRejectsFailsOrIsMissing)
{
    const std::string good = signedDump();
    const std::string out = sandbox.path("unsigned.xml");
    // The real stand-in: an unsigned descriptor and an unsigned archive.
    EXPECT_FALSE(VerifySignedFile(fixtureDump(kClientDump), out));
    EXPECT_FALSE(VerifyDump(sandbox.write("x_2401011200.tar", std::string(10240, '\0'))));

    for (const std::string failure : {"KILL", "5"}) {
        SCOPED_TRACE(failure);
        standins.fail("dumpseal", failure);
        EXPECT_EQ(failure == "KILL" ? -1 : 5, RunBackupSign("verify", good, out));
        EXPECT_FALSE(VerifySignedFile(good, out));
        EXPECT_EQ("", readFile(out));
    }
    standins.remove(kTool);
    EXPECT_FALSE(VerifySignedFile(good, out));
    EXPECT_FALSE(VerifyDump(good));
    // An output file in a directory that does not exist is not reported.
    standins.replace(kTool, "text", 0);
    EXPECT_TRUE(VerifySignedFile(good, sandbox.path("missing/dir/out.xml")));
    EXPECT_FALSE(boost::filesystem::exists(sandbox.path("missing")));
}

// ---- Packed dumps ----------------------------------------------------------------

// A packed dump cut into volumes, signed as the export signs it: the block of
// the keys the tool hands out after the last archive byte.
class SignedPackedDumpTest : public SigningToolTest {
protected:
    // Writes the volumes (`sizes` bytes each) under dir and signs them with
    // `keys`; returns the volume paths, first volume first.
    std::vector<std::string> signedVolumes(const std::vector<size_t>& sizes,
                                           const std::pair<std::string, std::string>& keys)
    {
        std::vector<std::string> volumes;
        Digest digest;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string bytes(sizes[i], '\0');
            for (size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = static_cast<char>((b * 131 + i * 7) % 251);
            digest.update(bytes.data(), bytes.size());
            if (i + 1 == sizes.size())
                bytes += composeSignatureText(digest, keys.first, keys.second);
            const std::string suffix = i == 0 ? std::string() : std::to_string(i);
            volumes.push_back(sandbox.write("dir/client_john_2401011200.tar" + suffix, bytes));
        }
        return volumes;
    }
    // Flips one byte of a file in place.
    static void flipByte(const std::string& path, size_t offset)
    {
        std::string bytes = readFile(path);
        bytes.at(offset) ^= 0x01;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(SignedPackedDumpTest, TheToolAcceptsTheBlockOfItsOwnKeysOverEveryVolume)
{
    const std::vector<std::string> volumes = signedVolumes({20480, 20480, 777}, GetBackupSignKeys());
    EXPECT_TRUE(VerifyDump(volumes[2]));
    // A flipped byte anywhere, in an earlier volume or in the last one.
    for (const std::pair<size_t, size_t>& at : {std::make_pair<size_t, size_t>(0, 0), {1, 20479}, {2, 100}}) {
        SCOPED_TRACE(volumes[at.first]);
        flipByte(volumes[at.first], at.second);
        EXPECT_FALSE(VerifyDump(volumes[2]));
        flipByte(volumes[at.first], at.second);
    }
    EXPECT_TRUE(VerifyDump(volumes[2]));
    // A byte after the block, or a volume missing.
    const std::string last = readFile(volumes[2]);
    sandbox.write("dir/client_john_2401011200.tar2", last + "\n");
    EXPECT_FALSE(VerifyDump(volumes[2]));
    sandbox.write("dir/client_john_2401011200.tar2", last);
    boost::filesystem::remove(volumes[1]);
    EXPECT_FALSE(VerifyDump(volumes[2]));
}

TEST_F(SignedPackedDumpTest, AnotherKeyOrATamperedSignatureIsRefused)
{
    // One volume, signed with a key the tool never handed out.
    const std::string otherKey = sandbox.path("other.pem");
    const std::string otherPub = sandbox.path("other.pub");
    ASSERT_EQ(0, system(("openssl genrsa -out '" + otherKey + "' 1024 2>/dev/null && openssl rsa -in '" + otherKey +
                         "' -pubout -out '" + otherPub + "' 2>/dev/null")
                            .c_str()));
    std::vector<std::string> volumes = signedVolumes({4096}, {readFile(otherKey), readFile(otherPub)});
    EXPECT_FALSE(VerifyDump(volumes[0]));

    volumes = signedVolumes({4096}, GetBackupSignKeys());
    EXPECT_TRUE(VerifyDump(volumes[0]));
    const std::string text = readFile(volumes[0]);
    flipByte(volumes[0], text.find("<SignatureValue>") + 20);
    EXPECT_FALSE(VerifyDump(volumes[0]));
}

} // namespace
