#include "Files/FileObject.h"

#include "ErrorCache/CloudErrorManagement.h"
#include "Files/MetadataCache.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadata.h"

CFileObject::CFileObject(CMetadataCache* metadataCache, CCloudErrorManagement* errorCache)
    : m_metadataCache(metadataCache), m_errorCache(errorCache), m_log(CGLLog::Instance()) {}

CFileObject::~CFileObject() { TakeMetadata(std::wstring()); }

void CFileObject::TakeMetadata(const std::wstring& path) {
    // The cache counts this object as a user of the path's metadata from the
    // take until the release: only what was taken is given back.
    if (m_metadata && m_metadataCache) m_metadataCache->ReleaseMetadata(m_path);
    m_path = path;
    m_metadata = path.empty() || !m_metadataCache ? nullptr : m_metadataCache->GetMetadata(path);
}

int CFileObject::OpenFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, CloudFileParams* params,
                          const uint32_t& handleId) {
    m_accessMode = accessMode;
    m_handleId = handleId;
    TakeMetadata(path);
    if (!m_metadata) return 9;
    if (accessMode == kAccessCreate) return m_metadata->CreateINodeMetadata(path, static_cast<int>(openFlag), params);
    if (accessMode == kAccessRead || accessMode == kAccessWrite)
        return m_metadata->OpenINodeMetadata(path, static_cast<int>(openFlag), params);
    return 0;
}

int CFileObject::DeleteFile(const std::wstring& path) {
    TakeMetadata(path);
    if (!m_metadata) return 9;
    m_accessMode = kAccessDelete;
    return m_metadata->DeleteINodeMetadata(path);
}

int CFileObject::DeleteFileDeferred(const std::wstring& path, CFileDeleteData* record) {
    TakeMetadata(path);
    if (!m_metadata) return 9;
    m_accessMode = kAccessDelete;
    return m_metadata->DeleteINodeMetadataDeferred(path, record);
}

int CFileObject::ReadFile(uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter) {
    if (!m_metadata) return 3;
    const uint64_t position = GetPosition();
    return m_metadata->ReadChunks(buffer, position, count, bytesRead, counter);
}

int CFileObject::WriteFile(const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten,
                           std::list<std::wstring>* names, uint32_t* counters) {
    if (m_accessMode == kAccessRead) return 6;
    if (!m_metadata) return 3;
    const uint64_t position = GetPosition();
    int r = m_metadata->WriteChunks(buffer, position, count, bytesWritten, names, counters);
    if (r == 0 || r == 426 || r == 427) return r;
    if (m_lastError == 0) r = FileFailure(r, L"FlushFile failed to write to error cache. FilePath: ");
    m_lastError = static_cast<uint32_t>(r);
    return r;
}

uint64_t CFileObject::GetPosition() {
    CScopedLock hold(m_positionLock);
    return m_position;
}

int CFileObject::SetFilePointer(int64_t distance, uint32_t moveMethod) {
    CScopedLock hold(m_positionLock);
    if (moveMethod > 2) return 0;
    if (moveMethod == 0) {
        if (distance < 0) return 131;
        if ((m_accessMode == kAccessRead || m_accessMode == kAccessDelete) &&
            static_cast<uint64_t>(distance) >= GetFileSize())
            return 131;
        m_position = static_cast<uint64_t>(distance);
        return 0;
    }
    const int64_t base = moveMethod == 1 ? static_cast<int64_t>(m_position) : static_cast<int64_t>(GetFileSize());
    const int64_t target = base + distance;
    if (target < 0) return 131;
    m_position = static_cast<uint64_t>(target);
    return 0;
}

int CFileObject::GetFileName(std::wstring* path) {
    if (path) *path = m_path;
    return 0;
}

int CFileObject::FileFailure(int error, const wchar_t* text) {
    FileErrorKey key;
    GetErrorKey(0, &key);
    if (!key.empty() && !key.front().first.empty() && !key.front().second.empty()) {
        ErrorKey filed{key.front().first, key.front().second};
        int r = m_errorCache ? m_errorCache->RaiseFileOperationError(filed, kErrorKindFile, error) : 0;
        return r != 0 ? r : error;
    }
    if (m_log) m_log->Log(text + (key.empty() ? std::wstring() : key.front().first));
    return 35;
}

int CFileObject::FlushFile() {
    int r = FlushFileMetadata();
    if (r == 0 || r == 426 || r == 427) return r;
    r = FileFailure(r, L"FlushFile failed to write to error cache. FilePath: ");
    m_lastError = static_cast<uint32_t>(r);
    return r;
}

int CFileObject::CloseFile() {
    if (!m_metadata) return 0;
    int r = m_metadata->SaveINodeMetadata();
    if (r == 0) {
        if (m_lastError != 0 && m_errorCache) m_errorCache->DeleteFilePathEntry(m_metadata->GetMetadataObjectName());
        return 0;
    }
    if (r == 426 || r == 427) return r;
    if (m_lastError == 0) FileFailure(r, L"Failed to write to error cache. FilePath: ");
    return r;
}

uint64_t CFileObject::GetFileSize() { return m_metadata ? m_metadata->GetFileSize() : 0; }
uint64_t CFileObject::GetFileSizeOnCloud() { return m_metadata ? m_metadata->GetFileSizeOnCloud() : 0; }

int CFileObject::GetErrorKey(uint32_t, FileErrorKey* key) {
    if (!key) return 0;
    if (!m_metadata) return 0;
    return m_metadata->OnINodeMetadataOperationError(key);
}

int CFileObject::FlushFileMetadata() { return m_metadata ? m_metadata->FlushINodeMetadata() : 0; }
