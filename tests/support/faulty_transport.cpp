/*
 * Cuts transfers of a wrapped transport at chosen byte positions, in two separate ways. OpenFile,
 * ReadFile and WriteFile count the bytes of the open transfer in transferred_ and apply the limits
 * themselves. GetFile and the stream form of PutFile return a stream that owns the wrapped
 * transport's stream and puts a counting buffer in front of its buffer, with the limit copied in
 * when the stream is made. The other calls go straight to the wrapped transport, so the limits do
 * not reach listings or the PutFile that takes a local source.
 */
#include "tests/support/faulty_transport.h"

#include <algorithm>
#include <ios>
#include <streambuf>

namespace xrbtest {

namespace {

// Passes writes to the wrapped stream's buffer until the limit is used up,
// then writes short; the ostream turns a short write into badbit.
class LimitedOutBuf : public std::streambuf {
public:
    LimitedOutBuf(std::streambuf* target, int64_t limit, std::shared_ptr<std::vector<size_t>> log)
        : target_(target), limit_(limit), log_(std::move(log)) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // Logs the length asked for before any cut, so a write that is refused whole still shows
        // up in the log.
        log_->push_back(static_cast<size_t>(n));
        std::streamsize allowed = n;
        // With a limit of 10 and 8 bytes written, a write of 5 is cut to 2, and the next one gets
        // 0. A negative limit skips the cut.
        if (limit_ >= 0)
            allowed = std::min<std::streamsize>(n, std::max<int64_t>(0, limit_ - written_));
        if (!target_ || allowed == 0)
            return 0;
        const std::streamsize done = target_->sputn(s, allowed);
        // Counts what the target really took, which may be less than was allowed.
        written_ += done;
        return done;
    }

    // This buffer never sets a put area, so single characters arrive here one at a time. Sending
    // them through xsputn makes them count against the limit and appear in the log as writes of
    // length 1.
    int_type overflow(int_type c) override
    {
        // An eof argument carries no character to write; any value other than eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    // Flushing is not subject to the limit. Without a target it reports failure.
    int sync() override { return target_ ? target_->pubsync() : -1; }

private:
    std::streambuf* target_;
    int64_t limit_;
    int64_t written_ = 0;
    std::shared_ptr<std::vector<size_t>> log_;
};

// Delivers the wrapped stream's bytes and raises once `failAt` bytes have
// been delivered; the istream turns that into badbit.
class FailingInBuf : public std::streambuf {
public:
    FailingInBuf(std::streambuf* source, int64_t failAt) : source_(source), failAt_(failAt) {}

protected:
    // Refills the buffer, never past failAt_. With failAt_ 5000 and enough source data, the first
    // call delivers 4096 bytes, the second 904, and the third raises.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        std::streamsize want = sizeof(buffer_);
        if (failAt_ >= 0) {
            // Checked before the source is read, so the error comes even when the source ends
            // exactly at failAt_. A source that ends earlier gives a plain end of file.
            if (delivered_ >= failAt_)
                throw std::ios_base::failure("injected read error");
            want = std::min<std::streamsize>(want, failAt_ - delivered_);
        }
        const std::streamsize got = source_ ? source_->sgetn(buffer_, want) : 0;
        if (got <= 0)
            return traits_type::eof();
        delivered_ += got;
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    std::streambuf* source_;
    int64_t failAt_;
    int64_t delivered_ = 0;
    char buffer_[4096];
};

// A transport stream whose bytes pass through a fault-injecting buffer in
// front of the wrapped stream's own buffer.
template <class Stream, class Buf>
class FaultyStream : public Stream {
public:
    // Takes ownership of inner. The remaining arguments go to the constructor of Buf, after the
    // wrapped stream's own buffer.
    template <class... BufArgs>
    FaultyStream(Stream* inner, BufArgs&&... bufArgs)
        : inner_(inner), buf_(static_cast<std::ios&>(*inner).rdbuf(), std::forward<BufArgs>(bufArgs)...)
    {
        // Setting the buffer also clears the stream's error state, so the wrapped stream's state
        // has to be copied afterwards.
        std::ios::rdbuf(&buf_);
        mirrorState();
    }
    void Open() override
    {
        // Opening does not reset the byte count in buf_; the limit covers the whole life of the
        // stream.
        inner_->Open();
        mirrorState();
    }
    void Close() override
    {
        // Only adds a failure and never clears one, so an injected error is still visible after
        // Close.
        inner_->Close();
        if (inner_->fail())
            this->setstate(std::ios::failbit);
    }
    bool IsOpen() override { return inner_->IsOpen(); }

private:
    // Makes a failure of the wrapped stream visible to callers, who test only the outer one.
    // Otherwise it drops any earlier error bits of the outer stream.
    void mirrorState()
    {
        if (inner_->fail())
            this->setstate(std::ios::failbit);
        else
            this->clear();
    }

