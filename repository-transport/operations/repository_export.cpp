// Export to another repository: an unpacked dump (with its increments and
// child dumps) becomes one packed dump, streamed by tar through the SHA-1
// digest straight into the destination's volumes and closed by the signature
// block; packed dumps are copied between repositories.
//
// Nothing the size of the archive touches the local disk: only the
// descriptors (the re-encryption tool works on the copies) and the small
// files of the metadata directories (which commands running beside the
// export rewrite: tar reads a copy taken once) are copied into a staging
// directory; tar reads every other item where it lies in the dump, its name
// given to it as it is, and the copies in the staging directory.
// Because tar follows links, a link inside the dump's own tree is refused
// before anything is staged: it would ship whatever file of this host it
// points at.  The volumes are written under passing names (part files, see
// part_files.h) and renamed into place once the archive is signed: a failed
// export removes only what it wrote, and an earlier export of the same name
// stays whole until then.  The name never holds volumes of two archives at
// once, so a stopped export leaves the earlier archive, none, or the new
// one; the next export of the name removes the part files that stopped ones
// left.  A storage that renames nothing gets the archive written again
// under its own name.  An export that succeeds leaves exactly its own
// volumes under the name.
#include "repository-transport/repository/repository.h"

#include "commons/beneath_root.h"
#include "commons/exceptions.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "commons/text_log.h"
#include "commons/xml_document.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/content/dump_content_index.h"
#include "repository-transport/operations/part_files.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/signing/signature_block.h"
#include "repository-transport/signing/signing_tool.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <limits>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <stdlib.h>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

const char kEncryptToolName[] = "dumpcloak";
const char kMapRootName[] = "dump-files";
// The digest and the destination take large blocks much faster than tar's
// small chunks, so a streamed pack asks for its bytes in chunks as large as
// CreateArchive hands over (its read-ahead buffers, taken where they lie),
// and digests and writes each (the bytes and their order are the same
// either way).
const size_t kArchiveBlockSize = kArchiveLargestChunk;

void logFailure(const ExTraceableBase<ExDefault>& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// Overwrites the bytes of a text that held key material.
void wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

// "Unable to save data to an archive..." names the session's log when there
// is one.
std::string saveFailureText()
{
    std::string text = "Unable to save data to an archive. Check whether the target directory is accessible for "
                       "writing. For more information, see the log file ";
    if (SessionFiles* session = getSession())
        text += "(" + session->getLogFile() + ")";
    return text;
}

// Runs a write to the destination: a server that refuses to store the
// archive (no permission, a name it does not accept, no room) is reported as
// a failed save naming the log, where its own words go.
template <typename Write>
size_t refusalAsSaveFailure(Write write)
{
    try {
        return write();
    } catch (const CurlException& e) {
        const int code = e.GetCode();
        if (code != CURLE_UPLOAD_FAILED && code != CURLE_REMOTE_ACCESS_DENIED && code != CURLE_REMOTE_DISK_FULL)
            throw;
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % saveFailureText();
    }
}

// Runs step; a framework exception it raises is kept as the streamed pack's
// first error (which wins over what the archiver raises after it) and goes on.
template <typename Step>
void keepingFirstError(ArchiveWriteContext& archive, Step step)
{
    try {
        step();
    } catch (const ExTraceableBase<ExDefault>& e) {
        if (!archive.firstError)
            archive.firstError.reset(e.clone());
        throw;
    }
}

// Writes archive bytes into the destination's volumes, opening the next
// volume whenever the current one holds the split size.
void writeArchiveBytes(char* data, size_t length, ArchiveWriteContext& archive)
{
    tRepositoryTransport& transport = archive.repository->GetTransport();
    xrbrepo_int64_t current = archive.volumeSizes.empty() ? 0 : archive.volumeSizes.back();
    size_t written = 0;
    while (written < length) {
        const size_t remaining = length - written;
        if (archive.volumeNames.empty() || (archive.splitSize > 0 && current >= archive.splitSize)) {
            if (!archive.volumeNames.empty())
                transport.CloseFile();
            const std::string name = archive.volumeNames.empty()
                                         ? archive.archiveName
                                         : archive.archiveName + std::to_string(archive.volumeNames.size());
            if (!transport.OpenFile(name, true, 0))
                throw RepositoryException(0, XRB_WHERE)
                    % ("Unable to open file " + name + " for writing on destination filesystem");
            archive.volumeNames.push_back(name);
            archive.volumeSizes.push_back(0);
            current = 0;
        }
        const size_t portion =
            archive.splitSize < 1
                ? remaining
                : static_cast<size_t>(std::min<xrbrepo_int64_t>(remaining, archive.splitSize - current));
        const size_t done =
            std::min(refusalAsSaveFailure([&] { return transport.WriteFile(data + written, portion); }), portion);
        if (done == 0)
            throw RepositoryException(0, XRB_WHERE) % saveFailureText();
        written += done;
        archive.volumeSizes.back() += static_cast<long>(done);
        current += static_cast<xrbrepo_int64_t>(done);
    }
}

// Digests the archive's blocks on a thread of its own while the caller's
// thread writes them out, so that a block costs the slower of its digest and
// its write rather than both.  The blocks are digested in order.  The
// digest passes between the threads only through the mutex, never used by
// both.  Where no thread can be had, the caller's thread digests.
class DigestThread {
public:
    explicit DigestThread(Digest& digest) : digest_(digest)
    {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error& e) {
            logMessage(LevelDebug, "The archive is digested on the calling thread: %1%", std::string(e.what()));
        }
    }

    // Ends the thread, after the block it is digesting, if any.
    ~DigestThread()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    DigestThread(const DigestThread&) = delete;
    DigestThread& operator=(const DigestThread&) = delete;

    // Hands a block over once the one before it is digested (raising a
    // failed digest's failure).  The block must stay unchanged until Wait
    // or Settle returns.
    void Begin(const char* data, size_t length)
    {
        if (!thread_.joinable()) {
            digest_.update(data, length);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return failure_ || !block_; });
            RaiseFailure();
            block_ = Block{data, length};
        }
        wake_.notify_one();
    }

    // Until the block handed over is digested; raises a failure.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !block_; });
        RaiseFailure();
    }

    // Until the block handed over is no longer read; raises nothing.
    void Settle() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !block_; });
    }

