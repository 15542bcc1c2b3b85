// Storage access self-test: list, create a directory, upload, list again,
// download and compare, delete, each stage logged before it runs.  Whatever
// the test created is removed again when a later stage fails.
#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

namespace orlax {

namespace {

const char* const kTestContent = "test";
const char* const kTestFileName = "test";
const int kMaxTestDirNumber = 1000;

// Runs its removal when the self-test leaves early; failures of the removal
// never replace the error on its way out.
class EarlyExitRemoval {
public:
    explicit EarlyExitRemoval(std::function<void()> removal) : removal(std::move(removal)) {}
    ~EarlyExitRemoval()
    {
        if (!removal)
            return;
        try {
            removal();
        } catch (...) {
        }
    }
    EarlyExitRemoval(const EarlyExitRemoval&) = delete;
    EarlyExitRemoval& operator=(const EarlyExitRemoval&) = delete;
    void Drop() { removal = nullptr; }

private:
    std::function<void()> removal;
};

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void Fail(const std::string& message)
{
    throw RepositoryException(0, XRB_WHERE) % message;
}

std::string ReadWhole(tRepositoryTransport& transport, const std::string& path)
{
    std::unique_ptr<irepostream> stream(transport.GetFile(path));
    if (!stream || !stream->IsOpen())
        throw XRB_EXC(tRepositoryTransport::StreamError) % ("Unable to open " + path);
    std::ostringstream text;
    text << stream->rdbuf();
    const bool bad = stream->bad();
    stream->Close();
    if (bad)
        throw XRB_EXC(tRepositoryTransport::StreamError) % ("Unable to read " + path);
    return text.str();
}

} // namespace

void tRepository::CheckAccess()
{
    logMessage(LevelVerbose, "Test stage: Check directory access");
    // Only a hint: a name taken that the listing does not show is met when
    // the directory is made.
    std::list<FileBaseInfo> rootEntries;
    transport->ListDirAsFarAsShown("/", rootEntries);
    std::vector<std::string> rootNames;
    for (const FileBaseInfo& entry : rootEntries)
        rootNames.push_back(entry.name);
    std::vector<std::string> freeNames;
    for (int n = 0; n < kMaxTestDirNumber; ++n) {
        const std::string candidate = "check" + std::to_string(n);
        if (!Contains(rootNames, candidate))
            freeNames.push_back(candidate);
    }
    if (freeNames.empty())
        Fail("can't find temporary directory name");

    // The test owns only a directory the storage says it made: a name the
    // listing missed (a link, a line it could not read) is someone else's,
    // and the next free name is tried.
    logMessage(LevelVerbose, "Test stage: Check directory creation");
    std::string testDir;
    for (const std::string& name : freeNames) {
        const std::string candidate = "/" + name;
        try {
            transport->CreateNewDir(candidate + "/");
            testDir = candidate;
        } catch (const ExTraceableBase<ExDefault>& e) {
            if (!IsTakenName(candidate))
                Fail(std::string("Check that you have permissions to create/delete folders in the repository. ") +
                     e.what());
            logMessage(LevelWarning, "Test directory name %1% is taken already, trying the next one", candidate);
            continue;
        }
        break;
    }
    if (testDir.empty())
        Fail("can't find temporary directory name");
    const std::string testFile = testDir + "/" + kTestFileName;
    // Never a tree: only the test's own file is removed, then the directory
    // if nothing else is in it.
    EarlyExitRemoval removeDir([&] { transport->DeleteDirIfEmpty(testDir); });

    logMessage(LevelVerbose, "Test stage: Check file creation");
    EarlyExitRemoval removeFile([&] { transport->Delete(testFile); });
    try {
        std::istringstream content(kTestContent);
        transport->PutFile(content, testFile);
    } catch (const ExTraceableBase<ExDefault>& e) {
        Fail(std::string("Check that you have permissions to create/delete files in the repository. ") + e.what());
    }
    std::vector<std::string> dirNames;
    transport->ListDir(testDir, dirNames);
    if (!Contains(dirNames, kTestFileName))
        Fail("created file not present in directory listing");

    logMessage(LevelVerbose, "Test stage: Check file downloading");
    if (ReadWhole(*transport, testFile) != kTestContent)
        Fail("retrieved file content doesn't match sent one");

    logMessage(LevelVerbose, "Test stage: Check file deletion");
    removeFile.Drop();
    transport->Delete(testFile);

    logMessage(LevelVerbose, "Test stage: Check directory deletion");
    removeDir.Drop();
    if (!transport->DeleteDirIfEmpty(testDir))
        throw XRB_TRANSPORT_ERROR(OtherError, "unable to delete directory " + testDir +
                                                  ": the storage kept it, or something else was put in it");
}

// Whether something is at the name now: a directory that can be entered,
// or a file.  A storage that cannot be asked raises.
bool tRepository::IsTakenName(const std::string& path)
{
    return transport->IsDirExist(path) || transport->IsExist(path);
}

} // namespace orlax
