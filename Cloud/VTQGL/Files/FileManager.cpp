#include "Files/FileManager.h"

#include "DeleteManager/FileDeleteData.h"
#include "Directory/DirectoryObjectMgr.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"

CFileManager::~CFileManager() {
    // File objects still in the table are released, not closed (CloseAllFiles
    // has closed those that could be closed).
    for (auto& [id, object] : m_handles) object.release();  // NOLINT(bugprone-unused-return-value): left unclosed
}

void CFileManager::SetContext(const CloudSessionContext& context) {
    m_errorCache = context.errorCache;
    m_log = context.log;
}

void CFileManager::LogError(const std::wstring& text) {
    if (m_log) m_log->Log(text);
}
void CFileManager::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

std::pair<std::wstring, std::wstring> CFileManager::SplitPath(const std::wstring& path) {
    return SplitParentPath(path);
}

// ---- Tables ---------------------------------------------------------------------------------

void CFileManager::AddHandle(uint32_t id, std::unique_ptr<CFileObject> object) {
    CScopedLock hold(m_handleLock);
    m_handles[static_cast<int32_t>(id)] = std::move(object);
}

CFileObject* CFileManager::FindHandle(uint32_t id) {
    CScopedLock hold(m_handleLock);
    auto it = m_handles.find(static_cast<int32_t>(id));
    return it == m_handles.end() ? nullptr : it->second.get();
}

void CFileManager::RemoveHandle(uint32_t id) {
    std::unique_ptr<CFileObject> object;
    {
        CScopedLock hold(m_handleLock);
        auto it = m_handles.find(static_cast<int32_t>(id));
        if (it == m_handles.end()) return;
        object = std::move(it->second);
        m_handles.erase(it);
    }
}

void CFileManager::AddOpenRecord(const std::wstring& path, uint32_t id, std::pair<int32_t, int32_t> modeAndOption) {
    CScopedLock hold(m_pathLock);
    m_paths[path][static_cast<int32_t>(id)] = modeAndOption;
    LogDetail(L"Added File" + path + L" Mode" + std::to_wstring(modeAndOption.first) +
              std::to_wstring(modeAndOption.second));
}

void CFileManager::RemoveOpenRecord(const std::wstring& path, uint32_t id) {
    CScopedLock hold(m_pathLock);
    auto it = m_paths.find(path);
    if (it == m_paths.end()) return;
    if (it->second.erase(static_cast<int32_t>(id)) && it->second.empty()) m_paths.erase(it);
}

bool CFileManager::ReserveForDelete(const std::wstring& path, uint32_t* id) {
    CScopedLock hold(m_pathLock);
    if (m_paths.count(path)) {
        *id = 0;
        return false;
    }
    *id = CCloudGlobals::GetInstance()->AllocateHandleId();
    m_paths[path][static_cast<int32_t>(*id)] = {static_cast<int32_t>(kAccessDelete), 0};
    return true;
}

size_t CFileManager::HandleCount() {
    CScopedLock hold(m_handleLock);
    return m_handles.size();
}

bool CFileManager::IsPathOpen(const std::wstring& path) {
    CScopedLock hold(m_pathLock);
    return m_paths.count(path) != 0;
}

int32_t CFileManager::RecordedMode(const std::wstring& path, uint32_t handleId) {
    CScopedLock hold(m_pathLock);
    auto it = m_paths.find(path);
    if (it == m_paths.end()) return 0;
    auto h = it->second.find(static_cast<int32_t>(handleId));
    return h == it->second.end() ? 0 : h->second.first;
}

// ---- Operations -------------------------------------------------------------------------------

