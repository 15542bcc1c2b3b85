// A repository on a local directory or on a real FTP server, made through
// the factories, for tests that run once per storage; plus the archive
// helpers those tests share (real tar, volumes cut the way split names them).
#pragma once

#include "repository-transport/transport/ftp_transport.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_storage.h"
#include "tests/support/scratch_dir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace xrbtest {

// Writes content to root/rel, creating parent directories.
inline std::string writeAt(const std::string& root, const std::string& rel, const std::string& content)
{
    const boost::filesystem::path path = boost::filesystem::path(root) / rel;
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << content;
    return path.string();
}

// `tar -cf archive -C dir -- members...` with the system's GNU tar, members
// in the given order.
inline void makeTar(const std::string& archive, const std::string& dir, const std::vector<std::string>& members)
{
    std::string command = "tar -cf '" + archive + "' -C '" + dir + "' --";
    for (const std::string& member : members)
        command += " '" + member + "'";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Cuts path into volumes of `size` bytes: path keeps the first, the rest go
// to path1, path2, ...  Returns the number of volumes.
inline int splitVolumes(const std::string& path, size_t size)
{
    const std::string data = readFile(path);
    int count = 0;
    for (size_t at = 0; at < data.size() || count == 0; at += size, ++count) {
        const std::string name = count == 0 ? path : path + std::to_string(count);
        std::ofstream(name, std::ios::binary | std::ios::trunc) << data.substr(at, size);
    }
    return count;
}

// A FaultyTransport that also counts the whole-file fetches (GetFile,
// GetLocalFile) passing through it.
class CountingTransport : public FaultyTransport {
public:
    using FaultyTransport::FaultyTransport;
    orlax::irepostream* GetFile(const std::string& path) override
    {
        ++wholeFileFetches;
        return FaultyTransport::GetFile(path);
    }
    std::string GetLocalFile(const std::string& path) override
    {
        ++wholeFileFetches;
        return FaultyTransport::GetLocalFile(path);
    }
    int wholeFileFetches = 0;
};

// A repository whose transport, as others see it, is a CountingTransport
// over its own.
class CountingRepository : public orlax::tRepository {
public:
    CountingRepository(const std::string& storage, const std::string& user, const std::string& password)
        : tRepository(storage, user, password, true), counting(tRepository::GetTransport())
    {
    }
    orlax::tRepositoryTransport& GetTransport() override { return counting; }
    CountingTransport counting;
};

// One repository per test on the storage of the parameter (a CountingRepository
// over the TestStorage's root).  root() is the directory that backs it, where
// tests lay their files.
class RepositoryStorageTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        orlax::tRepositoryFtp::ClearListingCache();
        storage.reset(new TestStorage(GetParam()));
        repo.reset(new CountingRepository(storage->storage(), GetParam() == StorageKind::Ftp ? "tester" : "",
                                          storage->password()));
    }
    void TearDown() override
    {
        repo.reset();
        storage.reset();
    }
    const std::string& root() const { return storage->dir(); }
    std::string write(const std::string& rel, const std::string& content = "x") const
    {
        return writeAt(root(), rel, content);
    }

    Sandbox sandbox;
    std::unique_ptr<TestStorage> storage;
    std::unique_ptr<CountingRepository> repo;
};

} // namespace xrbtest
