// Export to another repository: an unpacked dump (with its increments and
// child dumps) becomes one packed dump, streamed by tar through the SHA-1
// digest straight into the destination's volumes and closed by the signature
// block; packed dumps are copied between repositories.
//
// Nothing the size of the archive touches the local disk: only the
// descriptors (the re-encryption tool works on the copies) and the small
// files of the metadata directories (which commands running beside the
// export rewrite: tar reads a copy taken once) are copied into a staging
// directory; tar reads every other item where it lies in the dump, its name
// given to it as it is, and the copies in the staging directory.
// Because tar follows links, a link inside the dump's own tree is refused
// before anything is staged: it would ship whatever file of this host it
// points at.  The volumes are written under passing names (part files, see
// part_files.h) and renamed into place once the archive is signed: a failed
// export removes only what it wrote, and an earlier export of the same name
// stays whole until then.  The name never holds volumes of two archives at
// once, so a stopped export leaves the earlier archive, none, or the new
// one; the next export of the name removes the part files that stopped ones
// left.  A storage that renames nothing gets the archive written under its
// own name (whether it renames is asked before the first byte).  An export that succeeds leaves exactly its own
// volumes under the name.
#include "repository-transport/repository/deletion_marker.h"
#include "repository-transport/repository/repository.h"

#include "commons/beneath_root.h"
#include "commons/exceptions.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/temp_files.h"
#include "commons/text_log.h"
#include "commons/xml_document.h"
#include "repository-transport/archive/archive_create.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/base/archive_settings.h"
#include "repository-transport/content/dump_content_index.h"
#include "repository-transport/operations/export_staging.h"
#include "repository-transport/operations/export_stream.h"
#include "repository-transport/operations/part_files.h"
#include "repository-transport/operations/volume_placement.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/transport/path_component.h"
#include "repository-transport/signing/signature_block.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace orlax {

