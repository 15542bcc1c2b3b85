/*
 * Checks the unpacking side: extraction as a whole, by name, by sub directory or by top-level
 * file, the listing of entries, and the rules that approve or refuse members. Tests make archives
 * with the system's tar or with Python, extract them into a fresh directory and compare the files,
 * the returned lines and the exceptions. Where the command itself matters, a recording script
 * takes the place of the sandbox's tar, and its record is parsed back into runs. Rules that depend
 * on tar's version run in child processes, because the version is read once per process. Tests
 * about owners and other users need root and are skipped without it.
 */
#include "repository-transport/archive/archive_extract.h"

#include "commons/exceptions.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/base/repository_interface.h"
#include "tests/repository-transport/archive/archive_test_support.h"
#include "tests/support/env_scope.h"
#include "tests/support/recording_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlax;
using namespace archivetest;
namespace fs = boost::filesystem;

namespace {

// One run of the recording tar: its arguments and the content of the list
// files it was given ("--files-from=..." and "--exclude-from=..." -> lines).
struct TarRun {
    // The arguments in order, without the program's name. The lists are keyed by the bare option,
    // such as "--files-from".
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> lists;
};

// Puts in place of the sandbox's tar a script that answers "--version" with
// versionText (fails without one), records every other run and hands it on
// to the system's tar.
std::string installRecordingTar(const xrbtest::Sandbox& sandbox, const std::string& versionText)
{
    // The script creates this file at its first recorded run. Version queries leave before that
    // point, so a missing record means that tar was never run to extract.
    const std::string record = sandbox.path("tar-runs");
    const std::string tar = sandbox.path("usr/lib64/orlax-9.0/hv-tar");
    fs::remove(tar);
    // Without a version text the script behaves like a tar that cannot answer: a message on stderr
    // and status 2.
    std::string version = versionText.empty() ? "echo 'tar: no version' >&2; exit 2"
                                              : "echo " + quoted(versionText) + "; exit 0";
    // The list files are copied into the record while tar is being started, because they are
    // temporary and gone once the extraction ends. In the script ${a%%=*} is the option and
    // ${a#*=} the path of its list. The final exec hands on the standard input, which carries the
    // archive, and leaves tar's exit status as the script's own.
    sandbox.write("usr/lib64/orlax-9.0/hv-tar",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --version ]; then " + version + "; fi\n"
                  "{\n"
                  "  echo '=== run'\n"
                  "  for a in \"$@\"; do\n"
                  "    printf 'arg %s\\n' \"$a\"\n"
                  "    case \"$a\" in --files-from=*|--exclude-from=*) sed \"s|^|list ${a%%=*} |\" \"${a#*=}\";; esac\n"
                  "  done\n"
                  "} >> " + quoted(record) + "\n"
                  "exec tar \"$@\"\n",
                  0755);
    return record;
}

// Reads the record line by line. Each "=== run" opens a new entry, and the script writes it before
// anything else of a run, so runs.back() has an entry to refer to.
std::vector<TarRun> tarRuns(const std::string& record)
{
    std::vector<TarRun> runs;
    for (const std::string& line : lines(readBytes(record))) {
        if (line == "=== run")
            runs.emplace_back();
        else if (line.compare(0, 4, "arg ") == 0)
            runs.back().args.push_back(line.substr(4));
        else if (line.compare(0, 5, "list ") == 0) {
            // In "list --files-from a/x" the option starts at 5 and the next blank is at 17. That
            // gives the key "--files-from" and the line "a/x"; later blanks stay part of the line.
            size_t blank = line.find(' ', 5);
            runs.back().lists[line.substr(5, blank - 5)].push_back(line.substr(blank + 1));
        }
    }
    return runs;
}

// Has its own sandbox, scratch directory and log capture for each test, so a tar replaced in one
// test does not reach the next.
class ExtractArchiveTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch / name; }

    // A fresh destination directory.
    std::string destination(const std::string& name = "dest")
    {
        // Emptied first, since tests call this once per row with the same name and then check what
        // is, or is not, in the directory.
        fs::remove_all(path(name));
        fs::create_directories(path(name));
        return path(name);
    }

    // An archive of a small tree made by the system's tar.
    std::string sampleArchive(const std::string& name = "a.tar", const std::string& options = "")
    {
        // Writes the same small tree at each call, so it may be used repeatedly. The archive holds
        // a directory a with x and b/y below it, and the files b and c.
        writeBytes(path("tree/a/x"), "x");
        writeBytes(path("tree/a/b/y"), "y");
        writeBytes(path("tree/b"), "b");
        writeBytes(path("tree/c"), "c");
        // The options go into the command unquoted, so that "-z" or several options at once reach
        // tar as such.
        shell("tar -c " + options + " -f " + quoted(path(name)) + " -C " + quoted(path("tree")) + " a b c");
        return path(name);
    }

    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    xrbtest::CapturedLog log;
};

