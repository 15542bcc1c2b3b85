/*
 * Adds, renames, re-homes and removes the accounts of hosted users by running the system's own
 * tools, whose paths first get the sysroot prefix. An operation checks its arguments, ends the
 * user's processes or lifts the jail where the change needs it, and then runs the tool; a rename
 * or a new home puts the jail back afterwards. The shared state is the account database, read
 * through getpwnam, whose result the next lookup may overwrite, so ids and paths are copied out
 * first. A failure returns -1 or a tool's exit code, or ends the process when report_message gets
 * 1 as its first argument.
 */
#include "commons/syslib/user_management.h"

#include "commons/syslib/accounts.h"
#include "commons/syslib/exec_services.h"
#include "commons/syslib/file_text_services.h"
#include "commons/syslib/orx_conf.h"
#include "commons/syslib/platform_paths.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The panel's utility in "admin/sbin" that allows or denies a user cron.
const char kCrontabAccessUtility[] = "crontab-access";
const char kClientGroup[] = "orxcln";
const char kServiceGroup[] = "orxserv";
const unsigned kFirstClientUid = 10000;

// Every program or file that is opened or run here goes through this prefix. Texts that are stored
// in or compared with an account, such as kJailShell, do not, because they must match the database
// as it stands.
std::string tool(const char* fixedPath)
{
    return orlax::platformPath(fixedPath);
}

// Null and the empty name both fail, the latter because its first character is the terminating
// zero. A leading '-' fails too, so a name cannot be read as an option by the tools it is passed
// to. The characters after the first are not looked at.
bool beginsWithAlnum(const char* name)
{
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    return name && isalnum(static_cast<unsigned char>(name[0]));
}

// One word for the shell, whatever it holds.
std::string shellWord(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Inside single quotes nothing can be escaped, so a quote closes the word, adds an escaped
        // quote and opens it again: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// args[0] is both the program to run and its argv[0], so the list must not be empty.
int runLogged(const std::vector<std::string>& args)
{
    // The pointers lead into the strings of args, which the caller keeps alive until the tool has
    // ended; the null at the end marks the end of the list for exec.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return run_logged(args[0].c_str(), argv.data(), 0);
}

// "/a//b/" -> "/a/b"; empty when the text is relative or has "." or ".." parts.
std::string normalisedAbsolute(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::string();
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        // Runs of slashes are skipped before each part. For "/a//b/" the rounds give "a", "b" and,
        // after the last slash, an empty part that adds nothing.
        while (i < path.size() && path[i] == '/')
            ++i;
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(i, end - i);
        if (part == "." || part == "..")
            return std::string();
        if (!part.empty())
            out += "/" + part;
        i = end;
    }
    // A path of slashes alone has no parts and stands for the root.
    return out.empty() ? "/" : out;
}

