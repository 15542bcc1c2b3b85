#include "commons/exec_cmd.h"

#include "commons/file_guards.h"
#include "commons/log_facade.h"
#include "commons/profile_log.h"
#include "commons/string_utils.h"
#include "commons/syslib/accounts.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace orlax {

// ---- Masking of what is logged --------------------------------------------

namespace {

std::string toUpper(const std::string& text)
{
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return upper;
}

const char kHidden[] = "<HIDDEN>";

// "user:password@": the password runs to the last '@' before a blank or '/'.
const boost::regex& credentialsPattern()
{
    static const boost::regex pattern("([^\\s:/@'\"]+):[^\\s/]*@");
    return pattern;
}

// In a URL the password may hold '/' too: after "scheme://user:" it runs to
// the last '@' of the word (masking a little too much beats showing it),
// unless what follows the ':' is a port ("host:8080/path@x").
const boost::regex& urlCredentialsPattern()
{
    static const boost::regex pattern("([A-Za-z][A-Za-z0-9+.-]*://[^\\s:/@'\"]+):(?![0-9]+/)\\S*@");
    return pattern;
}

// "NAME=value" at the start of a word, NAME optionally behind "-" or "--";
// the value runs to the end of the line.
const boost::regex& assignmentPattern()
{
    static const boost::regex pattern("(^|[\\s'\"])(-{0,2})([A-Za-z_][A-Za-z0-9_.-]*)=([^\\r\\n]*)");
    return pattern;
}

// "-NAME" or "--NAME" as a whole argument: its value is the next argument.
const boost::regex& optionPattern()
{
    static const boost::regex pattern("-{1,2}([A-Za-z_][A-Za-z0-9_.-]*)");
    return pattern;
}

} // namespace

bool isSecretName(const std::string& name)
{
    std::string upper = toUpper(name);
    return (upper.find("PASSW") != std::string::npos &&
            upper.find("ALLOW_WEAK_PASSWORDS") == std::string::npos) ||
           upper.find("PWD") != std::string::npos || upper.find("QKNCTX") != std::string::npos;
}

std::string maskEnvValue(const std::string& name, const std::string& value)
{
    return isSecretName(name) ? kHidden : value;
}

std::string maskSecrets(const std::string& text)
{
    std::string result;
    std::string::const_iterator last = text.begin();
    boost::sregex_iterator end;
    for (boost::sregex_iterator it(text.begin(), text.end(), assignmentPattern()); it != end; ++it) {
        const boost::smatch& m = *it;
        if (!isSecretName(m[3].str()))
            continue;
        result.append(last, m[4].first);
        result += kHidden;
        last = m[4].second;
    }
    result.append(last, text.end());
    result = boost::regex_replace(result, urlCredentialsPattern(), "$1:***@");
    return boost::regex_replace(result, credentialsPattern(), "$1:***@");
}

std::vector<std::string> maskArguments(char* const* argv)
{
    std::vector<std::string> masked;
    bool hideNext = false;
    for (; argv && *argv; ++argv) {
        std::string arg = *argv;
        if (hideNext) {
            masked.push_back(kHidden);
            hideNext = false;
            continue;
        }
        boost::smatch m;
        if (boost::regex_match(arg, m, optionPattern()) && isSecretName(m[1].str()))
            hideNext = true;
        masked.push_back(maskSecrets(arg));
    }
    return masked;
}

// ---- UserInfo ---------------------------------------------------------------

bool UserInfo::IsPrivileged() const
{
    return name_.empty() || name_ == "root" || name_ == "orxadm";
}

// ---- ExecCmd ----------------------------------------------------------------

const char* ExecCmd::Failed(bool name)
{
    return name ? "ExecCmd::ExFailed" : "Execution of %1% failed with return code %2%.\n%3%%4%%5%";
}

ExecCmd::ExecCmd(const std::string& path) : path_(path)
{
    argv_.push_back(strdup(path.c_str()));
    argv_.push_back(nullptr);
}

