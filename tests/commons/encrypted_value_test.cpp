/*
 * Checks how encrypted configuration values are turned back into plain text with a key file inside
 * a sandbox. Test values are made by the low-level cipher layer, which needs a key registered
 * before use and released afterwards, and are then passed to DecryptIfEncrypted, which manages its
 * own registration. The failure cases compare the exception text with what the lower layer prints
 * to standard error. A direct crypt_decrypt that returns null serves as the sign that no key
 * stayed registered.
 */
#include "commons/encrypted_value.h"
#include "commons/exceptions.h"
#include "commons/syslib/cipher.h"
#include "commons/syslib/platform_paths.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orlax;

namespace {

// A value encrypted with the key file at `keyFile`, the registry left empty.
std::string encryptWith(const std::string& keyFile, const std::string& plain)
{
    // An EXPECT, since fatal assertions cannot be used in a function that returns a value. A
    // failed encryption gives an empty string, which the prefix check in the first test would
    // catch.
    EXPECT_TRUE(crypt_init_default(keyFile.c_str()));
    char* value = crypt_encrypt(plain.c_str());
    crypt_release_default();
    std::string result = value ? value : "";
    free(value);
    return result;
}

// Runs `f`, expecting DecryptError; returns its message and what the
// low-level layer wrote to standard error.
template <class F>
std::pair<std::string, std::string> expectDecryptError(F f)
{
    // Stays in place when nothing is thrown, so the caller's comparison of the message fails
    // visibly.
    std::string message = "<no exception>";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const Exc<&DecryptError>& e) {
        message = e.what();
    }
    // Ends the stdout capture and drops its text; only stderr is returned.
    testing::internal::GetCapturedStdout();
    return {message, testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(DecryptIfEncrypted, DecryptsWithThePanelKey)
{
    xrbtest::Sandbox box;
    std::string keyFile = platformPath(platform::kSecretKey);
    // The lengths matter for a block cipher: empty, shorter than the 16-byte AES block, exactly
    // one block, and longer than one.
    for (std::string plain : {std::string(""), std::string("hunter2"), std::string(16, 'x'),
                              std::string("pässwörd with blanks and $ signs, 38 chars")}) {
        std::string value = encryptWith(keyFile, plain);
        ASSERT_EQ(0u, value.find("$AES-128-CBC$"));
        EXPECT_EQ(plain, DecryptIfEncrypted(value));
        // The registration made for the call is gone again.
        EXPECT_EQ(nullptr, crypt_decrypt(value.c_str()));
    }
}

TEST(DecryptIfEncrypted, OtherValuesPassWithoutReadingTheKey)
{
    xrbtest::Sandbox box;
    // With the key file gone, an attempt to read it would show up as an exception or as output.
    // The values include near misses of the prefix: another cipher name, no closing dollar sign,
    // and lower case.
    ASSERT_EQ(0, remove(platformPath(platform::kSecretKey).c_str()));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (std::string value : {std::string("plain secret"), std::string(""), std::string("$AES-256-CBC$aXY=$ZGF0YQ=="),
                              std::string("$AES-128-CBC"), std::string("$aes-128-cbc$aXY=$ZGF0YQ==")})
        EXPECT_EQ(value, DecryptIfEncrypted(value));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(DecryptIfEncrypted, MissingKeyFileIsAnErrorNotThePassword)
{
    xrbtest::Sandbox box;
    std::string keyFile = platformPath(platform::kSecretKey);
    // Encrypting needs the key file, so this has to happen before the file is removed.
    std::string value = encryptWith(keyFile, "hunter2");
    ASSERT_EQ(0, remove(keyFile.c_str()));
    auto r = expectDecryptError([&] { DecryptIfEncrypted(value); });
    EXPECT_EQ("Cannot decrypt the encrypted value: the encryption key cannot be read", r.first);
    EXPECT_NE(std::string::npos,
              r.second.find("Can't read encryption key from '" + keyFile + "': No such file or directory (2)"));
    EXPECT_NE(std::string::npos, r.second.find("Failed to initialize encryption cipher 'AES-128-CBC' with key '" +
                                               keyFile + "'"));
}

TEST(DecryptIfEncrypted, WrongKeyOrDamagedValueIsAnError)
{
    xrbtest::Sandbox box;
    std::string keyFile = platformPath(platform::kSecretKey);
    std::string otherKey = box.write("other_key", std::string(16, '\x5a'), 0600);
    std::vector<std::string> values;
    for (std::string plain : {"hunter2", "0123456789abcdef", "a much longer password of 38 characters"})
        values.push_back(encryptWith(otherKey, plain));
    std::string good = encryptWith(keyFile, "hunter2");
    values.push_back(good.substr(0, good.size() - 4) + "!!==");   // bad base64
    // Cutting at the last dollar sign leaves the prefix and the IV without the data field.
    values.push_back(good.substr(0, good.rfind('$')));             // IV taken as data
    values.push_back("$AES-128-CBC$$");
    for (const std::string& value : values) {
        auto r = expectDecryptError([&] { DecryptIfEncrypted(value); });
        EXPECT_EQ("Cannot decrypt the encrypted value: the value is damaged or was made with another key", r.first)
            << value;
        // The message must not repeat the encrypted value it was given.
        EXPECT_EQ(std::string::npos, r.first.find(value));
        EXPECT_EQ(nullptr, crypt_decrypt(good.c_str())) << "registry left as found";
    }
}
