/*
 * Runs real programs, mostly short /bin/sh scripts, through the process-starting helpers and
 * checks the exit codes, the collected output and the descriptors the programs see. Output
 * pointers are filled by the call under test and released here with free. CapturedStreams collects
 * what reaches the test's own standard streams, so messages are compared as well as return values.
 * Descriptors, child processes and signals belong to the whole test process, which is why several
 * tests set up the surroundings first and then make the call.
 */
#include "commons/syslib/exec_services.h"

#include "tests/support/captured_streams.h"
#include "tests/support/ended_child.h"
#include "tests/support/high_descriptors.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using xrbtest::CapturedStreams;
using xrbtest::readFile;

namespace {

// Builds the argument list for "sh -c script". The array is static, so a second call overwrites
// the first list, and it borrows the script pointer: the text must stay alive until the call that
// uses it returns.
char* const* shArgv(const char* script)
{
    static char* argv[4];
    argv[0] = const_cast<char*>("sh");
    argv[1] = const_cast<char*>("-c");
    argv[2] = const_cast<char*>(script);
    argv[3] = nullptr;
    return argv;
}

// Both capturing forms, each with more output than a pipe holds: the child
// blocks until we read.
void expectCapturesWhole()
{
    // 200000 bytes is about three times the 65536 a Linux pipe holds by default. tr turns the zero
    // bytes into letters, since the result is compared as a C string. "e1\ne2" has no final
    // newline, which shows that none is added.
    char* out = nullptr;
    char* err = nullptr;
    EXPECT_EQ(3, fork_execv_getouterr(&out, &err, "/bin/sh",
                                      shArgv("head -c 200000 /dev/zero | tr '\\0' o; printf 'e1\\ne2'>&2; exit 3")));
    // A fatal assertion leaves this helper but not the test that called it. It has to come before
    // the std::string below, which must not be built from a null pointer.
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(std::string(200000, 'o'), std::string(out));
    EXPECT_STREQ("e1\ne2", err);
    free(out);
    free(err);

    // This form takes the program's own name, "sh", after the path. The end marker is cast because
    // a bare null constant may be passed as an int in a variable argument list.
    EXPECT_EQ(0, fork_execv_getout_va(&out, "/bin/sh", "sh", "-c", "head -c 100000 /dev/zero | tr '\\0' p",
                                      static_cast<char*>(nullptr)));
    EXPECT_EQ(std::string(100000, 'p'), std::string(out));
    free(out);
}

TEST(ForkExecv, CapturesBothStreamsWhole)
{
    expectCapturesWhole();
}

TEST(ForkExecv, OutputIsKeptWhenADaemonHoldsThePipes)
{
    // The background sleep inherits both pipes, so end-of-file arrives about three seconds after
    // the shell has gone. The code 4 is the shell's own.
    char* out = nullptr;
    char* err = nullptr;
    // The child ends at once but leaves a process holding both pipes open:
    // the call must come back with what the child wrote.
    EXPECT_EQ(4, fork_execv_getouterr(&out, &err, "/bin/sh",
                                      shArgv("echo out; echo err >&2; (sleep 3) & exit 4")));
    EXPECT_STREQ("out\n", out);
    EXPECT_STREQ("err\n", err);
    free(out);
    free(err);
}

// Text that shows where a lost or repeated piece would be.
std::string numberedLines(size_t size)
{
    // Whole lines are added until the size is reached, then the text is cut to exactly that size,
    // perhaps inside a line. For size 5 the loop builds "0\n1\n2\n", six characters, and the cut
    // leaves "0\n1\n2".
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// The program writes several pipes' worth, then a last piece on both streams
// and ends at once.  It holds us stopped meanwhile (SIGSTOP, and SIGCONT from
// a detached helper a moment after its end), so that the last pieces are
// still in the pipes when we see them close: they are read to the end.
TEST(ForkExecv, DrainsThePipesOfAChildThatEndsRightAfterWriting)
{
    xrbtest::ScratchDir dir;
    const std::string content = numberedLines(600000);
    // This piece has to fit into a pipe while nobody reads. The helper that sends SIGCONT starts
    // after the last cat, so a cat blocked on a full pipe would leave both sides waiting for each
    // other.
    const std::string last = numberedLines(50000);
    const std::string contentFile = dir.write("content", content);
    const std::string lastFile = dir.write("last", last);
    // $PPID is the test process, and it keeps that value inside the subshell. The helper's streams
    // go to /dev/null so that it does not hold the pipes open after the shell ends. Without
    // withError the last piece goes to standard output alone, for the call that captures just that
    // stream.
    auto script = [&](bool withError) {
        return "cat '" + contentFile + "'; kill -STOP $PPID; " + (withError ? "cat '" + lastFile + "' >&2; " : "") +
               "cat '" + lastFile + "'; (sleep 0.3; kill -CONT $PPID) </dev/null >/dev/null 2>&1 & exit 0";
    };
    char* out = nullptr;
    char* err = nullptr;
    // Kept in a named string because shArgv stores the pointer and not the text.
    std::string text = script(true);
    EXPECT_EQ(0, fork_execv_getouterr(&out, &err, "/bin/sh", shArgv(text.c_str())));
    // Compared inside EXPECT_TRUE so that a failure prints a length and not 650000 characters.
    EXPECT_TRUE(content + last == out) << "standard output: " << strlen(out) << " bytes";
    EXPECT_TRUE(last == err) << "standard error: " << strlen(err) << " bytes";
    free(out);
    free(err);

    text = script(false);
    EXPECT_EQ(0, fork_execv_getout(&out, "/bin/sh", shArgv(text.c_str())));
    EXPECT_TRUE(content + last == out) << "standard output: " << strlen(out) << " bytes";
    free(out);
}

// The pipes get numbers past FD_SETSIZE: waiting on them must neither write
// past a descriptor set nor miss any output.
TEST(ForkExecv, PipesNumberedPastTheSelectLimit)
{
    // 1100 is above the 1024 that glibc uses for FD_SETSIZE.
    xrbtest::HighDescriptors high(1100);
    ASSERT_TRUE(high.ok()) << "cannot open descriptor " << high.highest();
    expectCapturesWhole();
}

TEST(ForkExecv, WaitsForItsOwnChildOnly)
{
    // Another child of ours has already ended and waits to be reaped.
    pid_t other = -1;
    ASSERT_NO_FATAL_FAILURE(xrbtest::forkEndedChild(7, other));

    // Here the arguments begin after the program's name. If "-c" were taken as that name, the
    // shell would look for a script called "exit 5" and not return 5.
    EXPECT_EQ(5, fork_execv("/bin/sh", "-c", "exit 5", static_cast<char*>(nullptr)));

    int status = 0;
    // If the call had waited for any child, this one could already be gone and waitpid would
    // return -1. The codes 5 and 7 differ so that one child's status cannot pass for the other's.
    ASSERT_EQ(other, waitpid(other, &status, 0)) << "fork_execv reaped a child that was not its own";
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(ForkExecv, RunsOnDevNullAndMapsSignalsToOne)
{
    CapturedStreams captured;
    // Standard input at its end at once, nothing reaches our streams.
    EXPECT_EQ(0, fork_execv("/bin/sh", "-c", "cat; echo visible; echo visible >&2", static_cast<char*>(nullptr)));
    // Death by a signal gives 1, not the 137 (128 + 9) a shell would report. A program that cannot
    // be started gives 255.
    EXPECT_EQ(1, fork_execv("/bin/sh", "-c", "kill -9 $$", static_cast<char*>(nullptr)));
    EXPECT_EQ(255, fork_execv("/no/such/program", static_cast<char*>(nullptr)));
    EXPECT_EQ("", captured.out());
    EXPECT_EQ("", captured.err());
}

TEST(WaitChild, ReportsWhatIsNotAnExit)
{
    CapturedStreams captured;
    EXPECT_EQ(-1, wait_child(-1, "tool", nullptr));
    pid_t pid = fork_execv_pipes_va(-1, -1, -1, "/bin/sh", "sh", "-c", "kill -TERM $$", static_cast<char*>(nullptr));
    int status = 0;
    // The raw status is stored even though the result is -1, so the caller can still learn which
    // signal ended the child. The null name appears as '<unknown>' in the message.
    EXPECT_EQ(-1, wait_child(pid, nullptr, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(-1, wait_child_if_started(-1, "tool"));
    EXPECT_EQ(-1, exit_code_of(-1));
    // exit_code_of takes a raw wait status, where a normal exit keeps its code in the second byte:
    // 3 << 8 is 768 and gives 3. A value of -1 comes back as -1.
    EXPECT_EQ(3, exit_code_of(3 << 8));
    EXPECT_NE(std::string::npos, captured.out().find("fork before spawning 'tool' failed"));
    EXPECT_NE(std::string::npos, captured.out().find("process '<unknown>' killed by signal 15"));
}

TEST(UtilExec, RefusesStandardDescriptors)
{
    CapturedStreams captured;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    // The two calls put the forbidden number in different positions: 2 as input, then 1 as output.
    EXPECT_EQ(-1, util_exec(2, 10, "/bin/true", argv));
    EXPECT_EQ(-1, util_exec(10, 1, "/bin/true", argv));
    EXPECT_NE(std::string::npos, captured.out().find("values 0,1,2 not allowed for variables fd_in & fd_out"));
}

TEST(UtilExec, PassesErrorsOnAndLeaksNoDescriptor)
{
    xrbtest::ScratchDir dir;
    std::string inPath = dir.write("in", "input text\n");
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    // A descriptor the caller holds, not meant for the program.
    int held = dup2(out, 50);
    // The script looks for number 50 by name, so the copy must have landed there. dup2 leaves
    // close-on-exec off, so the program would inherit it unless util_exec prevents that.
    ASSERT_EQ(50, held);
    CapturedStreams captured;
    int code = util_exec(in, out, "/bin/sh",
                         shArgv("cat; if [ -e /proc/self/fd/50 ]; then echo leaked; else echo closed; fi; "
                                "echo complaint >&2; exit 6"));
    close(in);
    close(out);
    close(held);
    EXPECT_EQ(6, code);
    EXPECT_EQ("input text\nclosed\n", readFile(dir / "out"));
    // The program's error text reaches both of our streams, while its standard output went to the
    // file.
    EXPECT_NE(std::string::npos, captured.out().find("complaint"));
    EXPECT_NE(std::string::npos, captured.err().find("complaint"));
}

TEST(RunLogged, ReportsFailuresUnlessQuiet)
{
    char* argv[] = {const_cast<char*>("false"), nullptr};
    {
        // A separate capture for each block keeps a message from one run from satisfying the next
        // check.
        CapturedStreams captured;
        EXPECT_EQ(1, run_logged("/bin/false", argv, 0));
        EXPECT_NE(std::string::npos, captured.out().find("/bin/false execution failed (no output)"));
    }
    {
        CapturedStreams captured;
        EXPECT_EQ(1, run_logged("/bin/false", argv, 1));
        EXPECT_EQ("", captured.out());
        EXPECT_EQ("", captured.err());
    }
    {
        CapturedStreams captured;
        EXPECT_EQ(2, run_cmd("/bin/sh", "-c", "echo said; echo broke >&2; exit 2", static_cast<char*>(nullptr)));
        // The streams cross over: what the command wrote to standard output shows up on our
        // standard error, and its error text becomes part of the failure message on our standard
        // output.
        EXPECT_NE(std::string::npos, captured.err().find("said\n"));
        EXPECT_NE(std::string::npos, captured.out().find("/bin/sh execution failed:\nbroke"));
    }
}

TEST(RunLogged, PanelUtilitiesLiveUnderTheFixedRoots)
{
    xrbtest::Sandbox sandbox;
    std::string log = sandbox.path("called");
    sandbox.write("usr/local/orx/admin/sbin/probe", "#!/bin/sh\necho \"admin $*\" >> '" + log + "'\n", 0755);
    sandbox.write("usr/lib64/orlax-9.0/libprobe", "#!/bin/sh\necho \"lib $*\" >> '" + log + "'\n", 0755);
    CapturedStreams captured;
    // A name containing a slash is refused. The log compared below holds three lines for three
    // accepted calls, so neither refused call ran a script.
    EXPECT_EQ(-1, run_admin_utility_va("x/y", "a", static_cast<char*>(nullptr)));
    char* argv[] = {const_cast<char*>("probe"), const_cast<char*>("v"), nullptr};
    EXPECT_EQ(-1, run_admin_utility("../probe", argv));
    EXPECT_EQ(0, run_admin_utility("probe", argv));
    // The variable form takes the arguments alone, without the program's name that argv carries in
    // its first slot. The log therefore reads "admin a b" here and "admin v" for the call above.
    EXPECT_EQ(0, run_admin_utility_va("probe", "a", "b", static_cast<char*>(nullptr)));
    EXPECT_EQ(0, run_lib_utility("libprobe", "c", static_cast<char*>(nullptr)));
    EXPECT_EQ("admin v\nadmin a b\nlib c\n", readFile(log));
    EXPECT_NE(std::string::npos,
              captured.out().find("Utility name 'x/y' is invalid. Use only utility name without path."));
}

TEST(Popen, CollectsOutputAndReportsFailures)
{
    char* out = nullptr;
    EXPECT_EQ(0, popen_exec(&out, "head -c 10000 /dev/zero | tr '\\0' z"));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(std::string(10000, 'z'), std::string(out));
    free(out);

    CapturedStreams captured;
    EXPECT_EQ(2, popen_exec_report("exit 2"));
    EXPECT_NE(std::string::npos, captured.out().find("popen_exec: command failed code: 2 , error: none"));
}

TEST(Popen, WriteFeedsTheCommandAndSurvivesOneThatStopsReading)
{
    xrbtest::ScratchDir dir;
    std::string target = dir / "got";
    // The file is read right after the call, so popen_write must not return before the command has
    // finished.
    EXPECT_EQ(0, popen_write(("cat > '" + target + "'").c_str(), "line one\nline two\n"));
    EXPECT_EQ("line one\nline two\n", readFile(target));
    EXPECT_EQ(3, popen_write("cat >/dev/null; exit 3", "x"));

    // A command that reads nothing: a short write, not the end of our process.
    std::string big(4 << 20, 'x');
    CapturedStreams captured;
    // 4 MiB cannot fit into a pipe, so the write is cut off when the command exits. The default
    // action of SIGPIPE would then end the test process. The result is -1 although the command
    // itself exited with 0.
    EXPECT_EQ(-1, popen_write("exit 0", big.c_str()));
    EXPECT_NE(std::string::npos, captured.out().find("Failed to execute command with input: only "));
}

TEST(RunWait, GivesTheRawStatus)
{
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 9"), nullptr};
    int status = run_wait("/bin/sh", argv);
    // The result is a wait status and not an exit code: "exit 9" arrives as 9 << 8, or 2304.
    // WEXITSTATUS has a meaning only after WIFEXITED has said yes.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(9, WEXITSTATUS(status));
    char* none[] = {const_cast<char*>("none"), nullptr};
    EXPECT_EQ(255, exit_code_of(run_wait("/no/such/program", none)));
}

} // namespace
