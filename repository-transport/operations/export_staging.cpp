#include "repository-transport/operations/export_staging.h"

#include "commons/exceptions.h"
#include "commons/fs_utils.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/transport/path_component.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

// The kind of a directory entry without following a link: what the
// directory read says, or where it does not, what a status call says
// (DT_LNK, DT_DIR or DT_REG for anything else); DT_UNKNOWN when that fails.
unsigned char KindWithoutFollowing(DIR* dir, const struct dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

[[noreturn]] void RefuseLink(const fs::path& link)
{
    throw RepositoryException(0, XRB_WHERE) % ("The dump holds a symbolic link, which is not exported: " + link.string());
}

// Copies metadata items from the source into the staging tree, each file
// and directory with the mode, owner and modification time tar archives, so
// that the archive holds the same bytes as with the source read in place.
// The commands that write metadata write a whole new file under a
// temporary name and rename it into place: the copy reads the file it
// opened, whole, whatever replaces it meanwhile, and leaves the temporary
// names out.  A file is read again when its status changed while it was
// read (a writer of another program that rewrites it in place), so each
// copy holds one version of its file, or the export fails once the file
// has changed at every one of a bounded number of reads; an entry removed
// before it is opened is left out, as if the copy had been taken before it
// was there.  Links are refused, as everywhere in the dump.
class MetadataSnapshot {
public:
    MetadataSnapshot(const fs::path& sourceRoot, const std::string& stagingRoot)
        : sourceRoot_(sourceRoot), stagingRoot_(stagingRoot)
    {
    }

    // Copies item; its directory exists in the staging tree.
    void Copy(const std::string& item, MetadataMembers& members)
    {
        const std::string::size_type slash = item.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : item.substr(0, slash);
        const std::string name = item.substr(slash == std::string::npos ? 0 : slash + 1);
        const UniqueFd from(OpenDirectory(sourceRoot_ / parent, true));
        const UniqueFd to(OpenDirectory(fs::path(stagingRoot_) / parent, false));
        std::vector<std::string>& listed = members.byItem[item];
        CopyEntry(from.get(), to.get(), name, item, false, listed, members.directories);
    }

private:
    static const int kReadAttempts = 50;

    static int OpenDirectory(const fs::path& path, bool source)
    {
        // The source's directories were checked for links; one that became
        // a link since is refused.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (source ? 0 : O_NOFOLLOW));
        if (fd < 0)
            Fail("Unable to open", path, errno);
        return fd;
    }

    [[noreturn]] static void Fail(const char* what, const fs::path& path, int error)
    {
        throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
    }

    static bool SameVersion(const struct stat& a, const struct stat& b)
    {
        return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // Gives the copy what tar archives of the source's status: owner, mode
    // (the owner first: a change of owner clears set-id bits), times.
    static void Describe(int fd, const struct stat& st, const fs::path& path)
    {
        // Only root may give a file away; a copy made by the source's owner
        // is that owner's already.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
            Fail("Unable to set the owner of", path, errno);
        if (fchmod(fd, st.st_mode & 07777) != 0)
            Fail("Unable to set the mode of", path, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(fd, times) != 0)
            Fail("Unable to set the time of", path, errno);
    }

    void CopyEntry(int from, int to, const std::string& name, const std::string& member, bool inside,
                   std::vector<std::string>& listed, std::set<std::string>& directories)
    {
        const fs::path source = sourceRoot_ / member;
        const fs::path staged = fs::path(stagingRoot_) / member;
        UniqueFd in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0) {
            if (errno == ENOENT && inside)
                return;
            if (errno == ELOOP)
                throw RepositoryException(0, XRB_WHERE)
                    % ("The dump holds a symbolic link, which is not exported: " + source.string());
            Fail("Unable to open", source, errno);
        }
        struct stat st;
        if (fstat(in.get(), &st) != 0)
            Fail("Unable to read the status of", source, errno);
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(to, name.c_str(), 0700) != 0)
                Fail("Unable to create", staged, errno);
            const UniqueFd out(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (out.get() < 0)
                Fail("Unable to open", staged, errno);
            listed.push_back(member);
            directories.insert(member);
            for (const std::string& entry : Entries(in.get(), source)) {
                // A file on its way in (written under a temporary name and
                // renamed into place once whole) is none of the dump's yet.
                if (TempNamePid(entry) > 0)
                    continue;
                CopyEntry(in.get(), out.get(), entry, member + "/" + entry, true, listed, directories);
            }
            // Last: the entries made above changed the directory's time.
            Describe(out.get(), st, staged);
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw RepositoryException(0, XRB_WHERE)
                % ("The dump's metadata holds " + source.string() + ", which is no regular file");
        if (st.st_nlink > 1) {
            const auto earlier = copies_.find({st.st_dev, st.st_ino});
            if (earlier != copies_.end()) {
                // Hard links within the metadata stay links, as tar records them.
                if (linkat(AT_FDCWD, earlier->second.c_str(), to, name.c_str(), 0) != 0)
                    Fail("Unable to link", staged, errno);
                listed.push_back(member);
                return;
            }
        }
        const UniqueFd out(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            Fail("Unable to create", staged, errno);
        for (int attempt = 1;; ++attempt) {
            if (lseek(in.get(), 0, SEEK_SET) != 0 || ftruncate(out.get(), 0) != 0 || lseek(out.get(), 0, SEEK_SET) != 0)
                Fail("Unable to copy", source, errno);
            copyFdToFd(in.get(), out.get());
            struct stat after;
            if (fstat(in.get(), &after) != 0)
                Fail("Unable to read the status of", source, errno);
            if (SameVersion(st, after))
                break;
            if (attempt == kReadAttempts)
                throw RepositoryException(0, XRB_WHERE)
                    % ("Unable to copy " + source.string() + ": it changed each time it was read");
            st = after;
            usleep(2000);
        }
        Describe(out.get(), st, staged);
        if (st.st_nlink > 1)
            copies_.emplace(std::make_pair(st.st_dev, st.st_ino), staged.string());
        listed.push_back(member);
    }

    // The names of a directory's entries in the order the directory reads.
    static std::vector<std::string> Entries(int fd, const fs::path& path)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            Fail("Unable to read", path, errno);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), &closedir);
        if (!dir) {
            close(copy);
            Fail("Unable to read", path, errno);
        }
        std::vector<std::string> names;
        errno = 0;
        while (const struct dirent* entry = readdir(dir.get())) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
            errno = 0;
        }
        if (errno != 0)
            Fail("Unable to read", path, errno);
        return names;
    }

    const fs::path sourceRoot_;
    const std::string stagingRoot_;
    // Files with more than one link, by device and inode: their first copy.
    std::map<std::pair<dev_t, ino_t>, std::string> copies_;
};

} // namespace