namespace {

const char kEncryptToolName[] = "dumpcloak";
const char kMapRootName[] = "dump-files";

void logFailure(const ExTraceableBase<ExDefault>& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

} // namespace

// ---- the re-encryption tool ------------------------------------------------

void WriteDumpFilesMap(const std::string& mapFile, const std::vector<std::string>& paths,
                       const std::string& sourceDir)
{
    tXmlXrbDocument document;
    document.initNewDoc(kMapRootName);
    document.setAttribute(document.root, "source-directory", sourceDir);
    for (const std::string& path : paths) {
        if (EndsWith(path, ".xml"))
            document.addTextChild(document.root, "file", path);
    }
    document.saveToFileAtomically(mapFile);
}

tLogExecCmd MakeBackupEncryptCmd()
{
    return tLogExecCmd(getAdminSbinTool(kEncryptToolName));
}

// ---- streamed archive ------------------------------------------------------

size_t tRepository::CreateArchiveCallback(char* data, size_t length, void* context)
{
    DigestAndWriteArchiveBytes(data, length, *static_cast<ArchiveWriteContext*>(context));
    return length;
}

namespace {

// The pack's log line: the names joined are a text per file of the dump,
// made only for a log that takes the line, in one piece (joined, not
// formatted), and not kept past it.
void LogPack(const std::string& logName, IRepository& source, const std::string& sourceDir,
             const std::string& archiveName, const PackSettings& settings)
{
    LogFacade* log = LogFacade::instance();
    if (!log || !log->enabled(LevelVerbose))
        return;
    size_t length = 0;
    for (const std::string& name : settings.names)
        length += name.size() + 2;
    std::string line;
    line.reserve(length + logName.size() + sourceDir.size() + archiveName.size() + 256);
    line.append(logName).append(": Pack ");
    for (size_t i = 0; i < settings.names.size(); ++i)
        line.append(i == 0 ? " " : ", ").append(settings.names[i]);
    line.append(" from ").append(source.GetUrl()).append("/").append(sourceDir).append(" to ").append(archiveName);
    line.append(". Additional files count: ").append(std::to_string(settings.extraMembers.size()));
    line.append(". Split size: ").append(std::to_string(settings.splitSize));
    log->write(LevelVerbose, line);
}

// Streams the archive of localSource into the destination's volumes, the
// first named firstVolume, and closes it with the signature block; context
// (made here) holds its volumes, also when it fails.  The volumes are cut
// here, not by tar's split.
void StreamSignedArchive(tRepository& destination, const std::string& localSource, const std::string& firstVolume,
                         const PackSettings& settings, const UserInfo& user,
                         std::unique_ptr<ArchiveWriteContext>& context)
{
    context.reset(new ArchiveWriteContext);
    context->repository = &destination;
    context->archiveName = firstVolume;
    context->splitSize = settings.splitSize;
    const std::unique_ptr<SigningKeysAhead> signingKeys = SigningKeysInAdvance::Claim();
    CreateArchive(localSource, settings, user, &ArchiveChunkWriter::Take, context.get(), kArchiveBlockSize,
                  &ArchiveChunkWriter::DigestTap, context.get());
    if (context->volumeNames.empty())
        throw RepositoryException(0, XRB_WHERE) % ("Unable to pack " + localSource + ": tar wrote no data");

    const std::pair<std::string, std::string>& keys = signingKeys->Take();
    std::string block = composeSignatureText(context->digest, keys.first, keys.second);
    tRepositoryTransport& transport = destination.GetTransport();
    WriteWhole(transport, block);
    transport.CloseFile();
}

} // namespace

void tRepository::Pack(IRepository& source, const std::string& sourceDir, const std::string& archiveName,
                       const PackSettings& settings, std::vector<std::string>* volumeNames,
                       std::vector<long>* volumeSizes, bool streamed, const UserInfo& user)
{
    LogPack(logName, source, sourceDir, archiveName, settings);
    const std::string localSource = source.GetTransport().GetLocalDirFiles(sourceDir, settings.names);
    if (!streamed) {
        const std::string localArchive = (fs::path(GetLocalWorkDir()) / archiveName).string();
        std::vector<std::string> volumes;
        std::vector<int64_t> sizes;
        CreateArchive(localSource, localArchive, settings, user, &volumes, &sizes);
        for (const std::string& volume : volumes) {
            if (volumeNames)
                volumeNames->push_back(fs::path(volume).filename().string());
        }
        if (volumeSizes)
            volumeSizes->insert(volumeSizes->end(), sizes.begin(), sizes.end());
        RegisterFiles(GetLocalWorkDir(), volumes);
        ReceiveDir(fs::path(archiveName).parent_path().string());
        return;
    }

    // Written under passing names and placed once signed; where the storage
    // renames nothing, written under the archive's names.
    tRepositoryTransport& destination = GetTransport();
    std::unique_ptr<ArchiveWriteContext> context;
    Placement placement;
    try {
        WriteArchive(destination, logName, archiveName, settings.splitSize < 1, placement,
                     [&](const std::string& firstVolume, std::vector<std::string>& written) {
                         StreamSignedArchive(*this, localSource, firstVolume, settings, user, context);
                         written = context->volumeNames;
                     });
    } catch (...) {
        try {
            destination.CloseFile();
        } catch (const std::exception& e) {
            logMessage(LevelVerbose, "Unable to close %1%: %2%", archiveName, std::string(e.what()));
        }
        // Nothing of this archive stays, under a passing name or its own.
        if (context && placement.passing.empty() && placement.placed.empty() && !placement.keep)
            RemoveFailedVolumes(destination, logName, context->volumeNames);
        RemoveFailedVolumes(destination, logName, placement);
        try {
            if (context && context->firstFailure)
                std::rethrow_exception(context->firstFailure);
            throw;
        } catch (...) {
            RethrowNamingArchive(archiveName);
        }
    }
    if (volumeNames)
        volumeNames->swap(placement.placed);
    if (volumeSizes)
        volumeSizes->swap(context->volumeSizes);
}

// ---- export of an unpacked dump ---------------------------------------------

// One export of an unpacked dump, in its steps, and the state they share.
// The guards go in reverse order of declaration, on success and failure
// alike: header files, staging repository, map file, staging tree (links
// removed, never followed), and what the search found of the included
// dumps.
class UnpackedDumpExport {
public:
    UnpackedDumpExport(tRepository& source, const std::string& dump)
        : source_(source), operation_(source), dump_(dump)
    {
    }