// Where `path` really lies: its longest existing ancestor resolved, the
// missing rest appended.
std::string physicalLocation(const std::string& path)
{
    std::string head = path;
    std::string rest;
    for (;;) {
        // With "/home" a link to "/data/home" and "x" missing, "/home/x/y" fails twice, moving
        // "/y" and then "/x" into rest, until "/home" resolves and the result is "/data/home/x/y".
        if (char* real = realpath(head.c_str(), nullptr)) {
            std::string resolved = real;
            free(real);
            // Joining "/" and "/x" would give "//x", which the comparisons by text would not
            // recognise.
            if (resolved == "/" && !rest.empty())
                return rest;
            return resolved + rest;
        }
        size_t slash = head.rfind('/');
        // Nothing is left to cut off: either the text has no slash or even the root did not
        // resolve. The path then comes back as it was given.
        if (slash == std::string::npos || head == "/")
            return path;
        rest = head.substr(slash) + rest;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// A home directory of a hosted user is made and handed over to that user, so
// it must never be a directory of the system itself.
bool isSystemDirectory(const std::string& path)
{
    // The path must be normalised already: index 1 skips its single leading slash, and a doubled
    // slash would count as an empty part.
    std::vector<std::string> parts;
    for (size_t i = 1; i < path.size();) {
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    // The root itself has no parts and "/home" has one; a whole top-level directory is never one
    // user's home.
    if (parts.size() <= 1)
        return true;
    // These trees are refused at any depth, so "/etc/a/b" fails as surely as "/etc/a".
    static const char* const kSystemTrees[] = {"bin", "boot", "dev",  "etc",  "lib", "lib32", "lib64",
                                               "libx32", "proc", "root", "run", "sbin", "sys", "usr"};
    for (const char* tree : kSystemTrees)
        if (parts[0] == tree)
            return true;
    // Only the first level below these is refused: "/var/www" has two parts and fails,
    // "/var/www/site" has three and passes this test.
    static const char* const kSharedRoots[] = {"var", "opt", "srv"};
    for (const char* root : kSharedRoots)
        if (parts[0] == root && parts.size() == 2)
            return true;
    // The vhosts directory holds the homes of many users, so it is refused itself, both as
    // configured and as resolved through links, while directories below it pass.
    std::string vhosts = normalisedAbsolute(orxConfGetByIndex(ORX_CONF_HTTPD_VHOSTS_D));
    return !vhosts.empty() && (path == vhosts || path == physicalLocation(vhosts));
}

// Both forms of the path have to pass. The resolved one catches "/home/x" being a link to "/etc";
// the written one catches a path under a system tree that a link leads elsewhere. A null home
// counts as empty and fails.
bool acceptableHome(const char* home)
{
    std::string normal = normalisedAbsolute(home ? home : "");
    return !normal.empty() && !isSystemDirectory(normal) && !isSystemDirectory(physicalLocation(normal));
}

// True when `home` exists already and is owned by an account other than
// root and `uid`, the id the new account will have (0 when it is not known
// yet): handing it over would give the new account another one's files.
bool homeOfAnotherAccount(const char* home, uid_t uid)
{
    // A path that does not exist fails both calls and gives false, so a home still to be made
    // passes.
    struct stat st;
    if (lstat(home, &st) == 0 && st.st_uid != 0 && st.st_uid != uid)
        return true;
    // A link there: where it leads counts as well.
    return stat(home, &st) == 0 && st.st_uid != 0 && st.st_uid != uid;
}

// Hands the freshly made home over through its descriptor, so a link put in
// its place is never followed.
int giveHome(const char* home, uid_t uid, gid_t gid)
{
    int fd = open(home, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is used for the report before close is called, since close may change it.
    if (fd < 0 || fchown(fd, uid, gid) != 0) {
        report_message(0, 0, "ERROR: unable to chown %s: %s\n", home, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // 0750 leaves the owner full access, lets the directory's group read and enter it, and shuts
    // out all others; it replaces the wider 0755 that add_user makes the directory with.
    if (fchmod(fd, 0750) != 0) {
        report_message(0, 0, "ERROR: unable to chmod %s: %s\n", home, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// The mail directory named by "/etc/login.defs"; exits when it cannot be read.
std::string mailDirectory()
{
    std::string path = tool(orlax::platform::kLoginDefs);
    FILE* in = fopen(path.c_str(), "r");
    if (!in)
        report_message(1, 0, "Failed to load login defaults file: %s", path.c_str());
    std::string found;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, in) >= 0) {
        char* p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        // Blank lines and comments are passed over before a name is cut out.
        if (*p == '\0' || *p == '\n' || *p == '#')
            continue;
        char* word = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            ++p;
        std::string name(word, static_cast<size_t>(p - word));
        char* value = trim(p);
        if (*value == '\0')
            continue;  // one word only
        if (name != "MAIL_DIR")
            continue;
        // The first MAIL_DIR line with a value wins. Without one the result stays empty, and
        // delete_user then leaves mail files alone.
        found = value;
        break;
    }
    free(line);
    fclose(in);
    return found;
}

// Only slashes and lower-case letters may stand before "restorecon:", so "/sbin/restorecon: ..."
// matches while a line of another tool that merely quotes it, as in "usermod: restorecon:", does
// not. The missing-file text has to follow the tool's name.
bool isRestoreconComplaint(const std::string& line)
{
    size_t tool = line.find("restorecon:");
    if (tool == std::string::npos)
        return false;
    for (size_t i = 0; i < tool; ++i)
        if (line[i] != '/' && (line[i] < 'a' || line[i] > 'z'))
            return false;
    return line.find("No such file or directory", tool) != std::string::npos;
}

// Drops the relabelling complaints that lead usermod's error text.  Every
// round removes at least one character, so the loop ends even on a last line
// without a line feed (which is removed whole).
void dropRelabelComplaints(std::string& err)
{
    static const char kRelabel[] = "usermod: warning: unable to relabel";
    while (!err.empty()) {
        size_t end = err.find('\n');
        std::string first = err.substr(0, end);
        // Dropping stops at the first line of another kind, so a real message and whatever follows
        // it are kept. sizeof counts the terminating zero, hence the 1 taken off to compare a
        // prefix.
        if (!isRestoreconComplaint(first) && first.compare(0, sizeof kRelabel - 1, kRelabel) != 0)
            return;
        if (end == std::string::npos)
            err.clear();
        else
            err.erase(0, end + 1);
    }
}

// Makes a name match only itself inside the pattern of mk_group: "a.b" becomes "a\.b", where a
// bare dot would also match "axb".
std::string escapeForEre(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (strchr(".[]{}()\\*+?^$|", *p))
            out += '\\';
        out += *p;
    }
    return out;
}

// Exit code 6 is usermod's answer for an account that does not exist; with no password to switch,
// it counts as done. A tool that could not be run or was killed by a signal gives -1.
int passwordSwitch(const char* user, const char* option)
{
    std::string usermod = tool(orlax::platform::kUsermod);
    char* argv[] = {const_cast<char*>(usermod.c_str()), const_cast<char*>(option), const_cast<char*>(user), nullptr};
    int status = run_wait(usermod.c_str(), argv);
    if (status != -1 && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 6))
        return 0;
    return -1;
}

} // namespace

extern "C" {

int unlock_user_password(const char* user)
{
    return passwordSwitch(user, "-U");
}

// usermod -L puts a mark before the stored password hash instead of erasing it, which is why
// unlock_user_password can bring the old password back.
int lock_user_password(const char* user)
{
    return passwordSwitch(user, "-L");
}

// A child process takes on the user's identity and signals everything it may, so the kernel's own
// permission check picks the targets. Signals go by user id, not by name: accounts that share the
// id through a parent lose their processes as well. The parent only waits and turns the child's
// end into 0 or -1.
int end_user_processes(const char* user)
{
    // Pending output is written out before the fork, or the child would inherit a copy that could
    // appear twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        report_message(0, 0, "Error occured during close user '%s' session: %s\n", user, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // A session of its own detaches the child from the caller's terminal and process group.
        if (setsid() < 0) {
            perror("setsid() failed");
            _exit(3);
        }
        // Input and output go to the null device; standard error stays open so that failures in
        // the child can still be seen.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            if (null > 2)
                close(null);
        }
        // Refuses uid 0 and ends this child on any failure.
        switch_user(user, 0, 0);
        // The target -1 means every process the caller may signal, so this must come after
        // switch_user: run as root it would hit the whole system. Linux leaves out the calling
        // process itself, which is how the child lives on to the second signal and its exit.
        kill(-1, SIGTERM);
        // Ten milliseconds for processes to end on SIGTERM before SIGKILL, which cannot be caught.
        usleep(10000);
        kill(-1, SIGKILL);
        _exit(0);
    }
    int status = 0;
    // WUNTRACED also reports a child that was stopped; without it the wait would last until
    // someone continued the child.
    if (wait_pid_retrying(pid, &status, WUNTRACED) < 0) {
        report_message(0, 0, "Error occured during close user '%s' session: %s\n", user, strerror(errno));
        return -1;
    }
    errno = 0;
    if (WIFSIGNALED(status)) {
        report_message(0, 0, "Unable to close user '%s' session: daemon killed by signal %i\n", user, WTERMSIG(status));
        return -1;
    }
    if (WIFSTOPPED(status)) {
        report_message(0, 0, "Unable to close user '%s' session: daemon stopped by signal %i\n", user, WSTOPSIG(status));
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report_message(0, 0, "Close user '%s' session failed\n", user);
        return -1;
    }
    return 0;
}

int set_crontab_access(const char* user, int allow)
{
    if (!user || !*user)
        return -1;
    // Neither this result nor that of end_user_processes affects the return value, which is that
    // of the password switch. The null is cast because a variadic call would not turn a plain 0
    // into a pointer.
    run_admin_utility_va(kCrontabAccessUtility, allow ? "allow" : "deny", user, static_cast<char*>(nullptr));
    end_user_processes(user);
    return allow ? unlock_user_password(user) : lock_user_password(user);
}

int add_user(const char* user, const char* home, const char* parent, int skip_home)
{
    if (!beginsWithAlnum(user)) {
        orlax_log(3, "Error: empty User");
        return -1;
    }
    if (!acceptableHome(home)) {
        orlax_log(3, "Home directory '%s' of user %s is not acceptable", home ? home : "", user);
        return -1;
    }
    // "-M" keeps useradd from making the home directory; it is made below instead, with the
    // service group and mode that giveHome sets.
    std::vector<std::string> args = {tool(orlax::platform::kUseradd), "-M", "-d", home, "-g", kClientGroup, "-s",
                                     "/bin/false"};
    bool hasParent = parent && *parent;
    uid_t uid = 0;
    if (hasParent) {
        if (!beginsWithAlnum(parent)) {
            orlax_log(3, "Error: empty ParentUser");
            return -1;
        }
        struct passwd* pw = getpwnam(parent);
        if (!pw) {
            orlax_log(3, "User %s not found", parent);
            return -1;
        }
        uid = pw->pw_uid;
        // "-o" permits an id that is already taken, which the parent's always is.
        args.insert(args.end(), {"-u", std::to_string(uid), "-o"});
    } else {
        // Overrides the lower bound from the login defaults for this one run, so useradd picks an
        // id from 10000 up.
        args.insert(args.end(), {"-K", "UID_MIN=" + std::to_string(kFirstClientUid)});
    }
    args.push_back(user);
    // Checked before useradd runs, so a refusal leaves no account behind. Without a parent the new
    // id is unknown and 0 is passed: then a directory owned by anyone but root is refused.
    if (!skip_home && homeOfAnotherAccount(home, hasParent ? uid : 0)) {
        orlax_log(3, "Home directory '%s' of user %s belongs to another account", home, user);
        return -1;
    }
    int rc = runLogged(args);
    if (rc != 0 || skip_home)
        return rc;
    if (!hasParent) {
        // useradd chose the id itself, so it has to be looked up now that the account exists.
        struct passwd* pw = getpwnam(user);
        if (!pw) {
            orlax_log(3, "User %s not found", user);
            return -1;
        }
        uid = pw->pw_uid;
    }
    // The home belongs to the service group, not to the account's own group kClientGroup. From
    // here on -1 can be returned with the account already added.
    gid_t gid = get_group_by_name(kServiceGroup);
    make_dirs_owned(home, 0, 0, 0755);
    if (giveHome(home, uid, gid) != 0)
        return -1;
    return rc;
}

int delete_user(const char* user, const char* home, int keep_home)
{
    if (!beginsWithAlnum(user))
        report_message(1, 0, "Error: empty user");
    struct passwd* pw = getpwnam(user);
    if (!pw)
        return 0;
    // Copied now, because the jail check below calls getpwnam again and may overwrite the entry. A
    // relative home gives an empty text, which rules out removing any tree further down.
    std::string ownHome = normalisedAbsolute(pw->pw_dir);

    std::string ftpusers = tool(orlax::platform::kFtpUsers);
    if (access(ftpusers.c_str(), F_OK) == 0 && file_str_one(ftpusers.c_str(), user, FILE_STR_REMOVE, 0) != 0)
        report_message(0, 0, "Unable to disable ftp access\n");

    // Processes go first, since userdel refuses an account that is still in use.
    end_user_processes(user);
    std::string crontab = tool(orlax::platform::kCrontab);
    pid_t pid = fork_execv_pipes_va(-1, 1, -1, crontab.c_str(), crontab.c_str(), "-r", "-u", user,
                                    static_cast<char*>(nullptr));
    wait_child(pid, crontab.c_str(), nullptr);
    if (is_user_jailed(user) == 1)
        unjail_user(user);

    // Run without "-r", so userdel leaves the home directory to the checks below. If it fails,
    // home and mail file stay untouched.
    int rc = runLogged({tool(orlax::platform::kUserdel), user});
    if (rc != 0)
        return rc;

    // The home tree goes only when it is this account's own home: a caller's
    // mistake must not remove another user's files.
    if (!keep_home && home && *home && !ownHome.empty() && normalisedAbsolute(home) == ownHome) {
        // Being the account's own home is not enough: the tree must also lie inside one of the two
        // places where hosted homes live, so an account with its home at "/var/lib/x" keeps those
        // files unless the vhosts directory covers them.
        const char* vhosts = orxConfGetByIndex(ORX_CONF_HTTPD_VHOSTS_D);
        std::string homeRoot = tool(orlax::platform::kHomeRoot);
        if (is_dir_inside(home, vhosts) || is_dir_inside(home, homeRoot.c_str()))
            remove_tree(home, 1);
    }

    std::string mailDir = mailDirectory();
    if (!mailDir.empty()) {
        std::string mailFile = mailDir + "/" + user;
        unlink(mailFile.c_str());
    }
    return 0;
}

int rename_user(const char* user, const char* new_name)
{
    if (user && new_name && strcmp(user, new_name) == 0)
        return 0;
    if (!beginsWithAlnum(user) || !beginsWithAlnum(new_name))
        report_message(1, 0, "Error: empty User or NewUser");

    // The crontab is filed under the account's name, so it is listed into a temporary file,
    // removed under the old name and installed again after the rename.
    std::string crontab = tool(orlax::platform::kCrontab);
    // popen hands this line to a shell, so both words are quoted.
    std::string listing = shellWord(crontab) + " -l -u " + shellWord(user);
    fflush(stdout);
    fflush(stderr);
    FILE* in = popen(listing.c_str(), "r");
    if (!in)
        report_message(1, 0, "ERROR: Unable to open crontab of user '%s'\n", user);
    std::string tmpl = tool(orlax::platform::kTmpDir) + "/crontab-tmp-XXXXXXX";
    // mkstemp writes the chosen name over the last six X characters, so it needs a writable copy
    // with its own terminating zero.
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        pclose(in);
        report_message(1, 0, "ERROR: Unable to create temp file '%s' name to store user crontab\n", tmpl.c_str());
    }
    FILE* saved = fdopen(fd, "w");
    bool savedWhole = saved != nullptr;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool header = true;
    while ((length = getline(&line, &capacity, in)) >= 0) {
        // Drops only the leading comment lines of the listing: "# text" and two-character lines
        // such as "##". The first line of another form, even "#text", ends the header, and later
        // comments are kept.
        if (header && line[0] == '#' && (line[1] == ' ' || (line[1] != '\0' && line[2] == '\n')))
            continue;
        header = false;
        // Reading goes on even when nothing can be saved, so the listing command can finish
        // instead of failing on a closed pipe.
        if (saved && fwrite(line, 1, static_cast<size_t>(length), saved) != static_cast<size_t>(length))
            savedWhole = false;
    }
    free(line);
    int status = pclose(in);
    if (saved) {
        // Buffered text may reach the disk only here, so a full disk can show up as late as this
        // call.
        if (fclose(saved) != 0)
            savedWhole = false;
    } else {
        close(fd);
    }
    // A crontab is removed only once it is safely saved: a listing that
    // failed (or no crontab at all) leaves the crontab where it is.
    bool listed = savedWhole && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;

    if (listed)
        fork_execv(crontab.c_str(), "-r", "-u", user, static_cast<char*>(nullptr));
    bool jailed = is_user_jailed(user) == 1;
    if (jailed)
        unjail_user(user);
    int rc = runLogged({tool(orlax::platform::kUsermod), "-l", new_name, user});
    // If usermod failed, the account still has its old name, and the crontab and the jail go back
    // to that one.
    const char* name = rc == 0 ? new_name : user;
    if (listed)
        fork_execv(crontab.c_str(), "-u", name, tmp.data(), static_cast<char*>(nullptr));
    if (jailed)
        jail_user(name);
    unlink(tmp.data());
    return rc;
}

int set_parent_user(const char* user, const char* parent)
{
    if (!beginsWithAlnum(user))
        report_message(1, 0, "Error: empty User");
    if (!beginsWithAlnum(parent))
        report_message(1, 0, "Error: empty NewParentUser");
    struct passwd* pw = getpwnam(user);
    if (!pw)
        report_message(1, 0, "User %s not found", user);
    // Copied before the second getpwnam, which may reuse the same storage; compared through the
    // two pointers, the ids could look equal for different users.
    uid_t uid = pw->pw_uid;
    struct passwd* ppw = getpwnam(parent);
    if (!ppw)
        report_message(1, 0, "User %s not found", parent);
    uid_t parentUid = ppw->pw_uid;
    if (uid == parentUid)
        return 0;
    // Has to come before the change: processes are found by user id, and those running under the
    // old id could not be reached through this account afterwards.
    end_user_processes(user);
    return runLogged({tool(orlax::platform::kUsermod), "-u", std::to_string(parentUid), "-o", user});
}

int set_user_shell(const char* user, const char* shell)
{
    if (!beginsWithAlnum(user) || !shell || !isgraph(static_cast<unsigned char>(shell[0])))
        report_message(1, 0, "Error: empty User or Shell");
    // Jailing is left to the jail tool instead of setting the shell text with usermod, as
    // is_user_jailed and the other operations expect the two to go together.
    if (strcmp(shell, orlax::platform::kJailShell) == 0)
        return jail_user(user);
    // The jail is lifted first, so that the shell set afterwards is the one that remains.
    if (is_user_jailed(user) == 1)
        unjail_user(user);
    return runLogged({tool(orlax::platform::kUsermod), "-s", shell, user});
}

int set_user_home(const char* user, const char* home, int no_move)
{
    if (!beginsWithAlnum(user) || !home || !isgraph(static_cast<unsigned char>(home[0])))
        report_message(1, 0, "Error: empty User or HomeDir");
    struct passwd* pw = getpwnam(user);
    if (!pw)
        report_message(1, 0, "User %s not found", user);
    // A comparison by text: "/home/a" and "/home/a/" count as different and usermod runs.
    if (strcmp(pw->pw_dir, home) == 0)
        return 0;
    end_user_processes(user);
    bool jailed = is_user_jailed(user) == 1;
    if (jailed)
        unjail_user(user);
    std::string usermod = tool(orlax::platform::kUsermod);
    std::vector<char*> argv = {const_cast<char*>(usermod.c_str()), const_cast<char*>("-d"), const_cast<char*>(home)};
    // "-m" makes usermod move the contents of the old home to the new one; with no_move only the
    // entry in the database changes.
    if (!no_move)
        argv.push_back(const_cast<char*>("-m"));
    argv.push_back(const_cast<char*>(user));
    argv.push_back(nullptr);
    char* out = nullptr;
    char* err = nullptr;
    int rc = fork_execv_getouterr(&out, &err, usermod.c_str(), argv.data());
    std::string errText = err ? err : "";
    // The relabelling warnings are dropped only after success; when usermod failed, its whole
    // error text is passed on.
    if (rc == 0)
        dropRelabelComplaints(errText);
    fputs(errText.c_str(), stderr);
    fflush(stderr);
    fputs(out ? out : "", stdout);
    fflush(stdout);
    free(out);
    free(err);
    // Done whatever usermod returned, since the account exists under the same name in either case.
    if (jailed)
        jail_user(user);
    return rc;
}

int mk_group(const char* user, gid_t gid, int fd)
{
    std::vector<std::string> candidates;
    for (const char* const* p = orlax::platform::kGrepPaths; *p; ++p)
        candidates.push_back(tool(*p));
    std::vector<const char*> paths;
    for (const std::string& c : candidates)
        paths.push_back(c.c_str());
    paths.push_back(nullptr);
    const char* grep = nullptr;
    if (!first_existing_path(paths.data(), &grep)) {
        // A missing grep is not an error here: nothing is written to fd and the result is still 0.
        fprintf(stderr, "mk_group: grep not found, not writing groups file\n");
        return 0;
    }
    // For user "bob" and gid 33, the middle part matches lines whose third field is 0 or 33. The
    // last part matches "www:x:5:amy,bob" but not "www:x:5:bobby", because a comma or the end of
    // the line has to follow the name.
    char* pattern = format_alloc("^%s:|^[^:]*:[^:]*:(0|%d):|[,:]%s(,[^:]*|)$", kServiceGroup, static_cast<int>(gid),
                                 escapeForEre(user).c_str());
    std::string groupFile = tool(orlax::platform::kEtcGroup);
    pid_t pid = fork_execv_pipes_va(-1, fd, 2, grep, grep, "-E", pattern, groupFile.c_str(),
                                    static_cast<char*>(nullptr));
    free(pattern);
    // grep exits with 1 when no line matches, so an empty result ends the process just like a
    // failed run.
    if (wait_child(pid, grep, nullptr) != 0)
        report_message(1, 0, "mk_group: grep execution failed");
    return 0;
}

// The result is the path as seen from inside root, without the prefix, and points to a constant
// that the caller must not free.
const char* find_shell_in_root(const char* root)
{
    static const char* const kShells[] = {"/bin/bash", "/bin/sh"};
    for (const char* shell : kShells) {
        std::string path = std::string(root) + shell;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR))
            return shell;
    }
    return nullptr;
}

