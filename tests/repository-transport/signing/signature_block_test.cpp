// The archive digest and the signature block, checked against the openssl
// command line.  Keys are made at test time: random ones with openssl, and a
// seeded one for the byte-exact golden block.
#include "repository-transport/signing/signature_block.h"
#include "commons/exec_cmd.h"
#include "commons/syslib/cipher.h"
#include "tests/support/exception_text.h"
#include "tests/support/recording_log.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <openssl/bn.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orlax;

namespace {

const std::string kFixtures = std::string(XRB_SOURCE_DIR) + "/tests/fixtures/signature/";

// Standard output of a command that must succeed.
std::string run(const std::vector<std::string>& argv, const std::string& input = "")
{
    ExecCmd cmd(argv.front());
    for (size_t i = 1; i < argv.size(); ++i)
        cmd.addArg(argv[i]);
    cmd.input = input;
    cmd.executeNoThrow();
    EXPECT_EQ(cmd.getExitCode(), 0) << cmd.getCommandLine() << "\n" << cmd.getStderr();
    return cmd.getStdout();
}

std::string patterned(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 509) & 0xff);
    return data;
}

std::string withoutLineFeeds(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

std::string decodeBase64(const std::string& text)
{
    size_t length = 0;
    unsigned char* bytes = base64_decode_alloc(withoutLineFeeds(text).c_str(), &length);
    EXPECT_NE(bytes, nullptr) << text;
    std::string result(reinterpret_cast<char*>(bytes), bytes ? length : 0);
    std::free(bytes);
    return result;
}

// The text between <tag> and </tag>.
std::string element(const std::string& block, const std::string& tag)
{
    const std::string open = "<" + tag + ">";
    const size_t start = block.find(open);
    const size_t end = block.find("</" + tag + ">");
    if (start == std::string::npos || end == std::string::npos)
        return "<missing " + tag + ">";
    return block.substr(start + open.size(), end - start - open.size());
}

Digest digestOf(const std::string& data, size_t chunk)
{
    Digest digest;
    for (size_t at = 0; at < data.size(); at += chunk)
        digest.update(data.data() + at, std::min(chunk, data.size() - at));
    return digest;
}

std::string hexOf(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// ---- base64 line rule ------------------------------------------------------

struct Base64Case {
    const char* label;
    std::string input;
    std::string expected;
};
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.label; }

class Base64Lines : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Lines, WrapsAfterEvery71Characters)
{
    const Base64Case& c = GetParam();
    EXPECT_EQ(encodeBase64(c.input.data(), static_cast<int>(c.input.size())), c.expected);
}

std::string linesOf(const std::string& plain)
{
    std::string wrapped;
    for (size_t at = 0; at < plain.size(); at += 71)
        wrapped += plain.substr(at, 71) + (plain.size() - at >= 71 ? "\n" : "");
    return wrapped;
}

std::string plainBase64(const std::string& bytes)
{
    char* text = base64_encode_alloc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string result(text);
    std::free(text);
    return result;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Base64Lines,
    ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OneByte", "a", "YQ=="},
                      Base64Case{"TwoBytes", "ab", "YWI="}, Base64Case{"Abc", "abc", "YWJj"},
                      // 213 bytes: 284 characters, four full lines, the last one with its line feed.
                      Base64Case{"FourFullLines", patterned(213), linesOf(plainBase64(patterned(213)))},
                      // 214 bytes: four full lines and a fifth of 4 characters without one.
                      Base64Case{"FifthShortLine", patterned(214), linesOf(plainBase64(patterned(214)))}),
    [](const ::testing::TestParamInfo<Base64Case>& info) { return info.param.label; });

TEST(Base64Lines, LineShapesOfTheEdgeLengths)
{
    const std::string full = encodeBase64(patterned(213).data(), 213);
    EXPECT_EQ(full.size(), 284u + 4u);
    EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 4);
    EXPECT_EQ(full.back(), '\n');
    EXPECT_EQ(full.find('\n'), 71u);

    const std::string more = encodeBase64(patterned(214).data(), 214);
    EXPECT_EQ(more.size(), 288u + 4u);
    EXPECT_EQ(more.substr(more.size() - 5, 1), "\n");
    EXPECT_NE(more.back(), '\n');
    EXPECT_EQ(decodeBase64(more), patterned(214));
}

// ---- digest ----------------------------------------------------------------

