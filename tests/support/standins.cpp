#include "tests/support/standins.h"

#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <sstream>

namespace xrbtest {

namespace {

// Records of one file: lines grouped into calls, each ended by "--".
std::vector<std::vector<std::string>> readRecords(const std::string& path)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> current;
    std::istringstream in(readFile(path));
    std::string line;
    // Only "--" completes a record: the lines a, b, --, c give one record {a, b}, and c is
    // dropped. A "--" with nothing before it gives an empty record, a call without arguments.
    while (std::getline(in, line)) {
        if (line == "--") {
            records.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return records;
}

} // namespace

std::string Standins::statePath(const std::string& name) const
{
    return sandbox_.productRoot() + "/standin/" + name;
}

std::vector<std::vector<std::string>> Standins::calls(const std::string& tool) const
{
    return readRecords(statePath(tool + ".args"));
}

std::vector<std::vector<std::string>> Standins::environments(const std::string& tool) const
{
    return readRecords(statePath(tool + ".env"));
}

std::vector<std::string> Standins::reports() const
{
    std::vector<std::string> reports;
    // Reports are numbered from 1 and the loop ends at the first missing number.
    for (int n = 1; boost::filesystem::exists(statePath("faultcourier.report." + std::to_string(n))); ++n)
        reports.push_back(readFile(statePath("faultcourier.report." + std::to_string(n))));
    return reports;
}

std::string Standins::file(const std::string& name) const { return readFile(statePath(name)); }

void Standins::fail(const std::string& tool, const std::string& how) const
{
    sandbox_.write("usr/local/orx/standin/" + tool + ".fail", how + "\n");
}

void Standins::remove(const std::string& rel) const
{
    boost::filesystem::remove(sandbox_.productRoot() + "/" + rel);
}

void Standins::replace(const std::string& rel, const std::string& output, int status) const
{
    // The output goes into a file of its own that the script prints with cat, so quotes, dollar
    // signs or a missing final newline need no shell escaping. For admin/sbin/dumpseal that file
    // is standin/admin/sbin/dumpseal.output.
    const std::string data = sandbox_.write("usr/local/orx/standin/" + rel + ".output", output);
    sandbox_.write("usr/local/orx/" + rel,
                   "#!/bin/sh\ncat '" + data + "'\nexit " + std::to_string(status) + "\n", 0755);
}

} // namespace xrbtest
