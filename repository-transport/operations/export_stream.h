// The streamed pack of an export: the archive's bytes written into the
// destination's volumes as tar makes them, their SHA-1 digest taken beside
// the writes, and the work that runs ahead of the archive on threads of its
// own (the destination's check, the signing keys).
#pragma once

#include "repository-transport/archive/archive_create.h"
#include "repository-transport/repository/repository.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace orlax {

// The digest and the destination take large blocks much faster than tar's
// small chunks, so a streamed pack asks for its bytes in chunks as large as
// CreateArchive's read-ahead buffers, taken where they lie (the bytes and
// their order are the same either way).
const size_t kArchiveBlockSize = kArchiveLargestChunk;

// Digests one chunk of the archive and writes it into the destination's
// volumes, opening the next volume whenever the current one holds the split
// size; a framework exception is kept as the archive's first error and
// goes on.  A destination that refuses to store the archive is a failed
// save naming the session's log.
void DigestAndWriteArchiveBytes(char* data, size_t length, ArchiveWriteContext& archive);

// The two sides of a streamed pack (CreateArchive's callback and tap, each
// with the ArchiveWriteContext as its data): the tap digests every byte on
// the thread that reads tar's output, while the callback writes the bytes
// into the destination's volumes on the caller's thread; the read-ahead
// buffers between them let either side run ahead of the other.  Every byte
// goes through the digest before the pack is signed.
struct ArchiveChunkWriter {
    // Writes (as DigestAndWriteArchiveBytes, without the digest).
    static size_t Take(char* data, size_t length, void* context);
    // Digests.
    static size_t DigestTap(char* data, size_t length, void* context);
};

// Runs work on a thread of its own from construction on, so that it overlaps
// what the caller does meanwhile; Wait raises its failure.  Where no thread
// can be had, Wait runs it.  The thread ends on every way out.
class WorkAhead {
public:
    explicit WorkAhead(std::function<void()> work);
    ~WorkAhead() { Join(); }

    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;

    // Until the work has ended (or has run here); raises its failure.  Once.
    void Wait();

    // Until the thread has ended; raises nothing.
    void Join();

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
    SigningKeysAhead();
    ~SigningKeysAhead();

    SigningKeysAhead(const SigningKeysAhead&) = delete;
    SigningKeysAhead& operator=(const SigningKeysAhead&) = delete;

    // The keys, kept here until this ends; raises the tool's failure.
    const std::pair<std::string, std::string>& Take();

private:
    std::pair<std::string, std::string> keys_;
    // Last: it ends before the keys go.
    WorkAhead fetch_;
};

// The signing keys asked for by an export once it knows what it packs, while
// it stages the dump on one thread (a processor would idle meanwhile), not
// beside tar's run, where every processor is busy.  While one lives, the
// first streamed pack of its thread takes its keys.
class SigningKeysInAdvance {
public:
    SigningKeysInAdvance();
    ~SigningKeysInAdvance();

    SigningKeysInAdvance(const SigningKeysInAdvance&) = delete;
    SigningKeysInAdvance& operator=(const SigningKeysInAdvance&) = delete;

    // The keys asked for in advance on this thread, the first time; else
    // keys asked for from now on.
    static std::unique_ptr<SigningKeysAhead> Claim();

private:
    std::unique_ptr<SigningKeysAhead> keys_;
    SigningKeysInAdvance* previous_;
};

// Writes all of text into the open destination file; a refusal is a failed
// save, as for the archive's bytes.
void WriteWhole(tRepositoryTransport& transport, std::string& text);

} // namespace orlax
