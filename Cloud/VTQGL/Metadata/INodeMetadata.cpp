#include "Metadata/INodeMetadata.h"

#include <chrono>

#include "CloudFileParams.h"
#include "CloudObject/CloudObject.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Metadata/MetadataLog.h"
#include "Stats/CloudStats.h"

CINodeMetadata::CINodeMetadata(const CloudSessionContext& context) : m_context(context) {}

CINodeMetadata::~CINodeMetadata() = default;

void CINodeMetadata::LogError(const std::wstring& text) { metadata_log::Error(m_context, text); }
void CINodeMetadata::LogVerbose(const std::wstring& text) { metadata_log::Verbose(m_context, text); }
void CINodeMetadata::LogDebug(const std::wstring& text) { metadata_log::Debug(m_context, text); }

int CINodeMetadata::CreateINodeMetadata(const std::wstring& name, int ignored, CloudFileParams* params) {
    CScopedLock hold(m_lock);
    try {
        if (m_openCount > 0) {
            ++m_openCount;
            return 0;
        }
        const std::wstring metadataName = name + m_extension;
        const std::wstring localPath = CCloudGlobals::GetInstance()->MakeMetaCacheFilePath();
        m_version = kCurrentINodeMetadataVersion;
        LogVerbose(L"INodeMetadata Version: " + std::to_wstring(m_version));
        m_child = MakeINodeMetadataChild(m_version, m_context);
        m_child->CreateHeaders();
        int rc = m_child->CreateINodeMetadata(name, metadataName, localPath, ignored, params);
        if (rc != 0) return rc;
        ++m_openCount;
        return 0;
    } catch (...) {
        LogError(L"Exception caused in CINodeMetadata::CreateINodeMetadata");
        return kMetaInternalFailure;
    }
}

int CINodeMetadata::OpenINodeMetadata(const std::wstring& name, int checkFlag, CloudFileParams* params) {
    CScopedLock hold(m_lock);
    try {
        if (m_openCount > 0) {
            if (!m_child) {
                LogError(L"CINodeMetadata::OpenINodeMetadata. iNodeMetadataChild is NULL. RefCount:" +
                         std::to_wstring(m_openCount));
                return kMetaInternalFailure;
            }
            int rc = m_child->GetOpenInfo(checkFlag, params);
            if (rc != 0) return rc;
            LogVerbose(L"INodeMetada file already opened. Increasing the reference count. iNodeMetadataFileName:" +
                       name + L" RefCount:" + std::to_wstring(m_openCount));
            ++m_openCount;
            return 0;
        }
        const std::wstring metadataName = name + m_extension;
        LogVerbose(L"Downlading INodeMetadata file");
        if (!m_context.cloudObject) return kMetaInternalFailure;
        std::unique_ptr<uint8_t[]> image;
        uint8_t fromLocalCopy = 0;
        uint64_t length = 0;
        const auto start = std::chrono::steady_clock::now();
        int rc = m_context.cloudObject->DownloadCloudFile(metadataName, image, m_context.errorCache, &fromLocalCopy,
                                                          &length);
        if (rc != 0) return rc;
        if (m_context.stats) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            m_context.stats->AddActualDownloaded(static_cast<int64_t>(length), ms);
        }
        LogDebug(L"Reading Version Number");
        uint32_t version = 0;
        if (!image || GetUINT32(&version, image.get(), length) == 0) return kMetaObjectNotAvailable;
        if (version > kCurrentINodeMetadataVersion) {
            LogError(L"Wrong Version Number: StoredVersion:" + std::to_wstring(version) + L"CurrentVersion:" +
                     std::to_wstring(kCurrentINodeMetadataVersion));
            return kMetaNewerVersion;
        }
        if (version == 0) {
            LogDebug(L"Wrong INodeMetadata Version: " + std::to_wstring(version));
            return kMetaInternalFailure;
        }
        LogVerbose(L"INodeMetadata Version: " + std::to_wstring(version));
        std::unique_ptr<CINodeMetadataChild_V1> child = MakeINodeMetadataChild(version, m_context);
        child->CreateHeaders();
        rc = child->OpenINodeMetadata(name, metadataName, image.get(), length, checkFlag, params);
        image.reset();
        if (rc != 0) return rc;
        // Bytes from the local copy are not in the cloud yet: upload at save.
        if (fromLocalCopy) child->AddState(kStateCreated);
        m_version = version;
        m_child = std::move(child);
        ++m_openCount;
        return 0;
    } catch (...) {
        LogError(L"Exception caused in CINodeMetadata::OpenINodeMetadata");
        return kMetaInternalFailure;
    }
}

int CINodeMetadata::ReadChunks(uint8_t* buffer, uint64_t position, uint64_t count, uint64_t* bytesRead,
                               uint32_t* counter) {
    if (!m_child) return kMetaInternalFailure;
    return m_child->ReadChunks(buffer, position, count, bytesRead, counter);
}

int CINodeMetadata::WriteChunks(const uint8_t* data, uint64_t position, uint64_t count, uint64_t* bytesWritten,
                                std::list<std::wstring>* names, uint32_t* counters) {
    CINodeMetadataChild_V1* child;
    {
        CScopedLock hold(m_lock);
        child = m_child.get();
        if (!child) return kMetaInternalFailure;
        child->AddState(kStateChanged);
    }
    return child->WriteChunks(data, position, count, bytesWritten, names, counters);
}

uint64_t CINodeMetadata::GetFileSize() {
    CScopedLock hold(m_lock);
    return m_child ? m_child->GetFileSize() : 0;
}

uint64_t CINodeMetadata::GetFileSizeOnCloud() {
    CScopedLock hold(m_lock);
    return m_child ? m_child->GetFileSizeOnCloud() : 0;
}

std::wstring CINodeMetadata::GetMetadataObjectName() {
    CScopedLock hold(m_lock);
    return m_child ? m_child->GetMetadataObjectName() : std::wstring();
}

int32_t CINodeMetadata::GetRefCount() {
    CScopedLock hold(m_lock);
    return m_openCount;
}

void CINodeMetadata::ReleaseChild() {
    CScopedLock hold(m_lock);
    if (m_child) {
        m_child->FreeHeaders();
        m_child.reset();
    }
}
