// The mount exports: each builds a mount manager for its one call.
#include <algorithm>
#include <cwchar>

#include "ActivityLog.h"
#include "CoreApiMain.h"
#include "CoreApiMount.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Module.h"
#include "Mount/MountMgr.h"
#include "Text.h"

namespace {

using QXMOUNTMGR::CMntMgr;

// Each id goes with its own argument list in the calls below, such as three strings for a mount
// and a name, code and text for a failed dismount. The log function takes variable arguments that
// the compiler cannot check against the id, so change both together.
constexpr DWORD kMsgMounted = 5124;
constexpr DWORD kMsgMountFailed = 5125;
constexpr DWORD kMsgDismounted = 5126;
constexpr DWORD kMsgDismountFailed = 5127;
constexpr DWORD kActivityInfo = 0;
constexpr DWORD kActivityError = 2;

// One activity message with its arguments; skipped when the activity log
// library cannot be loaded.
template <class... Args>
void Activity(DWORD level, DWORD messageId, Args... args) {
    plat::Library library;
    if (library.Load(coreapi::ModuleFolder() + L"/libLog.so") != 0) return;
    // A library without this function skips the message as well. The function's result is dropped,
    // so logging does not change what a mount or dismount returns.
    if (auto fn = reinterpret_cast<PFN_JobLogActivity>(library.GetProc("JobLogActivity")))
        (void)fn(nullptr, level, 0, messageId, args...);
}

// A fresh manager, bound to VDiskMount (a missing binding shows in its queries).
struct Manager {
    // Bind's result can be dropped because the queries test their function pointer and report
    // ERROR_BAD_ENVIRONMENT. Mounting goes through the browser provider and does not use these
    // pointers.
    Manager() : mgr(&coreapi::MountLog()) { (void)mgr.Bind(); }
    CMntMgr mgr;
};

}  // namespace

extern "C" DWORD QxGetMntInfoCount(const NET_CONN_INFO* info, const wchar_t* sessionSubPath) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetMntInfoCount(info, sessionSubPath);
    });
}

// The number of filled records is not returned. Records beyond the mounts found stay as the caller
// passed them, so zero the array first and look for kMntInfoValid in dwFlags. Mounts beyond
// capacity are left out.
extern "C" DWORD QxGetMntInfo(const NET_CONN_INFO* info, const wchar_t* sessionSubPath, MNT_INFO* records,
                              DWORD capacity) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetMntInfo(info, sessionSubPath, records, capacity);
    });
}

extern "C" DWORD QxGetAllMntInfoCount() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetAllMntInfoCount();
    });
}

extern "C" DWORD QxGetAllMntInfo(MNT_INFO* records, DWORD capacity) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetAllMntInfo(records, capacity);
    });
}

extern "C" DWORD QxGetMntInfoForVolumeCount(const NET_CONN_INFO* info, const wchar_t* sessionSubPath,
                                            const wchar_t* volumeName) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetMntInfoForVolCount(info, sessionSubPath, volumeName);
    });
}

extern "C" DWORD QxGetMntInfoForVolume(const NET_CONN_INFO* info, const wchar_t* sessionSubPath,
                                       const wchar_t* volumeName, MNT_INFO* records, DWORD capacity) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        return m.mgr.GetMntInfoForVol(info, sessionSubPath, volumeName, records, capacity);
    });
}

extern "C" DWORD QxMountSession(const MNT_REQUEST* request, MNT_INFO* info) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!request) return ERROR_INVALID_PARAMETER;
        Manager m;
        // A local record, because the failure message needs the destination the manager found, and
        // the caller's info may be null.
        MNT_INFO record{};
        DWORD rc = m.mgr.MountSession(request, &record);
        // These two codes are translated before the message is written, so the activity log and
        // the caller get the same code.
        if (rc == VDMOUNT_E_SESSION_LOCK) rc = kMntSessionLockRefused;
        if (rc == VDMOUNT_E_DRIVER) rc = kMntDriverUnusable;
        std::wstring session = record.szDestination;
        // Drops one trailing separator so that the join has exactly one: "D:\Backup\" and
        // "PC1\S0000000012" give "D:\Backup\PC1\S0000000012".
        if (!session.empty() && (session.back() == L'\\' || session.back() == L'/')) session.pop_back();
        session += L"\\";
        // The request's text fields are read up to 260 characters, so a completely filled field
        // needs no terminator.
        session += std::wstring(request->szSessionSubPath, wcsnlen(request->szSessionSubPath, 260));
        const std::wstring volume(request->szVolumeName, wcsnlen(request->szVolumeName, 260));
        const std::wstring mountPoint(request->szMountPoint, wcsnlen(request->szMountPoint, 260));
        if (rc != 0) {
            const std::wstring text = CComUtil::ErrorText(rc);
            Activity(kActivityError, kMsgMountFailed, volume.c_str(), session.c_str(), mountPoint.c_str(), rc,
                     text.c_str());
            return rc;
        }
        // Written only on success; after a failure the caller's record is unchanged.
        if (info) *info = record;
        Activity(kActivityInfo, kMsgMounted, record.szBackupMountPoint, session.c_str(), record.szMountPoint);
        return 0;
    });
}

extern "C" DWORD QxDismount(const wchar_t* mountName, DWORD diskSignature) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        Manager m;
        // 0 also covers a mount that was already gone, so the dismounted message is written in
        // that case too.
        const DWORD rc = m.mgr.Dismount(mountName, diskSignature);
        const wchar_t* name = mountName ? mountName : L"";
        if (rc != 0) {
            const std::wstring text = CComUtil::ErrorText(rc);
            Activity(kActivityError, kMsgDismountFailed, name, rc, text.c_str());
        } else {
            Activity(kActivityInfo, kMsgDismounted, name);
        }
        return rc;
    });
}

extern "C" DWORD QxGetNoxBinTmpDir(wchar_t* buffer, DWORD size) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        // A size of 0 must be refused here, since size - 1 below would wrap to a huge count.
        if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
        wchar_t install[260] = {};
        if (const DWORD rc = QxGetInstallPath(install, 260)) return rc;
        std::wstring path = install;
        if (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
        const std::wstring text = path + L"\\BIN\\TEMP";
        // size counts characters, terminator included, and a longer path is cut while the result
        // stays 0. With the install path "C:\App\" the text is "C:\App\BIN\TEMP", and a buffer of
        // 10 receives "C:\App\BI".
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::wmemcpy(buffer, text.data(), n);
        buffer[n] = L'\0';
        return 0;
    });
}
