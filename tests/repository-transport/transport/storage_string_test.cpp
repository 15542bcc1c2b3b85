// A storage string parsed once: its parts, its form without credentials and
// its masked form, and that no password survives either form.
#include "repository-transport/transport/storage_string.h"

#include <gtest/gtest.h>

#include <string>

using namespace orlax;

TEST(StorageString, PartsAndForms)
{
    const struct {
        const char* text;
        const char* scheme;
        const char* user;
        const char* host;
        const char* port;
        const char* path;
        bool remote;
        const char* withoutCredentials;
        const char* masked;
    } cases[] = {
        {"ftp://user:secret@host:2121/dir/file", "ftp", "user", "host", "2121", "dir/file", true,
         "ftp://host:2121/dir/file", "ftp://user:***@host:2121/dir/file"},
        // An e-mail login: the last '@' of the authority ends the credentials.
        {"ftps://me@mail.example:p@ss@backup.example/dumps", "ftps", "me@mail.example", "backup.example", "",
         "dumps", true, "ftps://backup.example/dumps", "ftps://me@mail.example:***@backup.example/dumps"},
        {"ftp://anon@host/d", "ftp", "anon", "host", "", "d", true, "ftp://host/d", "ftp://anon@host/d"},
        {"ftp://:pw@host/d", "ftp", "", "host", "", "d", true, "ftp://host/d", "ftp://:***@host/d"},
        {"ftp://u:pw@[::1]:2121/x", "ftp", "u", "[::1]", "2121", "x", true, "ftp://[::1]:2121/x",
         "ftp://u:***@[::1]:2121/x"},
        {"ftp://host/", "ftp", "", "host", "", "", true, "ftp://host", "ftp://host/"},
        {"/var/dumps", "", "", "", "", "/var/dumps", false, "/var/dumps", "/var/dumps"},
        {"local:/var/dumps", "", "", "", "", "local:/var/dumps", false, "local:/var/dumps", "local:/var/dumps"},
        {"local:///var/dumps", "local", "", "", "", "var/dumps", false, "local:///var/dumps", "local:///var/dumps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const StorageString storage(c.text);
        EXPECT_EQ(c.scheme, storage.Scheme());
        EXPECT_EQ(c.user, storage.User());
        EXPECT_EQ(c.host, storage.Host());
        EXPECT_EQ(c.port, storage.Port());
        EXPECT_EQ(c.path, storage.Path());
        EXPECT_EQ(c.remote, storage.IsRemote());
        EXPECT_EQ(c.withoutCredentials, storage.WithoutCredentials());
        EXPECT_EQ(c.masked, storage.Masked());
    }
    // Credentials are an '@' in the authority, with or without a user name.
    for (const char* text : {"ftp://:pw@host/d", "ftp://anon@host", "ftps://a@b:c@h:21/"})
        EXPECT_TRUE(StorageString(text).HasCredentials()) << text;
    for (const char* text : {"ftp://host/a@b", "ftp://host:21/d@x", "/var/a@b", "local:u@h"})
        EXPECT_FALSE(StorageString(text).HasCredentials()) << text;
}

// A password holding '/', '@', ':' or a blank, in strings with and without a
// port and with an '@' in the path: neither form shows any piece of it.
// Where the server cannot be told from the password, both forms read the
// string as the mask does, and the string is marked for refusal.
TEST(StorageString, NoFormShowsAPieceOfThePassword)
{
    const std::string a = "Qx3Vb8", b = "Wn5Hp2";
    const struct {
        std::string password;
        bool ambiguous;
    } passwords[] = {
        {a + "/" + b, true}, {a + "@/" + b, true}, {a + "/@" + b, true}, {a + "//" + b, true},
        {a + " " + b, false}, {a + "@" + b, false}, {a + ":" + b, false}, {a + b, false},
    };
    const struct {
        const char* before;
        const char* after;
        const char* withoutCredentials;
        const char* masked;
    } shapes[] = {
        {"ftp://tester:", "@127.0.0.1:2121/dir", "ftp://127.0.0.1:2121/dir", "ftp://tester:***@127.0.0.1:2121/dir"},
        {"ftps://me@mail.example:", "@host/d", "ftps://host/d", "ftps://me@mail.example:***@host/d"},
        {"ftp://u:", "@host", "ftp://host", "ftp://u:***@host"},
    };
    for (const auto& p : passwords) {
        for (const auto& s : shapes) {
            const std::string text = s.before + p.password + s.after;
            SCOPED_TRACE(text);
            const StorageString storage(text);
            EXPECT_EQ(p.ambiguous, storage.HasAmbiguousCredentials());
            EXPECT_EQ(s.withoutCredentials, storage.WithoutCredentials());
            EXPECT_EQ(s.masked, storage.Masked());
            for (const std::string& piece : {a, b}) {
                EXPECT_EQ(std::string::npos, storage.WithoutCredentials().find(piece));
                EXPECT_EQ(std::string::npos, storage.Masked().find(piece));
            }
        }
    }
    // An '@' in the path after a password: refused, and read as the mask does.
    const StorageString inPath("ftp://u:" + a + "@host/dir@" + b);
    EXPECT_TRUE(inPath.HasAmbiguousCredentials());
    EXPECT_EQ("ftp://" + b, inPath.WithoutCredentials());
    EXPECT_EQ("ftp://u:***@" + b, inPath.Masked());
}
