// The runner of external programs.
//
//   ExecCmd          a program, its arguments, standard input, extra environment
//                    and an optional run-as user; runs silently and keeps the
//                    collected standard output and error.
//   tLogExecCmd      the same, logged: environment, command line, exit code and
//                    (unless turned off) the output go to the text log; the
//                    child runs with LANG=en_US.UTF-8; standard output can be
//                    streamed to a callback.
//   ChownedArgsCmd   a logged command run as a system user, which hands the
//                    paths it needs to that user for its lifetime.
//
// Secrets in what is logged.  Everything this module writes to a log, to the
// profile log or into an `ExecCmd::Failed` message is masked, never the
// values handed to the child:
//   - environment values: "<HIDDEN>" when the name contains "passw" (and not
//     "ALLOW_WEAK_PASSWORDS"), "pwd" or "QKNCTX", in any case (maskEnvValue);
//   - arguments and standard-input text: credentials in "user:password@" are
//     written "user:***@"; the value of a "NAME=value" word whose NAME matches
//     the environment rule is written "<HIDDEN>"; the argument following an
//     option "-NAME"/"--NAME" whose NAME matches that rule is written
//     "<HIDDEN>" (maskArguments, maskSecrets).
#pragma once

#include "commons/child_process.h"
#include "commons/exceptions.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orlax {

// The run-as user as the archive code passes it: the system user name, a
// second text (a group or id) and a third text.  Only the name is read here.
class UserInfo {
public:
    UserInfo() = default;
    UserInfo(const std::string& name, const std::string& second) : name_(name), second_(second) {}
    UserInfo(const std::string& name, const std::string& second, const std::string& third)
        : name_(name), second_(second), third_(third) {}

    const std::string& GetName() const { return name_; }
    const std::string& GetSecond() const { return second_; }
    const std::string& GetThird() const { return third_; }
    // Empty, "root" or the panel's administrative user "orxadm".
    bool IsPrivileged() const;

private:
    std::string name_;
    std::string second_;
    std::string third_;
};

class CmdLine {
public:
    virtual ~CmdLine() = default;
    virtual CmdLine& addArg(const std::string& arg) = 0;
    // Sets (or replaces) a variable of the child; returns the stored value.
    virtual const std::string& setEnv(const std::string& name, const std::string& value) = 0;
};

class ExecCmd : public CmdLine {
public:
    // Error tag "ExecCmd::ExFailed": command line, exit code, then the
    // "Stdin", "Stdout" and "Stderr" sections of the non-empty streams.
    static const char* Failed(bool name);

    explicit ExecCmd(const std::string& path);
    ExecCmd(const ExecCmd& other);
    ExecCmd& operator=(const ExecCmd& other);
    ~ExecCmd() override;

    ExecCmd& addArg(const std::string& arg) override;
    ExecCmd& addArg(const char* arg);
    const std::string& setEnv(const std::string& name, const std::string& value) override;

    // Runs; a non-zero exit code raises ExecCmd::Failed.  A failure of the
    // child-process machinery propagates as SystemError.
    virtual void execute();
    // Runs; any exception is dropped.  Returns the exit code field (-1 when
    // no run ended).
    virtual int executeNoThrow();
    // The run itself; outputs are appended to what earlier runs collected.
    virtual int runProcess();

    // The command line for the log: entries shellEscape'd, '' for an empty
    // one, secrets masked (see the top of this file).
    std::string getCommandLine() const;
    [[noreturn]] void reportError() const;

    // Set by the caller before running.
    std::string input;      // sent to standard input; empty: end of input at once
    std::string runAsUser;  // empty: no user switch
    // Descriptors the child gets as its standard input or output in place
    // of `input` and of the collected output (see InheritedStreams).
    InheritedStreams streams;

