/*
 * Turns the lines of a tar listing, or entries read otherwise, into a list of entries and a tree
 * nested by name prefixes, and resolves selections on that tree. A line passes one regular
 * expression, then its names are unescaped and its permission symbols become mode bits. Hard links
 * are paired with the members they name before the tree is built, because list and tree share the
 * same entry objects. The tree finds a node's place by hash lookups on numbered names, and
 * selection relies on a preorder numbering in which a subtree is one contiguous range.
 */
#include "repository-transport/archive/tar_listing.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace orlax {

namespace {

// The reference stays valid after the local pointer is gone because the node still holds the
// entry, so callers must not keep it past the node's life. A node without an entry counts as
// having an empty name.
const std::string& entryName(const enode_base& node)
{
    static const std::string none;
    ArcEntryPtr entry = node.entry();
    return entry ? entry->name : none;
}

bool isPrefixOf(const std::string& prefix, const std::string& text)
{
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The pieces of text between the matches of separator; always one more
// piece than there are matches.
std::vector<std::string> splitAt(const std::string& text, const boost::regex& separator)
{
    std::vector<std::string> pieces;
    std::string::const_iterator start = text.begin();
    boost::smatch match;
    // The separator must match at least one character, or start would not move and the loop would
    // not end. A separator at either end of the text yields an empty piece there.
    while (boost::regex_search(start, text.end(), match, separator)) {
        pieces.emplace_back(start, match[0].first);
        start = match[0].second;
    }
    pieces.emplace_back(start, text.end());
    return pieces;
}

} // namespace

// ---- Nodes --------------------------------------------------------------------

enode_base::~enode_base()
{
    // Iterative, so that a degenerate listing (one name repeated, each copy
    // the child of the one before) cannot exhaust the stack.
    std::vector<enode_base*> pending;
    pending.swap(children);
    while (!pending.empty()) {
        enode_base* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->children.begin(), node->children.end());
        // The children are already queued, so the list is emptied before the delete; otherwise the
        // node's own destructor would delete them a second time.
        node->children.clear();
        delete node;
    }
}

bool ArcEntryChildDetector::operator()(const enode_base& parent, const enode_base& node) const
{
    return isPrefixOf(entryName(parent), entryName(node));
}

bool ArcEntryNodeLinker::operator()(const enode_base& node, const std::string& name) const
{
    return entryName(node) == name;
}

