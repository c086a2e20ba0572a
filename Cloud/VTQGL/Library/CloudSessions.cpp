// Cloud sessions: BeginCloudSession binds a stored account to its plug-in
// (shared by every session of the same cloud account) and reads or writes the
// container's file-system marker; EndCloudSession closes the session's gate,
// waits for its running calls and gives back what the session counted.
#include <cstring>

#include "CloudObject/CloudObject.h"
#include "Drive/DriveManagement.h"
#include "ErrorCache/CloudErrorManagement.h"
#include "Globals/CloudGlobals.h"
#include "Helpers.h"
#include "Library/CloudLibrary.h"
#include "Library/FileSystemMarker.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "Session/CloudSessionContext.h"
#include "Stats/CloudStats.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

struct RecordHolder {
    CCloudProviderRecord* record = nullptr;
    ~RecordHolder() { CCloudProviderManager::ReleaseProviderRecord(&record); }
};

}  // namespace

int QorCloudLibrary::GetFSMMgr(const std::wstring& token, const CCloudProviderRecord& record) {
    auto existing = m_accounts.find(token);
    if (existing != m_accounts.end()) {
        (void)existing->second->instances->GetInstance(m_providerManager.get(), record);
        ++existing->second->count;
        return 0;
    }
    // Another token of the same cloud account shares its file-system instances.
    CCloudFileSystemMgmtInstancesMgr* shared = nullptr;
    for (auto& [otherToken, entry] : m_accounts) {
        RecordHolder other;
        if (m_providerManager->TryVendorInfo(otherToken, &other.record) != 1) {
            LogError(L"GetFSMMgr: Failed to get the vendorInfo. ProviderUserName: " + otherToken);
            continue;
        }
        if (other.record->VendorType != record.VendorType) continue;
        CCloudObject probe(m_providerManager.get());
        int same = 0;
        if (probe.OpenPlugin(record.VendorType) == 0 && probe.IsSameAccount(record, *other.record, &same) == 0 &&
            same) {
            shared = entry->instances;
        }
        probe.ReleasePlugin();
        if (shared) break;
    }
    auto entry = std::make_unique<CloudAccountEntry>();
    if (shared) {
        entry->instances = shared;
        (void)shared->GetInstance(m_providerManager.get(), record);
    } else {
        auto instances = std::make_unique<CCloudFileSystemMgmtInstancesMgr>(m_log);
        int rc = instances->GetInstance(m_providerManager.get(), record);
        if (rc != 0) return rc;
        // From its first user on, the manager deletes itself at its last.
        entry->instances = instances.release();
    }
    entry->errorCache = std::make_unique<CCloudErrorManagement_V2>();
    entry->errorCache->SetProviderToken(token);
    entry->stats = std::make_unique<CCloudStats>();
    entry->stats->Init(m_providerManager.get(), token, record);
    entry->count = 1;
    m_accounts[token] = std::move(entry);
    return 0;
}

// Gives back one count of the account entry of a token (table lock held).
// An entry whose count reaches 0 leaves the table; its error cache and
// statistics stay alive while the entries of other tokens still share its
// file-system instances, whose cached directories and files may still use
// them, and end with the last of those entries.
void QorCloudLibrary::ReleaseAccount(const std::wstring& token) {
    auto found = m_accounts.find(token);
    if (found == m_accounts.end()) return;
    CloudAccountEntry& entry = *found->second;
    CCloudFileSystemMgmtInstancesMgr* instances = entry.instances;
    instances->ReleaseInstance();
    if (--entry.count > 0) return;
    std::unique_ptr<CloudAccountEntry> leaving = std::move(found->second);
    m_accounts.erase(found);
    for (const auto& [otherToken, other] : m_accounts) {
        if (other->instances == instances) {
            m_retiredAccounts.emplace(instances, std::move(leaving));
            return;
        }
    }
    auto retired = m_retiredAccounts.equal_range(instances);
    for (auto it = retired.first; it != retired.second; ++it) EndAccount(*it->second);
    m_retiredAccounts.erase(retired.first, retired.second);
    EndAccount(*leaving);
}

void QorCloudLibrary::EndAccount(CloudAccountEntry& entry) {
    entry.stats->Release();
    entry.errorCache->Close();
}