int jail_user(const char* user)
{
    std::string jail = tool(orlax::platform::kJailTool);
    if (run_cmd(jail.c_str(), user, static_cast<char*>(nullptr)) != 0) {
        errno = 0;
        report_message(0, 0, "Unable to jail user '%s' (is the jail tool initialised?)", user);
        return -1;
    }
    return 0;
}

int unjail_user(const char* user)
{
    std::string jail = tool(orlax::platform::kJailTool);
    if (run_cmd(jail.c_str(), "-u", user, static_cast<char*>(nullptr)) != 0) {
        errno = 0;
        report_message(0, 0, "Unable to unjail user '%s'", user);
        return -1;
    }
    return 0;
}

int is_user_jailed(const char* user)
{
    // getpwnam returns null both for a missing account and for a failed lookup, and errno alone
    // tells them apart, so it must be clear beforehand. The codes listed below are ones that
    // systems give for a plain missing entry.
    errno = 0;
    struct passwd* pw = getpwnam(user);
    if (!pw) {
        int error = errno;
        if (error == 0 || error == EPERM || error == ENOENT || error == ESRCH || error == EBADF)
            return 0;
        report_message(0, 0, "Unable to query the password database for user '%s'", user);
        return -1;
    }
    // Callers test for exactly 1, so a failed lookup is treated by them like an account without a
    // jail.
    return strcmp(pw->pw_shell, orlax::platform::kJailShell) == 0 ? 1 : 0;
}

} // extern "C"
