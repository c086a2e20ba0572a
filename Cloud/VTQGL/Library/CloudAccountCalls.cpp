// Provider accounts, their checks and statistics, default chunk sizes, the
// vendor catalogue and the proxy settings: thin methods over the provider
// manager, temporary plug-in bindings and the statistics files.
#include <cstring>

#include "CloudObject/CloudObject.h"
#include "DeleteManager/DeleteManager.h"
#include "Helpers/FixedText.h"
#include "Library/CloudLibrary.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "Providers/ProviderStore.h"
#include "Providers/ProxyConfig.h"
#include "Session/CloudSessionContext.h"
#include "Stats/CloudStats.h"
#include "Text.h"

namespace {

constexpr int kProviderInUse = 31;

struct RecordHolder {
    CCloudProviderRecord* record = nullptr;
    ~RecordHolder() { CCloudProviderManager::ReleaseProviderRecord(&record); }
};

}  // namespace

int QorCloudLibrary::OnAccount(const wchar_t* entryLine, const CloudProviderInfo& info,
                               const std::function<int(const CCloudProviderRecord&)>& call) {
    LogInfo(entryLine);
    GateCall gate(m_gate);
    if (!gate.Open()) return kCloudLibraryClosing;
    CCloudProviderRecord record;
    ToProviderRecord(info, &record);
    return call(record);
}

int QorCloudLibrary::AddCloudProvider(const CloudProviderInfo& info, int32_t verify, const std::wstring& requesterId,
                                      const std::wstring& token) {
    return OnAccount(L"CGL AddCloudProvider Function called...", info, [&](const CCloudProviderRecord& record) {
        return m_providerManager->AddCloudProvider(record, verify ? 1 : 0, requesterId, token);
    });
}

int QorCloudLibrary::UpdateCloudProvider(const std::wstring& token, const CloudProviderInfo& info, int32_t verify) {
    return OnAccount(L"CGL UpdateCloudProvider Function called...", info, [&](const CCloudProviderRecord& record) {
        return m_providerManager->UpdateCloudProvider(token, record, verify ? 1 : 0);
    });
}

int QorCloudLibrary::RemoveCloudProvider(const std::wstring& token) {
    LogInfo(L"CGL RemoveCloudProvider Function called...");
    if (IsAccountInUse(token)) return kProviderInUse;
    if (m_deleteManager && m_deleteManager->HasPendingProviderDeletes(token)) return kProviderInUse;
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    return m_providerManager->RemoveCloudProvider(token);
}

