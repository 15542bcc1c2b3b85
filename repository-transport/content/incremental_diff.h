// The incremental index of a directory tree and the diff that builds the next
// one.
//
// The panel hands over a listing of the tree as it is now; the index left by
// the previous backup of the same kind names, for every file, the dump whose
// archive holds its content.  The diff merges the two (both sorted by path in
// byte order), writes the new index, the list of files the new backup must
// pack, and collects the older dumps the new index still depends on.
//
// Index line (gzip-compressed file, one line per file):
//     archive ID TAB path TAB type TAB size TAB mtime TAB owner TAB group TAB mode LF
// Listing line (plain text; fields after the seventh are ignored):
//     path TAB type TAB size TAB mtime TAB owner TAB group TAB mode LF
//
// Fields are written and read byte for byte, a backslash or a carriage return
// being an ordinary byte.  A name holding a TAB or a line feed cannot be
// carried by this format: WriteIndexLine leaves such an entry out with a log
// line.  (Listing lines cannot hold one either: they are split at the same
// bytes.)
#pragma once

#include "commons/exceptions.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>

namespace orlax {

class IRepository;

// "Unable to calculate incremental diff: %1%": a listing, previous index or
// output file that cannot be opened, read or written, or a merge that stopped
// half-way.  Never a partial result: callers may rely on the output files
// being complete when no error was raised.
const char* IncrementalDiffError(bool name);

// One file of an index or of the listing.  An empty path stands for no entry
// at all: the end of the index, or a line that could not be read.
struct IndexEntry {
    char type = 0;         // copied from the listing, never interpreted
    int64_t mtime = 0;     // seconds
    uint64_t size = 0;     // bytes
    std::string path;
    std::string archive;   // ID (effective stamp) of the dump holding the content
    std::string owner;
    std::string group;
    std::string mode;

    bool IsEmpty() const { return path.empty(); }
};

class IncrementalDiff {
public:
    // Merges the sorted listing with the sorted previous index.  Every
    // listing file goes to the new index; a new or changed one (EntryDiffers)
    // carries newArchiveId and its path goes to changes, an unchanged one
    // keeps the previous archive ID.  dependencies receive the archive IDs
    // of the new index other than newArchiveId.  Bad lines are logged and
    // left out (a bad index line makes the file it would have matched count
    // as new).  A stream that fails, or any other error, is logged and
    // raised as IncrementalDiffError; the previous index is read to its end
    // so that a damaged one is noticed.  A line of either input longer than
    // BoundedLineReader's bound is skipped (its file counts as gone from the
    // listing, as new against the index); the names say which input the log
    // line means.  An index line whose archive ID is not ten digits is a bad
    // line; once the dependencies hold kMaxArchiveIds IDs (see the source),
    // an unchanged file kept in yet another archive counts as changed.
    static void CalculateDiff(const std::string& newArchiveId, std::istream& listing, std::istream& lastIndex,
                              std::ostream& newIndex, std::ostream& changes,
                              std::set<std::string>& dependencies, const std::string& listingName = "listing",
                              const std::string& lastIndexName = "previous index");

    // The next index entry; an empty entry at the end of the stream, for an
    // empty line, for a line that cannot be parsed and when the stream is
    // not good.
    static IndexEntry ReadIndexEntry(std::istream& lastIndex);

    // An index line (without its line feed).  A line without exactly 8
    // fields gives an empty entry silently; an archive ID that is not ten
    // digits or a type that is not one character gives an empty entry with
    // a log line; a size or time that is not a number becomes 0 or the
    // current time, with a log line.
    static IndexEntry ParseIndexLine(const std::string& line);

    // A listing line (without its line feed); archive stays empty.  Fewer
    // than 7 fields, a type that is not one character or a size or time that
    // is not a number give an empty entry (logged except for the first).
    static IndexEntry ParseListingLine(const std::string& line);

    // Writes the entry as one index line; the size as an unsigned number.
    // An entry that does not fit (IndexLineFits) is not written but logged;
    // the result says whether the line was written.
    static bool WriteIndexLine(std::ostream& out, const IndexEntry& entry);

    // Whether every field of the entry can stand in an index line: no TAB
    // and no line feed in its texts or its type.
    static bool IndexLineFits(const IndexEntry& entry);

    // Whether size, modification time, owner, group or mode differ; type and
    // archive are not compared.
    static bool EntryDiffers(const IndexEntry& a, const IndexEntry& b);
};

// A name as a log line shows it: TAB, line feed and carriage return as "\t",
// "\n" and "\r", any other control byte as '?', so that it stays on one line.
std::string LoggableName(const std::string& name);

// The get-diff run: finds the previous index of backupFile in the repository
// (or in the repository on lastIndexPath when that is not empty), then
// merges listingFile with it into indexFile (gzip) and changesFile, and fills
// dependencies.
//
// backupFile is the backup file being made, relative to the repository
// (object levels and file name); its stamps give the new archive ID.
// lastIncrementFile, when it ends in ".xml", names the descriptor of the
// previous increment; otherwise the newest earlier increment in the backup's
// directory is used.  A previous index that cannot be found, opened or read
// to its end (not gzip, cut short, trailing garbage, empty) makes a full
// index (every file new), with a log line naming it.
//
// The two output files are replaced only when the whole run succeeded; when
// the listing cannot be read or an output cannot be written,
// IncrementalDiffError (or the error of opening the repository on
// lastIndexPath) is raised and neither file is touched.
void CalculateIncrementalDiff(IRepository& repository, const char* listingFile, const std::string& lastIndexPath,
                              const std::string& lastIncrementFile, const std::string& backupFile,
                              const char* changesFile, const char* indexFile,
                              std::set<std::string>& dependencies);

// Replaces dependenciesFile with one line per dependency, in ascending byte
// order (an empty file when there is none).  The file is replaced only when
// it was written completely; otherwise IncrementalDiffError is raised and
// the file is left as it was.
void WriteIncrementalDependencies(const char* dependenciesFile, const std::set<std::string>& dependencies);

} // namespace orlax
