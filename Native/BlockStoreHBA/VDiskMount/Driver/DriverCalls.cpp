#include "Driver/DriverCalls.h"

#include <cstring>
#include <memory>
#include <thread>

#include "ActivityLog.h"
#include "Driver/Trampoline.h"
#include "Driver/VirtualBus.h"
#include "Errors.h"
#include "Module.h"
#include "Module/MountLog.h"
#include "Module/MountSettings.h"
#include "Text.h"
#include "VDiskMount.h"

DWORD OpenBusInterface() {
    VdLog().Log(kLogDetail, 0, L"OpenBusInterface Begin");
    const std::string why = BusUnusable();
    if (why.empty()) return ERROR_SUCCESS;
    VdLog().Log(kLogError, ERROR_NO_MORE_ITEMS, L"Interface GUID_DEVINTERFACE_VDBUS is not registered.");
    VdLog().Log(kLogError, 0, L"%S", why.c_str());
    return VDMOUNT_E_DRIVER;
}

DWORD MountImageFile(const VDBusMountRequest& request) {
    DWORD rc = OpenBusInterface();
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"Failed to open bus interface!!");
        std::thread retry([&rc] { rc = OpenBusInterface(); });
        retry.join();
        if (rc != ERROR_SUCCESS) {
            VdLog().Log(kLogError, rc, L"Failed to open bus interface in thread!!");
            VdLog().Log(kLogDetail, 0, L"MountImageFile end");
            return rc;
        }
    }
    VdLog().Log(kLogInfo, 0, L"Start Mount Device");
    size_t returned = 0;
    rc = BusRequest(kBusMount, &request, sizeof request, nullptr, 0, &returned);
    if (rc == ERROR_SUCCESS)
        VdLog().Log(kLogInfo, 0, L"Device mounted, disk signature:%d", static_cast<int32_t>(request.dwDiskSignature));
    else
        VdLog().Log(kLogError, rc, L"Mounting Device failed. dwErr=0x%x.\n", rc);
    VdLog().Log(kLogDetail, 0, L"MountImageFile end");
    return rc;
}

DWORD DismountImageFile(DWORD diskSignature) {
    DWORD rc = OpenBusInterface();
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"Failed to open bus interface");
        return rc;
    }
    VDBusUnplug unplug{};
    unplug.dwSize = sizeof unplug;
    unplug.dwDiskSignature = diskSignature;
    uint64_t session = 0;
    size_t returned = 0;
    rc = BusRequest(kBusUnplug, &unplug, sizeof unplug, &session, sizeof session, &returned);
    if (rc == ERROR_SUCCESS) {
        rc = CloseSessionByHandle(session);
        if (rc != ERROR_SUCCESS) VdLog().Log(kLogError, rc, L"CloseSession 0x%x failed\n", session);
    } else {
        VdLog().Log(kLogError, rc, L"Unplug(%10u) failed: dwErr=%d.\n", diskSignature, rc);
    }
    VdLog().Log(kLogDetail, 0, L"OperateVirtualDiskEntry end");
    return rc;
}

DWORD OpenUmdfDriver() { return ERROR_SUCCESS; }

namespace {

// Activity message 7937: the destination refused the session's account; its
// one text is the installation's "bin" folder.
void LogAccessDenied() {
    std::wstring install;
    (void)GetInstallPathFrom(&install);
    if (!install.empty() && install.back() != L'\\' && install.back() != L'/') install += L'\\';
    plat::Library lib;
    if (lib.Load(ThisLibraryFolder() + L"/libLog.so") != ERROR_SUCCESS) return;
    if (auto fn = reinterpret_cast<PFN_LogActivity>(lib.GetProc("LogActivity")))
        fn(2, 7937, (install + L"bin").c_str());
}

// rc after its line: ok with args, or failed with args and then rc.
template <class... Args>
DWORD TrampolineResult(DWORD rc, const wchar_t* ok, const wchar_t* failed, Args... args) {
    if (rc == ERROR_SUCCESS)
        VdLog().Log(kLogInfo, 0, ok, args...);
    else
        VdLog().Log(kLogError, rc, failed, args..., rc);
    return rc;
}

}  // namespace

