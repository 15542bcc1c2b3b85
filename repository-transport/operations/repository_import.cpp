// Import of a packed dump from another repository into this one, and the
// checks of a dump just imported.
//
// An import never unpacks into the repository itself.  The dump is unpacked
// (and converted) into a staging directory of its own: inside the
// repository's root for a local repository (the same file system, so its
// files are later renamed into place), a local work directory for FTP.
// There every file is checked against the dump's name, and against what
// already lies in the repository, before anything is placed.  Files of a
// dump already in the repository (its descriptor is there) are skipped,
// whatever the archive holds for them: that dump keeps every byte.  Then the
// dump's files are moved into place only where no file exists yet, the
// descriptors last, each one journaled as it lands, with the directories
// made on the way; a staged directory whose place in a local repository is
// free is moved there whole, journaled first with everything below it.
// So a refused or failed import changes nothing, and the front end's
// rollback removes only what this import placed.  Imports into one object
// directory are serialised by a lock file that the repository holds until
// it is deleted, so of two imports of one dump the later one finds the
// descriptor present.  Deletions and rotations never wait for an import:
// they pass over what the journals of imports not yet committed name, so
// they never count, keep on account of, or delete a dump whose import has
// not committed.  The journal is kept on disk (for FTP in a local directory
// kept for the storage), so that the next import, deletion or rotation
// undoes what a killed one placed before it looks at the repository.
#include "repository-transport/repository/repository.h"

#include "commons/beneath_root.h"
#include "commons/exec_cmd.h"
#include "commons/file_guards.h"
#include "commons/interruption.h"
#include "commons/log_facade.h"
#include "commons/string_utils.h"
#include "commons/syslib/platform_paths.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/dump_props.h"
#include "repository-transport/content/dump_claims.h"
#include "repository-transport/content/dump_converter.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/files_transaction.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/repository/repository_cache.h"
#include "repository-transport/repository/temporary_names.h"
#include "repository-transport/base/backup_status.h"
#include "repository-transport/base/object_dirs.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/transport/storage_string.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/signing/digest.h"
#include "repository-transport/signing/signing_tool.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

const unsigned kImportLockTimeout = 120; // seconds
const unsigned kImportLockStep = 1;
// Below the temporary directory, where no sweep of temporary entries reaches.
const char* const kImportJournalsDirName = "import_journals";

// The last component of a repository path (the whole path without '/').
std::string LastComponent(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsKnownObjectType(const std::string& type)
{
    return type == "server" || type == "reseller" || type == "client" || type == "domain";
}

// A name from the dump that cannot be one path component makes it a dump of
// a wrong format, refused with the code of the other format checks.
void CheckForeignName(const std::string& name, const std::string& what)
{
    try {
        CheckPathComponent(name, what);
    } catch (RepositoryException& e) {
        e.code = 2;
        throw;
    }
}

// What the dump says about itself must fit before it names anything.
void CheckForeignDumpValues(const std::string& type, const std::string& objectId, const std::string& guid,
                            const std::list<std::string>& names)
{
    if (!IsKnownObjectType(type))
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Unknown object type '" + type + "'");
    if (type != "server")
        CheckForeignName(objectId, "object id");
    if (!guid.empty())
        CheckForeignName(guid, "object GUID");
    if (names.empty())
        throw RepositoryException(2, XRB_WHERE) % std::string("Dump has wrong format. No dump descriptor found");
    for (const std::string& name : names) {
        CheckForeignName(name, "dump descriptor name");
        if (!EndsWith(name, ".xml"))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Invalid dump descriptor name '" + name + "'");
    }
}

// An object id that is another spelling (letter case, the other IDNA form)
// of the id of an object already in the repository would give that object
// a second directory beside its own, where listings by its name and GUID
// never look: such a dump is refused, whatever GUID it carries.  (Where
// both spellings are there already, the id's own directory takes it.)
void CheckNoOtherSpelling(tRepositoryTransport& transport, const std::string& type, const std::string& objectId)
{
    // Only a domain's id has other spellings (ObjectIdSpelling).
    if (type != "domain")
        return;
    std::list<FileBaseInfo> entries;
    if (!ListDirIfPresent(transport, GetObjectTypeGroupDir(type), entries))
        return;
    const std::string spelling = ObjectIdSpelling(objectId, type);
    for (const FileBaseInfo& entry : entries)
        if (entry.name == objectId)
            return;
    for (const FileBaseInfo& entry : entries)
        if (ObjectIdSpelling(entry.name, type) == spelling)
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Object id '" + PrintableName(objectId) + "' is another spelling of the " +
                   type + " '" + PrintableName(entry.name) + "' in the repository");
}

// The props file of a descriptor, relative to its directory.
std::string PropsPathOf(const std::string& descriptorName)
{
    return std::string(kDiscoveredDirName) + "/" + descriptorName.substr(0, descriptorName.size() - 4) + "/props";
}

// Whether path is a stored check verdict of a dump that a listing takes
// as it is: a status item other than the lone SIGN-ERROR, which calls for
// a check.
bool IsStoredVerdict(const std::string& path)
{
    std::string name, key, value;
    return DiscoveredManager::SplitDiscoveredPath(path, name, key, value) && key == kKeyStatus &&
           value != GetBackupStatusStr(BackupStatus::SIGN_ERROR);
}

bool IsHeaderMember(const std::string& path)
{
    const std::string name = LastComponent(path);
    return name == kDumpHeaderMemberName || name == kDumpIndexMemberName;
}

// The local directory that holds the journals of imports into the remote
// repository target: one per storage, named by a digest of its address
// without the password (the user stays: two accounts may see two trees).
// With make it is made when missing; without it, "" when there is none.
std::string RemoteJournalRoot(tRepository& target, bool make)
{
    const StorageString url(target.GetUrl());
    const std::string storage = url.WithoutCredentials() + "\n" + url.User();
    Digest digest;
    digest.update(storage.data(), storage.size());
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (std::size_t i = 0; i < 10; ++i) {
        name += hex[digest.getValue()[i] >> 4];
        name += hex[digest.getValue()[i] & 0xf];
    }
    const std::string journals = DefaultTempDir() + "/" + kImportJournalsDirName;
    const std::string root = journals + "/" + name;
    if (!make)
        return fs::is_directory(root) ? root : std::string();
    for (const std::string& dir : {journals, root})
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to make " + dir + ": " + std::strerror(errno));
    return root;
}

} // namespace

