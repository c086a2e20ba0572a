// Start-up sync: the local copies of uploads that failed in earlier
// sessions (the error cache of the provider token) are pushed to the cloud
// at the first open of a drive. A copy is uploaded when its object is
// missing, replaces the cloud object when the copy is newer, and is dropped
// once the cloud is up to date. A local copy that cannot be read is never
// uploaded as an empty object: its entry stays.

#include <fstream>
#include <iterator>

#include "CloudObject/CloudObject.h"
#include "Drive/DriveManagement.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Stats/CloudStats.h"
#include "Time.h"

namespace {

constexpr int kUnreadableCopy = -554;

// The whole local copy; false when it cannot be opened.
bool ReadLocalCopy(const std::wstring& path, std::vector<uint8_t>* data) {
    try {
        CStdFile file(path, "rb");
        const uint64_t size = file.Size();
        if (size > 0xFFFFFFFFull) return false;
        data->resize(static_cast<size_t>(size));
        if (size && file.Stream()->Read(data->data(), data->size()) != data->size()) return false;
        return true;
    } catch (...) {
        return false;
    }
}

bool UploadProperties(PluginMetaDataMap* properties, size_t size) {
    std::wstring now;
    if (convertTime_tToXMLDateTime(GetCurrentTime64(), &now) != 0) return false;
    (*properties)[CCloudObject::kSizeProperty] = PluginValue{std::to_wstring(size), kPluginValueNumber};
    (*properties)[CCloudObject::kCreationTimeProperty] = PluginValue{now, kPluginValueDateTime};
    return true;
}

}  // namespace

int CDriveManagement::UploadLocalCopy(const std::wstring& cloudName, const std::wstring& localPath) {
    LogDetail(L"Object not present in cloud");
    std::vector<uint8_t> data;
    if (!ReadLocalCopy(localPath, &data) || data.empty()) {
        LogError(L"SyncToCloud: local copy cannot be read, kept: " + localPath);
        return kUnreadableCopy;
    }
    PluginMetaDataMap properties;
    if (!UploadProperties(&properties, data.size())) {
        LogError(L"SyncToCloud failed for convertTime_tToXMLDateTime");
        throw std::runtime_error("SyncToCloud failed");
    }
    ICloudPluginInterface* plugin = m_context->cloudObject->GetPlugin();
    const DWORD start = ::GetTickCount();
    std::wstring handle;
    int code = plugin->WriteCachedObject(cloudName, data.data(), data.size(), &properties, &handle);
    if (m_context->stats)
        m_context->stats->AddActualUploaded(static_cast<int64_t>(data.size()),
                                            static_cast<double>(::GetTickCount() - start));
    if (code == 0 && !handle.empty()) return 0;
    const int mapped = CCloudObject::MapPluginError(code);
    if (mapped == 426 || mapped == 427) {
        LogError(L"SynctoCloud:RetCode:" + std::to_wstring(code));
        return 0;
    }
    LogError(L"SynctoCloud: Problem in create new WriteCachedObject" + std::to_wstring(mapped));
    // Success without a handle stored nothing: the entry stays for later.
    return mapped != 0 ? mapped : 15;
}

int CDriveManagement::UploadNewObject(const ErrorCacheFileObject& entry) {
    return UploadLocalCopy(entry.key.objectName, entry.key.cacheFilePath);
}

int CDriveManagement::UploadNewObject_2(CErrorData& record) {
    return UploadLocalCopy(record.m_key->objectName, record.m_key->cacheFilePath);
}

