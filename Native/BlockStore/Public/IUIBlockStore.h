// The library's entry interface: CreateInterface (BlockStoreExports.h) hands
// out its single IUIBlockStore, which lives from the library's load to its
// unload and is never counted or freed.
#pragma once

#include "WinTypes.h"

class IQxReclaim;
class IBlockStoreDev;

// {4A12E736-A073-4E6A-943C-ADF26C42E517}
inline constexpr GUID IID_IUIBlockStore = {
    0x4A12E736, 0xA073, 0x4E6A, {0x94, 0x3C, 0xAD, 0xF2, 0x6C, 0x42, 0xE5, 0x17}};
// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID kIidIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#pragma GCC visibility push(default)

// Slots in this order; callers depend on it.
class IUIBlockStore {
public:
    // S_OK and this object for IID_IUnknown or IID_IUIBlockStore, else E_NOINTERFACE.
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    // The object lives as long as the library: neither counts, both return 0.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // The free-space reclaim manager of one session folder; 0 and the object,
    // or an error code and no object.
    virtual DWORD CreateReclaimObject(const wchar_t* sessionPath, const wchar_t* second, IQxReclaim** out) = 0;
    // The storage device object of a destination root; 0 and the object
    // (freed through its Release), or an error code.
    virtual DWORD CreateDevObject(const wchar_t* destinationRoot, IBlockStoreDev** out) = 0;
    virtual ~IUIBlockStore() = default;
};

#pragma GCC visibility pop
