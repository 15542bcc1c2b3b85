// Environment variables of the test process (which the binaries and tools it
// runs inherit), set for a scope and put back after it, whatever ends it.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace xrbtest {

class EnvScope {
public:
    // Each name gets its value; a null value unsets it.
    explicit EnvScope(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& value : values) {
            const char* before = std::getenv(value.first);
            kept_.push_back({value.first, before != nullptr, before ? before : ""});
            value.second ? setenv(value.first, value.second, 1) : unsetenv(value.first);
        }
    }
    ~EnvScope()
    {
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            it->had ? setenv(it->name.c_str(), it->value.c_str(), 1) : unsetenv(it->name.c_str());
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    struct Kept {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Kept> kept_;
};

} // namespace xrbtest
