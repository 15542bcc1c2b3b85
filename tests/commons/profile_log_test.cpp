/*
 * Checks the profile log, in which an action writes one JSON array when it starts and another with
 * its duration when it ends. ProfAction finds the open ProfLogger through ProfLogger::instance(),
 * and both do their work in constructors and destructors, so the nested blocks in the tests set
 * the order of the records. The file is read back through readRecords, in most cases after the
 * logger's block has closed.
 */
#include "commons/profile_log.h"

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

using namespace orlax;

namespace {

// Each line of the profile log as a list of its elements, strings as they
// are and integers in decimal, with "int:" in front.
std::vector<std::vector<std::string>> readRecords(const std::string& path)
{
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(xrbtest::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        json_object* array = json_tokener_parse(line.c_str());
        EXPECT_TRUE(array && json_object_is_type(array, json_type_array)) << line;
        if (!array)
            continue;
        std::vector<std::string> record;
        for (size_t i = 0; i < json_object_array_length(array); ++i) {
            json_object* item = json_object_array_get_idx(array, i);
            // The prefix keeps a number apart from a string with the same digits.
            if (json_object_is_type(item, json_type_int))
                record.push_back("int:" + std::to_string(json_object_get_int64(item)));
            else
                record.push_back(json_object_get_string(item));
        }
        // Releases the array together with its items; the texts were copied into the record
        // before.
        json_object_put(array);
        records.push_back(record);
    }
    return records;
}

} // namespace

TEST(ProfileLog, ActionTypeNames)
{
    // Covers both ends of the known types: 28, just past the last one, and -1 give the same name
    // as 0.
    struct Case {
        int type;
        const char* name;
    } cases[] = {{0, "Unspecified"}, {1, "Main"}, {2, "Execute command"}, {3, "Restore server"},
                 {19, "Restore database"}, {27, "Unpack CID"}, {28, "Unspecified"}, {-1, "Unspecified"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.name, actionTypeName(c.type)) << c.type;
}

TEST(ProfileLog, RecordsStartAndDurationOfEachForm)
{
    xrbtest::ScratchDir dir;
    std::string path = dir / "profile.json";
    {
        ProfLogger log("xrb", path);
        ASSERT_EQ(&log, ProfLogger::instance());
        {
            char* argv[] = {(char*)"/usr/bin/tool", (char*)"-x", (char*)"a/b", (char*)"c d", nullptr};
            ProfAction command(argv);
            EXPECT_EQ(2, command.type);
            // The end time stays unset while the action is running; the closing brace ends it.
            EXPECT_TRUE(command.end.is_not_a_date_time());
        }
        {
            char* argv[] = {(char*)"./xrb-ras", (char*)"--list", (char*)"ignored"};
            // The count of 2 limits what is read: "ignored" is not recorded, and this array has no
            // null at its end.
            ProfAction program(2, argv);
        }
        {
            char* argv[] = {(char*)"alone", nullptr};
            ProfAction single(argv);
        }
        // Declared after log in the same block, so it is destroyed first and its duration still
        // reaches the file.
        ProfAction typed(9, "example.com", "domain");
    }
    EXPECT_EQ(nullptr, ProfLogger::instance());

    auto records = readRecords(path);
    // Four actions with two records each: starts at the even indexes, durations at the odd ones.
    ASSERT_EQ(8u, records.size());
    // The short form is the program's base name and its first argument; the full form is the whole
    // command line, joined by blanks.
    EXPECT_EQ((std::vector<std::string>{"xrb", "Execute command", "tool -x", "/usr/bin/tool -x a/b c d"}),
              records[0]);
    EXPECT_EQ((std::vector<std::string>{"xrb", "Main", "xrb-ras --list", "./xrb-ras --list"}), records[2]);
    EXPECT_EQ((std::vector<std::string>{"xrb", "Execute command", "alone", "alone"}), records[4]);
    EXPECT_EQ((std::vector<std::string>{"xrb", "Restore domain", "example.com", "domain"}), records[6]);
    for (size_t i : {1u, 3u, 5u, 7u}) {
        ASSERT_EQ(1u, records[i].size());
        EXPECT_EQ(0u, records[i][0].find("int:")) << records[i][0];
        // Skips the four characters of "int:". The duration may be 0 for so short an action.
        EXPECT_GE(std::stoll(records[i][0].substr(4)), 0);
    }
}

TEST(ProfileLog, AppendsAndRecordsOnlyEventsWhileOpen)
{
    xrbtest::ScratchDir dir;
    std::string path = dir.write("profile.json", "[ \"earlier\" ]\n");
    // Made while no log is open, so it has no start record either.
    ProfAction startedBefore(1, "before", "");
    {
        ProfLogger log("xrb", path);
        ProfAction inside(2, "n", "d");
    }
    // startedBefore ends after the log: nothing more is written then.
    auto records = readRecords(path);
    // The line that was there before, plus the start and the duration of the inner action.
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(std::vector<std::string>{"earlier"}, records[0]);
    EXPECT_EQ("n", records[1][2]);
    EXPECT_EQ(1u, records[2].size());
}

TEST(ProfileLog, FileThatCannotOpenWritesNothingAndRaisesNothing)
{
    xrbtest::ScratchDir dir;
    {
        ProfLogger first("xrb", dir / "open.json");
        {
            ProfLogger broken("xrb", dir / "missing-dir/profile.json");
            // A logger whose file cannot be opened does not take the place of the current one, and
            // its destruction does not remove it either.
            EXPECT_EQ(&first, ProfLogger::instance());
        }
        EXPECT_EQ(&first, ProfLogger::instance());
    }
    EXPECT_EQ(nullptr, ProfLogger::instance());
    // Without a logger an action still works and keeps its fields; it just writes nothing.
    ProfAction action(2, "n", "d");
    EXPECT_EQ("n", action.name);
}
