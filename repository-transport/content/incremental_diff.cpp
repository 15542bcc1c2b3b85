#include "repository-transport/content/incremental_diff.h"

#include "commons/bounded_line_reader.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/archive/gzip_streams.h"
#include "repository-transport/repository/repository.h"

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace orlax {

const char* IncrementalDiffError(bool name)
{
    return name ? "IncrementalDiffError" : "Unable to calculate incremental diff: %1%";
}

namespace {

const char kTab = '\t';
constexpr int kIndexFieldCount = 8;
constexpr int kListingFieldCount = 7;
// Output is handed to the streams in blocks of about this size.
const size_t kWriteBlock = 64 * 1024;
// An archive ID is the effective stamp of a dump: ten digits.
constexpr size_t kArchiveIdLength = 10;
// Distinct archive IDs one diff keeps as dependencies.  A sound index names
// the dumps of one chain of increments, one per backup run since its full
// dump: far fewer than a run every hour for ten years.  A file whose ID
// would go past the bound is packed again instead.
constexpr size_t kMaxArchiveIds = 100000;

bool isArchiveId(const char* begin, const char* end)
{
    if (static_cast<size_t>(end - begin) != kArchiveIdLength)
        return false;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// Where the fields of one line lie; the line outlives it.
struct Fields {
    const char* begin[kIndexFieldCount + 1];
    const char* end[kIndexFieldCount + 1];
    int count = 0; // up to the array size; more fields count as one more

    std::string text(int i) const { return std::string(begin[i], end[i]); }
    size_t size(int i) const { return static_cast<size_t>(end[i] - begin[i]); }
};

// Splits at every TAB; stops counting one past the largest count a caller
// accepts, so that "too many fields" is still seen.
void splitFields(const std::string& line, Fields& fields)
{
    const char* p = line.data();
    const char* const last = p + line.size();
    fields.count = 0;
    const int capacity = kIndexFieldCount + 1;
    while (fields.count < capacity) {
        const char* tab = static_cast<const char*>(std::memchr(p, kTab, static_cast<size_t>(last - p)));
        fields.begin[fields.count] = p;
        fields.end[fields.count] = tab ? tab : last;
        ++fields.count;
        if (!tab)
            break;
        p = tab + 1;
    }
}

// A signed decimal number, an optional sign and at least one digit, nothing else.
bool parseSigned(const char* begin, const char* end, int64_t& value)
{
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || *begin < '0' || *begin > '9')
            return false;
    }
    if (begin == end)
        return false;
    const std::from_chars_result result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

std::string numberError() { return boost::bad_lexical_cast().what(); }

// Whether a text can stand as one field of an index line: a TAB would split
// the field and a line feed the line.  Every other byte, a carriage return
// and a backslash included, is written and read as it is.
bool fitsIndexField(const std::string& text) { return text.find_first_of("\t\n") == std::string::npos; }

void appendNumber(std::string& out, uint64_t value)
{
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendNumber(std::string& out, int64_t value)
{
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendIndexLine(std::string& out, const IndexEntry& entry)
{
    out += entry.archive;
    out += kTab;
    out += entry.path;
    out += kTab;
    out += entry.type;
    out += kTab;
    appendNumber(out, entry.size);
    out += kTab;
    appendNumber(out, entry.mtime);
    out += kTab;
    out += entry.owner;
    out += kTab;
    out += entry.group;
    out += kTab;
    out += entry.mode;
    out += '\n';
}

// ParseIndexLine into a reused entry; false gives the empty entry.
bool parseIndexInto(const std::string& line, IndexEntry& entry)
{
    entry.path.clear();
    Fields f;
    splitFields(line, f);
    if (f.count != kIndexFieldCount)
        return false;
    try {
        if (!isArchiveId(f.begin[0], f.end[0]))
            throw std::runtime_error("Invalid archive ID");
        if (f.size(2) != 1)
            throw std::runtime_error("Invalid file type");
        entry.type = *f.begin[2];
        int64_t size = 0;
        if (!parseSigned(f.begin[3], f.end[3], size)) {
            size = 0;
            logMessage(LevelVerbose,
                       "Invalid file size value (%1%) found in the following index line:\n%2%\nDefault file size "
                       "(0) will be assigned to the file. It may cause that this file will be included in the "
                       "later incremental backups",
                       f.text(3), line);
        }
        entry.size = static_cast<uint64_t>(size);
        if (!parseSigned(f.begin[4], f.end[4], entry.mtime)) {
            entry.mtime = static_cast<int64_t>(std::time(nullptr));
            logMessage(LevelVerbose,
                       "Invalid file modification time value (%1%) found in the following index line:\n%2%\n"
                       "Default modification time (current time) will be assigned to the file. It may cause that "
                       "this file will be included in the later incremental backups",
                       f.text(4), line);
        }
        entry.archive.assign(f.begin[0], f.end[0]);
        entry.owner.assign(f.begin[5], f.end[5]);
        entry.group.assign(f.begin[6], f.end[6]);
        entry.mode.assign(f.begin[7], f.end[7]);
        entry.path.assign(f.begin[1], f.end[1]);
        return !entry.path.empty();
    } catch (const std::exception& e) {
        entry.path.clear();
        logMessage(LevelVerbose,
                   "Index contains line with unexpected data:\n%1%\n%2%\nThe file descrived in this line will be "
                   "ignored. It may cause that this file will be included in the later incremental backups",
                   line, e.what());
        return false;
    }
}

// ParseListingLine into a reused entry; false for a line that cannot be parsed.
bool parseListingInto(const std::string& line, IndexEntry& entry)
{
    entry.path.clear();
    entry.archive.clear();
    Fields f;
    splitFields(line, f);
    if (f.count < kListingFieldCount)
        return false;
    try {
        if (f.size(1) != 1)
            throw std::runtime_error("Invalid file type");
        int64_t size = 0;
        if (!parseSigned(f.begin[2], f.end[2], size) || !parseSigned(f.begin[3], f.end[3], entry.mtime))
            throw std::runtime_error(numberError());
        entry.type = *f.begin[1];
        entry.size = static_cast<uint64_t>(size);
        entry.owner.assign(f.begin[4], f.end[4]);
        entry.group.assign(f.begin[5], f.end[5]);
        entry.mode.assign(f.begin[6], f.end[6]);
        entry.path.assign(f.begin[0], f.end[0]);
        return !entry.path.empty();
    } catch (const std::exception& e) {
        entry.path.clear();
        logMessage(LevelVerbose, "Skip broken listing line (%1%): %2%", e.what(), line);
        return false;
    }
}

void readIndexInto(BoundedLineReader& in, std::string& line, IndexEntry& entry)
{
    entry.path.clear();
    if (!in.Next(line) || line.empty())
        return;
    parseIndexInto(line, entry);
}

[[noreturn]] void raiseDiffError(const std::string& text) { throw XRB_EXC(IncrementalDiffError) % text; }

std::string systemErrorText(int error) { return std::strerror(error); }

// One output file written under a temporary name beside its final one and
// renamed into place by Commit.  Until then the final name is untouched; a
// file that was not committed is removed.  The temporary file is created
// exclusively, with the mode a new file of the final name would get.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::string& target) : target_(target)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = target + ".tmp" + makeRandomName();
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                temp_ = candidate;
                return;
            }
            if (errno != EEXIST)
                raiseDiffError("unable to create file '" + target + "': " + systemErrorText(errno));
        }
        raiseDiffError("unable to create file '" + target + "': no free temporary name");
    }
    ~ReplacementFile()
    {
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& TempPath() const { return temp_; }
    const std::string& Target() const { return target_; }

    // The written content reaches the disk before the rename can expose it.
    void Sync() const
    {
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            raiseDiffError("unable to write file '" + target_ + "': " + systemErrorText(error));
    }

    void Commit()
    {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            raiseDiffError("unable to replace file '" + target_ + "': " + systemErrorText(errno));
        temp_.clear();
    }

private:
    std::string target_;
    std::string temp_;
};

// A plain output file on a ReplacementFile, checked when it is finished.
class PlainOutput {
public:
    explicit PlainOutput(const std::string& target) : file_(target)
    {
        stream_.open(file_.TempPath().c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        if (!stream_.is_open())
            raiseDiffError("unable to create file '" + target + "': " + systemErrorText(errno));
    }
    std::ostream& Stream() { return stream_; }
    // Closes and syncs the file; raises when any write failed.
    void Finish()
    {
        stream_.close();
        if (stream_.fail())
            raiseDiffError("unable to write file '" + file_.Target() + "'");
        file_.Sync();
    }
    ReplacementFile& File() { return file_; }

private:
    ReplacementFile file_;
    std::ofstream stream_;
};

void flushBlock(std::ostream& out, std::string& block)
{
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    block.clear();
}

// The effective stamp of the backup being made: its second stamp, else its first.
std::string NewArchiveId(const std::string& backupName)
{
    std::string stamp1;
    std::string stamp2;
    ParseDumpTimestamps(backupName, stamp1, stamp2);
    if (stamp1.empty())
        raiseDiffError("backup file name '" + backupName + "' carries no dump stamp");
    return stamp2.empty() ? stamp1 : stamp2;
}

// The repository path of the previous index, or "" when there is none.
std::string FindLastIndexPath(IRepository& repository, const std::string& backupDir,
                              const std::string& backupName, const std::string& lastIncrementFile)
{
    try {
        const std::string xml = ".xml";
        if (lastIncrementFile.size() >= xml.size() &&
            lastIncrementFile.compare(lastIncrementFile.size() - xml.size(), xml.size(), xml) == 0)
            return GetContentDirPath(backupDir, backupName, lastIncrementFile);
        std::vector<std::string> names;
        repository.GetTransport().ListDir(backupDir, names);
        return FindLastIncremental(backupDir, backupName, names);
    } catch (...) {
        return std::string();
    }
}

// Opens the previous index; null (with the log lines of a full dump) when it
// cannot be opened.
std::unique_ptr<irepostream> OpenLastIndex(IRepository& repository, const std::string& path)
{
    std::unique_ptr<irepostream> stream;
    try {
        stream.reset(repository.GetTransport().GetFile(path));
        if (stream && stream->IsOpen())
            return stream;
    } catch (const IExTraceable& e) {
        logExceptionAt(LevelVerbose, e);
        logMessage(LevelVerbose, std::string("Make full dump"));
        return nullptr;
    } catch (...) {
    }
    logMessage(LevelVerbose, "Unable to read last backup index file '%1%'. Make full dump", path);
    return nullptr;
}

// One merge of the listing file with lastIndex into the changes file and the
// new index, both written under temporary names and put in place only when
// the whole merge succeeded.
void MergeIntoFiles(const std::string& newArchiveId, const char* listingFile, std::istream& lastIndex,
                    const std::string& lastIndexName, const char* changesFile, const char* indexFile,
                    std::set<std::string>& dependencies)
{
    PlainOutput changes(changesFile);
    std::ifstream listing(listingFile, std::ios::in);
    if (!listing.is_open())
        raiseDiffError(std::string("unable to open listing file '") + listingFile + "': " + systemErrorText(errno));

    ReplacementFile newIndexFile(indexFile);
    boost::shared_ptr<GzipOutputStream> newIndex = GzipFileStream(newIndexFile.TempPath());
    try {
        IncrementalDiff::CalculateDiff(newArchiveId, listing, lastIndex, *newIndex, changes.Stream(), dependencies,
                                       listingFile, lastIndexName);
    } catch (...) {
        // The error raised says what failed; the file is dropped anyway.
        try {
            newIndex->Close();
        } catch (...) {
        }
        throw;
    }
    try {
        newIndex->Close();
    } catch (const IExTraceable& e) {
        auto error = XRB_EXC(IncrementalDiffError) %
                     (std::string("unable to write file '") + indexFile + "': " + e.what());
        error.setIncluded(e);
        throw error;
    }
    newIndexFile.Sync();
    changes.Finish();
    newIndexFile.Commit();
    changes.File().Commit();
}

} // namespace

IndexEntry IncrementalDiff::ParseIndexLine(const std::string& line)
{
    IndexEntry entry;
    if (!parseIndexInto(line, entry))
        return IndexEntry();
    return entry;
}

IndexEntry IncrementalDiff::ParseListingLine(const std::string& line)
{
    IndexEntry entry;
    if (!parseListingInto(line, entry))
        return IndexEntry();
    return entry;
}

IndexEntry IncrementalDiff::ReadIndexEntry(std::istream& lastIndex)
{
    BoundedLineReader lines(lastIndex, "index");
    std::string line;
    IndexEntry entry;
    readIndexInto(lines, line, entry);
    if (entry.IsEmpty())
        return IndexEntry();
    return entry;
}

bool IncrementalDiff::IndexLineFits(const IndexEntry& entry)
{
    return entry.type != kTab && entry.type != '\n' && fitsIndexField(entry.archive) && fitsIndexField(entry.path) &&
           fitsIndexField(entry.owner) && fitsIndexField(entry.group) && fitsIndexField(entry.mode);
}

bool IncrementalDiff::WriteIndexLine(std::ostream& out, const IndexEntry& entry)
{
    if (!IndexLineFits(entry)) {
        logMessage(LevelWarning, "File '%1%' is left out of the index: a TAB or line feed in its name or attributes "
                                 "cannot be stored in an index line",
                   LoggableName(entry.path));
        return false;
    }
    std::string line;
    appendIndexLine(line, entry);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    return true;
}

std::string LoggableName(const std::string& name)
{
    std::string shown;
    for (unsigned char c : name) {
        if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c == 0x7F)
            shown += '?';
        else
            shown += static_cast<char>(c);
    }
    return shown;
}