private:
    struct Block {
        const char* data;
        size_t length;
    };

    // With the mutex held.
    void RaiseFailure()
    {
        if (failure_) {
            std::exception_ptr failure;
            failure.swap(failure_);
            std::rethrow_exception(failure);
        }
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return block_ || quit_; });
            if (quit_)
                return;
            const Block block = *block_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                digest_.update(block.data, block.length);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            block_.reset();
            if (failure && !failure_)
                failure_ = failure;
            done_.notify_one();
        }
    }

    Digest& digest_;
    std::mutex mutex_;
    std::condition_variable wake_; // the digest thread waits for it
    std::condition_variable done_; // the caller's thread waits for it
    std::optional<Block> block_;   // handed over, not digested yet
    bool quit_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Takes CreateArchive's chunks where they lie: each is digested on the
// digest thread while this thread writes it out, and is let go once both
// are done (CreateArchive reads the next ones ahead meanwhile).  Every byte
// goes through the digest before the pack is signed.
class ArchiveBlockGatherer {
public:
    explicit ArchiveBlockGatherer(ArchiveWriteContext& context) : context_(context), digester_(context.digest) {}

    static size_t Take(char* data, size_t length, void* self)
    {
        static_cast<ArchiveBlockGatherer*>(self)->Emit(data, length);
        return length;
    }

private:
    void Emit(char* data, size_t length)
    {
        keepingFirstError(context_, [&] {
            digester_.Begin(data, length);
            try {
                writeArchiveBytes(data, length, context_);
            } catch (...) {
                // The chunk goes once this returns: its digest has let go of it first.
                digester_.Settle();
                throw;
            }
            digester_.Wait();
        });
    }

    ArchiveWriteContext& context_;
    DigestThread digester_;
};

// Runs work on a thread of its own from construction on, so that it overlaps
// what the caller does meanwhile; Wait raises its failure.  Where no thread
// can be had, Wait runs it.  The thread ends on every way out.
class WorkAhead {
public:
    explicit WorkAhead(std::function<void()> work) : work_(std::move(work))
    {
        try {
            thread_ = std::thread([this] {
                try {
                    work_();
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
        } catch (const std::system_error& e) {
            logMessage(LevelDebug, "Work is done on the calling thread: %1%", std::string(e.what()));
        }
    }

    ~WorkAhead() { Join(); }

    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;

    // Until the work has ended (or has run here); raises its failure.  Once.
    void Wait()
    {
        if (!thread_.joinable()) {
            if (!ran_)
                work_();
            ran_ = true;
            return;
        }
        thread_.join();
        ran_ = true;
        if (failure_)
            std::rethrow_exception(failure_);
    }

    // Until the thread has ended; raises nothing.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::function<void()> work_;
    std::exception_ptr failure_;
    bool ran_ = false;
    // Last: it starts once the rest is there.
    std::thread thread_;
};

// The signing keys, asked of the signing tool while the archive streams,
// rather than after it.  A failure of the tool is raised by Take, where the
// keys were asked for before: a failed archive still reports its own failure
// first.  The key texts are wiped on every way out.
class SigningKeysAhead {
public:
    SigningKeysAhead() : fetch_([this] { keys_ = GetBackupSignKeys(); }) {}

    ~SigningKeysAhead()
    {
        fetch_.Join();
        wipe(keys_.first);
        wipe(keys_.second);
    }

    SigningKeysAhead(const SigningKeysAhead&) = delete;
    SigningKeysAhead& operator=(const SigningKeysAhead&) = delete;

    // The keys, kept here until this ends; raises the tool's failure.
    const std::pair<std::string, std::string>& Take()
    {
        fetch_.Wait();
        return keys_;
    }

private:
    std::pair<std::string, std::string> keys_;
    // Last: it ends before the keys go.
    WorkAhead fetch_;
};

// Writes all of text into the open destination file.
void WriteWhole(tRepositoryTransport& transport, std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const size_t written =
            refusalAsSaveFailure([&] { return transport.WriteFile(&text[done], text.size() - done); });
        if (written == 0)
            throw RepositoryException(0, XRB_WHERE) % saveFailureText();
        done += std::min(written, text.size() - done);
    }
}

// Best effort: a failed archive's volumes must not stay under a valid name.
void RemoveFailedVolumes(tRepositoryTransport& transport, const std::string& logName,
                         const std::vector<std::string>& volumes)
{
    for (const std::string& volume : volumes) {
        if (volume.empty())
            continue;
        logMessage(LevelVerbose, "%1%: Remove volume %2% of the failed archive", logName, volume);
        try {
            transport.Delete(volume);
        } catch (const std::exception& e) {
            logMessage(LevelWarning, "%1%: Unable to remove volume %2% of the failed archive: %3%", logName, volume,
                       std::string(e.what()));
        }
    }
}

// ---- volumes written under passing names ---------------------------------------

std::string SiblingPath(const std::string& path, const std::string& name)
{
    const std::string::size_type slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// Removes the part files of the archive that processes of this host left
// when they were killed, before this export writes its own: never those of
// a process that runs.  Failures are logged; the export goes on.
void RemoveLeftoverParts(tRepositoryTransport& transport, const std::string& logName, const std::string& archive)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    try {
        std::list<FileBaseInfo> entries;
        if (!ListDirIfPresent(transport, ParentDir(archive), entries))
            return;
        for (const FileBaseInfo& entry : entries) {
            if (entry.isDir)
                continue;
            const std::string mark = PartFileMark(name, entry.name);
            if (mark.empty() || !MarkedProcessGone(mark))
                continue;
            const std::string leftover = SiblingPath(archive, entry.name);
            logMessage(LevelVerbose, "%1%: Remove %2% left by an export that was stopped", logName, leftover);
            transport.Delete(leftover);
        }
    } catch (const std::exception& e) {
        logMessage(LevelWarning, "%1%: Unable to remove what stopped exports of %2% left: %3%", logName, archive,
                   std::string(e.what()));
    }
}

// The names of the archive's directory that readers take as its volumes.
std::set<std::string> ExistingVolumes(tRepositoryTransport& transport, const std::string& archive)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    std::set<std::string> volumes;
    std::list<FileBaseInfo> entries;
    ListDirIfPresent(transport, ParentDir(archive), entries);
    for (const FileBaseInfo& entry : entries) {
        unsigned int number = 0;
        if (!entry.isDir && ParseVolumeNumber(name, entry.name, number))
            volumes.insert(entry.name);
    }
    return volumes;
}

// Removes an earlier archive of the name, its first volume first: the name
// never holds a first volume without the volumes that follow it.
void RemoveEarlierArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& archive)
{
    const std::string name = archive.substr(archive.rfind('/') + 1);
    const std::set<std::string> earlier = ExistingVolumes(transport, archive);
    if (earlier.count(name)) {
        logMessage(LevelVerbose, "%1%: Remove volume %2% of the earlier archive of the same name", logName, archive);
        transport.Delete(archive);
    }
    for (const std::string& volume : earlier) {
        if (volume == name)
            continue;
        const std::string stale = SiblingPath(archive, volume);
        logMessage(LevelVerbose, "%1%: Remove volume %2% left by an earlier archive of the same name", logName,
                   stale);
        transport.Delete(stale);
    }
}