// The exception of type E that action raises (a failure when none).
template <class E, class F>
E raised(F action)
{
    // Catches E and what derives from it, and returns a copy of type E. An exception of any other
    // type passes through and fails the test.
    try {
        action();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    // There is no E to return when nothing was raised, so the test is ended by an exception.
    throw std::runtime_error("nothing raised");
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Runs body in a process of its own (the tar version is read once per
// process) and expects it to report no problem.
void inFreshProcess(const std::function<std::string()>& body)
{
    // In this style the child starts the test program anew and runs only up to this statement, so
    // nothing that the parent process has already read, such as tar's version, is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs only in the child. The parent sees its exit status and, if that is not 0, the
    // problems it printed to stderr.
    EXPECT_EXIT(
        {
            std::string problems = body();
            fprintf(stderr, "%s", problems.c_str());
            fflush(stderr);
            _exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The lstat of every entry below dir, but below skip, with file contents and
// link targets: what an extraction must leave alone.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& skip)
{
    // Maps each path to one line of text, so two snapshots can be compared as maps: an added,
    // removed or altered entry makes them differ. Times are left out.
    std::map<std::string, std::string> state;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        std::string entry = it->path().string();
        if (entry == skip) {
            // Leaving out the entry alone would still walk into it, so the descent is cancelled
            // too. The destination may then change freely while everything around it is watched.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // With lstat a symbolic link is recorded as itself, not as the file it leads to.
        lstat(entry.c_str(), &st);
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode))
            text += " " + sha1(readBytes(entry));
        if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(entry).string();
        state[entry] = text;
    }
    struct stat st;
    lstat(dir.c_str(), &st);
    // The walk yields only entries below dir, so dir is added by hand, with just its mode.
    state[dir] = std::to_string(st.st_mode);
    return state;
}

} // namespace

TEST_F(ExtractArchiveTest, ArgumentsFollowTheSettings)
{
    const std::string record = installRecordingTar(sandbox, "tar (GNU tar) 1.34");
    const std::string archive = sampleArchive();
    struct Row {
        const char* what;
        std::function<void(UnpackSettings&)> set;
        std::vector<std::string> expected; // after "-f <archive>", list files as <list>
        std::vector<std::string> names, excludes;
    } rows[] = {
        {"defaults", [](UnpackSettings&) {}, {"-xvm", "--no-same-owner", "-C", "<dest>"}, {}, {}},
        {"sub path", [](UnpackSettings& s) { s.subPath = "a/b"; },
         {"-xvm", "--no-same-owner", "--strip-components=2", "--show-transformed-names", "-C", "<dest>", "--", "a/b"},
         {}, {}},
        {"strip", [](UnpackSettings& s) { s.stripComponents = 3; },
         {"-xvm", "--no-same-owner", "--strip-components=3", "--show-transformed-names", "-C", "<dest>"}, {}, {}},
        // Owners are never restored from an archive.
        {"owners", [](UnpackSettings& s) { s.samePermissions = s.sameOwner = true; },
         {"-xvm", "--same-permissions", "--no-same-owner", "-C", "<dest>"}, {}, {}},
        {"names", [](UnpackSettings& s) { s.names = {"b", "a/x", "a", "a", "c"}; },
         {"-xvm", "--no-same-owner", "-C", "<dest>", "--wildcards", "--verbatim-files-from", "--files-from=<list>"},
         {"a", "b", "c"}, {}},
        {"names without recursion",
         [](UnpackSettings& s) {
             s.names = {"b", "a/x", "a"};
             s.noRecursion = true;
             s.wildcards = false;
         },
         {"-xvm", "--no-same-owner", "-C", "<dest>", "--no-recursion", "--verbatim-files-from", "--files-from=<list>"},
         {"a", "a/x", "b"}, {}},
        {"excludes", [](UnpackSettings& s) { s.excludes = {"c", "a", "a/b"}; },
         {"-xvm", "--no-same-owner", "-C", "<dest>", "--wildcards", "--anchored", "--exclude-from=<list>"}, {},
         {"a", "a/*", "c", "c/*"}},
    };
    for (const Row& row : rows) {
        // A fresh record for each row, so that the count of runs below concerns this extraction
        // only.
        fs::remove(record);
        UnpackSettings settings;
        row.set(settings);
        std::vector<std::string> lines;
        const std::string dest = destination();
        ExtractArchive({archive}, dest, UserInfo(), lines, settings);
        std::vector<TarRun> runs = tarRuns(record);
        // The members are read from the headers: tar runs once, to extract.
        ASSERT_EQ(1u, runs.size()) << row.what;
        // Tar reads the archive written from the approved members, never
        // the archive itself, and writes below the destination as this
        // process holds it open.
        std::vector<std::string> args = runs[0].args;
        // The next lines index the first five arguments and erase them, so the test must stop here
        // if there are fewer.
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ("--quoting-style=escape", args[0]);
        EXPECT_EQ("-B", args[1]);
        EXPECT_EQ("--blocking-factor=2048", args[2]);
        EXPECT_EQ("-f", args[3]);
        EXPECT_EQ("-", args[4]);
        args.erase(args.begin(), args.begin() + 5);
        for (std::string& arg : args) {
            // The destination is passed as an open descriptor of a process, and both numbers
            // change from run to run. They are replaced by a fixed word before the comparison.
            if (boost::regex_match(arg, boost::regex("/proc/[0-9]+/fd/[0-9]+")))
                arg = "<dest>";
            // The names of the temporary lists vary as well; only the option and its place among
            // the arguments are compared. The contents are checked separately from the record.
            for (const char* option : {"--files-from=", "--exclude-from="})
                if (arg.compare(0, strlen(option), option) == 0)
                    arg = std::string(option) + "<list>";
        }
        EXPECT_EQ(row.expected, args) << row.what;
        if (!row.names.empty()) {
            EXPECT_EQ(row.names, runs[0].lists["--files-from"]) << row.what;
        }
        if (!row.excludes.empty()) {
            EXPECT_EQ(row.excludes, runs[0].lists["--exclude-from"]) << row.what;
            EXPECT_TRUE(log.hasLine("Excludes:"));
            EXPECT_TRUE(log.hasLine("- a/*"));
        }
        EXPECT_EQ(std::vector<std::string>{}, entriesWithPrefix(sandbox.tmpDir(), kRepoTransportTmpPrefix)) << row.what;
    }
}

TEST_F(ExtractArchiveTest, ExtractsWholeOrByName)
{
    const std::string archive = sampleArchive("a.tgz", "-z");
    // The extracted names are added after what the caller's vector already holds.
    std::vector<std::string> lines{"kept"};
    std::string dest = destination();
    ExtractArchive({archive}, dest, UserInfo(), lines, UnpackSettings());
    EXPECT_EQ("kept", lines[0]);
    EXPECT_TRUE(contains(lines, "a/b/y"));
    EXPECT_EQ("y", readBytes(dest + "/a/b/y"));

    UnpackSettings settings;
    settings.subPath = "a/b";
    lines.clear();
    dest = destination();
    ExtractArchive({archive}, dest, UserInfo(), lines, settings);
    // The two leading components are cut from the names reported too: a/b/y comes back as "y", and
    // a/b itself has nothing left to report.
    EXPECT_EQ(std::vector<std::string>{"y"}, lines);
    EXPECT_EQ("y", readBytes(dest + "/y"));

    settings = UnpackSettings();
    settings.names = {"a/b"};
    // The only file below a/b is excluded, so the directory's own line is all that remains.
    settings.excludes = {"a/b/y"};
    lines.clear();
    dest = destination();
    ExtractArchive({archive}, dest, UserInfo(), lines, settings);
    EXPECT_EQ(std::vector<std::string>{"a/b/"}, lines);
}

// The names of what tar extracted come back as their bytes whatever the
// locale tar runs in: the one it is given is missing here, so it falls back
// to ASCII, unless a UTF-8 locale of the environment's wins.
TEST_F(ExtractArchiveTest, ExtractedNamesAreTheMembersBytesInEveryLocale)
{
    // The first literal is split in two because the c of "cher" is a hexadecimal digit and would
    // otherwise be read as part of the escape \xbc. The last name ends in the byte e9, which is
    // not valid UTF-8 there.
    const std::vector<std::string> names{"b\xc3\xbc" "cher.example_info_2401011200.xml", "a\\b", "tab\tname",
                                         "line\nend", "latin\xe9"};
    for (const std::string& name : names)
        writeBytes(path("tree/") + name, name);
    std::string operands;
    for (const std::string& name : names)
        operands += " " + quoted(name);
    // With --no-unquote tar takes the operands as they stand; otherwise the \b in one of them
    // would be read as an escape and no such file found.
    shell("tar --no-unquote -c -f " + quoted(path("names.tar")) + " -C " + quoted(path("tree")) + operands);
    const struct {
        const char* what;
        const char* values[3]; // LANG, LC_ALL, LC_CTYPE; null: unset
    } locales[] = {
        {"nothing set", {nullptr, nullptr, nullptr}},
        {"C", {"C", "C", nullptr}},
        {"C.UTF-8", {nullptr, "C.UTF-8", nullptr}},
        {"character type C.UTF-8", {"C.UTF-8", nullptr, "C.UTF-8"}},
        {"a locale that is not installed", {"xx_NO.SUCH", "xx_NO.SUCH", nullptr}},
    };
    for (const auto& locale : locales) {
        // The variables hold for one round only; a null value unsets one.
        const xrbtest::EnvScope scope(
            {{"LANG", locale.values[0]}, {"LC_ALL", locale.values[1]}, {"LC_CTYPE", locale.values[2]}});
        std::vector<std::string> lines;
        const std::string dest = destination();
        ExtractArchive({path("names.tar")}, dest, UserInfo(), lines, UnpackSettings());
        // Order counts as well: the members were packed in the order of names, and tar reports
        // them as it extracts them. The name with a line end in it must come back as one entry.
        EXPECT_EQ(names, lines) << locale.what;
        for (const std::string& name : names)
            EXPECT_EQ(name, readBytes(dest + "/" + name)) << locale.what;
    }
}

// Plain, gzip and split archives reach tar alike: as the archive written
// from the approved members, the volumes read in order.
// Tar writes below the destination as this process holds it open: the
// destination's name swapped for another directory after it was opened
// (here by the tar that is about to run) leaves that other one empty.
TEST_F(ExtractArchiveTest, TarWritesIntoTheHeldDestinationNotWhatItsNameLeadsToLater)
{
    const std::string archive = sampleArchive();
    const std::string dest = destination();
    const std::string held = path("held");
    const std::string tar = sandbox.path("usr/lib64/orlax-9.0/hv-tar");
    fs::remove(tar);
    // On its first extraction run the script moves the opened directory to "held" and makes an
    // empty one under the old name, then starts tar. The test for "held" keeps this from happening
    // twice, and status 9 would show that the swap itself failed.
    sandbox.write("usr/lib64/orlax-9.0/hv-tar",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --version ]; then exec tar --version; fi\n"
                  "if [ ! -e " + quoted(held) + " ]; then mv " + quoted(dest) + " " + quoted(held) +
                      " && mkdir " + quoted(dest) + " || exit 9; fi\n"
                  "exec tar \"$@\"\n",
                  0755);
    std::vector<std::string> lines;
    ExtractArchive({archive}, dest, UserInfo(), lines, UnpackSettings());
    // The files arrive in the moved directory, since tar was given the open directory and not its
    // name.
    for (const char* member : {"a/x", "a/b/y", "b", "c"})
        EXPECT_TRUE(fs::is_regular_file(held + "/" + member)) << member;
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ExtractArchiveTest, GzipAndVolumesReachTarAsOneArchive)
{
    const std::string record = installRecordingTar(sandbox, "tar (GNU tar) 1.34");
    // Random bytes do not compress, and any two parts in the wrong order would change the content,
    // so a mistake in joining the volumes shows.
    writeBytes(path("tree/big"), randomBytes(50000, 2));
    shell("tar -cf " + quoted(path("whole.tar")) + " -C " + quoted(path("tree")) + " big");
    const std::string whole = readBytes(path("whole.tar"));
    // A blank, a dollar sign, a quote and a backslash in the names would break a command that
    // passed them through a shell without quoting.
    const std::vector<std::string> volumes{path("v 1.tar"), path("v$HOME'2.tar"), path("v\\3.tar")};
    // 20000 is no multiple of 512, so the volumes are cut within a block, in the middle of the
    // file's data.
    writeBytes(volumes[0], whole.substr(0, 20000));
    writeBytes(volumes[1], whole.substr(20000, 20000));
    writeBytes(volumes[2], whole.substr(40000));
    shell("gzip -c " + quoted(path("whole.tar")) + " > " + quoted(path("whole.tgz")));

    for (const std::vector<std::string>& archives :
         {std::vector<std::string>{path("whole.tar")}, std::vector<std::string>{path("whole.tgz")}, volumes}) {
        fs::remove(record);
        std::vector<std::string> lines;
        const std::string dest = destination();
        ExtractArchive(archives, dest, UserInfo(), lines, UnpackSettings());
        EXPECT_EQ(std::vector<std::string>{"big"}, lines) << archives[0];
        EXPECT_EQ(readBytes(path("tree/big")), readBytes(dest + "/big")) << archives[0];
        // The record is removed before each round, so run 0 is this extraction. Its first six
        // arguments reach up to "-xvm"; position 4 holds the operand of "-f".
        std::vector<std::string> extraction = tarRuns(record).at(0).args;
        extraction.resize(6);
        EXPECT_EQ("-B", extraction[1]);
        EXPECT_EQ("-xvm", extraction[5]) << "no -z: tar gets a plain archive";
        // Tar is not told the path of any volume: it reads its archive from the standard input.
        EXPECT_EQ(archives.end(), std::find(archives.begin(), archives.end(), extraction[4]));
        EXPECT_EQ(std::vector<std::string>{}, entriesWithPrefix(sandbox.tmpDir(), kRepoTransportTmpPrefix));
    }

    // A missing volume, and one cut off within a member: tar, seeing only
    // an archive that ends early, might be content.
    std::vector<std::string> lines;
    // 50000 bytes fill 98 blocks of 512, which is 50176 bytes. With the header before them, this
    // volume holds the member whole and only the archive's end is lacking, so what fails is the
    // missing second volume, not a cut member.
    writeBytes(volumes[0], whole.substr(0, 512 + 50176));
    for (const std::vector<std::string>& broken :
         {std::vector<std::string>{volumes[0], path("no such volume")}, std::vector<std::string>{volumes[1]},
          std::vector<std::string>{path("v 1.tar")}}) {
        const std::string dest = destination();
        // The third case uses the same path as the first, so the file is cut short only when its
        // turn comes: 20000 bytes end in the middle of the data.
        if (broken.size() == 1 && broken[0] == path("v 1.tar"))
            writeBytes(volumes[0], whole.substr(0, 20000));
        EXPECT_ANY_THROW(ExtractArchive(broken, dest, UserInfo(), lines, UnpackSettings())) << broken[0];
        // The failure must show before anything has been written, not after part of a member has
        // reached the disk.
        EXPECT_TRUE(fs::is_empty(dest)) << broken[0];
    }
}

// Large members reach tar straight from the volumes, small ones through a
// buffer: whatever mix of sizes, however the volumes cut the archive (within
// a header, within large data, at a block's edge), tar writes every byte in
// place, and a selection feeds the members it chose alone.
TEST_F(ExtractArchiveTest, MembersOfEverySizeArriveWholeAcrossVolumes)
{
    // The sizes lie around the edges: empty, one byte below, at and above 64 KiB, one byte more
    // than a 512-byte block, a few bytes over 3 MiB, and a whole number of blocks above 1 MiB.
    const std::vector<std::pair<std::string, size_t>> files{
        {"empty", 0}, {"small", 700}, {"under", (64 << 10) - 1}, {"edge", 64 << 10}, {"over", (64 << 10) + 1},
        {"big", (3 << 20) + 7}, {"after", 513}, {"sub/deep", (1 << 20) + 512}};
    std::vector<std::string> names;
    unsigned seed = 10;
    for (const auto& file : files) {
        // Each file has a seed of its own, so bytes that land in the wrong file change its sum.
        writeBytes(path("tree/" + file.first), randomBytes(file.second, ++seed));
        names.push_back(file.first);
    }
    shell("tar -cf " + quoted(path("whole.tar")) + " -C " + quoted(path("tree")) + " empty small under edge over "
          "big after sub");
    shell("gzip -c " + quoted(path("whole.tar")) + " > " + quoted(path("whole.tgz")));
    const std::string whole = readBytes(path("whole.tar"));
    std::vector<std::string> volumes;
    size_t from = 0;
    // The cuts must ascend, as each volume runs from the previous one. With one 512-byte header
    // per member, 1700 falls in the data of "small", which spans 1024 to 1724, while 1500000 falls
    // in "big" and 3500000 in "sub/deep". The largest file thus spans two volumes.
    for (size_t cut : {size_t(1700), size_t(3000), size_t(200000), size_t(1500000), size_t(3500000), whole.size()}) {
        volumes.push_back(path("v" + std::to_string(volumes.size()) + ".tar"));
        writeBytes(volumes.back(), whole.substr(from, cut - from));
        from = cut;
    }

    for (const std::vector<std::string>& archives :
         {std::vector<std::string>{path("whole.tar")}, std::vector<std::string>{path("whole.tgz")}, volumes}) {
        std::vector<std::string> lines;
        const std::string dest = destination();
        ExtractArchive(archives, dest, UserInfo(), lines, UnpackSettings());
        for (const auto& file : files)
            EXPECT_EQ(sha1(readBytes(path("tree/" + file.first))), sha1(readBytes(dest + "/" + file.first)))
                << file.first << " from " << archives[0];

        const std::string sub = destination("sub-only");
        lines.clear();
        // The sub directory lies behind all the large members, which have to be passed over. The
        // files keep the "sub/" in their path.
        ExtractArchiveSubDir(archives, "sub", sub, lines);
        EXPECT_EQ(sha1(readBytes(path("tree/sub/deep"))), sha1(readBytes(sub + "/sub/deep"))) << archives[0];
        EXPECT_FALSE(fs::exists(sub + "/big")) << archives[0];
    }
}

TEST_F(ExtractArchiveTest, NoArchiveOrNoTarFormat)
{
    const std::string record = installRecordingTar(sandbox, "tar (GNU tar) 1.34");
    std::vector<std::string> lines;
    // An empty list of archives is turned down with an exception type of its own, before tar is
    // run, as the missing record shows.
    auto noArchive = raised<ExTraceableBase<ExDefault>>(
        [&] { ExtractArchive({}, destination(), UserInfo(), lines, UnpackSettings()); });
    EXPECT_STREQ("Archiver error: no files to extract", noArchive.what());
    EXPECT_EQ("IRepository::ArchiverError", noArchive.getName());
    EXPECT_FALSE(fs::exists(record));

    writeBytes(path("text.tar"), "not an archive");
    RepositoryException wrong = raised<RepositoryException>(
        [&] { ExtractArchive({path("text.tar")}, destination(), UserInfo(), lines, UnpackSettings()); });
    // A file that is no archive is told apart from other failures by code 2.
    EXPECT_EQ(2, wrong.code);
    EXPECT_STREQ("Repository error: File has wrong format", wrong.what());
}

TEST_F(ExtractArchiveTest, FailureCarriesTheLinesPrintedBeforeIt)
{
    writeBytes(path("tree/a.txt"), "a");
    writeBytes(path("tree/blocked/f"), "f");
    shell("tar -cf " + quoted(path("a.tar")) + " -C " + quoted(path("tree")) + " a.txt blocked/f");
    const std::string dest = destination();
    // The archive needs a directory "blocked", and the file of that name makes tar fail on the
    // second member, after it has already extracted a.txt.
    writeBytes(dest + "/blocked", "a file where the archive has a directory");

    std::vector<std::string> lines{"before"};
    ArchiveException e = raised<ArchiveException>(
        [&] { ExtractArchive({path("a.tar")}, dest, UserInfo(), lines, UnpackSettings()); });
    // On failure the lines move into the exception, with those the caller had before, and the
    // caller's vector is left empty.
    EXPECT_EQ(std::vector<std::string>{}, lines);
    EXPECT_EQ((std::vector<std::string>{"before", "a.txt", "blocked/f"}), e.outputLines);
    const std::string message = e.what();
    EXPECT_EQ(0u, message.find("Archive error: from " + path("a.tar") + " to " + dest + ":\n")) << message;
    EXPECT_NE(std::string::npos, message.find("Not a directory")) << message;
    EXPECT_EQ("ArchiveError", e.getName());
}

TEST_F(ExtractArchiveTest, NamesNeverReachTarAsOptions)
{
    const std::string archive = sampleArchive();
    const std::string record = installRecordingTar(sandbox, "tar (GNU tar) 1.34");
    const std::string command = "--to-command=touch " + path("pwned");
    std::vector<std::string> lines;
    // The name comes once through settings.names and once as a line of the caller's list file.
    // Both are refused before tar runs, which the missing record proves.
    for (int where = 0; where < 2; ++where) {
        fs::remove(record);
        UnpackSettings settings;
        if (where == 0) {
            // The harmless name "b" stands beside the bad one: a single refused name stops the
            // whole extraction.
            settings.names = {"b", command};
        } else {
            writeBytes(path("list"), "b\n" + command + "\n");
            settings.namesListFile = path("list");
        }
        ArchiveException e = raised<ArchiveException>(
            [&] { ExtractArchive({archive}, destination(), UserInfo(), lines, settings); });
        EXPECT_NE(std::string::npos, std::string(e.what()).find("refused member name '--to-command=touch"));
        EXPECT_FALSE(fs::exists(record)) << "tar ran";
    }
    // A sub path is an operand, never an option: tar looks for a member of that name.
    UnpackSettings settings;
    // The sub path follows a "--" on tar's command line, so this text is looked up as a member and
    // not obeyed.
    settings.subPath = command;
    ArchiveException e = raised<ArchiveException>(
        [&] { ExtractArchive({archive}, destination(), UserInfo(), lines, settings); });
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Not found in archive")) << e.what();
    // The file would exist if any of the three attempts had run the command.
    EXPECT_FALSE(fs::exists(path("pwned")));
}

TEST_F(ExtractArchiveTest, SubDirectoryAndTopLevel)
{
    writeBytes(path("tree/.discovered/d1/props"), "p");
    writeBytes(path("tree/top.xml"), "t");
    writeBytes(path("tree/dir/inner"), "i");
    shell("tar -cf " + quoted(path("a.tar")) + " -C " + quoted(path("tree")) + " .discovered top.xml dir");

    std::vector<std::string> lines;
    std::string dest = destination();
    // The chosen directory keeps its own name below the destination, unlike a subPath, which is
    // stripped.
    ExtractArchiveSubDir({path("a.tar")}, ".discovered", dest, lines);
    EXPECT_TRUE(fs::exists(dest + "/.discovered/d1/props"));
    EXPECT_FALSE(fs::exists(dest + "/top.xml"));
    EXPECT_TRUE(contains(lines, ".discovered/d1/props"));

    lines.clear();
    dest = destination();
    ExtractArchiveRoot({path("a.tar")}, dest, lines);
    EXPECT_TRUE(fs::exists(dest + "/top.xml"));
    // Only files directly at the top level are written: what lies inside a directory of the
    // archive is left out, dot directories included.
    EXPECT_FALSE(fs::exists(dest + "/dir/inner"));
    EXPECT_FALSE(fs::exists(dest + "/.discovered/d1"));

    auto failure = raised<ExTraceableBase<ExDefault>>(
        [&] { ExtractArchiveRoot({path("a.tar"), path("a.tar")}, path("missing"), lines); });
    const std::string message = failure.what();
    EXPECT_EQ(0u, message.find("Archiver error: unable to extract files from " + path("a.tar") + ", " + path("a.tar") +
                               " to " + path("missing") + ":\n"))
        << message;
}

// Only the chosen top-level files are written, each as the last of its
// occurrences; a name that cannot pass through a list file word for word
// makes it the whole top level again.
TEST_F(ExtractArchiveTest, ChosenTopLevelFilesOnly)
{
    // The size must exceed 4, so a file named just ".xml" is not chosen. The test also keeps the
    // subtraction from wrapping round on short names.
    const auto chosen = [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0;
    };
    writeBytes(path("tree/top.xml"), "old");
    writeBytes(path("tree/content.tgz"), "c");
    writeBytes(path("tree/dir/inner.xml"), "i");
    shell("tar -cf " + quoted(path("a.tar")) + " -C " + quoted(path("tree")) + " top.xml content.tgz dir");
    writeBytes(path("tree/top.xml"), "new");
    // With -r tar appends, so the archive now holds top.xml twice, "old" and then "new", and the
    // later one has to win.
    shell("tar -rf " + quoted(path("a.tar")) + " -C " + quoted(path("tree")) + " top.xml");

    std::vector<std::string> lines;
    std::string dest = destination();
    ExtractArchiveRootFiles({path("a.tar")}, dest, chosen, lines);
    EXPECT_EQ("new", readBytes(dest + "/top.xml"));
    EXPECT_FALSE(fs::exists(dest + "/content.tgz"));
    EXPECT_FALSE(fs::exists(dest + "/dir"));
    EXPECT_TRUE(contains(lines, "top.xml"));
    EXPECT_FALSE(contains(lines, "content.tgz"));

    // The backslash is what cannot pass through a list file unchanged. The whole top level is then
    // extracted, so content.tgz appears although it was not chosen, while dir/inner.xml still
    // stays out.
    writeBytes(path("tree/back\\slash.xml"), "b");
    shell("tar -rf " + quoted(path("a.tar")) + " -C " + quoted(path("tree")) + " 'back\\slash.xml'");
    lines.clear();
    dest = destination("whole");
    ExtractArchiveRootFiles({path("a.tar")}, dest, chosen, lines);
    EXPECT_EQ("b", readBytes(dest + "/back\\slash.xml"));
    EXPECT_TRUE(fs::exists(dest + "/content.tgz"));
    EXPECT_FALSE(fs::exists(dest + "/dir/inner.xml"));

    lines.clear();
    dest = destination("none");
    // When nothing is chosen, nothing may be extracted. Handing tar an empty selection as if there
    // were none would unpack everything.
    ExtractArchiveRootFiles({path("a.tar")}, dest, [](const std::string&) { return false; }, lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fs::is_empty(dest));

    // A top level of more names than the checks keep, inside an import's
    // scope and outside: the chosen file is still found among them.
    pythonTar(path("wide.tar"), "for i in range(9000): add('f%05d' % i + 'x' * 90)\nadd('last.xml', b'L')\n");
    for (bool reuse : {false, true}) {
        // The object works by being alive, so it is held for the whole round; with a null pointer
        // the round runs without it. The check of the dump that follows gives the reusing round a
        // verdict to fall back on.
        std::unique_ptr<ArchiveVerdictReuse> scope(reuse ? new ArchiveVerdictReuse : nullptr);
        if (reuse)
            CheckDumpArchive({path("wide.tar")});
        lines.clear();
        dest = destination(reuse ? "wide-reused" : "wide");
        ExtractArchiveRootFiles({path("wide.tar")}, dest, chosen, lines);
        EXPECT_EQ(std::vector<std::string>{"last.xml"}, lines) << reuse;
        EXPECT_EQ("L", readBytes(dest + "/last.xml")) << reuse;
    }
}

TEST_F(ExtractArchiveTest, ListingAndEntryWalk)
{
    // The time comparison below depends on the time zone, so a fixed one is set. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2014-07-05 10:07:33 in Berlin, in summer time
    const long mtime = 1404547653;
    // The text passes through C++ and then Python, so four backslashes end up as one, and \\n and
    // \\t as a line end and a tab. The listing has to give all three back as real characters.
    pythonTar(path("a.tar"),
              "special('dir/', tarfile.DIRTYPE, mode=0o750, uname='admin', gname='users', mtime=" +
                  std::to_string(mtime) + ")\n"
                  "add('dir/a b\\\\c\\nd\\te', b'12345', mode=0o4644)\n"
                  "special('dir/l', tarfile.SYMTYPE, linkname='a')\n"
                  "special('dir/h', tarfile.LNKTYPE, linkname='dir/a b\\\\c\\nd\\te')\n");

    boost::shared_ptr<TarArchiveMeta> meta = getTarArchiveMeta({path("a.tar")});
    ASSERT_EQ(4u, meta->GetEntries().size());
    EXPECT_EQ("dir/a b\\c\nd\te", meta->GetEntries()[1]->name);
    // Every member lies below "dir", so the tree has one child at its top.
    EXPECT_EQ(1u, meta->GetTree().children.size());

    std::vector<ArchiveEntryProps> walked;
    ForEachArchiveEntry({path("a.tar")}, [&walked](const ArchiveEntryProps& props) { walked.push_back(props); });
    ASSERT_EQ(4u, walked.size());
    // The trailing '/' of a directory member is not part of the reported path.
    EXPECT_EQ("dir", walked[0].path);
    EXPECT_EQ('d', walked[0].type);
    EXPECT_EQ("0750", walked[0].mode);
    EXPECT_EQ("admin", walked[0].owner);
    EXPECT_EQ("users", walked[0].group);
    // Times are reported in whole minutes: 1404547653 leaves a remainder of 33 and becomes
    // 1404547620.
    EXPECT_EQ(mtime - mtime % 60, walked[0].mtime);
    EXPECT_EQ('f', walked[1].type);
    EXPECT_EQ(5, walked[1].size);
    // The member was packed with mode 04644; the set-uid bit is not reported.
    EXPECT_EQ("0644", walked[1].mode);
    EXPECT_EQ('l', walked[2].type);
    // A hard link is reported as an ordinary file, while the symbolic link before it has a type of
    // its own.
    EXPECT_EQ('f', walked[3].type);
    unsetenv("TZ");
    tzset();

    // The first two bytes are the gzip signature, so the file is taken for gzip data and the
    // failure comes from unpacking it.
    writeBytes(path("garbage"), "\x1f\x8b not really gzip");
    auto failure = raised<ExTraceableBase<ExDefault>>([&] { getTarArchiveMeta({path("garbage")}); });
    EXPECT_EQ(0u, std::string(failure.what()).find("Archiver error: from " + path("garbage") + ":\n")) << failure.what();
}

TEST(ArchiveMembers, OnlyFilesDirectoriesAndHardLinksWithin)
{
    // Builds a member as it would be read from a header. The type is tar's type character: '0' or
    // a zero byte for a file, '1' a hard link, '2' a symbolic link, '5' a directory.
    auto m = [](char type, const std::string& name, const std::string& link = "", uint32_t mode = 0644) {
        TarMember member;
        member.type = type;
        member.name = name;
        member.linkName = link;
        member.mode = mode;
        return member;
    };
    TarMember sparse = m('0', "sparse");
    sparse.unsupportedRecord = "GNU.sparse.name";
    // The first row may be extracted: repeated files, hard links to earlier files, and names with
    // "./" or doubled slashes are fine. The rest are refused for one reason each. A hard link must
    // name an earlier file, not a later one, a directory or itself, and nothing may lie below a
    // path that is already a file or a hard link.
    struct Row {
        std::vector<TarMember> members;
        std::string refusal; // a part of it; "" when the archive may be extracted
    } rows[] = {
        {{m('5', "./", "", 0755), m('0', "./a"), m('5', "s/", "", 02755), m('7', "contiguous"), m('\0', "old"),
          m('0', "d//e/./f", "", 04755), m('1', "d/h", "./d/e/f"), m('1', "h2", "d/h"), m('0', "a")},
         ""},
        {{m('0', "/etc/passwd")}, "'/etc/passwd' is absolute"},
        {{m('0', "a/../../x")}, "has a '..' component"},
        {{m('0', "--to-command=x")}, "it begins with '-'"},
        {{m('0', "")}, "it has no name"},
        {{m('0', "./")}, "its name ends in '/'"},
        {{m('0', "file/")}, "its name ends in '/'"},
        {{m('0', "a"), m('0', "a/b")}, "below the file 'a'"},
        {{m('0', "a"), m('1', "h", "a"), m('5', "h/c")}, "below the file 'h'"},
        {{m('0', "a"), m('5', "a/")}, "replaces a member of another kind"},
        {{m('0', "d/f"), m('0', "d")}, "replaces a member of another kind"},
        {{m('1', "h", "later"), m('0', "later")}, "'later' is no earlier file"},
        {{m('5', "d/"), m('1', "h", "d")}, "'d' is no earlier file"},
        {{m('0', "h"), m('1', "h", "./h")}, "is no earlier file"},
        {{m('1', "h", "/etc/shadow")}, "is absolute"},
        {{m('1', "h", "../x")}, "has a '..' component"},
        {{m('2', "l", "x")}, "it holds the symbolic link 'l'"},
        {{m('3', "null")}, "it holds the special member 'null'"},
        {{m('6', "fifo")}, "it holds the special member 'fifo'"},
        {{m('S', "old-sparse")}, "it holds the special member"},
        {{m('V', "label")}, "it holds the special member"},
        {{sparse}, "pax record 'GNU.sparse.name'"},
        // A name is shown with its control bytes escaped: it never forges a line.
        {{m('2', "l\n-rw-r--r-- root/root", "/x")}, "'l\\012-rw-r--r-- root/root'"},
    };
    for (const Row& row : rows) {
        std::string refusal;
        ApproveMembers(row.members, refusal);
        // Dumps are judged by the same rules, so both functions have to give the same text for
        // every row.
        EXPECT_EQ(refusal, RefuseDumpMembers(row.members));
        if (row.refusal.empty()) {
            EXPECT_EQ("", refusal) << row.members.back().name;
        } else {
            EXPECT_NE(std::string::npos, refusal.find(row.refusal)) << row.members.back().name << ": " << refusal;
            // A refusal has to stay on one line even when the member's name contains a line end.
            EXPECT_EQ(std::string::npos, refusal.find('\n')) << refusal;
        }
    }

    // What the first row creates: plain names, permission bits only, hard
    // links naming the file they link.
    std::string refusal;
    const std::vector<ApprovedMember> approved = ApproveMembers(rows[0].members, refusal);
    std::vector<std::string> shown;
    for (const ApprovedMember& member : approved)
        shown.push_back(std::to_string(member.kind) + " " + member.path + " " + member.linkPath + " " +
                        std::to_string(member.mode));
    // Kinds are 0 for a file, 1 for a directory and 2 for a hard link. Modes are printed in
    // decimal: 420 is 0644 and 493 is 0755, so 02755 and 04755 have both lost their set-id bits.
    // "d//e/./f" has become "d/e/f", and h2 still names d/h, itself a hard link.
    EXPECT_EQ((std::vector<std::string>{"0 a  420", "1 s  493", "0 contiguous  420", "0 old  420",
                                        "0 d/e/f  493", "2 d/h d/e/f 420", "2 h2 d/h 420", "0 a  420"}),
              shown);
}

TEST(ArchiveMembers, DumpsHoldFilesAndDirectoriesOnly)
{
    auto m = [](char type, const std::string& name, const std::string& link = "") {
        TarMember member;
        member.type = type;
        member.name = name;
        member.linkName = link;
        return member;
    };
    // A hard link is accepted in a dump as long as the file it names came earlier, as c_1.tgz does
    // here.
    EXPECT_EQ("", RefuseDumpMembers({m('5', "clients/"), m('0', "clients/c_info_1.xml"), m('\0', "old"),
                                     m('0', "c_1.tgz"), m('1', "c_2.tgz", "c_1.tgz")}));
    const struct {
        TarMember member;
        const char* refusal;
    } rows[] = {
        {m('2', "clients/l", "x"), "it holds the symbolic link 'clients/l'"},
        {m('1', "clients/h", "clients/c_info_1.xml"),
         "refused archive member 'clients/h': its link target 'clients/c_info_1.xml' is no earlier file of the archive"},
        {m('3', "null"), "it holds the special member 'null'"},
        {m('4', "disk"), "it holds the special member 'disk'"},
        {m('6', "fifo"), "it holds the special member 'fifo'"},
    };
    // Each member follows one plain file "a", so the refusal comes from the second member. The
    // link's target is not among them, which makes it a link to no earlier file. Here the whole
    // text is compared, not a part of it.
    for (const auto& row : rows)
        EXPECT_EQ(row.refusal, RefuseDumpMembers({m('0', "a"), row.member}));
}

// An import checks its archive before each extraction and reads its headers
// once; an archive replaced at the same path is judged anew.
TEST_F(ExtractArchiveTest, ReusedVerdictsFollowTheArchiveFile)
{
    // Verdicts are kept while this object lives, so it has to span both the approval and the later
    // refusal.
    ArchiveVerdictReuse reuse;
    const std::string archive = sampleArchive();
    std::vector<std::string> lines;
    ExtractArchive({archive}, destination(), UserInfo(), lines, UnpackSettings());
    CheckDumpArchive({archive});

    fs::create_directories(path("hostile"));
    fs::create_symlink("/etc/x", path("hostile/l"));
    shell("tar -cf " + quoted(path("b.tar")) + " -C " + quoted(path("hostile")) + " l");
    // The new archive is built under another name and renamed over the old one. The path stays the
    // same while the file behind it changes, so a verdict remembered by path alone would wrongly
    // let it through.
    fs::rename(path("b.tar"), archive);
    const ArchiveException refused = raised<ArchiveException>(
        [&] { ExtractArchive({archive}, destination(), UserInfo(), lines, UnpackSettings()); });
    EXPECT_NE(std::string::npos, std::string(refused.what()).find("it holds the symbolic link 'l'")) << refused.what();
    // The same refusal arrives as a different exception type here than from ExtractArchive.
    const RepositoryException notDump = raised<RepositoryException>([&] { CheckDumpArchive({archive}); });
    EXPECT_NE(std::string::npos, std::string(notDump.what()).find("it holds the symbolic link 'l'")) << notDump.what();
}

TEST_F(ExtractArchiveTest, HostileArchivesWriteNothingOutsideTheDestination)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "extraction as root";
    const std::string parent = path("watched");
    // This directory and the destination are siblings, so "../outside" in a member's name or link
    // would lead from one to the other.
    const std::string outside = parent + "/outside";
    writeBytes(outside + "/victim", "original");
    // Rows marked false are extracted, but without their set-id bits and foreign owners. The
    // others must be refused as a whole.
    struct Row {
        const char* what;
        std::string members; // Python
        bool refused;
    } rows[] = {
        {"absolute member", "add('" + outside + "/victim', b'pwned')", true},
        {"member with ..", "add('../outside/victim', b'pwned')", true},
        {"symbolic link out, file through it",
         "special('l', tarfile.SYMTYPE, linkname='../outside')\nadd('l/victim', b'pwned')", true},
        {"absolute symbolic link, file through it",
         "special('l', tarfile.SYMTYPE, linkname='" + outside + "')\nadd('l/victim', b'pwned')", true},
        {"hard link to a file outside", "special('h', tarfile.LNKTYPE, linkname='" + outside + "/victim')", true},
        {"hard link up and out", "special('h', tarfile.LNKTYPE, linkname='../outside/victim')", true},
        {"member named like an option", "add('--to-command=sh -c \"echo pwned > ../outside/victim\"', b'x')", true},
        {"device node", "special('null', tarfile.CHRTYPE, devmajor=1, devminor=3)", true},
        {"fifo", "special('fifo', tarfile.FIFOTYPE)", true},
        {"set-uid root file", "add('suid', b'#!/bin/sh\\n', mode=0o4755, uid=0, gid=0)", false},
        {"set-id file of another owner", "add('sgid', b'#!/bin/sh\\n', mode=0o6755, uid=1234, gid=1234)", false},
    };
    for (const Row& row : rows) {
        pythonTar(path("hostile.tar"), row.members);
        const std::string dest = parent + "/dest";
        fs::remove_all(dest);
        fs::create_directories(dest);
        // Taken after the destination was made anew, so that only the extraction itself can cause
        // a difference.
        const std::map<std::string, std::string> before = snapshot(parent, dest);

        std::vector<std::string> lines;
        bool refused = false;
        try {
            ExtractArchive({path("hostile.tar")}, dest, UserInfo(), lines, UnpackSettings());
        } catch (const ArchiveException& e) {
            refused = true;
            const std::string message = e.what();
            // An exception alone is not enough: the text must show that the member check refused
            // the archive, and not that tar stumbled over it.
            EXPECT_TRUE(message.find("refused archive") != std::string::npos ||
                        message.find("it holds the") != std::string::npos)
                << row.what << ": " << message;
        }
        EXPECT_EQ(row.refused, refused) << row.what;
        if (row.refused) {
            // The refusal comes before anything is written, even where a first member would have
            // been extracted ahead of the second.
            EXPECT_TRUE(fs::is_empty(dest)) << row.what;
            // The other extractions refuse it too.
            EXPECT_THROW(ExtractArchiveRoot({path("hostile.tar")}, dest, lines), ExTraceableBase<ExDefault>)
                << row.what;
        }
        EXPECT_EQ(before, snapshot(parent, dest)) << row.what;
        // For refused rows the directory is empty and this loop does nothing; it examines what the
        // two accepted rows wrote. As the test runs as root, uid 0 means that the archive's owner
        // was not taken over.
        for (fs::directory_iterator it(dest), end; it != end; ++it) {
            struct stat st;
            ASSERT_EQ(0, lstat(it->path().c_str(), &st));
            EXPECT_EQ(0u, st.st_mode & 06000) << row.what << ": set-id bits restored";
            EXPECT_EQ(0u, st.st_uid) << row.what << ": foreign owner restored";
        }
    }
}

// Owners and set-id bits never come from an archive, whatever the settings.
TEST_F(ExtractArchiveTest, NoOwnerNorSetIdBitFromAnArchive)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "extraction as root";
    // The members cover a plain file, a set-uid file and a directory with set-gid and sticky bits,
    // all of an owner other than root.
    pythonTar(path("a.tar"), "add('f', b'x', mode=0o640, uid=1234, gid=1235)\n"
                             "add('s', b'x', mode=0o4750, uid=1234, gid=1235)\n"
                             "special('d', tarfile.DIRTYPE, mode=0o3775, uid=1234, gid=1235)");
    // The second round asks for owners and permissions to be restored and must give the same
    // result.
    for (bool asked : {false, true}) {
        UnpackSettings settings;
        settings.sameOwner = settings.samePermissions = asked;
        std::vector<std::string> lines;
        const std::string dest = destination();
        ExtractArchive({path("a.tar")}, dest, UserInfo(), lines, settings);
        for (const char* name : {"f", "s", "d"}) {
            struct stat st;
            ASSERT_EQ(0, stat((dest + "/" + name).c_str(), &st));
            EXPECT_EQ(0u, st.st_uid) << name;
            EXPECT_EQ(0u, st.st_gid) << name;
            // The mask 07000 takes in the sticky bit besides set-uid and set-gid.
            EXPECT_EQ(0u, st.st_mode & 07000) << name;
        }
    }
}