int CDriveManagement::SyncEntry(const std::wstring& cloudName, const std::wstring& localPath, int64_t stamp,
                                bool version2, const std::function<void()>& drop, bool* stopPass) {
    *stopPass = false;
    CCloudErrorManagement* errors = m_context->errorCache;
    ICloudPluginInterface* plugin = m_context->cloudObject->GetPlugin();
    LogDetail(L"Sync files to cloud. FileName: " + cloudName);
    auto uploadMissing = [&]() {
        int r = UploadLocalCopy(cloudName, localPath);
        if (r == kUnreadableCopy) {
            // Kept: the version-1 pass always meets its first entry again, so it ends here.
            *stopPass = !version2;
            return 0;
        }
        if (r != 0) {
            errors->SetLastError(r);
            *stopPass = true;
            return r;
        }
        drop();
        return 0;
    };
    std::wstring handle;
    int code = CCloudObject::MapPluginError(plugin->OpenObject(cloudName, &handle));
    if (code == 416) return uploadMissing();
    if (code != 0) {
        LogError(L"SyncToCloud failed with error: " + std::to_wstring(code));
        errors->SetLastError(code);
        *stopPass = true;
        return 0;
    }
    PluginValue value;
    code = CCloudObject::MapPluginError(plugin->GetObjectMetaData(handle, CCloudObject::kCreationTimeProperty, &value));
    if (code == 416) {
        plugin->CloseObject(handle);
        return uploadMissing();
    }
    if (code != 0) {
        plugin->CloseObject(handle);
        LogError(L"SyncToCloud failed for GetObjectMetaData with error: " + std::to_wstring(code));
        errors->SetLastError(code);
        *stopPass = true;
        return 0;
    }
    int64_t cloudTime = 0;
    if (convertXMLDateTimeToTime_t(value.text, &cloudTime) != 0) {
        plugin->CloseObject(handle);
        LogError(L"SyncToCloud failed for convertXMLDateTimeToTime_t");
        if (!version2) throw std::runtime_error("SyncToCloud failed");
        return 0;  // kept; the pass goes on
    }
    plugin->CloseObject(handle);
    if (cloudTime < stamp) {
        LogDetail(L"Deleting old cloud file");
        std::vector<uint8_t> data;
        if (!ReadLocalCopy(localPath, &data) || data.empty()) {
            drop();
            return 0;
        }
        PluginMetaDataMap properties;
        if (!UploadProperties(&properties, data.size())) {
            LogError(L"SyncToCloud failed for convertTime_tToXMLDateTime");
            if (!version2) throw std::runtime_error("SyncToCloud failed");
            return 0;
        }
        const DWORD start = ::GetTickCount();
        int r = CCloudObject::MapPluginError(
            plugin->UpdateCachedObjectByName(cloudName, data.data(), data.size(), &properties));
        if (r == 426 || r == 427) {
            LogError(L"SynctoCloud:RetCode:" + std::to_wstring(r));
            r = 0;
        }
        if (m_context->stats)
            m_context->stats->AddActualUploaded(static_cast<int64_t>(data.size()),
                                                static_cast<double>(::GetTickCount() - start));
        if (r != 0) {
            LogError(L"SynctoCloud: 1. Problem in updating cloud file. Error:" + std::to_wstring(r));
            errors->SetLastError(r);
            *stopPass = true;
            return r;
        }
        drop();
        return 0;
    }
    LogDetail(L"CloudFile is latest. No need to do anything");
    drop();
    return 0;
}

int CDriveManagement::SyncToCloud() {
    if (!m_context || !m_context->errorCache || !m_context->cloudObject || !m_context->cloudObject->GetPlugin())
        return 0;
    LogError(L"SyncToCloud started");
    CCloudErrorManagement* errors = m_context->errorCache;
    try {
        for (auto entry = errors->GetFirstFileObject(); entry; entry = errors->GetFirstFileObject()) {
            bool dropped = false;
            bool stop = false;
            const std::wstring name = entry->key.objectName;
            int r = SyncEntry(
                name, entry->key.cacheFilePath, entry->time, false,
                [&] {
                    errors->LegacyDeleteFilePathEntry(name);
                    dropped = true;
                },
                &stop);
            if (stop || !dropped) return r;
        }
    } catch (...) {
        LogError(L"Exception in SyncToCloud: ");
    }
    return 0;
}

int CDriveManagement::SyncToCloud_2() {
    if (!m_context || !m_context->errorCache || !m_context->cloudObject || !m_context->cloudObject->GetPlugin())
        return 0;
    auto* errors = dynamic_cast<CCloudErrorManagement_V2*>(m_context->errorCache);
    if (!errors || !errors->IsInitialised()) return 0;
    LogError(L"SyncToCloud started");
    CFixedFileDB* file = errors->GetRecordFile();
    int result = 0;
    try {
        for (;;) {
            CErrorData record;
            uint32_t index = 0;
            int rc = file->GetNextRecord(record, &index);
            if (rc != 0) {
                LogDetail(L"CDriveManagement::SyncToCloud_2: No more records. RetVal: " + std::to_wstring(rc));
                break;
            }
            bool stop = false;
            const std::wstring local = record.m_key->cacheFilePath;
            // A record whose local copy is not a cache file is dropped: nothing read, sent or deleted.
            if (!local.empty() && !CCloudGlobals::GetInstance()->IsCacheFile(local)) {
                LogError(L"CDriveManagement::SyncToCloud_2: a record names a file outside the cache: " + local);
                file->DeleteRecord(index);
                continue;
            }
            int r = SyncEntry(
                record.m_key->objectName, local, record.m_time, true,
                [&] {
                    file->DeleteRecord(index);
                    if (!local.empty()) DiscardCacheFile(local);
                },
                &stop);
            if (stop) {
                result = r;
                break;
            }
        }
    } catch (...) {
        LogError(L"Exception in SyncToCloud: ");
        result = 0;
    }
    file->ResetCursor();
    return result;
}
