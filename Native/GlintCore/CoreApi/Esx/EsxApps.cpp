// The application details of an ESX guest: the application probe, told the
// guest's architecture, leaves the Exchange writer's result storage in a fresh
// work folder; its identity becomes one entry of the caller's list.
#include <memory>
#include <new>

#include "CoreApiEsxGuest.h"
#include "CoreApiMain.h"
#include "Esx/EsxGuest.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "StructuredStorage.h"
#include "Writers/WriterCallBack.h"

namespace coreapi {
namespace {

constexpr DWORD kFailed = 0xFFFFFFFFu;

DWORD ApplicationDetails(std::vector<EsxAppDetails>* list, const std::vector<std::wstring>& texts) {
    ProbeFolder work;
    if (!PrepareProbeFolder(L"ExchangeLogInfos.stg", &work)) return kFailed;
    uint32_t is32Bit = 1;
    if (GetGuestArchitecture(texts, &is32Bit) != 0) {
        ApiLog().Log(kLogError, kFailed, L"QxGetApplicationDetailsInESXVM::Failed to get the architecture of the VM.");
        (void)DeleteFolderTree(work.folder.c_str(), TRUE);
        return kFailed;
    }
    std::vector<std::wstring> args = texts;
    args.insert(args.end(), {L"reserved_input_file", work.result, is32Bit ? L"32" : L"64"});
    DWORD rc = kFailed;
    DWORD startError = 0;
    if (!RunProbe(L"VixAppDetailsProbe", args, kProbeWaitMs, &startError)) {
        ApiLog().Log(kLogError, startError, L"QxGetApplicationDetailsInESXVM::CreateProcess(VixVolumeProbe) failed.");
    } else {
        CWriterCallBack callback;
        std::unique_ptr<plat::stg::Storage> storage;
        if (const HRESULT hr = plat::stg::Storage::OpenFile(work.result, &storage); FAILED(hr)) {
            ApiLog().Log(kLogError, static_cast<DWORD>(hr), L"Open result file %s failed", work.result.c_str());
        } else if (const HRESULT load = callback.LoadFromStorage(storage.get()); FAILED(load)) {
            ApiLog().Log(kLogError, static_cast<DWORD>(load), L"Read result file %s failed", work.result.c_str());
            // A storage without one of its elements: the guest has no Exchange writer.
            rc = load == STG_E_FILENOTFOUND ? 0 : kFailed;
        } else {
            EsxAppDetails entry{};
            CopyGuestText(entry.writerName, callback.m_WriterName);
            CopyGuestText(entry.writerId, callback.m_WriterID);
            CopyGuestText(entry.instanceName, callback.m_InstanceName);
            CopyGuestText(entry.instanceId, callback.m_InstanceID);
            list->push_back(entry);
            rc = 0;
        }
    }
    (void)DeleteFolderTree(work.folder.c_str(), TRUE);
    return rc;
}

}  // namespace
}  // namespace coreapi

extern "C" DWORD QxGetApplicationDetailsInESXVM(std::vector<EsxAppDetails>* list, const wchar_t* text1,
                                                const wchar_t* text2, const wchar_t* text3, const wchar_t* text4,
                                                const wchar_t* text5, const wchar_t* text6, const wchar_t* text7) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!list) return 0xFFFFFFFFu;
        try {
            return coreapi::ApplicationDetails(list,
                                               coreapi::ProbeTexts({text1, text2, text3, text4, text5, text6, text7}));
        } catch (const std::bad_alloc&) {
            return 0xFFFFFFFFu;
        }
    });
}