// Run as another user, tar reads the archive it is given and writes as that
// user into the destination it may write.
TEST_F(ExtractArchiveTest, RunAsUserExtractsAsThatUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    xrbtest::ThrowawayUser user{xrbtest::ThrowawayUserOptions()};
    ASSERT_TRUE(user.created());
    OpenTreesToOtherUsers(scratch.path(), sandbox.root());
    const std::string archive = sampleArchive("a.tgz", "-z");
    // The second round selects one name, so the other user's tar also has to read a list file made
    // for it.
    for (bool whole : {true, false}) {
        const std::string dest = destination();
        // The directory is made by root, so it is handed over before tar writes to it as the user.
        ASSERT_EQ(0, chown(dest.c_str(), user.uid(), user.gid()));
        UnpackSettings settings;
        if (!whole)
            settings.names = {"a/b/y"};
        std::vector<std::string> lines;
        ExtractArchive({archive}, dest, UserInfo(user.name(), ""), lines, settings);
        EXPECT_EQ("y", readBytes(dest + "/a/b/y")) << whole;
        // The file c tells the rounds apart: it is there after the whole extraction and absent
        // after the selection.
        EXPECT_EQ(whole, fs::exists(dest + "/c")) << whole;
        struct stat st;
        ASSERT_EQ(0, stat((dest + "/a/b/y").c_str(), &st));
        EXPECT_EQ(user.uid(), st.st_uid) << whole;
    }
}