// Serialises imports into one object directory of one repository across
// processes; held by the repository until it is deleted.
class ImportLocks {
public:
    // where: what the imports of key place into, as a message names it.
    void Take(const std::string& key, const std::string& where, const std::string& logName)
    {
        if (locks.count(key))
            return;
        const std::string path = LockPath(key);
        std::shared_ptr<FileLock> lock;
        try {
            // A fresh system may lack the lock directory.
            fs::create_directories(platformPath(platform::kLockFilesDir));
            lock.reset(new FileLock(path, getuid(), getgid(), 0600));
            if (!lock->tryLockExclusive()) {
                logMessage(LevelInfo, "%1%: Another import into %2% is running: waiting up to %3% seconds for it "
                           "to end (lock %4%)", logName, where, kImportLockTimeout, path);
                if (!lock->lockExclusive(kImportLockTimeout, kImportLockStep))
                    throw RepositoryException(0, XRB_WHERE)
                        % ("Another import into " + where + " is still running: waited " +
                           std::to_string(kImportLockTimeout) + " seconds for it to end (lock " + path + ")");
            }
        } catch (const boost::system::system_error& e) {
            throw RepositoryException(0, XRB_WHERE) % ("Unable to take the import lock " + path + ": " + e.what());
        }
        locks[key] = lock;
    }

    bool Holds(const std::string& key) const { return locks.count(key) != 0; }

    // The lock of key when this process holds it or can take it at once;
    // null otherwise.  A lock taken here is released with the holder.
    std::shared_ptr<void> TryHold(const std::string& key)
    {
        const auto held = locks.find(key);
        if (held != locks.end())
            return held->second;
        try {
            std::shared_ptr<FileLock> lock(new FileLock(LockPath(key), getuid(), getgid(), 0600));
            if (lock->tryLockExclusive())
                return lock;
        } catch (const std::exception& e) {
            logMessage(LevelVerbose, "Unable to take the import lock %1%: %2%", LockPath(key), std::string(e.what()));
        }
        return std::shared_ptr<void>();
    }

private:
    static std::string LockPath(const std::string& key)
    {
        return platformPath(platform::kLockFilesDir) + "/xrb-import-" + KeyName(key) + ".lock";
    }

    static std::string KeyName(const std::string& key)
    {
        std::ostringstream name;
        name << std::hex << std::hash<std::string>()(key);
        return name.str();
    }

    std::map<std::string, std::shared_ptr<FileLock>> locks;
};

void tRepository::ImportLocksDeleter::operator()(ImportLocks* locks) const
{
    delete locks;
}

namespace {

// The name a file of the dump carries: the prefix and label of one of its
// descriptors.
struct DumpName {
    std::string prefix;
    std::string label;
};

std::vector<DumpName> DumpNames(const std::list<std::string>& descriptorNames)
{
    std::vector<DumpName> names;
    for (const std::string& name : descriptorNames)
        names.push_back(DumpName{GetDumpPrefix(name), GetInfoXmlsLabel(name)});
    return names;
}

// A file of the dump (path relative to the object directory) must carry the
// prefix and the label of one of its descriptors; a metadata item, its
// metadata directory must.  Nothing of another dump comes in under this
// one's name.
void CheckDumpFileName(const std::string& file, const std::vector<DumpName>& names)
{
    std::string metadataName, key, value;
    const bool isItem = DiscoveredManager::SplitDiscoveredPath(file, metadataName, key, value);
    const std::string name = isItem ? metadataName : LastComponent(file);
    bool prefixMatches = false;
    for (const DumpName& dump : names) {
        if (!HasDumpPrefix(name, dump.prefix))
            continue;
        prefixMatches = true;
        if (isItem ? DiscoveredManager::HasInfoLabel(name, dump.label) : DumpLabelEquals(name, dump.label))
            return;
    }
    if (!prefixMatches)
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Archive file '" + file + "' does not match to dump prefix '" +
               names.back().prefix + "'");
    throw RepositoryException(2, XRB_WHERE)
        % ("Dump has wrong format. Archive file '" + file + "' does not match to dump label '" + names.back().label +
           "'");
}

// Listings, deletions and rotations pass over the repository's temporary
// names, so that a file placed under one would stay for good: no file of a
// dump lies under such a name.
void CheckNoTemporaryName(const std::string& file)
{
    for (std::string::size_type begin = 0; begin < file.size();) {
        std::string::size_type end = file.find('/', begin);
        if (end == std::string::npos)
            end = file.size();
        const std::string component = file.substr(begin, end - begin);
        if (IsRepositoryTemporaryName(component))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + PrintableName(file) +
                   "' lies under a temporary name of the repository '" + PrintableName(component) + "'");
        begin = end + 1;
    }
}

// The dump name a file of the dump matched (CheckDumpFileName passed it).
const DumpName& MatchedName(const std::string& file, const std::vector<DumpName>& names)
{
    std::string metadataName, key, value;
    const bool isItem = DiscoveredManager::SplitDiscoveredPath(file, metadataName, key, value);
    const std::string name = isItem ? metadataName : LastComponent(file);
    for (const DumpName& dump : names)
        if (HasDumpPrefix(name, dump.prefix) &&
            (isItem ? DiscoveredManager::HasInfoLabel(name, dump.label) : DumpLabelEquals(name, dump.label)))
            return dump;
    return names.back();
}

// The dumps already in the repository that files of an archive would belong
// to.  A file belongs to the dump of its prefix and label whose descriptor
// lies nearest above it: in its directory or in a directory above it, up to
// the object directory (a dump's files lie beside it and below it; a
// metadata item belongs from the directory that holds its ".discovered").
// Such a dump keeps every byte: the archive's copies of its files are not
// placed, whatever they hold.  The descriptors of the dumps the import
// brings (the imported dump's own, there before its placing only as a copy
// the repository cache mirrored) are no present dumps.
class PresentDumps {
public:
    PresentDumps(tRepositoryTransport& transport, const std::string& objectDir, std::set<std::string> brought)
        : transport(transport), objectDir(objectDir), brought(std::move(brought))
    {
    }

    // The descriptor of a present dump that file (relative to the object
    // directory) belongs to; "" when none.
    std::string OwnerOf(const std::string& file, const std::vector<DumpName>& names)
    {
        const DumpName& name = MatchedName(file, names);
        std::string level = ParentDir(file);
        const std::string::size_type metadata = ("/" + file).find(std::string("/") + kDiscoveredDirName + "/");
        if (metadata != std::string::npos)
            level = metadata == 0 ? std::string() : file.substr(0, metadata - 1);
        for (;;) {
            bool broughtHere = false;
            const std::string found =
                DescriptorIn(level.empty() ? objectDir : InDir(objectDir, level), name, broughtHere);
            if (!found.empty())
                return found;
            if (broughtHere || level.empty())
                return std::string();
            level = ParentDir(level);
        }
    }

