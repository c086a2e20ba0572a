// CFileManager: the open-file table of one file-system instance. Opens files
// under 31-bit handle ids from the library's registry, keeps their file
// objects, and keeps directory entries in step: a created file gets an
// entry, a closed or flushed file writes its sizes back into it, a deleted
// file loses it. A path component matching an entry in another letter case
// takes the entry's stored spelling before any object name is built.
//
// Codes: 3 unknown handle; 8 missing directory; 14 path open (delete); 35 no
// file name; 202 file not found; others passed through.
//
// THREAD SAFETY: a path lock and a handle lock (handle before path); file
// objects are used after the handle lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Directory/DirectoryFormat.h"
#include "Files/FileObject.h"
#include "Helpers/CloudHelpers.h"
#include "Session/CloudSessionContext.h"

class CDirectoryObjectMgr;
class CMetadataCache;

class CFileManager {
public:
    using OpenRecord = std::map<int32_t, std::pair<int32_t, int32_t>>;

    CFileManager() = default;
    ~CFileManager();
    CFileManager(const CFileManager&) = delete;
    CFileManager& operator=(const CFileManager&) = delete;

    void SetDirectoryManager(CDirectoryObjectMgr* manager) { m_dirMgr = manager; }
    void SetMetadataCache(CMetadataCache* cache) { m_metadataCache = cache; }
    void SetContext(const CloudSessionContext& context);

    int CreateFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, int32_t option, uint32_t* handleId,
                   CloudFileParams* params);
    int ReadFile(uint32_t handleId, uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter);
    int WriteFile(uint32_t handleId, const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten,
                  std::list<std::wstring>* names, uint32_t* counters);
    int SetFilePointer(uint32_t handleId, int64_t distance, uint32_t moveMethod);
    int FlushFile(uint32_t handleId);
    int CloseFile(uint32_t handleId);
    int DeleteFile(const std::wstring& path, CFileDeleteData* record);
    int DeleteFile(const std::wstring& path);
    int CloseAllFiles();

    static std::pair<std::wstring, std::wstring> SplitPath(const std::wstring& path);
    size_t HandleCount();
    bool IsHandleOpen(uint32_t handleId) { return FindHandle(handleId) != nullptr; }
    bool IsPathOpen(const std::wstring& path);
    // The access mode recorded for a handle of a path (0 when none).
    int32_t RecordedMode(const std::wstring& path, uint32_t handleId);

private:
    void AddHandle(uint32_t id, std::unique_ptr<CFileObject> object);
    CFileObject* FindHandle(uint32_t id);
    void RemoveHandle(uint32_t id);
    void AddOpenRecord(const std::wstring& path, uint32_t id, std::pair<int32_t, int32_t> modeAndOption);
    void RemoveOpenRecord(const std::wstring& path, uint32_t id);
    bool ReserveForDelete(const std::wstring& path, uint32_t* id);
    int DeleteFileForm(const std::wstring& path, CFileDeleteData* record, bool deferred);
    void LogError(const std::wstring& text);
    void LogDetail(const std::wstring& text);

    std::map<std::wstring, OpenRecord, EntryNameLess> m_paths;
    CLockObject m_pathLock;
    std::map<int32_t, std::unique_ptr<CFileObject>> m_handles;
    CLockObject m_handleLock;
    CDirectoryObjectMgr* m_dirMgr = nullptr;
    CMetadataCache* m_metadataCache = nullptr;
    CCloudErrorManagement* m_errorCache = nullptr;
    CGLLog* m_log = nullptr;
};
