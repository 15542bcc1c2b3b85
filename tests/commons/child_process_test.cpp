#include "commons/child_process.h"

#include "commons/exceptions.h"
#include "tests/support/ended_child.h"
#include "tests/support/high_descriptors.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace orlax;

namespace {

// A null-terminated argument vector over owned texts.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : args_(args)
    {
        for (std::string& a : args_)
            pointers_.push_back(&a[0]);
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }
    const std::string& program() const { return args_[0]; }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome run(std::initializer_list<std::string> args, const std::string& input = "",
        const EnvironmentMap& env = EnvironmentMap(), const std::string& user = "")
{
    Argv argv(args);
    Outcome r;
    r.code = runCommandCollect(input, r.out, r.err, argv.program(), argv.get(), user, env);
    return r;
}

Outcome sh(const std::string& script, const std::string& input = "",
       const EnvironmentMap& env = EnvironmentMap())
{
    return run({"/bin/sh", "-c", script}, input, env);
}

std::string patterned(size_t size)
{
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + (i % 17 == 0 ? "\n" : " ");
    text.resize(size);
    return text;
}

int countOpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory stream's own
}

// Records every block a callback receives.
struct Blocks {
    std::string out, err;
    size_t largest = 0;
    static size_t onOut(char* bytes, size_t count, void* self)
    {
        Blocks* b = static_cast<Blocks*>(self);
        b->out.append(bytes, count);
        b->largest = std::max(b->largest, count);
        return count;
    }
    static size_t onErr(char* bytes, size_t count, void* self)
    {
        Blocks* b = static_cast<Blocks*>(self);
        b->err.append(bytes, count);
        b->largest = std::max(b->largest, count);
        return count;
    }
};

} // namespace

// The child copies a large input to both outputs while it reads: unless the
// parent feeds and drains all three pipes in one loop, both sides block.
TEST(ChildProcess, LargeInputAndBothOutputsAtOnceWithoutDeadlock)
{
    std::string input = patterned(1 << 20);
    std::string pending = input;
    Blocks blocks;
    Argv argv({"/bin/sh", "-c", "tee /dev/stderr"});
    int code = forkExecvGetOutErr(pending, Blocks::onOut, Blocks::onErr, argv.program(), argv.get(),
                                  "", EnvironmentMap(), &blocks);
    EXPECT_EQ(0, code);
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(blocks.out == input) << "stdout differs, size " << blocks.out.size();
    EXPECT_TRUE(blocks.err == input) << "stderr differs, size " << blocks.err.size();
    EXPECT_LE(blocks.largest, 4096u);
}

TEST(ChildProcess, OutputWrittenJustBeforeExitIsComplete)
{
    Outcome r = sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 4");
    EXPECT_EQ(4, r.code);
    EXPECT_EQ(std::string(300000, 'o'), r.out);
    EXPECT_EQ(std::string(200000, 'e'), r.err);
}

// The pipes get numbers past FD_SETSIZE: the wait over them must still see
// every stream to its end.
TEST(ChildProcess, PipesNumberedPastTheSelectLimit)
{
    xrbtest::HighDescriptors high(1100);
    ASSERT_TRUE(high.ok()) << "cannot open descriptor " << high.highest();
    std::string input = patterned(300000);
    Outcome r = sh("cat; head -c 100000 /dev/zero | tr '\\0' e >&2; exit 5", input);
    EXPECT_EQ(5, r.code);
    EXPECT_TRUE(input == r.out) << "stdout differs, size " << r.out.size();
    EXPECT_EQ(std::string(100000, 'e'), r.err);
}

TEST(ChildProcess, ExitStatusTable)
{
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", -1},
        {"kill -TERM $$", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, sh(c.script).code) << c.script;
}

TEST(ChildProcess, MissingProgramReportsOnBothStreamsWithStatusOne)
{
    xrbtest::ScratchDir dir;
    Outcome r = run({dir / "no-such-program", "arg"});
    EXPECT_EQ(1, r.code);
    // The layer's report format: the text, then the errno it failed with.
    std::string report = std::string("forkExecvPipes: execv() failed: ") + strerror(ENOENT) +
                         "\n\nSystem error 2: " + strerror(ENOENT) + "\n";
    EXPECT_EQ(report, r.out);
    EXPECT_EQ(report, r.err);
}

