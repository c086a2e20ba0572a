// Cloud files and directories through a session's drive: every call runs in
// the session's frame (13, 501), fixes its path or finds its handle's
// file-system instance, and adds the library's rules around the file system:
// the encryption checks of a create, the delete-in-progress check, what
// follows a missing cloud object, and whether a delete is queued.
#include <cstring>

#include "CloudObject/CloudObject.h"
#include "DeleteManager/DeleteManager.h"
#include "DeleteManager/FileDeleteData.h"
#include "Drive/DriveManagement.h"
#include "Helpers/FixedText.h"
#include "Library/CloudLibrary.h"
#include "Log/GLLog.h"
#include "Session/CloudSessionContext.h"
#include "Text.h"

namespace {

constexpr uint32_t kModeRead = 1;
constexpr uint32_t kModeCreate = 2;
constexpr uint32_t kModeWrite = 4;
constexpr int kHandleInvalid = 3;
constexpr int kNoDeleteManager = 14;
constexpr int kBeingDeleted = 425;
constexpr int kFileNotFound = 202;

void CopyFound(const CloudFindData& found, CloudFindEntry* entry) {
    entry->FileSize = found.FileSize;
    entry->FileSizeOnCloud = found.FileSizeOnCloud;
    entry->kind = static_cast<int32_t>(found.EntryType);
    if (!found.name.empty()) PutFixedText(found.name, entry->FileName);
}

// After a 416: true only when the cloud confirms that the object is gone;
// otherwise *rc holds what to answer (the failed look-up's code, or 416 for
// an object that is there but could not be read).
bool ConfirmedAbsent(CCloudObject* object, const std::wstring& name, int* rc) {
    int exists = 0;
    int look = object ? object->IsCloudObjectExist(name, &exists) : kCloudInternal;
    if (look != 0) {
        *rc = look;
        return false;
    }
    if (exists) {
        *rc = kCloudObjectNotAvailable;
        return false;
    }
    return true;
}

// The file's create or open (disposition 4 or 1). A 416 (the file's metadata
// object could not be read) is logged under the call's words; when the cloud
// confirms that the object is gone the file's entry is dropped and *lost set
// (0 answered); otherwise the code to answer.
int CreateOrDropLost(CGLLog* log, const wchar_t* call, CCloudFileSystemMgmt* instance, CCloudObject* object,
                     const std::wstring& fixed, uint32_t mode, uint32_t disposition, uint32_t* id,
                     CloudFileParams* params, bool* lost) {
    *lost = false;
    int rc = instance->CreateFile(fixed, 1, mode, disposition, id, params);
    if (rc != kCloudObjectNotAvailable) return rc;
    if (log) log->Log(L"VTQ Internal first chance exception. " + std::wstring(call) + L". FileName: " + fixed);
    if (!ConfirmedAbsent(object, fixed + L".meta", &rc)) return rc;
    (void)instance->DeleteFile(fixed);
    *lost = true;
    return 0;
}

// Runs work(entry, instance, fixed) on the file-system instance the session's
// drive gives for the path and the path fixed for it: 13, 501, the drive's
// code for the path, or work's code.
template <class Work>
int OnPath(QorCloudLibrary& library, const GUID& session, const std::wstring& path, Work work) {
    return library.InSession(session, [&](CloudSessionEntry& entry) {
        std::wstring fixed;
        CCloudFileSystemMgmt* instance = nullptr;
        int rc = entry.drive->GetFileSystemMgmtForPath(path, &fixed, &instance);
        return rc != 0 ? rc : work(entry, instance, fixed);
    });
}

// Runs work(instance) on the file-system instance of the session's open file
// handle: 13, 501, 3 for a handle the session does not hold, or work's code.
template <class Work>
int OnOpenFile(QorCloudLibrary& library, const GUID& session, int32_t handle, Work work) {
    return library.InSession(session, [&](CloudSessionEntry& entry) {
        CCloudFileSystemMgmt* instance = nullptr;
        if (entry.instances->GetInstanceByHandle(static_cast<uint32_t>(handle), &instance) != 0) return kHandleInvalid;
        return work(instance);
    });
}

}  // namespace

