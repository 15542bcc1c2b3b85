#include "repository-transport/signing_tool.h"

#include "commons/exec_cmd.h"
#include "commons/fs_utils.h"
#include "commons/product_paths.h"
#include "commons/syslib/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlax {

namespace {

// Writes the tool's output for the caller; failures are not reported, the
// tool's status stands on its own.
void writeToolOutput(const std::string& outputFile, const std::string& content)
{
    int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const uid_t uid = get_user_id("root", 0);
    const gid_t gid = get_group_gid("root");
    // Through the descriptor, so a path swapped meanwhile is never touched.
    if (fchown(fd, uid, gid) == 0)
        fchmod(fd, 0600);
    writeFully(fd, content.data(), content.size());
    close(fd);
}

} // namespace

int RunBackupSign(const char* mode, const std::string& path, const std::string& outputFile)
{
    tLogExecCmd command(getAdminSbinTool("dumpseal"));
    command.setLogOutput(false);
    command.addArg(mode);
    command.addArg(path);
    if (SessionFiles* session = getSession())
        command.addArg("--session-path=" + session->getDir());
    int status = command.executeNoThrow();
    if (!outputFile.empty())
        writeToolOutput(outputFile, command.getStdout());
    return status;
}

bool VerifyDump(const std::string& path) { return RunBackupSign("--verify-dump", path, std::string()) == 0; }

bool VerifySignedFile(const std::string& path, const std::string& outputFile)
{
    return RunBackupSign("verify", path, outputFile) == 0;
}

} // namespace orlax