int CFileManager::CreateFile(const std::wstring& requested, uint32_t openFlag, uint32_t accessMode, int32_t option,
                             uint32_t* handleId, CloudFileParams* params) {
    auto [directory, name] = SplitPath(requested);
    LogDetail(L"CreateFile called " + requested + L" fileAccessMode: " + std::to_wstring(accessMode));
    *handleId = 0;
    if (name.empty() || StoredUnits16(name) > kMaxEntryNameUnits) return 26;
    int r = m_dirMgr->OpenDirectory(directory);
    if (r != 0) {
        LogDetail(L"CreateFile: Failed to open directory: " + directory);
        return r == 7 ? 8 : r;
    }
    uint8_t present = 0;
    if (m_dirMgr->IsEntryPresent(directory, name, &present) != 0) present = 0;
    CloudFindData entry;
    if (present && m_dirMgr->FindEntry(directory, name, &entry) == 0 && entry.EntryType != kEntryTypeFile) {
        // A folder of that name is not a file: it is neither opened nor replaced.
        m_dirMgr->CloseDirectory(directory);
        LogDetail(L"CreateFile: FileNotFound" + requested);
        return 202;
    }
    if ((accessMode == kAccessRead || accessMode == kAccessWrite) && !present) {
        m_dirMgr->CloseDirectory(directory);
        LogDetail(L"CreateFile: FileNotFound" + requested);
        return 202;
    }
    if (accessMode == kAccessCreate && present) accessMode = kAccessWrite;
    // The stored spelling of an existing entry names its objects.
    if (present) name = m_dirMgr->GetStoredName(directory, name);
    const std::wstring path = directory == requested ? requested : directory + L"\\" + name;
    const uint32_t id = CCloudGlobals::GetInstance()->AllocateHandleId();
    auto object = std::make_unique<CFileObject>(m_metadataCache, m_errorCache);
    auto undo = [&, directoryPath = directory](const std::wstring& text) {
        LogError(text + path);
        CCloudGlobals::GetInstance()->ReleaseHandleId(id);
        m_dirMgr->CloseDirectory(directoryPath);
        object.reset();
    };
    r = object->OpenFile(path, openFlag, accessMode, params, id);
    if (r != 0) {
        undo(L"CreateFile: CreatFile failed");
        return r;
    }
    if (!present) {
        r = object->FlushFileMetadata();
        if (r != 0) {
            object->CloseFile();
            undo(L"CreateFile: FlushFileMetadata failed");
            return r;
        }
        r = m_dirMgr->AddOrUpdateEntry(directory, name, CDirectoryObjectEntry(kEntryTypeFile, 0, 0));
        if (r != 0) {
            LogError(L"Failed to update directory object. FileName: " + name);
            m_dirMgr->RemoveEntry(directory, name);
            object->CloseFile();
            undo(L"CreateFile: ");
            return r;
        }
    }
    object->SetFilePointer(0, 0);
    AddOpenRecord(path, id, {static_cast<int32_t>(accessMode), option});
    AddHandle(id, std::move(object));
    *handleId = id;
    return 0;
}

int CFileManager::ReadFile(uint32_t handleId, uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter) {
    CFileObject* object = FindHandle(handleId);
    if (!object) return 3;
    uint64_t done = 0;
    int r = object->ReadFile(buffer, count, &done, counter);
    if (bytesRead) *bytesRead = done;
    if (r == 0) return object->SetFilePointer(static_cast<int64_t>(done), 1);
    object->SetFilePointer(static_cast<int64_t>(done), 1);
    CloseFile(handleId);
    CCloudGlobals::GetInstance()->ReleaseHandleId(handleId);
    return r;
}

int CFileManager::WriteFile(uint32_t handleId, const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten,
                            std::list<std::wstring>* names, uint32_t* counters) {
    CFileObject* object = FindHandle(handleId);
    if (!object) return 3;
    uint64_t done = 0;
    int r = object->WriteFile(buffer, count, &done, names, counters);
    if (bytesWritten) *bytesWritten = done;
    if (r == 0) return object->SetFilePointer(static_cast<int64_t>(done), 1);
    object->SetFilePointer(static_cast<int64_t>(done), 1);
    CloseFile(handleId);
    CCloudGlobals::GetInstance()->ReleaseHandleId(handleId);
    return r;
}

int CFileManager::SetFilePointer(uint32_t handleId, int64_t distance, uint32_t moveMethod) {
    CFileObject* object = FindHandle(handleId);
    return object ? object->SetFilePointer(distance, moveMethod) : 3;
}

int CFileManager::FlushFile(uint32_t handleId) {
    CFileObject* object = FindHandle(handleId);
    if (!object) return 3;
    int r = object->FlushFile();
    if (r != 0) {
        CloseFile(handleId);
        CCloudGlobals::GetInstance()->ReleaseHandleId(handleId);
        return r;
    }
    std::wstring path;
    object->GetFileName(&path);
    if (path.empty()) {
        LogError(L"Failed to get file name");
        CloseFile(handleId);
        CCloudGlobals::GetInstance()->ReleaseHandleId(handleId);
        return 35;
    }
    auto [directory, name] = SplitPath(path);
    if (object->GetAccessMode() != kAccessRead)
        m_dirMgr->AddOrUpdateEntry(
            directory, name,
            CDirectoryObjectEntry(kEntryTypeFile, object->GetFileSize(), object->GetFileSizeOnCloud()));
    return m_dirMgr->Flush(directory);
}