    // Whether the descriptor named name in the object directory is there.
    bool Holds(const std::string& name)
    {
        const std::string path = InDir(objectDir, name);
        if (brought.count(path))
            return false;
        const std::vector<std::string>& files = Files(objectDir);
        return std::find(files.begin(), files.end(), name) != files.end();
    }

private:
    // A present descriptor of the name in dir; broughtHere tells whether a
    // brought one lies there.
    std::string DescriptorIn(const std::string& dir, const DumpName& name, bool& broughtHere)
    {
        const std::string ending = "info_" + name.label + ".xml";
        for (const std::string& entry : Files(dir)) {
            if (!EndsWith(entry, ending) || !HasDumpPrefix(entry, name.prefix))
                continue;
            if (!brought.count(InDir(dir, entry)))
                return InDir(dir, entry);
            broughtHere = true;
        }
        return std::string();
    }

    // The file names in the repository directory dir, read once.
    const std::vector<std::string>& Files(const std::string& dir)
    {
        auto known = listed.find(dir);
        if (known != listed.end())
            return known->second;
        std::vector<std::string>& files = listed[dir];
        std::list<FileBaseInfo> entries;
        if (ListDirIfPresent(transport, dir, entries))
            for (const FileBaseInfo& entry : entries)
                if (!entry.isDir)
                    files.push_back(entry.name);
        return files;
    }

    tRepositoryTransport& transport;
    const std::string objectDir;
    const std::set<std::string> brought;
    std::map<std::string, std::vector<std::string>> listed;
};

RepositoryException WouldReplace(const std::string& file)
{
    return RepositoryException(2, XRB_WHERE)
           % ("Dump has wrong format. Archive file '" + file + "' would replace an existing file or directory");
}

bool SameBytes(const std::string& a, std::istream& second)
{
    std::ifstream first(a, std::ios::binary);
    if (!first || !second)
        return false;
    char x[10240], y[10240];
    for (;;) {
        first.read(x, sizeof x);
        second.read(y, sizeof y);
        if (first.gcount() != second.gcount() || std::memcmp(x, y, static_cast<size_t>(first.gcount())) != 0)
            return false;
        if (!first || !second)
            return first.eof() && second.eof();
    }
}

// The mode mkdir(2) gives a directory asked for with 0777 under this
// process's umask, read without changing it.
mode_t MadeDirMode()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "Umask:") == 0)
            return 0777 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0777 & ~mask;
}

// One entry of a staged directory: its name, its kind (S_IFMT bits) and its
// inode number, as the directory itself tells them; a kind the file system
// leaves out is looked up without following a link.  ReadStagedDir hands
// each entry of the open directory dir to each.
struct StagedEntry {
    std::string name;
    mode_t kind;
    ino_t inode;
};

void ReadStagedDir(int dir, const std::string& shown, const std::function<void(const StagedEntry&)>& each)
{
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, int (*)(DIR*)> listed(copy < 0 ? nullptr : ::fdopendir(copy), &::closedir);
    if (!listed) {
        const int error = errno;
        if (copy >= 0)
            ::close(copy);
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to read directory " + shown + ": " + std::strerror(error));
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(listed.get());
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        StagedEntry staged{entry->d_name, DTTOIF(entry->d_type), entry->d_ino};
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(listed.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                throw XRB_TRANSPORT_ERROR(LocalError, "Unable to get status of " + shown + "/" + staged.name + ": " +
                                                          std::strerror(errno));
            staged.kind = st.st_mode & S_IFMT;
            staged.inode = st.st_ino;
        }
        each(staged);
    }
    if (errno != 0)
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to read directory " + shown + ": " + std::strerror(errno));
}

// The directory name in the staged directory dir, a link not followed.
UniqueFd OpenStagedDir(int dir, const std::string& name, const std::string& shown)
{
    UniqueFd opened(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0)
        throw XRB_TRANSPORT_ERROR(LocalError, "Unable to open directory " + shown + ": " + std::strerror(errno));
    return opened;
}

RepositoryException NotRegular(const std::string& member)
{
    return RepositoryException(2, XRB_WHERE)
           % ("Dump has wrong format. Archive member '" + member + "' is not a regular file");
}

// The levels of a repository path's directory, outermost first.
std::vector<std::string> DirLevels(const std::string& file)
{
    std::vector<std::string> levels;
    for (std::string level = ParentDir(file); !level.empty(); level = ParentDir(level))
        levels.insert(levels.begin(), level);
    return levels;
}

// One import's unpacked dump before it is placed into the repository.
class StagedDump {
public:
    // The staging directory: for a local repository inside the run directory
    // in its root (the same file system, so that placing is a rename), which
    // also keeps the journal on disk and the previous bytes of replaced
    // files; a local work directory for FTP.
    explicit StagedDump(tRepository& target)
        : target(target), transport(target.GetTransport()), journal(target.GetFilesTransaction()),
          local(target.IsLocal())
    {
        if (local) {
            if (!journal.IsStarted()) {
                ownRun.reset(new tJournalDir(target.GetLocalWorkDir()));
                run = ownRun.get();
            } else {
                if (!journal.GetJournalDir())
                    journal.Attach(std::unique_ptr<tJournalDir>(new tJournalDir(target.GetLocalWorkDir())));
                run = journal.GetJournalDir();
            }
            held = HeldTempDir(run->Path(), "staging_");
            // A local repository is reached from its root, its links followed
            // as the transport follows them; staged files are renamed into
            // it from the staging directory's descriptor.
            beneath.reset(new tBeneathRoot(transport.GetLocalWorkDir(), BeneathLinks::Follow));
            dirs.reset(new tBeneathDirs(*beneath));
            dirMode = MadeDirMode();
        } else {
            // The journal of a remote repository is kept on local disk, so
            // that the next import into it undoes what a killed one did.
            if (journal.IsStarted()) {
                if (!journal.GetJournalDir())
                    journal.Attach(std::unique_ptr<tJournalDir>(new tJournalDir(RemoteJournalRoot(target, true))));
                run = journal.GetJournalDir();
            }
            held = HeldTempDir(std::string(), kRepoTransportTmpPrefix);
        }
        // The staging directory is reached only through the descriptor held
        // since it was made, by this process and by the tools it runs.
        root = held.HeldPath();
        stagingBeneath.reset(new tBeneathRoot(root));
        stagingDirs.reset(new tBeneathDirs(*stagingBeneath));
        staging.reset(CreateLocalRepository(root));
    }
    ~StagedDump()
    {
        staging.reset();
        stagingDirs.reset();
        stagingBeneath.reset();
        held = HeldTempDir();
        if (ownRun)
            ownRun->Finish();
    }
    StagedDump(const StagedDump&) = delete;
    StagedDump& operator=(const StagedDump&) = delete;

