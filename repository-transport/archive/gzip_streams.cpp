#include "repository-transport/archive/gzip_streams.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ios>
#include <mutex>
#include <thread>
#include <vector>
#include <zlib.h>
#include <unistd.h>

namespace orlax {

namespace {

const std::streamsize kFilterBufferSize = 4096;
const int kWindowBits = 15;
const int kMemoryLevel = 8;
// Text goes to the compressing thread in blocks of this size, at most
// kQueuedBlocks of them waiting: a writer ahead of zlib by more waits.
const size_t kBlockSize = 256 * 1024;
const size_t kQueuedBlocks = 8;

std::string errnoText(int error) { return std::strerror(error); }

} // namespace

const char* GzipFileError(bool name) { return name ? "GzipFileError" : "Unable to write gzip file '%1%': %2%"; }

// The file behind a GzipOutputStream and the first failure seen on it.  The
// stream library keeps copies of the sink and swallows some of its failures
// (a flush while closing), so the failure is kept here where Close() finds it.
struct GzipOutputStream::SinkState {
    int fd = -1;
    std::string error;

    ~SinkState()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void fail(const std::string& text)
    {
        if (error.empty())
            error = text;
        throw std::ios_base::failure(text);
    }
};

namespace {

// A file sink that writes every byte or raises, and checks its close.
class CheckedFileSink {
public:
    typedef char char_type;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    explicit CheckedFileSink(boost::shared_ptr<GzipOutputStream::SinkState> state) : state_(std::move(state)) {}

    std::streamsize write(const char* data, std::streamsize length)
    {
        if (state_->fd < 0)
            state_->fail("file is closed");
        std::streamsize done = 0;
        while (done < length) {
            const ssize_t n = ::write(state_->fd, data + done, static_cast<size_t>(length - done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                state_->fail(errnoText(errno));
            }
            if (n == 0)
                state_->fail("nothing written");
            done += n;
        }
        return length;
    }

    void close()
    {
        const int fd = state_->fd;
        if (fd < 0)
            return;
        state_->fd = -1;
        if (::close(fd) != 0)
            state_->fail(errnoText(errno));
    }

private:
    boost::shared_ptr<GzipOutputStream::SinkState> state_;
};

} // namespace

// The compressing side: a chain of zlib's gzip compressor and the checked
// file, written by a thread of its own from the blocks queued to it.
class GzipOutputStream::Compressor {
public:
    explicit Compressor(const boost::shared_ptr<SinkState>& state)
    {
        const boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                                   boost::iostreams::zlib::deflated, kWindowBits, kMemoryLevel,
                                                   boost::iostreams::zlib::default_strategy, "", "", 0);
        chain_.push(boost::iostreams::gzip_compressor(params, kFilterBufferSize));
        chain_.push(CheckedFileSink(state));
        thread_ = std::thread([this] { Run(); });
    }
    ~Compressor() { Finish(); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Queues a block; waits while the queue is full.  Raises the failure of
    // an earlier block, so the caller's stream goes bad as it did when the
    // compressor ran on its thread.
    void Put(std::string&& block)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kQueuedBlocks || !error_.empty(); });
        if (!error_.empty())
            throw std::ios_base::failure(error_);
        queue_.push_back(std::move(block));
        changed_.notify_all();
    }

    // Compresses what is queued, finishes the gzip member and closes the
    // file; returns the first failure's text, empty when all went well.
    std::string Finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return error_;
    }

private:
    void Run()
    {
        for (;;) {
            std::string block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || ending_; });
                if (queue_.empty())
                    break;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            if (!failed())
                Guarded([&] {
                    chain_.write(block.data(), static_cast<std::streamsize>(block.size()));
                    if (!chain_)
                        throw std::ios_base::failure("write failed");
                });
        }
        // Closes every link in order: the compressor writes its trailer, then
        // the sink closes the file.
        Guarded([&] { chain_.reset(); });
    }

    template <typename Step> void Guarded(const Step& step)
    {
        try {
            step();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_.empty())
                error_ = e.what();
            changed_.notify_all();
        }
    }

    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !error_.empty();
    }

    boost::iostreams::filtering_ostream chain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool ending_ = false;
    std::string error_;
    std::thread thread_;
};