int CFileManager::CloseFile(uint32_t handleId) {
    int r = 0;
    try {
        CFileObject* object = FindHandle(handleId);
        if (!object) return 3;
        std::wstring path;
        object->GetFileName(&path);
        if (path.empty()) {
            LogError(L"Failed to get file name");
            return 35;
        }
        LogDetail(L"Closing File:" + path);
        auto [directory, name] = SplitPath(path);
        r = object->CloseFile();
        if (r != 0) {
            LogError(L"Failed to Close File: " + path);
            m_dirMgr->CloseDirectory(directory);
            RemoveOpenRecord(path, handleId);
            RemoveHandle(handleId);
            return r;
        }
        if (object->GetAccessMode() != kAccessRead)
            m_dirMgr->AddOrUpdateEntry(
                directory, name,
                CDirectoryObjectEntry(kEntryTypeFile, object->GetFileSize(), object->GetFileSizeOnCloud()));
        r = m_dirMgr->CloseDirectory(directory);
        RemoveOpenRecord(path, handleId);
        RemoveHandle(handleId);
        return r;
    } catch (...) {
        return r;
    }
}

int CFileManager::CloseAllFiles() {
    CScopedLock hold(m_handleLock);
    while (!m_handles.empty()) {
        auto it = m_handles.begin();
        const int32_t id = it->first;
        std::wstring path;
        it->second->GetFileName(&path);
        LogDetail(L"###Handle Leak: Closing File: " + path);
        CloseFile(static_cast<uint32_t>(id));
        // A handle the close left behind (no file name) is dropped, so the
        // loop always ends.
        auto left = m_handles.find(id);
        if (left != m_handles.end()) m_handles.erase(left);
    }
    return 0;
}

int CFileManager::DeleteFile(const std::wstring& path, CFileDeleteData* record) {
    return DeleteFileForm(path, record, true);
}

int CFileManager::DeleteFile(const std::wstring& path) { return DeleteFileForm(path, nullptr, false); }

int CFileManager::DeleteFileForm(const std::wstring& requested, CFileDeleteData* record, bool deferred) {
    LogDetail(L"Calling DeleteFile: " + requested);
    uint32_t id = 0;
    if (!ReserveForDelete(requested, &id)) {
        LogError(L"CFileManager::DeleteFile" + requested);
        return 14;
    }
    int result = 0;
    try {
        auto [directory, name] = SplitPath(requested);
        int r = m_dirMgr->OpenDirectory(directory);
        if (r != 0) {
            result = r;
        } else {
            uint8_t present = 0;
            m_dirMgr->IsEntryPresent(directory, name, &present);
            CloudFindData entry;
            if (present && m_dirMgr->FindEntry(directory, name, &entry) == 0 && entry.EntryType != kEntryTypeFile)
                present = 0;  // a folder is never deleted as a file (its tree would be lost)
            if (!present) {
                LogError((deferred ? L"DeleteFile:File not present:" : L"DeleteFile") + requested);
                result = 202;
            } else {
                name = m_dirMgr->GetStoredName(directory, name);
                const std::wstring path = directory == requested ? requested : directory + L"\\" + name;
                if (record) record->FileName = path;
                CFileObject object(m_metadataCache, m_errorCache);
                int t = deferred ? object.DeleteFileDeferred(path, record) : object.DeleteFile(path);
                if (t == 0) {
                    LogDetail(L"DeleteFile:RemovingDirectoryObject. FileName: " + name);
                    m_dirMgr->RemoveEntry(directory, name);
                } else if (t == 416) {
                    LogError(L"CFileManager:DeleteFile: Failed. First Chance " + path);
                    m_dirMgr->RemoveEntry(directory, name);
                    t = 0;
                } else {
                    LogError(L"CFileManager:DeleteFile: Failed " + path +
                             (deferred ? L" Error" + std::to_wstring(t) : std::wstring()));
                }
                result = t;
            }
            m_dirMgr->CloseDirectory(directory);
        }
    } catch (...) {
    }
    RemoveOpenRecord(requested, id);
    CCloudGlobals::GetInstance()->ReleaseHandleId(id);
    return result;
}

int32_t DeleteFileOfDirectory(CFileManager* fileManager, const std::wstring& path, CFileDeleteData* record) {
    if (!fileManager) return 410;
    return record ? fileManager->DeleteFile(path, record) : fileManager->DeleteFile(path);
}