ExecCmd::ExecCmd(const ExecCmd& other)
    : CmdLine(other), input(other.input), runAsUser(other.runAsUser), streams(other.streams), path_(other.path_),
      env_(other.env_), stdout_(other.stdout_), stderr_(other.stderr_), started_(other.started_),
      finished_(other.finished_), errno_(other.errno_), exitCode_(other.exitCode_)
{
    copyArgv(other);
}

ExecCmd& ExecCmd::operator=(const ExecCmd& other)
{
    if (this != &other) {
        freeArgv();
        copyArgv(other);
        input = other.input;
        runAsUser = other.runAsUser;
        streams = other.streams;
        path_ = other.path_;
        env_ = other.env_;
        stdout_ = other.stdout_;
        stderr_ = other.stderr_;
        started_ = other.started_;
        finished_ = other.finished_;
        errno_ = other.errno_;
        exitCode_ = other.exitCode_;
    }
    return *this;
}

ExecCmd::~ExecCmd()
{
    freeArgv();
}

void ExecCmd::freeArgv()
{
    for (char* arg : argv_)
        free(arg);
    argv_.clear();
}

void ExecCmd::copyArgv(const ExecCmd& other)
{
    argv_.reserve(other.argv_.size());
    for (char* arg : other.argv_)
        argv_.push_back(arg ? strdup(arg) : nullptr);
}

ExecCmd& ExecCmd::addArg(const std::string& arg)
{
    argv_.back() = strdup(arg.c_str());
    argv_.push_back(nullptr);
    return *this;
}

ExecCmd& ExecCmd::addArg(const char* arg)
{
    return addArg(std::string(arg ? arg : ""));
}

const std::string& ExecCmd::setEnv(const std::string& name, const std::string& value)
{
    std::string& stored = env_[name];
    stored = value;
    return stored;
}

void ExecCmd::markFinished(int exitCode, int error)
{
    exitCode_ = exitCode;
    finished_ = true;
    errno_ = error;
}

int ExecCmd::runProcess()
{
    started_ = true;
    int code = runCommandCollect(input, stdout_, stderr_, path_, argv_.data(), runAsUser, env_, streams);
    markFinished(code, errno);
    return code;
}

void ExecCmd::execute()
{
    if (runProcess() != 0)
        reportError();
}

int ExecCmd::executeNoThrow()
{
    try {
        runProcess();
    } catch (...) {
    }
    return exitCode_;
}

std::string ExecCmd::getCommandLine() const
{
    std::string line;
    std::vector<std::string> args = maskArguments(argv_.data());
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            line += ' ';
        line += args[i].empty() ? std::string("''") : shellEscape(args[i]);
    }
    return line;
}

void ExecCmd::reportError() const
{
    throw Exc<&ExecCmd::Failed>("void orlax::ExecCmd::reportError() const", "ExecCmd", __LINE__)
        % getCommandLine() % exitCode_ % formatStreamSection("Stdin", maskSecrets(input))
        % formatStreamSection("Stdout", stdout_) % formatStreamSection("Stderr", stderr_);
}

std::string formatStreamSection(const std::string& name, const std::string& content)
{
    if (content.empty())
        return std::string();
    bool endsWithLine = content[content.size() - 1] == '\n';
    return (boost::format("%1% is\n%2%%3%") % name % content % (endsWithLine ? "" : "\n")).str();
}

std::string describeCommandOutput(const ExecCmd& command)
{
    std::string text = "The return code was " + std::to_string(command.getExitCode());
    if (command.getStdout().empty())
        text += " \nNo output on STDOUT were performed by the utility";
    else
        text += " \nThe output on STDOUT was: \n" + command.getStdout();
    if (command.getStderr().empty())
        text += " \nNo output on STDERR were performed by the utility";
    else
        text += " \nThe output on STDERR was: \n" + command.getStderr();
    return text;
}

// ---- tLogExecCmd ------------------------------------------------------------