int QorCloudLibrary::BeginCloudSession(const std::wstring& token, GUID* session) {
    LogInfo(L"CGL BeginCloudSession Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    RecordHolder stored;
    if (m_providerManager->TryVendorInfo(token, &stored.record) != 1) return kCloudBadToken;

    std::lock_guard<std::recursive_mutex> hold(m_tableLock);
    int rc = GetFSMMgr(token, *stored.record);
    if (rc != 0) return rc;
    // From here a failure gives back the count GetFSMMgr took.
    struct GiveBack {
        QorCloudLibrary* library = nullptr;
        const std::wstring& token;
        bool armed = true;
        ~GiveBack() {
            if (armed) library->ReleaseAccount(token);
        }
    } giveBack{this, token};

    auto account = m_accounts.find(token);
    if (account == m_accounts.end()) return kCloudInternal;
    CCloudFileSystemMgmtInstancesMgr* instances = account->second->instances;
    auto entry = std::make_unique<CloudSessionEntry>();
    entry->token = token;
    entry->record = std::make_unique<CCloudProviderRecord>(*stored.record);
    entry->vendorType = stored.record->VendorType;
    entry->throttle = std::make_unique<CBandwidthThrottle>();
    entry->throttle->Init(m_log);
    entry->context = std::make_unique<CloudSessionContext>();
    entry->context->cloudObject = instances->GetCloudObject();
    entry->context->errorCache = account->second->errorCache.get();
    entry->context->stats = account->second->stats.get();
    entry->context->log = m_log;
    entry->context->throttle = entry->throttle.get();
    entry->context->immediateDelete = &m_queueDeletes;
    entry->context->providerToken = token;
    entry->context->compressionLevel = GetConfigInt(L"Misc", L"CompressionLevel", 0);
    entry->drive = std::make_unique<CDriveManagement>();
    entry->instances = instances;

    CCloudObject* object = entry->context->cloudObject;
    int exists = 0;
    rc = object->IsCloudObjectExist(kFileSystemMarkerName, &exists);
    if (rc != 0) return rc;
    std::wstring fileSystemId;
    if (exists) {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t size = 0;
        rc = object->DownloadCloudFile(kFileSystemMarkerName, bytes, nullptr, &size);
        if (rc != 0) return rc;
        rc = DecodeMarker(bytes.get(), size, &fileSystemId);
        if (rc != 0) {
            LogError(L"BeginCloudSession: the file-system marker of the container is damaged");
            return rc;
        }
    } else {
        fileSystemId = NewUuidText();
        uint8_t marker[kFileSystemMarkerSize];
        EncodeMarker(fileSystemId, marker);
        rc = object->UploadCloudFile(kFileSystemMarkerName, marker, sizeof marker);
        if (rc != 0) return rc;
    }
    rc = account->second->errorCache->SetCacheFolder(fileSystemId);
    if (rc != 0) return rc;
    if (entry->vendorType == kVendorFileSystem) m_queueDeletes = 1;
    rc = entry->drive->Open(token, entry->record.get(), instances, entry->context.get());
    if (rc != 0) return rc;
    GUID id{};
    NewGuid(id);
    m_sessions[id] = std::move(entry);
    giveBack.armed = false;
    *session = id;
    return 0;
}

int QorCloudLibrary::FinishSession(const GUID& id, CloudSessionEntry* entry) {
    // New calls of the session find its gate closed (501); the running ones
    // end before anything they use is freed.
    if (!entry->gate.CloseAndWait(m_operationWaitMs)) {
        LogError(L"EndCloudSession: calls of the session are still running after the wait; waiting for them to end");
        entry->gate.WaitIdle();
    }
    std::lock_guard<std::recursive_mutex> hold(m_tableLock);
    entry->drive->Release();
    int result = entry->context->errorCache ? entry->context->errorCache->GetLastError() : 0;
    const std::wstring token = entry->token;
    m_sessions.erase(id);
    ReleaseAccount(token);
    return result;
}

int QorCloudLibrary::EndCloudSession(const GUID& session) {
    LogInfo(L"CGL EndCloudSession Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    CloudSessionEntry* entry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        auto found = m_sessions.find(session);
        if (found == m_sessions.end() || found->second->ending) return kCloudBadSession;
        entry = found->second.get();
        entry->ending = true;
    }
    return FinishSession(session, entry);
}

int QorCloudLibrary::SetVTQParams(const GUID& session, const CloudSessionParams* params) {
    LogInfo(L"CGL CloudSetVTQParams Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            if (params->validMask & 2) m_queueDeletes = (params->values & 2) ? 1 : 0;
            CloudVTQParams drive;
            drive.word = static_cast<uint32_t>(params->reserved);
            drive.mask = static_cast<uint32_t>(params->validMask);
            drive.value = static_cast<uint32_t>(params->values);
            entry.drive->SetParams(&drive);
            return 0;
        } catch (...) {
            LogError(L"Exception in CloudSetVTQParams");
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::SetThrottleSpeed(const GUID& session, const CloudThrottleSpeed* speed) {
    LogInfo(L"CGL CloudSetThrottleSpeed Function called...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        if (!speed) {
            LogError(L"Parameter is null.");
            return kCloudInternal;
        }
        try {
            if (speed->direction == 1) entry.throttle->SetUploadReqBandwidth(speed->speedKBps);
            if (speed->direction == 0) entry.throttle->SetDownloadReqBandwidth(speed->speedKBps);
            return 0;
        } catch (...) {
            LogError(L"Exception in CloudSetThrottleSpeed ");
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::GetAccountUniqueName(const std::wstring& token, std::wstring* name) {
    CCloudObject* object = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_tableLock);
        auto found = m_accounts.find(token);
        if (found == m_accounts.end()) return kCloudInternal;
        object = found->second->instances->GetCloudObject();
    }
    return object ? object->GetUniqueAccountName(name) : kCloudInternal;
}

bool QorCloudLibrary::IsAccountInUse(const std::wstring& token) {
    std::lock_guard<std::recursive_mutex> hold(m_tableLock);
    return m_accounts.count(token) != 0;
}