int QorCloudLibrary::EnumProviderFirst(CloudProviderInfo* info, std::wstring* token, GUID* handle) {
    LogInfo(L"CGL CloudEnumProviderFirst Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    CCloudProviderRecord record;
    int rc = m_providerManager->CloudEnumProviderFirst(&record, token, handle);
    ToProviderInfo(rc == 0 ? record : CCloudProviderRecord(), info);
    return rc;
}

int QorCloudLibrary::EnumProviderNext(const GUID& handle, CloudProviderInfo* info, std::wstring* token) {
    LogInfo(L"CGL CloudEnumProviderNext Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    CCloudProviderRecord record;
    int rc = m_providerManager->CloudEnumProviderNext(handle, &record, token);
    ToProviderInfo(rc == 0 ? record : CCloudProviderRecord(), info);
    return rc;
}

int QorCloudLibrary::EnumProviderClose(const GUID& handle) {
    LogInfo(L"CGL CloudEnumProviderClose Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    return m_providerManager->CloudEnumProviderClose(handle);
}

int QorCloudLibrary::CheckConnectivity(const std::wstring& token) {
    LogInfo(L"CGL CloudCheckConnectivity Function called...");
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    try {
        RecordHolder stored;
        if (m_providerManager->TryVendorInfo(token, &stored.record) != 1) return kCloudBadToken;
        return CCloudObject::CheckProviderConnectivity(m_providerManager.get(), *stored.record);
    } catch (...) {
        LogError(L"Exception in CloudCheckConnectivity function");
        return kCloudInternal;
    }
}

int QorCloudLibrary::CheckAccessRights(const GUID& session, int32_t* rights) {
    LogInfo(L"CGL CloudCheckAccessRights...");
    return InSession(session, [&](CloudSessionEntry& entry) {
        try {
            CCloudObject* object = entry.context->cloudObject;
            if (!object || !object->GetPlugin()) return kCloudInternal;
            int value = 0;
            int rc = CCloudObject::MapPluginError(object->GetPlugin()->CheckAccessRights(&value));
            *rights = value;
            return rc;
        } catch (...) {
            LogError(L"Exception CloudCheckAccessRights");
            return kCloudInternal;
        }
    });
}

int QorCloudLibrary::GetUniqueAccountName(const std::wstring& token, std::wstring* name) {
    LogInfo(L"CGL CloudGetUniqueAccountName Function called...");
    name->clear();
    RecordHolder stored;
    if (m_providerManager->TryVendorInfo(token, &stored.record) != 1) return kCloudBadToken;
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    try {
        CCloudObject object(m_providerManager.get());
        int rc = object.Init(*stored.record);
        if (rc != 0) {
            LogError(L"Exception!!! CloudGetUniqueAccountName:" + std::to_wstring(rc));
        } else {
            rc = object.GetUniqueAccountName(name);
        }
        object.ReleasePlugin();
        return rc;
    } catch (...) {
        LogError(L"Exception in CloudGetUniqueAccountName function");
        return kCloudInternal;
    }
}

int QorCloudLibrary::GetProviderStat(const std::wstring& token, int32_t kind, CloudProviderStat* stat) {
    LogInfo(L"CGL CloudGetProviderStat Function called...");
    RecordHolder stored;
    if (m_providerManager->TryVendorInfo(token, &stored.record) != 1) return kCloudBadToken;
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    try {
        std::wstring account;
        if (kind == 0) {
            StatsRecord record;
            int rc = CCloudStats::GetAccountStats(token, m_providerManager.get(), *stored.record, &account, &record);
            if (rc != 0) {
                LogError(L"CloudGetProviderStat: " + std::to_wstring(rc));
                return rc;
            }
            PutFixedText(account, stat->AccountName);
            stat->UploadedBytes = static_cast<uint64_t>(record.uploadedBytes);
            stat->UploadRate = record.averageUploadRate;
            stat->DownloadedBytes = static_cast<uint64_t>(record.downloadedBytes);
            stat->DownloadRate = record.averageDownloadRate;
            stat->StoredBytes = static_cast<uint64_t>(record.storedSizeChange);
            LogInfo(L"CloudGetProviderStat:AccountName: " + account);
            return 0;
        }
        if (kind == 1) {
            stat->UploadedBytes = stat->DownloadedBytes = 0;
            stat->UploadRate = stat->DownloadRate = 0;
            uint64_t size = 0;
            int rc = CCloudStats::QueryAccountSize(m_providerManager.get(), *stored.record, &account, &size);
            stat->StoredBytes = size;
            PutFixedText(account, stat->AccountName);
            return rc;
        }
        return kCloudInternal;
    } catch (...) {
        LogError(L"CloudGetProviderStat: " + token);
        return kCloudInternal;
    }
}

namespace {
int DefaultChunkSize(CCloudProviderManager* manager, int32_t vendorType, uint64_t* size) {
    CCloudObject object(manager);
    int rc = object.OpenPlugin(vendorType);
    if (rc == 0) {
        uint64_t minimum = 0, defaultSize = 0, maximum = 0;
        rc = CCloudObject::MapPluginError(
            object.GetPlugin()->GetDefaultObjectSizeRange(&minimum, &defaultSize, &maximum));
        if (rc == 0) *size = defaultSize;
    }
    object.ReleasePlugin();
    return rc;
}
}  // namespace

int QorCloudLibrary::GetDefaultChunkSizeByVendorType(int32_t vendorType, uint64_t* size) {
    *size = 0;
    LogInfo(L"CGL CloudGetDefaultChunkSizeByVendorType Function called...");
    return DefaultChunkSize(m_providerManager.get(), vendorType, size);
}

int QorCloudLibrary::GetDefaultChunkSizeByProviderToken(const std::wstring& token, uint64_t* size) {
    *size = 0;
    LogInfo(L"CGL CloudGetDefaultChunkSizeByProviderToken Function called...");
    RecordHolder stored;
    if (m_providerManager->TryVendorInfo(token, &stored.record) != 1) return kCloudBadToken;
    return DefaultChunkSize(m_providerManager.get(), stored.record->VendorType, size);
}

int QorCloudLibrary::GetSupportedProviderList(CloudSupportedProvider** list, int32_t* count) {
    LogInfo(L"CGL CloudGetSupportedProviderList...");
    try {
        std::vector<CatalogueEntry> entries;
        int rc = ReadProviderCatalogue(m_log, L"CloudGetSupportedProviderList", &entries);
        if (rc != 0) return rc;
        auto* array = new CloudSupportedProvider[entries.size()];
        std::memset(static_cast<void*>(array), 0, sizeof(CloudSupportedProvider) * entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            array[i].CloudType = entries[i].CloudType;
            PutFixedText(entries[i].Name, array[i].Name);
        }
        *list = array;
        *count = static_cast<int32_t>(entries.size());
        return 0;
    } catch (...) {
        LogError(L"Exception CloudGetSupportedProviderList");
        return kCloudInternal;
    }
}

int QorCloudLibrary::GetProviderInformation(int32_t vendorType, char16_t* baseUrl) {
    LogInfo(L"CGL CloudGetProviderInformation...");
    try {
        std::vector<CatalogueEntry> entries;
        int rc = ReadProviderCatalogue(m_log, L"CloudGetProviderInformation", &entries);
        if (rc != 0) return rc;
        for (const CatalogueEntry& entry : entries) {
            if (entry.CloudType != vendorType) continue;
            std::u16string units = plat::ToU16(entry.BaseURL);
            if (units.size() > 1023) units.resize(1023);
            std::memcpy(baseUrl, units.c_str(), (units.size() + 1) * sizeof(char16_t));
            break;
        }
        return 0;
    } catch (...) {
        LogError(L"Exception CloudGetProviderInformation");
        return kCloudInternal;
    }
}

int QorCloudLibrary::GetProxyDetails(CloudProxyInfo* info) {
    LogInfo(L"CGL VTQGetProxyDetails Function called...");
    CloudProxySettings settings;
    int rc = 0;
    try {
        rc = m_providerManager->ReadProxyConfig(&settings);
    } catch (...) {
        LogError(L"Exception in VTQGetProxyDetails Function");
        rc = kCloudInternal;
    }
    settings.ToProxyInfo(info);
    return rc;
}

int QorCloudLibrary::SetProxyDetails(const CloudProxyInfo* info) {
    CloudProxySettings settings;
    settings.FromProxyInfo(info);
    LogInfo(L"CGL VTQSetProxyDetails Function called...");
    try {
        return m_providerManager->WriteProxyConfig(settings);
    } catch (...) {
        LogError(L"Exception in VTQSetProxyDetails Function");
        return kCloudInternal;
    }
}

int QorCloudLibrary::ListContainers(const CloudProviderInfo& info, std::list<std::wstring>* names) {
    return OnAccount(L"CGL CloudListContainers Function called...", info, [&](const CCloudProviderRecord& record) {
        return m_providerManager->GetListContainers(record, names);
    });
}

int QorCloudLibrary::IsValidContainer(const CloudProviderInfo& info, int32_t* valid) {
    return OnAccount(L"CGL CloudIsValidContainer Function called...", info, [&](const CCloudProviderRecord& record) {
        int value = 0;
        int rc = m_providerManager->IsValidContainer(record, &value);
        *valid = value;
        return rc;
    });
}

int QorCloudLibrary::ListRegions(const CloudProviderInfo& info, std::list<std::wstring>* names) {
    return OnAccount(L"CGL CloudListRegions Function called...", info,
                     [&](const CCloudProviderRecord& record) { return m_providerManager->GetRegions(record, names); });
}

int QorCloudLibrary::GetRegionForBucket(const CloudProviderInfo& info, std::wstring* region) {
    LogInfo(L"CGL CloudGetRegionForBucket Function called...");
    region->clear();
    GateCall call(m_gate);
    if (!call.Open()) return kCloudLibraryClosing;
    CCloudProviderRecord record;
    ToProviderRecord(info, &record);
    CCloudObject object(m_providerManager.get());
    int rc = object.Init(record);
    if (rc == 0) {
        try {
            rc = CCloudObject::MapPluginError(object.GetPlugin()->GetBucketRegion(record.ContainerName, region));
        } catch (...) {
            LogError(L"Exception in CloudGetRegionForBucket function");
            rc = kCloudInternal;
        }
    }
    object.ReleasePlugin();
    if (rc != 0) region->clear();
    return rc;
}