// The storage does not let the export rename its files.
struct RenameRefused {};

// The volumes of one archive on their way from their passing names to the
// archive's names: which files of it exist under which name.
struct Placement {
    std::vector<std::string> passing; // still under a passing name, by volume
    std::vector<std::string> placed;  // under the archive's name
};

bool TryRename(tRepositoryTransport& transport, const std::string& from, const std::string& to)
{
    try {
        transport.Rename(from, to);
        return true;
    } catch (const TransportException& e) {
        logMessage(LevelVerbose, "Unable to rename %1% to %2%: %3%", from, to, std::string(e.what()));
        // A storage that cannot be reached fails the export here.
        if (!transport.IsExist(from))
            throw;
        return false;
    }
}

// Gives the volumes written under passing names the archive's names.  At no
// moment do the files under the archive's names mix volumes of two archives:
// an earlier archive of the name is replaced in one rename when both are one
// volume (where the storage renames onto an existing file); otherwise it goes
// first, its first volume first (the name then holds no dump), and the new
// volumes take their names last to first.  A stopped export leaves the
// earlier archive, no archive, or the new one.
// Raises RenameRefused, before any file of an earlier archive is touched,
// when the storage renames nothing.
void PlaceVolumes(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                  Placement& placement)
{
    const std::string name = archiveName.substr(archiveName.rfind('/') + 1);
    std::vector<std::string>& passing = placement.passing;
    const size_t count = passing.size();
    const std::set<std::string> earlier = ExistingVolumes(transport, archiveName);
    auto volumeName = [&](size_t i) { return i == 0 ? name : name + std::to_string(i); };
    auto place = [&](size_t i) {
        transport.Rename(passing[i], SiblingPath(archiveName, volumeName(i)));
        placement.placed.push_back(SiblingPath(archiveName, volumeName(i)));
        passing[i].clear();
    };

    if (count == 1 && (earlier.empty() || (earlier.size() == 1 && earlier.count(name)))) {
        if (TryRename(transport, passing[0], archiveName)) {
            placement.placed.push_back(archiveName);
            passing[0].clear();
            return;
        }
        if (earlier.empty())
            throw RenameRefused();
    }
    // Whether the storage renames at all is tried on a file of this export.
    const std::string tried = passing[count - 1] + "r";
    if (!TryRename(transport, passing[count - 1], tried))
        throw RenameRefused();
    passing[count - 1] = tried;

    RemoveEarlierArchive(transport, logName, archiveName);
    for (size_t i = count; i-- > 0;)
        place(i);
    std::reverse(placement.placed.begin(), placement.placed.end());
}

// Places the volumes written under passing names (PlaceVolumes).  Where the
// storage renames nothing, says so, removes them and an earlier archive of
// the name, and has rewrite write the archive again under its own name;
// placement.placed then holds the volumes rewrite names.
void PlaceOrRewrite(tRepositoryTransport& transport, const std::string& logName, const std::string& archiveName,
                    Placement& placement, const std::function<std::vector<std::string>()>& rewrite)
{
    try {
        PlaceVolumes(transport, logName, archiveName, placement);
    } catch (const RenameRefused&) {
        logMessage(LevelWarning,
                   "%1%: The storage does not let files be renamed: the archive is written again, under its "
                   "own name %2%, which holds an incomplete archive until the export ends",
                   logName, archiveName);
        RemoveFailedVolumes(transport, logName, placement.passing);
        placement.passing.clear();
        RemoveEarlierArchive(transport, logName, archiveName);
        placement.placed = rewrite();
    }
}

// Stores the local file as the one-volume archive archiveName: uploaded
// under a passing name and placed once whole, or under its own name where
// the storage renames nothing.  A failure leaves no file of it.
void StoreLocalArchive(tRepositoryTransport& transport, const std::string& logName, const std::string& localPath,
                       const std::string& archiveName)
{
    RemoveLeftoverParts(transport, logName, archiveName);
    Placement placement;
    try {
        placement.passing.push_back(PassingArchiveName(archiveName));
        transport.PutFile(localPath, placement.passing[0]);
        PlaceOrRewrite(transport, logName, archiveName, placement, [&] {
            placement.placed = {archiveName};
            transport.PutFile(localPath, archiveName);
            return placement.placed;
        });
    } catch (...) {
        RemoveFailedVolumes(transport, logName, placement.passing);
        RemoveFailedVolumes(transport, logName, placement.placed);
        throw;
    }
}

} // namespace

// ---- the re-encryption tool ------------------------------------------------

void WriteDumpFilesMap(const std::string& mapFile, const std::vector<std::string>& paths,
                       const std::string& sourceDir)
{
    tXmlXrbDocument document;
    document.initNewDoc(kMapRootName);
    document.setAttribute(document.root, "source-directory", sourceDir);
    for (const std::string& path : paths) {
        if (EndsWith(path, ".xml"))
            document.addTextChild(document.root, "file", path);
    }
    document.saveToFileAtomically(mapFile);
}

tLogExecCmd MakeBackupEncryptCmd()
{
    return tLogExecCmd(getAdminSbinTool(kEncryptToolName));
}

// ---- streamed archive ------------------------------------------------------

size_t tRepository::CreateArchiveCallback(char* data, size_t length, void* context)
{
    ArchiveWriteContext& archive = *static_cast<ArchiveWriteContext*>(context);
    keepingFirstError(archive, [&] {
        archive.digest.update(data, length);
        writeArchiveBytes(data, length, archive);
    });
    return length;
}