TEST(Digest, EmptyInputGivesTheSha1OfNothing)
{
    Digest digest;
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(hexOf(digest.getValue(), digest.size()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(encodeBase64(digest.getValue(), static_cast<int>(digest.size())), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(Digest, GetValueTwiceAndFromACopyGivesTheSameBytes)
{
    Digest digest = digestOf("archive bytes", 5);
    const std::string first(reinterpret_cast<const char*>(digest.getValue()), digest.size());
    const std::string second(reinterpret_cast<const char*>(digest.getValue()), digest.size());
    EXPECT_EQ(first, second);
    const Digest copy = digest;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.getValue()), copy.size()), first);

    // A copy made before the digest is finished sees the one value too.
    Digest early = digestOf("archive bytes", 13);
    const Digest earlyCopy = early;
    early.getValue();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(earlyCopy.getValue()), earlyCopy.size()), first);
}

TEST(Digest, AFinishedDigestRefusesMoreBytes)
{
    Digest digest;
    digest.getValue();
    EXPECT_EQ(xrbtest::messageOf([&] { digest.update("x", 1); }), "Cannot update digest: ");
}

TEST(Digest, ChunkSizeDoesNotMatterAndMatchesTheOpensslTool)
{
    xrbtest::ScratchDir dir;
    const std::string data = patterned(3 * 65536 + 777);
    const std::string path = dir.write("archive.bin", data);
    const std::string expected = run({"openssl", "dgst", "-sha1", "-r", path}).substr(0, 40);
    for (size_t chunk : {size_t(1), size_t(4096), size_t(65536), data.size()}) {
        SCOPED_TRACE(chunk);
        const Digest digest = digestOf(data, chunk);
        EXPECT_EQ(hexOf(digest.getValue(), digest.size()), expected);
    }
}

// ---- keys ------------------------------------------------------------------

// One random RSA key pair in every PEM form, made with openssl for the test.
class SigningKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new xrbtest::ScratchDir;
        pkcs8_ = run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
        const std::string path = dir_->write("key.pem", pkcs8_, 0600);
        pkcs1_ = run({"openssl", "rsa", "-in", path, "-traditional"});
        spki_ = run({"openssl", "rsa", "-in", path, "-pubout"});
        rsaPublic_ = run({"openssl", "rsa", "-in", path, "-RSAPublicKey_out"});
        dir_->write("public.pem", spki_);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string keyPath() { return *dir_ / "key.pem"; }
    static std::string publicPath() { return *dir_ / "public.pem"; }

    static xrbtest::ScratchDir* dir_;
    static std::string pkcs8_, pkcs1_, spki_, rsaPublic_;
};

xrbtest::ScratchDir* SigningKeys::dir_ = nullptr;
std::string SigningKeys::pkcs8_, SigningKeys::pkcs1_, SigningKeys::spki_, SigningKeys::rsaPublic_;

