// QorCloudLibrary: the one library object of the process behind CloudGate's
// exported functions. The first InitVTQ creates it, later ones count it up,
// the DeInitVTQ that brings the count to zero shuts it down: it ends every
// session, waits for the calls running on the library as a whole, stops the
// delete manager and frees what it owns.
//
// It keeps the session table (session GUID -> session entry: drive, context,
// throttle, gate) and the account table (provider token -> account entry:
// the account's file-system instances, error cache and statistics), both
// under the table lock; the provider manager; the delete manager; the
// queue-deletes switch; and the library gate.
//
// Lifetime: the exports take a counted reference of the object (GetLibrary),
// so a call that started before the last DeInitVTQ still finds its gate when
// it asks to enter; it then answers 502 and touches nothing else. Shutdown
// frees the object's parts only after every call that entered a gate has
// left it: the bounded wait is logged when it runs out and the wait goes on.
//
// Session calls: under the table lock the session is found (13) and its gate
// entered (501 once its end has begun); the work runs without the table
// lock, so calls of one session run in parallel.
//
// THREAD SAFETY: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CloudFileParams.h"
#include "CloudGateRecords.h"
#include "CloudPluginInterface.h"
#include "Library/OperationGate.h"
#include "Serialize/Serialization.h"

class CGLLog;
class CCloudProviderManager;
class CDeleteManager;
class CDriveManagement;
class CBandwidthThrottle;
class CCloudFileSystemMgmtInstancesMgr;
class CCloudErrorManagement_V2;
class CCloudStats;
struct CloudSessionContext;
struct CCloudProviderRecord;

// Result codes of the library's own.
constexpr int kCloudNotInitialised = -777;
constexpr int kCloudUnexpected = -555;
constexpr int kCloudInitFailed = 2;
constexpr int kCloudBadToken = 12;
constexpr int kCloudBadSession = 13;
constexpr int kCloudInternal = 410;
constexpr int kCloudSessionClosing = 501;
constexpr int kCloudLibraryClosing = 502;

struct CloudSessionEntry {
    CloudSessionEntry();
    ~CloudSessionEntry();
    std::wstring token;
    std::unique_ptr<CCloudProviderRecord> record;  // the drive keeps a pointer to it
    std::unique_ptr<CDriveManagement> drive;
    // The account's file-system instances (the drive's too): an open file's
    // handle names the instance that holds it.
    CCloudFileSystemMgmtInstancesMgr* instances = nullptr;
    std::unique_ptr<CloudSessionContext> context;
    std::unique_ptr<CBandwidthThrottle> throttle;
    int32_t vendorType = 0;
    bool ending = false;  // an EndCloudSession has taken it (table lock)
    OperationGate gate;
};

struct CloudAccountEntry {
    CloudAccountEntry();
    ~CloudAccountEntry();
    CCloudFileSystemMgmtInstancesMgr* instances = nullptr;  // frees itself at its last user
    int32_t count = 0;
    std::unique_ptr<CCloudErrorManagement_V2> errorCache;
    std::unique_ptr<CCloudStats> stats;
};

class QorCloudLibrary {
public:
    QorCloudLibrary();
    ~QorCloudLibrary();
    QorCloudLibrary(const QorCloudLibrary&) = delete;
    QorCloudLibrary& operator=(const QorCloudLibrary&) = delete;

    // ---- Lifecycle (CloudLibrary.cpp) ----
    // Steps after the object exists: home folder, log, folders, managers.
    int Initialise(const std::wstring& folder, const CloudInitParams* params, bool extended);
    int Shutdown();
    int UpgradeVTQSettings();
    void GetErrorDetails(CloudErrorDetails* details);

    // ---- Sessions (CloudSessions.cpp) ----
    int BeginCloudSession(const std::wstring& token, GUID* session);
    int EndCloudSession(const GUID& session);
    int SetVTQParams(const GUID& session, const CloudSessionParams* params);
    int SetThrottleSpeed(const GUID& session, const CloudThrottleSpeed* speed);
    // The unique account name of an open token; 410 when it has no entry.
    int GetAccountUniqueName(const std::wstring& token, std::wstring* name);
    bool IsAccountInUse(const std::wstring& token);

