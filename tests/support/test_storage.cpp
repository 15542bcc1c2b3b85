/*
 * Backs one test storage with a scratch directory or an FTP server: the constructor sets just one
 * of local_ and server_, and the later methods branch on which is set. Repositories go through the
 * transport, while write, read, exists and isDir reach the same files directly on disk.
 */
#include "tests/support/test_storage.h"

#include <boost/filesystem.hpp>
#include <fstream>

namespace fs = boost::filesystem;

namespace xrbtest {

std::string storageName(const ::testing::TestParamInfo<StorageKind>& info)
{
    return info.param == StorageKind::Local ? "Local" : "Ftp";
}

TestStorage::TestStorage(StorageKind kind) : kind_(kind)
{
    if (kind == StorageKind::Local)
        local_.reset(new ScratchDir);
    else
        server_.reset(new FtpServer);
    // Must come last: open() reads local_ or server_.
    repo_.reset(open());
}

TestStorage::~TestStorage()
{
    // The repository goes before the server it was opened on.
    repo_.reset();
    server_.reset();
}

std::string TestStorage::storage() const
{
    return local_ ? local_->path() : server_->url() + "/";
}

std::string TestStorage::storageWithUser() const
{
    return local_ ? local_->path() : server_->storageWithUser();
}

const std::string& TestStorage::password() const
{
    // Static, so the returned reference stays valid after the call.
    static const std::string none;
    return server_ ? server_->options().password : none;
}

orlax::tRepository* TestStorage::open() const
{
    if (local_)
        return orlax::CreateLocalRepository(local_->path());
    return orlax::CreateRepository(storageWithUser(), password(), true);
}

const std::string& TestStorage::dir() const
{
    return local_ ? local_->path() : server_->root();
}

std::string TestStorage::write(const std::string& rel, const std::string& content) const
{
    const fs::path path = fs::path(dir()) / rel;
    // For "a/b/c.txt" this makes a and a/b when missing.
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    // The stream closes on return, so the caller finds the content flushed.
    return path.string();
}

std::string TestStorage::read(const std::string& rel) const
{
    return readFile((fs::path(dir()) / rel).string());
}

bool TestStorage::exists(const std::string& rel) const
{
    return fs::exists(fs::path(dir()) / rel);
}

bool TestStorage::isDir(const std::string& rel) const
{
    // False for a missing path too.
    return fs::is_directory(fs::path(dir()) / rel);
}

} // namespace xrbtest