    // What the run works on, for a recovery after it was killed.
    void SetKey(const std::string& key)
    {
        if (run)
            run->SetKey(key);
    }

    // The repository the converter unpacks into.
    tRepository& Repository() { return *staging; }
    // The staged files Check left out: they belong to dumps already in the
    // repository.
    bool IsSkipped(const std::string& file) const { return skipped.count(file) != 0; }
    std::string LocalDir(const std::string& objectDir) const
    {
        return objectDir.empty() ? root : root + "/" + objectDir;
    }

    // Checks every staged file against the dump's name and against the
    // repository; raises before anything is placed.  A file that belongs to
    // a dump already in the repository is left out (IsSkipped).  Another
    // file of the dump's name already there is replaced when it is a
    // regular file with other bytes.  With mirroredCopy (the descriptor of a copy the repository
    // cache mirrored under this dump's name), the copy gives way: its
    // metadata files that the dump does not bring are moved aside as well,
    // and the cache's list of mirrored names forgets the name.
    void Check(const std::string& objectDir, const std::list<std::string>& descriptorNames,
               const std::string& mirroredCopy)
    {
        const std::vector<DumpName> names = DumpNames(descriptorNames);
        const std::string within = objectDir.empty() ? std::string() : objectDir + "/";
        PresentDumps present(transport, objectDir, {InDir(objectDir, descriptorNames.back())});
        std::vector<Step> descriptors;
        // A storage that renames nothing has a descriptor written under its
        // own name: a dump whose descriptor is there only in part must not
        // read as checked.  So on a remote storage the verdicts the archive
        // brings land after the descriptors, and those there already are
        // moved aside before (put back by a rollback).
        std::vector<Step> verdicts;
        if (!local)
            for (const std::string& name : descriptorNames)
                if (!present.Holds(name))
                    DisplaceStoredVerdicts(within + ParentDir(PropsPathOf(name)));
        std::set<std::string> staged;
        for (const std::string& file : StagedFiles()) {
            if (!StartsWith(file, within))
                throw RepositoryException(2, XRB_WHERE)
                    % ("Dump has wrong format. Archive file '" + file + "' lies outside the object directory '" +
                       objectDir + "'");
            const std::string rel = file.substr(within.size());
            CheckNoTemporaryName(file);
            CheckDumpFileName(rel, names);
            staged.insert(file);
            const std::string owner = present.OwnerOf(rel, names);
            // The files of a directory's dumps are told apart by prefix and
            // label alone: a descriptor of another name with the prefix and
            // label of a present one (a case variant of the object's name in
            // it, say) would be a second dump owning the same files.
            if (!owner.empty() && rel == descriptorNames.back())
                throw RepositoryException(2, XRB_WHERE)
                    % ("Dump has wrong format. Dump descriptor '" + PrintableName(file) +
                       "' cannot be told from the dump '" + PrintableName(owner) + "' already in the repository");
            if (!owner.empty()) {
                logMessage(LevelVerbose, "%1%: Skip %2% of the archive: the dump %3% is already in the repository",
                           target.GetLogName(), file, owner);
                skipped.insert(file);
                continue;
            }
            if (!local && IsStoredVerdict(file)) {
                verdicts.push_back(Step{file, Create});
                continue;
            }
            std::string tree;
            const Action action = Classify(file, tree);
            if (action == Keep)
                continue;
            if (!tree.empty())
                newTrees.insert(tree);
            const bool isDescriptor = rel.find('/') == std::string::npos && EndsWith(rel, ".xml");
            (isDescriptor ? descriptors : placed).push_back(Step{file, action, isDescriptor});
        }
        if (!mirroredCopy.empty()) {
            const std::string metadata = target.GetDiscoveredPath(mirroredCopy);
            std::list<FileBaseInfo> entries;
            transport.ListDir(metadata, entries);
            for (const FileBaseInfo& entry : entries) {
                const std::string file = metadata + "/" + entry.name;
                if (staged.count(file))
                    continue;
                if (entry.isDir || LocalKind(file) != S_IFREG)
                    throw WouldReplace(file);
                placed.push_back(Step{file, Displace});
            }
        }
        // The descriptors last: a dump is seen only once all its files are there.
        placed.insert(placed.end(), descriptors.begin(), descriptors.end());
        placed.insert(placed.end(), verdicts.begin(), verdicts.end());
        if (!mirroredCopy.empty())
            ForgetMirroredName(mirroredCopy);
    }

    // The GUID index entries first, then the checked files, each journaled
    // before it lands (a replaced file's previous bytes kept aside), with the
    // directories they need; a file that appeared meanwhile is refused.  A
    // staged directory whose place in a local repository was free is moved
    // there whole, with everything below it: when it holds the dump's
    // directory, the dump appears in that one step.
    void Place(const std::vector<std::string>& indexEntries)
    {
        for (const std::string& entry : indexEntries)
            target.GetDiscoveredManager().CreateRepositoryIndex(entry);
        std::vector<std::string> moved;
        for (const std::string& tree : newTrees) {
            for (const std::string& level : DirLevels(tree))
                if (existingDirs.insert(level).second && !transport.IsDirExist(level))
                    target.CreateDir(level);
            if (MoveTree(tree))
                moved.push_back(tree + "/");
        }
        for (const Step& step : placed) {
            if (std::any_of(moved.begin(), moved.end(),
                            [&](const std::string& tree) { return StartsWith(step.file, tree); }))
                continue;
            for (const std::string& level : DirLevels(step.file))
                if (existingDirs.insert(level).second && !transport.IsDirExist(level))
                    target.CreateDir(level);
            const std::string from = step.action == Displace ? std::string() : root + "/" + step.file;
            if (step.action == Create)
                PlaceNew(step.file, from, step.descriptor);
            else
                PlaceOver(step.file, from);
        }
    }

private:
    // What becomes of a staged file: it is new, its bytes are there already,
    // it replaces a file of the dump's name, or (a mirrored copy's file the
    // dump does not bring) the file there is only moved aside.
    enum Action { Create, Keep, Replace, Displace };
    struct Step {
        std::string file;
        Action action;
        bool descriptor = false;
    };