    // Declared before buf_, so it is destroyed after it: buf_ holds a pointer to this stream's
    // buffer.
    std::unique_ptr<Stream> inner_;
    Buf buf_;
};

typedef FaultyStream<orlax::irepostream, FailingInBuf> FaultyInStream;
typedef FaultyStream<orlax::orepostream, LimitedOutBuf> FaultyOutStream;

} // namespace

FaultyTransport::FaultyTransport(orlax::tRepositoryTransport& inner)
    : tRepositoryTransport(inner.GetRoot()), inner_(inner),
      streamWrites_(std::make_shared<std::vector<size_t>>())
{
}

void FaultyTransport::InitCredentials(const std::string& user, const std::string& password, bool passive,
                                      unsigned long timeout)
{
    inner_.InitCredentials(user, password, passive, timeout);
}

bool FaultyTransport::OpenFile(const std::string& path, bool write, uint64_t offset)
{
    // Limits count from the start of each transfer, not of the file: with offset 1000 and a read
    // error at 10, the failure comes after ten delivered bytes.
    transferred_ = 0;
    // Counted before the wrapped call, so an open that fails is included.
    if (!write)
        ++readOpens_;
    return inner_.OpenFile(path, write, offset);
}

size_t FaultyTransport::ReadFile(void* buffer, size_t length)
{
    // With the error at byte 10 and reads of 8, the calls deliver 8, then 2, and the third raises.
    // The check before the subtraction keeps the difference positive for the cast.
    if (readErrorAt_ >= 0) {
        if (transferred_ >= readErrorAt_)
            throw XRB_TRANSPORT_ERROR(orlax::LocalError,
                                      "injected read error at byte " + std::to_string(readErrorAt_));
        length = std::min<size_t>(length, static_cast<size_t>(readErrorAt_ - transferred_));
    }
    const size_t got = inner_.ReadFile(buffer, length);
    transferred_ += static_cast<int64_t>(got);
    // Runs on over all transfers, unlike transferred_, which OpenFile resets.
    bytesRead_ += got;
    return got;
}

size_t FaultyTransport::WriteFile(void* data, size_t length)
{
    // The lower bound of 0 matters when the limit is set below what the open transfer has already
    // written; a negative difference would turn into a huge size_t.
    if (writeLimit_ >= 0)
        length = std::min<size_t>(length, static_cast<size_t>(std::max<int64_t>(0, writeLimit_ - transferred_)));
    if (length == 0)
        return 0;
    const size_t written = inner_.WriteFile(data, length);
    transferred_ += static_cast<int64_t>(written);
    return written;
}

void FaultyTransport::CloseFile() { inner_.CloseFile(); }

// The returned stream owns the one passed in. It keeps the error position of this moment, so a
// later readErrorAt call affects new streams only.
orlax::irepostream* FaultyTransport::wrapInput(orlax::irepostream* stream)
{
    return new FaultyInStream(stream, readErrorAt_);
}

orlax::irepostream* FaultyTransport::GetFile(const std::string& path) { return wrapInput(inner_.GetFile(path)); }

orlax::irepostream* FaultyTransport::GetFile(const std::string& path, orlax::xrbrepo_int64_t offset)
{
    return wrapInput(inner_.GetFile(path, offset));
}

orlax::orepostream* FaultyTransport::PutFile(const std::string& path)
{
    // All upload streams append to the same log, while each one counts its own bytes against the
    // limit.
    return new FaultyOutStream(inner_.PutFile(path), writeLimit_, streamWrites_);
}

void FaultyTransport::PutFile(const std::string& localSource, const std::string& path)
{
    inner_.PutFile(localSource, path);
}

void FaultyTransport::Delete(const std::string& path) { inner_.Delete(path); }
void FaultyTransport::Rename(const std::string& from, const std::string& to) { inner_.Rename(from, to); }
void FaultyTransport::CreateDir(const std::string& path) { inner_.CreateDir(path); }
void FaultyTransport::CreateNewDir(const std::string& path) { inner_.CreateNewDir(path); }
void FaultyTransport::DeleteDir(const std::string& path) { inner_.DeleteDir(path); }
bool FaultyTransport::DeleteDirIfEmpty(const std::string& path) { return inner_.DeleteDirIfEmpty(path); }

void FaultyTransport::ListDir(const std::string& path, std::vector<std::string>& names)
{
    inner_.ListDir(path, names);
}

void FaultyTransport::ListDir(const std::string& path, std::list<orlax::FileBaseInfo>& entries)
{
    inner_.ListDir(path, entries);
}

void FaultyTransport::ListDirEx(const std::string& path, std::list<orlax::FileInfo>& entries, bool useCache)
{
    inner_.ListDirEx(path, entries, useCache);
}

bool FaultyTransport::IsExistNoThrow(const std::string& path) { return inner_.IsExistNoThrow(path); }
bool FaultyTransport::IsExist(const std::string& path) { return inner_.IsExist(path); }
bool FaultyTransport::IsDirExist(const std::string& path) { return inner_.IsDirExist(path); }
const std::string& FaultyTransport::GetLocalWorkDir() { return inner_.GetLocalWorkDir(); }
void FaultyTransport::SetLocalWorkDir(const std::string& dir) { inner_.SetLocalWorkDir(dir); }
void FaultyTransport::ReceiveDir(const std::string& path) { inner_.ReceiveDir(path); }
std::string FaultyTransport::GetLocalFile(const std::string& path) { return inner_.GetLocalFile(path); }

std::string FaultyTransport::GetLocalFile(const std::string& path, const std::string& dir)
{
    return inner_.GetLocalFile(path, dir);
}

std::string FaultyTransport::GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names)
{
    return inner_.GetLocalDirFiles(path, names);
}

std::string FaultyTransport::GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                              const std::string& dir)
{
    return inner_.GetLocalDirFiles(path, names, dir);
}

orlax::xrbrepo_int64_t FaultyTransport::GetFileSize(const std::string& path) { return inner_.GetFileSize(path); }
time_t FaultyTransport::ModificationTime(const std::string& path) { return inner_.ModificationTime(path); }
std::string FaultyTransport::GetSeparator() const { return inner_.GetSeparator(); }

} // namespace xrbtest
