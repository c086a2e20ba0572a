// The virtual machine a session was taken from, as its "VMInfo.XML" records it.
#include "CoreApiDestinationAccess.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsRecords.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "LogLevels.h"
#include "ModuleLog.h"

extern "C" DWORD QxGetBackupSourceVMInfo(const NET_CONN_INFO* info, DWORD session, VMInfoRecord* record) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetBackupSourceVMInfo";
        if (!info || !record) return ERROR_INVALID_PARAMETER;
        CModuleLog log(L"CoreApi");
        const std::wstring path = NetConnField(info->szDestPath);
        if (const DWORD rc = QxCheckDestAccess(info, 0)) {
            log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, path.c_str());
            return rc;
        }
        std::wstring root, folder;
        if (const DWORD rc = QxGetSessPathByNo(path, session, root, folder, FALSE)) {
            log.Log(kLogError, rc, L"%s: Cannot get session %u folder", fn, session);
            return rc;
        }
        const std::wstring file = folder + L"\\VMInfo.XML";
        if (const DWORD rc = QxReadVMInfoXml(file.c_str(), record)) {
            log.Log(kLogError, rc, L"QxGetBackupSourceVMInfo::ReadVmInfoXml %s return %d", file.c_str(), rc);
            return rc;
        }
        return 0;
    });
}
