/*
 * Checks archive members in order against the paths approved before them, and builds fresh tar
 * headers for an approved one. ApproveMembers hands each member to one MemberJudge, whose Judge
 * reduces the name to a plain path, compares it with kinds, fills an ApprovedMember and records
 * the path. Nested paths and hard links are judged by what came earlier, so a judge serves one
 * archive, from its first member on. A refusal travels back as a non-empty text; an empty one
 * means approval. ApprovedHeaders yields header blocks without the file's data.
 */
#include "repository-transport/archive/approved_members.h"

#include "commons/string_utils.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orlax {

namespace {

std::string refusal(const std::string& name, const std::string& reason)
{
    return "refused archive member '" + ShownMemberName(name) + "': " + reason;
}

// The components of a name without empty and "." ones, joined by '/'.
std::string plainPath(const std::string& name, bool& dotDot)
{
    std::string path;
    dotDot = false;
    for (size_t begin = 0; begin <= name.size();) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(begin, end - begin);
        dotDot = dotDot || part == "..";
        // "./a//b/" becomes "a/b", so different spellings of one path share one key in kinds. A
        // ".." stays in the path and is merely flagged, so the caller must refuse on dotDot.
        if (!part.empty() && part != ".")
            path += (path.empty() ? "" : "/") + part;
        begin = end + 1;
    }
    return path;
}

// Why a name from the archive cannot name a path below the destination.
std::string nameRefusal(const std::string& member, const std::string& name, std::string& path)
{
    if (name.empty())
        return refusal(member, "it has no name");
    if (name[0] == '/')
        return refusal(member, "'" + ShownMemberName(name) + "' is absolute");
    // Names are handed back to tar in names lists and operands.
    if (name[0] == '-')
        return refusal(member, "it begins with '-'");
    bool dotDot = false;
    path = plainPath(name, dotDot);
    if (dotDot)
        return refusal(member, "'" + ShownMemberName(name) + "' has a '..' component");
    return std::string();
}