void tRepository::Pack(IRepository& source, const std::string& sourceDir, const std::string& archiveName,
                       const PackSettings& settings, std::vector<std::string>* volumeNames,
                       std::vector<long>* volumeSizes, bool streamed, const UserInfo& user)
{
    // The names joined are a text per file of the dump: made only for a log
    // that takes the line, in one piece (joined, not formatted), and not
    // kept past it.
    if (LogFacade* log = LogFacade::instance(); log && log->enabled(LevelVerbose)) {
        size_t length = 0;
        for (const std::string& name : settings.names)
            length += name.size() + 2;
        std::string line;
        line.reserve(length + logName.size() + sourceDir.size() + archiveName.size() + 256);
        line.append(logName).append(": Pack ");
        for (size_t i = 0; i < settings.names.size(); ++i)
            line.append(i == 0 ? " " : ", ").append(settings.names[i]);
        line.append(" from ").append(source.GetUrl()).append("/").append(sourceDir).append(" to ").append(archiveName);
        line.append(". Additional files count: ").append(std::to_string(settings.extraMembers.size()));
        line.append(". Split size: ").append(std::to_string(settings.splitSize));
        log->write(LevelVerbose, line);
    }

    const std::string localSource = source.GetTransport().GetLocalDirFiles(sourceDir, settings.names);
    if (!streamed) {
        const std::string localArchive = (fs::path(GetLocalWorkDir()) / archiveName).string();
        std::vector<std::string> volumes;
        std::vector<int64_t> sizes;
        CreateArchive(localSource, localArchive, settings, user, &volumes, &sizes);
        for (const std::string& volume : volumes) {
            if (volumeNames)
                volumeNames->push_back(fs::path(volume).filename().string());
        }
        if (volumeSizes)
            volumeSizes->insert(volumeSizes->end(), sizes.begin(), sizes.end());
        RegisterFiles(GetLocalWorkDir(), volumes);
        ReceiveDir(fs::path(archiveName).parent_path().string());
        return;
    }

    // Written under passing names and placed once signed; where the storage
    // renames nothing, written again under the archive's names.
    tRepositoryTransport& destination = GetTransport();
    RemoveLeftoverParts(destination, logName, archiveName);
    std::unique_ptr<ArchiveWriteContext> context;
    bool handedOver = false; // the context's volumes are the placement's
    Placement placement;
    auto stream = [&](const std::string& firstVolume) {
        context.reset(new ArchiveWriteContext);
        handedOver = false;
        context->repository = this;
        context->archiveName = firstVolume;
        context->splitSize = settings.splitSize;
        SigningKeysAhead signingKeys;
        ArchiveBlockGatherer gatherer(*context);
        // The volumes are cut here (writeArchiveBytes), not by tar's split.
        CreateArchive(localSource, settings, user, &ArchiveBlockGatherer::Take, &gatherer, kArchiveBlockSize);
        if (context->volumeNames.empty())
            throw RepositoryException(0, XRB_WHERE) % ("Unable to pack " + localSource + ": tar wrote no data");

        const std::pair<std::string, std::string>& keys = signingKeys.Take();
        std::string block = composeSignatureText(context->digest, keys.first, keys.second);
        WriteWhole(destination, block);
        destination.CloseFile();
    };
    try {
        stream(PassingArchiveName(archiveName));
        placement.passing = context->volumeNames;
        handedOver = true;
        PlaceOrRewrite(destination, logName, archiveName, placement, [&] {
            stream(archiveName);
            handedOver = true;
            return context->volumeNames;
        });
    } catch (...) {
        try {
            destination.CloseFile();
        } catch (const std::exception& e) {
            logMessage(LevelVerbose, "Unable to close %1%: %2%", archiveName, std::string(e.what()));
        }
        // Nothing of this archive stays, under a passing name or its own.
        if (context && !handedOver)
            RemoveFailedVolumes(destination, logName, context->volumeNames);
        RemoveFailedVolumes(destination, logName, placement.passing);
        RemoveFailedVolumes(destination, logName, placement.placed);
        if (context && context->firstError)
            throw ExTraceableBase<ExDefault>(*context->firstError);
        throw;
    }
    if (volumeNames)
        volumeNames->swap(placement.placed);
    if (volumeSizes)
        volumeSizes->swap(context->volumeSizes);
}

// ---- export of an unpacked dump ---------------------------------------------

