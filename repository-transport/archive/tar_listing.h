// The listing of an archive as GNU tar prints it with "-tv": one entry per
// member line, and a tree of the entries by name.
//
// A node goes under the first root whose entry name is a prefix of its own
// name (a plain text prefix, no separator needed), then into the first child
// of that node which is such a prefix, and so on; tar lists a directory
// before its contents, so members end up under their directories.  Entries
// are shared between the entry list and the tree.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace orlax {

// One listed member.
struct ArcEntry {
    enum Kind { File = 0, Directory = 1, SymbolicLink = 2, HardLink = 3 };

    std::string name;       // as listed, tar's escapes decoded; directories keep their '/'
    std::string linkTarget; // of a symbolic or hard link, else empty
    std::string date;       // exactly as listed
    int64_t size = 0;
    int kind = File;
    std::string owner;
    std::string group;
    int mode = 0;           // permission bits with the set-id and sticky bits
};

typedef boost::shared_ptr<ArcEntry> ArcEntryPtr;

class ArchiveMetaException : public std::exception {
public:
    explicit ArchiveMetaException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A tree node without an entry; owns its children (insertion order) and
// deletes the whole subtree with itself.
class enode_base {
public:
    enode_base() = default;
    enode_base(const enode_base&) = delete;
    enode_base& operator=(const enode_base&) = delete;
    virtual ~enode_base();

    // The node's entry; empty for a node without one.
    virtual ArcEntryPtr entry() const { return ArcEntryPtr(); }

    std::vector<enode_base*> children;
};

// A node holding one entry.
class enode : public enode_base {
public:
    explicit enode(const ArcEntryPtr& entry) : entry_(entry) {}
    ArcEntryPtr entry() const override { return entry_; }

private:
    ArcEntryPtr entry_;
};

// True when node's entry name begins with parent's whole entry name.
struct ArcEntryChildDetector {
    bool operator()(const enode_base& parent, const enode_base& node) const;
};

// True when node's entry name is exactly name.
struct ArcEntryNodeLinker {
    bool operator()(const enode_base& node, const std::string& name) const;
};

// The tree: its children are the roots.
class enode_tree : public enode_base {
public:
    typedef ArcEntryChildDetector child_detector;
    typedef ArcEntryNodeLinker node_linker;

    // Places the entries by the rule at the top of this file, in order.  The
    // result is the one of descending node by node with child_detector; an
    // index of names keeps it near-linear for large listings.
    void build(const std::vector<ArcEntryPtr>& entries);

    // Every node with its subtree's extent, depth-first, a node before its
    // children, root by root.
    struct Visit {
        enode_base* node;
        size_t last; // index in the same vector of the subtree's last node
    };
    std::vector<Visit> preorder() const;
};

// The listing of one archive: its entries in listing order and their tree.
class ArchiveMeta {
public:
    virtual ~ArchiveMeta() = default;

    // Selection over the tree: see TarArchiveMeta::ExpandSelection.
    virtual void ExpandSelection(const std::vector<std::string>& names, std::vector<std::string>& selected,
                                 std::vector<std::string>& excluded) const = 0;

    const std::vector<ArcEntryPtr>& GetEntries() const { return entries_; }
    const enode_tree& GetTree() const { return tree_; }

protected:
    std::vector<ArcEntryPtr> entries_;
    enode_tree tree_; // destroyed before the entries
};

class TarArchiveMeta : public ArchiveMeta {
public:
    // Lines that are not member lines are skipped.  Raises ArchiveMetaException
    // for bad permission symbols and the number conversion's error for a size
    // beyond 64 bits.  A hard link and the member it names both become kind 3
    // and name each other as link target.
    explicit TarArchiveMeta(const std::vector<std::string>& lines);
    // The same from entries read otherwise (from the archive's headers),
    // in archive order.
    explicit TarArchiveMeta(const std::vector<ArcEntryPtr>& entries);

    // Resolves selected + names (less one occurrence of each excluded name)
    // to the first node of that name; of those, the ones that are not below
    // another are appended to selected, and their descendants that were not
    // asked for to excluded.
    void ExpandSelection(const std::vector<std::string>& names, std::vector<std::string>& selected,
                         std::vector<std::string>& excluded) const override;

private:
    // Takes the entries in order, pairs hard links, builds the tree.
    void Assemble(const std::vector<ArcEntryPtr>& entries);
};

// The entry of one "-tv" line, or null for a line of another form.  Names and
// link targets come back with tar's escapes ("\\", "\n", "\t", "\ooo", ...)
// decoded.  Raises like TarArchiveMeta's constructor.
ArcEntryPtr ParseListingLine(const std::string& line);

// Mode bits of nine permission symbols ("rwsr-x--T"); ArchiveMetaException
// for a wrong length or a symbol out of place.
int ParsePermissionSymbols(const std::string& symbols);

// "0" and the owner's, group's and others' permission digits ("0755").
std::string FormatPermissionOctal(int mode);

// A name as tar's default ("escape") quoting prints it, decoded.  An unknown
// escape is kept as written.
std::string DecodeTarEscapes(const std::string& text);

} // namespace orlax
