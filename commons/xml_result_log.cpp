/*
 * Records a run's outcome as an XML tree of nested "object" elements that hold "message" elements,
 * with one overall status on the root. initXmlLog creates the log and publishes it through
 * g_resultLog and LogFacade, and shutdownXmlLog withdraws it before saving and deleting it. In
 * between, ActionScopeLogger opens and closes objects, moving currentNode_ down and up, so scopes
 * have to end in the reverse order of their start. A message lands under currentNode_, or under a
 * path counted from the root, and then feeds the status.
 */
#include "commons/xml_result_log.h"

#include "commons/product_paths.h"
#include "commons/syslib/path_text.h"

#include <boost/filesystem.hpp>

namespace orlax {

namespace {

XmlLog* g_resultLog = nullptr;

std::string attributeOf(xmlNode* node, const char* name)
{
    return XmlNode(node->doc, node).getAttribute(name);
}

bool isElement(xmlNode* node, const char* name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, toXmlChar(name)) == 0;
}

xmlNode* addObject(tXmlDocument& doc, xmlNode* parent, const std::string& name, const std::string& type)
{
    xmlNode* object = doc.addChild(parent, "object");
    doc.setAttribute(object, "name", name);
    doc.setAttribute(object, "type", type);
    return object;
}

// Writes an exception as a "message" element and its included ones nested in it.
class XmlMsgFormatter : public ExInfoVisitor {
public:
    XmlMsgFormatter(tXmlDocument& doc, xmlNode* message) : doc_(doc), current_(message) {}
    XmlMsgFormatter(const XmlMsgFormatter&) = delete;
    XmlMsgFormatter& operator=(const XmlMsgFormatter&) = delete;

    void visitCode(const std::string& v) override { doc_.setAttribute(current_, "code", v); }
    void visitId(const std::string& v) override { doc_.setAttribute(current_, "id", v); }
    void visitDescription(const std::string& v) override { doc_.addTextChild(current_, "description", v); }
    void visitFunction(const std::string&) override {}
    void visitFile(const std::string&) override {}
    void visitLine(int) override {}
    // Moves current_ down and nothing moves it back up, so whatever is visited afterwards
    // describes the included exception.
    void visitInner() override { current_ = doc_.addChild(current_, "message"); }
    void visitSeverity(int v) override
    {
        doc_.setAttribute(current_, "severity",
                          v == SeverityWarning ? "warning" : v == SeverityInfo ? "info" : "error");
    }

private:
    tXmlDocument& doc_;
    xmlNode* current_;
};

} // namespace

XmlLog::XmlLog(const std::string& fileName)
{
    initNewDoc("execution-result");
    SessionFiles* session = getSession();
    resultFile_ = combinePath(session ? session->getDir() : std::string("."),
                              fileName.empty() ? std::string("migration.result") : fileName);
    // The row {1, ""} ties the initial empty status to the lowest severity, so the first reported
    // one in the table outranks it.
    severityTable_ = {{10, "success"}, {20, "info"}, {30, "warning"}, {40, "error"}, {1, ""}};
    currentNode_ = root;

    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name. With
    // the result and its ".1" both present, the old result becomes ".2".
    if (fs::exists(fs::symlink_status(resultFile_, ec))) {
        for (unsigned n = 1;; ++n) {
            std::string older = resultFile_ + "." + std::to_string(n);
            if (!fs::exists(fs::symlink_status(older, ec))) {
                fs::rename(resultFile_, older); // raises on failure
                break;
            }
        }
    }
}

// An exception must not leave a destructor, so a failed save is only logged. After an explicit
// save() this one returns at once.
XmlLog::~XmlLog()
{
    try {
        save();
    } catch (const std::exception& e) {
        logMessage(LevelError, "Cannot save result log %1%: %2%", resultFile_, e.what());
    } catch (...) {
    }
}

void XmlLog::save()
{
    if (saved_)
        return;
    // Set before the write: when save() raises in shutdownXmlLog, the destructor that follows does
    // not try again.
    saved_ = true;
    // A run that never reported a status is recorded as "error", not as a success.
    std::string written = status_.empty() ? "error" : status_ == "warning" ? "warnings" : status_;
    setAttribute(root, "status", written);
    saveToFileAtomically(resultFile_);
}