    const std::string& getPath() const { return path_; }
    char* const* getArgv() const { return argv_.data(); }
    const EnvironmentMap& getEnv() const { return env_; }
    const std::string& getStdout() const { return stdout_; }
    const std::string& getStderr() const { return stderr_; }
    bool isStarted() const { return started_; }
    bool isFinished() const { return finished_; }
    int getErrno() const { return errno_; }
    int getExitCode() const { return exitCode_; }

protected:
    void markStarted() { started_ = true; }
    void markFinished(int exitCode, int error);
    std::string& stderrBuffer() { return stderr_; }

private:
    void freeArgv();
    void copyArgv(const ExecCmd& other);

    std::vector<char*> argv_;  // private copies, null-terminated for execvp
    std::string path_;
    EnvironmentMap env_;
    std::string stdout_;
    std::string stderr_;
    bool started_ = false;
    bool finished_ = false;
    int errno_ = 0;
    int exitCode_ = -1;
};

class tLogExecCmd : public ExecCmd {
public:
    explicit tLogExecCmd(const std::string& path);

    void execute() override;
    int executeNoThrow() override;
    int runProcess() override;

    // Runs `execute`; returns 0, the exit code on ExecCmd::Failed, or 255 on
    // another framework error, logging the failure: level >= 1000 at the
    // exception's severity, 1..999 at level 3, <= 0 not at all.
    virtual int executeLogged(int logLevel);

    // With both set, standard output goes to `callback` and is not stored.
    void setOutputCallback(OutputCallback callback, void* userData);
    // Off for tools whose output must not reach the log.
    void setLogOutput(bool on) { logOutput_ = on; }

private:
    void logStart() const;
    void logOutputIfOn() const;

    bool logOutput_ = true;
    OutputCallback callback_ = nullptr;
    void* userData_ = nullptr;
};

// What a ChownedArgsCmd changed on one path, undone when the last command
// sharing it is destroyed.  Defined in exec_cmd.cpp.
class HandedOverPath;

// A logged command run as a system user.  `chown` hands a path to that user
// for the command's lifetime: its owner and mode are recorded, its owner
// becomes the user, and parent directories lacking the search right for
// others get it.  When the command and all its copies are gone, each path
// gets its recorded mode and owner back (hand-over order) and each widened
// directory its recorded mode.  Every change goes through a descriptor opened
// with O_NOFOLLOW and held from hand-over to restore, so a link swapped in
// meanwhile is never followed; a path that is itself a link is handed over as
// the link, never its target.
template <class Base>
class ChownedArgsCmd : public Base {
public:
    ChownedArgsCmd(const std::string& path, const UserInfo& user);
    // A copy shares the hand-overs: they are undone when the last one goes.
    ChownedArgsCmd(const ChownedArgsCmd& other) = default;
    ChownedArgsCmd& operator=(const ChownedArgsCmd& other) = default;
    ~ChownedArgsCmd() override;

    // Raises CantStatFile when the path cannot be examined; failures to
    // change owner or mode are ignored.
    void chown(const std::string& path);

    const std::string& getUserName() const { return userName_; }
    const std::vector<std::string>& getWidenedDirectories() const { return widened_; }

private:
    void grantAccessToAllParentDirectoriesToAnyUser(const std::string& path);

    std::string userName_;
    std::vector<std::shared_ptr<HandedOverPath>> preserved_;
    std::vector<std::string> widened_;
    std::vector<std::shared_ptr<HandedOverPath>> widenedModes_;
};

extern template class ChownedArgsCmd<tLogExecCmd>;

// Boost.Format("%1% is\n%2%%3%") with a line end added when `content` lacks
// one; "" for empty content.
std::string formatStreamSection(const std::string& name, const std::string& content);
// "The return code was N" and both outputs, as logged at level 4.
std::string describeCommandOutput(const ExecCmd& command);
// The environment rule above.
std::string maskEnvValue(const std::string& name, const std::string& value);
// True when `name` falls under the environment rule.
bool isSecretName(const std::string& name);
// A free text (one argument, standard input) with its secrets masked.
std::string maskSecrets(const std::string& text);
// Every argument of a null-terminated vector, masked.
std::vector<std::string> maskArguments(char* const* argv);

} // namespace orlax
