#include "Providers/CloudProviderManager.h"

#include "CloudObject/CloudObject.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Helpers.h"
#include "Log/GLLog.h"
#include "Stats/CloudStats.h"

namespace {
constexpr const wchar_t* kProviderMutexName = L"PROVIDER_MUTEX";
constexpr int kAccountQueryFailed = 410;
}  // namespace

CCloudProviderManager::CCloudProviderManager(CGLLog* log) : m_log(log) {
    // Without the mutex the operations run without cross-process exclusion.
    if (plat::NamedMutex::Create(kProviderMutexName, false, &m_mutex) != ERROR_SUCCESS) m_mutex.reset();
}

CCloudProviderManager::~CCloudProviderManager() = default;

void CCloudProviderManager::LogAlways(const std::wstring& text) {
    if (m_log) m_log->LogAlways(text);
}

void CCloudProviderManager::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

void CCloudProviderManager::ReleaseProviderRecord(CCloudProviderRecord** record) {
    if (!record) return;
    delete *record;
    *record = nullptr;
}

bool CCloudProviderManager::IsProviderPresent(const ProviderList& list, const std::wstring& token) {
    for (const ProviderListEntry& entry : list)
        if (CompareNoCase(entry.token, token)) return true;
    return false;
}

int CCloudProviderManager::CheckVendorType(int32_t vendorType) { return vendorType >= 0 && vendorType <= 7 ? 0 : 414; }

namespace {
ProviderList::iterator FindToken(ProviderList& list, const std::wstring& token) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (CompareNoCase(it->token, token)) return it;
    return list.end();
}

void DeleteFileQuietly(const std::wstring& path) {
    if (!path.empty()) (void)plat::Fs().Delete(path);
}
}  // namespace

int CCloudProviderManager::SaveCertificateAs(const std::wstring& token, const wchar_t* suffix,
                                             CCloudProviderRecord* record) {
    if (!record->CertificateData || record->CertificateDataLength <= 0) return 1;
    const std::wstring path = MakeConfigPath(TokenFileName(token) + suffix);
    DWORD rc = plat::WriteFileAtomicBytes(path, record->CertificateData,
                                          static_cast<size_t>(record->CertificateDataLength), 0600);
    if (rc != ERROR_SUCCESS) {
        LogAlways(L"Unable to write the certificate file " + path + L" Error:" + std::to_wstring(rc));
        return kAccountQueryFailed;
    }
    record->CertificatePath = path;
    return 0;
}

int CCloudProviderManager::SaveCertificate(const std::wstring& token, CCloudProviderRecord* record) {
    return SaveCertificateAs(token, L".pfx", record);
}

int CCloudProviderManager::SaveTempCertificate(const std::wstring& token, CCloudProviderRecord* record) {
    return SaveCertificateAs(token, L".tmp.pfx", record);
}

template <class Call>
int CCloudProviderManager::RunQuery(const CCloudProviderRecord& record, Call call) {
    auto object = std::make_unique<CCloudObject>(this);
    int rc = object->Init(record);
    if (rc == 0) {
        ICloudPluginInterface* plugin = object->GetPlugin();
        try {
            rc = CCloudObject::MapPluginError(call(plugin));
        } catch (...) {
            try {
                rc = CCloudObject::MapPluginError(plugin->GetLastError());
            } catch (...) {
                rc = kAccountQueryFailed;
            }
        }
    }
    object->ReleasePlugin();
    return rc;
}

int CCloudProviderManager::CheckConnectivity(const CCloudProviderRecord& record) {
    return RunQuery(record, [](ICloudPluginInterface* p) { return p->CheckConnectivity(); });
}

int CCloudProviderManager::GetOwnerName(const CCloudProviderRecord& record, std::wstring* name) {
    name->clear();
    return RunQuery(record, [name](ICloudPluginInterface* p) { return p->GetOwnerName(name); });
}

int CCloudProviderManager::GetListContainers(const CCloudProviderRecord& record, std::list<std::wstring>* names) {
    return RunQuery(record, [names](ICloudPluginInterface* p) { return p->GetListContainers(names); });
}

int CCloudProviderManager::GetRegions(const CCloudProviderRecord& record, std::list<std::wstring>* names) {
    return RunQuery(record, [names](ICloudPluginInterface* p) { return p->GetRegions(names); });
}

int CCloudProviderManager::GetMachineNameList(const CCloudProviderRecord& record, std::list<std::wstring>* names) {
    return RunQuery(record, [names](ICloudPluginInterface* p) { return p->GetMachineNameList(names); });
}

