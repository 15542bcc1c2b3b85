/*
 * Checks the mapping between BackupStatus values and their texts in both directions, then the
 * exceptions raised for values and texts outside the table.
 */
#include "repository-transport/base/backup_status.h"

#include "commons/exceptions.h"

#include <gtest/gtest.h>

using namespace orlax;

TEST(BackupStatusTest, TextsRoundTrip)
{
    const std::pair<BackupStatus, const char*> table[] = {
        {BackupStatus::OK, "OK"},
        {BackupStatus::WRONG_FORMAT, "WRONG-FORMAT"},
        {BackupStatus::SIGN_ERROR, "SIGN-ERROR"},
        {BackupStatus::CONTENT_ERROR, "CONTENT-ERROR"},
        {BackupStatus::PARTIAL, "PARTIAL"},
    };
    // The counter pins the numeric values to 0 through 4 in table order, so reordering the
    // enumerators fails here even if the texts still match.
    int value = 0;
    for (const auto& row : table) {
        EXPECT_EQ(value++, static_cast<int>(row.first));
        EXPECT_EQ(row.second, GetBackupStatusStr(row.first));
        EXPECT_EQ(row.first, GetBackupStatusVal(row.second));
    }
}

TEST(BackupStatusTest, UnknownValuesAndTextsRaiseKindZero)
{
    // Texts must match exactly: case, hyphen and trailing space all count.
    for (const char* text : {"ok", "SIGN_ERROR", "", "OK "}) {
        try {
            GetBackupStatusVal(text);
            ADD_FAILURE() << text;
        } catch (const RepositoryException& e) {
            EXPECT_EQ(0, e.code);
            EXPECT_EQ(std::string("Repository error: status string value incorrect: ") + text, e.what());
        }
    }
    // These lie just outside the range 0 to 4, one on each side.
    for (int value : {5, -1}) {
        try {
            GetBackupStatusStr(static_cast<BackupStatus>(value));
            ADD_FAILURE() << value;
        } catch (const RepositoryException& e) {
            EXPECT_EQ(0, e.code);
            EXPECT_EQ("Repository error: status value incorrect: " + std::to_string(value), e.what());
        }
    }
}