namespace {

// The profile record names the command with its secrets masked.
class MaskedCommandAction {
public:
    explicit MaskedCommandAction(char* const* argv)
        : args_(maskArguments(argv)), pointers_(makePointers(args_)), action_(pointers_.data())
    {
    }

private:
    static std::vector<char*> makePointers(std::vector<std::string>& args)
    {
        std::vector<char*> pointers;
        for (std::string& arg : args)
            pointers.push_back(&arg[0]);
        pointers.push_back(nullptr);
        return pointers;
    }

    std::vector<std::string> args_;
    std::vector<char*> pointers_;
    ProfAction action_;
};

} // namespace

tLogExecCmd::tLogExecCmd(const std::string& path) : ExecCmd(path)
{
    setEnv("LANG", "en_US.UTF-8");
}

void tLogExecCmd::setOutputCallback(OutputCallback callback, void* userData)
{
    callback_ = callback;
    userData_ = userData;
}

void tLogExecCmd::logStart() const
{
    for (const auto& var : getEnv())
        logMessage(LevelVerbose, "ENV[%1%]=%2%", var.first, maskEnvValue(var.first, var.second));
    logMessage(LevelVerbose, "Executing utility: %1%", getCommandLine());
}

void tLogExecCmd::logOutputIfOn() const
{
    if (logOutput_)
        logMessage(LevelDebug, describeCommandOutput(*this));
}

int tLogExecCmd::executeNoThrow()
{
    MaskedCommandAction action(getArgv());
    logStart();
    int code = ExecCmd::executeNoThrow();
    logMessage(LevelVerbose, "The utility executed with the return code: %1%", code);
    logOutputIfOn();
    return code;
}

void tLogExecCmd::execute()
{
    MaskedCommandAction action(getArgv());
    logStart();
    ExecCmd::execute();
    logMessage(LevelVerbose, "The utility succesfully executed.");
    logOutputIfOn();
}

namespace {

// Both output callbacks of a run get one context: standard output goes to
// the caller's callback with its user data, standard error to the command.
struct StreamedRun {
    OutputCallback callback;
    void* userData;
    std::string* err;
};

size_t streamStdout(char* bytes, size_t count, void* context)
{
    StreamedRun* run = static_cast<StreamedRun*>(context);
    run->callback(bytes, count, run->userData);
    return count;
}

size_t collectStderr(char* bytes, size_t count, void* context)
{
    static_cast<StreamedRun*>(context)->err->append(bytes, count);
    return count;
}

} // namespace

int tLogExecCmd::runProcess()
{
    if (!callback_ || !userData_)
        return ExecCmd::runProcess();
    markStarted();
    std::string pending = input;
    StreamedRun run = {callback_, userData_, &stderrBuffer()};
    int code = forkExecvGetOutErr(pending, streamStdout, collectStderr, getPath(), getArgv(),
                                  runAsUser, getEnv(), &run, streams);
    markFinished(code, errno);
    return code;
}

int tLogExecCmd::executeLogged(int logLevel)
{
    auto logByRule = [logLevel](const IExTraceable& e) {
        LogFacade* facade = LogFacade::instance();
        if (!facade || logLevel <= 0)
            return;
        if (logLevel >= 1000)
            facade->logException(e);
        else
            facade->logException(LevelVerbose, e);
    };
    try {
        execute();
        return 0;
    } catch (const Exc<&ExecCmd::Failed>& e) {
        logByRule(e);
        return getExitCode();
    } catch (const ExTraceableBase<ExDefault>& e) {
        logByRule(e);
        return 255;
    }
}

// ---- ChownedArgsCmd -----------------------------------------------------------