namespace {

// The writer's end: gathers the text into blocks for the compressor.
class BlockSink {
public:
    typedef char char_type;
    struct category : boost::iostreams::sink_tag, boost::iostreams::closable_tag {};

    explicit BlockSink(boost::shared_ptr<GzipOutputStream::Compressor> compressor)
        : compressor_(std::move(compressor)), block_(boost::make_shared<std::string>())
    {
    }

    std::streamsize write(const char* data, std::streamsize length)
    {
        block_->append(data, static_cast<size_t>(length));
        if (block_->size() >= kBlockSize)
            Hand();
        return length;
    }

    void close()
    {
        if (!block_->empty())
            Hand();
        const std::string error = compressor_->Finish();
        if (!error.empty())
            throw std::ios_base::failure(error);
    }

private:
    void Hand()
    {
        std::string block;
        block.reserve(kBlockSize + kFilterBufferSize);
        block.swap(*block_);
        compressor_->Put(std::move(block));
    }

    boost::shared_ptr<GzipOutputStream::Compressor> compressor_;
    // Shared by the copies the stream library makes of the sink.
    boost::shared_ptr<std::string> block_;
};

} // namespace

GzipOutputStream::GzipOutputStream(const std::string& path) : path_(path), state_(boost::make_shared<SinkState>())
{
    state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state_->fd < 0)
        throw XRB_EXC(GzipFileError) % path % errnoText(errno);
    compressor_ = boost::make_shared<Compressor>(state_);
    push(BlockSink(compressor_), kBlockSize / 4);
}

GzipOutputStream::~GzipOutputStream()
{
    if (closed_)
        return;
    try {
        Close();
    } catch (const IExTraceable& e) {
        logExceptionAt(LevelError, e);
    } catch (const std::exception& e) {
        logMessage(LevelError, "Unable to write gzip file '%1%': %2%", path_, e.what());
    }
}