int CCloudProviderManager::GetArchiveSet(const CCloudProviderRecord& record, std::list<std::wstring>* names) {
    return RunQuery(record, [names](ICloudPluginInterface* p) { return p->GetArchiveSet(names); });
}

int CCloudProviderManager::UpdateStorageKey(const CCloudProviderRecord& record, std::wstring* key) {
    key->clear();
    return RunQuery(record, [key](ICloudPluginInterface* p) { return p->UpdateStorageKey(key); });
}

int CCloudProviderManager::IsValidContainer(const CCloudProviderRecord& record, int* valid) {
    // The plug-in is initialised without the container it is asked about.
    CCloudProviderRecord withoutContainer = record;
    std::wstring container = withoutContainer.ContainerName;
    withoutContainer.ContainerName.clear();
    return RunQuery(withoutContainer,
                    [&container, valid](ICloudPluginInterface* p) { return p->IsValidContainer(container, valid); });
}

int CCloudProviderManager::AddCloudProvider(CCloudProviderRecord record, uint8_t verify,
                                            const std::wstring& /*requesterId*/, const std::wstring& token) {
    ProviderMutexHold hold(*this);
    std::wstring certificateWritten;
    try {
        int rc = CheckVendorType(record.VendorType);
        if (rc != 0) {
            LogAlways(L"Invalid Provider Type" + std::to_wstring(record.VendorType));
            return rc;
        }
        LogDetail(L"Reading provider information from XML file");
        ProviderList list;
        rc = DeSerializeProviders(m_log, &list);
        if (rc != 0) return rc;
        if (IsProviderPresent(list, token)) {
            LogDetail(L"Provider already exist: " + token);
            return 403;
        }
        if (record.VendorType == kVendorIronMountain) {
            rc = SaveCertificate(token, &record);
            if (rc == 1) return 25;
            if (rc != 0) return rc;
            certificateWritten = record.CertificatePath;
        }
        if (verify) {
            LogDetail(L"AddCloudProvider: Verifying Cloud Account");
            rc = CheckConnectivity(record);
            if (rc != 0) {
                LogAlways(L"AddCloudProvider: Cloud account verified:" + std::to_wstring(rc));
                DeleteFileQuietly(certificateWritten);
                return rc;
            }
            LogDetail(L"AddCloudProvider: Cloud account verified.");
        }
        std::wstring owner;
        rc = GetOwnerName(record, &owner);
        if (rc != 0) {
            LogAlways(L"AddCloudProvider:Failed to get the account name. Error:" + std::to_wstring(rc));
            return rc;
        }
        record.OwnerName = owner;
        record.CertificateData = nullptr;
        record.CertificateDataLength = 0;
        list.push_back({token, std::make_unique<CCloudProviderRecord>(record)});
        LogDetail(L"Writing provider information to a XML File");
        rc = SerializeProviders(m_log, list);
        if (rc != 0) DeleteFileQuietly(certificateWritten);
        return rc;
    } catch (...) {
        LogAlways(L"Add CloudProvider failed");
        DeleteFileQuietly(certificateWritten);
        return kProviderStoreCorrupted;
    }
}

int CCloudProviderManager::ReadWithToken(const std::wstring& token, ProviderList* list, ProviderList::iterator* found,
                                         const wchar_t* missingText, int missingCode) {
    int rc = DeSerializeProviders(m_log, list);
    if (rc != 0) return rc;
    *found = FindToken(*list, token);
    if (*found != list->end()) return 0;
    LogAlways(missingText + token);
    return missingCode;
}

int CCloudProviderManager::UpdateCloudProvider(const std::wstring& token, CCloudProviderRecord record, uint8_t verify) {
    ProviderMutexHold hold(*this);
    std::wstring certificateWritten;
    try {
        ProviderList list;
        ProviderList::iterator old;
        int rc = ReadWithToken(token, &list, &old, L"No provider available to update", 400);
        if (rc != 0) return rc;
        if (record.VendorType == kVendorIronMountain) {
            LogDetail(L"Updating provider");
            if (record.CertificateData && record.CertificateDataLength > 0 && verify) {
                CCloudProviderRecord trial = record;
                rc = SaveTempCertificate(token, &trial);
                if (rc != 0) return rc == 1 ? 25 : rc;
                rc = CCloudObject::CheckProviderConnectivity(this, trial);
                DeleteFileQuietly(trial.CertificatePath);
                if (rc != 0) return rc;
            }
            rc = SaveCertificate(token, &record);
            if (rc == 1) {
                record.CertificatePath = old->record->CertificatePath;
            } else if (rc != 0) {
                return rc;
            } else {
                certificateWritten = record.CertificatePath;
            }
        } else if (verify) {
            rc = CCloudObject::CheckProviderConnectivity(this, record);
            if (rc != 0) return rc;
        }
        std::wstring owner;
        rc = GetOwnerName(record, &owner);
        if (rc != 0) {
            LogAlways(L"UpdateCloudProvider:Failed to get the account name. Error:" + std::to_wstring(rc));
            return rc;
        }
        list.erase(old);
        record.OwnerName = owner;
        record.CertificateData = nullptr;
        record.CertificateDataLength = 0;
        list.push_back({token, std::make_unique<CCloudProviderRecord>(record)});
        return SerializeProviders(m_log, list);
    } catch (...) {
        LogAlways(L"Update CloudProvider failed");
        DeleteFileQuietly(certificateWritten);
        return kProviderStoreCorrupted;
    }
}

