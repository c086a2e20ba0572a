// The library's entry interface: one static object whose two factories
// forward to the exports. It is never counted or freed.
#include "BlockStoreExports.h"
#include "Errors.h"
#include "Log/LogStream.h"

namespace {

class CUIImpl final : public IUIBlockStore {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        if (iid != kIidIUnknown && iid != IID_IUIBlockStore) return E_NOINTERFACE;
        *out = static_cast<IUIBlockStore*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }
    DWORD CreateReclaimObject(const wchar_t* sessionPath, const wchar_t* workFolder, IQxReclaim** out) override {
        return ::CreateReclaimObject(sessionPath, workFolder, out);
    }
    DWORD CreateDevObject(const wchar_t* root, IBlockStoreDev** out) override { return ::CreateDevObject(root, out); }
};

// Never destroyed: callers keep the pointer for as long as the library is loaded.
CUIImpl g_uiImpl;

}  // namespace

extern "C" HRESULT CreateInterface(const GUID* iid, void** out) {
    return plat::GuardExport(
        kBlockStoreExports, [](const plat::ExportEscape& e) { return e.noMemory ? E_OUTOFMEMORY : E_FAIL; },
        [&]() -> HRESULT {
            if (!iid || !out) return E_INVALIDARG;
            return g_uiImpl.QueryInterface(*iid, out);
        });
}

extern "C" HRESULT ReleaseInterface() {
    return plat::GuardExport(
        kBlockStoreExports, [](const plat::ExportEscape& e) { return e.noMemory ? E_OUTOFMEMORY : E_FAIL; },
        [&]() -> HRESULT { return S_OK; });
}