TEST_F(SigningKeys, PublicKeyInEitherFormGivesTheSameModulusAndExponent)
{
    ASSERT_NE(rsaPublic_.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    ASSERT_NE(spki_.find("BEGIN PUBLIC KEY"), std::string::npos);
    std::string modulus1, exponent1, modulus2, exponent2;
    composePublickey(rsaPublic_, modulus1, exponent1);
    composePublickey(spki_, modulus2, exponent2);
    EXPECT_EQ(modulus1, modulus2);
    EXPECT_EQ(exponent1, exponent2);
    EXPECT_EQ(exponent1, "MTAwMDE=");

    // The modulus element is base64 of the upper-case hexadecimal text.
    const std::string tool = run({"openssl", "rsa", "-pubin", "-in", publicPath(), "-noout", "-modulus"});
    EXPECT_EQ(decodeBase64(modulus1) + "\n", tool.substr(tool.find('=') + 1));
    EXPECT_EQ(modulus1.size(), 344u + 4u) << "256 hexadecimal digits on five lines";
}

TEST(KeyNumbers, PrintedAsHexadecimalText)
{
    BIGNUM* number = BN_new();
    BN_set_word(number, 65537);
    EXPECT_EQ(extractPartOfPublicKey(number), "MTAwMDE=");
    BN_zero(number);
    EXPECT_EQ(extractPartOfPublicKey(number), encodeBase64("0", 1));
    BN_free(number);
}

TEST_F(SigningKeys, PrivateKeyInEitherFormSignsAlike)
{
    ASSERT_NE(pkcs1_.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pkcs8_.find("BEGIN PRIVATE KEY"), std::string::npos);
    const Digest digest = digestOf("archive", 7);
    const std::string signature = countSignature(digest, pkcs1_);
    EXPECT_EQ(countSignature(digest, pkcs8_), signature);
    EXPECT_EQ(signature.size(), 172u + 2u) << "128 bytes on lines of 71, 71 and 30";
}

struct BadKey {
    const char* label;
    std::string privateKey; // "good" and "spki" select the test keys
    std::string publicKey;  // "good" selects the test key
    std::string message;
};
void PrintTo(const BadKey& c, std::ostream* os) { *os << c.label; }

class BadKeys : public SigningKeys, public ::testing::WithParamInterface<BadKey> {};

const std::string kGarbledBody = "-----BEGIN RSA PRIVATE KEY-----\nMIICXAIBAAKBgQCSECRETKEYMATERIAL0123456789abcdef\n"
                                 "-----END RSA PRIVATE KEY-----\n";

// No block, and the message names the failure, never the key.
TEST_P(BadKeys, FailWithTheirMessageAndNoBlock)
{
    const BadKey& c = GetParam();
    const std::string privateKey = c.privateKey == "good" ? pkcs1_ : c.privateKey == "spki" ? spki_ : c.privateKey;
    const std::string publicKey = c.publicKey == "good" ? spki_ : c.publicKey;
    xrbtest::CapturedLog log;
    std::string block = "<untouched>";
    const std::string message = xrbtest::messageOf([&] {
        block = composeSignatureText(digestOf("archive", 3), privateKey, publicKey);
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(block, "<untouched>");
    EXPECT_EQ(message.find("SECRETKEYMATERIAL"), std::string::npos);
    EXPECT_FALSE(log.has("SECRETKEYMATERIAL")) << log.all();
    EXPECT_FALSE(log.has("PRIVATE KEY")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BadKeys,
    ::testing::Values(BadKey{"EmptyPrivate", "", "good", "Can't initialize RSA private key"},
                      BadKey{"NotPem", "not a key at all", "good", "Can't initialize RSA private key"},
                      BadKey{"GarbledPrivate", kGarbledBody, "good", "Can't initialize RSA private key"},
                      BadKey{"PublicAsPrivate", "spki", "good", "Can't initialize RSA private key"},
                      BadKey{"EmptyPublic", "good", "", "Cannot read public key"},
                      BadKey{"GarbledPublic", "good",
                             "-----BEGIN PUBLIC KEY-----\nSECRETKEYMATERIAL\n-----END PUBLIC KEY-----\n",
                             "Cannot read public key"}),
    [](const ::testing::TestParamInfo<BadKey>& info) { return info.param.label; });

TEST_F(SigningKeys, KeyOfAnotherAlgorithmIsRefused)
{
    const std::string ec = run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    EXPECT_FALSE(readRsaPrivateKey(ec));
    EXPECT_EQ(xrbtest::messageOf([&] { countSignature(Digest(), ec); }), "Can't initialize RSA private key");
    EXPECT_FALSE(readRsaPrivateKey(spki_));
}

// Runs `action` in a child whose controlling terminal is a fresh pty, and
// returns what the child printed on that terminal; `finished` tells whether
// it exited by itself within the time limit, `status` its exit status.
template <class F>
std::string onTerminal(F action, bool& finished, int& status)
{
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0)
        _exit(action());
    EXPECT_GT(child, 0);
    std::string seen;
    finished = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof(buffer));
            if (n > 0)
                seen.append(buffer, static_cast<size_t>(n));
        }
        finished = waitpid(child, &status, WNOHANG) == child;
    }
    if (!finished) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);
    return seen;
}

