// Deleting packed dumps volume by volume, on a local directory and on an FTP
// server.
#include "tests/repository-transport/repository_storage.h"
#include "tests/support/recording_log.h"

using namespace orlax;
using RotationTest = xrbtest::RepositoryStorageTest;

TEST_P(RotationTest, PackedDumpVolumesAreDeletedInOrder)
{
    for (const char* name : {"x_2401011200.tar2", "x_2401011200.tar", "x_2401011200.tar1", "y_2401011200.tar"})
        write(std::string("dir/") + name, "v");
    xrbtest::CapturedLog log;
    repo->DeletePackedBackup("dir/x_2401011200.tar");
    std::vector<std::string> deleted;
    for (const std::string& line : log.lines) {
        if (line.find("' deleted") != std::string::npos)
            deleted.push_back(line.substr(line.find("File '")));
    }
    EXPECT_EQ((std::vector<std::string>{"File 'dir/x_2401011200.tar' deleted", "File 'dir/x_2401011200.tar1' deleted",
                                        "File 'dir/x_2401011200.tar2' deleted"}),
              deleted);
    EXPECT_TRUE(storage->exists("dir/y_2401011200.tar"));
    for (const char* name : {"x_2401011200.tar", "x_2401011200.tar1", "x_2401011200.tar2"})
        EXPECT_FALSE(storage->exists(std::string("dir/") + name)) << name;

    const struct {
        const char* path;
        int code;
        const char* message;
    } refused[] = {
        {"dir/x_2401011200.tar", 1, "Repository error: file dir/x_2401011200.tar not exists"},
        {"", 0, "Repository error: path to deleting file is empty"},
    };
    for (const auto& r : refused) {
        try {
            repo->DeletePackedBackup(r.path);
            ADD_FAILURE() << r.path;
        } catch (const RepositoryException& e) {
            EXPECT_EQ(r.code, e.code) << r.path;
            EXPECT_EQ(r.message, std::string(e.what())) << r.path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, RotationTest, xrbtest::allStorages(), xrbtest::storageName);
