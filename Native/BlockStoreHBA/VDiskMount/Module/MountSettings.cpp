#include "Module/MountSettings.h"

#include <cwctype>

#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "HostNames.h"
#include "Module.h"
#include "Module/MountLog.h"
#include "Registry.h"
#include "SectorSize.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Volumes.h"

namespace {

std::wstring SettingsKey() { return std::wstring(kProductRegKey) + L"\\VDiskMount"; }

std::wstring WithoutFinalSeparator(std::wstring path) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

}  // namespace

DWORD ReadMountSetting(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0;
    if (plat::RegGetDword(key, name, &value) != ERROR_SUCCESS) value = 0;
    RegCloseKey(key);
    return value;
}

DWORD GetSetMountPathRetry() {
    DWORD retry = ReadMountSetting(L"SetMountPathRetry");
    if (retry == 0) retry = 300;
    if (retry != 300) VdLog().Log(kLogInfo, 0, L"Set Mount path retry %d times\n", retry);
    return retry;
}

DWORD IsLocalFixedDrive(const wchar_t* path) {
    if (!path || !path[0] || !path[1]) return ERROR_INVALID_PARAMETER;
    if (!std::iswalpha(path[0]) || path[1] != L':') return 0;
    const wchar_t root[4] = {path[0], L':', L'\\', 0};
    return GetDriveTypeW(root) == DRIVE_FIXED ? 1 : 0;
}

DWORD ReadCacheFilePath(std::wstring* folder) {
    folder->clear();
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingsKey().c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    std::wstring text;
    rc = plat::RegGetString(key, L"CacheFilePath", &text);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (IsLocalFixedDrive(text.c_str()) == 0) {
        VdLog().Log(kLogWarning, 0, L" %s is not local path", text.c_str());
        return static_cast<DWORD>(-1);
    }
    if (text.size() >= 4) {
        if (DWORD made = plat::CreateDirectoryTree(text)) {
            VdLog().Log(kLogError, made, L"CreateAllDirecotries %s failed", text.c_str());
            return static_cast<DWORD>(-1);
        }
    }
    *folder = WithoutFinalSeparator(text) + L"\\";
    return ERROR_SUCCESS;
}

DWORD GetCacheFilePath(const std::wstring& sessionFolder, std::wstring* folder) {
    if (ReadCacheFilePath(folder) == ERROR_SUCCESS) return ERROR_SUCCESS;
    DWORD sector = 4096;
    if (IsLocalFixedDrive(sessionFolder.c_str()) != 0 &&
        plat::GetVolumeSectorSize(sessionFolder, &sector) == ERROR_SUCCESS && sector == 512) {
        *folder = WithoutFinalSeparator(sessionFolder) + L"\\";
        return ERROR_SUCCESS;
    }
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    *folder = std::wstring(windows) + L"\\temp\\";
    std::wstring install;
    const DWORD rc = ReadInstallPath(install);
    if (rc != ERROR_SUCCESS) return rc;
    *folder = WithoutFinalSeparator(install) + L"\\bin\\temp";
    (void)plat::CreateDirectoryTree(*folder);
    *folder += L"\\";
    return ERROR_SUCCESS;
}

bool IsMbrOnlySystem() {
    // The engine runs only as a 64-bit program on this host.
    return false;
}

std::wstring GetLocalPathViaUncpath(const wchar_t* path) {
    const std::wstring unc = path ? path : L"";
    if (unc.size() < 3) {
        VdLog().Log(kLogError, 0, L"GetLocalPathViaUncpath failed because  length of Uncpath is short than 3");
        return {};
    }
    if (unc[0] != L'\\' || unc[1] != L'\\') {
        VdLog().Log(kLogInfo, 0, L"GetLocalPathViaUncpath failed because no '\\\\' at the start of the string");
        return {};
    }
    const size_t serverEnd = unc.find(L'\\', 2);
    if (serverEnd == std::wstring::npos) {
        VdLog().Log(kLogError, 0, L"GetLocalPathViaUncpath failed because no '\\' is in Uncpath");
        return {};
    }
    const size_t shareEnd = unc.find(L'\\', serverEnd + 1);
    const std::wstring share =
        unc.substr(serverEnd + 1, shareEnd == std::wstring::npos ? std::wstring::npos : shareEnd - serverEnd - 1);
    if (share.empty()) {
        VdLog().Log(kLogError, 0, L"GetLocalPathViaUncpath failed because no share folder name is in Uncpath");
        return {};
    }
    std::wstring server = unc.substr(2, serverEnd - 2);
    if (!server.empty() && std::iswdigit(server[0])) {
        BYTE octets[4] = {};
        std::wstring name;
        if (!plat::ParseDottedIPv4(server, octets) || plat::GetHostNameOfAddress(octets, &name) != ERROR_SUCCESS) {
            VdLog().Log(kLogError, 0, L"GetHostNameFromIP: GetNameInfo failed with error # %ld", 11001L);
            return {};
        }
        VdLog().Log(kLogInfo, 0, L"GetHostNameFromIP returned hostname = %ws", name.c_str());
        server = name;
    }
    server = server.substr(0, server.find(L'.'));
    const std::wstring self = plat::GetComputerName();
    if (plat::CompareNoCase(server, self.substr(0, self.find(L'.'))) != 0) {
        VdLog().Log(kLogInfo, 0, L"The UNC path is not on the local machine");
        return {};
    }
    SHARE_INFO_502 info;
    if (DWORD rc = NetShareGetInfo(server, share, &info)) {
        VdLog().Log(kLogError, rc, L"Fail to call NetShareGetInfo. Errorcode is %d", rc);
        return {};
    }
    std::wstring local = info.path + (shareEnd == std::wstring::npos ? L"" : unc.substr(shareEnd));
    VdLog().Log(kLogInfo, 0, L"The UNC path %s is coverted to %s", unc.c_str(), local.c_str());
    return local;
}

DWORD GetInstallPathFrom(std::wstring* folder) {
    folder->clear();
    plat::Library lib;
    if (DWORD rc = lib.Load(ThisLibraryFolder() + L"/libCoreFuncs.so")) return rc;
    auto fn = reinterpret_cast<PFN_QxGetInstallPath>(lib.GetProc("QxGetInstallPath"));
    if (!fn) return ERROR_PROC_NOT_FOUND;
    wchar_t buffer[MAX_PATH] = {};
    const DWORD rc = fn(buffer, MAX_PATH);
    if (rc == ERROR_SUCCESS) *folder = buffer;
    return rc;
}
