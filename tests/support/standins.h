// What the sandbox stand-ins of the panel's tools recorded, and how a test
// makes them fail (sandbox/product-root/admin/standin-common.sh).
#pragma once

#include "tests/support/sandbox.h"

#include <string>
#include <vector>

namespace xrbtest {

class Standins {
public:
    explicit Standins(const Sandbox& sandbox) : sandbox_(sandbox) {}

    // Each recorded call of `tool` ("dumpseal", "faultcourier", ...): its
    // arguments, in call order.
    std::vector<std::vector<std::string>> calls(const std::string& tool) const;
    // Each recorded call's environment variable names (never values).
    std::vector<std::vector<std::string>> environments(const std::string& tool) const;
    // The reports "faultcourier" stored, in the order received.
    std::vector<std::string> reports() const;
    // A file of the stand-ins' state directory ("" when missing).
    std::string file(const std::string& name) const;

    // From now on `tool` fails: `how` is an exit code ("3") or a signal name
    // ("KILL", "SEGV").
    void fail(const std::string& tool, const std::string& how) const;
    // Removes a tool from the product root (`rel` such as "admin/sbin/dumpseal").
    void remove(const std::string& rel) const;
    // Replaces a tool by one that prints `output` exactly and exits with `status`.
    void replace(const std::string& rel, const std::string& output, int status) const;

private:
    std::string statePath(const std::string& name) const;

    const Sandbox& sandbox_;
};

} // namespace xrbtest
