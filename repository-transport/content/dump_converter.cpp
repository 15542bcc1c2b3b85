/*
 * Turns a dump in a source repository into files of a destination repository, or lifts a
 * descriptor that is already in a repository. ConverterManager::getConverter tries the tar-reading
 * tConverterOrx9 first and then the tool-driven tConverterOrx8, each made through tConverterOrx10,
 * and hands back the first that is prepared. Preparing learns the object's type, id, GUID and
 * descriptor names; both inner converters refuse to convert without it. tConverterOrx10::convert
 * lets its inner converter write the dump, then runs the legacy10-lift tool on each descriptor
 * named by it. The two preparing stages report most failures as "not prepared", so that the search
 * can go on, while the exceptions that escape end it.
 */
#include "repository-transport/content/dump_converter.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/params.h"
#include "commons/product_paths.h"
#include "commons/string_utils.h"
#include "commons/syslib/path_text.h"
#include "commons/temp_files.h"
#include "repository-transport/archive/archive_extract.h"
#include "repository-transport/archive/archive_stream_reader.h"
#include "repository-transport/repository/discovered_manager.h"
#include "repository-transport/repository/dump_props.h"
#include "repository-transport/base/dump_import_result.h"
#include "repository-transport/archive/dump_naming.h"
#include "repository-transport/repository/info_xml_reader.h"
#include "repository-transport/transport/local_transport.h"
#include "repository-transport/archive/packed_dump_header.h"
#include "repository-transport/repository/repository.h"
#include "repository-transport/transport/path_component.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

namespace orlax {

namespace {

// Exit statuses of the lift tools that get an exception of their own. getConverter compares both
// with the status kept from legacy9-lift, and tConverterOrx10::convert compares the second with
// that of legacy10-lift.
const int kToolTooOld = 114;
const int kToolRefused = 117;

// Without a LogFacade instance the failure goes unrecorded, and the caller carries on just the
// same.
void logFailure(const IExTraceable& e)
{
    if (LogFacade* log = LogFacade::instance())
        log->logException(e);
}

// Runs a prepare step: an archiver, transport or repository failure, and an
// archive that cannot be read as tar, leave the converter unprepared
// (logged) so that the next converter is tried; a file that does not exist
// (repository code 1) is the caller's error.
template <class Step>
bool PrepareLogged(Step step)
{
    try {
        return step();
    } catch (const Exc<&IRepository::ArchiverError>& e) {
        logFailure(e);
    } catch (const Exc<&ArchiveStreamReader::BrokenTarArchive>& e) {
        logFailure(e);
    } catch (const TransportException& e) {
        // A storage that cannot be reached answers for no converter.
        if (e.kind != NotFound && e.kind != LocalError)
            throw;
        logFailure(e);
    } catch (const RepositoryException& e) {
        if (e.code == 1)
            throw;
        logFailure(e);
    }
    // A logged failure ends here and looks to the caller just like a step that returned false
    // itself. Exceptions of types not listed above pass through.
    return false;
}

tLogExecCmd ToolCommand(const std::string& path)
{
    return tLogExecCmd(path);
}

} // namespace

// NotSigned outranks the converter errors. Otherwise the first error decides, even over a
// successful import: an import code of 0 with errors of codes 5 and 7 gives 5.
int ImportCodeAfterConverterErrors(int importCode, const std::vector<ConverterExceptionPtr>& errors)
{
    if (errors.empty() || importCode == DumpImportResult::NotSigned)
        return importCode;
    return errors.front()->code;
}

std::string GetLegacy9ToolPath()
{
    return joinPath(GetParam("PRODUCT_ROOT_D"), "bin/legacy9-lift");
}

std::string tBaseOrx10Converter::getToolPath()
{
    return joinPath(joinPath(GetParam("PRODUCT_ROOT_D"), "bin"), "legacy10-lift");
}

namespace {

// Why path is no regular file to read ("" when it is one): it is opened
// without following a link at path itself and without waiting (a FIFO or a
// device placed there never holds the reader up), and examined open.
std::string refuseIrregularFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "unable to open '" + path + "': " + std::strerror(errno);
    struct stat st;
    // The type is taken from the open descriptor, not from the path, so it belongs to the very
    // file that was opened even if the path is replaced meanwhile. A failing fstat counts as not
    // regular.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? std::string() : "'" + path + "' is no regular file";
}

} // namespace

