// Configuration values of the object layer.
//
// Everything in the namespace reads the panel's configuration through the
// current ParamSourceStrategy, mostly with GetParam.  The program runs with
// ParamFromORXStrategy current throughout; unit tests may make the
// TestParamStrategy instance (or one of their own) current.
#pragma once

#include <string>
#include <unordered_map>

namespace orlax {

// "Can't get param %1%: %2%" (the variable name, the reason).
const char* ParamError(bool name);

// A source of configuration values.
class ParamSourceStrategy {
public:
    virtual ~ParamSourceStrategy() = default;
    // The value of `name`; raises Exc<&ParamError> when the source has none.
    virtual std::string getParam(const char* name) const = 0;
};

// Values of the panel's configuration file over its compile-time defaults,
// white space removed at both ends.
class ParamFromORXStrategy : public ParamSourceStrategy {
public:
    std::string getParam(const char* name) const override;
};

// An in-memory map, filled at construction with PRODUCT_ROOT_D, DumpTempDir,
// DUMP_TMP_D and DUMP_D under "./PRODUCT_ROOT_D".
class TestParamStrategy : public ParamSourceStrategy {
public:
    TestParamStrategy();
    std::string getParam(const char* name) const override;
    void setParam(const std::string& name, const std::string& value);
    void removeParam(const std::string& name);

private:
    std::unordered_map<std::string, std::string> params_;
};

// The current strategy's value of `name`.
std::string GetParam(const std::string& name);

// The strategy GetParam asks.
ParamSourceStrategy& currentParamSource();

// The process's two built-in instances.
ParamFromORXStrategy& orxParamStrategy();
TestParamStrategy& testParamStrategy();

// Makes `strategy` current (null: the ParamFromORXStrategy instance again)
// and returns the one that was current.  The caller keeps ownership.
ParamSourceStrategy* setParamSourceStrategy(ParamSourceStrategy* strategy);

// Makes a strategy current for its own lifetime, then restores the previous one.
class ScopedParamSource {
public:
    explicit ScopedParamSource(ParamSourceStrategy& strategy)
        : previous_(setParamSourceStrategy(&strategy)) {}
    ~ScopedParamSource() { setParamSourceStrategy(previous_); }
    ScopedParamSource(const ScopedParamSource&) = delete;
    ScopedParamSource& operator=(const ScopedParamSource&) = delete;

private:
    ParamSourceStrategy* previous_;
};

} // namespace orlax