int QorCloudLibrary::CreateFile(const GUID& session, const std::wstring& path, CloudFileParams* params,
                                int32_t* handle) {
    LogInfo(L"CGL CloudCreateFile Function called... Option: " + std::to_wstring(params->Option));
    // The encryption fields are checked before the session's gate.
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        if (m_sessions.find(session) == m_sessions.end()) return kCloudBadSession;
    }
    if (params->Option & kCloudFileEncrypt) {
        if (params->EncryptionPassword[0] == 0) return 27;
        if (params->CryptoApiType == 0) return 28;
        if (params->AlgType == 0) return 29;
    }
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            const uint32_t mode = params->fileAccessMode == 0 ? kModeCreate : kModeRead;
            std::wstring fixed;
            CCloudFileSystemMgmt* instance = nullptr;
            int rc = entry.drive->GetFileSystemMgmtForPath(path, &fixed, &instance);
            if (rc != 0) return rc;
            std::wstring account;
            rc = GetAccountUniqueName(entry.token, &account);
            if (rc != 0) return rc;
            if (m_deleteManager && m_deleteManager->IsDeletePending(account, fixed)) return kBeingDeleted;
            uint32_t id = 0;
            bool lost = false;
            rc = CreateOrDropLost(Log(), L"CreateFile", instance, entry.context->cloudObject, fixed, mode, 4, &id,
                                  params, &lost);
            if (rc == 0 && lost) rc = instance->CreateFile(fixed, 1, kModeCreate, 4, &id, params);
            if (rc == 0) *handle = static_cast<int32_t>(id);
            return rc;
        } catch (...) {
            LogError(L"CloudCreateFile: " + path);
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::OpenFile(const GUID& session, const std::wstring& path, CloudFileParams* params, int32_t* handle) {
    LogInfo(L"CGL CloudOpenFile Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            const int32_t requested = params->fileAccessMode;
            const uint32_t mode = requested == 1                       ? kModeRead
                                  : (requested == 0 || requested == 2) ? kModeWrite
                                                                       : kModeRead;
            std::wstring fixed;
            CCloudFileSystemMgmt* instance = nullptr;
            int rc = entry.drive->GetFileSystemMgmtForPath(path, &fixed, &instance);
            if (rc != 0) return rc;
            uint32_t id = 0;
            bool lost = false;
            rc = CreateOrDropLost(Log(), L"Open file", instance, entry.context->cloudObject, fixed, mode, 1, &id,
                                  params, &lost);
            if (rc == 0 && lost) return kFileNotFound;
            if (rc == 0) *handle = static_cast<int32_t>(id);
            return rc;
        } catch (...) {
            LogError(L"CloudOpenFile: " + path);
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::ReadFile(const GUID& session, int32_t handle, void* buffer, uint64_t count, uint64_t* done,
                              int32_t* status) {
    LogInfo(status ? L"CGL CloudReadFileEx Function called..." : L"CGL CloudReadFile Function called...");
    return OnOpenFile(*this, session, handle, [&](CCloudFileSystemMgmt* instance) {
        uint64_t bytes = 0;
        uint32_t readStatus = 0;
        int rc = instance->ReadFile(static_cast<uint32_t>(handle), static_cast<uint8_t*>(buffer), count, &bytes,
                                    status ? &readStatus : nullptr);
        *done = bytes;
        if (status) *status = static_cast<int32_t>(readStatus);
        return rc;
    });
}

int QorCloudLibrary::WriteFile(const GUID& session, int32_t handle, const void* buffer, uint64_t count, uint64_t* done,
                               int32_t* status) {
    LogInfo(status ? L"CGL CloudWriteFileEx Function called..." : L"CGL CloudWriteFile Function called...");
    return OnOpenFile(*this, session, handle, [&](CCloudFileSystemMgmt* instance) {
        uint64_t bytes = 0;
        uint32_t counters[2] = {0, 0};
        std::list<std::wstring> names;
        int rc = instance->WriteFile(static_cast<uint32_t>(handle), static_cast<const uint8_t*>(buffer), count, &bytes,
                                     &names, status ? counters : nullptr);
        *done = bytes;
        if (status) {
            status[0] = static_cast<int32_t>(counters[0]);
            status[1] = static_cast<int32_t>(counters[1]);
        }
        return rc;
    });
}

int QorCloudLibrary::SetFilePointer(const GUID& session, int32_t handle, const CloudFileParams* params) {
    LogInfo(L"CGL CloudSetFilePointer Function called...");
    return OnOpenFile(*this, session, handle, [&](CCloudFileSystemMgmt* instance) {
        return instance->SetFilePointer(static_cast<uint32_t>(handle), params->distanceToMove,
                                        static_cast<uint32_t>(params->MoveMethod));
    });
}

int QorCloudLibrary::FlushFile(const GUID& session, int32_t handle) {
    LogInfo(L"CGL CloudFlushFile Function called...");
    return OnOpenFile(*this, session, handle, [&](CCloudFileSystemMgmt* instance) {
        return instance->FlushFile(static_cast<uint32_t>(handle));
    });
}

int QorCloudLibrary::StageAndFlush(const GUID& session, int32_t stage, int32_t* staging) {
    LogInfo(L"CGL CloudStageAndFlush Function called...");
    *staging = 0;
    return InSession(session, [&](CloudSessionEntry& entry) {
        CCloudObject* object = entry.context ? entry.context->cloudObject : nullptr;
        ICloudPluginInterface* plugin = object ? object->GetPlugin() : nullptr;
        if (!plugin) return kCloudPluginMissing;
        int rc = kPluginNotSupported;
        try {
            rc = plugin->StageAndFlush(stage != 0 ? 1 : 0);
        } catch (...) {
            LogError(L"StageAndFlush: Exception");
            return kCloudInternalFailure;
        }
        if (rc == kPluginNotSupported) return 0;  // every object was committed at its close
        *staging = 1;
        if (rc != 0) LogError(L"StageAndFlush failed. PluginErrorCode: " + std::to_wstring(rc));
        return CCloudObject::MapPluginError(rc);
    });
}

int QorCloudLibrary::CloseFile(const GUID& session, int32_t handle) {
    LogInfo(L"CGL CloudCloseFile Function called...");
    return OnOpenFile(*this, session, handle, [&](CCloudFileSystemMgmt* instance) {
        return instance->CloseFile(static_cast<uint32_t>(handle));
    });
}

int QorCloudLibrary::FileInfo(const GUID& session, const std::wstring& path, CloudFileParams* params) {
    LogInfo(L"CGL CloudFileInfo Function called...");
    return OnPath(*this, session, path,
                  [&](CloudSessionEntry&, CCloudFileSystemMgmt* instance, const std::wstring& fixed) {
                      uint32_t id = 0;
                      int rc = instance->CreateFile(fixed, 0, kModeRead, 1, &id, params);
                      if (rc == 0) (void)instance->CloseFile(id);
                      return rc;
                  });
}

int QorCloudLibrary::DeleteFile(const GUID& session, const std::wstring& path, bool ex, int32_t queue) {
    LogInfo(ex ? L"CGL CloudDeleteFileEx Function called..." : L"CGL CloudDeleteFile Function called...");
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        if (m_sessions.find(session) == m_sessions.end()) return kCloudBadSession;
    }
    if (!m_deleteManager) return kNoDeleteManager;
    return OnPath(
        *this, session, path, [&](CloudSessionEntry& entry, CCloudFileSystemMgmt* instance, const std::wstring& fixed) {
            CFileDeleteData record;
            record.FileName = fixed;
            record.ProviderName = entry.token;
            int rc = instance->DeleteFileEx(fixed, &record);
            if (rc != 0) return rc;
            // A file whose objects were already gone leaves nothing to delete.
            if (record.CacheFilePath.empty()) return 0;
            const bool queueIt = entry.vendorType == kVendorFileSystem || (ex ? queue != 0 : m_queueDeletes != 0);
            if (queueIt) {
                (void)m_deleteManager->QueueFileDelete(record);
                return 0;
            }
            rc = m_deleteManager->DeleteFileNow(record, entry.context->cloudObject);
            if (rc != 0) (void)m_deleteManager->QueueFileDelete(record);
            return rc;
        });
}

int QorCloudLibrary::CreateDirectory(const GUID& session, const std::wstring& path) {
    LogInfo(L"CGL CloudCreateDirectory Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        int rc = entry.drive->CreateDirectory(path);
        if (rc != kCloudObjectNotAvailable) return rc;
        LogError(L"VTQ Internal first chance exception. CreateDirectory FileName: " + path);
        std::wstring fixed;
        if (entry.drive->FixCompletePath(path, &fixed) != 0) return rc;
        if (!ConfirmedAbsent(entry.context->cloudObject, fixed + L".dir", &rc)) return rc;
        (void)entry.drive->DeleteDirectory(path, 1);
        return entry.drive->CreateDirectory(path);
    });
}

int QorCloudLibrary::RemoveDirectory(const GUID& session, const std::wstring& path, int32_t recursive) {
    LogInfo(L"CGL CloudRemoveDirectory Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        if (!m_deleteManager) return kNoDeleteManager;
        return entry.drive->RemoveDirectory(m_deleteManager.get(), entry.context.get(), path, recursive ? 1 : 0);
    });
}

