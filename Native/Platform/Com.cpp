/*
 * Apartment state is thread-local and needs no lock, while the security flag is one atomic shared
 * by the process; CoInitializeSecurity checks the first before it claims the second, so the
 * calling thread must have initialised. The BSTR half stands apart: both allocators end in
 * SysAllocStringLen, and the pointer handed out lies one wchar_t inside the heap block, which
 * SysFreeString and SysStringLen step back over.
 */
#include "Com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#pragma GCC visibility pop

namespace {

// The calling thread's apartment: its model and how many initialisations it
// holds; no model while the count is 0.
struct Apartment {
    DWORD model = 0;
    uint32_t count = 0;
};
thread_local Apartment t_apartment;

std::atomic<bool> g_securitySet{false};

}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void* reserved, DWORD coInit) {
    // The hint is cleared first, so 0x6 counts as 0x2 and later calls compare models alone.
    coInit &= ~COINIT_DISABLE_OLE1DDE;
    if (reserved || (coInit != COINIT_MULTITHREADED && coInit != COINIT_APARTMENTTHREADED)) return E_INVALIDARG;
    Apartment& a = t_apartment;
    if (a.count == 0) {
        a.model = coInit;
        a.count = 1;
        return S_OK;
    }
    if (a.model != coInit) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
}

void CoUninitialize() {
    Apartment& a = t_apartment;
    if (a.count > 0 && --a.count == 0) a.model = 0;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    bool expected = false;
    // The exchange is atomic, so of several threads racing here exactly one gets S_OK.
    return g_securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

BSTR SysAllocStringLen(const wchar_t* text, UINT length) {
    const size_t bytes = static_cast<size_t>(length) * sizeof(wchar_t);
    // The byte count must fit the 32-bit prefix; this bound also keeps length + 2 from wrapping in
    // the allocation.
    if (bytes / sizeof(wchar_t) != length || bytes > UINT32_MAX) return nullptr;
    // The byte count sits in the wchar_t just before the text.
    auto* block = static_cast<wchar_t*>(std::calloc(length + 2, sizeof(wchar_t)));
    if (!block) return nullptr;
    const uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, sizeof count);
    if (text) std::memcpy(block + 1, text, bytes);
    return block + 1;
}

BSTR SysAllocString(const wchar_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    if (n > UINT32_MAX / sizeof(wchar_t)) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) {
    if (text) std::free(text - 1);
}

UINT SysStringLen(BSTR text) {
    if (!text) return 0;
    uint32_t count = 0;
    std::memcpy(&count, text - 1, sizeof count);
    return count / sizeof(wchar_t);
}
