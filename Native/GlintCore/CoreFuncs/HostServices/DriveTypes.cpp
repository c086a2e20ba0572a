#include "HostServices/DriveTypes.h"

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr size_t kVolumeGuidPathLength = 48;  // \\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
constexpr DWORD kVolumeNameBuffer = 127;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWith(const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

DWORD GetVolumeBusType(const std::wstring& volumeDevicePath, DWORD* busType) {
    if (!busType || volumeDevicePath.empty()) return ERROR_INVALID_PARAMETER;
    DWORD bus = 0;
    const DWORD rc = plat::GetStorageBusTypeOfVolume(volumeDevicePath, &bus);
    if (rc) return rc;
    *busType = bus;
    return ERROR_SUCCESS;
}

BOOL GetVolumeGuidPathOfFolder(const std::wstring& path, std::wstring& volumeGuidPath) {
    if (path.size() >= kVolumeGuidPathLength && plat::ToUpper(path).find(L"\\\\?\\VOLUME{") != std::wstring::npos) {
        volumeGuidPath = path.substr(0, kVolumeGuidPathLength);
        return TRUE;
    }
    std::wstring copy = path.substr(0, MAX_PATH);
    wchar_t name[kVolumeNameBuffer + 1] = {};
    auto ask = [&](const std::wstring& mountPoint) {
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, kVolumeNameBuffer)) return false;
        std::wstring answer(name);
        if (!answer.empty() && answer.back() == L'\\') answer.pop_back();
        volumeGuidPath = answer;
        return true;
    };
    while (copy.size() > 2) {
        if (ask(copy)) return TRUE;
        const DWORD error = GetLastError();
        copy.pop_back();
        size_t cut = copy.size();
        while (cut > 0 && !IsSeparator(copy[cut - 1])) --cut;
        if (cut == 0) {
            CfLog().Log(kLogWarning, error, L"%s: Fail to %s[%s]", L"GetVolumeGuidPathOfFolder", L"GetVolumeMountPoint",
                        path.c_str());
            return FALSE;
        }
        copy.resize(cut);
    }
    // A host path climbs to "/", the root mount, which the loop above stops short of.
    if (copy == L"/" && ask(copy)) return TRUE;
    return FALSE;
}

extern "C" UINT QxGetPathDriveType(const wchar_t* path) {
    return plat::GuardExport<UINT>(kCoreFuncsExports, DRIVE_UNKNOWN, [&]() -> UINT {
        const std::wstring given = path ? std::wstring(path) : std::wstring();
        if (given.size() < 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return DRIVE_UNKNOWN;
        }
        std::wstring root = given;
        if (root.back() != L'\\') root.push_back(L'\\');
        UINT type;
        if (!StartsWith(root, L"\\\\?\\") && StartsWith(root, L"\\\\")) return DRIVE_REMOTE;
        type = GetDriveTypeW(root.c_str());
        if (type == DRIVE_FIXED) {
            std::wstring volume;
            DWORD bus = 0;
            if (GetVolumeGuidPathOfFolder(root, volume) && GetVolumeBusType(volume, &bus) == ERROR_SUCCESS &&
                (bus == BusType1394 || bus == BusTypeUsb))
                type = DRIVE_REMOVABLE;
        }
        return type;
    });
}

extern "C" DWORD GetLogonId(LUID* logonId) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        HANDLE token = nullptr;
        DWORD rc = plat::OpenThreadToken(&token);
        if (rc) {
            CfLog().Log(kLogError, rc, L"%s: Cannot query thread token", L"GetLogonId");
            return rc;
        }
        plat::TokenInfo info;
        rc = plat::GetTokenInfo(token, &info);
        CloseHandle(token);
        if (rc) {
            CfLog().Log(kLogError, rc, L"%s: Fail to query token information", L"GetLogonId");
            return rc;
        }
        if (!logonId) return ERROR_INVALID_PARAMETER;
        *logonId = info.logonId;
        return ERROR_SUCCESS;
    });
}

BOOL EnableTokenPrivilege(HANDLE token, const wchar_t* privilegeName) {
    const std::wstring name = privilegeName ? privilegeName : L"";
    LUID luid{};
    DWORD rc = plat::LookupPrivilegeValue(name, &luid);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[R] Failed to get '%s' privilege value.", name.c_str());
        SetLastError(rc);
        return FALSE;
    }
    rc = plat::AdjustTokenPrivilege(token, name, true);
    if (rc) {
        CfLog().Log(kLogError, rc, L"[R] Failed to enable privilege '%s'", name.c_str());
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL SetTokenPrivilege(HANDLE token, TOKEN_PRIVILEGES* previousState, const wchar_t* privilegeName, BOOL enable) {
    const std::wstring name = privilegeName ? privilegeName : L"";
    LUID luid{};
    DWORD rc = plat::LookupPrivilegeValue(name, &luid);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    bool wasEnabled = false;
    rc = plat::AdjustTokenPrivilege(token, name, enable != 0, &wasEnabled);
    SetLastError(rc);
    if (rc && rc != ERROR_NOT_ALL_ASSIGNED) return FALSE;
    if (previousState) {
        // The system reports the previous state only of privileges it changed.
        previousState->PrivilegeCount = rc == ERROR_SUCCESS ? 1 : 0;
        previousState->Privileges[0].Luid = luid;
        previousState->Privileges[0].Attributes = wasEnabled ? SE_PRIVILEGE_ENABLED : 0;
    }
    return TRUE;
}

BOOL SetProcessPrivilege(const wchar_t* privilegeName, BOOL enable, TOKEN_PRIVILEGES* previousState) {
    if (!privilegeName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE token = nullptr;
    const DWORD rc = plat::OpenProcessToken(&token);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    const BOOL result = SetTokenPrivilege(token, previousState, privilegeName, enable);
    const DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return result;
}