bool IncrementalDiff::EntryDiffers(const IndexEntry& a, const IndexEntry& b)
{
    return a.size != b.size || a.mtime != b.mtime || a.owner != b.owner || a.group != b.group || a.mode != b.mode;
}

void IncrementalDiff::CalculateDiff(const std::string& newArchiveId, std::istream& listing,
                                    std::istream& lastIndex, std::ostream& newIndex, std::ostream& changes,
                                    std::set<std::string>& dependencies, const std::string& listingName,
                                    const std::string& lastIndexName)
{
    logMessage(LevelVerbose, std::string("Calculate list of files to pack"));
    // A listing line leaves room for what its index line adds (the archive
    // ID column, a size written unsigned), so that every line written to the
    // new index is read back by the next diff.
    BoundedLineReader listingLines(listing, listingName, BoundedLineReader::kMaxLineLength - 64);
    BoundedLineReader indexLines(lastIndex, lastIndexName);
    IndexEntry listed;
    IndexEntry indexed;
    std::string listingLine;
    std::string indexLine;
    std::string indexBlock;
    std::string changesBlock;
    // The archive last added to the dependencies: most neighbours share it.
    const std::string* lastDependency = nullptr;
    bool tooManyIds = false;
    try {
        bool readListing = true;
        for (;;) {
            if (readListing) {
                bool parsed = false;
                while (!parsed && listingLines.Next(listingLine))
                    parsed = !listingLine.empty() && parseListingInto(listingLine, listed);
                if (!parsed)
                    break;
                readListing = false;
            }
            if (indexed.IsEmpty())
                readIndexInto(indexLines, indexLine, indexed);

            bool changed;
            if (indexed.IsEmpty() || listed.path < indexed.path) {
                changed = true;
            } else if (listed.path == indexed.path) {
                changed = EntryDiffers(indexed, listed);
                if (!changed && dependencies.size() >= kMaxArchiveIds && !dependencies.count(indexed.archive)) {
                    if (!tooManyIds)
                        logMessage(LevelWarning,
                                   "Index '%1%' names more than %2% archives; files kept in any further archive "
                                   "are packed again",
                                   lastIndexName, kMaxArchiveIds);
                    tooManyIds = true;
                    changed = true;
                }
                if (!changed)
                    listed.archive.swap(indexed.archive);
                indexed.path.clear();
            } else {
                // The indexed file is gone; the listed one waits for the next entry.
                indexed.path.clear();
                continue;
            }
            if (changed) {
                listed.archive = newArchiveId;
                changesBlock.append(listed.path).append(1, '\n');
                if (changesBlock.size() >= kWriteBlock)
                    flushBlock(changes, changesBlock);
            }
            appendIndexLine(indexBlock, listed);
            if (indexBlock.size() >= kWriteBlock)
                flushBlock(newIndex, indexBlock);
            if (!lastDependency || *lastDependency != listed.archive)
                lastDependency = &*dependencies.insert(listed.archive).first;
            readListing = true;
        }
        if (listing.bad())
            raiseDiffError("the listing could not be read to its end");
        // What is left of the previous index names files that are gone; it is
        // still read through, so that damage anywhere in it is noticed.
        while (indexLines.Next(indexLine)) {
        }
        if (lastIndex.bad())
            raiseDiffError("the previous index could not be read to its end");
        flushBlock(newIndex, indexBlock);
        flushBlock(changes, changesBlock);
        newIndex.flush();
        changes.flush();
        if (!newIndex.good())
            raiseDiffError("the new index could not be written");
        if (!changes.good())
            raiseDiffError("the list of changes could not be written");
    } catch (const std::exception& e) {
        dependencies.erase(newArchiveId);
        logMessage(LevelVerbose, "Diff calculation interrupted because of exception %1%", e.what());
        if (dynamic_cast<const IExTraceable*>(&e))
            throw;
        raiseDiffError(std::string("diff calculation interrupted: ") + e.what());
    }
    dependencies.erase(newArchiveId);
}