// ---- tConverter ----------------------------------------------------------------

tConverter::tConverter(tRepository& source, const std::string& dumpName, tRepository& destination)
    : source(source), dumpName(dumpName), destination(destination), prepared(false), errorCode(0)
{
}

// Keeps the volumes in the order GetFileParts gave them, which matters to whoever reads a
// multi-volume archive from the result.
std::vector<std::string> tConverter::GetLocalVolumes()
{
    std::vector<std::string> volumes;
    source.GetFileParts(dumpName, volumes);
    std::vector<std::string> local;
    for (const std::string& volume : volumes)
        local.push_back(source.GetLocalFile(volume));
    return local;
}

// ---- tConverterOrx9 -----------------------------------------------------------

bool tConverterOrx9::prepare()
{
    // Filled by the first guarded step and shared with the two that follow. CheckDumpArchive
    // stands between the guarded steps on purpose of scope: what it throws is not turned into
    // false by PrepareLogged but reaches the caller and ends the search for a converter.
    std::vector<std::string> volumes;
    if (!PrepareLogged([&] {
            volumes = GetLocalVolumes();
            CheckArchiveReadable(volumes);
            return true;
        }))
        return false;
    // A tar archive whose own tree holds a link or a special member is no
    // dump of any version: it is refused as one of the wrong format before
    // anything of it is extracted, and no other converter gets it.  Within
    // an import the headers read above serve this check and the extraction.
    CheckDumpArchive(volumes);
    return PrepareLogged([&] { return PrepareFromArchive(volumes); });
}

