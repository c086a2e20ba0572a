// Whole-object transfers of CCloudObject: one object moved between memory and
// the provider in one request sequence (metadata images, directory images,
// the file-system marker), each object carrying "Size" and "CreationTime".
#include "CloudObject.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Serialize/Serialization.h"

namespace {

std::wstring ErrorId(const wchar_t* text, int code) { return text + std::to_wstring(code); }

// A decimal byte count of at most 32 bits; false for anything else.
bool ParseObjectSize(const std::wstring& text, uint32_t* size) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    *size = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

int CCloudObject::UploadCloudFile(const std::wstring& name, const void* data, uint32_t length) {
    if (!m_plugin) return kCloudPluginMissing;
    try {
        int exists = 0;
        int rc = m_plugin->IsObjectExist(name, &exists);
        if (rc != 0) {
            LogAlways(L"IsObjectExist failed with error: " + std::to_wstring(rc));
            return MapPluginError(rc);
        }
        const std::wstring sizeText = std::to_wstring(length);
        std::wstring timeText;
        if (!exists) {
            std::wstring handle;
            rc = m_plugin->CreateCachedObject(name, &handle);
            if (rc != 0 || handle.empty()) {
                LogAlways(ErrorId(L"CreateCachedObject1 failed. ErrorId:", rc));
                // A plug-in that answers success without a handle made nothing.
                return rc != 0 ? MapPluginError(rc) : kCloudInternalFailure;
            }
            rc = m_plugin->SetObjectMetaData(handle, {kSizeProperty, PluginValue{sizeText, kPluginValueNumber}});
            if (rc != 0) {
                LogAlways(ErrorId(L"SetObjectMetaData failed. ErrorId:", rc));
                m_plugin->CloseObject(handle);
                return MapPluginError(rc);
            }
            if (convertTime_tToXMLDateTime(GetCurrentTime64(), &timeText) != 0) {
                LogAlways(L"SyncToCloud failed for convertTime_tToXMLDateTime");
                m_plugin->CloseObject(handle);
                return kCloudInternalFailure;
            }
            rc = m_plugin->SetObjectMetaData(handle,
                                             {kCreationTimeProperty, PluginValue{timeText, kPluginValueDateTime}});
            if (rc != 0) {
                LogAlways(ErrorId(L"SetObjectMetaData failed. ErrorId:", rc));
                m_plugin->CloseObject(handle);
                return MapPluginError(rc);
            }
            rc = m_plugin->WriteObject(handle, data, length);
            if (rc != 0) {
                LogAlways(ErrorId(L"WriteObject failed. ErrorId:", rc));
                m_plugin->CloseObject(handle);
                return MapPluginError(rc);
            }
            rc = m_plugin->CloseObject(handle);
            if (rc != 0) {
                LogAlways(ErrorId(L"CloseObject failed. ErrorId:", rc));
                return MapPluginError(rc);
            }
            return 0;
        }
        LogDetail(L"Updating CloudObject");
        if (convertTime_tToXMLDateTime(GetCurrentTime64(), &timeText) != 0) {
            LogAlways(L"failed for convertTime_tToXMLDateTime");
            LogAlways(L"UploadCloudFile:Exception");
            return kCloudInternalFailure;
        }
        PluginMetaDataMap metadata;
        metadata[kSizeProperty] = PluginValue{sizeText, kPluginValueNumber};
        metadata[kCreationTimeProperty] = PluginValue{timeText, kPluginValueDateTime};
        rc = m_plugin->UpdateCachedObjectByName(name, data, length, &metadata);
        if (rc != 0) {
            LogAlways(ErrorId(L"UpdateCachedObjectByName failed. ErrorId:", rc));
            return MapPluginError(rc);
        }
        return 0;
    } catch (...) {
        LogAlways(L"UploadCloudFile:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::ReadOpenObject(const std::wstring& name, const std::wstring& handle,
                                 std::unique_ptr<uint8_t[]>& holder, bool zeroSizeIsMissing, uint64_t* size) {
    PluginValue value;
    int rc = m_plugin->GetObjectMetaData(handle, kSizeProperty, &value);
    if (rc != 0 || value.text.empty()) {
        LogAlways(ErrorId(L"GetObjectMetaData failed. ErrorId:", rc));
        m_plugin->CloseObject(handle);
        return rc != 0 ? MapPluginError(rc) : kCloudObjectNotAvailable;
    }
    uint32_t stored = 0;
    if (!ParseObjectSize(value.text, &stored)) {
        // A size that is no 32-bit count is never used to size a buffer.
        LogAlways(L"The size returned is not a byte count: " + value.text);
        m_plugin->CloseObject(handle);
        return kCloudUnmappedPluginCode;
    }
    if (stored == 0 && zeroSizeIsMissing) {
        LogAlways(L"The size returned is 0");
        m_plugin->CloseObject(handle);
        return kCloudObjectNotAvailable;
    }
    holder.reset(new uint8_t[stored ? stored : 1]);
    uint64_t count = stored;
    rc = stored ? m_plugin->ReadObject(handle, holder.get(), 0, &count) : 0;
    if (rc != 0) {
        LogAlways(ErrorId(L"ReadObject failed. ErrorId:", rc));
        holder.reset();
        m_plugin->CloseObject(handle);
        return MapPluginError(rc);
    }
    rc = m_plugin->CloseObject(handle);
    if (rc != 0) {
        LogAlways(ErrorId(L"CloseObject failed. ErrorId:", rc));
        holder.reset();
        return MapPluginError(rc);
    }
    // The bytes really delivered: a cut object shows as short.
    if (size) *size = count > stored ? stored : count;
    return 0;
}

int CCloudObject::DownloadCloudFile(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder,
                                    uint8_t* fromLocalCopy, uint64_t* size) {
    if (fromLocalCopy) *fromLocalCopy = 0;
    if (!m_plugin) return kCloudPluginMissing;
    try {
        std::wstring handle;
        int rc = m_plugin->OpenObject(name, &handle);
        if (rc != 0 || handle.empty()) {
            LogAlways(L"OpenObject failed. " + name + L" ErrorId:" + std::to_wstring(rc));
            return rc != 0 ? MapPluginError(rc) : kCloudObjectNotAvailable;
        }
        return ReadOpenObject(name, handle, holder, true, size);
    } catch (...) {
        holder.reset();
        LogAlways(L"DownloadCloudFile:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::DownloadCloudFile(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder,
                                    CCloudErrorManagement* errorCache, uint8_t* fromLocalCopy, uint64_t* size) {
    if (fromLocalCopy) *fromLocalCopy = 0;
    int64_t localTime = 0;
    std::wstring localPath;
    if (!errorCache || !errorCache->GetFileCreationTimeAndCacheFilePath(name, &localTime, &localPath))
        return DownloadCloudFile(name, holder, fromLocalCopy, size);
    // The error cache's record names its local copy: only a cache file is one.
    if (!CCloudGlobals::GetInstance()->IsCacheFile(localPath)) {
        LogAlways(L"The local copy of " + name + L" is not a cache file and is not read: " + localPath);
        return DownloadCloudFile(name, holder, fromLocalCopy, size);
    }
    uint8_t used = 0;
    int rc = DownloadPreferringLocalCopy(name, holder, localTime, localPath, &used, size);
    if (rc == 0 && used) {
        // The local copy's bytes are in memory now; its entry and file go.
        errorCache->DeleteFilePathEntry(name);
        if (fromLocalCopy) *fromLocalCopy = 1;
    }
    return rc;
}

int CCloudObject::UseLocalCopy(const std::wstring& path, std::unique_ptr<uint8_t[]>& holder, uint8_t* fromLocalCopy,
                               uint64_t* size) {
    uint64_t length = 0;
    // A local copy that cannot be read whole is an error, never an empty
    // object: the caller keeps the error-cache entry and its file.
    int rc = ReadFromDisk(path, holder, &length);
    if (rc != 0) {
        LogAlways(L"The local copy cannot be read: " + path + L" Error:" + std::to_wstring(rc));
        holder.reset();
        return kCloudInternalFailure;
    }
    if (size) *size = length;
    if (fromLocalCopy) *fromLocalCopy = 1;
    return 0;
}

int CCloudObject::DownloadPreferringLocalCopy(const std::wstring& name, std::unique_ptr<uint8_t[]>& holder,
                                              int64_t localCopyTime, const std::wstring& localCopyPath,
                                              uint8_t* fromLocalCopy, uint64_t* size) {
    if (fromLocalCopy) *fromLocalCopy = 0;
    if (!m_plugin) return kCloudPluginMissing;
    try {
        std::wstring handle;
        int rc = MapPluginError(m_plugin->OpenObject(name, &handle));
        if (rc == kCloudObjectNotAvailable)
            handle.clear();
        else if (rc != 0) {
            LogAlways(ErrorId(L"OpenObject failed. ErrorId:", rc));
            return rc;
        }
        if (handle.empty()) return UseLocalCopy(localCopyPath, holder, fromLocalCopy, size);
        PluginValue created;
        rc = MapPluginError(m_plugin->GetObjectMetaData(handle, kCreationTimeProperty, &created));
        if (rc == kCloudObjectNotAvailable) {
            m_plugin->CloseObject(handle);
            return UseLocalCopy(localCopyPath, holder, fromLocalCopy, size);
        }
        if (rc != 0) {
            LogAlways(ErrorId(L"GetObjectMetaData failed. ErrorId:", rc));
            m_plugin->CloseObject(handle);
            return rc;
        }
        int64_t cloudTime = 0;
        if (convertXMLDateTimeToTime_t(created.text, &cloudTime) != 0) {
            LogDetail(L"DownloadCloudFile failed for convertXMLDateTimeToTime_t");
            m_plugin->CloseObject(handle);
            return kCloudInternalFailure;
        }
        if (localCopyTime < cloudTime) return ReadOpenObject(name, handle, holder, false, size);
        m_plugin->CloseObject(handle);
        return UseLocalCopy(localCopyPath, holder, fromLocalCopy, size);
    } catch (...) {
        holder.reset();
        LogAlways(L"DownloadCloudFile:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::ReadFromDisk(const std::wstring& path, std::unique_ptr<uint8_t[]>& holder, uint64_t* size) {
    try {
        plat::FileInfo info;
        if (plat::Fs().GetInfo(path, &info) != ERROR_SUCCESS || info.IsDirectory()) return -1;
        std::unique_ptr<plat::IFile> file;
        DWORD rc = plat::Fs().Open(path, plat::OpenMode::Read(), &file);
        if (rc != ERROR_SUCCESS) {
            LogAlways(L"CCloudObject::ReadFromDisk. Failed to open file. retError: " + std::to_wstring(rc));
            return -2;
        }
        // The length of the open file, not of the earlier look-up: a file that
        // changed meanwhile is never read past its buffer.
        uint64_t length = 0;
        if (file->GetSize(&length) != ERROR_SUCCESS || length > 0xFFFFFFFFull) return -5;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[length ? length : 1]);
        size_t done = 0;
        if (length && (file->ReadAt(0, buffer.get(), length, &done) != ERROR_SUCCESS || done != length)) return -5;
        holder = std::move(buffer);
        if (size) *size = done;
        return 0;
    } catch (...) {
        LogAlways(L"Exception caused in ReadFromDisk");
        return -5;
    }
}

int CCloudObject::IsCloudObjectExist(const std::wstring& name, int* exists) {
    if (!m_plugin) return kCloudPluginMissing;
    try {
        return MapPluginError(m_plugin->IsObjectExist(name, exists));
    } catch (...) {
        LogAlways(L"IsCloudObjectExist:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::GetObjectActualSize(uint64_t flags, uint64_t length, uint64_t* actual) {
    if (!m_plugin) return kCloudPluginMissing;
    try {
        return MapPluginError(m_plugin->GetObjectActualSize(flags, length, actual));
    } catch (...) {
        LogAlways(L"GetObjectActualSize:Exception");
        return kCloudInternalFailure;
    }
}