void GzipOutputStream::Close()
{
    if (closed_)
        return;
    closed_ = true;
    const bool failedBefore = bad() || fail();
    std::string error;
    try {
        // Hands the last block over and waits for the compressor to finish
        // the member and close the file.
        reset();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Whatever reset() left running ends here, before the file is looked at.
    const std::string compressorError = compressor_->Finish();
    if (error.empty())
        error = compressorError;
    if (!state_->error.empty())
        error = state_->error;
    else if (error.empty() && failedBefore)
        error = "an earlier write failed";
    if (state_->fd >= 0) {
        ::close(state_->fd);
        state_->fd = -1;
    }
    if (!error.empty()) {
        setstate(std::ios::badbit);
        throw XRB_EXC(GzipFileError) % path_ % error;
    }
}

namespace {

// The decompressing source behind GunzipStream: zlib's inflate reading the
// gzip members one after another.  zlib passes a member's stored name,
// comment and extra field over without keeping them, so a header of any
// length is read in the memory of the buffers.  Data that is not gzip, a
// member cut short, bytes after the last member that do not begin another
// one and an empty source raise, which puts the reading stream into the bad
// state.
class GunzipSource {
public:
    typedef char char_type;
    typedef boost::iostreams::source_tag category;

    explicit GunzipSource(std::istream& source) : state_(boost::make_shared<State>(source)) {}

    std::streamsize read(char* data, std::streamsize length) { return state_->Read(data, length); }

private:
    class State {
    public:
        explicit State(std::istream& source) : source_(source), input_(kFilterBufferSize)
        {
            stream_.zalloc = Z_NULL;
            stream_.zfree = Z_NULL;
            stream_.opaque = Z_NULL;
            stream_.next_in = Z_NULL;
            stream_.avail_in = 0;
            if (inflateInit2(&stream_, kWindowBits + 16) != Z_OK)
                throw std::ios_base::failure("unable to start decompressing");
        }
        ~State() { inflateEnd(&stream_); }
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        std::streamsize Read(char* data, std::streamsize length)
        {
            if (!damage_.empty())
                throw std::ios_base::failure(damage_);
            if (ended_)
                return -1;
            stream_.next_out = reinterpret_cast<Bytef*>(data);
            stream_.avail_out = static_cast<uInt>(length);
            try {
                Inflate();
            } catch (const std::exception& e) {
                damage_ = e.what();
                if (damage_.empty())
                    damage_ = "unreadable gzip data";
                // What was decompressed before the damage is handed over
                // first; the next read reports the damage.
                if (stream_.avail_out == static_cast<uInt>(length))
                    throw;
            }
            const std::streamsize produced = length - static_cast<std::streamsize>(stream_.avail_out);
            return produced == 0 && ended_ ? -1 : produced;
        }

        const std::string& Damage() const { return damage_; }

    private:
        // Fills the output window of stream_ up to its end or to the end of
        // the data; raises at the first damage, with what came before it
        // left in the window.
        void Inflate()
        {
            while (stream_.avail_out > 0) {
                if (stream_.avail_in == 0 && !Fill()) {
                    if (inMember_ || members_ == 0)
                        throw std::ios_base::failure("gzip data ends before its trailer");
                    ended_ = true;
                    break;
                }
                if (!inMember_) {
                    // Another member follows the last one (or the first begins).
                    if (inflateReset(&stream_) != Z_OK)
                        throw std::ios_base::failure("unable to go on decompressing");
                    inMember_ = true;
                }
                const int result = inflate(&stream_, Z_NO_FLUSH);
                if (result == Z_STREAM_END) {
                    inMember_ = false;
                    ++members_;
                }
                else if (result != Z_OK && result != Z_BUF_ERROR)
                    throw std::ios_base::failure(std::string("not gzip data: ") + (stream_.msg ? stream_.msg : "error"));
            }
        }

        // More compressed bytes; false at the end of the source.
        bool Fill()
        {
            if (!source_.good())
                return false;
            source_.read(input_.data(), static_cast<std::streamsize>(input_.size()));
            const std::streamsize got = source_.gcount();
            if (source_.bad())
                throw std::ios_base::failure("the compressed data could not be read");
            stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
            stream_.avail_in = static_cast<uInt>(got);
            if (got == 0)
                return false;
            if (!seenInput_)
                seenInput_ = inMember_ = true;
            return true;
        }

        std::istream& source_;
        std::vector<char> input_;
        z_stream stream_;
        bool seenInput_ = false;
        bool inMember_ = false;
        uint64_t members_ = 0; // read to their trailers
        bool ended_ = false;
        std::string damage_; // the first failure; every later read raises it
    };

public:
    const std::string& Damage() const { return state_->Damage(); }

private:
    boost::shared_ptr<State> state_;
};

} // namespace

boost::shared_ptr<boost::iostreams::filtering_istream> GunzipStream(std::istream& source)
{
    boost::shared_ptr<boost::iostreams::filtering_istream> stream =
        boost::make_shared<boost::iostreams::filtering_istream>();
    stream->push(GunzipSource(source), kFilterBufferSize);
    return stream;
}

std::string GunzipStreamDamage(boost::iostreams::filtering_istream& stream)
{
    const GunzipSource* source = stream.component<GunzipSource>(0);
    return source ? source->Damage() : std::string();
}

boost::shared_ptr<GzipOutputStream> GzipFileStream(const std::string& path)
{
    return boost::make_shared<GzipOutputStream>(path);
}

} // namespace orlax