// Numbers the names, chains each to its prefixes, then places the entries one by one through an
// index. The entries must be non-null and the tree still without children, since nodes already
// present would not be in the index.
void enode_tree::build(const std::vector<ArcEntryPtr>& entries)
{
    const size_t count = entries.size();

    // Distinct names get ids in byte order.
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&entries](uint32_t a, uint32_t b) { return entries[a]->name < entries[b]->name; });
    std::vector<uint32_t> idOf(count);
    std::vector<const std::string*> names;
    for (uint32_t index : order) {
        const std::string& name = entries[index]->name;
        if (names.empty() || *names.back() != name)
            names.push_back(&name);
        idOf[index] = static_cast<uint32_t>(names.size() - 1);
    }

    // The longest other name that is a prefix of each name.  In byte order
    // every name between a prefix and a longer name begins with the prefix,
    // so a stack of nested prefixes finds it.
    std::vector<int64_t> longestPrefix(names.size(), -1);
    std::vector<uint32_t> nested;
    // For a/, a/b/, a/b/c and ab the ids are 0 to 3 and the prefixes found are none, 0, 1 and
    // none: ab empties the stack, because nothing on it begins that name.
    for (uint32_t id = 0; id < names.size(); ++id) {
        while (!nested.empty() && !isPrefixOf(*names[nested.back()], *names[id]))
            nested.pop_back();
        if (!nested.empty())
            longestPrefix[id] = nested.back();
        nested.push_back(id);
    }

    // Node serials: 0 is this tree, then the nodes in insertion order, so a
    // smaller serial is an earlier child.  firstChild maps (parent, name) to
    // the first child of that name; the first accepting child of a parent is
    // the earliest among its children named like a prefix of the new name.
    std::vector<enode_base*> nodes{this};
    std::vector<size_t> nameLength{0};
    nodes.reserve(count + 1);
    nameLength.reserve(count + 1);
    std::unordered_map<uint64_t, uint32_t> firstChild;
    firstChild.reserve(count);
    auto key = [](uint32_t parent, uint32_t name) { return (static_cast<uint64_t>(parent) << 32) | name; };

    // Where the last descent for a name ended.  Nodes are only ever appended
    // as last children, so the path of first accepting children from the
    // roots to that node stays as it was; the next descent for the name
    // resumes there.
    std::vector<uint32_t> lastParent(names.size(), 0);
    std::vector<uint32_t> prefixes;

    for (size_t index = 0; index < count; ++index) {
        const uint32_t id = idOf[index];
        prefixes.clear();
        for (int64_t p = id; p >= 0; p = longestPrefix[p])
            prefixes.push_back(static_cast<uint32_t>(p)); // longest first

        uint32_t current = lastParent[id];
        for (;;) {
            // Serial 0 is the tree itself and never a child, so it can stand for no match.
            uint32_t best = 0;
            for (uint32_t p : prefixes) {
                // A child's name is at least as long as its parent's, and the prefixes only get
                // shorter from here. Equal length must still be looked up, since a repeated name
                // sits below its earlier copy.
                if (names[p]->size() < nameLength[current])
                    break;
                auto found = firstChild.find(key(current, p));
                if (found != firstChild.end() && (best == 0 || found->second < best))
                    best = found->second;
            }
            if (best == 0)
                break;
            current = best;
        }

        // Until the parent's list has taken the node, the unique_ptr frees it if something throws.
        // The later push into nodes cannot fail, because its space was reserved above.
        std::unique_ptr<enode> node(new enode(entries[index]));
        nodes[current]->children.push_back(node.get());
        const uint32_t serial = static_cast<uint32_t>(nodes.size());
        nodes.push_back(node.release());
        nameLength.push_back(names[id]->size());
        firstChild.emplace(key(current, id), serial);
        // The next entry of this name starts its descent here, so three entries named x in a row
        // form a chain of parent, child and grandchild.
        lastParent[id] = serial;
    }
}

// Uses an explicit stack, so deep nesting does not use up the call stack. A node gets its index on
// entry and its last once its children are used up: a root with two leaves yields last values 2, 1
// and 2.
std::vector<enode_tree::Visit> enode_tree::preorder() const
{
    struct Frame {
        enode_base* node;
        size_t next;
        size_t visit;
    };
    std::vector<Visit> visits;
    std::vector<Frame> stack;
    for (enode_base* root : children) {
        stack.push_back({root, 0, visits.size()});
        visits.push_back({root, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.node->children.size()) {
                enode_base* child = top.node->children[top.next++];
                stack.push_back({child, 0, visits.size()});
                visits.push_back({child, 0});
            } else {
                visits[top.visit].last = visits.size() - 1;
                stack.pop_back();
            }
        }
    }
    return visits;
}

// ---- Listing lines --------------------------------------------------------------

std::string DecodeTarEscapes(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            result += c;
            continue;
        }
        char next = text[i + 1];
        switch (next) {
        case '\\': result += '\\'; break;
        case 'a': result += '\a'; break;
        case 'b': result += '\b'; break;
        case 'f': result += '\f'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'v': result += '\v'; break;
        default:
            if (next >= '0' && next <= '7') {
                int value = 0;
                size_t digits = 0;
                // An escape takes at most three digits: \1012 gives A2, since octal 101 is 65 and
                // the fourth digit is ordinary text.
                while (digits < 3 && i + 1 + digits < text.size() && text[i + 1 + digits] >= '0' &&
                       text[i + 1 + digits] <= '7') {
                    value = value * 8 + (text[i + 1 + digits] - '0');
                    ++digits;
                }
                result += static_cast<char>(value & 0xff);
                // Leaves i on the last digit; continue then skips the extra increment below, which
                // is meant for escapes of a single character.
                i += digits;
                continue;
            }
            result += c;
            result += next;
        }
        ++i;
    }
    return result;
}

