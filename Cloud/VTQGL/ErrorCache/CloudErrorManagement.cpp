#include "ErrorCache/CloudErrorManagement.h"

#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "RecordFiles/StdFile.h"

class CCloudErrorManagement::LegacyLock {
public:
    explicit LegacyLock(plat::NamedMutex* mutex) : m_mutex(mutex) {
        if (m_mutex) {
            DWORD w = m_mutex->Wait(INFINITE);
            m_held = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        }
    }
    ~LegacyLock() {
        if (m_held) m_mutex->Release();
    }
    LegacyLock(const LegacyLock&) = delete;
    LegacyLock& operator=(const LegacyLock&) = delete;

private:
    plat::NamedMutex* m_mutex;
    bool m_held = false;
};

namespace {

std::wstring ErrorCacheFolder() { return CCloudGlobals::GetInstance()->GetErrorCacheFolder(); }

// One first-generation entry: false at the end or at damage.
bool ReadLegacyEntry(CFileStream* stream, ErrorCacheFileObject* entry) {
    int32_t kind = 0;
    if (ReadDateTime(stream, &entry->time) != 0) return false;
    if (ReadLong(stream, &kind) != 0) return false;
    if (ReadString(stream, &entry->key.objectName) != 0) return false;
    if (ReadString(stream, &entry->key.cacheFilePath) != 0) return false;
    entry->kind = static_cast<uint32_t>(kind);
    return true;
}

int WriteLegacyEntry(CFileStream* stream, const ErrorCacheFileObject& entry) {
    if (WriteDateTime(stream, entry.time) != 0) return 1;
    if (WriteLong(stream, static_cast<int32_t>(entry.kind)) != 0) return 1;
    if (WriteString(stream, entry.key.objectName) != 0) return 1;
    return WriteString(stream, entry.key.cacheFilePath);
}

}  // namespace

CCloudErrorManagement::CCloudErrorManagement() {
    plat::NamedMutex::Create(L"ErrorMgmtMutex", false, &m_legacyMutex);
    m_log = CGLLog::Instance();
}

CCloudErrorManagement::~CCloudErrorManagement() = default;

void CCloudErrorManagement::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}
void CCloudErrorManagement::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

void CCloudErrorManagement::SetProviderToken(const std::wstring& token) {
    m_providerToken = token;
    m_legacyFileName =
        CCloudGlobals::InFolder(ErrorCacheFolder(), L"FileToCloudSync." + TokenFileName(token) + L".cac");
    m_log = CGLLog::Instance();
}

int CCloudErrorManagement::SetCacheFolder(const std::wstring&) { return 0; }

int CCloudErrorManagement::RaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error) {
    return LegacyRaiseFileOperationError(key, kind, error);
}
bool CCloudErrorManagement::IsFileExist(const std::wstring& objectName) { return LegacyIsFileExist(objectName); }
bool CCloudErrorManagement::GetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                                                std::wstring* cacheFilePath) {
    return LegacyGetFileCreationTimeAndCacheFilePath(objectName, time, cacheFilePath);
}
void CCloudErrorManagement::DeleteFilePathEntry(const std::wstring& objectName) {
    LegacyDeleteFilePathEntry(objectName);
}

int CCloudErrorManagement::LegacyRaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error) {
    LegacyLock hold(m_legacyMutex.get());
    try {
        LogDetail(L"ErrorMgmt: RaiseFileOperationError. " + key.objectName + L"  " + key.cacheFilePath);
        m_lastError = error;
        CStdFile file(m_legacyFileName, "ab");
        ErrorCacheFileObject entry;
        entry.time = GetCurrentTime64();
        entry.kind = kind;
        entry.key = key;
        if (WriteLegacyEntry(file.Stream(), entry) == 0) file.Sync();
    } catch (...) {
        LogError(L"ErrorMgmt: RaiseFileOperationError. Exception!!!");
    }
    return 0;
}

bool CCloudErrorManagement::LegacyIsFileExist(const std::wstring& objectName) {
    return LegacyGetFileCreationTimeAndCacheFilePath(objectName, nullptr, nullptr);
}

bool CCloudErrorManagement::LegacyGetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                                                      std::wstring* cacheFilePath) {
    LegacyLock hold(m_legacyMutex.get());
    try {
        if (!plat::PathExists(m_legacyFileName)) return false;
        CStdFile file(m_legacyFileName, "rb");
        ErrorCacheFileObject entry;
        while (ReadLegacyEntry(file.Stream(), &entry)) {
            if (CompareNoCase(entry.key.objectName, objectName)) {
                if (time) *time = entry.time;
                if (cacheFilePath) *cacheFilePath = entry.key.cacheFilePath;
                return true;
            }
        }
        return false;
    } catch (...) {
        LogError(time ? L"ErrorMgmt: GetFileCreationTimeAndCacheFilePath. Exception!!!"
                      : L"ErrorMgmt: IsFileExist. Exception!!!");
        return false;
    }
}

