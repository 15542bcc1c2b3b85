// Checks on the errors a repository transport raises.
#pragma once

#include "repository-transport/transport/transport.h"

#include <gtest/gtest.h>

namespace xrbtest {

// Runs f and returns the TransportException it raises (fails the test when
// it raises none).
template <class F>
orlax::TransportException expectTransportError(F f)
{
    try {
        f();
    } catch (const orlax::TransportException& e) {
        return e;
    }
    ADD_FAILURE() << "no TransportException";
    return orlax::MakeTransportError(-1, "", "", 0);
}

} // namespace xrbtest