void LinkCheck::Refuse(const std::string& item)
{
    if (checked_.count(item) != 0)
        return;
    const std::string::size_type slash = item.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : item.substr(0, slash);
    const unsigned char kind = KindOf(directory, item.substr(slash == std::string::npos ? 0 : slash + 1));
    if (kind == DT_LNK)
        RefuseLink(root_ / item);
    if (kind != DT_DIR)
        return;
    // Only directories are remembered: a file is looked up again in its
    // directory's listing at no cost, and a dump has a name per file.
    checked_.insert(item);
    for (fs::recursive_directory_iterator it(root_ / item), end; it != end; ++it) {
        if (fs::is_symlink(it->symlink_status()))
            RefuseLink(it->path());
    }
}

unsigned char LinkCheck::KindOf(const std::string& directory, const std::string& name)
{
    auto listed = kinds_.find(directory);
    if (listed == kinds_.end())
        listed = kinds_.emplace(directory, Read(directory)).first;
    const auto entry = listed->second.find(name);
    return entry == listed->second.end() ? static_cast<unsigned char>(DT_UNKNOWN) : entry->second;
}

std::unordered_map<std::string, unsigned char> LinkCheck::Read(const std::string& directory) const
{
    std::unordered_map<std::string, unsigned char> kinds;
    const fs::path path = root_ / directory;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
    if (!dir)
        return kinds;
    while (const struct dirent* entry = readdir(dir.get())) {
        const unsigned char kind = KindWithoutFollowing(dir.get(), entry);
        if (kind == DT_LNK || kind == DT_DIR)
            kinds.emplace(entry->d_name, kind);
    }
    return kinds;
}

