#include "commons/syslib/cipher.h"
#include "tests/support/captured_streams.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace orlax;

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> HeapText;

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string b64(const std::string& bytes)
{
    HeapText text(base64_encode_alloc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return text.get();
}

std::string unb64(const std::string& text)
{
    size_t length = 0;
    unsigned char* bytes = base64_decode_alloc(text.c_str(), &length);
    if (!bytes)
        return "<invalid>";
    std::string result(reinterpret_cast<char*>(bytes), length);
    free(bytes);
    return result;
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

// A key file of 32 random bytes (longer than the 16 the cipher takes) and
// the default cipher registered with it for the test's duration.
class DefaultCipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = run("head -c 32 /dev/urandom");
        ASSERT_EQ(32u, key_.size());
        keyFile_ = dir_.write("secret_key", key_, 0600);
        ASSERT_TRUE(crypt_init_default(keyFile_.c_str()));
    }
    void TearDown() override { crypt_release_default(); }

    std::string decrypt(const std::string& value)
    {
        HeapText plain(crypt_decrypt(value.c_str()));
        return plain ? std::string(plain.get()) : std::string("<none>");
    }
    std::string encrypt(const std::string& plain)
    {
        HeapText value(crypt_encrypt(plain.c_str()));
        return value ? std::string(value.get()) : std::string("<none>");
    }
    // The three fields of a value.
    std::vector<std::string> fields(const std::string& value)
    {
        std::string copy = value;
        char *cipher, *iv, *data;
        if (cipher_split_value(&copy[0], &cipher, &iv, &data) != 0)
            return {};
        return {cipher, iv, data};
    }

    xrbtest::ScratchDir dir_;
    std::string key_;
    std::string keyFile_;
};

} // namespace

TEST_F(DefaultCipher, RoundTripFillsToWholeBlocks)
{
    struct Case {
        size_t length;
        size_t cipherBytes;
    } cases[] = {{0, 16}, {5, 16}, {16, 16}, {38, 48}};
    for (const Case& c : cases) {
        std::string plain;
        for (size_t i = 0; i < c.length; ++i)
            plain += static_cast<char>('a' + i % 26);
        std::string value = encrypt(plain);
        ASSERT_EQ(0u, value.find("$AES-128-CBC$")) << value;
        std::vector<std::string> f = fields(value);
        ASSERT_EQ(3u, f.size());
        EXPECT_EQ("AES-128-CBC", f[0]);
        EXPECT_EQ(16u, unb64(f[1]).size());
        EXPECT_EQ(c.cipherBytes, unb64(f[2]).size()) << "length " << c.length;
        EXPECT_EQ(plain, decrypt(value)) << "length " << c.length;
        // A fresh IV each time.
        std::string again = encrypt(plain);
        EXPECT_NE(value, again);
        EXPECT_EQ(plain, decrypt(again));
    }
}

// The stored form is plain AES-128-CBC without padding over zero-filled text,
// so the command-line tool and this module must read each other's values.
TEST_F(DefaultCipher, InteroperatesWithOpensslCommandLine)
{
    std::string keyHex = toHex(key_.substr(0, 16));
    for (std::string plain : {std::string("s3cret pass"), std::string(38, 'Q') + "", std::string(16, 'z')}) {
        std::string filled = plain + std::string((16 - plain.size() % 16) % 16, '\0');
        std::string plainFile = dir_.write("plain", filled);
        std::string iv = run("head -c 16 /dev/urandom");
        std::string cipherBytes = run("openssl enc -aes-128-cbc -nopad -K " + keyHex + " -iv " + toHex(iv) +
                                      " -in '" + plainFile + "'");
        ASSERT_EQ(filled.size(), cipherBytes.size());
        std::string value = "$AES-128-CBC$" + b64(iv) + "$" + b64(cipherBytes);
        EXPECT_EQ(plain, decrypt(value));

        // The same IV given to the encryption yields the very same value ...
        HeapText ours(cipher_encrypt_value(plain.c_str(), ("$AES-128-CBC$" + b64(iv)).c_str()));
        ASSERT_TRUE(ours);
        EXPECT_EQ(value, ours.get());

        // ... and a value of ours decrypts with the tool.
        std::vector<std::string> f = fields(encrypt(plain));
        std::string dataFile = dir_.write("data", unb64(f[2]));
        std::string back = run("openssl enc -d -aes-128-cbc -nopad -K " + keyHex + " -iv " + toHex(unb64(f[1])) +
                               " -in '" + dataFile + "'");
        EXPECT_EQ(filled, back);
    }
}