    // Runs work(entry) in the session's frame: 13, 501, or work's code.
    template <class Work>
    int InSession(const GUID& session, Work work);

    // ---- Files and directories (CloudFileCalls.cpp) ----
    int CreateFile(const GUID& session, const std::wstring& path, CloudFileParams* params, int32_t* handle);
    int OpenFile(const GUID& session, const std::wstring& path, CloudFileParams* params, int32_t* handle);
    int ReadFile(const GUID& session, int32_t handle, void* buffer, uint64_t count, uint64_t* done, int32_t* status);
    int WriteFile(const GUID& session, int32_t handle, const void* buffer, uint64_t count, uint64_t* done,
                  int32_t* status);
    int SetFilePointer(const GUID& session, int32_t handle, const CloudFileParams* params);
    int FlushFile(const GUID& session, int32_t handle);
    // The group commit of the session's plug-in: *staging 1 when the plug-in
    // stages (its answer is the result), 0 when it commits each object at
    // its close (nothing to flush: 0).
    int StageAndFlush(const GUID& session, int32_t stage, int32_t* staging);
    int CloseFile(const GUID& session, int32_t handle);
    int FileInfo(const GUID& session, const std::wstring& path, CloudFileParams* params);
    int DeleteFile(const GUID& session, const std::wstring& path, bool ex, int32_t queue);
    int CreateDirectory(const GUID& session, const std::wstring& path);
    int RemoveDirectory(const GUID& session, const std::wstring& path, int32_t recursive);
    int SetCurrentDirectory(const GUID& session, const std::wstring& path);
    int GetCurrentDirectory(const GUID& session, std::wstring* path);
    int FindFirstFile(const GUID& session, const std::wstring& pattern, GUID* handle, CloudFindEntry* entry);
    int FindNextFile(const GUID& session, const GUID& handle, CloudFindEntry* entry);
    int FindCloseFile(const GUID& session, const GUID& handle);
    int DirectoryStatistics(const GUID& session, const std::wstring& path, int32_t recursive,
                            CloudDirStatistics* statistics);

    // ---- Accounts (CloudAccountCalls.cpp) ----
    int AddCloudProvider(const CloudProviderInfo& info, int32_t verify, const std::wstring& requesterId,
                         const std::wstring& token);
    int UpdateCloudProvider(const std::wstring& token, const CloudProviderInfo& info, int32_t verify);
    int RemoveCloudProvider(const std::wstring& token);
    int EnumProviderFirst(CloudProviderInfo* info, std::wstring* token, GUID* handle);
    int EnumProviderNext(const GUID& handle, CloudProviderInfo* info, std::wstring* token);
    int EnumProviderClose(const GUID& handle);
    int CheckConnectivity(const std::wstring& token);
    int CheckAccessRights(const GUID& session, int32_t* rights);
    int GetUniqueAccountName(const std::wstring& token, std::wstring* name);
    int GetProviderStat(const std::wstring& token, int32_t kind, CloudProviderStat* stat);
    int GetDefaultChunkSizeByVendorType(int32_t vendorType, uint64_t* size);
    int GetDefaultChunkSizeByProviderToken(const std::wstring& token, uint64_t* size);
    int GetSupportedProviderList(CloudSupportedProvider** list, int32_t* count);
    int GetProviderInformation(int32_t vendorType, char16_t* baseUrl);
    int GetProxyDetails(CloudProxyInfo* info);
    int SetProxyDetails(const CloudProxyInfo* info);
    int ListContainers(const CloudProviderInfo& info, std::list<std::wstring>* names);
    int IsValidContainer(const CloudProviderInfo& info, int32_t* valid);
    int ListRegions(const CloudProviderInfo& info, std::list<std::wstring>* names);
    int GetRegionForBucket(const CloudProviderInfo& info, std::wstring* region);