// ---- Rules that depend on the installed tar's version ---------------------------

namespace {

// Extracts a sample archive with a tar that calls itself `versionText` and
// returns the extraction run and the log.
std::string withTarVersion(const std::string& versionText, const UnpackSettings& settings,
                           const std::function<std::string(const TarRun&, const xrbtest::RecordingLog&)>& check)
{
    // The version tests have no fixture, so each call sets up its own surroundings. It is meant to
    // run within inFreshProcess, since tar's version is read only once per process.
    xrbtest::Sandbox sandbox;
    xrbtest::ScratchDir scratch;
    xrbtest::CapturedLog log;
    const std::string record = installRecordingTar(sandbox, versionText);
    writeBytes(scratch / "tree/a", "a");
    shell("tar -cf " + quoted(scratch / "a.tar") + " -C " + quoted(scratch / "tree") + " a");
    fs::create_directories(scratch / "dest");
    std::vector<std::string> lines;
    try {
        ExtractArchive({scratch / "a.tar"}, scratch / "dest", UserInfo(), lines, settings);
    } catch (const std::exception& e) {
        // A failure is returned as text and not raised, because inFreshProcess takes any text that
        // is not empty as a problem.
        return std::string("extraction failed: ") + e.what();
    }
    std::vector<TarRun> runs = tarRuns(record);
    if (runs.size() != 1)
        return "expected one tar run";
    // The record holds exactly one run at this point, so the check may look at runs[0] without
    // testing for it.
    return check(runs[0], log);
}

// Gives an empty text when the condition holds, so results can be joined with '+' and stay empty
// only if all of them held.
std::string expect(bool condition, const std::string& problem) { return condition ? "" : problem + "\n"; }

} // namespace