int CCloudProviderManager::RemoveCloudProvider(const std::wstring& token) {
    ProviderMutexHold hold(*this);
    try {
        LogDetail(L"Reading provider information");
        ProviderList list;
        ProviderList::iterator found;
        int rc = ReadWithToken(token, &list, &found, L"Provider doesnt exist", 12);
        if (rc != 0) return rc;
        const std::wstring certificate =
            found->record->VendorType == kVendorIronMountain ? found->record->CertificatePath : std::wstring();
        const std::wstring storedToken = found->token;
        list.erase(found);
        LogDetail(L"Writing provider information");
        rc = SerializeProviders(m_log, list);
        // Only once the account is gone from the store are its files deleted.
        if (rc == 0) {
            DeleteFileQuietly(certificate);
            CCloudStats::DeleteStatsFile(storedToken);
        }
        return rc;
    } catch (...) {
        LogAlways(L"Remove CloudProvider failed");
        return kProviderStoreCorrupted;
    }
}

int CCloudProviderManager::TryVendorInfo(const std::wstring& providerToken, CCloudProviderRecord** record) {
    if (record) *record = nullptr;
    if (!record) return 0;
    try {
        ProviderList list;
        {
            ProviderMutexHold hold(*this);
            if (DeSerializeProviders(m_log, &list) != 0) return 0;
        }
        auto found = FindToken(list, providerToken);
        if (found == list.end()) return 0;
        *record = new CCloudProviderRecord(*found->record);
        return 1;
    } catch (...) {
        LogAlways(L"TryVendorInfo failed.");
        return 0;
    }
}

int CCloudProviderManager::CloudEnumProviderFirst(CCloudProviderRecord* record, std::wstring* token, GUID* handle) {
    LogDetail(L"CloudEnumProviderFirst function called");
    token->clear();
    auto cursor = std::make_unique<EnumCursor>();
    try {
        ProviderMutexHold hold(*this);
        LogDetail(L"Deserialzing providers");
        int rc = DeSerializeProviders(m_log, &cursor->list);
        if (rc != 0) return rc;
    } catch (...) {
        LogAlways(L"Exception in CloudEnumProviderFirst:DeSerializeProviders");
        return kAccountQueryFailed;
    }
    if (cursor->list.empty()) return 400;
    try {
        GUID id{};
        NewGuid(id);
        *record = *cursor->list.front().record;
        *token = cursor->list.front().token;
        *handle = id;
        cursor->next = std::next(cursor->list.begin());
        std::lock_guard<std::mutex> lock(m_enumLock);
        m_enums[id] = std::move(cursor);
        return 0;
    } catch (...) {
        LogAlways(L"CloudEnumProviderFirst failed");
        return kAccountQueryFailed;
    }
}

int CCloudProviderManager::CloudEnumProviderNext(const GUID& handle, CCloudProviderRecord* record,
                                                 std::wstring* token) {
    token->clear();
    try {
        std::lock_guard<std::mutex> lock(m_enumLock);
        auto found = m_enums.find(handle);
        if (found == m_enums.end()) return 3;
        EnumCursor& cursor = *found->second;
        if (cursor.next == cursor.list.end()) return 401;
        *record = *cursor.next->record;
        *token = cursor.next->token;
        ++cursor.next;
        return 0;
    } catch (...) {
        LogAlways(L"CloudEnumProviderNext failed.");
        return kAccountQueryFailed;
    }
}

int CCloudProviderManager::CloudEnumProviderClose(const GUID& handle) {
    try {
        std::lock_guard<std::mutex> lock(m_enumLock);
        return m_enums.erase(handle) == 1 ? 0 : 3;
    } catch (...) {
        LogAlways(L"CloudEnumProviderClose failed.");
        return kAccountQueryFailed;
    }
}