bool IsStagedCopy(const std::string& item)
{
    return EndsWith(item, ".xml");
}


bool IsMetadataItem(const std::string& item)
{
    static const std::string component = std::string("/") + kDiscoveredDirName + "/";
    return ("/" + item + "/").find(component) != std::string::npos;
}


void StageItems(const fs::path& sourceRoot, const std::string& stagingRoot, const std::vector<std::string>& items,
                Staged what, MetadataMembers* metadata)
{
    std::optional<MetadataSnapshot> snapshot;
    if (what == Staged::Metadata)
        snapshot.emplace(sourceRoot, stagingRoot);
    std::unordered_set<std::string> looked; // directories looked for (and made)
    for (const std::string& item : items) {
        const bool copy = IsStagedCopy(item);
        if (what == Staged::Copies ? !copy : copy || !IsMetadataItem(item))
            continue;
        const fs::path source = sourceRoot / item;
        const fs::path staged = fs::path(stagingRoot) / item;
        if (looked.insert(ParentDir(item)).second) {
            boost::system::error_code error;
            if (!fs::exists(fs::status(staged.parent_path(), error))) {
                logMessage(LevelVerbose, "Create directory %1%", staged.parent_path().string());
                fs::create_directories(staged.parent_path());
            }
        }
        logMessage(LevelVerbose, "Copy %1% to %2%", source.string(), staged.string());
        if (what == Staged::Metadata) {
            MetadataMembers ignored;
            snapshot->Copy(item, metadata ? *metadata : ignored);
            continue;
        }
        copyFileContents(source.string(), staged.string());
        // The archived descriptor keeps its own time: the same dump
        // exported twice gives the same archive.
        fs::last_write_time(staged, fs::last_write_time(source));
    }
}


std::vector<std::string> CollectDumpItems(tRepository& repository, const std::string& dir,
                                          const std::string& prefix, const std::list<std::string>& chain,
                                          std::vector<std::string>* included)
{
    std::list<FileBaseInfo> found;
    for (const std::string& name : chain)
        repository.FindChildBackups(dir, prefix, GetInfoXmlsLabel(name), "", true, found, false, true, true, false);
    std::vector<std::string> items;
    items.reserve(found.size());
    for (; !found.empty(); found.pop_front()) {
        FileBaseInfo& entry = found.front();
        const std::string::size_type slash = entry.name.rfind('/');
        if (included && !entry.isDir && slash != std::string::npos && !IsArchiveName(entry.name.substr(slash + 1)))
            included->push_back(entry.name);
        items.push_back(std::move(entry.name));
    }
    return items;
}


bool IndexFilesListed(const std::list<ContentIndexFiles>& indexFiles, const fs::path& sourceRoot,
                      const std::vector<std::string>& items)
{
    const std::string root = sourceRoot.string() + "/";
    // Each index file's relative path, and whether it or a directory above it
    // is an item.
    std::vector<std::string> files;
    std::unordered_map<std::string, bool> ways;
    for (const ContentIndexFiles& record : indexFiles) {
        for (const std::string& file : record.indexFiles) {
            if (file.size() <= root.size() || file.compare(0, root.size(), root) != 0)
                return false;
            files.push_back(file.substr(root.size()));
            const std::string& relative = files.back();
            for (std::string::size_type end = relative.size(); end != 0 && end != std::string::npos;
                 end = relative.rfind('/', end - 1))
                ways.emplace(relative.substr(0, end), false);
        }
    }
    for (const std::string& item : items) {
        const auto way = ways.find(item);
        if (way != ways.end())
            way->second = true;
    }
    for (const std::string& relative : files) {
        bool listed = false;
        for (std::string::size_type end = relative.size(); !listed && end != 0 && end != std::string::npos;
             end = relative.rfind('/', end - 1))
            listed = ways[relative.substr(0, end)];
        if (!listed)
            return false;
    }
    return true;
}

} // namespace orlax
