#include "Bindings/RecoveryCoreDisks.h"

#include "CoreApiMain.h"
#include "DiskOnline.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Module.h"

namespace coreapi {

DWORD OnlineDisksThrough(const std::wstring& libraryPath) {
    const wchar_t* fn = L"QxOnlineDisks";
    CModuleLog& log = ApiLog();
    plat::Library library;
    if (const DWORD rc = library.Load(libraryPath)) {
        log.Log(kLogError, rc, L"%s: LoadLibrary[%s] failed", fn, libraryPath.c_str());
        return rc;
    }
    auto online = reinterpret_cast<PFN_RcOnlineDisks>(library.GetProc("RcOnlineDisks"));
    if (!online) {
        log.Log(kLogError, ERROR_PROC_NOT_FOUND, L"%s: GetProcAddress[RcOnlineDisks] failed", fn);
        return ERROR_PROC_NOT_FOUND;
    }
    const DWORD rc = online();
    if (rc) log.Log(kLogError, rc, L"%s: Fail to bring the offline disks online", fn);
    return rc;
}

}  // namespace coreapi