// Adds up the bits of three triplets, owner first. For rwsr-x--T, rws gives 0700 and 04000, r-x
// gives 050, and T gives 01000 without an execute bit, which makes 05750.
int ParsePermissionSymbols(const std::string& symbols)
{
    if (symbols.size() != 9)
        throw ArchiveMetaException("unable to parse permission symbols: length of permissions string is invalid");
    static const int kSpecial[3] = {04000, 02000, 01000};
    int mode = 0;
    for (size_t position = 0; position < 9; ++position) {
        const size_t triplet = position / 3;
        const size_t place = position % 3;
        const int shift = static_cast<int>(6 - 3 * triplet);
        const char c = symbols[position];
        bool valid = true;
        if (c == '-') {
        } else if ((c == 'r' && place == 0) || (c == 'w' && place == 1) || (c == 'x' && place == 2)) {
            mode |= (4 >> place) << shift;
        } else if ((c == 's' || c == 't') && place == 2) {
            // Lower case means the special bit together with execute, upper case the special bit
            // alone. The triplet, not the letter, decides which special bit is set.
            mode |= (1 << shift) | kSpecial[triplet];
        } else if ((c == 'S' || c == 'T') && place == 2) {
            mode |= kSpecial[triplet];
        } else {
            valid = false;
        }
        if (!valid)
            throw ArchiveMetaException(
                (boost::format("Invalid permission symbol '%1%' at %2% position.") % c % position).str());
    }
    return mode;
}

std::string FormatPermissionOctal(int mode)
{
    std::string text = "0";
    text += static_cast<char>('0' + ((mode >> 6) & 7));
    text += static_cast<char>('0' + ((mode >> 3) & 7));
    text += static_cast<char>('0' + (mode & 7));
    return text;
}

ArcEntryPtr ParseListingLine(const std::string& line)
{
    // Group 5 is the size, 6 the date in either form, and 11 the rest of the line with name and
    // link target together. The owner pattern is greedy, so with several slashes the last one
    // separates owner from group.
    static const boost::regex kLine(
        "(l|d|h|-)([rwxsStT-]{9})\\s+(\\S+)\\/(\\S+)\\s+(\\d+)\\s+"
        "((\\d{4}-\\d{2}-\\d{2}\\s\\d{2}:\\d{2}(?::\\d{2})?)|"
        "((jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+\\d+\\s+(\\d+:\\d+|\\d{4})))\\s+(.*)",
        boost::regex::perl | boost::regex::icase);
    static const boost::regex kSymlinkArrow("\\s+-?->\\s+");
    static const boost::regex kHardLinkTo("\\s+link to\\s+");

    boost::smatch match;
    if (!boost::regex_match(line, match, kLine))
        return ArcEntryPtr();

    ArcEntryPtr entry = boost::make_shared<ArcEntry>();
    const char type = *match[1].first;
    const std::string rest(match[11].first, match[11].second);
    std::vector<std::string> parts;
    if (type == 'd') {
        entry->kind = ArcEntry::Directory;
    } else if (type == 'l') {
        entry->kind = ArcEntry::SymbolicLink;
        parts = splitAt(rest, kSymlinkArrow);
    } else if (type == 'h') {
        entry->kind = ArcEntry::HardLink;
        parts = splitAt(rest, kHardLinkTo);
    }
    // Links are split before decoding, so whitespace that was escaped in a name cannot act as part
    // of a separator. Without exactly two pieces, as for files and directories, the whole rest is
    // the name and linkTarget stays empty.
    if (parts.size() == 2) {
        entry->name = DecodeTarEscapes(parts[0]);
        entry->linkTarget = DecodeTarEscapes(parts[1]);
    } else {
        entry->name = DecodeTarEscapes(rest);
    }
    entry->size = boost::lexical_cast<int64_t>(&*match[5].first, match[5].length());
    entry->date.assign(match[6].first, match[6].second);
    entry->owner.assign(match[3].first, match[3].second);
    entry->group.assign(match[4].first, match[4].second);
    entry->mode = ParsePermissionSymbols(std::string(match[2].first, match[2].second));
    return entry;
}

// ---- The listing --------------------------------------------------------------------

TarArchiveMeta::TarArchiveMeta(const std::vector<std::string>& lines)
{
    std::vector<ArcEntryPtr> parsed;
    parsed.reserve(lines.size());
    for (const std::string& line : lines)
        if (ArcEntryPtr entry = ParseListingLine(line))
            parsed.push_back(entry);
    Assemble(parsed);
}