    void PlaceNew(const std::string& file, const std::string& from, bool descriptor)
    {
        if (local) {
            struct stat st;
            const bool staged = ::lstat(from.c_str(), &st) == 0;
            journal.AddFile(file, staged ? std::to_string(st.st_ino) : std::string());
            try {
                dirs->renameFrom(*stagingDirs, file, file, false);
                return;
            } catch (const BeneathRootError& e) {
                journal.ForgetLastFile();
                if (e.code() == EEXIST)
                    throw WouldReplace(file);
                if (e.code() != EXDEV)
                    throw XRB_TRANSPORT_ERROR(LocalError, "Unable to move " + from + " to " + file + ": " +
                                                              e.what());
            }
            if (LocalKind(file) != 0)
                throw WouldReplace(file);
        }
        // Recorded first: a copy that breaks off half-way goes too.
        journal.AddFile(file);
        if (descriptor && !local)
            PutWhole(file, from);
        else
            transport.PutFile(from, file);
    }

    // Moves the staged directory tree into the local repository in one
    // rename, where Check found nothing; journaled first, every directory
    // and file below it with its inode.  False when something took its
    // place meanwhile or it would cross file systems: its files are then
    // placed one by one.
    bool MoveTree(const std::string& tree)
    {
        // A directory the repository makes takes the group of a set-group-id
        // parent and passes the bit on; a moved one does the same.
        std::pair<mode_t, gid_t> made(dirMode, static_cast<gid_t>(-1));
        {
            struct stat parent;
            const UniqueFd at = beneath->open(ParentDir(tree), O_RDONLY | O_DIRECTORY);
            if (::fstat(at.get(), &parent) != 0)
                throw XRB_TRANSPORT_ERROR(LocalError, "Unable to get status of " + beneath->fullPath(ParentDir(tree)) +
                                                          ": " + std::strerror(errno));
            if (parent.st_mode & S_ISGID)
                made = std::make_pair(dirMode | S_ISGID, parent.st_gid);
        }
        std::vector<tFilesTransaction::TreeEntry> treeDirs, treeFiles;
        UniqueFd staged;
        try {
            staged = stagingBeneath->openDir(tree);
        } catch (const BeneathRootError& e) {
            throw XRB_TRANSPORT_ERROR(LocalError, std::string("Unable to move: ") + e.what());
        }
        if (!CollectTree(std::move(staged), tree, made, treeDirs, treeFiles))
            return false;
        journal.AddTree(treeDirs, treeFiles);
        try {
            dirs->renameFrom(*stagingDirs, tree, tree, false);
            return true;
        } catch (const BeneathRootError& e) {
            journal.ForgetLastTree();
            if (e.code() != EEXIST && e.code() != EXDEV)
                throw XRB_TRANSPORT_ERROR(LocalError, "Unable to move " + stagingBeneath->fullPath(tree) + " to " +
                                                          tree + ": " + e.what());
        }
        return false;
    }

    // The directories (each before those below it) and files of the staged
    // tree at rel, open as dir, with their inodes; false when it holds no
    // file.  Its directories get the mode and group of one the repository
    // makes (not the archive's); those that hold no file are removed, as
    // placing file by file would never make them.
    bool CollectTree(UniqueFd dir, const std::string& rel, const std::pair<mode_t, gid_t>& made,
                     std::vector<tFilesTransaction::TreeEntry>& treeDirs,
                     std::vector<tFilesTransaction::TreeEntry>& treeFiles)
    {
        const std::string shown = stagingBeneath->fullPath(rel);
        struct stat st;
        if (::fstat(dir.get(), &st) != 0)
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to get status of " + shown + ": " + std::strerror(errno));
        const std::size_t at = treeDirs.size();
        treeDirs.push_back({rel, std::to_string(st.st_ino)});
        bool holdsFiles = false;
        ReadStagedDir(dir.get(), shown, [&](const StagedEntry& entry) {
            const std::string path = rel + "/" + entry.name;
            if (entry.kind == S_IFDIR) {
                holdsFiles = CollectTree(OpenStagedDir(dir.get(), entry.name, shown + "/" + entry.name), path, made,
                                         treeDirs, treeFiles) ||
                             holdsFiles;
            } else if (entry.kind == S_IFREG) {
                treeFiles.push_back({path, std::to_string(entry.inode)});
                holdsFiles = true;
            } else {
                throw NotRegular(path);
            }
        });
        if (!holdsFiles) {
            treeDirs.resize(at);
            dir = UniqueFd();
            try {
                stagingBeneath->removeDir(rel);
            } catch (const BeneathRootError& e) {
                throw XRB_TRANSPORT_ERROR(LocalError, e.what());
            }
            return false;
        }
        if ((made.second != static_cast<gid_t>(-1) && ::fchown(dir.get(), static_cast<uid_t>(-1), made.second) != 0) ||
            ::fchmod(dir.get(), made.first) != 0)
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to set the mode of " + shown + ": " + std::strerror(errno));
        return true;
    }

    // Uploads a descriptor under a temporary name of this process beside it
    // and renames it into place once whole, so that the dump appears in one
    // step; where the storage renames nothing, it is written under its name.
    void PutWhole(const std::string& file, const std::string& from)
    {
        const std::string passing =
            (fs::path(file).parent_path() / fs::unique_path(ProcessTempPrefix() + "%%%%%%%%")).generic_string();
        transport.PutFile(from, passing);
        try {
            transport.Rename(passing, file);
            return;
        } catch (const TransportException& e) {
            logMessage(LevelVerbose, "Unable to rename %1% to %2%: %3%", passing, file, std::string(e.what()));
            transport.Delete(passing);
        }
        transport.PutFile(from, file);
    }

    // Replaces (or, without from, moves aside) the file there, its previous
    // bytes kept until the journal ends.
    void PlaceOver(const std::string& file, const std::string& from)
    {
        if (local) {
            const std::string backup = run->NewBackupPath();
            journal.AddReplaced(file, backup, false);
            try {
                dirs->rename(file, backup, false);
                if (!from.empty())
                    dirs->renameFrom(*stagingDirs, file, file, false);
                return;
            } catch (const BeneathRootError& e) {
                if (e.code() == EEXIST)
                    throw WouldReplace(file);
                if (e.code() != EXDEV)
                    throw XRB_TRANSPORT_ERROR(LocalError, "Unable to replace " + file + ": " + e.what());
            }
            // Another file system below the root: the previous bytes are
            // copied aside and the new ones written over them.
            copyFileContents(beneath->fullPath(file), beneath->fullPath(backup));
            if (!from.empty())
                transport.PutFile(from, file);
            else
                transport.Delete(file);
            return;
        }
        journal.KeepRemotePrevious(file);
        if (from.empty())
            transport.Delete(file);
        else
            transport.PutFile(from, file);
    }