// Extracts just enough of the archive to identify the dump, opens the extracted tree as a small
// repository and reads up to three sources from it. The descriptor gives type and GUID, the props
// give the id and may replace the GUID, and the packed header may replace the type. What each
// source said is also kept separately in claims, so that a disagreement stays visible after the
// merged fields are set.
bool tConverterOrx9::PrepareFromArchive(const std::vector<std::string>& volumes)
{
    // Declared before the repository opened on its path, so it is destroyed after it. Whatever is
    // needed later has to be copied into members before this method returns.
    TempDirGuard work(MakeTransportTempDir());

    std::vector<std::string> discoveredLines;
    std::vector<std::string> rootLines;
    // A dump without metadata still has its descriptors at the root.
    try {
        ExtractArchiveSubDir(volumes, kDiscoveredDirName, work.path, discoveredLines);
    } catch (const Exc<&IRepository::ArchiverError>& e) {
        logMessage(LevelDebug, "no metadata in archive %1%: %2%", dumpName, e.what());
    }
    // Of the top level only the descriptors and the header are read here;
    // the content files are unpacked once, by the conversion.
    ExtractArchiveRootFiles(
        volumes, work.path,
        [](const std::string& name) { return EndsWith(name, ".xml") || name == kDumpHeaderMemberName; }, rootLines);

    std::list<std::string> xmlNames;
    bool hasHeader = false;
    for (const std::string& line : rootLines) {
        if (EndsWith(line, ".xml"))
            xmlNames.push_back(line);
        if (line == kDumpHeaderMemberName)
            hasHeader = true;
    }
    // Sorting is by bytes and the last name is taken as the main descriptor: of "info_2401.xml"
    // and "info_2402.xml" it is the second. The order follows the stamp just where the names agree
    // up to it; a differing prefix decides first.
    xmlNames.sort();
    if (xmlNames.empty()) {
        logMessage(LevelDebug, "root of archive %1% doesn't contain xml files", dumpName);
        return false;
    }
    const std::string& descriptor = xmlNames.back();
    if (GetInfoXmlsLabel(descriptor).empty()) {
        logMessage(LevelDebug, "info file is mailformed: %1%", descriptor);
        return false;
    }
    // What was extracted is read only as the regular files it must be.
    for (const std::string& name : hasHeader ? std::vector<std::string>{descriptor, kDumpHeaderMemberName}
                                             : std::vector<std::string>{descriptor}) {
        // The check comes before the first read of either file. The exception below carries code
        // 2, not 1, so PrepareLogged logs it and prepare() returns false.
        const std::string refusal = refuseIrregularFile(joinPath(work.path, name));
        if (!refusal.empty())
            throw RepositoryException(2, XRB_WHERE) % ("Dump has wrong format: " + refusal);
    }

    std::unique_ptr<tRepository> local(CreateLocalRepository(work.path));
    {
        // The reader is given a pointer into local's transport, so it must not outlive local; the
        // block ends it as soon as its values are copied.
        std::unique_ptr<tInfoXmlReader> reader(InfoXmlReaderFactory::Create(&local->GetTransport(), descriptor));
        reader->ReadObject();
        objectType = reader->objectType;
        objectGuid = reader->objectGuid;
        // Starts from empty claims, so that a repeated prepare() carries nothing over from an
        // earlier one.
        claims = DumpClaims();
        claims.descriptorName = descriptor;
        claims.descriptorType = reader->objectType;
        claims.descriptorObjectName = reader->objectName;
        claims.descriptorGuid = reader->objectGuid;
    }
    // All descriptors at the root are kept, not just the one read above, because
    // tConverterOrx10::convert runs the lift tool on each name in this list.
    infoXmlNames = xmlNames;

    // Props that are no props of a sound dump leave the dump's object to its
    // descriptor alone; the import refuses the dump for them.
    claims.propsRefusal =
        RefusalOfForeignProps(*local, local->JoinPath({local->GetDiscoveredPath(descriptor), kKeyProps}));
    // With a refusal the props are not read at all: objectId is not set here, the GUID stays that
    // of the descriptor, and claims has no props values.
    if (claims.propsRefusal.empty()) {
        DiscoveredManager discovered(*local, "tConverterOrx9");
        const DiscoveredItems items = discovered.GetDiscoveredItems(descriptor);
        objectId = items.props.objectid;
        // An empty GUID in the props must not wipe out the one the descriptor gave.
        if (!items.props.GUID.empty())
            objectGuid = items.props.GUID;
        claims.propsObjectId = items.props.objectid;
        claims.propsGuid = items.props.GUID;
    }

    if (hasHeader) {
        PackedDumpHeader header(*local);
        BackupInfo info;
        // The header's word on the type replaces the descriptor's when the header can be read and
        // names a path. The type is derived from that path, which is kept in claims as well.
        if (header.ReadFromFile(info) && !info.fullName.empty()) {
            objectType = GetDumpObjectType(info.fullName);
            claims.headerPath = info.fullName;
        }
    }
    // Set last, so that an exception or an early return above leaves the converter unprepared even
    // though some fields may already be filled.
    prepared = true;
    return true;
}

// Unpacks the whole dump straight into the destination; the temporary tree used by prepare() plays
// no part. Directory entries, which end in '/', are not reported: "a/" and "a/x.xml" add just
// "a/x.xml" to produced. An archive that yields no files therefore counts as a failed conversion.
bool tConverterOrx9::convert(const std::string& targetDir, std::vector<std::string>& produced)
{
    if (!prepared)
        return false;
    std::vector<std::string> volumes;
    source.GetFileParts(dumpName, volumes);
    std::vector<std::string> extracted;
    source.UnpackToRepo(volumes, destination, targetDir, &extracted, UnpackSettings());
    for (const std::string& line : extracted)
        if (!line.empty() && line[line.size() - 1] != '/')
            produced.push_back(line);
    return !produced.empty();
}

