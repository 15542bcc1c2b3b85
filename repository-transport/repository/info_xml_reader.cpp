#include "repository-transport/repository/info_xml_reader.h"

#include "commons/exec_cmd.h"
#include "commons/log_facade.h"
#include "commons/product_paths.h"
#include "commons/version.h"
#include "commons/xml_document.h"
#include "commons/xpath.h"
#include "repository-transport/signing/signing_tool.h"
#include "repository-transport/transport/local_transport.h"

#include <libxml/parser.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace orlax {

namespace {

// Descriptors come from outside: no network, no entity substitution, no
// external DTD.
const int kSafeParseOptions = XML_PARSE_NONET;

// The largest descriptor whose bytes a reader holds for its passes.
const std::size_t kDescriptorBytesHeld = 1024 * 1024;

const char kMinValidatedVersion[] = "12.0";

bool factoryUsed = false;

// libxml2's global state is released at process end once a reader was made.
struct ParserCleanupAtExit {
    ~ParserCleanupAtExit()
    {
        if (factoryUsed)
            xmlCleanupParser();
    }
} parserCleanupAtExit;

// A streaming read ends quietly at a parse error; nothing goes to standard error.
void ignoreReaderError(void*, xmlError*) {}

std::string toString(const xmlChar* text) { return text ? fromXmlChar(text) : std::string(); }

// Takes a libxml2 string and frees it.
std::string takeString(xmlChar* text) { return xmlCharText(XmlCharHolder(text)); }

bool isElementStart(xmlTextReader* reader) { return xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT; }

std::string readerName(xmlTextReader* reader) { return toString(xmlTextReaderConstName(reader)); }

xmlTextReader* openReader(const std::string& path)
{
    xmlTextReader* reader = xmlReaderForFile(path.c_str(), nullptr, kSafeParseOptions);
    if (!reader)
        throw XRB_EXC(tInfoXmlReader::XmlReaderError) % ("unable to open file " + path);
    xmlTextReaderSetStructuredErrorHandler(reader, ignoreReaderError, nullptr);
    return reader;
}

// Frees the text reader on every way out of a read.
class ReaderHolder {
public:
    explicit ReaderHolder(xmlTextReader* reader) : reader_(reader) {}
    ~ReaderHolder() { xmlFreeTextReader(reader_); }
    ReaderHolder(const ReaderHolder&) = delete;
    ReaderHolder& operator=(const ReaderHolder&) = delete;
    xmlTextReader* get() const { return reader_; }

private:
    xmlTextReader* reader_;
};

// The structured error handler collects into a text for one parse only.
class StructuredErrorScope {
public:
    explicit StructuredErrorScope(std::string& text) { xmlSetStructuredErrorFunc(&text, collectStructuredXmlError); }
    ~StructuredErrorScope() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
    StructuredErrorScope(const StructuredErrorScope&) = delete;
    StructuredErrorScope& operator=(const StructuredErrorScope&) = delete;
};

// Whether the file reads to its end as one XML document, and whether its
// root is an Envelope (by its local name, as isEnvelopeDocument judges),
// read as a stream: the whole tree of a descriptor that lists tens of
// thousands of files took some 25 MiB, most of an import's memory.
bool readsWhole(const std::string& path, bool& envelope)
{
    ReaderHolder reader(openReader(path));
    xmlTextReader* r = reader.get();
    bool rooted = false;
    int status;
    while ((status = xmlTextReaderRead(r)) == 1) {
        if (!rooted && isElementStart(r)) {
            rooted = true;
            envelope = toString(xmlTextReaderConstLocalName(r)) == "Envelope";
        }
    }
    return status == 0 && rooted;
}

} // namespace