    // The cache's list of mirrored names without the name of mirroredCopy,
    // staged and placed last like any replaced file.  The cache's lock is
    // held from its reading to its placing: a sync in between would record
    // the name again and hide the imported dump as a mirrored copy.
    void ForgetMirroredName(const std::string& mirroredCopy)
    {
        cacheLock = LockMirroredList(target, ParentDir(mirroredCopy));
        if (!cacheLock)
            throw RepositoryException(0, XRB_WHERE)
                % ("Unable to lock the repository cache of '" + ParentDir(mirroredCopy) +
                   "': a sync of it is still running");
        // A rollback after the import returned puts the list back: the
        // lock stays held until the journal ends.
        if (journal.IsStarted())
            journal.HoldUntilEnd(cacheLock);
        const std::string listPath = MirroredDumpListPath(target, ParentDir(mirroredCopy));
        std::string name = LastComponent(mirroredCopy);
        name.resize(name.size() - 4);
        std::istringstream lines(target.GetInfo(listPath));
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (line != name)
                kept += line + "\n";
        staging->GetTransport().CreateDirRecursive(ParentDir(listPath));
        staging->PutInfo(listPath, kept);
        placed.push_back(Step{listPath, LocalKind(listPath) == S_IFREG ? Replace : Create});
    }

    // The stored verdicts in the remote metadata directory dir, to be moved
    // aside before anything is placed.
    void DisplaceStoredVerdicts(const std::string& dir)
    {
        if (!transport.IsDirExist(dir))
            return;
        std::list<FileBaseInfo> entries;
        transport.ListDir(dir, entries);
        for (const FileBaseInfo& entry : entries)
            if (!entry.isDir && IsSafePathComponent(entry.name) && IsStoredVerdict(dir + "/" + entry.name))
                placed.push_back(Step{dir + "/" + entry.name, Displace});
    }

