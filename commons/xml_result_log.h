// The XML result log: one "execution-result" document that collects messages
// by object and an overall status, saved atomically into the session
// directory when it stops.
#pragma once

#include "commons/log_facade.h"
#include "commons/profile_log.h"
#include "commons/xml_document.h"

#include <string>
#include <utility>
#include <vector>

namespace orlax {

class XmlLog : public Log, public tXmlXrbDocument {
public:
    // `fileName` is taken relative to the session directory; empty means
    // "migration.result".  An existing result is renamed to the first free
    // "<file>.N".
    explicit XmlLog(const std::string& fileName);
    // Saves the document.
    ~XmlLog() override;

    void save();

    void setStatus(int severity) override;
    void addMessage(const IExTraceable& e) override;
    void addMessage(int severity, const IExTraceable& e) override;
    void addMessage(const IExTraceable& e, const ObjectPath& path) override;
    void addMessage(int severity, const IExTraceable& e, const ObjectPath& path) override;
    void beginObject(const std::string& name, const std::string& type) override;
    void endObject() override;
    ObjectPath getObjectPath() const override;

    const std::string& getStatus() const { return status_; }
    const std::string& getResultFile() const { return resultFile_; }

private:
    void addMessageUnder(xmlNode* node, int severity, const IExTraceable& e);
    int severityOfStatus() const;

    std::string status_;
    std::string resultFile_;
    std::vector<std::pair<int, std::string>> severityTable_;
    xmlNode* currentNode_;
    bool saved_ = false;
};

void initXmlLog(const std::string& fileName);
// Saves and deletes the result log; a failed save is raised.
void shutdownXmlLog();

// Opens an object of the result log for its lifetime and times itself in the
// profile log.
class ActionScopeLogger {
public:
    ActionScopeLogger(const std::string& name, int type);
    ~ActionScopeLogger();
    ActionScopeLogger(const ActionScopeLogger&) = delete;
    ActionScopeLogger& operator=(const ActionScopeLogger&) = delete;

private:
    std::string name_;
    int type_;
    ProfAction action_;
};

} // namespace orlax