namespace {

// The kind of a directory entry without following a link: what the
// directory read says, or where it does not, what a status call says
// (DT_LNK, DT_DIR or DT_REG for anything else); DT_UNKNOWN when that fails.
unsigned char KindWithoutFollowing(DIR* dir, const struct dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// Refuses an item that is a symbolic link and, for a directory, a link
// anywhere below it: tar follows links, so any of them would ship a file of
// this host that is not part of the dump.  The directories on the way to an
// item are the repository's layout, where a link is the administrator's (a
// directory moved to another disk) and is followed, as everywhere in the
// dumps directory.  What is a link is read from the listing of the item's
// directory, once per directory (the listing says an entry's kind; a status
// call only where it does not), and directory items already found free of
// links are not looked at again.
class LinkCheck {
public:
    explicit LinkCheck(const fs::path& root) : root_(root) {}

    void Refuse(const std::string& item)
    {
        if (checked_.count(item) != 0)
            return;
        const std::string::size_type slash = item.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string() : item.substr(0, slash);
        const unsigned char kind = KindOf(directory, item.substr(slash == std::string::npos ? 0 : slash + 1));
        if (kind == DT_LNK)
            RefuseLink(root_ / item);
        if (kind != DT_DIR)
            return;
        // Only directories are remembered: a file is looked up again in its
        // directory's listing at no cost, and a dump has a name per file.
        checked_.insert(item);
        for (fs::recursive_directory_iterator it(root_ / item), end; it != end; ++it) {
            if (fs::is_symlink(it->symlink_status()))
                RefuseLink(it->path());
        }
    }

    // Directories are read again from here on: files were added to them.
    void Reread() { kinds_.clear(); }

private:
    [[noreturn]] static void RefuseLink(const fs::path& link)
    {
        throw RepositoryException(0, XRB_WHERE)
            % ("The dump holds a symbolic link, which is not exported: " + link.string());
    }

    // The kind of the entry name of the directory (relative to the root),
    // without following a link: DT_LNK, DT_DIR, or DT_UNKNOWN for anything
    // else or nothing.
    unsigned char KindOf(const std::string& directory, const std::string& name)
    {
        auto listed = kinds_.find(directory);
        if (listed == kinds_.end())
            listed = kinds_.emplace(directory, Read(directory)).first;
        const auto entry = listed->second.find(name);
        return entry == listed->second.end() ? static_cast<unsigned char>(DT_UNKNOWN) : entry->second;
    }

    // The links and directories of a directory by name; nothing for one
    // that cannot be read (its items are missing, which tar reports).
    std::unordered_map<std::string, unsigned char> Read(const std::string& directory) const
    {
        std::unordered_map<std::string, unsigned char> kinds;
        const fs::path path = root_ / directory;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
        if (!dir)
            return kinds;
        while (const struct dirent* entry = readdir(dir.get())) {
            const unsigned char kind = KindWithoutFollowing(dir.get(), entry);
            if (kind == DT_LNK || kind == DT_DIR)
                kinds.emplace(entry->d_name, kind);
        }
        return kinds;
    }

    const fs::path root_;
    std::unordered_set<std::string> checked_;
    std::unordered_map<std::string, std::unordered_map<std::string, unsigned char>> kinds_;
};

// Descriptors are staged as copies (the re-encryption tool rewrites them);
// tar reads everything else but metadata in the source itself.
bool IsStagedCopy(const std::string& item)
{
    return EndsWith(item, ".xml");
}

// Whether the item is a metadata directory or lies in one.  Listings, info
// commands and validations running beside the export rewrite and replace
// its small files at any time: tar reads a copy taken once (a
// MetadataSnapshot), never the live files, which could change while it
// reads them.
bool IsMetadataItem(const std::string& item)
{
    static const std::string component = std::string("/") + kDiscoveredDirName + "/";
    return ("/" + item + "/").find(component) != std::string::npos;
}

// What one staging pass makes: copies of descriptors, or copies of metadata
// (taken last, once the export has written there what it writes).
enum class Staged { Copies, Metadata };

// The members tar packs for each copied metadata item, in the order it packs
// the source: the item, then for a directory each entry in the order the
// directory reads, depth first; and which of them are directories.
struct MetadataMembers {
    std::unordered_map<std::string, std::vector<std::string>> byItem;
    std::set<std::string> directories;
};

// Copies metadata items from the source into the staging tree, each file
// and directory with the mode, owner and modification time tar archives, so
// that the archive holds the same bytes as with the source read in place.
// The commands that write metadata write a whole new file under a
// temporary name and rename it into place: the copy reads the file it
// opened, whole, whatever replaces it meanwhile, and leaves the temporary
// names out.  A file is read again when its status changed while it was
// read (a writer of another program that rewrites it in place), so each
// copy holds one version of its file, or the export fails once the file
// has changed at every one of a bounded number of reads; an entry removed
// before it is opened is left out, as if the copy had been taken before it
// was there.  Links are refused, as everywhere in the dump.
class MetadataSnapshot {
public:
    MetadataSnapshot(const fs::path& sourceRoot, const std::string& stagingRoot)
        : sourceRoot_(sourceRoot), stagingRoot_(stagingRoot)
    {
    }

    // Copies item; its directory exists in the staging tree.
    void Copy(const std::string& item, MetadataMembers& members)
    {
        const std::string::size_type slash = item.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : item.substr(0, slash);
        const std::string name = item.substr(slash == std::string::npos ? 0 : slash + 1);
        const UniqueFd from(OpenDirectory(sourceRoot_ / parent, true));
        const UniqueFd to(OpenDirectory(fs::path(stagingRoot_) / parent, false));
        std::vector<std::string>& listed = members.byItem[item];
        CopyEntry(from.get(), to.get(), name, item, false, listed, members.directories);
    }

private:
    static const int kReadAttempts = 50;

    static int OpenDirectory(const fs::path& path, bool source)
    {
        // The source's directories were checked for links; one that became
        // a link since is refused.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (source ? 0 : O_NOFOLLOW));
        if (fd < 0)
            Fail("Unable to open", path, errno);
        return fd;
    }

    [[noreturn]] static void Fail(const char* what, const fs::path& path, int error)
    {
        throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
    }

    static bool SameVersion(const struct stat& a, const struct stat& b)
    {
        return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // Gives the copy what tar archives of the source's status: owner, mode
    // (the owner first: a change of owner clears set-id bits), times.
    static void Describe(int fd, const struct stat& st, const fs::path& path)
    {
        // Only root may give a file away; a copy made by the source's owner
        // is that owner's already.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
            Fail("Unable to set the owner of", path, errno);
        if (fchmod(fd, st.st_mode & 07777) != 0)
            Fail("Unable to set the mode of", path, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(fd, times) != 0)
            Fail("Unable to set the time of", path, errno);
    }

    void CopyEntry(int from, int to, const std::string& name, const std::string& member, bool inside,
                   std::vector<std::string>& listed, std::set<std::string>& directories)
    {
        const fs::path source = sourceRoot_ / member;
        const fs::path staged = fs::path(stagingRoot_) / member;
        UniqueFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0) {
            if (errno == ENOENT && inside)
                return;
            if (errno == ELOOP)
                throw RepositoryException(0, XRB_WHERE)
                    % ("The dump holds a symbolic link, which is not exported: " + source.string());
            Fail("Unable to open", source, errno);
        }
        struct stat st;
        if (fstat(in.get(), &st) != 0)
            Fail("Unable to read the status of", source, errno);
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(to, name.c_str(), 0700) != 0)
                Fail("Unable to create", staged, errno);
            const UniqueFd out(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (out.get() < 0)
                Fail("Unable to open", staged, errno);
            listed.push_back(member);
            directories.insert(member);
            for (const std::string& entry : Entries(in.get(), source)) {
                // A file on its way in (written under a temporary name and
                // renamed into place once whole) is none of the dump's yet.
                if (TempNamePid(entry) > 0)
                    continue;
                CopyEntry(in.get(), out.get(), entry, member + "/" + entry, true, listed, directories);
            }
            // Last: the entries made above changed the directory's time.
            Describe(out.get(), st, staged);
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw RepositoryException(0, XRB_WHERE)
                % ("The dump's metadata holds " + source.string() + ", which is no regular file");
        if (st.st_nlink > 1) {
            const auto earlier = copies_.find({st.st_dev, st.st_ino});
            if (earlier != copies_.end()) {
                // Hard links within the metadata stay links, as tar records them.
                if (linkat(AT_FDCWD, earlier->second.c_str(), to, name.c_str(), 0) != 0)
                    Fail("Unable to link", staged, errno);
                listed.push_back(member);
                return;
            }
        }
        const UniqueFd out(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            Fail("Unable to create", staged, errno);
        for (int attempt = 1;; ++attempt) {
            if (lseek(in.get(), 0, SEEK_SET) != 0 || ftruncate(out.get(), 0) != 0 || lseek(out.get(), 0, SEEK_SET) != 0)
                Fail("Unable to copy", source, errno);
            copyFdToFd(in.get(), out.get());
            struct stat after;
            if (fstat(in.get(), &after) != 0)
                Fail("Unable to read the status of", source, errno);
            if (SameVersion(st, after))
                break;
            if (attempt == kReadAttempts)
                throw RepositoryException(0, XRB_WHERE)
                    % ("Unable to copy " + source.string() + ": it changed each time it was read");
            st = after;
            usleep(2000);
        }
        Describe(out.get(), st, staged);
        if (st.st_nlink > 1)
            copies_.emplace(std::make_pair(st.st_dev, st.st_ino), staged.string());
        listed.push_back(member);
    }

    // The names of a directory's entries in the order the directory reads.
    static std::vector<std::string> Entries(int fd, const fs::path& path)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            Fail("Unable to read", path, errno);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), &closedir);
        if (!dir) {
            close(copy);
            Fail("Unable to read", path, errno);
        }
        std::vector<std::string> names;
        errno = 0;
        while (const struct dirent* entry = readdir(dir.get())) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
            errno = 0;
        }
        if (errno != 0)
            Fail("Unable to read", path, errno);
        return names;
    }

    const fs::path sourceRoot_;
    const std::string stagingRoot_;
    // Files with more than one link, by device and inode: their first copy.
    std::map<std::pair<dev_t, ino_t>, std::string> copies_;
};