// ---- tConverterOrx8 -----------------------------------------------------------

bool tConverterOrx8::prepare()
{
    return PrepareLogged([this] { return PrepareWithTool(); });
}

// Asks legacy9-lift to describe the dump. It is given a single file, so a dump of no volume or of
// several is declined before a local file is requested. Those two cases leave errorCode untouched,
// and getConverter then finds no special reason for the failure.
bool tConverterOrx8::PrepareWithTool()
{
    std::vector<std::string> volumes;
    source.GetFileParts(dumpName, volumes);
    if (volumes.empty()) {
        logMessage(LevelDebug, "Error during archive processing: archive file not found");
        return false;
    }
    if (volumes.size() > 1) {
        logMessage(LevelDebug, "Error during archive processing: could not process several archive files together");
        return false;
    }
    const std::string local = source.GetLocalFile(volumes.front());

    tLogExecCmd info = ToolCommand(GetLegacy9ToolPath());
    info.addArg("info").addArg(local);
    const int status = info.executeNoThrow();
    if (status != 0) {
        // Kept for getConverter, which reads both after the failed prepare() and turns certain
        // statuses into exceptions.
        errorCode = status;
        errorText = info.getStderr();
        logMessage(LevelDebug, "Could not get info for dump from legacy9-lift utility: exitcode %1% is returned",
                   status);
        return false;
    }
    ParseInfo(info.getStdout());
    prepared = true;
    return true;
}

// Reads the tool's "key: value" lines into the members and then works out the descriptor's name.
// Lines with other prefixes are passed over, and a key that occurs twice keeps its last value. The
// values are taken as they stand; convert() checks the timestamp before using it.
void tConverterOrx8::ParseInfo(const std::string& output)
{
    struct Key {
        const char* prefix;
        std::string* value;
        const char* logFormat;
    } keys[] = {
        {"object_type: ", &objectType, "object type is set to %1%"},
        {"object_id: ", &objectId, "object id is set to %1%"},
        {"object_guid: ", &objectGuid, "object guid is set to %1%"},
        {"timestamp: ", &timestamp, nullptr},
    };
    std::string::size_type start = 0;
    while (start < output.size()) {
        std::string::size_type end = output.find('\n', start);
        // A last line without a line feed is read too: for the output "ab" end becomes 2 and start
        // 3, which ends the loop.
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        for (const Key& key : keys) {
            if (!StartsWith(line, key.prefix))
                continue;
            *key.value = line.substr(std::char_traits<char>::length(key.prefix));
            if (key.logFormat)
                logMessage(LevelDebug, key.logFormat, *key.value);
        }
    }
    // The name is predicted here, before the conversion has written the file, and
    // tConverterOrx10::convert later looks for it under the target directory. It must therefore
    // match what the tool writes. Id "7" with stamp "2401011200" gives
    // "converted_7_info_2401011200.xml"; an empty id or "admin" gives
    // "converted_info_2401011200.xml".
    if (!objectId.empty() && objectId != "admin")
        infoXmlNames.push_back("converted_" + objectId + "_info_" + timestamp + ".xml");
    else
        infoXmlNames.push_back("converted_info_" + timestamp + ".xml");
}

// The list of produced files is left untouched, as the unnamed parameter shows;
// tConverterOrx10::convert fills it by looking at the destination when it finds it empty.
bool tConverterOrx8::convert(const std::string& targetDir, std::vector<std::string>&)
{
    if (!prepared)
        return false;
    // The stamp comes from the tool's reading of a foreign dump and is handed
    // back to the tool as an option value: nothing but digits may pass.
    if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string::npos)
        throw RepositoryException(2, XRB_WHERE)
            % ("Dump has wrong format. Invalid dump timestamp '" + PrintableName(timestamp) + "'");
    // prepare() accepted the dump with exactly one volume, which is why front() is enough below.
    const std::vector<std::string> volumes = GetLocalVolumes();
    const std::string workDir = destination.GetLocalWorkDir();
    const std::string target = targetDir.empty() ? workDir : joinPath(workDir, targetDir);
    if (!CreateDirectories(target))
        throw XRB_TRANSPORT_ERROR(LocalError, " unable to create directory " + target);

    tLogExecCmd convert = ToolCommand(GetLegacy9ToolPath());
    convert.addArg("convert").addArg("--timestamp=" + timestamp).addArg("--directory=" + workDir);
    convert.addArg(volumes.front());
    return convert.executeNoThrow() == 0;
}