// One path a command changed, held open from the change to its undoing so
// that the undoing reaches the very file changed, whatever a user did to its
// path meanwhile.  The descriptor is an O_PATH one opened with O_NOFOLLOW: a
// link is held as the link.
class HandedOverPath {
public:
    // Raises CantStatFile when the path cannot be opened or examined.
    HandedOverPath(const std::string& path, bool restoreOwner) : restoreOwner_(restoreOwner)
    {
        fd_ = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0)
            throw XRB_EXC(CantStatFile) % path % strerror(errno);
        if (fstat(fd_, &saved_) != 0) {
            int error = errno;
            close(fd_);
            throw XRB_EXC(CantStatFile) % path % strerror(error);
        }
    }

    // Puts back the recorded owner (when asked) and then the mode: a change
    // of owner clears set-id bits that the mode restores.  Silent.
    ~HandedOverPath()
    {
        if (restoreOwner_)
            (void)setOwner(saved_.st_uid, saved_.st_gid);
        (void)setMode(saved_.st_mode & 07777);
        close(fd_);
    }

    HandedOverPath(const HandedOverPath&) = delete;
    HandedOverPath& operator=(const HandedOverPath&) = delete;

    const struct stat& saved() const { return saved_; }

    int setOwner(uid_t uid, gid_t gid) { return chownHeldFile(fd_, uid, gid); }

    // Links have no mode of their own to change.
    int setMode(mode_t mode) { return S_ISLNK(saved_.st_mode) ? 0 : chmodHeldFile(fd_, mode); }

private:
    int fd_ = -1;
    struct stat saved_;
    bool restoreOwner_;
};

template <class Base>
ChownedArgsCmd<Base>::ChownedArgsCmd(const std::string& path, const UserInfo& user) : Base(path)
{
    if (!user.GetName().empty()) {
        userName_ = user.GetName();
        this->runAsUser = user.GetName();
    }
}

template <class Base>
ChownedArgsCmd<Base>::~ChownedArgsCmd()
{
    // Hand-over order, then the directories; each change is undone when its
    // last holder (this command or a copy) lets go.
    for (auto& held : preserved_)
        held.reset();
    for (auto& held : widenedModes_)
        held.reset();
}

template <class Base>
void ChownedArgsCmd<Base>::chown(const std::string& path)
{
    logMessage(LevelVerbose, "chown. %1%", path);
    auto held = std::make_shared<HandedOverPath>(path, true);
    preserved_.push_back(held);
    if (!userName_.empty()) {
        uid_t uid = static_cast<uid_t>(get_user_id(userName_.c_str(), 0));
        (void)held->setOwner(uid, static_cast<gid_t>(-1));
    }
    grantAccessToAllParentDirectoriesToAnyUser(path);
}

template <class Base>
void ChownedArgsCmd<Base>::grantAccessToAllParentDirectoriesToAnyUser(const std::string& path)
{
    // Upward from the path's own directory: each directory is the path up to
    // one of its slashes, named in the log by its last component.
    for (std::string::size_type end = path.rfind('/'); end != std::string::npos;
         end = end == 0 ? std::string::npos : path.rfind('/', end - 1)) {
        std::string dir = path.substr(0, end);
        std::string::size_type slash = dir.rfind('/');
        logMessage(LevelVerbose, "chown. Test %1%", slash == std::string::npos ? dir : dir.substr(slash + 1));
        logMessage(LevelVerbose, "grantAccessToAllParentDirectoriesToAnyUser %1%", dir);
        if (dir.empty() || std::find(widened_.begin(), widened_.end(), dir) != widened_.end())
            return;
        std::shared_ptr<HandedOverPath> held;
        try {
            held = std::make_shared<HandedOverPath>(dir, false);
        } catch (const ExTraceableBase<ExDefault>&) {
            return;
        }
        // A link in place of a directory is never widened: the walk stops.
        if (!S_ISDIR(held->saved().st_mode) || (held->saved().st_mode & S_IXOTH))
            return;
        (void)held->setMode((held->saved().st_mode & 07777) | S_IXOTH);
        widened_.push_back(dir);
        widenedModes_.push_back(held);
        logMessage(LevelVerbose, "Permission changed. S_IXOTH added to %1%", dir);
    }
}

template class ChownedArgsCmd<tLogExecCmd>;

} // namespace orlax