TEST(ChildProcess, ProgramWithoutSlashIsLookedUpInPath)
{
    Outcome r = run({"printf", "%s-%s", "a", "b"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("a-b", r.out);
}

TEST(ChildProcess, EmptyInputIsEndOfInputAtOnce)
{
    Outcome r = run({"cat"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);
}

// A child that stops reading must neither end the utility with SIGPIPE nor
// make the run fail: the rest of the input is dropped.
TEST(ChildProcess, ChildThatStopsReadingEarly)
{
    std::string input = patterned(4 << 20);
    Outcome r = run({"head", "-c", "10"}, input);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(input.substr(0, 10), r.out);

    r = sh("exec 0<&-; echo closed", input);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("closed\n", r.out);
}

// The run reaps its own child only: another child of the caller that has
// ended stays there for its owner to collect.
TEST(ChildProcess, WaitsForItsOwnChildOnly)
{
    // Let the other child end first, so that "any child" would pick it.
    pid_t other = -1;
    ASSERT_NO_FATAL_FAILURE(xrbtest::forkEndedChild(7, other));

    EXPECT_EQ(3, sh("exit 3").code);

    int status = 0;
    ASSERT_EQ(other, waitpid(other, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(ChildProcess, DescriptorsAboveStandardAreNotInherited)
{
    xrbtest::ScratchDir dir;
    int fd = open((dir / "held").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC
    ASSERT_GE(fd, 3);
    Outcome r = sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed");
    close(fd);
    EXPECT_EQ("closed\n", r.out);
}

TEST(ChildProcess, SigpipeIsDefaultInTheChildEvenWhenTheCallerIgnoresIt)
{
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    Outcome r = run({"cat", "/proc/self/status"});
    sigaction(SIGPIPE, &old, nullptr);

    ASSERT_EQ(0, r.code);
    const unsigned long long pipeBit = 1ULL << (SIGPIPE - 1);
    for (const char* field : {"SigIgn:", "SigBlk:"}) {
        size_t at = r.out.find(field);
        ASSERT_NE(std::string::npos, at) << field;
        unsigned long long mask = strtoull(r.out.c_str() + at + strlen(field), nullptr, 16);
        EXPECT_EQ(0u, mask & pipeBit) << field;
    }
    // The caller's own disposition is as it was.
    struct sigaction now = {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(old.sa_handler, now.sa_handler);
}

TEST(ChildProcess, EnvironmentMapIsAddedInOrderAndStoragePasswordsAreStripped)
{
    setenv("DUMP_STORAGE_PASSWD", "inherited-1", 1);
    setenv("DUMP_STORAGE_PASSWD_SRC", "inherited-2", 1);
    setenv("DUMP_STORAGE_PASSWD_DST", "inherited-3", 1);
    setenv("XRB_CHILD_KEEP", "kept", 1);
    EnvironmentMap env = {{"XRB_CHILD_NEW", "new"}, {"DUMP_STORAGE_PASSWD_DST", "explicit"}};
    Outcome r = sh("echo \"${DUMP_STORAGE_PASSWD-unset} ${DUMP_STORAGE_PASSWD_SRC-unset} "
               "${DUMP_STORAGE_PASSWD_DST-unset} $XRB_CHILD_KEEP $XRB_CHILD_NEW\"",
               "", env);
    unsetenv("DUMP_STORAGE_PASSWD");
    unsetenv("DUMP_STORAGE_PASSWD_SRC");
    unsetenv("DUMP_STORAGE_PASSWD_DST");
    unsetenv("XRB_CHILD_KEEP");
    EXPECT_EQ("unset unset explicit kept new\n", r.out);
}

TEST(ChildProcess, UnknownRunAsUserNeverStartsTheProgram)
{
    xrbtest::ScratchDir dir;
    std::string marker = dir / "ran";
    Outcome r = run({"/bin/sh", "-c", "touch '" + marker + "'"}, "", EnvironmentMap(),
                "xrb-no-such-user-4711");
    EXPECT_EQ(1, r.code);
    // The failed lookup is reported first, then the refusal to run.
    EXPECT_EQ(0u, r.out.find("Unable to getpwnam for user xrb-no-such-user-4711")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nUser xrb-no-such-user-4711 not found\n")) << r.out;
    EXPECT_EQ(r.out, r.err);
    EXPECT_EQ(-1, access(marker.c_str(), F_OK));
}

TEST(ChildProcess, RootRunAsUserMeansNoSwitchAndKeepsTheWorkingDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    Outcome r = run({"/bin/sh", "-c", "id -un; readlink /proc/self/cwd"}, "", EnvironmentMap(), "root");
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(std::string("root\n") + cwd + "\n", r.out);
}

// Running out of descriptors while the pipes are made is an error the caller
// can handle; nothing stays open.
TEST(ChildProcess, PipeFailureRaisesAndLeaksNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens pipes of its own to check memory while
    // the exception is built; with the table full it reports its own failure.
    GTEST_SKIP() << "needs a full descriptor table, which the sanitizer runtime cannot work with";
#endif
    int before = countOpenDescriptors();
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));

    // Fill the table so that exactly three descriptors are free: the first
    // pipe is made, the second is not.
    int highest = 0;
    {
        DIR* dir = opendir("/proc/self/fd");
        while (dirent* entry = readdir(dir))
            highest = std::max(highest, atoi(entry->d_name));
        closedir(dir);
    }
    struct rlimit low = old;
    low.rlim_cur = highest + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    for (int i = 0; i < 3; ++i) {
        close(filler.back());
        filler.pop_back();
    }

    bool raised = false;
    int error = 0;
    std::string what;
    try {
        std::string out, err;
        Argv argv({"true"});
        runCommandCollect(out, err, argv.program(), argv.get());
    } catch (const SystemError& e) {
        raised = true;
        error = e.error;
        what = e.what();
    }
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_TRUE(raised);
    EXPECT_EQ(EMFILE, error);
    EXPECT_NE(std::string::npos, what.find("forkExecvGetOutErr: pipe() failed")) << what;
    EXPECT_EQ(before, countOpenDescriptors());
    EXPECT_EQ(0, sh("exit 0").code);
}

// A callback that fails ends the run with its exception; the child is
// reaped (it sees a broken pipe) and no descriptor stays open.
TEST(ChildProcess, CallbackFailurePropagatesAfterReapingTheChild)
{
    int before = countOpenDescriptors();
    struct Throwing {
        static size_t onOut(char*, size_t, void*) { throw std::runtime_error("consumer failed"); }
    };
    std::string input;
    Argv argv({"/bin/sh", "-c", "while :; do echo line; done"});
    EXPECT_THROW(forkExecvGetOutErr(input, Throwing::onOut, nullptr, argv.program(), argv.get(), "",
                                    EnvironmentMap(), nullptr),
                 std::runtime_error);
    EXPECT_EQ(before, countOpenDescriptors());
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}
