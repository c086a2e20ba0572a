// CCloudProviderManager: CloudGate's registry of cloud accounts. It owns every
// change of the provider store (add, update, remove), looks accounts up by
// provider token (ASCII letters compared without case), enumerates them
// through handles over a snapshot, runs the account queries that need a live
// plug-in but no session (each through a temporary plug-in binding), keeps
// account certificates as files in the Config folder, and reads and writes
// the proxy settings file.
//
// PROVIDER_MUTEX (a named mutex of the user's session) is held around every
// load and write of the store and of ProxyConfig.xml, from before a load
// until after the write that follows it; add and update hold it across their
// plug-in calls. It belongs to the thread, which may take it again.
//
// Codes: 0; 3 unknown enumeration handle; 12 remove of an unknown token;
// 25 certificate account without certificate bytes; 32 the store is damaged
// or an exception ended a change; 400 no account (enumeration start, update);
// 401 end of the enumeration; 403 token already stored; 410 internal
// failure; 414 vendor type outside 0..7; the cipher's and the plug-ins'
// mapped codes.
//
// THREAD SAFETY: every member may be called from any thread; the
// enumeration map has its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CloudObject/CloudProviderRecord.h"
#include "CloudObject/ProxySettings.h"
#include "KernelObjects.h"
#include "Providers/ProviderStore.h"
#include "ScopedNamedMutex.h"
#include "Serialize/Serialization.h"

class CGLLog;
class CCloudObject;
class ICloudPluginInterface;

class CCloudProviderManager : public IProxySettingsSource {
public:
    // log: the library's log (not owned; may be null).
    explicit CCloudProviderManager(CGLLog* log = nullptr);
    virtual ~CCloudProviderManager();
    CCloudProviderManager(const CCloudProviderManager&) = delete;
    CCloudProviderManager& operator=(const CCloudProviderManager&) = delete;

    int AddCloudProvider(CCloudProviderRecord record, uint8_t verify, const std::wstring& requesterId,
                         const std::wstring& token);
    int UpdateCloudProvider(const std::wstring& token, CCloudProviderRecord record, uint8_t verify);
    int RemoveCloudProvider(const std::wstring& token);

    // 1 found: *record receives a new copy that the caller releases with
    // ReleaseProviderRecord; 0 not found or failed (*record null).
    virtual int TryVendorInfo(const std::wstring& providerToken, CCloudProviderRecord** record);
    // Deletes a record handed out by TryVendorInfo and clears the pointer.
    static void ReleaseProviderRecord(CCloudProviderRecord** record);
    static bool IsProviderPresent(const ProviderList& list, const std::wstring& token);
    static int CheckVendorType(int32_t vendorType);

    int CloudEnumProviderFirst(CCloudProviderRecord* record, std::wstring* token, GUID* handle);
    int CloudEnumProviderNext(const GUID& handle, CCloudProviderRecord* record, std::wstring* token);
    int CloudEnumProviderClose(const GUID& handle);

    // Account queries: a temporary plug-in initialised with the record, one
    // slot, the mapped code.
    int CheckConnectivity(const CCloudProviderRecord& record);
    int GetOwnerName(const CCloudProviderRecord& record, std::wstring* name);
    int GetListContainers(const CCloudProviderRecord& record, std::list<std::wstring>* names);
    int GetRegions(const CCloudProviderRecord& record, std::list<std::wstring>* names);
    // The maker's cloud service: machine names, archive set, a renewed storage key.
    int GetMachineNameList(const CCloudProviderRecord& record, std::list<std::wstring>* names);
    int GetArchiveSet(const CCloudProviderRecord& record, std::list<std::wstring>* names);
    int UpdateStorageKey(const CCloudProviderRecord& record, std::wstring* key);
    int IsValidContainer(const CCloudProviderRecord& record, int* valid);

    // The certificate bytes of the record as <Config>\<token>.pfx (or
    // .tmp.pfx), CertificatePath set to the file: 0; 1 when the record has
    // none (nothing written); 410 when the file cannot be written.
    int SaveCertificate(const std::wstring& token, CCloudProviderRecord* record);
    int SaveTempCertificate(const std::wstring& token, CCloudProviderRecord* record);

    // The proxy settings file (Providers/ProxyConfig.cpp). Reading always
    // answers 0: a missing, unreadable or incomplete file leaves what was
    // read and enables automatic detection with preference order 1.
    int ReadProxyConfig(CloudProxySettings* settings) override;
    // 0, or 410 (nothing written).
    int WriteProxyConfig(const CloudProxySettings& settings);

    // Holds PROVIDER_MUTEX for its scope (not at all when the mutex could not
    // be created). An abandoned mutex counts as acquired: the store itself is
    // always whole.
    class ProviderMutexHold : public plat::NamedMutexHold {
    public:
        explicit ProviderMutexHold(CCloudProviderManager& manager) : plat::NamedMutexHold(manager.m_mutex.get()) {}
    };

    CGLLog* GetLog() const { return m_log; }

private:
    struct EnumCursor {
        ProviderList list;
        ProviderList::iterator next;
    };

    int SaveCertificateAs(const std::wstring& token, const wchar_t* suffix, CCloudProviderRecord* record);
    // Runs one slot on a temporary binding of the record.
    template <class Call>
    int RunQuery(const CCloudProviderRecord& record, Call call);
    void LogAlways(const std::wstring& text);
    void LogDetail(const std::wstring& text);
    // The store's entries with the token's entry in *found: 0, the read's
    // code, or missingCode (missingText and the token logged) when the token
    // has no entry.
    int ReadWithToken(const std::wstring& token, ProviderList* list, ProviderList::iterator* found,
                      const wchar_t* missingText, int missingCode);

    CGLLog* m_log;
    std::unique_ptr<plat::NamedMutex> m_mutex;
    std::mutex m_enumLock;
    std::map<GUID, std::unique_ptr<EnumCursor>, GuidLessOrder> m_enums;
};
