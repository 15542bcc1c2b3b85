/*
 * Records how long actions take, as lines of JSON appended to a file. A ProfAction notes the time
 * and reports its start while it is being built, and reports its end from its destructor, so its
 * scope is the measured span. Both reports go to the ProfLogger that g_profileLog points to; a
 * logger puts itself there when its file opens and withdraws when it is destroyed. No lock guards
 * that pointer.
 */
#include "commons/profile_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json-c/json.h>

#include <cstdint>
#include <cstring>

namespace orlax {

namespace {

// Not owned. A logger opened later takes the place of an earlier one, and the earlier one is not
// put back when the later one ends.
ProfLogger* g_profileLog = nullptr;

boost::posix_time::ptime now()
{
    return boost::posix_time::microsec_clock::local_time();
}

// Writes one JSON array and a line end; the array is consumed.
void writeRecord(std::ofstream& out, json_object* record)
{
    // The text belongs to the record, so it must be written before the reference is dropped below.
    out << json_object_to_json_string(record) << '\n';
    // Flushing per record keeps the lines written so far if the process dies midway.
    out.flush();
    json_object_put(record);
}

} // namespace

std::string actionTypeName(int type)
{
    static const char* const names[] = {
        "Main",
        "Execute command",
        "Restore server",
        "Restore hosting plan",
        "Restore reseller plan",
        "Restore custom plan item",
        "Restore reseller",
        "Restore customer",
        "Restore domain",
        "Restore domain alias",
        "Restore subdomain",
        "Restore hosting",
        "Restore hosting content",
        "Restore web user",
        "Restore FTP user",
        "Restore SSL certificate",
        "Restore protected directory",
        "Restore user account",
        "Restore database",
        "Restore database user",
        "Restore DNS zone",
        "Restore mailname",
        "Restore mailboxes content",
        "Restore maillist",
        "Restore maillists content",
        "Restore autoresponder",
        "Unpack CID",
    };
    const int count = sizeof(names) / sizeof(names[0]);
    // Types count from 1: 27 reads names[26], while 0 and 28 fall outside.
    if (type >= 1 && type <= count)
        return names[type - 1];
    return "Unspecified";
}

ProfAction::ProfAction(int type, const std::string& name, const std::string& details)
    : type(type), name(name), details(details), start(now())
{
    if (ProfLogger* log = ProfLogger::instance())
        log->start(*this);
}

ProfAction::ProfAction(char* const* argv) : type(2), start(now())
{
    if (ProfLogger* log = ProfLogger::instance()) {
        // The texts are built just when a log is open; otherwise name and details stay empty.
        describe(argv, -1);
        log->start(*this);
    }
}

ProfAction::ProfAction(int argc, char** argv) : type(1), start(now())
{
    if (ProfLogger* log = ProfLogger::instance()) {
        describe(argv, argc);
        log->start(*this);
    }
}

ProfAction::~ProfAction()
{
    if (ProfLogger* log = ProfLogger::instance()) {
        end = now();
        try {
            log->finish(*this);
        } catch (...) {
            // A destructor must not throw; the record is lost, the action is not.
        }
    }
}

// `count` < 0: up to the null entry.
void ProfAction::describe(char* const* argv, int count)
{
    if (!argv)
        return;
    // For "/usr/bin/tar", "-x", "f" the details become "/usr/bin/tar -x f" and the name "tar -x".
    for (int i = 0; (count < 0 || i < count) && argv[i]; ++i) {
        if (i > 0)
            details += ' ';
        details += argv[i];
    }
    if (count != 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        name = slash ? slash + 1 : argv[0];
        // With a count of 1, argv[1] is not ours to read; with a negative count it is at worst the
        // closing null entry.
        if (count != 1 && argv[1]) {
            name += ' ';
            name += argv[1];
        }
    }
}

ProfLogger::ProfLogger(const std::string& loggerName, const std::string& path)
    : loggerName_(loggerName)
{
    out_.open(path.c_str(), std::ios::out | std::ios::app);
    if (out_.is_open())
        g_profileLog = this;
}

ProfLogger::~ProfLogger()
{
    if (out_.is_open()) {
        // A later logger may have taken over, and its registration must survive.
        if (g_profileLog == this)
            g_profileLog = nullptr;
        out_.close();
    }
}

ProfLogger* ProfLogger::instance()
{
    return g_profileLog;
}

void ProfLogger::start(const ProfAction& action)
{
    if (!out_.is_open())
        return;
    json_object* record = json_object_new_array();
    // The array takes ownership of its elements, so the single put in writeRecord frees them too.
    json_object_array_add(record, json_object_new_string(loggerName_.c_str()));
    json_object_array_add(record, json_object_new_string(actionTypeName(action.type).c_str()));
    json_object_array_add(record, json_object_new_string(action.name.c_str()));
    json_object_array_add(record, json_object_new_string(action.details.c_str()));
    writeRecord(out_, record);
}

void ProfLogger::finish(const ProfAction& action)
{
    if (!out_.is_open())
        return;
    int32_t millis = 0;
    // Without two real times the duration is written as 0.
    if (!action.start.is_not_a_date_time() && !action.end.is_not_a_date_time())
        millis = static_cast<int32_t>((action.end - action.start).total_milliseconds());
    json_object* record = json_object_new_array();
    json_object_array_add(record, json_object_new_int(millis));
    writeRecord(out_, record);
}

} // namespace orlax
