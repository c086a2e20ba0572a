// The calls of the maker's own cloud service (vendor type 6, served by the
// Azure plug-in): each runs on a temporary plug-in initialised with the
// caller's account description; nothing is stored in the provider store.
#include <functional>

#include "CloudObject/CloudObject.h"
#include "CloudObject/CloudProviderRecord.h"
#include "Library/CloudLibrary.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "Providers/ProviderStore.h"

namespace {

// The steps every method-run call shares: entry line, gate, temporary plug-in,
// the plug-in call, release. 410 when something throws inside.
int RunVendorCall(QorCloudLibrary& library, OperationGate& gate, CCloudProviderManager* manager,
                  const CCloudProviderRecord& record, const wchar_t* name, const wchar_t* insideText,
                  const std::function<int(ICloudPluginInterface*)>& call) {
    CGLLog* log = library.Log();
    if (log) log->LogVerbose(std::wstring(L"CGL ") + name + L" Function called...");
    GateCall gateCall(gate);
    if (!gateCall.Open()) return kCloudLibraryClosing;
    try {
        CCloudObject object(manager);
        int rc = kCloudInternal;
        try {
            rc = object.Init(record);
            if (rc != 0) {
                if (log) log->Log(std::wstring(L"Exception!!! ") + name + L":" + std::to_wstring(rc));
            } else {
                rc = CCloudObject::MapPluginError(call(object.GetPlugin()));
            }
        } catch (...) {
            if (log) log->Log(std::wstring(L"Exception!!! ") + name + insideText);
            rc = kCloudInternal;
        }
        object.ReleasePlugin();
        return rc;
    } catch (...) {
        if (log) log->Log(std::wstring(L"Exception in ") + name + L" function");
        return kCloudInternal;
    }
}

}  // namespace

int QorCloudLibrary::GetContainerName(const CloudProviderInfo& info, CCloudProviderRecord* record, std::wstring* name) {
    ToProviderRecord(info, record);
    return RunVendorCall(*this, m_gate, m_providerManager.get(), *record, L"CloudGetContainerName", L"",
                         [&](ICloudPluginInterface* p) { return p->GetContainerName(name); });
}

int QorCloudLibrary::GetStorageKey(const CloudProviderInfo& info, CCloudProviderRecord* record,
                                   const std::wstring& keyParam1, const std::wstring& keyParam2) {
    ToProviderRecord(info, record);
    std::wstring key;
    int rc = RunVendorCall(*this, m_gate, m_providerManager.get(), *record, L"CloudGetVAZizozStorageKey", L"",
                           [&](ICloudPluginInterface* p) { return p->getStorageKey(keyParam1, keyParam2, &key); });
    if (rc == 0) record->UserPassword = key;
    return rc;
}

int QorCloudLibrary::GetUserInfo(const CloudProviderInfo& info, CloudAccountInfo* account, bool* filled) {
    CCloudProviderRecord record;
    ToProviderRecord(info, &record);
    *filled = false;
    return RunVendorCall(*this, m_gate, m_providerManager.get(), record, L"CloudGetUserInfoFromVAZizoz", L":  ",
                         [&](ICloudPluginInterface* p) {
                             // From here the caller's structure is overwritten, whatever the answer.
                             *filled = true;
                             return p->GetAccountInfo(account);
                         });
}

int QorCloudLibrary::DeleteServiceContainer(const CloudProviderInfo& info) {
    CCloudProviderRecord record;
    ToProviderRecord(info, &record);
    return RunVendorCall(*this, m_gate, m_providerManager.get(), record, L"CloudDeleteContainerFromVAZizoz", L"",
                         [](ICloudPluginInterface* p) { return p->DeleteContainer(); });
}

int QorCloudLibrary::AddJobInfo(const CloudProviderInfo& info, const CloudJobInfo& job) {
    CCloudProviderRecord record;
    ToProviderRecord(info, &record);
    return RunVendorCall(*this, m_gate, m_providerManager.get(), record, L"CloudAddJobInfo", L"",
                         [&](ICloudPluginInterface* p) {
                             auto line = [&](const wchar_t* label, int64_t value) {
                                 LogInfo(label + std::to_wstring(static_cast<uint64_t>(value)));
                             };
                             line(L"jobNumber: ", job.jobNumber);
                             line(L"jobType: ", job.jobType);
                             line(L"startTime: ", job.startTime);
                             line(L"endTime: ", job.endTime);
                             line(L"sizeUploadInByte: ", job.sizeUploadInByte);
                             line(L"jobStatus: ", job.jobStatus);
                             return p->addJobInfo(job);
                         });
}

int QorCloudLibrary::ListMachineNames(const CloudProviderInfo& info, std::list<std::wstring>* names) {
    return OnAccount(L"CGL CloudListMachineName Function called...", info, [&](const CCloudProviderRecord& record) {
        return m_providerManager->GetMachineNameList(record, names);
    });
}

int QorCloudLibrary::GetArchiveSet(const CloudProviderInfo& info, std::list<std::wstring>* names) {
    return OnAccount(
        L"CGL CloudGetVAZizozArchiveSet Function called...", info,
        [&](const CCloudProviderRecord& record) { return m_providerManager->GetArchiveSet(record, names); });
}

int QorCloudLibrary::UpdateStorageKey(const CloudProviderInfo& info, std::wstring* key) {
    return OnAccount(
        L"CGL QorCloudLibrary::CloudUpdateStorageKey Function called...", info,
        [&](const CCloudProviderRecord& record) { return m_providerManager->UpdateStorageKey(record, key); });
}