void CCloudErrorManagement::LegacyDeleteFilePathEntry(const std::wstring& objectName) {
    LegacyLock hold(m_legacyMutex.get());
    try {
        if (!plat::PathExists(m_legacyFileName)) return;
        const std::wstring temporary = m_legacyFileName + L".tmp";
        bool kept = false;
        {
            CStdFile file(m_legacyFileName, "rb");
            CStdFile copy(temporary, "wb");
            ErrorCacheFileObject entry;
            while (ReadLegacyEntry(file.Stream(), &entry)) {
                if (CompareNoCase(entry.key.objectName, objectName)) {
                    if (CCloudGlobals::GetInstance()->IsCacheFile(entry.key.cacheFilePath))
                        plat::Fs().Delete(entry.key.cacheFilePath);
                    continue;
                }
                if (WriteLegacyEntry(copy.Stream(), entry) != 0) throw file_error(5);
                kept = true;
            }
            if (kept && copy.Sync() != ERROR_SUCCESS) throw file_error(5);
        }
        if (kept) {
            // One rename replaces the file: the cache is never lost half way.
            (void)plat::ReplaceFileByRename(temporary, m_legacyFileName);
        } else {
            plat::Fs().Delete(temporary);
            plat::Fs().Delete(m_legacyFileName);
            plat::Fs().SyncDirectory(plat::ParentPath(m_legacyFileName));
        }
    } catch (...) {
        LogError(L"ErrorMgmt: DeleteFilePathEntry. Exception!!!");
    }
}

std::unique_ptr<ErrorCacheFileObject> CCloudErrorManagement::GetFirstFileObject() {
    LegacyLock hold(m_legacyMutex.get());
    try {
        if (!plat::PathExists(m_legacyFileName)) return nullptr;
        CStdFile file(m_legacyFileName, "rb");
        auto entry = std::make_unique<ErrorCacheFileObject>();
        if (!ReadLegacyEntry(file.Stream(), entry.get())) return nullptr;
        return entry;
    } catch (...) {
        LogError(L"ErrorMgmt: GetFirstFileObject. Exception!!!");
        return nullptr;
    }
}

// ---- Current generation ------------------------------------------------------------

CCloudErrorManagement_V2::~CCloudErrorManagement_V2() { m_recordFile.Close(); }

void CCloudErrorManagement_V2::Close() {
    if (m_initialised == 1) m_recordFile.Close();
}

int CCloudErrorManagement_V2::SetCacheFolder(const std::wstring& fileSystemId) {
    m_fileSystemId = fileSystemId;
    if (m_initialised == 1) return 0;
    const std::wstring folder =
        CCloudGlobals::InFolder(CCloudGlobals::InFolder(ErrorCacheFolder(), L"SyncData"), fileSystemId);
    plat::Fs().CreateDirectory(folder, 0700);
    const std::wstring file = folder + L"\\" + L"FileToCloudSync." + TokenFileName(m_providerToken) + L".cac";
    int rc = m_recordFile.Init(m_log, file, kRecordSize);
    if (rc == 0) {
        m_initialised = 1;
        return 0;
    }
    return rc == 28 ? kErrorCacheDiskFull : kErrorCacheWriteFailed;
}

int CCloudErrorManagement_V2::RaiseFileOperationError(const ErrorKey& key, uint32_t kind, int error) {
    LogError(L"ErrorMgmt: RaiseFileOperationError. " + key.objectName + L"  " + key.cacheFilePath);
    m_lastError = error;
    CErrorData record(GetCurrentTime64(), kind, key);
    if (!record.Fits() || m_initialised != 1) {
        LogError(L"Failed to InsertRecord. File: " + key.objectName + L"  " + key.cacheFilePath);
        return kErrorCacheWriteFailed;
    }
    uint32_t index = 0;
    int rc = m_recordFile.InsertRecord(record, &index);
    if (rc == 0) return 0;
    LogError(L"Failed to InsertRecord. File: " + key.objectName + L"  " + key.cacheFilePath);
    return rc == 28 ? kErrorCacheDiskFull : kErrorCacheWriteFailed;
}

bool CCloudErrorManagement_V2::Find(const std::wstring& objectName, CErrorData* found, uint32_t* index) {
    if (m_initialised != 1) return false;
    ErrorKey key;
    key.objectName = objectName;
    CErrorData probe(0, 0, key);
    bool hit = false;
    if (m_recordFile.FindRecord(probe, *found, {2}, &hit, index) != 0) return false;
    return hit;
}

bool CCloudErrorManagement_V2::IsFileExist(const std::wstring& objectName) {
    CErrorData found;
    uint32_t index = 0;
    return Find(objectName, &found, &index);
}

bool CCloudErrorManagement_V2::GetFileCreationTimeAndCacheFilePath(const std::wstring& objectName, int64_t* time,
                                                                   std::wstring* cacheFilePath) {
    CErrorData found;
    uint32_t index = 0;
    if (!Find(objectName, &found, &index)) return false;
    if (time) *time = found.m_time;
    if (cacheFilePath) *cacheFilePath = found.m_key->cacheFilePath;
    return true;
}

void CCloudErrorManagement_V2::DeleteFilePathEntry(const std::wstring& objectName) {
    CErrorData found;
    uint32_t index = 0;
    if (!Find(objectName, &found, &index)) return;
    m_recordFile.DeleteRecord(index);
    plat::Fs().Delete(found.m_key->cacheFilePath);
}