    ~UnpackedDumpExport() { operation_.context().foundIncluded = nullptr; }

    UnpackedDumpExport(const UnpackedDumpExport&) = delete;
    UnpackedDumpExport& operator=(const UnpackedDumpExport&) = delete;

    // The dumps the archive holds: the dump, or with includeIncrements its
    // chain of increments up to it.
    void FindChain(bool includeIncrements)
    {
        SplitPath(dump_, directory_, descriptor_);
        if (!directory_.empty() && directory_.back() == '/')
            directory_.pop_back();
        prefix_ = GetDumpPrefix(descriptor_);
        label_ = GetInfoXmlsLabel(descriptor_);
        std::string firstStamp, secondStamp;
        ParseDumpTimestamps(descriptor_, firstStamp, secondStamp);
        if (includeIncrements) {
            for (const std::string& name : source_.FindIncrementalBackups(directory_, prefix_, firstStamp)) {
                std::string first, second;
                ParseDumpTimestamps(name, first, second);
                if (second <= secondStamp)
                    chain_.push_back(name);
            }
        }
        if (chain_.empty())
            chain_.push_back(descriptor_);
        for (const std::string& name : chain_)
            RefuseDescriptorOverBounds(&source_.GetTransport(), InDir(directory_, name));
        sourceRoot_ = fs::path(source_.GetLocalWorkDir()) / directory_;
    }

    // What the archive will hold, with no link in it, checked before
    // anything is built or written.  With one dump, the search for its files
    // also finds its included dumps, which its content index and its check
    // (when no outcome is stored) ask for: the repository answers from what
    // was found until the dump's info is read (WriteHeader).
    void ListItems()
    {
        linkCheck_.emplace(sourceRoot_);
        if (chain_.size() == 1) {
            found_ = tRepository::FoundIncluded{directory_, prefix_, GetInfoXmlsLabel(chain_.front()), {}};
            items_ = CollectDumpItems(source_, directory_, prefix_, chain_, &found_.files);
            operation_.context().foundIncluded = &found_;
        } else {
            items_ = CollectDumpItems(source_, directory_, prefix_, chain_);
        }
        for (const std::string& item : items_)
            linkCheck_->Refuse(item);
    }

    // The descriptors copied into a staging directory and handed to the
    // re-encryption tool.  They are all listed by now: the content index
    // adds files to metadata directories only.  What exports that were
    // stopped left in the temporary directory goes first.
    void StageDescriptors()
    {
        RemoveAbandonedTempEntries(DefaultTempDir());
        // Absolute: tar is told where the source lies, and where the staged
        // copies do, directory by directory.
        staging_.emplace(fs::absolute(MakeTransportTempDir()).string());
        StageItems(sourceRoot_, staging_->path, items_, Staged::Copies);
        map_.emplace(MakeTempFile(kRepoTransportTmpPrefix));
        WriteDumpFilesMap(map_->path, items_, staging_->path);
        tLogExecCmd encrypt = MakeBackupEncryptCmd();
        encrypt.addArg("--decrypt-by-orlax");
        encrypt.addArg("-backup-files-map");
        encrypt.addArg(map_->path);
        encrypt.executeLogged(1000);
    }

    // The dump's content index files, built where missing.  They lie in
    // metadata directories: where one lies outside what was listed (its
    // directory is new), the dump is listed again and only items new to the
    // list are checked for links.
    void CollectIndexFiles()
    {
        // The descriptor's path within this repository, which the index
        // takes as it is.
        DumpContentIndex index(source_, GetRelativePath(std::string(), InDir(directory_, chain_.back())), "", "", "");
        index.CollectIndexFiles(&indexFiles_);
        if (!IndexFilesListed(indexFiles_, sourceRoot_, items_)) {
            items_ = CollectDumpItems(source_, directory_, prefix_, chain_);
            linkCheck_->Reread();
            for (const std::string& item : items_)
                linkCheck_->Refuse(item);
        }
        // A line per file of the dump: joined, not formatted, and written
        // in blocks.
        if (LogFacade* log = LogFacade::instance(); log && log->enabled(LevelVerbose)) {
            ScopedLogBatch batch;
            for (const std::string& item : items_)
                log->write(LevelVerbose, "Add item to include_files: " + item);
        }
        linkCheck_.reset();
    }