int XmlLog::severityOfStatus() const
{
    for (const auto& row : severityTable_)
        if (row.second == status_)
            return row.first;
    return 1;
}

void XmlLog::setStatus(int severity)
{
    // The higher severity wins: "info" (20) followed by 30 gives "warning", and a later 10 leaves
    // it there.
    int raised = std::max(severityOfStatus(), severity);
    status_.clear();
    for (const auto& row : severityTable_)
        if (row.first == raised)
            status_ = row.second;
}

void XmlLog::addMessageUnder(xmlNode* node, int severity, const IExTraceable& e)
{
    xmlNode* message = addChild(node, "message");
    XmlMsgFormatter formatter(*this, message);
    e.accept(formatter);
    formatter.visitSeverity(severity);
    setStatus(severity);
}

void XmlLog::addMessage(const IExTraceable& e) { addMessageUnder(currentNode_, e.getSeverity(), e); }

void XmlLog::addMessage(int severity, const IExTraceable& e) { addMessageUnder(currentNode_, severity, e); }

void XmlLog::addMessage(const IExTraceable& e, const ObjectPath& path) { addMessage(e.getSeverity(), e, path); }

void XmlLog::addMessage(int severity, const IExTraceable& e, const ObjectPath& path)
{
    // Starts at the root whatever object is open, and leaves currentNode_ where it is. Each step
    // reuses the first child with the same name and type and creates one only if none matches.
    xmlNode* node = root;
    for (const auto& step : path) {
        xmlNode* found = nullptr;
        for (xmlNode* child = node->children; child && !found; child = child->next)
            if (isElement(child, "object") && attributeOf(child, "name") == step.first &&
                attributeOf(child, "type") == step.second)
                found = child;
        node = found ? found : addObject(*this, node, step.first, step.second);
    }
    addMessageUnder(node, severity, e);
}

void XmlLog::beginObject(const std::string& name, const std::string& type)
{
    currentNode_ = addObject(*this, currentNode_, name, type);
}

void XmlLog::endObject()
{
    // The root is never closed, so a surplus call changes nothing.
    if (currentNode_ == root)
        return;
    // Read now, because the node may be freed below.
    xmlNode* parent = currentNode_->parent;
    bool empty = true;
    for (xmlNode* child = currentNode_->children; child && empty; child = child->next)
        if (isElement(child, "message") || isElement(child, "object"))
            empty = false;
    if (empty) {
        // xmlFreeNode does not detach the node; without the unlink the parent would keep a pointer
        // to freed memory.
        xmlUnlinkNode(currentNode_);
        xmlFreeNode(currentNode_);
    }
    currentNode_ = parent;
}

ObjectPath XmlLog::getObjectPath() const
{
    ObjectPath path;
    // The walk ends at the root, which is no "object". Inserting in front puts the outermost step
    // first, the order in which addMessage follows a path.
    for (xmlNode* node = currentNode_; node && isElement(node, "object"); node = node->parent)
        path.insert(path.begin(), {attributeOf(node, "name"), attributeOf(node, "type")});
    return path;
}

void initXmlLog(const std::string& fileName)
{
    XmlLog* log = new XmlLog(fileName);
    g_resultLog = log;
    LogFacade::setCurrentResultLog(log);
    LogFacade::acquire();
}

void shutdownXmlLog()
{
    XmlLog* log = g_resultLog;
    // Cleared before the save, so a scope that ends later skips endObject instead of reaching a
    // deleted log.
    g_resultLog = nullptr;
    LogFacade::setCurrentResultLog(nullptr);
    LogFacade::release();
    if (!log)
        return;
    try {
        log->save();
    } catch (...) {
        delete log;
        throw;
    }
    delete log;
}

ActionScopeLogger::ActionScopeLogger(const std::string& name, int type)
    : name_(name), type_(type), action_(type, "", name)
{
    if (g_resultLog)
        g_resultLog->beginObject(name_, actionTypeName(type_));
    if (LogFacade* log = LogFacade::instance())
        log->log(LevelVerbose, "=> " + name_ + " " + actionTypeName(type_));
}

ActionScopeLogger::~ActionScopeLogger()
{
    try {
        if (LogFacade* log = LogFacade::instance())
            log->log(LevelVerbose, "++ " + name_ + " " + actionTypeName(type_));
        if (g_resultLog)
            g_resultLog->endObject();
    } catch (...) {
    }
}

} // namespace orlax
