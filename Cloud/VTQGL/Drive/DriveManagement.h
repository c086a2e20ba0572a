// CDriveManagement: a session's drive. Turns drive paths (absolute after two
// backslashes, else relative to the current directory) into fixed paths
// ("ZQ_ROOT_" + the absolute path without its two backslashes), finds the
// file-system instance of a path's top folder (one user of each instance it
// reaches, held until its last release), dispatches directory operations to
// their top-level or lower forms, runs root finds, and at its first open
// pushes what earlier sessions left unsynchronised (error cache, pending
// directory uploads).
//
// Codes: 3 unknown handle; 17 end of a find; 21 relative path without a
// current directory; 26 invalid path; 410 release of a drive not open.
//
// THREAD SAFETY: the open lock guards the use count, Open and Release; the
// current-directory lock the current directory; the map lock the folder
// map, the root finds and the switch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CloudPluginInterface.h"
#include "Drive/FileSystemMgmt.h"

struct ErrorCacheFileObject;
class CErrorData;

struct RootFindContext {
    uint32_t nextIndex = 0;
    ObjectSubList* list = nullptr;
    std::wstring pattern;  // top-folder names are matched against it
};

// The parameter record of the session's switches: a word, a mask, a value.
struct CloudVTQParams {
    uint32_t word = 0;
    uint32_t mask = 0;
    uint32_t value = 0;
};

class CDriveManagement {
public:
    static constexpr const wchar_t* kRootPrefix = L"\\\\";
    static constexpr const wchar_t* kRootName = L"ZQ_ROOT_";

    CDriveManagement();
    ~CDriveManagement();
    CDriveManagement(const CDriveManagement&) = delete;
    CDriveManagement& operator=(const CDriveManagement&) = delete;

    int Open(const std::wstring& token, const CCloudProviderRecord* record, CCloudFileSystemMgmtInstancesMgr* instances,
             CloudSessionContext* context);
    int Release();
    int32_t GetUseCount();
    int SetParams(const CloudVTQParams* params);

    int FixCompletePath(const std::wstring& drivePath, std::wstring* fixed);
    int SetCurrentDirectory(const std::wstring& drivePath);
    int GetCurrentDirectory(std::wstring* drivePath);
    int GetFileSystemMgmtForPath(const std::wstring& drivePath, std::wstring* fixed, CCloudFileSystemMgmt** instance);
    int GetFileSystemMgmtByFindHandle(const GUID& handle, CCloudFileSystemMgmt** instance);

    int CreateDirectory(const std::wstring& drivePath);
    int DeleteDirectory(const std::wstring& drivePath, uint8_t recursive);
    int RemoveDirectory(CDeleteManager* deleteManager, const CloudSessionContext* session,
                        const std::wstring& drivePath, uint8_t recursive);

    int FindFirstFile(const std::wstring& drivePath, GUID* handle, CloudFindData* found);
    int FindNextFile(const GUID& handle, CloudFindData* found);
    int FindCloseFile(const GUID& handle);

    int SyncToCloud();
    int SyncToCloud_2();
    int UploadNewObject(const ErrorCacheFileObject& entry);
    int UploadNewObject_2(CErrorData& record);

    bool IsRootFindHandle(const GUID& handle);
    static bool IsRootDirectory(const std::wstring& drivePath);
    static std::wstring GetTopFolderName(const std::wstring& fixedPath);
    static std::wstring Trim(const std::wstring& text);
    static int ValidatePath(const std::wstring& fixedPath);
    static void SplitFindPath(const std::wstring& drivePath, std::wstring* folder, std::wstring* pattern);

private:
    // Handling of one error-cache entry (both generations); `drop` drops it.
    int SyncEntry(const std::wstring& cloudName, const std::wstring& localPath, int64_t stamp, bool version2,
                  const std::function<void()>& drop, bool* stopPass);
    int UploadLocalCopy(const std::wstring& cloudName, const std::wstring& localPath);
    bool RootFolderOf(const std::wstring& objectName, std::wstring* name);
    void LogDetail(const std::wstring& text);
    void LogError(const std::wstring& text);

    std::wstring m_rootPrefix = kRootPrefix;
    std::wstring m_rootName = kRootName;
    const CCloudProviderRecord* m_providerRecord = nullptr;
    CloudSessionContext* m_context = nullptr;
    CCloudFileSystemMgmtInstancesMgr* m_instances = nullptr;
    std::map<std::wstring, CCloudFileSystemMgmt*> m_folders;
    std::wstring m_currentDirectory;
    int32_t m_useCount = 0;
    std::unique_ptr<CLockObject> m_openLock;
    std::unique_ptr<CLockObject> m_currentDirectoryLock;
    std::unique_ptr<CLockObject> m_mapLock;
    std::optional<bool> m_disableAsyncDirUpload;
    uint8_t m_switchByte = 0;
    std::map<GUID, std::unique_ptr<RootFindContext>, GuidLessOrder> m_rootFinds;
};
