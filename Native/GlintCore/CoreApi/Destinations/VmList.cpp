// The virtual machine list object of a destination, and the re-exported copy
// operations of RecoveryCore's device enumerator.
#include "CoreApiVmList.h"
#include "Destinations/DestinationReach.h"

#include <new>

#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "ModuleLog.h"

namespace {

using ListReader = BOOL (*)(const wchar_t*, RcVmList*);

// Each message opens the "CoreApi" log for itself: objects made and released
// on different threads never share (and free) one log object.
class VMList final : public IVMList {
public:
    DWORD DestContainsBackup(const std::wstring& folder) override {
        return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0,
                                        [&]() -> DWORD { return QxCheckDestContainBackup(folder) ? 1 : 0; });
    }
    DWORD ReadVMList(const std::wstring& folder, RcVmList* list) override {
        return Read(L"VMList::ReadVMList", folder, list, RcReadVmList);
    }
    DWORD ReadVMListPerVM(const std::wstring& folder, RcVmList* list) override {
        return Read(L"VMList::ReadVMListPerVM", folder, list, RcReadVmListPerVM);
    }
    void Release() override { delete this; }

private:
    static DWORD Read(const wchar_t* fn, const std::wstring& folder, RcVmList* list, ListReader reader) {
        return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
            if (folder.empty()) {
                CModuleLog(L"CoreApi").Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input NULL folder path", fn);
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            plat::FileInfo info;
            const DWORD rc = plat::Fs().GetInfo(folder, &info);
            if (rc) {
                DWORD error = rc;
                if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
                SetLastError(error);
                CModuleLog(L"CoreApi").Log(kLogError, error, L"%s: Input folder[%s] doesn't exist", fn, folder.c_str());
                return 0;
            }
            return static_cast<DWORD>(reader(folder.c_str(), list));
        });
    }
};

}  // namespace

extern "C" DWORD CreateIVMList(const NET_CONN_INFO* info, IVMList** list) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIVMList";
        if (!info || !list) return ERROR_INVALID_PARAMETER;
        *list = nullptr;
        CModuleLog log(L"CoreApi");
        if (const DWORD rc = coreapi::ReachDestination(log, fn, info)) return rc;
        IVMList* made = new (std::nothrow) VMList();
        if (!made) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Failed to allocate memory for VMList", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *list = made;
        return 0;
    });
}

CDeviceEnumerator::CDeviceEnumerator(const CDeviceEnumerator& other)
    : deviceList(other.deviceList),
      deviceCount(other.deviceCount),
      position(other.position),
      deviceType(other.deviceType),
      flags(other.flags) {}

CDeviceEnumerator& CDeviceEnumerator::operator=(const CDeviceEnumerator& other) {
    deviceList = other.deviceList;
    deviceCount = other.deviceCount;
    position = other.position;
    deviceType = other.deviceType;
    flags = other.flags;
    return *this;
}
