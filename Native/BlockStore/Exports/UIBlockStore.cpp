// The library's entry interface. Its factory operations arrive with the
// session store; until then they report that they are not implemented.
#include "Exports/UIBlockStore.h"

#include "Errors.h"

namespace {

class CUIBlockStore final : public IUIBlockStore {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        if (iid != kIidIUnknown && iid != IID_IUIBlockStore) return E_NOINTERFACE;
        *out = static_cast<IUIBlockStore*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    DWORD CreateReclaimObject(const wchar_t*, const wchar_t*, IQxReclaim** out) override {
        if (out) *out = nullptr;
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    DWORD CreateDevObject(const wchar_t*, IBlockStoreDev** out) override {
        if (out) *out = nullptr;
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
};

// Never destroyed: callers keep the pointer for as long as the library is loaded.
CUIBlockStore g_uiBlockStore;

}  // namespace

extern "C" HRESULT CreateInterface(const GUID* iid, void** out) {
    if (!iid || !out) return E_INVALIDARG;
    return g_uiBlockStore.QueryInterface(*iid, out);
}

extern "C" HRESULT ReleaseInterface() { return S_OK; }
