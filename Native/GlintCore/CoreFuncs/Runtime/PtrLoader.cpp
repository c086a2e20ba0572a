#include "Runtime/PtrLoader.h"

#include "CoreFuncsMain.h"
#include "Module.h"
#include "Runtime/LibraryPaths.h"
#include "Text.h"

DWORD CPtrLoader::Load() { return LoadFrom(GetCoreFuncsFolder()); }

DWORD CPtrLoader::LoadFrom(const std::wstring& folder) {
    m_libraryLoaded = false;
    m_loaded = false;
    m_create = nullptr;
    m_release = nullptr;
    const std::wstring path = InstalledLibraryPath(folder, L"BlockStore");
    plat::Library library;
    const DWORD rc = folder.empty() ? ERROR_MOD_NOT_FOUND : library.Load(path);
    if (rc) {
        CfLog().Log(kLogVerbose, rc, L"%s: Cannot load [%s]", L"CPtrLoader::Load", path.c_str());
        return rc;
    }
    m_create = reinterpret_cast<PFN_CreateInterface>(library.GetProc("CreateInterface"));
    if (m_create) {
        m_release = reinterpret_cast<PFN_ReleaseInterface>(library.GetProc("ReleaseInterface"));
        m_loaded = m_release != nullptr;
    }
    // A library once bound stays loaded; another load only adds a reference.
    library.Detach();
    m_libraryLoaded = true;
    return ERROR_SUCCESS;
}

HRESULT CPtrLoader::CreateInstance(const GUID& iid, void** out) noexcept {
    if (!out) return E_INVALIDARG;
    if (!m_create) return kPtrLoaderNotBound;
    try {
        return m_create(&iid, out);
    } catch (...) {
        return E_FAIL;
    }
}