std::string DescriptorOverBounds(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    if (static_cast<uint64_t>(st.st_size) > kMaxDescriptorBytes)
        return "it holds more than " + std::to_string(kMaxDescriptorBytes) + " bytes";
    // A file of this size makes a small tree whatever it holds.
    if (static_cast<std::size_t>(st.st_size) <= kDescriptorBytesHeld)
        return std::string();
    xmlTextReader* opened = xmlReaderForFile(path.c_str(), nullptr, kSafeParseOptions);
    if (!opened)
        return std::string();
    ReaderHolder reader(opened);
    xmlTextReader* r = reader.get();
    xmlTextReaderSetStructuredErrorHandler(r, ignoreReaderError, nullptr);
    std::size_t nodes = 0;
    while (xmlTextReaderRead(r) == 1) {
        switch (xmlTextReaderNodeType(r)) {
        case XML_READER_TYPE_END_ELEMENT:
        case XML_READER_TYPE_END_ENTITY:
            continue;
        case XML_READER_TYPE_ELEMENT:
            nodes += 1 + 2 * std::size_t(std::max(0, xmlTextReaderAttributeCount(r)));
            break;
        default:
            ++nodes;
        }
        if (nodes > kMaxDescriptorNodes)
            return "it holds more than " + std::to_string(kMaxDescriptorNodes) + " nodes";
    }
    return std::string();
}

void RefuseDescriptorOverBounds(tRepositoryTransport* transport, const std::string& descriptor)
{
    tInfoXmlReader reader(transport, descriptor);
    if (!reader.OverBounds().empty())
        throw RepositoryException(2, XRB_WHERE) % ("Dump has wrong format. " + reader.OverBounds());
}

const char* tInfoXmlReader::XmlReaderError(bool name)
{
    return name ? "tInfoXmlReader::XmlReaderError" : "Xml reader error: %1%";
}

tInfoXmlReader::tInfoXmlReader(tRepositoryTransport* transport, const std::string& infoXmlPath)
    : transport_(transport), infoXmlPath_(infoXmlPath)
{
}

tInfoXmlReader::~tInfoXmlReader()
{
    // The guards never raise.  Files first: they lie in the directories.
    tempFiles_.clear();
    tempDirs_.clear();
}

void tInfoXmlReader::EnsureLocalCopy()
{
    if (localCopy_.empty())
        localCopy_ = transport_->GetLocalFile(infoXmlPath_);
}

const std::string& tInfoXmlReader::GetLocalInfoXml()
{
    EnsureLocalCopy();
    return localCopy_;
}

std::string tInfoXmlReader::GetLocalInfoXmlForSign()
{
    logMessage(LevelDebug, "Sign info xml");
    return GetLocalInfoXml();
}

const std::string& tInfoXmlReader::OverBounds()
{
    EnsureLocalCopy();
    if (boundsOf_ != localCopy_) {
        const std::string why = DescriptorOverBounds(localCopy_);
        overBounds_ = why.empty() ? why : "Dump descriptor " + infoXmlPath_ + " is damaged: " + why;
        boundsOf_ = localCopy_;
        if (!why.empty())
            logMessage(LevelWarning, "%1%", overBounds_);
    }
    return overBounds_;
}

xmlTextReader* tInfoXmlReader::openLocalCopy()
{
    // A descriptor over the bounds reads as an empty document.
    if (!OverBounds().empty())
        return nullptr;
    // A descriptor of a local repository (not an unsigned copy made of it)
    // is read once for all the passes over it, without blocking and only
    // when it is a regular file.  A large one is read from its file each
    // time, so that no pass holds all of it.
    tRepositoryLocal* local = dynamic_cast<tRepositoryLocal*>(transport_);
    if (local && bytesOf_ != localCopy_ && localCopy_ == local->GetFullPath(infoXmlPath_)) {
        bool tooLarge = false;
        if (!local->ReadWholeFile(infoXmlPath_, bytes_, kDescriptorBytesHeld, &tooLarge)) {
            if (!tooLarge)
                throw XRB_EXC(tInfoXmlReader::XmlReaderError) % ("unable to open file " + localCopy_);
            bytes_.clear(); // read from the file, pass by pass
        }
        bytesOf_ = localCopy_;
    }
    if (bytesOf_ != localCopy_ || bytes_.empty())
        return openReader(localCopy_);
    xmlTextReader* reader = xmlReaderForMemory(bytes_.data(), static_cast<int>(bytes_.size()), localCopy_.c_str(),
                                               nullptr, kSafeParseOptions);
    if (!reader)
        throw XRB_EXC(tInfoXmlReader::XmlReaderError) % ("unable to open file " + localCopy_);
    xmlTextReaderSetStructuredErrorHandler(reader, ignoreReaderError, nullptr);
    return reader;
}