// Stages items below stagingRoot: Copies makes a copy of each descriptor
// (the re-encryption tool rewrites it), Metadata a copy of each metadata
// item.  Nothing else is staged: tar reads it where it lies in the source,
// each name given to it as it is.
void StageItems(const fs::path& sourceRoot, const std::string& stagingRoot, const std::vector<std::string>& items,
                Staged what, MetadataMembers* metadata = nullptr)
{
    std::optional<MetadataSnapshot> snapshot;
    if (what == Staged::Metadata)
        snapshot.emplace(sourceRoot, stagingRoot);
    std::unordered_set<std::string> looked; // directories looked for (and made)
    for (const std::string& item : items) {
        const bool copy = IsStagedCopy(item);
        if (what == Staged::Copies ? !copy : copy || !IsMetadataItem(item))
            continue;
        const fs::path source = sourceRoot / item;
        const fs::path staged = fs::path(stagingRoot) / item;
        if (looked.insert(ParentDir(item)).second) {
            boost::system::error_code error;
            if (!fs::exists(fs::status(staged.parent_path(), error))) {
                logMessage(LevelVerbose, "Create directory %1%", staged.parent_path().string());
                fs::create_directories(staged.parent_path());
            }
        }
        logMessage(LevelVerbose, "Copy %1% to %2%", source.string(), staged.string());
        if (what == Staged::Metadata) {
            MetadataMembers ignored;
            snapshot->Copy(item, metadata ? *metadata : ignored);
            continue;
        }
        copyFileContents(source.string(), staged.string());
        // The archived descriptor keeps its own time: the same dump
        // exported twice gives the same archive.
        fs::last_write_time(staged, fs::last_write_time(source));
    }
}

// Finds the destination directory, made where it is missing.  A missing
// directory that cannot be made is "Destination directory ... does not
// exist"; a storage that cannot be reached fails as it did.
void CheckDestinationDir(IRepository& destination, const std::string& destinationDir)
{
    try {
        tRepositoryTransport& target = destination.GetTransport();
        if (!target.IsDirExist(destinationDir)) {
            // A local destination's own directory is made with every missing
            // directory above it, as an FTP server makes a missing one.
            if (dynamic_cast<tRepositoryLocal*>(&target)) {
                const std::string root = target.GetLocalWorkDir();
                boost::system::error_code error;
                if (!fs::is_directory(root, error)) {
                    logMessage(LevelVerbose, "Create directory %1%", root);
                    fs::create_directories(root, error);
                    if (error)
                        throw RepositoryException(0, XRB_WHERE) % ("Unable to create " + root + ": " + error.message());
                }
            }
        }
        if (!target.IsDirExist(destinationDir)) {
            destination.CreateDir(destinationDir);
            if (!target.IsDirExist(destinationDir))
                throw RepositoryException(0, XRB_WHERE) % ("Unable to create " + destinationDir);
        }
    } catch (const ExTraceableBase<ExDefault>& e) {
        // A storage that cannot be reached is not a missing directory.
        const auto* failure = dynamic_cast<const TransportException*>(&e);
        if (failure && failure->kind != NotFound && failure->kind != LocalError)
            throw;
        logMessage(LevelVerbose, "%1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (boost::format("Destination directory '%1%/%2%' does not exist") %
                                                   destination.GetUrl() % destinationDir)
                                                      .str();
    }
}

// Relative paths of what one backup run stored for each dump of chain (with
// child dumps and metadata directories), in order.  included (when not null)
// receives those of the files that the search for the included dumps of a
// dump keeps: files below a subdirectory that are no archives.  The entries
// found go as their names are taken: a dump's files are held once.
std::vector<std::string> CollectDumpItems(tRepository& repository, const std::string& dir,
                                          const std::string& prefix, const std::list<std::string>& chain,
                                          std::vector<std::string>* included = nullptr)
{
    std::list<FileBaseInfo> found;
    for (const std::string& name : chain)
        repository.FindChildBackups(dir, prefix, GetInfoXmlsLabel(name), "", true, found, false, true, true, false);
    std::vector<std::string> items;
    items.reserve(found.size());
    for (; !found.empty(); found.pop_front()) {
        FileBaseInfo& entry = found.front();
        const std::string::size_type slash = entry.name.rfind('/');
        if (included && !entry.isDir && slash != std::string::npos && !IsArchiveName(entry.name.substr(slash + 1)))
            included->push_back(entry.name);
        items.push_back(std::move(entry.name));
    }
    return items;
}

// Whether every index file (a full local path) is one of items (paths
// relative to sourceRoot) or lies below one: then a new listing of the dump
// would give the same items.  Looks at each item once, whatever the number of
// index files.
bool IndexFilesListed(const std::list<ContentIndexFiles>& indexFiles, const fs::path& sourceRoot,
                      const std::vector<std::string>& items)
{
    const std::string root = sourceRoot.string() + "/";
    // Each index file's relative path, and whether it or a directory above it
    // is an item.
    std::vector<std::string> files;
    std::unordered_map<std::string, bool> ways;
    for (const ContentIndexFiles& record : indexFiles) {
        for (const std::string& file : record.indexFiles) {
            if (file.size() <= root.size() || file.compare(0, root.size(), root) != 0)
                return false;
            files.push_back(file.substr(root.size()));
            const std::string& relative = files.back();
            for (std::string::size_type end = relative.size(); end != 0 && end != std::string::npos;
                 end = relative.rfind('/', end - 1))
                ways.emplace(relative.substr(0, end), false);
        }
    }
    for (const std::string& item : items) {
        const auto way = ways.find(item);
        if (way != ways.end())
            way->second = true;
    }
    for (const std::string& relative : files) {
        bool listed = false;
        for (std::string::size_type end = relative.size(); !listed && end != 0 && end != std::string::npos;
             end = relative.rfind('/', end - 1))
            listed = ways[relative.substr(0, end)];
        if (!listed)
            return false;
    }
    return true;
}

} // namespace

