// The text of what an action raises, for tests that compare error messages.
#pragma once

#include <exception>
#include <string>

namespace xrbtest {

// what() of the std::exception `action` raises, or "<no exception>".
template <class F>
std::string messageOf(F action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace xrbtest