TarArchiveMeta::TarArchiveMeta(const std::vector<ArcEntryPtr>& entries)
{
    Assemble(entries);
}

void TarArchiveMeta::Assemble(const std::vector<ArcEntryPtr>& parsed)
{
    // Keys point into the names of the entries as given, which stay alive
    // here even when a hard link replaces an entry of the list.
    entries_.reserve(parsed.size());
    std::unordered_map<std::string_view, size_t> positionOf;
    positionOf.reserve(parsed.size());
    for (const ArcEntryPtr& entry : parsed) {
        entries_.push_back(entry);
        // A repeated name moves on to its latest entry, so a hard link pairs with the last one
        // listed so far. A link listed before its target finds nothing and stays as it is.
        positionOf[std::string_view(entry->name)] = entries_.size() - 1;

        if (entry->kind == ArcEntry::HardLink) {
            auto target = positionOf.find(std::string_view(entry->linkTarget));
            if (target != positionOf.end()) {
                // The member is copied, not changed in place, because the caller shares the
                // original. With file a and hard link b to a, the slot of a gets a HardLink copy
                // whose target is b; a further link c to a makes that target c.
                const ArcEntry& named = *entries_[target->second];
                ArcEntryPtr replaced(new ArcEntry(named));
                replaced->kind = ArcEntry::HardLink;
                replaced->linkTarget = entry->name;
                entries_[target->second] = replaced;
            }
        }
    }
    // Has to come last: the nodes must hold the replaced entries, not the originals.
    tree_.build(entries_);
}

// Takes names to preorder positions, drops those inside another chosen subtree and lists what the
// rest brings along. With d/, d/a and d/b at positions 0 to 2, asking for d/ and d/a appends d/ to
// selected and d/b to excluded; d/a is neither, being covered by d/ and asked for.
void TarArchiveMeta::ExpandSelection(const std::vector<std::string>& names, std::vector<std::string>& selected,
                                     std::vector<std::string>& excluded) const
{
    std::vector<std::string> candidates = selected;
    candidates.insert(candidates.end(), names.begin(), names.end());
    for (const std::string& name : excluded) {
        auto found = std::find(candidates.begin(), candidates.end(), name);
        if (found != candidates.end())
            candidates.erase(found);
    }

    const std::vector<enode_tree::Visit> visits = tree_.preorder();
    std::unordered_map<std::string, size_t> firstVisit;
    // emplace keeps the position already stored, so a repeated name resolves to its first node in
    // tree order.
    for (size_t i = 0; i < visits.size(); ++i)
        firstVisit.emplace(entryName(*visits[i].node), i);

    std::vector<size_t> resolved;
    for (const std::string& candidate : candidates) {
        auto found = firstVisit.find(candidate);
        if (found != firstVisit.end())
            resolved.push_back(found->second);
    }

    // A node below another resolved node goes: subtrees are nested or apart,
    // so in visit order a node is below an earlier one exactly when it lies
    // within the furthest subtree end seen so far.
    std::vector<size_t> distinct = resolved;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::unordered_set<size_t> below;
    // Without seen, position 0 would count as lying within the initial reach of 0 and be dropped.
    bool seen = false;
    size_t reach = 0;
    for (size_t visit : distinct) {
        if (seen && visit <= reach)
            below.insert(visit);
        else
            reach = visits[visit].last;
        seen = true;
    }

    std::vector<size_t> kept;
    // Walks resolved instead of distinct, so the result keeps the order of the request, repeats
    // included.
    for (size_t visit : resolved)
        if (!below.count(visit))
            kept.push_back(visit);

    for (size_t visit : kept)
        selected.push_back(entryName(*visits[visit].node));

    // Includes the dropped descendants: they were asked for, so they must not end up in excluded.
    const std::unordered_set<size_t> asked(resolved.begin(), resolved.end());
    std::vector<std::string> unasked;
    for (size_t visit : kept)
        for (size_t i = visit + 1; i <= visits[visit].last; ++i)
            if (!asked.count(i))
                unasked.push_back(entryName(*visits[i].node));
    excluded.insert(excluded.end(), unasked.begin(), unasked.end());
}

} // namespace orlax
