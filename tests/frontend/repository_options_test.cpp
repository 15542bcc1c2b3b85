// Which repositories each command opens, from which option, and with the
// password of which environment variable.
#include "commons/syslib/cipher.h"
#include "commons/syslib/platform_paths.h"
#include "frontend/command_line.h"
#include "frontend/command_table.h"
#include "frontend/repository_options.h"
#include "tests/support/exception_text.h"
#include "tests/support/ftp_server.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <vector>

using namespace orlax;
using xrbtest::messageOf;

namespace {

// The program name goes in first, since the parser takes argv[0] as such, and it has to be
// inserted before the pointers are collected, because the insertion moves the strings. argv points
// into args, which lives until the return.
po::variables_map Parse(std::vector<std::string> args)
{
    // Built at the first call and shared by the later ones, so it outlives each map returned.
    static CommandLineOptions options;
    args.insert(args.begin(), "xrb-ras");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    return ParseCommandLine(options, static_cast<int>(argv.size()), argv.data());
}

// The variables a test may set. PasswordOnlyIn overwrites all three and TearDown removes them, so
// a variable added here is covered by both.
const char* const kVariables[] = {"DUMP_STORAGE_PASSWD", "DUMP_STORAGE_PASSWD_SRC", "DUMP_STORAGE_PASSWD_DST"};

// Sets variable to the server's password and the other two to wrong ones
// (none: all three wrong).
void PasswordOnlyIn(const std::string& variable, const std::string& password)
{
    // The comparison is by content, as variable is a std::string. The last argument of 1 makes
    // setenv replace a value left by an earlier call; with 0 the first password set would stay for
    // the whole test.
    for (const char* name : kVariables)
        setenv(name, name == variable ? password.c_str() : "wrong", 1);
}

// Whether the repository can be listed, i.e. its login was accepted.
bool LogsIn(tRepository& repo)
{
    // The names are not looked at: the listing just forces a login. Any std::exception counts as a
    // refusal, so a directory that cannot be listed would read as a wrong password too.
    std::vector<std::string> names;
    try {
        repo.GetTransport().ListDir("", names);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

class RepositoryOptions : public ::testing::Test {
protected:
    // Creates the directory sub that the table's URLs point to, as LogsIn lists the root of the
    // repository, and prepares the two forms of the server's URL.
    void SetUp() override
    {
        boost::filesystem::create_directories(server.root() + "/sub");
        const std::string url = server.url();
        ftp = url.substr(0, 6) + "tester@" + url.substr(6); // "ftp://tester@127.0.0.1:<port>"
        plainFtp = url;
    }
    // The environment belongs to the process, not to the fixture: a password left set would reach
    // the tests that run after this one.
    void TearDown() override
    {
        for (const char* name : kVariables)
            unsetenv(name);
    }
    // Placeholders: {ftp} the server with the user, {dir} a local directory.
    std::string Expand(std::string text) const
    {
        // {plain} is the server without the user and {dumps} the sandbox's dumps directory. With
        // "{ftp}/sub" as an option the expected root is "{plain}/sub". An empty text stays empty,
        // which the table uses for "no repository".
        boost::replace_all(text, "{ftp}", ftp);
        boost::replace_all(text, "{plain}", plainFtp);
        boost::replace_all(text, "{dumps}", sandbox.dumpsDir());
        boost::replace_all(text, "{dir}", sandbox.tmpDir());
        return text;
    }

    xrbtest::Sandbox sandbox;
    xrbtest::FtpServer server;
    // ftp, with the user, goes into the options; plainFtp is what GetUrl is expected to give back,
    // without the user.
    std::string ftp, plainFtp;
};

} // namespace

// Each row is opened twice: with the password in the expected variable alone, where the login must
// succeed, and with wrong values in all three, where it must fail. The first shows that the
// variable is read, the second that the login depends on it.
TEST_F(RepositoryOptions, EachCommandOpensItsRepositoriesWithItsPasswordVariable)
{
    // The root of each repository opened ("" none), and the variable that
    // holds its password ("" for a local one).
    const struct {
        std::vector<std::string> args;
        std::string repository, repositoryVariable, destination, destinationVariable;
    } cases[] = {
        // The configured dumps directory, --dump-storage not looked at.
        {{"--get-dump-list", "--dump-storage={ftp}/sub"}, "{dumps}", "", "", ""},
        {{"--get-domain-dumps-disc-usage", "--dump-storage={ftp}/sub"}, "{dumps}", "", "", ""},
        // --dump-storage, required.
        {{"--get-ftp-dump-list", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--get-backup-node-dump-list", "--dump-storage={ftp}/"}, "{plain}", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--get-incremental-base", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--extract-index", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--delete-exported-dump", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--check-repository", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--sync-cache", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--get-ftp-dump-info", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        // --dump-storage when given, else the dumps directory.
        {{"--get-dump-info", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--get-dump-info"}, "{dumps}", "", "", ""},
        {{"--get-dump-content-list"}, "{dumps}", "", "", ""},
        {{"--get-child-dumps", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        {{"--delete-dump"}, "{dumps}", "", "", ""},
        {{"--rotate-dump", "--dump-storage={dir}"}, "{dir}", "", "", ""},
        {{"--clear-dump-content-index", "--dump-storage={ftp}/sub"}, "{plain}/sub", "DUMP_STORAGE_PASSWD", "", ""},
        // Directories of path options.
        {{"--get-dump-extended-info={dir}/clients/c1/c1_info_1201010101.xml"}, "{dir}", "", "", ""},
        {{"--export-dump-as-file", "--dump-file-specification={ftp}/sub/x_1201010101.tar"},
         "{dumps}", "", "{plain}/sub", "DUMP_STORAGE_PASSWD"},
        {{"--export-dump-as-file", "--dump-file-specification={ftp}/sub/"}, "{dumps}", "", "{plain}/sub",
         "DUMP_STORAGE_PASSWD"},
        {{"--upload-file", "--file-from=/x", "--file-to={ftp}/sub/b.tar"}, "", "", "{plain}/sub",
         "DUMP_STORAGE_PASSWD"},
        {{"--check-dump", "--dump-file-specification={dir}/a/x_1201010101.tar"}, "{dir}/a", "", "", ""},
        {{"--convert-local-dump", "--dump-storage={dir}"}, "{dir}", "", "", ""},
        {{"--import-file-as-dump", "--dump-file-specification={ftp}/sub/x_1201010101.tar"}, "{plain}/sub",
         "DUMP_STORAGE_PASSWD", "{dumps}", ""},
        {{"--export-file-as-file", "--file-from={ftp}/sub/x_1201010101.tar", "--file-to={ftp}/"}, "{plain}/sub",
         "DUMP_STORAGE_PASSWD_SRC", "", ""},
        {{"--get-diff", "--backup-file={ftp}/sub/x_info_1201010101.xml"}, "{plain}/sub", "DUMP_STORAGE_PASSWD",
         "", ""},
        {{"--get-diff", "--backup-file=local:{dir}/x_info_1201010101.xml"}, "{dir}", "", "", ""},
        {{"--get-dumps-storage-credentials"}, "", "", "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(Expand(arg));
        // Cuts the dashes and a value: in "--get-dump-extended-info=..." the '=' is at 24, so 22
        // characters from position 2 are taken. Without '=' find gives npos, and the huge count
        // that results makes substr run to the end.
        const std::string command = args[0].substr(2, args[0].find('=') - 2);
        SCOPED_TRACE(args.size() > 1 ? command + " " + args[1] : command);
        const po::variables_map vm = Parse(args);

        // No row names a variable for both repositories, so one password is enough. A row with two
        // would need the second set before its own login check. For rows with none all three are
        // wrong, which a local repository must not mind.
        PasswordOnlyIn(c.repositoryVariable.empty() ? c.destinationVariable : c.repositoryVariable,
                       server.options().password);
        CommandRepositories opened = OpenCommandRepositories(command, vm);
        // Plain pointers into opened, which keeps the ownership and has to live through the loop.
        const struct {
            tRepository* repo;
            std::string root, variable;
        } expectations[] = {{opened.repository.get(), Expand(c.repository), c.repositoryVariable},
                            {opened.destination.get(), Expand(c.destination), c.destinationVariable}};
        for (const auto& e : expectations) {
            // An empty root demands a null pointer, as for the destination of the
            // export-file-as-file row, though its --file-to is given.
            if (e.root.empty()) {
                EXPECT_EQ(nullptr, e.repo);
                continue;
            }
            // Stops the whole test, later rows included, since the lines below dereference the
            // pointer.
            ASSERT_NE(nullptr, e.repo);
            // The root comes without user, file name and trailing slash:
            // "{ftp}/sub/x_1201010101.tar" gives "{plain}/sub", and "{ftp}/" gives "{plain}".
            EXPECT_EQ(e.root, e.repo->GetUrl());
            EXPECT_EQ(e.variable.empty(), e.repo->IsLocal());
            if (e.variable.empty())
                continue;
            EXPECT_TRUE(LogsIn(*e.repo)) << "with " << e.variable;
            // Any other variable holding the password is not enough.
            PasswordOnlyIn("", "");
            // Opened anew after the variables changed, so that the wrong values are the ones in
            // place when the command looks for its password.
            CommandRepositories reopened = OpenCommandRepositories(command, vm);
            // Picks the same side of the second pair as the one under test.
            tRepository* other = e.repo == opened.repository.get() ? reopened.repository.get()
                                                                    : reopened.destination.get();
            EXPECT_FALSE(LogsIn(*other));
            // Puts the password back for the next expectation of the row.
            PasswordOnlyIn(e.variable, server.options().password);
        }
    }
}

TEST_F(RepositoryOptions, PassiveModeAndAMissingStorage)
{
    EXPECT_TRUE(IsPassiveMode(Parse({"--check-repository", "--use-ftp-passive-mode"})));
    EXPECT_FALSE(IsPassiveMode(Parse({"--check-repository"})));
    EXPECT_EQ("Missing option dump-storage",
              messageOf([&] { OpenCommandRepositories("check-repository", Parse({"--check-repository"})); }));
    // The caller owns the repository returned. The delete matters just when nothing is thrown: the
    // test then fails without a leak.
    EXPECT_EQ("Missing option dump-storage", messageOf([&] { delete GetStorageRepository(Parse({"--get-ftp-dump-list"})); }));
    // The same missing option is no error here: the dumps directory takes its place.
    std::unique_ptr<tRepository> fallback(GetStorageRepositoryOrLocal(Parse({"--get-dump-info"})));
    EXPECT_EQ(sandbox.dumpsDir(), fallback->GetUrl());
}

TEST_F(RepositoryOptions, UploadDestinationMustStartWithAnFtpScheme)
{
    // A scheme further on does not make a local path an FTP destination.
    for (const std::string target : {"/var/x/ftp://h/b.tar", "local:/d/ftps://h/b.tar", "sftp://h/b.tar"})
        EXPECT_EQ("Invalid destination file path. URL to FTP or FTPS expected",
                  messageOf([&] {
                      OpenCommandRepositories("upload-file",
                                              Parse({"--upload-file", "--file-from=/x", "--file-to=" + target}));
                  }))
            << target;
}

TEST_F(RepositoryOptions, OnlyValuesInTheEncryptedFormAreDecrypted)
{
    ASSERT_TRUE(crypt_init_default(nullptr));
    char* encrypted = crypt_encrypt(server.options().password.c_str());
    // Released before the value is read back, so that GetEnvPassword does not lean on the state
    // this test set up.
    crypt_release_default();
    ASSERT_NE(nullptr, encrypted);
    // Copied first, as the encrypted text is the caller's to free.
    const std::string value = encrypted;
    free(encrypted);
    ASSERT_EQ(0u, value.find("$AES-128-CBC$"));

    setenv("DUMP_STORAGE_PASSWD", value.c_str(), 1);
    EXPECT_EQ(server.options().password, GetEnvPassword("DUMP_STORAGE_PASSWD"));
    // The same value through a whole command: the login succeeds only if the decrypted text
    // reaches the server.
    std::unique_ptr<tRepository> repo(GetStorageRepository(Parse({"--check-repository", "--dump-storage=" + ftp})));
    EXPECT_TRUE(LogsIn(*repo));

    // Taken as it is unless it starts with the prefix.
    for (const std::string plain : {"x$AES-128-CBC$abc", " $AES-128-CBC$", "plain", ""}) {
        // The prefix inside the text, the prefix after a space, no prefix, and a variable that is
        // set but empty.
        setenv("DUMP_STORAGE_PASSWD_SRC", plain.c_str(), 1);
        EXPECT_EQ(plain, GetEnvPassword("DUMP_STORAGE_PASSWD_SRC"));
    }
    // An unset variable reads as an empty password, not as an error.
    unsetenv("DUMP_STORAGE_PASSWD_DST");
    EXPECT_EQ("", GetEnvPassword("DUMP_STORAGE_PASSWD_DST"));
}

TEST_F(RepositoryOptions, AValueThatCannotBeDecryptedIsAnErrorNeverThePassword)
{
    xrbtest::CapturedLog log;
    // Pairs with GetCapturedStderr at the end of the test, which ends the capture and drops the
    // text.
    testing::internal::CaptureStderr();
    for (const std::string broken : {"$AES-128-CBC$", "$AES-128-CBC$AAAA$BBBB", "$AES-128-CBC$bm9pdg==$c2VjcmV0"}) {
        setenv("DUMP_STORAGE_PASSWD", broken.c_str(), 1);
        const std::string text =
            messageOf([&] { delete GetStorageRepository(Parse({"--check-repository", "--dump-storage=" + ftp})); });
        EXPECT_EQ(0u, text.find("Cannot decrypt the encrypted value")) << text;
        // The prefix has 13 characters, so for "$AES-128-CBC$AAAA$BBBB" the message must not
        // contain "AAAA$BBBB". The bare prefix leaves an empty rest, which find would report at 0
        // in any text; "$$$" is searched for instead.
        EXPECT_EQ(std::string::npos, text.find(broken.substr(13).empty() ? "$$$" : broken.substr(13))) << text;
    }
    // A key file that is not the one the value was made with.
    ASSERT_TRUE(crypt_init_default(nullptr));
    char* encrypted = crypt_encrypt("secret");
    crypt_release_default();
    const std::string value = encrypted;
    free(encrypted);
    // Replaced after the encryption, so the value is well formed but belongs to another key. It
    // must end in the same error, not in a garbled password.
    sandbox.write("etc/orx/private/secret_key", "another key of sixteen bytes or more");
    setenv("DUMP_STORAGE_PASSWD", value.c_str(), 1);
    EXPECT_EQ(0u, messageOf([] { GetEnvPassword("DUMP_STORAGE_PASSWD"); }).find("Cannot decrypt the encrypted value"));
    testing::internal::GetCapturedStderr();
    // No login was ever tried with a ciphertext.
    for (const std::string& line : server.commands())
        EXPECT_EQ(std::string::npos, line.find("USER")) << line;
}
