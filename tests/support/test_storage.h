// A repository storage for tests that must behave the same on both kinds of
// storage: a local directory, or the root of a real FTP server on 127.0.0.1.
// Tests run as a table over StorageKind:
//
//     class MyTest : public ::testing::TestWithParam<xrbtest::StorageKind> {};
//     INSTANTIATE_TEST_SUITE_P(Storage, MyTest, xrbtest::allStorages(), xrbtest::storageName);
//
// Make a Sandbox before a TestStorage: the FTP transport stages its files in
// the sandbox's temporary directory.
#pragma once

#include "repository-transport/repository/repository.h"
#include "tests/support/ftp_server.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace xrbtest {

enum class StorageKind { Local, Ftp };

inline ::testing::internal::ParamGenerator<StorageKind> allStorages()
{
    return ::testing::Values(StorageKind::Local, StorageKind::Ftp);
}
inline void PrintTo(StorageKind kind, std::ostream* os) { *os << (kind == StorageKind::Local ? "Local" : "Ftp"); }
std::string storageName(const ::testing::TestParamInfo<StorageKind>& info);

class TestStorage {
public:
    explicit TestStorage(StorageKind kind);
    ~TestStorage();
    TestStorage(const TestStorage&) = delete;
    TestStorage& operator=(const TestStorage&) = delete;

    StorageKind kind() const { return kind_; }
    // The storage string of the repository root: a local directory, or
    // "ftp://127.0.0.1:<port>/" (no credentials).
    std::string storage() const;
    // The same with "tester@" before the host (local: unchanged).
    std::string storageWithUser() const;
    const std::string& password() const;
    // A new repository on the root, made by the factories; the caller owns it.
    orlax::tRepository* open() const;
    // The repository opened by the constructor.
    orlax::tRepository& repo() { return *repo_; }

    // The directory on this machine that holds the storage's files.
    const std::string& dir() const;
    // Files of the storage, seen directly on disk.
    std::string write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    bool isDir(const std::string& rel) const;

private:
    StorageKind kind_;
    std::unique_ptr<ScratchDir> local_;
    std::unique_ptr<FtpServer> server_;
    std::unique_ptr<orlax::tRepository> repo_;
};

} // namespace xrbtest