void tInfoXmlReader::ReadDescription()
{
    ReaderHolder reader(openLocalCopy());
    xmlTextReader* r = reader.get();
    std::vector<std::string> path;
    while (xmlTextReaderRead(r) == 1) {
        if (!isElementStart(r) || !xmlTextReaderConstName(r))
            continue;
        int depth = xmlTextReaderDepth(r);
        if (depth == -1)
            break;
        const size_t level = size_t(depth) + 1;
        while (path.size() > level)
            path.pop_back();
        if (path.size() == level)
            path.back() = readerName(r);
        else
            path.push_back(readerName(r));

        if (path[0] != "migration-dump")
            break;
        if (path.size() == 1) {
            verificationString = getReaderAttribute(r, "verification-string");
            encryptionType = getReaderAttribute(r, "encryption-type");
            dumpVersion = getReaderAttribute(r, "dump-version");
            dumpOriginalVersion = getReaderAttribute(r, "dump-original-version");
            dumpFormat = getReaderAttribute(r, "dump-format");
            contentIncluded = getReaderAttribute(r, "content-included");
            continue;
        }
        if (path[1] != "dump-info")
            break;
        if (path.size() >= 3 && path[2] == "description") {
            if (xmlChar* text = xmlTextReaderReadString(r))
                description = takeString(text);
        } else if (path.size() == 4 && path[2] == "related-dumps" && path[3] == "related-dump") {
            if (xmlChar* inner = xmlTextReaderReadInnerXml(r))
                relatedDumps.push_back(takeString(inner));
        }
    }
}

void tInfoXmlReader::ReadContent()
{
    contentEntries.clear();
    ReadContent([this](const CidEntry& entry) { contentEntries.push_back(entry); });
}

void tInfoXmlReader::ReadContent(const std::function<void(const CidEntry&)>& each)
{
    ReaderHolder reader(openLocalCopy());
    xmlTextReader* r = reader.get();
    bool pending = false;
    CidEntry entry;
    int status = xmlTextReaderRead(r);
    while (status == 1) {
        if (isElementStart(r)) {
            const std::string name = readerName(r);
            if (name == "cid") {
                if (pending)
                    each(entry);
                entry = CidEntry();
                entry.path = getReaderAttribute(r, "path");
                pending = true;
            } else if (name == "content-file" && !xmlTextReaderIsEmptyElement(r)) {
                status = xmlTextReaderRead(r);
                if (status != 1)
                    break;
                // A content-file without text must not swallow the element
                // that follows it: look at that node like any other.
                if (isElementStart(r))
                    continue;
                const xmlChar* value = xmlTextReaderConstValue(r);
                if (value && pending)
                    entry.files.push_back(toString(value));
            }
        }
        status = xmlTextReaderRead(r);
    }
    if (pending)
        each(entry);
}

void tInfoXmlReader::ReadObject()
{
    ReaderHolder reader(openLocalCopy());
    xmlTextReader* r = reader.get();
    while (xmlTextReaderRead(r) == 1) {
        if (!isElementStart(r))
            continue;
        const std::string name = readerName(r);
        if (!isDumpObjectElement(name))
            continue;
        objectType = normalizeObjectType(name);
        logMessage(LevelDebug, "Xml reader: object type found: %1%", objectType);
        objectGuid = getReaderAttribute(r, "guid");
        objectName = objectType == "server" ? std::string("admin") : getReaderAttribute(r, "name");
        return;
    }
}

std::string tInfoXmlReader::FindAttributeValue(const char* element, const char* attribute)
{
    ReaderHolder reader(openLocalCopy());
    xmlTextReader* r = reader.get();
    while (xmlTextReaderRead(r) == 1) {
        if (isElementStart(r) && readerName(r) == element)
            return getReaderAttribute(r, attribute);
    }
    return std::string();
}

bool tInfoXmlReader::ValidateBySign()
{
    logMessage(LevelDebug, "Validate xml by sign");
    EnsureLocalCopy();
    // The directory is guarded too, so nothing of the unsigned copy outlives the reader.
    tempDirs_.emplace_back(MakeTempDir());
    const std::string unsignedCopy = getTempFileName(tempDirs_.back().path, kRepoTransportTmpPrefix);
    logMessage(LevelDebug, "Save unsigned xml to temp file '%1%'", unsignedCopy);
    tempFiles_.emplace_back(unsignedCopy);
    const bool accepted = VerifySignedFile(localCopy_, unsignedCopy);
    // A rejected descriptor is read on as it is: the tool's output holds
    // nothing then, and the content check still needs the descriptor.
    if (accepted)
        localCopy_ = unsignedCopy;
    return accepted;
}