// Writes length - 1 zero-padded octal digits from right to left, then a NUL: length 8 and mode
// 0644 give "0000644". Higher digits that do not fit are dropped silently, so callers must keep
// the value in range.
void putOctal(char* field, size_t length, uint64_t value)
{
    field[length - 1] = '\0';
    for (size_t i = length - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
}

const size_t kBlock = TAR_BLOCK_SIZE;

// One GNU header block; names longer than their fields are cut, the long
// records in front of it carry them whole.
std::string headerBlock(const std::string& name, const std::string& link, char type, uint64_t size,
                        uint32_t mode, int64_t mtime)
{
    char block[kBlock];
    std::memset(block, 0, sizeof block);
    std::memcpy(block, name.data(), std::min<size_t>(name.size(), 100));
    putOctal(block + 100, 8, mode);
    putOctal(block + 108, 8, 0);
    putOctal(block + 116, 8, 0);
    // The 12-byte field holds 11 octal digits, 33 bits, so 8589934591 is the largest size written
    // this way.
    if (size < (uint64_t(1) << 33)) {
        putOctal(block + 124, 12, size);
    } else {
        // base-256, as GNU tar writes sizes beyond 8 GiB
        block[124] = static_cast<char>(0x80);
        // The size goes big-endian into the 11 bytes behind the marker byte, lowest byte last.
        for (size_t i = 11; i > 0; --i, size >>= 8)
            block[124 + i] = static_cast<char>(size & 0xff);
    }
    // The time has the same 11 digits. A negative one becomes 0, because the unsigned cast would
    // turn it into a huge value with its top digits cut.
    const int64_t maxTime = (int64_t(1) << 33) - 1;
    putOctal(block + 136, 12, static_cast<uint64_t>(std::min(std::max<int64_t>(mtime, 0), maxTime)));
    block[156] = type;
    std::memcpy(block + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(block + 257, "ustar  ", 8);
    // The checksum counts its own field as eight spaces, so this must come after every other field
    // is set and before the sum.
    std::memset(block + 148, ' ', 8);
    uint64_t sum = 0;
    for (unsigned char c : block)
        sum += c;
    // Six digits and a NUL, with a space behind them. The sum of 512 bytes is at most 130560,
    // below the 262144 that six octal digits can reach.
    putOctal(block + 148, 7, sum);
    block[155] = ' ';
    return std::string(block, sizeof block);
}

// A GNU long-name ('L') or long-link ('K') record and its data.
std::string longRecord(char type, const std::string& text)
{
    std::string record = headerBlock("././@LongLink", std::string(), type, text.size() + 1, 0, 0) + text;
    // The size announced above counts one closing NUL, so at least one byte is always added: with
    // 512-byte blocks, a text of 100 bytes gets 412 and one of 512 gets a whole block.
    record.append(kBlock - text.size() % kBlock, '\0');
    return record;
}

} // namespace

std::string ShownMemberName(const std::string& name)
{
    std::string text;
    for (unsigned char c : name) {
        // Doubling the backslash keeps a name that literally contains "\012" distinct from one
        // with an escaped line end.
        if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            static const char kDigits[] = "01234567";
            text += '\\';
            // Three octal digits, highest first: a line end, byte 10, shows as "\012". Bytes from
            // 0x80 up pass unchanged, so UTF-8 names stay readable.
            text += kDigits[(c >> 6) & 7];
            text += kDigits[(c >> 3) & 7];
            text += kDigits[c & 7];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string MemberJudge::Judge(const TarMember& member, ApprovedMember& approved, bool& creates)
{
    creates = false;
    const std::string& name = member.name;
    const bool listing = purpose == Listing;
    if (member.IsSymbolicLink() && !listing)
        return "it holds the symbolic link '" + ShownMemberName(name) + "'";
    // FIFOs and devices: tar frames them alike; every other letter is refused.
    const bool special = member.type == '3' || member.type == '4' || member.type == '6';
    if (!member.IsRegularFile() && !member.IsDirectory() && !member.IsHardLink() && !member.IsSymbolicLink() &&
        !(special && listing))
        return "it holds the special member '" + ShownMemberName(name) + "'";
    if (!member.unsupportedRecord.empty())
        return refusal(name, "its pax record '" + ShownMemberName(member.unsupportedRecord) + "' is not supported");

    std::string path;
    std::string reason = nameRefusal(name, name, path);
    if (!reason.empty())
        return reason;
    // tar takes a file named like a directory for one.
    if (!member.IsDirectory() && name.back() == '/')
        return refusal(name, "it is no directory but its name ends in '/'");
    // Names such as "." or "./" leave no components.
    if (path.empty()) {
        if (member.IsDirectory())
            return std::string(); // the destination itself
        return refusal(name, "it names the destination itself");
    }

    const ApprovedMember::Kind kind = member.IsDirectory()      ? ApprovedMember::Directory
                                      : member.IsHardLink()     ? ApprovedMember::HardLink
                                      : member.IsSymbolicLink() ? ApprovedMember::SymbolicLink
                                      : special                 ? ApprovedMember::Special
                                                                : ApprovedMember::File;
    // Looks up each directory above the member: for "a/b/c" first "a", then "a/b".
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        auto above = kinds.find(path.substr(0, slash));
        if (above != kinds.end() && above->second != ApprovedMember::Directory)
            return refusal(name, "it would be written below the file '" + ShownMemberName(above->first) + "'");
    }
    // A repeated path is accepted if both or neither are directories, so a later file may replace
    // an earlier file or hard link.
    auto same = kinds.find(path);
    if (same != kinds.end() && (same->second == ApprovedMember::Directory) != (kind == ApprovedMember::Directory))
        return refusal(name, "it replaces a member of another kind");

    approved = ApprovedMember();
    approved.kind = kind;
    approved.path = path;
    approved.mode = member.mode & 0777;
    approved.mtime = member.mtime;
    // A hard link keeps size 0, so its header announces no data.
    if (kind == ApprovedMember::File)
        approved.size = member.size;
    if (kind == ApprovedMember::SymbolicLink)
        approved.linkPath = member.linkName;
    if (kind == ApprovedMember::HardLink) {
        std::string target;
        reason = nameRefusal(name, member.linkName, target);
        if (!reason.empty())
            return reason;
        // The target is looked up in its plain form, as kinds stores it. The test against path is
        // needed because an earlier file of the same name would otherwise let a member link to
        // itself.
        auto linked = kinds.find(target);
        if (target == path || linked == kinds.end() ||
            (linked->second != ApprovedMember::File && linked->second != ApprovedMember::HardLink))
            return refusal(name, "its link target '" + ShownMemberName(member.linkName) +
                                     "' is no earlier file of the archive");
        approved.linkPath = target;
    }

    // Directories implied by the path are recorded too, so after "a/b" a file named "a" is
    // refused. This happens after the last check, so a refused member leaves kinds unchanged.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        kinds.emplace(path.substr(0, slash), ApprovedMember::Directory);
    kinds[path] = kind;
    creates = true;
    return std::string();
}

std::vector<ApprovedMember> ApproveMembers(const std::vector<TarMember>& members, std::string& refusal)
{
    MemberJudge judge;
    std::vector<ApprovedMember> approved;
    refusal.clear();
    for (const TarMember& member : members) {
        ApprovedMember one;
        bool creates = false;
        refusal = judge.Judge(member, one, creates);
        // The members approved before the refused one are still returned, so callers must test
        // refusal, not whether the list is empty.
        if (!refusal.empty())
            return approved;
        if (creates)
            approved.push_back(one);
    }
    return approved;
}

std::string ApprovedHeaders(const ApprovedMember& member)
{
    // The added slash counts towards the length: a directory path of 99 bytes reaches 100 and gets
    // a long record.
    const std::string name = member.path + (member.kind == ApprovedMember::Directory ? "/" : "");
    const char type = member.kind == ApprovedMember::Directory ? '5' : member.kind == ApprovedMember::HardLink ? '1' : '0';
    std::string headers;
    if (member.linkPath.size() >= 100)
        headers += longRecord('K', member.linkPath);
    if (name.size() >= 100)
        headers += longRecord('L', name);
    headers += headerBlock(name, member.linkPath, type, member.size, member.mode, member.mtime);
    return headers;
}

} // namespace orlax