int QorCloudLibrary::SetCurrentDirectory(const GUID& session, const std::wstring& path) {
    LogInfo(L"CGL CloudSetCurrentDirectory Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) { return entry.drive->SetCurrentDirectory(path); });
}

int QorCloudLibrary::GetCurrentDirectory(const GUID& session, std::wstring* path) {
    LogInfo(L"CGL CloudGetCurrentDirectory Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            return entry.drive->GetCurrentDirectory(path);
        } catch (...) {
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::FindFirstFile(const GUID& session, const std::wstring& pattern, GUID* handle,
                                   CloudFindEntry* entryOut) {
    LogInfo(L"CGL CloudFindFirstFile: " + pattern);
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            std::wstring complete = pattern;
            if (!complete.empty() && complete.back() == L'\\') complete += L"*";
            CloudFindData found;
            GUID id{};
            int rc = entry.drive->FindFirstFile(complete, &id, &found);
            *handle = id;
            if (rc == 0) CopyFound(found, entryOut);
            return rc;
        } catch (...) {
            LogError(L"CloudFindFirstFile: " + pattern);
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::FindNextFile(const GUID& session, const GUID& handle, CloudFindEntry* entryOut) {
    LogInfo(L"CGL CloudFindNextFile Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            CloudFindData found;
            int rc = entry.drive->FindNextFile(handle, &found);
            if (rc == 0) CopyFound(found, entryOut);
            return rc;
        } catch (...) {
            LogError(L"CloudFindNextFile: ");
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::FindCloseFile(const GUID& session, const GUID& handle) {
    LogInfo(L"CGL CloudFindCloseFile Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            return entry.drive->FindCloseFile(handle);
        } catch (...) {
            LogError(L"CloudFindCloseFile: ");
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::DirectoryStatistics(const GUID& session, const std::wstring& path, int32_t recursive,
                                         CloudDirStatistics* statistics) {
    LogInfo(L"CGL CloudDirectoryStatistics Function called...");
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        if (m_sessions.find(session) == m_sessions.end()) return kCloudBadSession;
    }
    std::memset(statistics, 0, sizeof *statistics);
    return OnPath(*this, session, path,
                  [&](CloudSessionEntry&, CCloudFileSystemMgmt* instance, const std::wstring& fixed) {
                      CloudDirectoryStats stats;
                      int rc = instance->GetDirectoryStatistics(fixed, recursive ? 1 : 0, &stats);
                      statistics->Directories = stats.folders;
                      statistics->Files = stats.files;
                      statistics->FileSize = stats.totalSize;
                      statistics->FileSizeOnCloud = stats.totalSizeOnCloud;
                      return rc;
                  });
}