    // Every staged file, relative to the staging root, in name order; only
    // files and directories may come out of an unpacked dump.  Walked from
    // the staging directory's descriptor, a link never followed.
    std::vector<std::string> StagedFiles() const
    {
        std::vector<std::string> files;
        std::function<void(int, const std::string&)> walk = [&](int dir, const std::string& rel) {
            const std::string shown = rel.empty() ? root : root + "/" + rel;
            ReadStagedDir(dir, shown, [&](const StagedEntry& entry) {
                const std::string path = InDir(rel, entry.name);
                if (entry.kind == S_IFDIR)
                    walk(OpenStagedDir(dir, entry.name, shown + "/" + entry.name).get(), path);
                else if (entry.kind == S_IFREG)
                    files.push_back(path);
                else
                    throw NotRegular(path);
            });
        };
        walk(stagingBeneath->fd(), std::string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // What is to become of file.  Nothing there: it is created.  The same
    // bytes there already (a child dump imported before its parent): left as
    // they are.  A regular file with other bytes (a descriptor the
    // re-encryption tool rewrote, metadata a check rewrote): replaced.
    // Anything else there is refused.  A file created below a level that is
    // missing from a local repository gets that level, the outermost one,
    // in tree.
    Action Classify(const std::string& file, std::string& tree)
    {
        // Outermost first, so that a level is looked up only in a directory
        // that exists; below a missing level nothing exists.
        for (const std::string& level : DirLevels(file)) {
            auto known = dirExists.find(level);
            if (known == dirExists.end()) {
                // A link to a directory is one (the administrator's layout);
                // a dangling one is in the way.
                const bool exists = transport.IsDirExist(level);
                if (!exists && (transport.IsExist(level) || (local && LocalKind(level) == S_IFLNK)))
                    throw WouldReplace(level);
                known = dirExists.insert(std::make_pair(level, exists)).first;
            }
            if (!known->second) {
                if (local)
                    tree = level;
                return Create;
            }
        }
        if (local) {
            const mode_t kind = LocalKind(file);
            if (kind == 0)
                return Create;
            if (kind != S_IFREG)
                throw WouldReplace(file);
            std::unique_ptr<irepostream> present(transport.GetFile(file));
            return SameBytes(root + "/" + file, *present) ? Keep : Replace;
        }
        if (!transport.IsExist(file))
            return Create;
        if (transport.IsDirExist(file))
            throw WouldReplace(file);
        if (transport.GetFileSize(file) == static_cast<xrbrepo_int64_t>(fs::file_size(root + "/" + file))) {
            std::ifstream present(transport.GetLocalFile(file), std::ios::binary);
            if (SameBytes(root + "/" + file, present))
                return Keep;
        }
        return Replace;
    }

    // The kind (S_IFMT bits) of what lies at path in the local repository,
    // a link at its end not followed; 0 when nothing is there.  A failure
    // to tell is a LocalError.
    mode_t LocalKind(const std::string& path) const
    {
        struct stat st;
        try {
            return dirs->stat(path, st) ? st.st_mode & S_IFMT : 0;
        } catch (const BeneathRootError& e) {
            throw XRB_TRANSPORT_ERROR(LocalError, "Unable to get status of " + path + ": " + e.what());
        }
    }

    tRepository& target;
    tRepositoryTransport& transport;
    tFilesTransaction& journal;
    const bool local;
    std::unique_ptr<tJournalDir> ownRun; // a local import outside a journal
    tJournalDir* run = nullptr;          // while journaled (always for a local repository)
    HeldTempDir held;
    std::string root; // the held staging directory's path through its descriptor
    std::unique_ptr<tBeneathRoot> stagingBeneath;
    std::unique_ptr<tBeneathDirs> stagingDirs; // what is staged, links refused
    std::unique_ptr<tRepository> staging;
    std::unique_ptr<tBeneathRoot> beneath; // local repositories only
    // The directories files are looked up in and placed into, each walked
    // to once: a dump holds thousands of files in a few directories.
    std::unique_ptr<tBeneathDirs> dirs;
    std::vector<Step> placed;
    std::set<std::string> skipped;
    // The outermost staged directories whose place in a local repository is free.
    std::set<std::string> newTrees;
    mode_t dirMode = 0; // of a directory the repository makes
    std::map<std::string, bool> dirExists;
    std::set<std::string> existingDirs;
    std::shared_ptr<FileLock> cacheLock; // while the cache's list is rewritten
};

// The re-encryption tool over the descriptors among files, which lie in
// sourceDir; its failure makes the result code 3 unless the dump is unsigned.
void Reencrypt(const std::vector<std::string>& files, const std::string& sourceDir, bool allowPasswordReset,
               DumpImportResult& result)
{
    TempFileGuard map(MakeTempFile(kRepoTransportTmpPrefix));
    WriteDumpFilesMap(map.path, files, sourceDir);
    tLogExecCmd encrypt = MakeBackupEncryptCmd();
    encrypt.addArg("--encrypt-by-orlax").addArg("-backup-files-map").addArg(map.path);
    if (allowPasswordReset)
        encrypt.addArg("-allow-reset-passwords");
    if (encrypt.executeLogged(1000) != 0 && result.code != DumpImportResult::NotSigned)
        result.code = DumpImportResult::ReencryptionFailed;
}

} // namespace

void tRepository::TakeImportLock(const std::string& objectDir)
{
    if (!importLocks)
        importLocks.reset(new ImportLocks());
    importLocks->Take(GetUrl() + "\n" + objectDir,
                      objectDir.empty() ? std::string("the repository root (a server dump)")
                                        : "the object directory '" + objectDir + "'",
                      logName);
}

std::set<std::string> tRepository::UncommittedImportPaths()
{
    const std::string root = IsLocal() ? GetLocalWorkDir() : RemoteJournalRoot(*this, false);
    return root.empty() ? std::set<std::string>() : PathsOfOpenJournals(root);
}

bool tRepository::IsUncommittedImport(const std::set<std::string>& uncommitted, const std::string& path)
{
    return uncommitted.count(WithoutLeadingSlashes(path)) != 0;
}

void tRepository::RecoverInterruptedImports(bool waitForCacheSync)
{
    if (!importLocks)
        importLocks.reset(new ImportLocks());
    const std::string root = IsLocal() ? GetLocalWorkDir() : RemoteJournalRoot(*this, false);
    if (root.empty())
        return;
    auto lockKey = [this, waitForCacheSync](const std::string& objectDir,
                          const std::vector<std::string>& paths) -> std::shared_ptr<void> {
        std::shared_ptr<void> importLock = importLocks->TryHold(GetUrl() + "\n" + objectDir);
        // The cache's list of mirrored names is put back under the lock of
        // the cache's syncs, as the import rewrote it.
        if (!importLock || !IsLocal() || objectDir.empty() ||
            std::find(paths.begin(), paths.end(), MirroredDumpListPath(*this, objectDir)) == paths.end())
            return importLock;
        std::shared_ptr<FileLock> cacheLock = LockMirroredList(*this, objectDir, waitForCacheSync);
        if (!cacheLock)
            return std::shared_ptr<void>();
        return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<FileLock>>>(importLock, cacheLock);
    };
    RecoverAbandonedJournals(root, lockKey, IsLocal() ? nullptr : transport);
}

DumpImportResult tRepository::ImportFromRepo(tRepository& source, const std::string& dumpFile,
                                             const std::string& objectType, const std::string&,
                                             bool allowPasswordReset, bool checkSignature, bool force)
{
    logMessage(LevelVerbose, "%1%: Import from %2%/%3%", logName, source.GetUrl(), dumpFile);
    SetOperationName("ImportFromRepo");
    // What imports that were killed left in the temporary directory.
    RemoveAbandonedTempEntries(DefaultTempDir());
    // The converter's probes and the unpacking check one archive.
    ArchiveVerdictReuse sameArchive;

    // The converter unpacks into the staging directory, never into this
    // repository.
    StagedDump staged(*this);
    std::unique_ptr<IConverter> converter(ConverterManager::getConverter(source, staged.Repository(), dumpFile));
    if (!converter)
        throw RepositoryException(2, XRB_WHERE)
            % ("Unknown archive type. Could not get converter for specified dump file '" + dumpFile + "'");

    std::string dumpType = converter->getObjectType();
    if (dumpType.empty())
        dumpType = "server";
    const std::string objectId = converter->getObjectId();
    if (const DumpClaims* claims = converter->getClaims())
        CheckDumpClaims(*claims);
    CheckForeignDumpValues(dumpType, objectId, converter->getObjectGuid(), converter->getInfoXmlNames());
    CheckNoOtherSpelling(*transport, dumpType, objectId);
    const std::string descriptorName = converter->getInfoXmlNames().back();

    if (!objectType.empty() && objectType != "server") {
        logMessage(LevelDebug, "%1%: Checking dump type match to %2%", logName, objectType);
        DiscoveredManager::CheckObjectType(dumpType, objectType);
    }

    const std::string objectDir = GetObjectDumpDir(dumpType, objectId);
    const std::string descriptor = objectDir.empty() ? descriptorName : JoinPath({objectDir, descriptorName});
    TakeImportLock(objectDir);
    staged.SetKey(objectDir);
    RecoverInterruptedImports(true);

    DumpImportResult result;
    std::vector<std::string> reencrypted;
    bool runReencryption = true;
    // A copy the repository cache mirrored is no dump of this repository:
    // the dump imported under its name takes its place.
    const bool present = transport->IsExistNoThrow(descriptor);
    const bool mirrored = present && IsHiddenMirroredCopy(descriptor);
    if (present && !mirrored) {
        result = DumpImportResult(descriptor, DumpImportResult::AlreadyPresent);
        // A dump placed by an import that ended before its check (an older
        // build, which made the index entry only then) is led to as well.
        discovered->CreateRepositoryIndexFromImported(
            objectDir, {PropsPathOf(descriptorName)});
        {
            std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
            reader->ReadDescription();
            runReencryption = !reader->verificationString.empty();
        }
        if (runReencryption) {
            const std::string prefix = objectDir.empty() ? std::string() : objectDir + "/";
            for (const std::string& child : GetAllChildBackups(descriptor))
                if (StartsWith(child, prefix))
                    reencrypted.push_back(child.substr(prefix.size()));
        }
    } else {
        std::vector<std::string> volumes;
        source.GetFileParts(dumpFile, volumes);
        if (volumes.empty())
            throw RepositoryException(1, XRB_WHERE) % ("file " + dumpFile + " not exists");
        // The signing tool reads the earlier volumes beside the last one.
        std::vector<std::string> copies;
        for (const std::string& volume : volumes)
            copies.push_back(source.GetLocalFile(volume));
        const bool isSigned = VerifyDumpVolumes(volumes, copies);
        // A check tool ended by the interrupt said nothing of the dump.
        if (!isSigned)
            StopIfInterrupted();
        if (checkSignature && !isSigned && !force)
            return DumpImportResult(std::string(), DumpImportResult::NotSigned);

        std::vector<std::string> imported;
        if (!converter->convert(objectDir, imported))
            throw RepositoryException(2, XRB_WHERE)
                % ("Unable to convert dump file '" + dumpFile + "' into the current format");
        PackedDumpHeader(staged.Repository()).RemoveFiles(objectDir);
        imported.erase(std::remove_if(imported.begin(), imported.end(), IsHeaderMember), imported.end());
        CheckImportedProps(staged.Repository(), objectDir, imported);
        for (const std::string& file : imported)
            if (EndsWith(file, ".xml"))
                RefuseDescriptorOverBounds(&staged.Repository().GetTransport(), InDir(objectDir, file));

        result = DumpImportResult(descriptor, DumpImportResult::Imported);
        if (!isSigned) {
            staged.Repository().MarkUnsignedDump(objectDir, imported);
            result.code = DumpImportResult::NotSigned;
        }
        logMessage(LevelDebug, JoinStrings(imported, ", "));
        // The dump is whole once its descriptor lands: it counts as a full
        // dump, and the GUID index leads to it before that.
        staged.Repository().GetDiscoveredManager().MarkDumpFull(descriptor);
        staged.Check(objectDir, converter->getInfoXmlNames(), mirrored ? descriptor : std::string());
        // What belongs to dumps already here is neither placed nor
        // re-encrypted, and leads to no index entry.
        imported.erase(std::remove_if(imported.begin(), imported.end(),
                                      [&](const std::string& file) {
                                          return staged.IsSkipped(InDir(objectDir, file));
                                      }),
                       imported.end());
        reencrypted = imported;
        std::vector<std::string> indexEntries;
        {
            std::vector<std::string> metadata;
            for (const std::string& file : imported)
                metadata.push_back(file);
            metadata.push_back(PropsPathOf(descriptorName));
            indexEntries =
                staged.Repository().GetDiscoveredManager().IndexEntriesFromImported(objectDir, metadata);
        }
        // For FTP the descriptors are re-encrypted before they are sent; a
        // local repository has them re-encrypted in place.
        if (!IsLocal()) {
            Reencrypt(reencrypted, staged.LocalDir(objectDir), allowPasswordReset, result);
            runReencryption = false;
        }
        staged.Place(indexEntries);
        // The check that follows stores verdicts on these dumps only.
        std::set<std::string>& dumps = broughtDumps[descriptor];
        dumps = {descriptor};
        for (const std::string& file : imported)
            if (EndsWith(file, ".xml"))
                dumps.insert(InDir(objectDir, file));
    }

    if (runReencryption)
        Reencrypt(reencrypted, objectDir.empty() ? GetLocalWorkDir() : GetLocalWorkDir() + "/" + objectDir,
                  allowPasswordReset, result);

    const std::vector<ConverterExceptionPtr>& errors = converter->getErrors();
    logMessage(LevelDebug, "%1% non-critical errors found", errors.size());
    for (const ConverterExceptionPtr& error : errors)
        logMessage(LevelDebug, error->what());
    result.code = ImportCodeAfterConverterErrors(result.code, errors);
    return result;
}

void tRepository::MarkUnsignedDump(const std::string& objectDir, const std::vector<std::string>& imported)
{
    for (const std::string& path : imported) {
        if (!EndsWith(path, ".xml"))
            continue;
        const std::string descriptor = objectDir.empty() ? path : JoinPath({objectDir, path});
        discovered->AddStatusItem(descriptor, "SIGN-ERROR", std::string());
    }
}

std::vector<ValidationResult> tRepository::CheckImported(const std::string& descriptor,
                                                         const std::string& objectType)
{
    logMessage(LevelVerbose, "%1%: Check imported %2%", logName, descriptor);
    std::string dumpType;
    {
        std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(transport, descriptor));
        reader->ReadObject();
        dumpType = reader->objectType;
    }
    const std::string dir = ParentDir(descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string label = GetInfoXmlsLabel(descriptor);

    if (!objectType.empty() && objectType != "server") {
        logMessage(LevelDebug, "%1%: Checking dump type match to %2%", logName, objectType);
        DiscoveredManager::CheckObjectType(dumpType, objectType);
    }

    // The dump's directory is read once for its files and its content check.
    ListingReadsScope sharedReads(*this);

    std::vector<std::string> files;
    CollectDumpFiles(dir, prefix, label, std::string(), files, false);
    // After an import by this repository, the dumps that were there before
    // it (included in a server dump by their stamp) are no part of it: their
    // metadata is neither cleared nor indexed, and their verdicts, read or
    // found, are not stored.
    std::set<std::string> replaced;
    struct VerdictsScope {
        OperationContext& context;
        ~VerdictsScope()
        {
            context.verdictsStoredFor = nullptr;
            context.verdictsReplaced = nullptr;
        }
    } verdictsScope{*operation};
    operation->verdictsReplaced = &replaced;
    const auto brought = broughtDumps.find(descriptor);
    if (brought != broughtDumps.end()) {
        PresentDumps present(*transport, dir, brought->second);
        const std::vector<DumpName> names{DumpName{prefix, label}};
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const std::string& file) { return !present.OwnerOf(file, names).empty(); }),
                    files.end());
        operation->verdictsStoredFor = &brought->second;
    }
    CheckImportedFiles(descriptor, files);
    discovered->CreateRepositoryIndexFromImported(dir, files);
    discovered->MarkDumpFull(descriptor);
    std::vector<ValidationResult> results = ValidateBackup(descriptor, false);
    DeleteStaleVerdicts(replaced);
    return results;
}

void tRepository::CheckImportedFiles(const std::string& descriptor, const std::vector<std::string>& paths)
{
    logMessage(LevelDebug, "Check %1% exported files match to name %2%", paths.size(), descriptor);
    const std::string prefix = GetDumpPrefix(descriptor);
    const std::string label = GetInfoXmlsLabel(descriptor);
    // The paths are relative to the descriptor's directory; a stale status
    // item is dropped by its path in the repository.
    const std::string dir = ParentDir(descriptor);
    for (const std::string& file : paths) {
        if (discovered->CheckImportedPathAndClearStatus(InDir(dir, file), prefix, label,
                                                        operation ? operation->verdictsReplaced : nullptr))
            continue;
        const std::string name = LastComponent(file);
        if (!HasDumpPrefix(name, prefix))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + file + "' does not match to dump prefix '" + prefix + "'");
        if (!DumpLabelEquals(name, label))
            throw RepositoryException(2, XRB_WHERE)
                % ("Dump has wrong format. Archive file '" + file + "' does not match to dump label '" + label + "'");
    }
    logMessage(LevelDebug, "All files match to name %1%", descriptor);
}

} // namespace orlax