    // ---- The maker's cloud service (CloudVendorCalls.cpp) ----
    // record receives the description (and, for the storage key, the new key).
    int GetContainerName(const CloudProviderInfo& info, CCloudProviderRecord* record, std::wstring* name);
    int ListMachineNames(const CloudProviderInfo& info, std::list<std::wstring>* names);
    int GetStorageKey(const CloudProviderInfo& info, CCloudProviderRecord* record, const std::wstring& keyParam1,
                      const std::wstring& keyParam2);
    int GetArchiveSet(const CloudProviderInfo& info, std::list<std::wstring>* names);
    int GetUserInfo(const CloudProviderInfo& info, CloudAccountInfo* account, bool* filled);
    int DeleteServiceContainer(const CloudProviderInfo& info);
    int AddJobInfo(const CloudProviderInfo& info, const CloudJobInfo& job);
    int UpdateStorageKey(const CloudProviderInfo& info, std::wstring* key);

    CCloudProviderManager* GetProviderManager() { return m_providerManager.get(); }
    CDeleteManager* GetDeleteManager() { return m_deleteManager.get(); }
    OperationGate& Gate() { return m_gate; }
    // Entered by every export for the whole of its call, also by those that
    // do not use the library gate (catalogue, proxy, chunk sizes): shutdown
    // frees the object's parts only after it closed this gate and every call
    // inside left it.
    OperationGate& LifeGate() { return m_lifeGate; }
    CGLLog* Log() { return m_log; }

private:
    int GetFSMMgr(const std::wstring& token, const CCloudProviderRecord& record);
    // Ends a session the caller has marked as ending, with the table lock
    // not held; returns the account's last synchronisation error.
    int FinishSession(const GUID& id, CloudSessionEntry* entry);
    // Gives back one count of a token's account entry (table lock held).
    void ReleaseAccount(const std::wstring& token);
    static void EndAccount(CloudAccountEntry& entry);
    void LogInfo(const std::wstring& text);
    void LogError(const std::wstring& text);
    // Logs the entry line, then runs call(record) on the account the
    // structure describes while the library is open: 502 once it closes.
    int OnAccount(const wchar_t* entryLine, const CloudProviderInfo& info,
                  const std::function<int(const CCloudProviderRecord&)>& call);

    uint32_t m_operationWaitMs = 1200000;
    std::map<GUID, std::unique_ptr<CloudSessionEntry>, GuidLessOrder> m_sessions;
    std::map<std::wstring, std::unique_ptr<CloudAccountEntry>> m_accounts;
    // Entries that left the table while other tokens still share their
    // file-system instances (the key; used only as a key).
    std::multimap<CCloudFileSystemMgmtInstancesMgr*, std::unique_ptr<CloudAccountEntry>> m_retiredAccounts;
    std::recursive_mutex m_tableLock;
    CGLLog* m_log = nullptr;
    std::unique_ptr<CCloudProviderManager> m_providerManager;
    std::unique_ptr<CDeleteManager> m_deleteManager;
    uint8_t m_queueDeletes = 0;
    bool m_holdsJavaVm = false;  // this library's start took a reference on the process's VM
    OperationGate m_gate;
    OperationGate m_lifeGate;

public:
    // Tests: how long shutdown and session ends wait before they log and go on waiting.
    void SetOperationWaitMsForTesting(uint32_t ms) { m_operationWaitMs = ms; }
};

// The library object, or null when none exists (a counted reference).
std::shared_ptr<QorCloudLibrary> GetLibrary();

// The process-wide lifecycle behind InitVTQ, InitVTQEx and DeInitVTQ.
int LibraryInit(int32_t* libraryHandle, const std::wstring& folder, const CloudInitParams* params, bool extended);
int LibraryDeInit();

template <class Work>
int QorCloudLibrary::InSession(const GUID& session, Work work) {
    CloudSessionEntry* entry = nullptr;
    bool open = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        auto found = m_sessions.find(session);
        if (found == m_sessions.end()) return kCloudBadSession;
        entry = found->second.get();
        open = entry->gate.Enter();
    }
    struct Leave {
        OperationGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{entry->gate};
    if (!open) return kCloudSessionClosing;
    return work(*entry);
}