    // The packed dump's header and index, with the staged descriptor's
    // properties, linked into the staging directory under their member
    // names, with the dump's own time.
    void WriteHeader()
    {
        stagingRepository_.reset(CreateLocalRepository(staging_->path));
        BackupInfo info = source_.GetBackupInfo(dump_, false);
        operation_.context().foundIncluded = nullptr;
        BackupProperties staged;
        ReadBackupProperties(stagingRepository_->GetTransport(), descriptor_, staged);
        info.verificationString = staged.verificationString;
        info.encryptionType = staged.encryptionType;
        info.relatedDumps = staged.relatedDumps;

        if (!PackedDumpHeader(source_).Create(info, indexFiles_, header_))
            return;
        const std::time_t dumpTime = fs::last_write_time(sourceRoot_ / descriptor_);
        for (const auto& member : header_) {
            headerFiles_.emplace_back(member.first);
            boost::system::error_code ignored;
            fs::last_write_time(member.first, dumpTime, ignored);
            const std::string link = staging_->path + "/" + member.second;
            logMessage(LevelVerbose, "Link %1% to %2%", member.first, link);
            fs::create_symlink(member.first, link, ignored);
        }
    }

    // The metadata copied last (once the export has written there what it
    // writes), and what tar is told: every name but the staged copies is
    // read in the source itself, given to tar as it is (no staging tree of
    // one link per file to make and remove, and the same archive).
    PackSettings StageMetadataForTar(xrbrepo_int64_t splitSize)
    {
        MetadataMembers metadata;
        StageItems(sourceRoot_, staging_->path, items_, Staged::Metadata, &metadata);

        PackSettings settings;
        settings.extraMembers = header_;
        settings.compression = 0;
        settings.splitSize = splitSize;
        settings.origin = fs::absolute(sourceRoot_).string();
        // A copied metadata directory is named with each of its members, in
        // the order tar packs the source directory: the order the copy reads
        // in may differ.  A tar that cannot be told that a directory's
        // members follow it packs the copy as it reads it.
        const bool membersNamed = TarVersionAtLeast(InstalledTarVersion(), 1, 29);
        settings.names.reserve(items_.size());
        for (std::string& item : items_) {
            const auto copied = metadata.byItem.find(item);
            if (copied == metadata.byItem.end()) {
                if (IsStagedCopy(item))
                    settings.readInSource.insert(item);
                settings.names.push_back(std::move(item));
            } else if (membersNamed) {
                for (const std::string& member : copied->second) {
                    settings.readInSource.insert(member);
                    settings.names.push_back(member);
                }
            } else {
                settings.readInSource.insert(item);
                settings.names.push_back(std::move(item));
            }
        }
        if (membersNamed)
            settings.unrecursed = std::move(metadata.directories);
        return settings;
    }

    // The archive's path in the destination: the file name given, or the
    // dump's prefix and label.
    std::string ArchivePath(const std::string& destinationDir, const std::string& fileName,
                            const std::string& fileExtension) const
    {
        std::string baseName = fileName;
        if (baseName.empty()) {
            baseName = prefix_ + "_" + label_;
            if (fileExtension.empty())
                baseName += ".tgz";
        }
        std::string suffix = fileExtension;
        if (!suffix.empty() && suffix[0] != '.')
            suffix = "." + suffix;
        return destinationDir + "/" + baseName + suffix;
    }