void tInfoXmlReader::ValidateOrlaxXsd()
{
    logMessage(LevelDebug, "Validate xml by xsd");
    bool signedDocument = false;
    if (!SchemaCheckDue(signedDocument, true))
        return;

    const std::string schema = getSchemaFile();
    if (signedDocument)
        ValidateBySign();

    if (!SchemaChecksAhead::TakeVerdict(localCopy_, schema))
        validateXmlBySchema(localCopy_, schema);
}

bool tInfoXmlReader::SchemaCheckDue(bool& signedDocument, bool log)
{
    ReadDescription();
    if (log)
        logMessage(LevelDebug, "ValidateOrlaxXsd. Backup version is %1%", dumpVersion);
    if (!OverBounds().empty())
        throw XmlValidationException(OverBounds());

    // A dump version is a plain version text: a '-' in it is part of the
    // version, not the start of a release.  A text without parts compares
    // lower than any version.
    // The reads above stop quietly at the first parse error, so a file that
    // is no XML at all has no version either: it is loaded before the
    // version decides, and one that does not load is wrong whatever it is.
    // A document that does not read as a stream is loaded whole, which
    // tells what is wrong with it (or finds it sound after all).
    EnsureLocalCopy();
    if (!readsWhole(localCopy_, signedDocument)) {
        std::string errors;
        xmlDoc* doc;
        {
            StructuredErrorScope collect(errors);
            doc = xmlReadFile(localCopy_.c_str(), nullptr, kSafeParseOptions);
        }
        if (!doc)
            throw XmlValidationException("Failed to load XML document. " + errors);
        signedDocument = isEnvelopeDocument(doc);
        xmlFreeDoc(doc);
    }

    Version minimum;
    minimum.ParseVersion(kMinValidatedVersion);
    Version version;
    version.ParseVersion(dumpVersion);
    if (dumpVersion.empty() || version.IsLess(minimum)) {
        if (log)
            logMessage(LevelDebug, "Validation is skipped because backup version less than current.");
        return false;
    }
    return true;
}

// ---- schema checks run ahead ---------------------------------------------------

struct SchemaChecksAhead::State {
    struct Run {
        explicit Run(const std::string& copy, const std::string& schema)
            : command(schemaCheckCommand(copy, schema))
        {
        }
        ExecCmd command;
        std::exception_ptr failure;
        bool done = false;
        bool taken = false;
    };

    // Stops the workers once their runs under way have ended.
    ~State()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers)
            worker.join();
    }

    // The worker's loop: the next run not started, as soon as it is
    // planned, until none is left or the owner goes.
    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || next < order.size() || planned; });
            if (stopping || next == order.size())
                return;
            Run& run = *order[next++];
            lock.unlock();
            try {
                runSchemaCheck(run.command);
            } catch (...) {
                run.failure = std::current_exception();
            }
            lock.lock();
            run.done = true;
            changed.notify_all();
        }
    }

    void Add(const std::string& copy)
    {
        std::unique_ptr<Run> run(new Run(copy, schema));
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto added = byCopy.emplace(copy, std::move(run));
            if (!added.second)
                return;
            order.push_back(added.first->second.get());
        }
        changed.notify_one();
    }

    void EndOfPlan()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            planned = true;
        }
        changed.notify_all();
    }

    std::string schema;
    std::map<std::string, std::unique_ptr<Run>> byCopy;
    std::vector<Run*> order;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;
    bool planned = false;
    bool stopping = false;
    std::vector<std::thread> workers;
};

SchemaChecksAhead::State* SchemaChecksAhead::current = nullptr;

namespace {

// Two children at a time, beside the validations' own work.  Process
// start-up is most of a schema check; where it scales poorly (as on virtual
// machines whose page tables the host keeps) more at once finish hardly
// sooner and cost several times the processor time, while a second one still
// gains on a busy machine.
const unsigned kAheadWorkers = 2;

} // namespace