void tRepository::ExportToRepo(const std::string& dump, IRepository& destination, const std::string& destinationDir,
                               const std::string& fileName, const std::string& fileExtension,
                               CompressionLevel /*compression: the archive is always plain tar*/,
                               xrbrepo_int64_t splitSize, std::vector<std::string>* names,
                               std::vector<long>* sizes, bool includeIncrements)
{
    const std::string extWithDot = fileExtension.empty() ? std::string() : "." + fileExtension;
    const std::string dirSlash = destinationDir.empty() ? std::string() : destinationDir + "/";
    logMessage(LevelVerbose, "%1%: Export from %2% to %3%/%4%%5%%6%", logName, dump, destination.GetUrl(), dirSlash,
               fileName, extWithDot);

    // The destination's directory is looked for (and made) while the dump is
    // listed, checked and its descriptors staged for the re-encryption tool:
    // on a storage over the network that is the login, which so costs the
    // export little.  Its failure is raised before anything of the source is
    // written, and before a failure of that work, as when it came first.
    WorkAhead destinationCheck([&destination, &destinationDir] { CheckDestinationDir(destination, destinationDir); });
    // So is the installed tar's version, which the archive's options depend
    // on: its run is then off the way to the archive.  A failure shows where
    // the version is asked for again.  The first digest of the process sets
    // up the crypto library's SHA-1 (a few milliseconds), which the
    // archive's own digest then finds done; its failure too shows there.
    WorkAhead tarVersion([] {
        InstalledTarVersion();
        Digest warmUp;
    });

    std::string directory, descriptor, prefix, label;
    fs::path sourceRoot;
    std::list<std::string> chain;
    std::vector<std::string> items;
    // What the search for the dump's files found of its included dumps
    // serves its content index and its check (when no outcome is stored),
    // and goes after them.
    struct DropFoundIncluded {
        std::unique_ptr<FoundIncluded>& held;
        ~DropFoundIncluded() { held.reset(); }
    } dropFoundIncluded{foundIncluded};
    // No link in what the archive will hold, checked before anything is
    // built or written.
    std::optional<LinkCheck> linkCheck;
    // Staged: descriptors copied (the re-encryption tool rewrites them)
    // and, last, metadata copied.  The guards go in reverse order of
    // declaration, on success and failure alike: header files, staging
    // repository (both below), map file, staging tree (links removed, never
    // followed).
    std::optional<TempDirGuard> staging;
    std::optional<TempFileGuard> map;
    try {
        SplitPath(dump, directory, descriptor);
        if (!directory.empty() && directory.back() == '/')
            directory.pop_back();
        prefix = GetDumpPrefix(descriptor);
        label = GetInfoXmlsLabel(descriptor);
        std::string firstStamp, secondStamp;
        ParseDumpTimestamps(descriptor, firstStamp, secondStamp);

        if (includeIncrements) {
            for (const std::string& name : FindIncrementalBackups(directory, prefix, firstStamp)) {
                std::string first, second;
                ParseDumpTimestamps(name, first, second);
                if (second <= secondStamp)
                    chain.push_back(name);
            }
        }
        if (chain.empty())
            chain.push_back(descriptor);

        sourceRoot = fs::path(GetLocalWorkDir()) / directory;
        linkCheck.emplace(sourceRoot);
        // With one dump, the search for its files also finds its included
        // dumps, which its content index asks for below.
        if (chain.size() == 1) {
            foundIncluded.reset(new FoundIncluded{directory, prefix, GetInfoXmlsLabel(chain.front()), {}});
            items = CollectDumpItems(*this, directory, prefix, chain, &foundIncluded->files);
        } else {
            items = CollectDumpItems(*this, directory, prefix, chain);
        }
        for (const std::string& item : items)
            linkCheck->Refuse(item);

        // The descriptors are all listed by now: the content index adds
        // files to metadata directories only.  What exports that were
        // stopped left in the temporary directory goes first.
        RemoveAbandonedTempEntries(DefaultTempDir());
        // Absolute: tar is told where the source lies, and where the staged
        // copies do, directory by directory.
        staging.emplace(fs::absolute(MakeTransportTempDir()).string());
        StageItems(sourceRoot, staging->path, items, Staged::Copies);
        map.emplace(MakeTempFile(kRepoTransportTmpPrefix));
        WriteDumpFilesMap(map->path, items, staging->path);
        tLogExecCmd encrypt = MakeBackupEncryptCmd();
        encrypt.addArg("--decrypt-by-orlax");
        encrypt.addArg("-backup-files-map");
        encrypt.addArg(map->path);
        encrypt.executeLogged(1000);
    } catch (...) {
        destinationCheck.Wait();
        throw;
    }
    destinationCheck.Wait();

    std::list<ContentIndexFiles> indexFiles;
    {
        const std::string dumpDir = directory.empty() ? std::string() : directory + "/";
        DumpContentIndex index(*this, GetUrl() + "/" + dumpDir + chain.back(), "", "", "");
        index.CollectIndexFiles(&indexFiles);

        // The index files just built lie in metadata directories: where one
        // lies outside what was listed (its directory is new), the dump is
        // listed again and only items new to the list are checked for links.
        if (!IndexFilesListed(indexFiles, sourceRoot, items)) {
            items = CollectDumpItems(*this, directory, prefix, chain);
            linkCheck->Reread();
            for (const std::string& item : items)
                linkCheck->Refuse(item);
        }
        // A line per file of the dump: joined, not formatted, and written
        // in blocks.
        if (LogFacade* log = LogFacade::instance(); log && log->enabled(LevelVerbose)) {
            ScopedLogBatch batch;
            for (const std::string& item : items)
                log->write(LevelVerbose, "Add item to include_files: " + item);
        }
        linkCheck.reset();
    }

    std::string baseName = fileName;
    if (baseName.empty()) {
        baseName = prefix + "_" + label;
        if (fileExtension.empty())
            baseName += ".tgz";
    }

    std::unique_ptr<tRepository> stagingRepository(CreateLocalRepository(staging->path));

    BackupInfo info = GetBackupInfo(dump, false);
    foundIncluded.reset();
    BackupProperties staged;
    ReadBackupProperties(stagingRepository->GetTransport(), descriptor, staged);
    info.verificationString = staged.verificationString;
    info.encryptionType = staged.encryptionType;
    info.relatedDumps = staged.relatedDumps;

    std::map<std::string, std::string> header;
    std::vector<TempFileGuard> headerFiles;
    if (PackedDumpHeader(*this).Create(info, indexFiles, header)) {
        const std::time_t dumpTime = fs::last_write_time(sourceRoot / descriptor);
        for (const auto& member : header) {
            headerFiles.emplace_back(member.first);
            boost::system::error_code ignored;
            fs::last_write_time(member.first, dumpTime, ignored);
            const std::string link = staging->path + "/" + member.second;
            logMessage(LevelVerbose, "Link %1% to %2%", member.first, link);
            fs::create_symlink(member.first, link, ignored);
        }
    }

    MetadataMembers metadata;
    StageItems(sourceRoot, staging->path, items, Staged::Metadata, &metadata);

    PackSettings settings;
    settings.extraMembers = header;
    settings.compression = 0;
    settings.splitSize = splitSize;
    // Every name but the staged copies is read in the source itself, given
    // to tar as it is: no staging tree of one link per file to make and
    // remove (two system calls per file of the dump), and the same archive.
    settings.origin = fs::absolute(sourceRoot).string();
    // A copied metadata directory is named with each of its members, in the
    // order tar packs the source directory: the order the copy reads in
    // may differ.  A tar that cannot be told that a directory's members
    // follow it packs the copy as it reads it.
    const bool membersNamed = TarVersionAtLeast(InstalledTarVersion(), 1, 29);
    settings.names.reserve(items.size());
    for (std::string& item : items) {
        const auto copied = metadata.byItem.find(item);
        if (copied == metadata.byItem.end()) {
            if (IsStagedCopy(item))
                settings.readInSource.insert(item);
            settings.names.push_back(std::move(item));
        } else if (membersNamed) {
            for (const std::string& member : copied->second) {
                settings.readInSource.insert(member);
                settings.names.push_back(member);
            }
        } else {
            settings.readInSource.insert(item);
            settings.names.push_back(std::move(item));
        }
    }
    if (membersNamed)
        settings.unrecursed = std::move(metadata.directories);

    std::string suffix = fileExtension;
    if (!suffix.empty() && suffix[0] != '.')
        suffix = "." + suffix;
    const std::string archive = destinationDir + "/" + baseName + suffix;

    // The listings and checks above held several texts per file of the dump,
    // all freed by now: their pages go back to the system before the
    // archive's buffers are taken, so that the export's peak is the larger
    // of the two, not their sum.
    malloc_trim(0);
    destination.Pack(*stagingRepository, "", archive, settings, names, sizes, true, UserInfo());
}

