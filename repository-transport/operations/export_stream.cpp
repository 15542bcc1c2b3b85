#include "repository-transport/operations/export_stream.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "repository-transport/signing/signing_tool.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

namespace orlax {

namespace {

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
// archive (no permission, a name it does not accept) is reported as a failed
// save naming the log, where its own words go.
template <typename Write>
size_t refusalAsSaveFailure(Write write)
{
    try {
        return write();
    } catch (const TransportException& e) {
        // A full storage is a transport failure of its own, reported in the
        // server's words.
        const int code = e.curlCode;
        if (code != CURLE_UPLOAD_FAILED && code != CURLE_REMOTE_ACCESS_DENIED)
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
    } catch (const ExTraceableBase<ExDefault>&) {
        if (!archive.firstFailure)
            archive.firstFailure = std::current_exception();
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

} // namespace

size_t ArchiveChunkWriter::Take(char* data, size_t length, void* context)
{
    ArchiveWriteContext& archive = *static_cast<ArchiveWriteContext*>(context);
    keepingFirstError(archive, [&] { writeArchiveBytes(data, length, archive); });
    return length;
}

size_t ArchiveChunkWriter::DigestTap(char* data, size_t length, void* context)
{
    static_cast<ArchiveWriteContext*>(context)->digest.update(data, length);
    return length;
}

void DigestAndWriteArchiveBytes(char* data, size_t length, ArchiveWriteContext& archive)
{
    keepingFirstError(archive, [&] {
        archive.digest.update(data, length);
        writeArchiveBytes(data, length, archive);
    });
}

WorkAhead::WorkAhead(std::function<void()> work) : work_(std::move(work))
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

void WorkAhead::Wait()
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

void WorkAhead::Join()
{
    if (thread_.joinable())
        thread_.join();
}

SigningKeysAhead::SigningKeysAhead() : fetch_([this] { keys_ = GetBackupSignKeys(); }) {}

SigningKeysAhead::~SigningKeysAhead()
{
    fetch_.Join();
    wipe(keys_.first);
    wipe(keys_.second);
}

const std::pair<std::string, std::string>& SigningKeysAhead::Take()
{
    fetch_.Wait();
    return keys_;
}

namespace {
thread_local SigningKeysInAdvance* g_keysInAdvance = nullptr;
} // namespace

SigningKeysInAdvance::SigningKeysInAdvance() : keys_(new SigningKeysAhead()), previous_(g_keysInAdvance)
{
    g_keysInAdvance = this;
}

SigningKeysInAdvance::~SigningKeysInAdvance() { g_keysInAdvance = previous_; }

std::unique_ptr<SigningKeysAhead> SigningKeysInAdvance::Claim()
{
    if (g_keysInAdvance && g_keysInAdvance->keys_)
        return std::move(g_keysInAdvance->keys_);
    return std::unique_ptr<SigningKeysAhead>(new SigningKeysAhead());
}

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


} // namespace orlax