// A key protected by a pass phrase is refused at once; nobody is asked for
// the phrase on a terminal, where the panel's call would hang.
TEST_F(SigningKeys, PassPhraseProtectedKeyIsRefusedWithoutPrompting)
{
    const std::string pkcs8 =
        run({"openssl", "pkey", "-in", keyPath(), "-aes128", "-passout", "pass:phrase"});
    const std::string traditional =
        run({"openssl", "rsa", "-in", keyPath(), "-traditional", "-aes128", "-passout", "pass:phrase"});
    ASSERT_NE(pkcs8.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    ASSERT_NE(traditional.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    for (const std::string& key : {pkcs8, traditional}) {
        bool finished = false;
        int status = 0;
        const std::string terminal = onTerminal(
            [&] {
                const bool refused =
                    xrbtest::messageOf([&] { countSignature(Digest(), key); }) == "Can't initialize RSA private key";
                return refused ? 0 : 1;
            },
            finished, status);
        EXPECT_TRUE(finished) << "still waiting; terminal shows: " << terminal;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(terminal.find("pass"), std::string::npos) << terminal;
    }
}

// ---- the block -------------------------------------------------------------

TEST_F(SigningKeys, BlockLayoutAndTheOpensslToolAcceptsItsSignature)
{
    // A real archive, as the export feeds it: tar's bytes in tar's chunks.
    xrbtest::ScratchDir work;
    work.write("content/a.txt", patterned(70000));
    work.write("content/b.txt", "small");
    const std::string archivePath = work / "archive.tar";
    run({"tar", "-C", work.path(), "-cf", archivePath, "content"});
    const std::string archive = xrbtest::readFile(archivePath);
    const Digest digest = digestOf(archive, 10240);

    const std::string block = composeSignatureText(digest, pkcs1_, rsaPublic_);
    EXPECT_EQ(block.size(), 1196u) << "1024-bit key";
    EXPECT_EQ(block.compare(0, 10, "<Signature"), 0);
    EXPECT_EQ(block.substr(block.size() - 12), "</Signature>") << "no line feed after the block";
    EXPECT_NE(block.find("\n<Exponent>MTAwMDE=</Exponent>\n"), std::string::npos);
    EXPECT_EQ(element(block, "KeyName"), "orxbackup.pem");

    // The digest element is the archive's SHA-1; the signature verifies over
    // the archive bytes with the public key.
    EXPECT_EQ(decodeBase64(element(block, "DigestValue")),
              run({"openssl", "dgst", "-sha1", "-binary", archivePath}));
    work.write("signature.bin", decodeBase64(element(block, "SignatureValue")));
    EXPECT_EQ(run({"openssl", "dgst", "-sha1", "-verify", publicPath(), "-signature", work / "signature.bin",
                   archivePath}),
              "Verified OK\n");
    // The same signature as the tool makes (PKCS#1 v1.5 is deterministic).
    EXPECT_EQ(decodeBase64(element(block, "SignatureValue")),
              run({"openssl", "dgst", "-sha1", "-sign", keyPath(), archivePath}));

    // One altered archive byte and the tool refuses it.
    std::string altered = archive;
    altered[600] ^= 1;
    work.write("altered.tar", altered);
    ExecCmd verify("openssl");
    verify.addArg("dgst").addArg("-sha1").addArg("-verify").addArg(publicPath()).addArg("-signature");
    verify.addArg(work / "signature.bin").addArg(work / "altered.tar");
    EXPECT_NE(verify.executeNoThrow(), 0);
}

// Fixed text of 638 bytes in five segments around the four values.
TEST_F(SigningKeys, FixedSegmentsAroundTheValues)
{
    const Digest digest = digestOf("x", 1);
    const std::string block = composeSignatureText(digest, pkcs8_, spki_);
    std::string modulus, exponent;
    composePublickey(spki_, modulus, exponent);
    const std::string values[] = {encodeBase64(digest.getValue(), 20), countSignature(digest, pkcs8_), modulus,
                                  exponent};
    const size_t segmentSizes[] = {426, 58, 83, 21, 50};
    size_t at = 0;
    size_t fixed = 0;
    for (int i = 0; i < 5; ++i) {
        const size_t next = i < 4 ? block.find(values[i], at) : block.size();
        ASSERT_NE(next, std::string::npos) << "value " << i;
        EXPECT_EQ(next - at, segmentSizes[i]) << "segment " << i + 1;
        fixed += next - at;
        at = i < 4 ? next + values[i].size() : next;
    }
    EXPECT_EQ(fixed, 638u);
    EXPECT_EQ(block.substr(0, 426).find("xmlns=\"http://www.w3.org/2000/09/xmldsig#\""), 11u);
    EXPECT_NE(block.find("Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"), std::string::npos);
}

// A key made from a fixed seed and a fixed archive give one block, byte for
// byte the stored one.
TEST(SignatureBlockGolden, SeededKeyAndFixedArchiveGiveTheStoredBlock)
{
    xrbtest::ScratchDir dir;
    const std::string key = run({"/usr/bin/python3", kFixtures + "seeded_rsa_key.py", "xrb-ras golden block"});
    const std::string keyPath = dir.write("key.pem", key, 0600);
    const std::string publicKey = run({"openssl", "rsa", "-in", keyPath, "-pubout"});

    const std::string archive = patterned(1 << 20);
    const std::string block = composeSignatureText(digestOf(archive, 65536), key, publicKey);
    const std::string golden = xrbtest::readFile(kFixtures + "golden_block.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_TRUE(block == golden) << block;

    const std::string archivePath = dir.write("archive.bin", archive);
    dir.write("public.pem", publicKey);
    dir.write("signature.bin", decodeBase64(element(golden, "SignatureValue")));
    EXPECT_EQ(run({"openssl", "dgst", "-sha1", "-verify", dir / "public.pem", "-signature", dir / "signature.bin",
                   archivePath}),
              "Verified OK\n");
}

} // namespace
