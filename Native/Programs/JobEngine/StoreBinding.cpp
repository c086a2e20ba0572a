/*
 * Loads two shared libraries at run time and turns their exports into typed function pointers that
 * callers use directly. Load has to return 0 before those pointers are used: it stops at the first
 * failure and keeps what it had loaded or bound by then. ErrorOf gets the code of a failure from
 * the object that reported it.
 */
#include "StoreBinding.h"

#include <utility>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace jobengine {

namespace {

template <class I>
DWORD ErrorOfImpl(I* object) {
    if (!object) return 0xFFFFFFFFu;
    IBlockStoreErrorDesc* desc = object->GetErrorDesc();
    if (!desc) return 0xFFFFFFFFu;
    // Copied out first, since the description may be gone after Release.
    const DWORD code = desc->GetErrorCode();
    desc->Release();
    return code;
}

}  // namespace

DWORD ErrorOf(IQxSession* s) { return ErrorOfImpl(s); }
DWORD ErrorOf(IQxVHD* v) { return ErrorOfImpl(v); }
DWORD ErrorOf(IBlockStoreDev* d) { return ErrorOfImpl(d); }

DWORD LoadBesideProgram(plat::Library& lib, const std::wstring& libraryPath, const wchar_t* fileName,
                        std::string* what) {
    std::wstring path = libraryPath;
    if (path.empty()) path = plat::JoinPath(plat::ParentPath(plat::GetExecutablePath()), fileName);
    const DWORD rc = lib.Load(path);
    if (rc) *what = plat::ToUtf8(path);
    return rc;
}

DWORD CBlockStoreBinding::Load(const std::wstring& libraryPath, std::string* what) {
    if (const DWORD rc = LoadBesideProgram(m_lib, libraryPath, L"libBlockStore.so", what)) return rc;
    // An empty path stays empty, so that LoadBesideProgram takes the program's folder for this
    // library too; /opt/job/libBlockStore.so gives /opt/job/libCoreFuncs.so.
    const std::wstring coreFuncs =
        libraryPath.empty() ? std::wstring() : plat::JoinPath(plat::ParentPath(libraryPath), L"libCoreFuncs.so");
    if (const DWORD rc = LoadBesideProgram(m_coreFuncs, coreFuncs, L"libCoreFuncs.so", what)) return rc;
    InitBackupDest = reinterpret_cast<decltype(InitBackupDest)>(m_coreFuncs.GetProc("QxInitBackupDestForBackend"));
    NewSession = reinterpret_cast<PFN_NewSession>(m_lib.GetProc("NewSession"));
    OpenSession = reinterpret_cast<PFN_OpenSession>(m_lib.GetProc("OpenSession"));
    CreateReclaimObject = reinterpret_cast<PFN_CreateReclaimObject>(m_lib.GetProc("CreateReclaimObject"));
    CreateDevObject = reinterpret_cast<PFN_CreateDevObject>(m_lib.GetProc("CreateDevObject"));
    // Runs after every lookup and reports the first null in list order: with NewSession and
    // OpenSession both absent, *what is "NewSession".
    for (const auto& [proc, name] : {std::pair<void*, const char*>{reinterpret_cast<void*>(NewSession), "NewSession"},
                                     {reinterpret_cast<void*>(CreateDevObject), "CreateDevObject"},
                                     {reinterpret_cast<void*>(OpenSession), "OpenSession"},
                                     {reinterpret_cast<void*>(CreateReclaimObject), "CreateReclaimObject"},
                                     {reinterpret_cast<void*>(InitBackupDest), "QxInitBackupDestForBackend"}}) {
        if (!proc) {
            *what = name;
            return ERROR_PROC_NOT_FOUND;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace jobengine
