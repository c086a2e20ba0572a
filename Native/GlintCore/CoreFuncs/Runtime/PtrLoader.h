// CPtrLoader: binds the session store library (BlockStore) at run time and
// hands out its entry interface. Each user makes one for a call, binds it
// with Load() and asks CreateInstance for IID_IUIBlockStore
// (IUIBlockStore.h).
//
// The library is loaded by absolute path from CoreFuncs' own installation
// folder. Once bound it stays loaded for the life of the process: the
// destructor releases nothing, so interface pointers stay valid.
#pragma once

#include <string>

#include "BlockStoreExports.h"
#include "WinTypes.h"

// CreateInstance's answer when the library or its "CreateInterface" is missing.
constexpr HRESULT kPtrLoaderNotBound = static_cast<HRESULT>(0x80004001u);

class CPtrLoader {
public:
    CPtrLoader() = default;
    virtual ~CPtrLoader() = default;
    CPtrLoader(const CPtrLoader&) = delete;
    CPtrLoader& operator=(const CPtrLoader&) = delete;

    // Loads libBlockStore.so from the installation folder and looks up
    // "CreateInterface" and, when found, "ReleaseInterface". A failed load
    // leaves everything empty. 0 when the library was loaded (even if an
    // entry point is missing), else the load's error.
    DWORD Load();
    // The same from another folder (a host path).
    DWORD LoadFrom(const std::wstring& folder);

    // The entry point's result; kPtrLoaderNotBound (0x80004001) when the
    // library or "CreateInterface" is missing; E_FAIL (0x80004005) when the
    // call throws; E_INVALIDARG for a null output.
    HRESULT CreateInstance(const GUID& iid, void** out) noexcept;

    // Both entry points were found.
    bool IsLoaded() const { return m_loaded; }
    // The library itself was loaded.
    bool IsLibraryLoaded() const { return m_libraryLoaded; }

private:
    bool m_libraryLoaded = false;  // the library is kept loaded for the process's life
    bool m_loaded = false;
    PFN_CreateInterface m_create = nullptr;
    PFN_ReleaseInterface m_release = nullptr;
};