SchemaChecksAhead::SchemaChecksAhead(tRepositoryTransport* transport) : transport(transport)
{
    if (current)
        return;
    state.reset(new State());
    state->schema = getSchemaFile();
}

void SchemaChecksAhead::Plan(const std::string& descriptor)
{
    if (!state || state->planned)
        return;
    try {
        tInfoXmlReader reader(transport, descriptor);
        bool signedDocument = false;
        if (!reader.SchemaCheckDue(signedDocument, false) || signedDocument)
            return;
        state->Add(reader.GetLocalInfoXml());
    } catch (const ExTraceableBase<ExFatal>&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    // The workers start with the second check: one alone gains nothing.
    if (state->order.size() != 2)
        return;
    try {
        for (unsigned i = 0; i < kAheadWorkers; ++i)
            state->workers.emplace_back(&State::Work, state.get());
    } catch (const std::system_error&) {
        // Fewer threads than asked for still finish every run; none at all
        // leave the checks to the validations.
        if (state->workers.empty())
            state.reset();
    }
}

void SchemaChecksAhead::EndOfPlan()
{
    if (!state || state->planned)
        return;
    if (state->workers.empty()) {
        state.reset();
        return;
    }
    state->EndOfPlan();
    current = state.get();
}

SchemaChecksAhead::~SchemaChecksAhead()
{
    if (state && current == state.get())
        current = nullptr;
}

bool SchemaChecksAhead::TakeVerdict(const std::string& copy, const std::string& schema)
{
    State* state = current;
    if (!state || schema != state->schema)
        return false;
    const auto found = state->byCopy.find(copy);
    if (found == state->byCopy.end())
        return false;
    State::Run& run = *found->second;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (run.taken)
            return false;
        run.taken = true;
        state->changed.wait(lock, [&run] { return run.done; });
    }
    if (run.failure)
        std::rethrow_exception(run.failure);
    judgeSchemaCheck(run.command);
    return true;
}

tInfoXmlReader* InfoXmlReaderFactory::Create(tRepositoryTransport* transport, const std::string& infoXmlPath)
{
    factoryUsed = true;
    return new tInfoXmlReader(transport, infoXmlPath);
}

bool IsSigned(const std::string& file)
{
    logMessage(LevelDebug, "Check file '%1%' sign existence", file);
    ReaderHolder reader(openReader(file));
    xmlTextReader* r = reader.get();
    while (xmlTextReaderRead(r) == 1) {
        if (!isElementStart(r))
            continue;
        if (readerName(r) == "Envelope") {
            logMessage(LevelDebug, "File '%1%' is signed", file);
            return true;
        }
        break;
    }
    logMessage(LevelDebug, "File '%1%' is not signed", file);
    return false;
}

std::string getReaderAttribute(xmlTextReader* reader, const char* name)
{
    return takeString(xmlTextReaderGetAttribute(reader, toXmlChar(name)));
}

bool isEnvelopeDocument(xmlDoc* doc)
{
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    return root && xmlStrcmp(root->name, toXmlChar("Envelope")) == 0;
}

bool isDumpObjectElement(const std::string& name)
{
    return name == "server" || name == "admin" || name == "reseller" || name == "client" || name == "domain";
}

std::string normalizeObjectType(const std::string& name) { return name == "admin" ? std::string("server") : name; }

void collectStructuredXmlError(void* context, xmlError* error)
{
    if (!context || !error)
        return;
    std::string& text = *static_cast<std::string*>(context);
    text += "\nLine " + std::to_string(error->line);
    if (error->int2 != 0)
        text += " Position " + std::to_string(error->int2);
    // Never the document's own text: it may come from anywhere.
    text += " " + xmlErrorLevelName(error->level) + ": " + XmlErrorMessageWithoutContent(*error);
}

std::string xmlErrorLevelName(int level)
{
    switch (level) {
    case XML_ERR_NONE:
        return "message";
    case XML_ERR_WARNING:
        return "warning";
    case XML_ERR_ERROR:
        return "error";
    case XML_ERR_FATAL:
        return "fatal error";
    default:
        return "message of level " + std::to_string(level);
    }
}

} // namespace orlax