// ---- tConverterOrx10 ----------------------------------------------------------

tConverterOrx10::tConverterOrx10(tRepository& destination, IConverter* inner)
    : tConverter(destination, std::string(), destination), inner(inner)
{
}

// The wrapper owns inner, so it must come from new and must not be deleted by anyone else.
tConverterOrx10::~tConverterOrx10()
{
    delete inner;
}

// First the inner conversion, then the lift of each descriptor, then the list of files if the
// inner converter gave none. A false from the inner converter stops before any lift. A failure in
// the lift loop leaves the files already written in the destination.
bool tConverterOrx10::convert(const std::string& targetDir, std::vector<std::string>& produced)
{
    try {
        if (!inner->convert(targetDir, produced))
            return false;
        const std::vector<ConverterExceptionPtr>& innerErrors = inner->getErrors();
        errors.insert(errors.end(), innerErrors.begin(), innerErrors.end());
    } catch (const ConverterExceptionPtr& e) {
        logMessage(LevelDebug, "Caught ConverterException with code %1%", e->code);
        // A NonCritical error is collected and the lift still runs; other codes end the
        // conversion.
        if (e->code != ConverterException::NonCritical)
            throw;
        errors.push_back(e);
    }

    for (const std::string& name : inner->getInfoXmlNames()) {
        logMessage(LevelDebug, "XML filename %1%/%2%", targetDir, name);
        // Declared outside the try block because the handler needs its exit code and error output.
        tLogExecCmd lift = ToolCommand(getToolPath());
        try {
            const std::string local = destination.GetLocalFile(InDir(targetDir, name));
            std::string dir, file;
            SplitPath(local, dir, file);
            // Drops the slash at the end but keeps the root: "/var/dumps/" becomes "/var/dumps",
            // while "/" stays. The tool then gets the descriptor's own directory as its
            // destination.
            if (dir.size() > 1 && dir[dir.size() - 1] == '/')
                dir.erase(dir.size() - 1);
            lift.addArg("--convert").addArg("-source").addArg(local).addArg("-destination").addArg(dir);
            lift.execute();
        } catch (const ExTraceableBase<ExDefault>& e) {
            logFailure(e);
            // The tool's refusal is raised with its error output as the text, so that the caller
            // can tell it from other failures, which are logged and give false. The handler also
            // covers a failure to get the local file, before the tool was run.
            if (lift.getExitCode() == kToolRefused)
                throw ConverterExceptionPtr(
                    new ConverterException(ConverterException::RefusedByTool, XRB_WHERE, lift.getStderr()));
            return false;
        }
    }

    // Rebuilds the list for an inner converter that reports no files, such as tConverterOrx8. It
    // runs after the lift, so it sees the descriptors as the tool left them, and it starts from
    // the first descriptor name alone.
    if (produced.empty() && !inner->getInfoXmlNames().empty()) {
        const std::string& first = inner->getInfoXmlNames().front();
        // The child dumps of the descriptor as it lies in the destination.
        const std::string descriptor = InDir(targetDir, first);
        std::vector<std::string> paths = destination.GetAllChildBackups(descriptor);
        paths.push_back(descriptor);
        // Reported paths are relative to targetDir. With targetDir "in" the prefix is "in/", and
        // "in/a/b.xml" is reported as "a/b.xml". An empty targetDir gives an empty prefix, and
        // paths stay whole.
        const std::string prefix = targetDir.empty() ? std::string() : targetDir + "/";
        for (const std::string& path : paths) {
            if (!prefix.empty() && !StartsWith(path, prefix))
                continue;
            produced.push_back(path.substr(prefix.size()));
            // Unlike a dump path, a metadata file outside the prefix is not skipped but reported
            // with its full path.
            for (const std::string& file : destination.GetDiscoveredManager().GetDiscoveredFiles(path))
                produced.push_back(StartsWith(file, prefix) ? file.substr(prefix.size()) : file);
        }
    }
    return true;
}