    tRepository& StagingRepository() { return *stagingRepository_; }

private:
    tRepository& source_;
    tRepository::OperationScope operation_;
    const std::string dump_;
    std::string directory_, descriptor_, prefix_, label_;
    fs::path sourceRoot_;
    std::list<std::string> chain_;
    std::vector<std::string> items_;
    tRepository::FoundIncluded found_;
    std::optional<LinkCheck> linkCheck_;
    std::optional<TempDirGuard> staging_;
    std::optional<TempFileGuard> map_;
    std::list<ContentIndexFiles> indexFiles_;
    std::map<std::string, std::string> header_;
    std::unique_ptr<tRepository> stagingRepository_;
    std::vector<TempFileGuard> headerFiles_;
};

void tRepository::ExportToRepo(const std::string& dump, IRepository& destination, const std::string& destinationDir,
                               const std::string& fileName, const std::string& fileExtension,
                               CompressionLevel /*compression: the archive is always plain tar*/,
                               xrbrepo_int64_t splitSize, std::vector<std::string>* names,
                               std::vector<long>* sizes, bool includeIncrements)
{
    const std::string extWithDot = fileExtension.empty() ? std::string() : "." + fileExtension;
    const std::string dirSlash = destinationDir.empty() ? std::string() : destinationDir + "/";
    logMessage(LevelVerbose, "%1%: Export from %2% to %3%/%4%%5%%6%", logName, dump, destination.GetUrl(), dirSlash,
               fileName, extWithDot);

    // The destination's directory is looked for (and made) while the dump is
    // listed, checked and its descriptors staged for the re-encryption tool:
    // on a storage over the network that is the login, which so costs the
    // export little.  Its failure is raised before anything of the source is
    // written, and before a failure of that work, as when it came first.
    WorkAhead destinationCheck([&destination, &destinationDir] { CheckDestinationDir(destination, destinationDir); });
    // So is the installed tar's version, which the archive's options depend
    // on: its run is then off the way to the archive.  A failure shows where
    // the version is asked for again.  The first digest of the process sets
    // up the crypto library's SHA-1 (a few milliseconds), which the
    // archive's own digest then finds done; its failure too shows there.
    WorkAhead tarVersion([] {
        InstalledTarVersion();
        Digest warmUp;
    });

    // Asked for once the dump is listed and checked (SigningKeysInAdvance);
    // it ends after the export's own steps.
    std::optional<SigningKeysInAdvance> signingKeys;
    UnpackedDumpExport exported(*this, dump);
    try {
        exported.FindChain(includeIncrements);
        exported.ListItems();
        signingKeys.emplace();
        exported.StageDescriptors();
    } catch (...) {
        destinationCheck.Wait();
        throw;
    }
    destinationCheck.Wait();
    exported.CollectIndexFiles();
    exported.WriteHeader();
    const PackSettings settings = exported.StageMetadataForTar(splitSize);
    const std::string archive = exported.ArchivePath(destinationDir, fileName, fileExtension);

    // The listings and checks above held several texts per file of the dump,
    // freed by now: their pages stay with the heap, where the pack's own
    // texts (its log line, its member lists) reuse them.  Given back, they
    // would be faulted in anew, page by page (the grown heap is no longer
    // advised for huge pages), which where a first touch is dear cost more
    // than the megabytes kept; the archive's buffers lie in a mapping of
    // their own.
    destination.Pack(exported.StagingRepository(), "", archive, settings, names, sizes, true, UserInfo());
}

// ---- copies of packed dumps ------------------------------------------------

void tRepository::PackedExportToRepo(const std::string& archive, IRepository& destination,
                                     const std::string& destinationPath, bool joinVolumes)
{
    logMessage(LevelVerbose, "%1%: Export file from %2% to %3%/%4%", logName, archive, destination.GetUrl(),
               destinationPath);
    if (archive.empty())
        throw RepositoryException(0, XRB_WHERE) % "path to exporting file is empty";
    if (destinationPath.empty())
        throw RepositoryException(0, XRB_WHERE) % "destination path path is empty";

    try {
        std::vector<std::string> sources;
        if (joinVolumes)
            GetFileParts(archive, sources);
        else
            sources.push_back(archive);

        CheckPathInRoot(destinationPath);
        // The destination directory is a repository root: what is written
        // below it is reached without following a link.
        // The root itself is made when missing (a copy into a directory of
        // its own, as the child dumps' copies are).
        const std::string root = destination.GetTransport().GetLocalWorkDir();
        // A storage other than a local directory gets the copy made in its
        // local working directory.
        const bool remote = dynamic_cast<tRepositoryLocal*>(&destination.GetTransport()) == nullptr;
        // (Boost refuses to create "." or "./", the current directory.)
        if (!fs::is_directory(root))
            fs::create_directories(root);
        const tBeneathRoot beneath(root);
        const fs::path target(transport_detail::TrimLeadingSeparators(destinationPath));
        if (!target.parent_path().empty())
            beneath.makeDirs(target.parent_path().string(), 0777);

        // The copy is written under a temporary name beside the target and
        // renamed when complete: a failed copy never leaves a partial file
        // under the target's name (nor overwrites the source when both are
        // the same file).
        // The name carries this process's mark: what copies that were
        // stopped left there goes first.
        // A copy or export that was stopped while it replaced an earlier
        // archive here may have left the only whole archive of its name as
        // a part file: it takes the name first.
        if (!remote) {
            std::list<FileBaseInfo> entries;
            const std::string dir = target.parent_path().string();
            if (ListDirIfPresent(destination.GetTransport(), dir, entries))
                RestoreStoppedReplacements(destination.GetTransport(), logName, dir, entries);
        }
        RemoveAbandonedPartFiles(beneath, target.parent_path().string());
        // Named as an export's single volume about to take its name, so
        // that what a copy killed while it replaces an earlier archive left
        // is placed by the next run (RestoreStoppedReplacements).
        const std::string partRel = PassingArchiveName(target.string()) + "r";
        const UniqueFd part = beneath.open(partRel, O_WRONLY | O_CREAT | O_EXCL, 0644);
        try {
            if (::fchmod(part.get(), 0644) != 0) // whatever the umask
                throw OutputStreamException();
            for (const std::string& volume : sources)
                GetTransport().AppendTo(volume, part.get());
            // The source is read: its server may let this address hold one
            // connection only, and the destination may be on it.
            GetTransport().HangUp();
            if (remote) {
                // Uploaded as the export's volumes are; the local copy goes.
                StoreLocalArchive(destination.GetTransport(), logName, (fs::path(root) / partRel).string(),
                                  target.string());
                beneath.remove(partRel);
            } else {
                // An earlier archive of the name with more volumes than this
                // one goes first: the copy's name never leads volumes of
                // another.
                RefuseForeignVolumes(destination.GetTransport(), destinationPath);
                ArchiveNameHold hold(destination.GetTransport(), logName, destinationPath);
                const std::set<std::string>& earlier = hold.EarlierVolumes();
                if (!earlier.empty() && (earlier.size() > 1 || !earlier.count(target.filename().string())))
                    RemoveEarlierArchive(destination.GetTransport(), logName, destinationPath, hold);
                beneath.rename(partRel, target.string());
                hold.Release();
            }
        } catch (...) {
            try {
                beneath.remove(partRel);
            } catch (const std::exception&) {
            }
            throw;
        }
        destination.GetTransport().ReceiveDir("");
    } catch (const TransportException&) {
        throw;
    } catch (const RepositoryException&) {
        throw;
    } catch (const ExTraceableBase<ExDefault>& e) {
        logFailure(e);
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to export file: ") + e.what());
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        throw RepositoryException(0, XRB_WHERE) % (std::string("unable to export file: ") + e.what());
    }
}

void tRepository::PackedExport(const std::string& archive, const std::string& destinationStorage,
                               const std::string& destinationPassword, bool joinVolumes, bool passive)
{
    std::string directory, name;
    // A storage string that ends with '/' names a directory and no file.
    if (EndsWith(destinationStorage, "/"))
        directory = destinationStorage;
    else
        SplitPath(destinationStorage, directory, name);
    std::unique_ptr<tRepository> destination;
    try {
        destination.reset(CreateRepository(directory, destinationPassword, passive));
    } catch (const std::exception& e) {
        logMessage(LevelVerbose, "Error: %1%", std::string(e.what()));
        TransportException error(XRB_WHERE);
        error.kind = 0;
        // The storage string may carry "user:password@", with any character in
        // the password: it is shown only as masked.
        throw error % ("unable to connect to repository " + MaskStorageString(directory) + " " + e.what());
    }
    PackedExportToRepo(archive, *destination, name, joinVolumes);
}

} // namespace orlax
