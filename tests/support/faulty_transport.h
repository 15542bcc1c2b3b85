// A test transport that wraps a real one and injects faults into the bytes
// passing through it: uploads that write short after a number of bytes and
// downloads that fail at a given byte.  Everything else is the wrapped
// transport's own behaviour.
#pragma once

#include "repository-transport/transport/transport.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace xrbtest {

class FaultyTransport : public orlax::tRepositoryTransport {
public:
    // inner is not owned and must outlive this object.
    explicit FaultyTransport(orlax::tRepositoryTransport& inner);

    // Each upload (an OpenFile for writing, a PutFile stream) takes only this
    // many bytes; later writes are short.  Negative: no limit.
    void shortWriteAfter(int64_t bytes) { writeLimit_ = bytes; }
    // Each download (an OpenFile for reading, a GetFile stream) fails when it
    // reaches this byte of what it delivers.  Negative: never.
    void readErrorAt(int64_t byte) { readErrorAt_ = byte; }
    // The length of every write the PutFile streams received, in order.
    const std::vector<size_t>& streamWrites() const { return *streamWrites_; }
    // Bytes the streamed downloads (OpenFile, ReadFile) delivered so far, and
    // the number of OpenFile calls for reading.
    uint64_t bytesRead() const { return bytesRead_; }
    int readOpens() const { return readOpens_; }

    using orlax::tRepositoryTransport::PutFile;

    void InitCredentials(const std::string& user, const std::string& password, bool passive,
                         unsigned long timeout) override;
    bool OpenFile(const std::string& path, bool write, uint64_t offset) override;
    size_t ReadFile(void* buffer, size_t length) override;
    size_t WriteFile(void* data, size_t length) override;
    void CloseFile() override;
    orlax::irepostream* GetFile(const std::string& path) override;
    orlax::irepostream* GetFile(const std::string& path, orlax::xrbrepo_int64_t offset) override;
    orlax::orepostream* PutFile(const std::string& path) override;
    void PutFile(const std::string& localSource, const std::string& path) override;
    void Delete(const std::string& path) override;
    void Rename(const std::string& from, const std::string& to) override;
    void CreateDir(const std::string& path) override;
    void CreateNewDir(const std::string& path) override;
    void DeleteDir(const std::string& path) override;
    bool DeleteDirIfEmpty(const std::string& path) override;
    void ListDir(const std::string& path, std::vector<std::string>& names) override;
    void ListDir(const std::string& path, std::list<orlax::FileBaseInfo>& entries) override;
    void ListDirEx(const std::string& path, std::list<orlax::FileInfo>& entries, bool useCache) override;
    bool IsExistNoThrow(const std::string& path) override;
    bool IsExist(const std::string& path) override;
    bool IsDirExist(const std::string& path) override;
    const std::string& GetLocalWorkDir() override;
    void SetLocalWorkDir(const std::string& dir) override;
    void ReceiveDir(const std::string& path) override;
    std::string GetLocalFile(const std::string& path) override;
    std::string GetLocalFile(const std::string& path, const std::string& dir) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names) override;
    std::string GetLocalDirFiles(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& dir) override;
    orlax::xrbrepo_int64_t GetFileSize(const std::string& path) override;
    time_t ModificationTime(const std::string& path) override;
    std::string GetSeparator() const override;

private:
    orlax::irepostream* wrapInput(orlax::irepostream* stream);

    orlax::tRepositoryTransport& inner_;
    int64_t writeLimit_ = -1;
    int64_t readErrorAt_ = -1;
    // Bytes of the open streamed transfer so far.
    int64_t transferred_ = 0;
    uint64_t bytesRead_ = 0;
    int readOpens_ = 0;
    // Shared with the streams, which may outlive a call.
    std::shared_ptr<std::vector<size_t>> streamWrites_;
};

} // namespace xrbtest