// ---- copies of packed dumps ------------------------------------------------

void tRepository::PackedExportToRepo(const std::string& archive, IRepository& destination,
                                     const std::string& destinationPath, bool joinVolumes)
{
    logMessage(LevelVerbose, "%1%: Export file from %2% to %3%/%4%", logName, archive, destination.GetUrl(),
               destinationPath);
    if (archive.empty())
        throw RepositoryException(0, XRB_WHERE) % "path to exporting file is empty";
    if (destinationPath.empty())
        throw RepositoryException(0, XRB_WHERE) % "destination path path is empty";

    try {
        std::vector<std::string> sources;
        if (joinVolumes)
            GetFileParts(archive, sources);
        else
            sources.push_back(archive);

        CheckPathInRoot(destinationPath);
        // The destination directory is a repository root: what is written
        // below it is reached without following a link.
        // The root itself is made when missing (a copy into a directory of
        // its own, as the child dumps' copies are).
        const std::string root = destination.GetTransport().GetLocalWorkDir();
        // A storage other than a local directory gets the copy made in its
        // local working directory.
        const bool remote = dynamic_cast<tRepositoryLocal*>(&destination.GetTransport()) == nullptr;
        fs::create_directories(root);
        const tBeneathRoot beneath(root);
        const fs::path target(transport_detail::TrimLeadingSeparators(destinationPath));
        if (!target.parent_path().empty())
            beneath.makeDirs(target.parent_path().string(), 0777);

        // The copy is written under a temporary name beside the target and
        // renamed when complete: a failed copy never leaves a partial file
        // under the target's name (nor overwrites the source when both are
        // the same file).
        const std::string partRel =
            (target.parent_path() /
             fs::unique_path("." + target.filename().string() + ".part.%%%%%%%%%%%%"))
                .string();
        const UniqueFd part = beneath.open(partRel, O_WRONLY | O_CREAT | O_EXCL, 0644);
        try {
            if (::fchmod(part.get(), 0644) != 0) // whatever the umask
                throw OutputStreamException();
            for (const std::string& volume : sources)
                GetTransport().AppendTo(volume, part.get());
            if (remote) {
                // Uploaded as the export's volumes are; the local copy goes.
                StoreLocalArchive(destination.GetTransport(), logName, (fs::path(root) / partRel).string(),
                                  target.string());
                beneath.remove(partRel);
            } else {
                // An earlier archive of the name with more volumes than this
                // one goes first: the copy's name never leads volumes of
                // another.
                const std::set<std::string> earlier = ExistingVolumes(destination.GetTransport(), destinationPath);
                if (!earlier.empty() && (earlier.size() > 1 || !earlier.count(target.filename().string())))
                    RemoveEarlierArchive(destination.GetTransport(), logName, destinationPath);
                beneath.rename(partRel, target.string());
            }
        } catch (...) {
            try {
                beneath.remove(partRel);
            } catch (const std::exception&) {
            }
            throw;
        }
        destination.GetTransport().ReceiveDir("");
    } catch (const TransportException&) {
        throw;
    } catch (const RepositoryException&) {
        throw;
    } catch (const ExTraceableBase<ExDefault>& e) {
        logFailure(e);
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to export file: ") + e.what());
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to export file: ") + e.what());
    }
}

void tRepository::PackedExport(const std::string& archive, const std::string& destinationStorage,
                               const std::string& destinationPassword, bool joinVolumes, bool passive)
{
    std::string directory, name;
    SplitPath(destinationStorage, directory, name);
    std::unique_ptr<tRepository> destination;
    try {
        destination.reset(CreateRepository(directory, destinationPassword, passive));
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        TransportException error(XRB_WHERE);
        error.kind = 0;
        // The storage string may carry "user:password@", with any character in
        // the password: it is shown only as masked.
        throw error % ("unable to connect to repository " + MaskStorageString(directory) + " " + e.what());
    }
    PackedExportToRepo(archive, *destination, name, joinVolumes);
}

} // namespace orlax
