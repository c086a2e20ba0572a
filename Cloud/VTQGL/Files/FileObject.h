// CFileObject: one open of one cloud file: its path, access mode, handle id,
// position and last error; data operations go to the path's shared metadata
// object. Failed writes, flushes and closes are filed in the error cache so
// the file is synchronised later (never 426 and 427).
//
// Access modes: 1 read, 2 create, 4 write, 8 delete.
// Codes: 6 write in read mode; 9 no metadata object; 35 a failure that could
// not be filed (incomplete key); 131 a position out of range.
//
// THREAD SAFETY: the position has its own lock; the metadata object locks
// itself.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "Helpers/CloudHelpers.h"

class CCloudErrorManagement;
class CFileDeleteData;
class CGLLog;
class CINodeMetadata;
class CMetadataCache;
struct CloudFileParams;

constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessCreate = 2;
constexpr uint32_t kAccessWrite = 4;
constexpr uint32_t kAccessDelete = 8;

using FileErrorKey = std::list<std::pair<std::wstring, std::wstring>>;

class IFileObject {
public:
    virtual int OpenFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, CloudFileParams* params,
                         const uint32_t& handleId) = 0;
    virtual int DeleteFile(const std::wstring& path) = 0;
    virtual int DeleteFileDeferred(const std::wstring& path, CFileDeleteData* record) = 0;
    virtual int CloseFile() = 0;
    virtual int ReadFile(uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter) = 0;
    virtual int WriteFile(const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten, std::list<std::wstring>* names,
                          uint32_t* counters) = 0;
    virtual int SetFilePointer(int64_t distance, uint32_t moveMethod) = 0;
    virtual int GetFileName(std::wstring* path) = 0;
    virtual int FlushFile() = 0;
    virtual uint64_t GetFileSize() = 0;
    virtual uint64_t GetFileSizeOnCloud() = 0;
    virtual uint32_t GetAccessMode() = 0;
    virtual int GetErrorKey(uint32_t ignored, FileErrorKey* key) = 0;
    virtual int FlushFileMetadata() = 0;
    virtual ~IFileObject() = default;
};

class CFileObject : public IFileObject {
public:
    CFileObject(CMetadataCache* metadataCache, CCloudErrorManagement* errorCache);
    ~CFileObject() override;
    CFileObject(const CFileObject&) = delete;
    CFileObject& operator=(const CFileObject&) = delete;

    int OpenFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, CloudFileParams* params,
                 const uint32_t& handleId) override;
    int DeleteFile(const std::wstring& path) override;
    int DeleteFileDeferred(const std::wstring& path, CFileDeleteData* record) override;
    int CloseFile() override;
    int ReadFile(uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter) override;
    int WriteFile(const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten, std::list<std::wstring>* names,
                  uint32_t* counters) override;
    int SetFilePointer(int64_t distance, uint32_t moveMethod) override;
    int GetFileName(std::wstring* path) override;
    int FlushFile() override;
    uint64_t GetFileSize() override;
    uint64_t GetFileSizeOnCloud() override;
    uint32_t GetAccessMode() override { return m_accessMode; }
    int GetErrorKey(uint32_t ignored, FileErrorKey* key) override;
    int FlushFileMetadata() override;

    uint64_t GetPosition();
    uint32_t GetLastError() const { return m_lastError; }
    uint32_t GetHandleId() const { return m_handleId; }

private:
    int FileFailure(int error, const wchar_t* text);
    // Gives back the metadata taken for m_path and takes the path's (none
    // for an empty path), which becomes m_path.
    void TakeMetadata(const std::wstring& path);

    CINodeMetadata* m_metadata = nullptr;  // taken for m_path
    uint64_t m_position = 0;
    std::wstring m_path;
    uint32_t m_accessMode = kAccessRead;
    uint32_t m_handleId = 0;
    CMetadataCache* m_metadataCache = nullptr;
    CCloudErrorManagement* m_errorCache = nullptr;
    CGLLog* m_log = nullptr;
    uint32_t m_lastError = 0;
    CLockObject m_positionLock;
};
