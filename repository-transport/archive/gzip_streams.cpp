#include "repository-transport/archive/gzip_streams.h"

#include "commons/exceptions.h"
#include "commons/log_facade.h"

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ios>
#include <unistd.h>

namespace orlax {

namespace {

const std::streamsize kFilterBufferSize = 4096;
const int kWindowBits = 15;
const int kMemoryLevel = 8;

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

GzipOutputStream::GzipOutputStream(const std::string& path) : path_(path), state_(boost::make_shared<SinkState>())
{
    state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state_->fd < 0)
        throw XRB_EXC(GzipFileError) % path % errnoText(errno);
    const boost::iostreams::gzip_params params(boost::iostreams::zlib::default_compression,
                                               boost::iostreams::zlib::deflated, kWindowBits, kMemoryLevel,
                                               boost::iostreams::zlib::default_strategy, "", "", 0);
    push(boost::iostreams::gzip_compressor(params, kFilterBufferSize));
    push(CheckedFileSink(state_));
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
        // Closes every link in order: the compressor writes its trailer, then
        // the sink closes the file.
        reset();
    } catch (const std::exception& e) {
        error = e.what();
    }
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

boost::shared_ptr<boost::iostreams::filtering_istream> GunzipStream(std::istream& source)
{
    boost::shared_ptr<boost::iostreams::filtering_istream> stream =
        boost::make_shared<boost::iostreams::filtering_istream>();
    stream->push(boost::iostreams::gzip_decompressor(kWindowBits, kFilterBufferSize));
    stream->push(source);
    return stream;
}

boost::shared_ptr<GzipOutputStream> GzipFileStream(const std::string& path)
{
    return boost::make_shared<GzipOutputStream>(path);
}

} // namespace orlax
