/*
 * Answers configuration lookups through one switchable source. GetParam goes to the strategy
 * stored in g_current, or to the built-in ORX instance while that pointer is null. Both sources
 * here throw ParamError for a name without a value, so an empty string returned by them is a real
 * value and not a failure.
 */
#include "commons/params.h"

#include "commons/exceptions.h"
#include "commons/syslib/orx_conf.h"

#include <atomic>

namespace orlax {

const char* ParamError(bool name) { return name ? "ParamError" : "Can't get param %1%: %2%"; }

namespace {

// Null means the ParamFromORXStrategy instance; the pointer needs no dynamic
// initialisation, so GetParam works from any static initialiser, and may be
// read from any thread.
std::atomic<ParamSourceStrategy*> g_current{nullptr};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::string ParamFromORXStrategy::getParam(const char* name) const
{
    const char* value = orxConfGetDefault(name);
    // Tested before the std::string is built, since making one from a null pointer is undefined.
    if (!value)
        throw XRB_EXC(ParamError) % (name ? name : "") % "orxConfGetDefault() returned NULL";
    std::string text(value);
    size_t begin = 0;
    size_t end = text.size();
    // For " /var \n" the loops stop at begin 1 and end 5, giving "/var". A value of blanks alone
    // ends with begin equal to end and gives "".
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

TestParamStrategy::TestParamStrategy()
    : params_{{"PRODUCT_ROOT_D", "./PRODUCT_ROOT_D"},
              {"DumpTempDir", "./PRODUCT_ROOT_D/DumpTempDir"},
              {"DUMP_TMP_D", "./PRODUCT_ROOT_D/DUMP_TMP_D"},
              {"DUMP_D", "./PRODUCT_ROOT_D/Backup"}}
{
}

std::string TestParamStrategy::getParam(const char* name) const
{
    auto it = params_.find(name ? name : "");
    if (it == params_.end())
        throw XRB_EXC(ParamError) % (name ? name : "") % "no such test param";
    return it->second;
}

void TestParamStrategy::setParam(const std::string& name, const std::string& value)
{
    params_[name] = value;
}

void TestParamStrategy::removeParam(const std::string& name)
{
    params_.erase(name);
}

ParamFromORXStrategy& orxParamStrategy()
{
    static ParamFromORXStrategy instance;
    return instance;
}

TestParamStrategy& testParamStrategy()
{
    static TestParamStrategy instance;
    return instance;
}

ParamSourceStrategy& currentParamSource()
{
    ParamSourceStrategy* current = g_current.load();
    // The pointer is loaded once, so the test and the dereference see the same strategy even if
    // another thread switches it between them.
    return current ? *current : orxParamStrategy();
}

ParamSourceStrategy* setParamSourceStrategy(ParamSourceStrategy* strategy)
{
    // Taken through currentParamSource, so the result is never null.
    ParamSourceStrategy* previous = &currentParamSource();
    g_current = strategy;
    return previous;
}

std::string GetParam(const std::string& name)
{
    return currentParamSource().getParam(name.c_str());
}

} // namespace orlax