void CalculateIncrementalDiff(IRepository& repository, const char* listingFile, const std::string& lastIndexPath,
                              const std::string& lastIncrementFile, const std::string& backupFile,
                              const char* changesFile, const char* indexFile,
                              std::set<std::string>& dependencies)
{
    const boost::filesystem::path backupPath(backupFile);
    const std::string backupDir = backupPath.parent_path().string();
    const std::string backupName = backupPath.filename().string();

    std::unique_ptr<IRepository> indexRepository;
    if (!lastIndexPath.empty())
        indexRepository.reset(new tRepository(lastIndexPath, "", "", false));
    IRepository& indexSource = indexRepository ? *indexRepository : repository;

    const std::string lastIndexFile = FindLastIndexPath(indexSource, backupDir, backupName, lastIncrementFile);
    const std::string newArchiveId = NewArchiveId(backupName);

    std::unique_ptr<irepostream> lastIndexFileStream;
    if (!lastIndexFile.empty())
        lastIndexFileStream = OpenLastIndex(indexSource, lastIndexFile);
    // Without a previous index every listed file is new.
    std::istringstream noIndex;
    if (!lastIndexFileStream) {
        MergeIntoFiles(newArchiveId, listingFile, noIndex, std::string(), changesFile, indexFile, dependencies);
        return;
    }

    const std::set<std::string> givenDependencies = dependencies;
    boost::shared_ptr<std::istream> lastIndex = GunzipStream(*lastIndexFileStream);
    try {
        MergeIntoFiles(newArchiveId, listingFile, *lastIndex, lastIndexFile, changesFile, indexFile, dependencies);
    } catch (const IExTraceable&) {
        // Only a previous index that could not be read to its end (not gzip,
        // cut short, followed by garbage, a read error) is made good, by a
        // full index: the backup then packs every file, which it can still
        // restore on its own.  Any other failure stays a failure.
        if (!lastIndex->bad())
            throw;
        logMessage(LevelWarning, "Unable to read last backup index file '%1%'. Make full dump", lastIndexFile);
        dependencies = givenDependencies;
        MergeIntoFiles(newArchiveId, listingFile, noIndex, std::string(), changesFile, indexFile, dependencies);
    }
    lastIndex.reset();
    try {
        lastIndexFileStream->Close();
    } catch (const IExTraceable& e) {
        // Everything was read and the results are in place already.
        logExceptionAt(LevelVerbose, e);
    }
}

void WriteIncrementalDependencies(const char* dependenciesFile, const std::set<std::string>& dependencies)
{
    PlainOutput out(dependenciesFile);
    for (const std::string& dependency : dependencies)
        out.Stream() << dependency << '\n';
    out.Finish();
    out.File().Commit();
}

} // namespace orlax
