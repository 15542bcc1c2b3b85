// Storage access self-test: list, create a directory, upload, list again,
// download and compare, delete, each stage logged before it runs.  Whatever
// the test created is removed again when a later stage fails.
//
// A run that is killed cannot remove its test directory, so each run claims
// its directory first with a hidden marker in the root that carries its
// process mark, ".check<N>.checking.<mark>", and removes the marker last.
// A later run removes the probes whose markers name only gone processes of
// this host (the test file, the directory when nothing else is in it, the
// markers), never one a running process or another host claims, and never a
// directory no marker claims.
#include "repository-transport/repository/repository.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "repository-transport/base/process_mark.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

const char* const kProbeMarkerInfix = ".checking.";

std::string ProbeMarkerName(const std::string& dirName)
{
    return "." + dirName + kProbeMarkerInfix + OwnProcessMark();
}

// The test directory name and the mark of a probe marker; false for any
// other name.
bool ParseProbeMarker(const std::string& entry, std::string& dirName, std::string& mark)
{
    const std::string::size_type infix = entry.find(kProbeMarkerInfix);
    if (entry.compare(0, 6, ".check") != 0 || infix == std::string::npos || infix <= 6 || infix > 9)
        return false;
    dirName = entry.substr(1, infix - 1);
    mark = entry.substr(infix + std::char_traits<char>::length(kProbeMarkerInfix));
    return dirName.find_first_not_of("0123456789", 5) == std::string::npos && IsProcessMark(mark);
}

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
    std::vector<std::string> rootNames;
    auto listRoot = [&] {
        std::list<FileBaseInfo> rootEntries;
        transport->ListDirAsFarAsShown("/", rootEntries);
        rootNames.clear();
        for (const FileBaseInfo& entry : rootEntries)
            rootNames.push_back(entry.name);
    };
    listRoot();
    if (RemoveAbandonedProbes(rootNames))
        listRoot();
    std::set<std::string> claimed;
    for (const std::string& entry : rootNames) {
        std::string dirName, mark;
        if (ParseProbeMarker(entry, dirName, mark))
            claimed.insert(dirName);
    }
    std::vector<std::string> freeNames;
    for (int n = 0; n < kMaxTestDirNumber; ++n) {
        const std::string candidate = "check" + std::to_string(n);
        if (!Contains(rootNames, candidate) && !claimed.count(candidate))
            freeNames.push_back(candidate);
    }
    if (freeNames.empty())
        Fail("can't find temporary directory name");

    // The test owns only a directory the storage says it made: a name the
    // listing missed (a link, a line it could not read) is someone else's,
    // and the next free name is tried.
    logMessage(LevelVerbose, "Test stage: Check directory creation");
    std::string testDir;
    // The marker claims the name before the directory is made, and goes
    // last; a storage that takes no file gets the test without one.
    std::string marker;
    EarlyExitRemoval removeMarker([&] {
        if (!marker.empty())
            transport->Delete(marker);
    });
    for (const std::string& name : freeNames) {
        const std::string candidate = "/" + name;
        try {
            std::istringstream claim(kTestContent);
            transport->PutFile(claim, "/" + ProbeMarkerName(name));
            marker = "/" + ProbeMarkerName(name);
        } catch (const ExTraceableBase<ExDefault>& e) {
            logMessage(LevelVerbose, "Unable to mark the test directory %1% as this run's: %2%", candidate,
                       std::string(e.what()));
        }
        try {
            transport->CreateNewDir(candidate + "/");
            testDir = candidate;
        } catch (const ExTraceableBase<ExDefault>& e) {
            if (!marker.empty()) {
                try {
                    transport->Delete(marker);
                } catch (...) {
                }
                marker.clear();
            }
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
    removeMarker.Drop();
    if (!marker.empty())
        transport->Delete(marker);
}

bool tRepository::RemoveAbandonedProbes(const std::vector<std::string>& rootNames)
{
    // Per test directory, the markers that claim it, and whether each names
    // a gone process.
    std::map<std::string, std::vector<std::pair<std::string, bool>>> markers;
    for (const std::string& entry : rootNames) {
        std::string dirName, mark;
        if (ParseProbeMarker(entry, dirName, mark))
            markers[dirName].emplace_back(entry, MarkedProcessGone(mark));
    }
    bool removed = false;
    for (const auto& claim : markers) {
        const bool allGone = std::all_of(claim.second.begin(), claim.second.end(),
                                         [](const std::pair<std::string, bool>& m) { return m.second; });
        if (!allGone)
            continue;
        const std::string testDir = "/" + claim.first;
        logMessage(LevelVerbose, "Removing the test directory %1% of a self-test that was stopped", testDir);
        // Each removal on its own: the run may have stopped before any of
        // them was made.
        const auto attempt = [&](const std::function<void()>& removal) {
            try {
                removal();
            } catch (const std::exception& e) {
                logMessage(LevelVerbose, "Unable to remove what the stopped self-test left: %1%",
                           std::string(e.what()));
            }
        };
        if (Contains(rootNames, claim.first)) {
            attempt([&] { transport->Delete(testDir + "/" + kTestFileName); });
            attempt([&] { transport->DeleteDirIfEmpty(testDir); });
        }
        for (const auto& m : claim.second)
            attempt([&] { transport->Delete("/" + m.first); });
        removed = true;
    }
    return removed;
}

// Whether something is at the name now: a directory that can be entered,
// or a file.  A storage that cannot be asked raises.
bool tRepository::IsTakenName(const std::string& path)
{
    return transport->IsDirExist(path) || transport->IsExist(path);
}

} // namespace orlax
