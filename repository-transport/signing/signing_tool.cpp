/*
 * Runs the dumpseal tool and turns its exit status and captured output into a key pair, a status
 * or a yes/no answer. Every run starts from makeToolCommand and gets its session argument last,
 * just before execution. The verify functions all end in RunBackupSign and accept status 0 alone.
 * Failing to get the keys throws, while failing to write an output file is only logged.
 */
#include "repository-transport/signing/signing_tool.h"

#include "commons/exceptions.h"
#include "commons/exec_cmd.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/syslib/accounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// One function serves as both name and message: false yields the format whose %1% takes the text
// that the throw sites append with %.
const char* orlax::ExDefaultError(bool name) { return name ? "Error" : "%1%"; }

namespace orlax {

namespace {

const char kToolName[] = "dumpseal";

// The tool's command with its output kept out of the log.
tLogExecCmd makeToolCommand()
{
    tLogExecCmd command(getAdminSbinTool(kToolName));
    command.setLogOutput(false);
    return command;
}

void addSessionArg(tLogExecCmd& command)
{
    if (SessionFiles* session = getSession())
        command.addArg("--session-path=" + session->getDir());
}

// Writes content as a new file that replaces outputFile: made exclusively in
// the same directory (mkstemp: O_CREAT|O_EXCL, mode 0600, never through a
// link), handed to root through its descriptor, then renamed over the name,
// which replaces whatever was there (a link included) instead of following
// it.  Failures are only logged.
void writeToolOutput(const std::string& outputFile, const std::string& content)
{
    const std::string::size_type slash = outputFile.rfind('/');
    // "/a/b.xml" gives dir "/a/" and a temporary name under it; a bare "b.xml" gives ".", used for
    // the log message only. Sharing the directory matters because rename cannot cross file
    // systems.
    const std::string dir = slash == std::string::npos ? std::string(".") : outputFile.substr(0, slash + 1);
    std::string pattern = (slash == std::string::npos ? std::string() : dir) + "repo_transport_tmp_XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable, terminated buffer, which
    // rename and unlink then reuse.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        logMessage(LevelVerbose, "Unable to create the output file of %1% in '%2%': %3%", kToolName, dir,
                   strerror(errno));
        return;
    }
    const uid_t uid = get_user_id("root", 0);
    const gid_t gid = get_group_gid("root");
    int error = 0;
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, 0600) != 0)
        error = errno;
    if (!error)
        error = writeFully(fd, content.data(), content.size());
    // Closed even after an error so the descriptor does not leak, and before the rename so that a
    // late write error leaves the old outputFile in place. The first error is the one kept.
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(name.data(), outputFile.c_str()) != 0)
        error = errno;
    if (error) {
        unlink(name.data());
        logMessage(LevelVerbose, "Unable to write the output file '%1%' of %2%: %3%", outputFile, kToolName,
                   strerror(error));
    }
}

} // namespace

std::pair<std::string, std::string> GetBackupSignKeys()
{
    tLogExecCmd command = makeToolCommand();
    command.addArg("--get-certificate");
    addSessionArg(command);
    if (command.executeNoThrow() != 0)
        throw XRB_EXC(ExDefaultError) % "Unable to get backup sign keys";

    std::string output = command.getStdout();
    // "A\r\n\r\nB\r\n" becomes "A\n\nB\n", which splits into "A" and "B\n": the first part loses
    // its final line feed.
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    const std::string::size_type split = output.find("\n\n");
    if (split == std::string::npos)
        throw XRB_EXC(ExDefaultError) % "Unable to extract backup sign keys";
    return std::make_pair(output.substr(0, split), output.substr(split + 2));
}

int RunBackupSign(const char* mode, const std::string& path, const std::string& outputFile)
{
    tLogExecCmd command = makeToolCommand();
    command.addArg(mode);
    command.addArg(path);
    addSessionArg(command);
    const int status = command.executeNoThrow();
    // A failed run still replaces outputFile, with an empty one, so output of an earlier run
    // cannot pass for this one's.
    if (!outputFile.empty())
        writeToolOutput(outputFile, status == 0 ? command.getStdout() : std::string());
    return status;
}

bool VerifyDump(const std::string& path) { return RunBackupSign("--verify-dump", path, std::string()) == 0; }

bool VerifyDumpVolumes(const std::vector<std::string>& volumes, const std::vector<std::string>& localCopies)
{
    // Guards front() and back() against empty vectors, and localCopies[i] against running past its
    // end.
    if (volumes.empty() || volumes.size() != localCopies.size())
        return false;
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    auto directoryOf = [](const std::string& path) {
        const std::string::size_type slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const std::string first = nameOf(volumes.front());
    const std::string copies = directoryOf(localCopies.front());
    for (size_t i = 0; i < volumes.size(); ++i) {
        // For "d.tar" the accepted names are "d.tar", "d.tar1", "d.tar2"; "d.tar01" in second
        // place fails.
        const std::string expected = i == 0 ? first : first + std::to_string(i);
        if (nameOf(volumes[i]) != expected || nameOf(localCopies[i]) != expected ||
            directoryOf(localCopies[i]) != copies) {
            logMessage(LevelVerbose, "The volume %1% is not one the signature of %2% covers", volumes[i],
                       volumes.front());
            return false;
        }
    }
    // One run on the last copy suffices, since the loop has tied the others to it by name and
    // directory.
    return VerifyDump(localCopies.back());
}

bool VerifySignedFile(const std::string& path, const std::string& outputFile)
{
    return RunBackupSign("verify", path, outputFile) == 0;
}

} // namespace orlax