TEST(TarVersionRules, OldTarHasNoTransform)
{
    // 1.19 is the last version without name transformations: the setting is dropped with a line in
    // the log, and the extraction still goes through.
    inFreshProcess([] {
        UnpackSettings settings;
        settings.transform = "s/a/b/";
        return withTarVersion("tar (GNU tar) 1.19", settings, [](const TarRun& run, const xrbtest::RecordingLog& log) {
            return expect(!contains(run.args, "--transform"), "--transform passed") +
                   expect(log.hasLine("Tar is too old (1.19), name transformations are not supported"), log.all());
        });
    });
    inFreshProcess([] {
        UnpackSettings settings;
        settings.transform = "s/a/b/";
        settings.names = {"a"};
        // The version text has a second line, as the real output does; the version must still be
        // found as 1.20, the first that gets "--transform".
        return withTarVersion("tar (GNU tar) 1.20\nCopyright", settings,
                              [](const TarRun& run, const xrbtest::RecordingLog& log) {
                                  // The option and its expression are two separate arguments, so
                                  // the one after "--transform" is compared, once it is known to
                                  // exist.
                                  auto at = std::find(run.args.begin(), run.args.end(), "--transform");
                                  return expect(at != run.args.end() && at + 1 != run.args.end() && at[1] == "s/a/b/",
                                                "no --transform s/a/b/") +
                                         expect(!log.has("Tar is too old"), "too old logged") +
                                         expect(!contains(run.args, "--verbatim-files-from"), "verbatim on 1.20");
                              });
    });
}