TEST_F(DefaultCipher, MalformedValuesYieldNothing)
{
    std::string good = encrypt("password");
    std::vector<std::string> f = fields(good);
    std::string iv = f[1], data = f[2];
    std::string block = unb64(data);
    struct Case {
        const char* what;
        std::string value;
    } cases[] = {
        {"no prefix", "AES-128-CBC$" + iv + "$" + data},
        {"another cipher", "$AES-256-CBC$" + iv + "$" + data},
        {"short IV", "$AES-128-CBC$" + b64(std::string(8, 'i')) + "$" + data},
        {"part of a block", "$AES-128-CBC$" + iv + "$" + b64(block.substr(0, 10))},
        {"empty data", "$AES-128-CBC$" + iv + "$"},
        {"bad base64 symbol", "$AES-128-CBC$" + iv + "$" + data.substr(0, 4) + "!" + data.substr(5)},
        {"bad base64 in IV", "$AES-128-CBC$" + iv.substr(0, 3) + "*" + iv.substr(4) + "$" + data},
        {"non-ASCII in data", "$AES-128-CBC$" + iv + "$\xC3\xA9" + data.substr(2)},
        {"misplaced padding", "$AES-128-CBC$" + iv + "$" + data.substr(0, 2) + "=" + data.substr(3)},
        {"broken zero fill", "$AES-128-CBC$" + iv + "$" + b64(block.substr(0, 16) + block.substr(0, 16))},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ("<none>", decrypt(c.value)) << c.what;
    }
    errno = 0;
    EXPECT_EQ(nullptr, crypt_decrypt(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("password", decrypt(good));
}

TEST_F(DefaultCipher, ZeroFilledCiphertextDecryptsOnlyWithSoundFill)
{
    // "abc" and 13 zero bytes is sound; a non-zero byte after the first zero
    // is what a wrong key or damaged data leaves.
    std::string keyHex = toHex(key_.substr(0, 16));
    std::string iv(16, '\x01');
    struct Case {
        std::string filled;
        std::string expected;
    } cases[] = {
        {std::string("abc") + std::string(13, '\0'), "abc"},
        {std::string("abc") + std::string(12, '\0') + "x", "<none>"},
        {std::string(16, '\0'), ""},
        {std::string("0123456789abcdef") + std::string(16, '\0'), "<none>"},
    };
    for (const Case& c : cases) {
        std::string plainFile = dir_.write("plain", c.filled);
        std::string cipherBytes = run("openssl enc -aes-128-cbc -nopad -K " + keyHex + " -iv " + toHex(iv) +
                                      " -in '" + plainFile + "'");
        EXPECT_EQ(c.expected, decrypt("$AES-128-CBC$" + b64(iv) + "$" + b64(cipherBytes))) << toHex(c.filled);
    }
}

TEST(CipherSplit, FieldsAreCutAtFirstAndLastDollar)
{
    struct Case {
        const char* value;
        int result;
        const char* cipher;
        const char* iv;
        const char* data;
    } cases[] = {
        {"$AES-128-CBC$aXY=$ZGF0YQ==", 0, "AES-128-CBC", "aXY=", "ZGF0YQ=="},
        {"$AES-128-CBC$ZGF0YQ==", 0, "AES-128-CBC", "ZGF0YQ==", "ZGF0YQ=="},
        {"$C$a$b$c", 0, "C", "a$b", "c"},
        {"$C$$d", 0, "C", "", "d"},
        {"AES-128-CBC$x$y", -1, "", "", ""},
        {"$AES-128-CBC", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string copy = c.value;
        char *cipher = nullptr, *iv = nullptr, *data = nullptr;
        ASSERT_EQ(c.result, cipher_split_value(&copy[0], &cipher, &iv, &data)) << c.value;
        if (c.result == 0) {
            EXPECT_STREQ(c.cipher, cipher) << c.value;
            EXPECT_STREQ(c.iv, iv) << c.value;
            EXPECT_STREQ(c.data, data) << c.value;
        }
    }
}

TEST(CipherRegistry, KeyFileFailuresAreReported)
{
    xrbtest::ScratchDir dir;
    std::string missing = dir / "no_such_key";
    std::string shortKey = dir.write("short_key", "0123456789", 0600);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "Can't read encryption key from '" + missing + "': No such file or directory (2)\n"},
        {shortKey, "Failed to read entire encryption key from '" + shortKey + "'"},
    };
    for (const Case& c : cases) {
        xrbtest::CapturedStreams captured;
        EXPECT_FALSE(crypt_init_default(c.path.c_str()));
        const std::string& err = captured.err();
        const std::string& out = captured.out();
        std::string failed = "Failed to initialize encryption cipher 'AES-128-CBC' with key '" + c.path + "'\n";
        for (const std::string& stream : {err, out}) {
            EXPECT_NE(std::string::npos, stream.find(c.message)) << stream;
            EXPECT_NE(std::string::npos, stream.find(failed)) << stream;
        }
    }
    // Nothing was registered.
    std::string key = dir.write("key", std::string(16, 'k'), 0600);
    ASSERT_TRUE(cipher_register("AES-128-CBC", key.c_str()));
    HeapText value(crypt_encrypt("x"));
    ASSERT_TRUE(crypt_release_default());
    xrbtest::CapturedStreams quiet;
    EXPECT_EQ(nullptr, crypt_decrypt(value.get()));
}

TEST(CipherRegistry, UnknownCiphersAreRefused)
{
    xrbtest::ScratchDir dir;
    std::string key = dir.write("key", std::string(32, 'k'), 0600);
    for (std::string spec : {std::string("NO-SUCH-CIPHER"), std::string(32, 'A')}) {
        xrbtest::CapturedStreams captured;
        EXPECT_FALSE(cipher_register(spec.c_str(), key.c_str()));
        const std::string& err = captured.err();
        EXPECT_NE(std::string::npos, err.find("Unknown encryption cipher: '" + spec + "'")) << err;
    }
}

TEST(CipherRegistry, RegistrationsAreCounted)
{
    xrbtest::ScratchDir dir;
    std::string key = dir.write("key", std::string(16, 'k'), 0600);
    ASSERT_TRUE(crypt_init_default(key.c_str()));
    ASSERT_TRUE(crypt_init_default(key.c_str()));
    HeapText value(crypt_encrypt("still here"));
    ASSERT_TRUE(value);
    EXPECT_FALSE(crypt_release_default());
    HeapText plain(crypt_decrypt(value.get()));
    ASSERT_TRUE(plain);
    EXPECT_STREQ("still here", plain.get());
    EXPECT_TRUE(crypt_release_default());
    EXPECT_EQ(nullptr, crypt_decrypt(value.get()));
}

TEST(CipherRegistry, PkcsOptionUsesStandardPadding)
{
    xrbtest::ScratchDir dir;
    std::string key = dir.write("key", std::string(16, 'k'), 0600);
    ASSERT_TRUE(cipher_register("AES-128-CBC:PKCS", key.c_str()));
    for (std::string plain : {std::string("hello"), std::string(16, 'p')}) {
        HeapText value(cipher_encrypt_value(plain.c_str(), "$AES-128-CBC:PKCS"));
        ASSERT_TRUE(value);
        std::string text = value.get();
        ASSERT_EQ(0u, text.find("$AES-128-CBC:PKCS$"));
        EXPECT_EQ(plain.size() / 16 * 16 + 16, unb64(text.substr(text.rfind('$') + 1)).size());
        HeapText back(cipher_decrypt_value(value.get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(plain, back.get());
    }
    cipher_release("AES-128-CBC:PKCS");
}

TEST(Base64, EncodeAndDecodeTables)
{
    struct Case {
        std::string bytes;
        std::string text;
    } encode[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                  {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const Case& c : encode) {
        EXPECT_EQ(c.text, b64(c.bytes));
        EXPECT_EQ(c.bytes, unb64(c.text));
    }
    struct Decode {
        const char* text;
        std::string bytes;
    } decode[] = {
        {"Zm9vYmE=", "fooba"},
        {"Zm9vY", "foo"},     // past the last whole group: ignored
        {"Zm9vYmF", "foo"},
        {"Zg=", "<invalid>"},  // padded but not whole groups
        {"=", "<invalid>"},
        {"Z===", "<invalid>"},
        {"Zm=v", "<invalid>"},
        {"Zm9v Zg==", "<invalid>"},
        {"Zm9\x80", "<invalid>"},
    };
    for (const Decode& c : decode)
        EXPECT_EQ(c.bytes, unb64(c.text)) << c.text;
}

TEST(Base64, DecodeIntoRespectsCapacity)
{
    unsigned char out[8];
    memset(out, 0x55, sizeof out);
    errno = 0;
    EXPECT_EQ(-1, base64_decode_into("Zm9vYmFy", out, 5));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(0x55, out[0]);
    EXPECT_EQ(6, base64_decode_into("Zm9vYmFy", out, 6));
    EXPECT_EQ(0, memcmp(out, "foobar", 6));
    EXPECT_EQ(0x55, out[6]);
    EXPECT_EQ(-1, base64_decode_into("Zm9v!mFy", out, sizeof out));
    EXPECT_EQ(EINVAL, errno);
}