DWORD OpenTrampolineSession(const wchar_t* rootFolder, const wchar_t* userName, const wchar_t* password,
                            DWORD sessionNumber, const BYTE* sessionKey, uint64_t* session) {
    *session = kNoTrampolineSession;
    if (!rootFolder) return ERROR_INVALID_PARAMETER;
    const std::u16string root = plat::ToU16(rootFolder);
    const std::u16string user = plat::ToU16(userName ? userName : L"");
    const std::u16string pass = plat::ToU16(password ? password : L"");
    if (user.size() >= 260 || pass.size() >= 260) return ERROR_INVALID_PARAMETER;
    const size_t bytes = sizeof(TrampSessionOpen) + 2 * (root.size() + 1);
    auto record = std::make_unique<BYTE[]>(bytes);
    std::memset(record.get(), 0, bytes);
    auto* open = reinterpret_cast<TrampSessionOpen*>(record.get());
    std::memcpy(open->UserName, user.data(), user.size() * 2);
    std::memcpy(open->Password, pass.data(), pass.size() * 2);
    open->dwSessionNumber = sessionNumber;
    if (sessionKey) std::memcpy(open->SessionKey, sessionKey, sizeof open->SessionKey);
    open->dwPathLength = static_cast<uint32_t>(root.size());
    std::memcpy(record.get() + offsetof(TrampSessionOpen, szPath), root.data(), root.size() * 2);
    size_t returned = 0;
    const DWORD rc = TrampolineRequest(kTrampOpenSession, record.get(), bytes, session, sizeof *session, &returned);
    // The record held the password: wiped before it is freed.
    std::memset(record.get(), 0, bytes);
    (void)TrampolineResult(rc, L"Open session %u succeeded at %s", L"Open session %u failed at %s, Error code:%d",
                           sessionNumber, rootFolder);
    if (rc == ERROR_ACCESS_DENIED) LogAccessDenied();
    return rc;
}

DWORD OpenTrampolineVhd(uint64_t session, DWORD diskNumber, uint64_t* vhd) {
    if (session == kNoTrampolineSession) return ERROR_INVALID_PARAMETER;
    TrampVhdOpen open{session, diskNumber, 0};
    size_t returned = 0;
    const DWORD rc = TrampolineRequest(kTrampOpenVhd, &open, sizeof open, vhd, sizeof *vhd, &returned);
    return TrampolineResult(rc, L"Open vhd %u succeeded", L"Open vhd %u failed, Error code:%d", diskNumber);
}

DWORD CloseTrampolineSession(uint64_t session) {
    if (session == kNoTrampolineSession) return ERROR_SUCCESS;
    size_t returned = 0;
    const DWORD rc = TrampolineRequest(kTrampCloseSession, &session, sizeof session, nullptr, 0, &returned);
    return TrampolineResult(rc, L"Close session handle 0x%x  succeeded",
                            L"Close session handle 0x%x failed, Error code:%d", session);
}

DWORD CloseSessionByHandle(uint64_t session) {
    if (session == 0 || session == kNoTrampolineSession) return ERROR_SUCCESS;
    if (DWORD rc = OpenUmdfDriver()) {
        VdLog().Log(kLogError, rc, L"OpenUmdfDriver failed, Error code:%d", rc);
        return rc;
    }
    return CloseTrampolineSession(session);
}

DWORD GetDiskSectorSize(const VDBusDiskSpec* disk) {
    if (!disk) {
        VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: The disk info is invalid", L"GetDiskSectorSize");
        return 512;
    }
    if (disk->hVhd == 0) {
        VdLog().Log(kLogWarning, 0, L"%s: The vdisk handle is invalid", L"GetDiskSectorSize");
        return 512;
    }
    BYTE sector[512] = {};
    if (DWORD rc = TrampolineReadDisk(disk->hVhd, disk->qwOffset, sector, sizeof sector)) {
        VdLog().Log(kLogError, rc, L"%s: IOCTL_BLOCKSTORE_HBA_TRAMPOLINE_READ_VHD command failed, read %d at %I64d",
                    L"GetDiskSectorSize", 512, disk->qwOffset);
        return 512;
    }
    if (std::memcmp(sector + 3, "ReFS", 4) == 0) {
        uint32_t size = 0;
        std::memcpy(&size, sector + 32, 4);
        if (size == 4096) return 4096;
    }
    return 512;
}

namespace Driver {

DWORD GetDiskList(std::vector<VDBusDiskEntry>* entries) {
    VdLog().Log(kLogDetail, 0, L"Driver::GetDiskList begin");
    entries->clear();
    if (OpenBusInterface() != ERROR_SUCCESS) {
        VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"Failed to open bus interface");
        return ERROR_INVALID_PARAMETER;
    }
    VDBusInquiry inquiry{sizeof(VDBusInquiry), 0xFFFFFFFFu, 0, 0};
    uint32_t count = 0;
    size_t returned = 0;
    DWORD rc = BusRequest(kBusInquiry, &inquiry, sizeof inquiry, &count, sizeof count, &returned);
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"Inquiry failed. GetLastError = 0x%x.\n", rc);
        return rc;
    }
    if (count == 0) {
        VdLog().Log(kLogDetail, 0, L"No mounted device");
        return ERROR_SUCCESS;
    }
    entries->resize(count);
    inquiry.dwCount = count;
    inquiry.dwFlags = 1024;
    rc = BusRequest(kBusInquiry, &inquiry, sizeof inquiry, entries->data(), count * sizeof(VDBusDiskEntry), &returned);
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"Second Inquiry failed. GetLastError = 0x%x.\n", rc);
        entries->clear();
        return rc;
    }
    // Disks unplugged between the two calls are not listed.
    entries->resize(returned / sizeof(VDBusDiskEntry));
    return ERROR_SUCCESS;
}

}  // namespace Driver
