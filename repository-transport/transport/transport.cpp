/*
 * Behaviour shared by the transports: keeping paths below the root, copying between streams,
 * creating directories and turning failures into TransportException. Storage itself is reached
 * through the transport's own methods, such as GetFile, CreateDir and ListDir, so the code here
 * settles order and error handling. Listing and deletion helpers try the operation first and
 * examine the error, or ask whether the entry exists, only after it fails. The listing helpers
 * decide by kind and curlCode, which the conversion functions at the end fill in.
 */
#include "repository-transport/transport/transport.h"

#include "commons/fs_utils.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"

#include <curl/curl.h>

#include <deque>
#include <memory>

namespace orlax {

namespace transport_detail {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string TrimLeadingSeparators(const std::string& text)
{
    std::string::size_type start = 0;
    while (start < text.size() && IsSeparator(text[start]))
        ++start;
    return text.substr(start);
}

std::string TrimTrailingSeparators(const std::string& text)
{
    std::string::size_type end = text.size();
    while (end > 0 && IsSeparator(text[end - 1]))
        --end;
    return text.substr(0, end);
}

} // namespace transport_detail

using namespace transport_detail;

namespace {

// Splits at every '/' and '\' without merging neighbours: "a//b" gives
// "a", "", "b" and "/a" gives "", "a".
std::deque<std::string> SplitAtSeparators(const std::string& path)
{
    // Starting with one empty part keeps back() valid from the first character, and makes "" yield
    // one empty part, not none.
    std::deque<std::string> parts(1);
    for (char c : path) {
        if (IsSeparator(c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

} // namespace

// Judges the text alone, without resolving it: "a/../b" is refused although it would end inside
// the root, while "a..b" and "..." pass. Because '\' splits too, "a\..\b" is refused as well.
bool PathStaysInRoot(const std::string& path)
{
    for (const std::string& part : SplitAtSeparators(path)) {
        if (part == "..")
            return false;
    }
    return true;
}

void CheckPathInRoot(const std::string& path)
{
    if (!PathStaysInRoot(path))
        throw XRB_TRANSPORT_ERROR(LocalError, "path '" + path + "' leads out of the repository root");
}

// Removes one separator at most: "/srv/repo/" becomes "/srv/repo", and "/" becomes "". GetFullPath
// puts a separator after the root again.
tRepositoryTransport::tRepositoryTransport(const std::string& rootText) : root(rootText)
{
    if (!root.empty() && IsSeparator(root.back()))
        root.pop_back();
}

const std::string& tRepositoryTransport::GetRoot() const { return root; }

// The default for a transport that cannot tell a partial listing: ListDir either returns or
// throws, so a normal return is reported as complete.
bool tRepositoryTransport::ListDirAsFarAsShown(const std::string& path, std::list<FileBaseInfo>& entries)
{
    ListDir(path, entries);
    return true;
}

void tRepositoryTransport::SetLocalWorkDir(const std::string&) {}

std::string tRepositoryTransport::GetFullPath(const std::string& path) const
{
    // The program runs as root and paths come from dumps and listings, so a
    // path must not climb out of the storage it names.
    CheckPathInRoot(path);
    // Leading separators are dropped, so "/a/b" and "a/b" name the same file below the root and
    // not one at the top of the file system.
    return root + GetSeparator() + TrimLeadingSeparators(path);
}

const char* tRepositoryTransport::StreamError(bool name)
{
    return name ? "tRepositoryTransport::StreamError" : "Stream error: %1%";
}

const char* tRepositoryTransport::PathIsAbsoluteError(bool name)
{
    return name ? "tRepositoryTransport::PathIsAbsoluteError" : "Path is absolute: %1%";
}

// Copies the stored file to fd in chunks and leaves fd open for the caller. When it throws midway,
// the chunks already written stay in fd.
void tRepositoryTransport::AppendTo(const std::string& path, int fd)
{
    std::unique_ptr<irepostream> input(GetFile(path));
    if (!input || !input->IsOpen())
        throw InputStreamException();
    std::vector<char> chunk(10240);
    while (input->good()) {
        // A copy stops at the next chunk once the run was asked to.
        StopIfInterrupted();
        input->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last, short read sets both eof and fail, so fail alone marks a broken input. The
        // gcount bytes of that read are still written below before good() ends the loop.
        if (input->bad() || (input->fail() && !input->eof()))
            throw InputStreamException();
        if (writeFully(fd, chunk.data(), static_cast<size_t>(input->gcount())) != 0)
            throw OutputStreamException();
    }
    input->Close();
}

void tRepositoryTransport::PutFile(std::istream& input, const std::string& path)
{
    logMessage(LevelDebug, "Transport: Put file to %1%", path);
    // Opened outside the try block, so an exception from opening the output reaches the caller as
    // it is; those from the copying are wrapped in StreamError together with the path.
    std::unique_ptr<orepostream> output(PutFile(path));
    try {
        std::vector<char> block(10240);
        for (;;) {
            input.read(block.data(), static_cast<std::streamsize>(block.size()));
            // A read that fails before the end is a broken input, not a short file.
            if (input.bad() || (input.fail() && !input.eof()))
                throw InputStreamException();
            // An input of exactly 10240 bytes needs a second round: the first read fills the block
            // without meeting the end, the second sets eof with a count of 0 and leads to the
            // Close.
            output->write(block.data(), input.gcount());
            if (output->fail())
                throw OutputStreamException();
            if (input.eof()) {
                output->Close();
                // For FTP the upload happens in Close; its failure must not
                // pass for a stored file.
                if (output->fail())
                    throw OutputStreamException();
                return;
            }
        }
    } catch (const std::exception& e) {
        throw XRB_EXC(StreamError) % (path + ":\n" + e.what());
    }
}

void tRepositoryTransport::CreateDirRecursive(const std::string& path)
{
    CreateParentDirs(*this, path);
    CreateDir(path);
}

// Strips the separators on both sides of the joint and puts in one: "a/" and "/b" give "a/b" where
// the separator is "/". If nothing remains of first, no separator is added, so "/" and "b" give
// "b", a relative path.
std::string JoinPath(const tRepositoryTransport& transport, const std::string& first, const std::string& last)
{
    std::string::size_type firstEnd = first.size();
    while (firstEnd > 0 && IsSeparator(first[firstEnd - 1]))
        --firstEnd;
    std::string::size_type lastStart = 0;
    while (lastStart < last.size() && IsSeparator(last[lastStart]))
        ++lastStart;
    const std::string separator = firstEnd > 0 ? transport.GetSeparator() : std::string();
    std::string joined;
    joined.reserve(firstEnd + separator.size() + last.size() - lastStart);
    joined.append(first, 0, firstEnd).append(separator).append(last, lastStart, std::string::npos);
    return joined;
}

// Creates the directories above path from the top down, leaving the last part to the caller.
// CreateDir is called for every prefix without a test for existence, so an implementation must
// accept a directory that is already there.
void CreateParentDirs(tRepositoryTransport& transport, const std::string& path)
{
    // Refuse before anything is created, not half-way through the path.
    CheckPathInRoot(path);
    const std::deque<std::string> parts = SplitAtSeparators(path);
    if (parts.size() < 2)
        return;
    std::string prefix;
    // For "a/b/c.txt" this creates "a" and then "a/b". Empty parts are not skipped: "/a/b" calls
    // CreateDir with "" before "a".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix = JoinPath(transport, prefix, parts[i]);
        transport.CreateDir(prefix);
    }
}

const char* CurlError(bool name) { return name ? "CurlError" : "Curl error: %1%"; }

namespace {

// Runs one of the transport's listing calls and returns false with an empty list when the
// directory is absent; other TransportExceptions are raised again unchanged. The caller passes the
// call as list, so this one judgement serves each entry type.
template <class List, class Lister = void (*)(tRepositoryTransport&, const std::string&, List&)>
bool ListIfPresent(tRepositoryTransport& transport, const std::string& dir, List& entries, Lister list)
{
    try {
        list(transport, dir, entries);
        return true;
    } catch (const TransportException& e) {
        // The directory's absence is an answer: a missing entry, an FTP
        // server's 550 to the change into it (libcurl's "access denied to
        // remote resource", no refused login) that the transport could not
        // tell from a refusal, or a local check that finds nothing.  Any
        // other libcurl failure (a scheme that is not served included) and
        // the refusal of a directory that is there are failures.
        const bool absent = e.kind == NotFound || e.curlCode == CURLE_REMOTE_ACCESS_DENIED;
        // The existence test comes last, so it costs a further request only when neither kind nor
        // curlCode decides. With kind LocalError and curlCode 0, for example, IsDirExist settles
        // it: true raises the error again, false means absent.
        if (!absent && (e.curlCode != 0 || e.kind == AccessDenied || transport.IsDirExist(dir)))
            throw;
        logMessage(LevelDebug, "Directory '%1%' is not there: %2%", dir, std::string(e.what()));
        // The listing may have added entries before it failed; an absent directory must not leave
        // them behind.
        entries.clear();
        return false;
    }
}

} // namespace

namespace {

// DeleteNoting; with gone given, a failure after which the file is not
// there sets *gone instead of being raised.
void DeleteNotingOr(tRepositoryTransport& transport, const std::string& path, bool* gone)
{
    try {
        transport.Delete(path);
    } catch (const TransportException&) {
        // Assumed present until shown otherwise: if IsExist fails too, the deletion counts as
        // refused and is noted.
        bool there = true;
        try {
            there = transport.IsExist(path);
        } catch (const std::exception&) {
        }
        if (there)
            transport.NoteRefusedDeletion();
        else if (gone) {
            *gone = true;
            return;
        }
        // Raises the exception from Delete, not one from IsExist, whose handler has already ended.
        // Without gone, a missing file also ends here, but is not noted as a refusal.
        throw;
    }
}

} // namespace

void DeleteNoting(tRepositoryTransport& transport, const std::string& path)
{
    DeleteNotingOr(transport, path, nullptr);
}

// False means that Delete failed and the file is no longer there, so a caller can tell its own
// deletion from a file that had already vanished. A refused deletion still throws.
bool DeleteNotingUnlessGone(tRepositoryTransport& transport, const std::string& path)
{
    bool gone = false;
    DeleteNotingOr(transport, path, &gone);
    return !gone;
}

bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::vector<std::string>& names)
{
    return ListIfPresent<std::vector<std::string>>(
        transport, dir, names,
        [](tRepositoryTransport& t, const std::string& d, std::vector<std::string>& l) { t.ListDir(d, l); });
}

bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::list<FileBaseInfo>& entries)
{
    return ListIfPresent<std::list<FileBaseInfo>>(
        transport, dir, entries,
        [](tRepositoryTransport& t, const std::string& d, std::list<FileBaseInfo>& l) { t.ListDir(d, l); });
}

bool ListDirIfPresentAsFarAsShown(tRepositoryTransport& transport, const std::string& dir,
                                  std::list<FileBaseInfo>& entries, bool& whole)
{
    // Set before the call, because an absent directory throws before the assignment in the lambda:
    // it then counts as wholly listed, with no entries.
    whole = true;
    return ListIfPresent<std::list<FileBaseInfo>>(
        transport, dir, entries, [&whole](tRepositoryTransport& t, const std::string& d, std::list<FileBaseInfo>& l) {
            whole = t.ListDirAsFarAsShown(d, l);
        });
}

bool ListDirIfPresent(tRepositoryTransport& transport, const std::string& dir, std::list<FileInfo>& entries,
                      bool useCache)
{
    if (!useCache)
        return ListIfPresent<std::list<FileInfo>>(
            transport, dir, entries,
            [](tRepositoryTransport& t, const std::string& d, std::list<FileInfo>& l) { t.ListDirEx(d, l, false); });
    return ListIfPresent<std::list<FileInfo>>(
        transport, dir, entries,
        [](tRepositoryTransport& t, const std::string& d, std::list<FileInfo>& l) { t.ListDirEx(d, l, true); });
}

// The first test that holds decides, so the order sets the precedence should an error satisfy
// several; what none recognises becomes OtherError.
int KindOfCurlException(const CurlException& e)
{
    if (e.IsAccessDenied())
        return AccessDenied;
    if (e.IsHostNotResolved())
        return HostNotResolved;
    if (e.IsConnectFailed())
        return ConnectFailed;
    if (e.IsAcceptTimeout())
        return AcceptTimeout;
    if (e.IsFtpReplyError())
        return FtpReplyError;
    if (e.IsRemoteFileNotFound())
        return NotFound;
    return OtherError;
}

TransportException MakeTransportError(int kind, const std::string& text, const std::string& function, int line)
{
    TransportException e(function, "./transport", line);
    e % text;
    e.kind = kind;
    return e;
}

TransportException MakeTransportErrorFromCurl(const CurlException& e, const std::string& prefix,
                                              const std::string& function, int line)
{
    logExceptionAt(LevelDebug, e.getException());
    TransportException result = MakeTransportError(KindOfCurlException(e), prefix + e.what(), function, line);
    // Kept beside kind because ListIfPresent needs the code itself to tell a refused change of
    // directory from other libcurl failures.
    result.curlCode = e.GetCode();
    return result;
}

// Call it only from inside a catch block: the bare throw raises the exception being handled so
// that the handlers can sort it by type, and with none active it ends the program through
// std::terminate.
void RethrowAsTransportError(const std::string& prefix, const std::string& logPrefix, const char* unknownText,
                             const std::string& function, int line)
{
    try {
        throw;
    } catch (const CurlException& e) {
        throw MakeTransportErrorFromCurl(e, prefix, function, line);
    } catch (const ExTraceableBase<ExDefault>& e) {
        logExceptionAt(LevelDebug, e);
        throw MakeTransportError(LocalError, prefix + e.what(), function, line);
    } catch (const std::exception& e) {
        logMessage(LevelDebug, logPrefix + e.what());
        throw MakeTransportError(LocalError, prefix + e.what(), function, line);
    } catch (...) {
        // Something not derived from the types above carries no text to pass on. Without
        // unknownText it goes on to the caller unchanged; otherwise that text alone, without
        // prefix, becomes a LocalError.
        if (!unknownText)
            throw;
        throw MakeTransportError(LocalError, unknownText, function, line);
    }
}

} // namespace orlax
