// Fuzz targets for the line parsers: FTP listings, tar listings, index and
// listing lines of the incremental diff, and the configuration file.
#include "tests/fuzz/fuzz_targets.h"
#include "tests/fuzz/fuzz_context.h"

#include "commons/syslib/orx_conf.h"
#include "repository-transport/transport/ftp_connection.h"
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/archive/tar_listing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace xrbfuzz {

namespace {

// Splits without keeping the separators. Empty lines in the middle stay, but a separator at the
// very end adds no empty line: "a\n\nb" gives "a", "" and "b", "a\n" gives just "a", and an empty
// text gives nothing.
std::vector<std::string> splitLines(const std::string& text, char separator = '\n')
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const std::string::size_type end = text.find(separator, start);
        if (end == std::string::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The unsigned parameter matters: bytes from 0x80 up, as in UTF-8 names, would be negative in a
// signed char and count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

} // namespace

// ---- FTP listing ------------------------------------------------------------

// The first byte picks where the answer is cut into chunks, as the network
// may cut it; the entries must not depend on the cuts, and no entry may name
// something that leaves the listed directory.
void FtpListLines(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    // From 1 to 17, so a chunk is never empty and the loop below moves forward.
    const unsigned cut = data[0] % 17 + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<orlax::FtpFileInfo> whole;
    std::vector<orlax::FtpFileInfo> pieces;
    bool wholeFailed = false, piecesFailed = false;
    try {
        orlax::tFtpConnection::ParseListChunk(text, whole);
        orlax::tFtpConnection::FinishListing(whole);
    } catch (const std::exception&) {
        wholeFailed = true;
    }
    try {
        // The chunk length changes on the way, so that cuts fall at varied places in a line. A
        // first byte of 5 gives cut 6 and chunks of 6, 12, 18, then 18 % 17 + 6 = 7 bytes.
        for (size_t at = 0, step = cut; at < text.size(); at += step, step = step % 17 + cut)
            orlax::tFtpConnection::ParseListChunk(text.substr(at, step), pieces);
        orlax::tFtpConnection::FinishListing(pieces);
    } catch (const std::exception&) {
        piecesFailed = true;
    }
    // Refusing the listing is allowed, but the cuts must not decide it. After a refusal the two
    // vectors may be half filled, so they are not compared.
    FUZZ_CHECK(wholeFailed == piecesFailed);
    if (wholeFailed)
        return;
    // Must come before the loop, which uses the same index for both vectors.
    FUZZ_CHECK(whole.size() == pieces.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const orlax::FtpFileInfo& entry = whole[i];
        FUZZ_CHECK(entry.name == pieces[i].name && entry.size == pieces[i].size && entry.isDir == pieces[i].isDir);
        FUZZ_CHECK(!entry.name.empty() && entry.name != "." && entry.name != "..");
        FUZZ_CHECK(entry.size >= 0);
        for (unsigned char c : entry.name)
            FUZZ_CHECK(c != '/' && c != '\\' && !isControl(c));
    }
    // The single-line parsers on their own.
    for (const std::string& line : splitLines(text)) {
        orlax::FtpFileInfo entry;
        try {
            if (orlax::tFtpConnection::ParseUnixListLine(line, entry))
                FUZZ_CHECK(entry.size >= 0);
            if (orlax::tFtpConnection::ParseWindowsListLine(line, entry))
                FUZZ_CHECK(entry.size >= 0);
        } catch (const std::exception&) {
        }
    }
}

std::vector<std::string> FtpListLinesSeeds()
{
    // The first byte is a literal of its own because a hex escape takes in every hex digit after
    // it: \x05 directly before "drwx" would read as \x05d. The last seed tries names that must not
    // come through, then a size too large for 64 bits on a line without a line end.
    return {
        std::string("\x05") + "drwxr-xr-x   2 user group     4096 Jan 12 10:30 clients\r\n"
                              "-rw-r--r--   1 user group 12345678 Dec  1  2023 c1_1201011230.tar\r\n"
                              "-rw-r--r--+  1 0 0 0 Feb 29 2024 with blanks  in name\r\n",
        std::string("\x03") + "01-12-24  10:30AM       <DIR>          clients\r\n"
                              "01-12-24  10:31AM            1,234,567 c1_info_1201011230.xml\r\n"
                              "01-12-24  10:31AM                      no size\r\n",
        std::string("\x01") + "drwxr-xr-x 1 u g 0 Jan 1 00:00 .\n-rw-r--r-- 1 u g 1 Jan 1 00:00 ..\n"
                              "-rw-r--r-- 1 u g 1 Jan 1 00:00 a/b\n-rw-r--r-- 1 u g 1 Jan 1 00:00 a\\b\n"
                              "-rw-r--r-- 1 u g 99999999999999999999 Jan 1 00:00 huge",
    };
}

std::vector<std::string> FtpListLinesTokens()
{
    return {"\r\n", "\n", "\r", " ", "   ", "drwxr-xr-x", "-rw-r--r--", "Jan", "dec", " 12 ", "10:30", "2024",
            "<DIR>", "1,234", "..", "/", "\\", "\x1b", "\t", "99999999999999999999", "AM", "PM"};
}

// ---- Tar listing ------------------------------------------------------------

void TarListing(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = splitLines(text);
    for (const std::string& line : lines) {
        // Decoding escapes never makes a text longer.
        FUZZ_CHECK(orlax::DecodeTarEscapes(line).size() <= line.size());
        // The nine permission characters follow the type character, so a line needs ten. Just
        // ArchiveMetaException counts as a refusal here; another type of exception would leave the
        // target.
        if (line.size() >= 10) {
            try {
                orlax::ParsePermissionSymbols(line.substr(1, 9));
            } catch (const orlax::ArchiveMetaException&) {
            }
        }
    }
    std::unique_ptr<orlax::TarArchiveMeta> meta;
    try {
        meta.reset(new orlax::TarArchiveMeta(lines));
    } catch (const std::exception&) {
        return;
    }
    const std::vector<orlax::ArcEntryPtr>& entries = meta->GetEntries();
    // Names may repeat in a listing; the set only answers whether a name was listed at all.
    std::set<std::string> names;
    for (const orlax::ArcEntryPtr& entry : entries) {
        FUZZ_CHECK(entry);
        FUZZ_CHECK(entry->size >= 0);
        // A range test, which relies on File being the first and HardLink the last of the kinds.
        FUZZ_CHECK(entry->kind >= orlax::ArcEntry::File && entry->kind <= orlax::ArcEntry::HardLink);
        names.insert(entry->name);
    }
    // Every entry sits in the tree exactly once, and each subtree's extent
    // stays inside the walk.
    const std::vector<orlax::enode_tree::Visit> walk = meta->GetTree().preorder();
    FUZZ_CHECK(walk.size() == entries.size());
    // An entry with nothing below it may have itself as last, hence >= and not >.
    for (size_t i = 0; i < walk.size(); ++i)
        FUZZ_CHECK(walk[i].last >= i && walk[i].last < walk.size());

    // A selection of listed names (and of one that is not) names only members.
    std::vector<std::string> wanted;
    // Spreads up to four picks over the listing: ten entries give a stride of 3 and the picks 0,
    // 3, 6 and 9, while three entries give a stride of 1 and all three.
    for (size_t i = 0; i < entries.size() && wanted.size() < 4; i += 1 + entries.size() / 4)
        wanted.push_back(entries[i]->name);
    // A raw listing line stands in for the unlisted name; an empty listing gives the empty name.
    wanted.push_back(lines.empty() ? std::string() : lines.back());
    std::vector<std::string> selected, excluded;
    meta->ExpandSelection(wanted, selected, excluded);
    for (const std::string& name : excluded)
        FUZZ_CHECK(names.count(name));
}

std::vector<std::string> TarListingSeeds()
{
    // Backslashes are doubled so that the text holds tar's own escapes, such as \303\251 for the
    // two UTF-8 bytes of one letter. The second seed has device numbers in place of a size, a size
    // beyond 64 bits and a wrong permission letter.
    return {
        "drwxr-xr-x root/root         0 2024-01-12 10:30 clients/\n"
        "-rw-r--r-- root/root      1234 2024-01-12 10:30 clients/c1/file name\n"
        "lrwxrwxrwx root/root         0 2024-01-12 10:30 clients/link -> ../../etc/passwd\n"
        "hrw-r--r-- root/root         0 2024-01-12 10:30 clients/hard link to clients/c1/file name\n"
        "-rwsr-sr-t user/group 99 2024-01-12 10:30 a\\\\b\\n\\t\\303\\251\n",
        "crw-rw-rw- root/root 1,3 2024-01-12 10:30 dev/null\n"
        "brw-rw---- root/disk 8,0 2024-01-12 10:30 dev/sda\n"
        "-rw-r--r-- root/root 99999999999999999999999 2024-01-12 10:30 huge\n"
        "-rwxq-x--- root/root 1 2024-01-12 10:30 bad mode\n",
    };
}

std::vector<std::string> TarListingTokens()
{
    return {"\n", " ", "/", "../", " -> ", " link to ", "\\", "\\n", "\\303", "\\1", "drwxr-xr-x", "-rw-r--r--",
            "lrwxrwxrwx", "hrw-r--r--", "rws", "--T", "root/root", " 0 ", "2024-01-12 10:30"};
}

// ---- Index and listing lines of the diff ------------------------------------

namespace {

// A size read from a negative number is written as the unsigned number it
// became, which reads back as no number (0): only sizes that fit a signed
// number are kept through a write and a read.
bool sameEntry(const orlax::IndexEntry& a, const orlax::IndexEntry& b)
{
    // Only the first argument's size is tested, so it must be the entry as first read and b the
    // one read back. 9223372036854775807 still has to match; one more is exempt.
    const bool sizeKept = a.size > uint64_t(INT64_MAX) || a.size == b.size;
    return a.type == b.type && a.mtime == b.mtime && sizeKept && a.path == b.path &&
           a.archive == b.archive && a.owner == b.owner && a.group == b.group && a.mode == b.mode;
}

} // namespace

// Input: a listing, a form feed, a previous index.  Each line is parsed on
// its own (an index entry written back reads the same), then the two are
// merged.
void IndexLines(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first form feed splits; later ones stay in the index text. Without one, the whole input
    // is the listing and the previous index is empty.
    const std::string::size_type split = text.find('\f');
    const std::string listingText = text.substr(0, split);
    const std::string indexText = split == std::string::npos ? std::string() : text.substr(split + 1);

    // Takes lines from both halves, so each parser also meets lines meant for the other. Nothing
    // here catches an exception: both must cope with any line.
    for (const std::string& line : splitLines(text)) {
        const orlax::IndexEntry entry = orlax::IncrementalDiff::ParseIndexLine(line);
        if (!entry.IsEmpty()) {
            std::ostringstream written;
            FUZZ_CHECK(orlax::IncrementalDiff::WriteIndexLine(written, entry));
            std::string back = written.str();
            FUZZ_CHECK(!back.empty() && back.back() == '\n');
            back.pop_back();
            // A line end left inside would make one entry read back as two.
            FUZZ_CHECK(back.find('\n') == std::string::npos);
            FUZZ_CHECK(sameEntry(entry, orlax::IncrementalDiff::ParseIndexLine(back)));
        }
        orlax::IncrementalDiff::ParseListingLine(line);
    }

    std::istringstream listing(listingText), lastIndex(indexText);
    std::ostringstream newIndex, changes;
    std::set<std::string> dependencies;
    try {
        // The listing and the previous index go in, the new index, the changes and the
        // dependencies come out. The stamp is fixed, so that the last check can look for it.
        orlax::IncrementalDiff::CalculateDiff("1201021230", listing, lastIndex, newIndex, changes, dependencies);
    } catch (const std::exception&) {
        return;
    }
    // Every line of the new index reads back as an entry.
    const std::vector<std::string> written = splitLines(newIndex.str());
    for (const std::string& line : written)
        FUZZ_CHECK(!orlax::IncrementalDiff::ParseIndexLine(line).IsEmpty());
    // An entry found only in the previous index, like a/old in the seeds, must not add a line to
    // the new one.
    FUZZ_CHECK(written.size() <= splitLines(listingText).size());
    FUZZ_CHECK(dependencies.count("1201021230") == 0);
}

std::vector<std::string> IndexLinesSeeds()
{
    // In the first seed a/b is the same in both halves, a/c is only in the listing and a/old only
    // in the index. The tab inside a/c is written as \011, since a bare tab separates fields. The
    // second seed has letters where numbers belong.
    return {
        "a/b\tf\t10\t1700000000\troot\troot\t0644\n"
        "a/c\\011tab\tf\t0\t1700000000\tu\tg\t0600\n"
        "z\td\t4096\t1700000001\tu\tg\t0755\textra\n"
        "\f"
        "1201011230\ta/b\tf\t10\t1700000000\troot\troot\t0644\n"
        "1201011230\ta/old\tf\t5\t1600000000\troot\troot\t0644\n",
        "b\tf\tx\ty\to\tg\tm\n\f1201011230\tb\tff\t1\t1\to\tg\tm\n\n\\134\\000\\177\n",
    };
}

std::vector<std::string> IndexLinesTokens()
{
    // The two large numbers are the highest unsigned 64-bit value and the first one past the
    // signed range, both exempt in sameEntry.
    return {"\t", "\n", "\f", "\\", "\\000", "\\134", "\\177", "\\011", "\\1", "f", "d", "18446744073709551615",
            "-1", "9223372036854775808", "1201011230", "a/"};
}

// ---- Configuration file -----------------------------------------------------

// The bytes as the configuration file: parsed into a table directly, then
// read through the process-wide lookups.
void ConfigFile(const uint8_t* data, size_t size)
{
    Context& context = Context::get();
    const std::string path = context.sandbox().confPath();
    {
        ::unlink(path.c_str()); // a new file: rewriting one in place may wait for the disk
        // The enclosing block closes the stream, so the bytes are in the file before it is parsed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    orx_conf_table table;
    // Starts with no entries and null pointers, so the free below has a defined table even if the
    // parse stops early.
    std::memset(&table, 0, sizeof table);
    table.sorted = 1;
    if (orxConfParseFile(path.c_str(), &table) == 0) {
        FUZZ_CHECK(table.count <= table.capacity);
        for (unsigned long i = 0; i < table.count; ++i) {
            const orx_conf_entry& entry = table.entries[i];
            // The pointers are tested first, since the rest of the condition reads through them.
            FUZZ_CHECK(entry.name && entry.value && entry.name[0] != '\0' && entry.value[0] != '\0');
            // A comment must be cut from the value, even without a blank before it, as in the seed
            // line "DUMP_D x#y".
            FUZZ_CHECK(std::strchr(entry.value, '#') == nullptr);
            FUZZ_CHECK(std::strchr(entry.value, '\n') == nullptr);
            // Equal neighbours pass, so a repeated name, like A in the second seed, is no failure.
            if (i > 0)
                FUZZ_CHECK(std::strcmp(table.entries[i - 1].name, entry.name) <= 0);
        }
    }
    // Runs after a failed parse too, outside the success branch.
    orxConfFreeTable(&table);

    orxConfReset();
    // Both bounds are valid indexes. The values are ignored; the lookups only have to return.
    for (int index = ORX_CONF_MIN_POSSIBLE; index <= ORX_CONF_MAX_POSSIBLE; ++index)
        orxConfGetByIndex(index);
    orxConfReset();
    // The sandbox is shared by the whole process, so the next input must not find this one's bytes
    // as its configuration.
    context.restoreConfig();
}

std::vector<std::string> ConfigFileSeeds()
{
    // Covers names without a value, a value that is only a comment, a name with a hyphen, blank
    // lines and a repeated name.
    return {
        "# panel configuration\nPRODUCT_ROOT_D /usr/local/orx\nDUMP_D\t/var/lib/orx/dumps  # comment\n"
        "DUMP_TMP_D /tmp\n\n   \nNO_VALUE\nNO_VALUE2   # only a comment\nbad-name value\n",
        "A b\nA c\nZ z\n_ _\nDUMP_D x#y\n",
    };
}

std::vector<std::string> ConfigFileTokens()
{
    return {" ", "\t", "\n", "#", "DUMP_D", "PRODUCT_ROOT_D", "DUMP_TMP_D", "\r", "\v", "\f", "_", "=", "\\"};
}

} // namespace xrbfuzz
