// A small file of a local repository (a status item, the mark of a node's
// last change) is written under a temporary name beside its place and
// renamed over it.  A command killed between the two leaves that temporary
// file: it is no part of any dump, and the next write into that directory
// removes it once its process is gone, never a running process's.
#include "commons/process_liveness.h"
#include "tests/repository-transport/operations/import_fixtures.h"
#include "tests/support/ended_child.h"
#include "tests/support/run_binary.h"
#include "tests/support/sandbox.h"
#include "tests/support/standins.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace xrbtest;
namespace fs = boost::filesystem;

namespace {

const std::string kSample = std::string(XRB_SOURCE_DIR) + "/sandbox/sample-dumps";

void LaySample(const std::string& dumps)
{
    fs::remove_all(dumps);
    fs::create_directories(dumps);
    ASSERT_EQ(0, std::system(("cp -R '" + kSample + "/.' '" + dumps + "/'").c_str()));
}

TEST(KilledWrites, WhatAStoppedWriteLeftIsNoDumpsAndTheNextWriteThereRemovesIt)
{
    Sandbox sandbox;
    Standins standins{sandbox};
    const std::string dumps = sandbox.dumpsDir();
    const std::vector<std::string> listing = {"--get-dump-list"};

    // What the listing prints and stores without leftovers.
    ASSERT_NO_FATAL_FAILURE(LaySample(dumps));
    const RunResult clean = runXrbRas(listing);
    ASSERT_EQ(0, clean.exitCode) << clean.err;
    const TreeListing cleanTree = ListTree(dumps);

    std::string gone;
    const pid_t zombie = forkKilledChild([&](pid_t pid) { gone = orlax::ProcessMark(pid); });
    ASSERT_FALSE(gone.empty());
    const std::string items = "domains/example.com/.discovered/backup_example.com_info_2401021200/";
    const std::string descriptor = readFile(dumps + "/domains/example.com/backup_example.com_info_2401021200.xml");
    // Left where the listing writes (the dump's items), and where it does not
    // (beside the descriptors): half items, a whole descriptor's copy.
    const std::map<std::string, std::string> left = {
        {items + "repo_transport_tmp_" + gone + "_0123456789ab", "GUID_"},
        {items + "repo_transport_tmp_" + std::to_string(zombie) + "_0123456789ab", ""},
        {"domains/example.com/repo_transport_tmp_" + gone + "_0123456789ab", descriptor},
        {"clients/john/repo_transport_tmp_" + gone + "_0123456789ab", descriptor},
    };
    const std::string running = items + "repo_transport_tmp_" + orlax::ProcessMark(getpid()) + "_0123456789ab";
    ASSERT_NO_FATAL_FAILURE(LaySample(dumps));
    for (const auto& file : left)
        writeAt(dumps, file.first, file.second);
    writeAt(dumps, running, "being written");
    const TreeListing laid = ListTree(dumps);

    const RunResult listed = runXrbRas(listing);
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_EQ(clean.out, listed.out);
    TreeListing expected = cleanTree;
    expected[running] = laid.at(running);
    for (const auto& file : left)
        if (file.first.compare(0, items.size(), items) != 0)
            expected[file.first] = laid.at(file.first);
    EXPECT_EQ("", TreeDifference(expected, ListTree(dumps)));
    waitpid(zombie, nullptr, 0);
}

} // namespace
