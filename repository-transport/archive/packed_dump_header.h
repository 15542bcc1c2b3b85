// The header and index of a packed dump.
//
// A packed dump is a tar archive whose first member "dump-header" is a small
// XML document repeating the dump's properties and statuses and listing its
// content index files, and whose second member "dump-index" holds those index
// files' bytes one after another (offsets and lengths in the header).  With
// them a packed dump's properties and content indexes are read without
// unpacking or downloading the archive: only the first two members are
// pulled through the repository's transport, in 512-byte steps.
//
// Everything read from a header is outside input.  The header member is held
// in memory only up to kMaxHeaderSize; names it gives are used as paths only
// inside the output directory; the index member is read forward only, and
// every copy is served in offset order, so a header with odd offsets never
// copies bytes from the wrong place.
#pragma once

#include "commons/backup_info.h"
#include "commons/xpath.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace orlax {

class IRepository;
class ArchiveStreamReader;

// Member names of the header and the index.
extern const std::string kDumpHeaderMemberName; // "dump-header"
extern const std::string kDumpIndexMemberName;  // "dump-index"

// One dump's content index files, stored in a packed dump's header.
struct ContentIndexFiles {
    std::vector<std::string> indexFiles; // full local paths, in storage order
    std::string objectName;
    std::string objectType;
    std::string infoFile; // descriptor path relative to the repository root
};

// A copy of one index file taken out of a packed dump; the caller owns and
// removes the temporary file.
struct ExtractedIndexFile {
    std::string indexFileName;
    std::string tempFilePath;
};

// A file that receives one stretch of a packed dump's index member.  It is
// opened only while its stretch is copied, so that however many files a
// header lists, two at most are open at a time.
struct IndexCopyOutput {
    // Opens the file emptied, for reading and writing; -1 (errno set) when
    // it cannot be opened.
    std::function<int()> open;
    bool openFailed = false;
    bool writeFailed = false;
};

class PackedDumpHeader {
public:
    // Largest header member read into memory; a larger one is refused.
    static constexpr uint64_t kMaxHeaderSize = 4 * 1024 * 1024;

    // Works through repository, which must outlive this object.
    explicit PackedDumpHeader(IRepository& repository);
    virtual ~PackedDumpHeader();
    PackedDumpHeader(const PackedDumpHeader&) = delete;
    PackedDumpHeader& operator=(const PackedDumpHeader&) = delete;

    // Appends one "dump-info" element describing info to parent.
    virtual void WriteDumpInfo(const BackupInfo& info, XmlNode parent);

    // Writes the header and index members into two new temporary files and
    // enters them in staged (temporary path -> member name).  False (logged,
    // temporary files removed, staged untouched) on any failure: the export
    // then goes on without them.
    bool Create(const BackupInfo& info, const std::list<ContentIndexFiles>& objects,
                std::map<std::string, std::string>& staged);

    // Reads header text into info.  False only when there is no "dump-info";
    // text that is not a "dump-header" document or a bad size raises.
    bool Parse(const std::string& text, BackupInfo& info);
    // Parses the repository file "dump-header"; false (logged) on any failure.
    bool ReadFromFile(BackupInfo& info);
    // Parses the first member of the archive of volumes; false (logged) when
    // it is missing, not the header, too large or not readable.  With
    // storageFailuresRaise, a read the storage fails raises its
    // TransportException instead: the caller must not take such a dump for
    // one without a header.
    bool ReadFromArchive(const std::list<FileInfo>& volumes, BackupInfo& info, bool storageFailuresRaise = false);

    // Writes an empty descriptor stand-in for every object of the header under
    // outputDir (a local directory) and the object's index files into its
    // metadata directory.  False (logged) without a header, an index or
    // "dump-info", or for a header older than 12.1.  A header naming a path
    // that would leave outputDir is refused before anything is written; every
    // other failure raises.
    bool ExtractIndex(const std::string& archivePath, const std::string& outputDir);
    // Copies the wanted index files of the objects that match objectType and
    // objectName (empty matches any) into temporary files appended to copies.
    // True when at least one wanted file was found.  A failed copy is removed
    // and not listed.
    bool ExtractIndexFiles(const std::string& archivePath, const std::string& objectType,
                           const std::string& objectName, const std::list<std::string>& wanted,
                           std::list<ExtractedIndexFile>& copies);

    // Deletes dir/"dump-header" and dir/"dump-index" ("" is the root); never raises.
    void RemoveFiles(const std::string& dir);

private:
    // One stretch of the index member and the files that receive it.
    struct IndexCopy {
        uint64_t offset;
        uint64_t length;
        std::vector<IndexCopyOutput*> outputs;
    };

    // The rest of the current member as text; refuses a member larger than
    // kMaxHeaderSize.
    std::string ReadMemberText(ArchiveStreamReader& reader);
    // Copies one stretch of the index member into its outputs, one after
    // another, marking those that fail; position counts the member bytes
    // consumed so far and never goes back.  A stretch that starts before
    // position raises.
    void CopyIndexFile(const IndexCopy& copy, ArchiveStreamReader& reader, uint64_t& position);

    IRepository* repository;
};

} // namespace orlax
