// Staging an unpacked dump for its export: what the archive will hold is
// listed and checked for links (tar follows them), the descriptors are
// copied for the re-encryption tool and the metadata directories for tar
// (commands running beside the export rewrite them); tar reads every other
// item where it lies in the dump.
#pragma once

#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/repository/repository.h"

#include <boost/filesystem/path.hpp>

#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orlax {

// Refuses an item that is a symbolic link and, for a directory, a link
// anywhere below it: tar follows links, so any of them would ship a file of
// this host that is not part of the dump.  The directories on the way to an
// item are the repository's layout, where a link is the administrator's (a
// directory moved to another disk) and is followed, as everywhere in the
// dumps directory.  What is a link is read from the listing of the item's
// directory, once per directory (the listing says an entry's kind; a status
// call only where it does not), and directory items already found free of
// links are not looked at again.
class LinkCheck {
public:
    explicit LinkCheck(const boost::filesystem::path& root) : root_(root) {}

    // Raises "The dump holds a symbolic link..." when item (relative to the
    // root) is a link or, for a directory, holds one.
    void Refuse(const std::string& item);

    // Directories are read again from here on: files were added to them.
    void Reread() { kinds_.clear(); }

private:
    // The kind of the entry name of the directory (relative to the root),
    // without following a link: DT_LNK, DT_DIR, or DT_UNKNOWN for anything
    // else or nothing.
    unsigned char KindOf(const std::string& directory, const std::string& name);

    // The links and directories of a directory by name; nothing for one
    // that cannot be read (its items are missing, which tar reports).
    std::unordered_map<std::string, unsigned char> Read(const std::string& directory) const;

    const boost::filesystem::path root_;
    std::unordered_set<std::string> checked_;
    std::unordered_map<std::string, std::unordered_map<std::string, unsigned char>> kinds_;
};

// Descriptors are staged as copies (the re-encryption tool rewrites them);
// tar reads everything else but metadata in the source itself.
bool IsStagedCopy(const std::string& item);

// Whether the item is a metadata directory or lies in one.  Listings, info
// commands and validations running beside the export rewrite and replace
// its small files at any time: tar reads a copy taken once (a
// MetadataSnapshot), never the live files, which could change while it
// reads them.
bool IsMetadataItem(const std::string& item);

// What one staging pass makes: copies of descriptors, or copies of metadata
// (taken last, once the export has written there what it writes).
enum class Staged { Copies, Metadata };

// The members tar packs for each copied metadata item, in the order it packs
// the source: the item, then for a directory each entry in the order the
// directory reads, depth first; and which of them are directories.
struct MetadataMembers {
    std::unordered_map<std::string, std::vector<std::string>> byItem;
    std::set<std::string> directories;
};

// Stages items below stagingRoot: Copies makes a copy of each descriptor
// (the re-encryption tool rewrites it), Metadata a copy of each metadata
// item.  Nothing else is staged: tar reads it where it lies in the source,
// each name given to it as it is.
void StageItems(const boost::filesystem::path& sourceRoot, const std::string& stagingRoot, const std::vector<std::string>& items,
                Staged what, MetadataMembers* metadata = nullptr);

// Relative paths of what one backup run stored for each dump of chain (with
// child dumps and metadata directories), in order.  included (when not null)
// receives those of the files that the search for the included dumps of a
// dump keeps: files below a subdirectory that are no archives.  The entries
// found go as their names are taken: a dump's files are held once.
std::vector<std::string> CollectDumpItems(tRepository& repository, const std::string& dir,
                                          const std::string& prefix, const std::list<std::string>& chain,
                                          std::vector<std::string>* included = nullptr);

// Whether every index file (a full local path) is one of items (paths
// relative to sourceRoot) or lies below one: then a new listing of the dump
// would give the same items.  Looks at each item once, whatever the number of
// index files.
bool IndexFilesListed(const std::list<ContentIndexFiles>& indexFiles, const boost::filesystem::path& sourceRoot,
                      const std::vector<std::string>& items);

} // namespace orlax
