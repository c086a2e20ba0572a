// The error cache of one account: uploads of file metadata and directory
// images that failed, kept with the local file that holds their data, so
// that a later drive open uploads them again; and the last error raised.
//
// Two generations:
//   CCloudErrorManagement     the first-generation file
//                             <ErrorCache>\FileToCloudSync.<token>.cac: entries
//                             (time i64, kind u32, name, path as strings)
//                             appended one after the other, guarded across
//                             processes by the named mutex "ErrorMgmtMutex";
//                             names compare without case. Nothing adds to it
//                             in this release; the replay reads and empties it.
//   CCloudErrorManagement_V2  the current record file
//                             <ErrorCache>\SyncData\<file-system id>\FileToCloudSync.<token>.cac
//                             (CFixedFileDB of CErrorData, 8,204-byte records);
//                             names compare exactly.
//
// Codes: 36 the disk is full, 37 any other failure to keep a record.
//
// THREAD SAFETY: the record file locks itself; the first-generation file is
// guarded by the named mutex; the last error is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ErrorCache/ErrorData.h"
#include "KernelObjects.h"
#include "RecordFiles/FixedFileDB.h"

class CGLLog;

constexpr int kErrorCacheDiskFull = 36;
constexpr int kErrorCacheWriteFailed = 37;

class CCloudErrorManagement {
public:
    CCloudErrorManagement();
    virtual ~CCloudErrorManagement();
    CCloudErrorManagement(const CCloudErrorManagement&) = delete;
    CCloudErrorManagement& operator=(const CCloudErrorManagement&) = delete;

    // Keeps the account's token and names the first-generation file after it.
    virtual void SetProviderToken(const std::wstring& token);
    virtual void Close() {}
    // Files a failure: 0, 36 or 37. The first generation always answers 0.
    virtual int RaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error);
    virtual bool IsFileExist(const std::wstring& objectName);
    // The time and local file of the first entry of the name; false when none.
    virtual bool GetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                                     std::wstring* cacheFilePath);
    // Removes the first entry of the name (the first generation: every one)
    // and deletes its local file.
    virtual void DeleteFilePathEntry(const std::wstring& objectName);

    // Opens the record file of a file system (the current generation); the
    // base keeps only the id. 0, 36 or 37.
    virtual int SetCacheFolder(const std::wstring& fileSystemId);

    int GetLastError() const { return m_lastError; }
    void SetLastError(int error) { m_lastError = error; }

    // First-generation reading for the replay: the first entry, or null.
    std::unique_ptr<ErrorCacheFileObject> GetFirstFileObject();
    // The base forms, called directly on the first-generation file.
    bool LegacyIsFileExist(const std::wstring& objectName);
    bool LegacyGetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                                   std::wstring* cacheFilePath);
    void LegacyDeleteFilePathEntry(const std::wstring& objectName);
    int LegacyRaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error);

    const std::wstring& GetLegacyFileName() const { return m_legacyFileName; }
    const std::wstring& GetProviderToken() const { return m_providerToken; }

protected:
    void LogError(const std::wstring& text);
    void LogDetail(const std::wstring& text);
    // Holds "ErrorMgmtMutex" for its scope (an abandoned mutex counts as held).
    class LegacyLock;

    std::wstring m_legacyFileName;
    std::unique_ptr<plat::NamedMutex> m_legacyMutex;
    CGLLog* m_log = nullptr;
    int m_lastError = 0;
    std::wstring m_providerToken;
};

class CCloudErrorManagement_V2 : public CCloudErrorManagement {
public:
    static constexpr int32_t kRecordSize = 8204;

    CCloudErrorManagement_V2() = default;
    ~CCloudErrorManagement_V2() override;

    void Close() override;
    int RaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error) override;
    bool IsFileExist(const std::wstring& objectName) override;
    bool GetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                             std::wstring* cacheFilePath) override;
    void DeleteFilePathEntry(const std::wstring& objectName) override;
    int SetCacheFolder(const std::wstring& fileSystemId) override;

    // The record file the replay walks (GetNextRecord, DeleteRecord).
    CFixedFileDB* GetRecordFile() { return &m_recordFile; }
    bool IsInitialised() const { return m_initialised != 0; }

private:
    bool Find(const std::wstring& objectName, CErrorData* found, uint32_t* index);

    CFixedFileDB m_recordFile;
    std::wstring m_fileSystemId;
    uint8_t m_initialised = 0;
};
