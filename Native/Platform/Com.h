// COM apartments and BSTR texts, as the engine's COM callers rely on them.
//
// There is no COM runtime on this host; what the callers need of it is the
// bookkeeping: each thread joins one apartment model at a time, counted, so
// that a thread initialised in one model refuses the other and every
// successful CoInitialize is matched by one CoUninitialize; the process's
// security is set once. The objects these callers create are our own
// stand-ins, reached without a COM runtime.
//
// BSTR: a wide text with its byte length stored just before the first
// character and a terminating NUL after the last, freed with SysFreeString.
#pragma once

#include <cstdint>

#include "WinTypes.h"

using BSTR = wchar_t*;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
// A hint that may accompany either model; nothing here depends on it.
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;

constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD EOAC_NONE = 0;

// The calling thread joins the single-threaded apartment model.
HRESULT CoInitialize(void* reserved);
// S_OK for the thread's first initialisation, S_FALSE for a further one in
// the same model (both counted); RPC_E_CHANGED_MODE, not counted, when the
// thread is in the other model; E_INVALIDARG for another model value or a
// reserved argument that is not null. COINIT_DISABLE_OLE1DDE is accepted and ignored.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
// Undoes one counted initialisation of the calling thread; the thread leaves
// its model with the last one. Without one it does nothing.
void CoUninitialize();
// The process's security, set once: S_OK the first time, RPC_E_TOO_LATE
// afterwards; CO_E_NOTINITIALIZED on a thread that has not initialised COM.
// The arguments are those of the Windows call; only the order of calls is
// kept here.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServices, void* authServiceList, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);

// A new BSTR holding text (null: an empty one); null when memory is short.
BSTR SysAllocString(const wchar_t* text);
// A new BSTR of length characters copied from text (null: left zero).
BSTR SysAllocStringLen(const wchar_t* text, UINT length);
// Frees a BSTR; null is allowed.
void SysFreeString(BSTR text);
// Characters of a BSTR (embedded NULs counted); 0 for null.
UINT SysStringLen(BSTR text);
