// File operations of a repository and its file journal.
#include "repository-transport/repository/repository.h"

#include "commons/log_facade.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/base/part_names.h"
#include "repository-transport/repository/files_transaction.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/path_component.h"

#include <fstream>
#include <memory>

namespace orlax {

namespace {

const std::size_t kCopyBufferSize = 10240;

// Deletes a transport stream when it leaves scope; an output stream is closed
// first so that nothing stays open on the transport.
template <class Stream>
struct StreamHolder {
    explicit StreamHolder(Stream* stream) : stream(stream) {}
    ~StreamHolder()
    {
        if (stream) {
            try {
                if (stream->IsOpen())
                    stream->Close();
            } catch (...) {
            }
            delete stream;
        }
    }
    Stream* operator->() const { return stream; }
    Stream* stream;
};

bool streamBad(std::ios& stream) { return stream.fail() || stream.bad(); }

// Whether the journal would record path as newly created by the write about
// to happen: only while started, and only when nothing is there yet.  When
// the storage cannot tell, the path is treated as existing, so a rollback
// never deletes what may have been there before.
template <class Test>
bool createsNew(const tFilesTransaction& journal, Test exists)
{
    if (!journal.IsStarted())
        return false;
    try {
        return !exists();
    } catch (...) {
        return false;
    }
}

// The record of a write about to create a file or a directory, made before
// the write so that a run killed half-way leaves it for the next run to
// undo; forgotten again when the write fails, so that a rollback keeps what
// was there.
class CreationRecord {
public:
    CreationRecord(tFilesTransaction& journal, bool isNew, const std::string& path, bool dir)
        : journal(journal), recorded(isNew), dir(dir)
    {
        if (!recorded)
            return;
        if (dir)
            journal.AddDir(path);
        else
            journal.AddFile(path);
    }
    ~CreationRecord()
    {
        if (recorded && !done)
            dir ? journal.ForgetLastDir() : journal.ForgetLastFile();
    }
    CreationRecord(const CreationRecord&) = delete;
    CreationRecord& operator=(const CreationRecord&) = delete;
    void Done() { done = true; }

private:
    tFilesTransaction& journal;
    const bool recorded;
    const bool dir;
    bool done = false;
};

} // namespace

std::string tRepository::GetInfo(const std::string& path)
{
    return GetInfo(path, SIZE_MAX, nullptr);
}

std::string tRepository::GetInfo(const std::string& path, std::size_t limit, bool* tooLarge, int how)
{
    // Logged for each metadata item a listing reads: joined, not formatted.
    logMessage(LevelVerbose, logName + ": Get info from " + path);
    if (tooLarge)
        *tooLarge = false;
    const bool head = (how & kInfoHead) != 0;
    if (tRepositoryLocal* local = dynamic_cast<tRepositoryLocal*>(transport)) {
        std::string text;
        bool over = false;
        if (!local->ReadWholeFile(path, text, limit, &over, (how & kInfoOwnFile) == 0, head)) {
            if (over && tooLarge) {
                *tooLarge = true;
                return std::string();
            }
            throw XRB_EXC(StreamError) % ("Unable to open " + path);
        }
        if (over && tooLarge)
            *tooLarge = true;
        return text;
    }
    StreamHolder<irepostream> stream(transport->GetFile(path));
    if (!stream.stream || !stream->IsOpen() || streamBad(*stream.stream))
        throw XRB_EXC(StreamError) % ("Unable to open " + path);
    std::string text;
    char buffer[kCopyBufferSize];
    for (;;) {
        stream->read(buffer, sizeof buffer);
        const std::streamsize count = stream->gcount();
        if (text.size() + static_cast<std::size_t>(count) > limit) {
            if (!tooLarge)
                throw XRB_EXC(StreamError) % ("Unable to open " + path);
            *tooLarge = true;
            if (!head)
                return std::string();
            text.append(buffer, limit - text.size());
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        if (stream->eof())
            return text;
        if (streamBad(*stream.stream))
            throw XRB_EXC(StreamError) % path;
    }
}

void tRepository::PutInfo(const std::string& path, const std::string& text)
{
    logMessage(LevelVerbose, "%1%: Put info to %2%", logName, path);
    const bool isNew = createsNew(*transaction, [&] { return transport->IsExist(path); });
    // A file written over (a stored verdict, props) is put back by a
    // rollback: its previous bytes are kept, and recorded, before it changes.
    if (transaction->IsStarted() && !isNew) {
        if (IsLocal()) {
            tJournalDir& run = LocalRunDir();
            const std::string backup = run.Root() + "/" + run.NewBackupPath();
            Get(path, backup);
            transaction->AddReplaced(path, backup, true);
        } else {
            transaction->KeepRemotePrevious(path);
        }
    }
    CreationRecord record(*transaction, isNew, path, false);

    // The text goes to a passing name beside the file and is renamed over
    // it once complete: a reader never sees half a props or item file, nor
    // an item missing while it is replaced, and a failed write leaves the
    // old content.  The FTP stream stages the text locally and uploads it
    // on Close; a storage that does not rename gets it in place.
    tRepositoryLocal* local = dynamic_cast<tRepositoryLocal*>(transport);
    const std::string writePath = local ? local->TemporaryBeside(path) : RemotePassingName(path);
    const bool aside = writePath != path;
    // A storage that refuses the removal of its part file is noted so, as
    // an export notes it; a local temporary file just goes.
    struct PassingRemover {
        tRepositoryTransport* transport;
        std::string path;
        bool noting;
        ~PassingRemover()
        {
            if (path.empty())
                return;
            try {
                if (noting)
                    DeleteNoting(*transport, path);
                else
                    transport->Delete(path);
            } catch (...) {
            }
        }
    } remover{transport, aside ? writePath : std::string(), !local};
    // A remote passing file is recorded too: a recovery after a kill
    // removes it.  The record goes once the file is renamed or removed.
    CreationRecord passingRecord(*transaction, aside && !local && transaction->IsStarted(), writePath, false);

    WriteInfoStream(writePath, path, text);
    if (!aside) {
        record.Done();
        return;
    }
    try {
        transport->Rename(writePath, path);
        remover.path.clear();
    } catch (const std::exception& e) {
        if (local)
            throw XRB_EXC(StreamError) % (path + ": " + e.what());
        // The rename may have been made while its answer was lost: only a
        // passing file still there tells a refusal.
        bool refused = true;
        try {
            refused = transport->IsExist(writePath);
        } catch (...) {
        }
        if (!refused)
            throw XRB_EXC(StreamError) % (path + ": " + e.what());
        logMessage(LevelVerbose, "%1%: Unable to rename %2% to %3%: %4%; the text is written in place", logName,
                   writePath, path, std::string(e.what()));
        transport->NoteRefusedRename();
        WriteInfoStream(path, path, text);
    }
    record.Done();
}

void tRepository::WriteInfoStream(const std::string& writePath, const std::string& path, const std::string& text)
{
    StreamHolder<orepostream> stream(transport->PutFile(writePath));
    if (!stream.stream || !stream->IsOpen() || streamBad(*stream.stream))
        throw XRB_EXC(StreamError) % ("Unable to open " + path);
    stream->write(text.data(), static_cast<std::streamsize>(text.size()));
    if (streamBad(*stream.stream))
        throw XRB_EXC(StreamError) % path;
    stream->Close();
    if (streamBad(*stream.stream))
        throw XRB_EXC(StreamError) % path;
}

std::string tRepository::RemotePassingName(const std::string& path)
{
    if (transport->RefusedRename())
        return path;
    const std::string dir = ParentDir(path);
    if (passingDirsLooked.insert(dir).second) {
        std::list<FileBaseInfo> entries;
        try {
            if (ListDirIfPresent(*transport, dir, entries) &&
                !RemoveAbandonedPartFiles(*transport, logName, dir, entries).empty())
                passingDirsKeepingParts.insert(dir);
        } catch (const std::exception& e) {
            // The write itself shows a storage that cannot be reached.
            logMessage(LevelVerbose, "%1%: Unable to look for leftovers in %2%: %3%", logName, dir,
                       std::string(e.what()));
        }
    }
    // Where the storage keeps the part files it may not remove, one more
    // is not left behind by each run that fails to rename.
    if (passingDirsKeepingParts.count(dir))
        return path;
    return PassingArchiveName(path);
}

void tRepository::Get(const std::string& path, const std::string& localPath)
{
    logMessage(LevelVerbose, "%1%: Get file from %2% to %3%", logName, path, localPath);
    irepostream* opened = nullptr;
    try {
        opened = transport->GetFile(path);
    } catch (const TransportException& e) {
        throw XRB_EXC(StreamError) % e.what();
    } catch (const Exc<&tRepositoryTransport::StreamError>& e) {
        throw XRB_EXC(StreamError) % e.what();
    }
    StreamHolder<irepostream> stream(opened);
    // A stream that could not be opened is reported before the local file is
    // made, so a missing file leaves nothing behind.
    if (!stream.stream || !stream->IsOpen() || streamBad(*stream.stream))
        throw XRB_EXC(StreamError) % ("Unable to open " + path);
    try {
        std::ofstream out(localPath, std::ios::out | std::ios::binary | std::ios::trunc);
        char buffer[kCopyBufferSize];
        for (;;) {
            stream->read(buffer, sizeof buffer);
            const std::streamsize count = stream->gcount();
            if (streamBad(*stream.stream) && !stream->eof())
                throw InputStreamException();
            out.write(buffer, count);
            if (!out.is_open() || streamBad(out))
                throw OutputStreamException();
            if (stream->eof()) {
                out.close();
                if (streamBad(out))
                    throw OutputStreamException();
                return;
            }
        }
    } catch (const std::exception& e) {
        throw XRB_EXC(StreamPipeError) % (path + " to " + localPath + ":\n" + e.what());
    }
}

void tRepository::Put(const std::string& localPath, const std::string& path)
{
    logMessage(LevelVerbose, "%1%: Put file from %2% to %3%", logName, localPath, path);
    CreationRecord record(*transaction, createsNew(*transaction, [&] { return transport->IsExist(path); }), path,
                          false);
    try {
        transport->PutFile(localPath, path);
    } catch (const TransportException& e) {
        throw XRB_EXC(StreamError) % e.what();
    } catch (const Exc<&tRepositoryTransport::StreamError>& e) {
        throw XRB_EXC(StreamError) % e.what();
    }
    record.Done();
}

void tRepository::CreateDir(const std::string& path)
{
    logMessage(LevelVerbose, "%1%: Create dir %2%", logName, path);
    CreateDirJournaled(path, false);
}

void tRepository::CreateDirs(const std::string& path)
{
    logMessage(LevelVerbose, "%1%: Create dirs %2%", logName, path);
    CreateDirJournaled(path, true);
}

void tRepository::CreateDirJournaled(const std::string& path, bool recursive)
{
    CreationRecord record(*transaction, createsNew(*transaction, [&] { return transport->IsDirExist(path); }), path,
                          true);
    if (recursive)
        transport->CreateDirRecursive(path);
    else
        transport->CreateDir(path);
    record.Done();
}

void tRepository::DeleteJournaled(const std::string& path)
{
    if (!transaction->IsStarted()) {
        transport->Delete(path);
        return;
    }
    if (IsLocal()) {
        const std::string backup = LocalRunDir().NewBackupPath();
        transaction->AddReplaced(path, backup, false);
        transport->Rename(path, backup);
        return;
    }
    transaction->KeepRemotePrevious(path);
    transport->Delete(path);
}

tJournalDir& tRepository::LocalRunDir()
{
    if (!transaction->GetJournalDir())
        transaction->Attach(std::unique_ptr<tJournalDir>(new tJournalDir(GetLocalWorkDir())));
    return *transaction->GetJournalDir();
}

void tRepository::DeleteDir(const std::string& path)
{
    logMessage(LevelVerbose, "%1%: Delete dir %2%", logName, path);
    transport->DeleteDir(path);
}

void tRepository::BeginTransaction()
{
    transaction->Begin();
}

void tRepository::CommitTransaction()
{
    transaction->Commit();
}

void tRepository::RollbackTransaction()
{
    transaction->Rollback();
}

bool tRepository::IsTransactionStarted()
{
    return transaction->IsStarted();
}

void tRepository::RegisterFiles(const std::string& prefix, const std::vector<std::string>& files)
{
    for (const std::string& file : files) {
        if (file.compare(0, prefix.size(), prefix) == 0)
            transaction->AddFile(file.substr(prefix.size()));
        else
            transaction->AddFile(file);
    }
}

namespace {

std::string WithoutOuterSeparators(const std::string& path)
{
    return transport_detail::TrimTrailingSeparators(transport_detail::TrimLeadingSeparators(path));
}

enum class Listed { No, AsFile, AsDir };

// How the listing of the directory holding rel (not empty) shows it; a
// listing that fails raises.
Listed ListedAs(tRepositoryTransport& transport, const std::string& rel)
{
    std::list<FileBaseInfo> entries;
    transport.ListDir(ParentDir(rel), entries);
    const std::string name = rel.substr(rel.rfind('/') + 1);
    for (const FileBaseInfo& entry : entries) {
        if (entry.name == name)
            return entry.isDir ? Listed::AsDir : Listed::AsFile;
    }
    return Listed::No;
}

} // namespace

bool tRepository::IsListedFile(const std::string& path)
{
    const std::string rel = WithoutOuterSeparators(path);
    if (rel.empty())
        return false;
    try {
        return ListedAs(*transport, rel) == Listed::AsFile;
    } catch (const TransportException&) {
        if (IsDirProvenMissing(ParentDir(rel)))
            return false;
        throw;
    }
}

bool tRepository::UnreadableEndsCommand(const std::string& path, bool isDir)
{
    if (changingReads == 0)
        return false;
    return isDir ? !IsDirProvenMissing(path) : IsListedFile(path);
}

bool tRepository::IsDirProvenMissing(const std::string& dir)
{
    const std::string rel = WithoutOuterSeparators(dir);
    // The root of a repository is there: one that cannot be listed is a
    // failure of the storage.
    if (rel.empty())
        return false;
    try {
        return ListedAs(*transport, rel) != Listed::AsDir;
    } catch (const TransportException&) {
        return IsDirProvenMissing(ParentDir(rel));
    }
}

void tRepository::GetFileParts(const std::string& archive, std::vector<std::string>& volumes)
{
    orlax::GetFileParts(*transport, archive, volumes);
}

std::string tRepository::GetLocalFile(const std::string& path)
{
    return transport->GetLocalFile(path);
}

const std::string& tRepository::GetLocalWorkDir()
{
    return transport->GetLocalWorkDir();
}

} // namespace orlax