TEST(TarVersionRules, UnknownVersion)
{
    // A tar that does not tell its version counts as 0.0. It gets neither of the newer options,
    // and the log holds both the consequence and what the failed query printed to stderr.
    inFreshProcess([] {
        UnpackSettings settings;
        settings.transform = "s/a/b/";
        settings.names = {"a"};
        return withTarVersion("", settings, [](const TarRun& run, const xrbtest::RecordingLog& log) {
            return expect(!contains(run.args, "--transform"), "--transform passed") +
                   expect(log.hasLine("Tar is too old (0.0), name transformations are not supported"), log.all()) +
                   expect(log.has("Unable to start 'tar --version', stderr: tar: no version"), log.all()) +
                   expect(!log.has("The tar 1.27, 1.28"), "selection warning") +
                   expect(!contains(run.args, "--verbatim-files-from"), "verbatim on an unknown tar");
        });
    });
}

TEST(TarVersionRules, SelectionWarningOn127And128)
{
    // Both versions must give the warning when names are selected; the extraction itself is still
    // carried out.
    for (const char* version : {"tar (GNU tar) 1.27", "tar (GNU tar) 1.28"}) {
        inFreshProcess([version] {
            UnpackSettings settings;
            settings.names = {"a"};
            return withTarVersion(version, settings, [](const TarRun&, const xrbtest::RecordingLog& log) {
                return expect(log.has("The tar 1.27, 1.28 is not support extraction of selected files.\n"
                                      "Not all files will be restored from "),
                              log.all());
            });
        });
    }
    // The same version without any selected names must not warn, since everything is extracted
    // anyway.
    inFreshProcess([] {
        return withTarVersion("tar (GNU tar) 1.28", UnpackSettings(), [](const TarRun&, const xrbtest::RecordingLog& log) {
            return expect(!log.has("The tar 1.27, 1.28"), "warning without a selection");
        });
    });
}