// ---- tLocalConverterOrx10 -----------------------------------------------------

tLocalConverterOrx10::tLocalConverterOrx10(tRepository& repository, const std::string& dumpPath)
    : repository(repository), dumpPath(dumpPath)
{
}

// The answer is the tool's standard output, which must be exactly "true"; a successful exit alone
// is not enough. A failure to run the tool or to get the file is logged and counts as no.
bool tLocalConverterOrx10::canConvert()
{
    tLogExecCmd lift = ToolCommand(getToolPath());
    try {
        lift.addArg("--can-convert").addArg("-source").addArg(repository.GetLocalFile(dumpPath));
        lift.execute();
    } catch (const ExTraceableBase<ExDefault>& e) {
        logFailure(e);
        return false;
    }
    return lift.getStdout() == "true";
}

// Passes no "-destination", unlike the lift in tConverterOrx10::convert. Failures are logged and
// reported as false, so the caller has to check the result.
bool tLocalConverterOrx10::convert()
{
    tLogExecCmd lift = ToolCommand(getToolPath());
    try {
        lift.addArg("--convert").addArg("-source").addArg(repository.GetLocalFile(dumpPath));
        lift.execute();
    } catch (const ExTraceableBase<ExDefault>& e) {
        logFailure(e);
        return false;
    }
    return true;
}

// ---- ConverterManager ---------------------------------------------------------

IConverter* ConverterManager::getConverter(tRepository& source, tRepository& destination,
                                           const std::string& dumpName)
{
    {
        // Tried first because it reads the archive itself and needs no tool to prepare. If it
        // stays unprepared, the end of this block destroys it before the next converter is
        // created.
        std::unique_ptr<IConverter> converter(tConverterOrx10::Create<tConverterOrx9>(source, destination, dumpName));
        converter->prepare();
        // The state is asked for rather than the result of prepare(). A prepared converter passes
        // to the caller, who must delete it.
        if (converter->isPrepared())
            return converter.release();
    }
    std::unique_ptr<IConverter> converter(tConverterOrx10::Create<tConverterOrx8>(source, destination, dumpName));
    converter->prepare();
    if (converter->isPrepared())
        return converter.release();
    // Both values are copied out because the reset below destroys the converter that holds them.
    const int code = converter->getErrorCode();
    const std::string text = converter->getErrorText();
    converter.reset();
    if (code == kToolTooOld)
        throw ConverterExceptionPtr(new ConverterException(
            ConverterException::TooOldVersion, XRB_WHERE,
            "Converting dumps from Orlax version less than 8.6 is deprecated"));
    if (code == kToolRefused)
        throw ConverterExceptionPtr(new ConverterException(ConverterException::RefusedByTool, XRB_WHERE, text));
    // Any other status, such as 1, and a dump declined before the tool ran end here: a null result
    // means that no converter took the dump.
    return nullptr;
}

// The caller owns the returned converter and must expect null, which stands both for a descriptor
// the tool does not convert and for a failed query.
ILocalConverter* ConverterManager::getLocalConverter(tRepository& repository, const std::string& dumpPath)
{
    std::unique_ptr<ILocalConverter> converter(new tLocalConverterOrx10(repository, dumpPath));
    if (converter->canConvert())
        return converter.release();
    return nullptr;
}

} // namespace orlax
