#include <string>
#include <vector>

#include "Dns.h"
#include "Errors.h"
#include "FileAccess.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Power.h"
#include "StandbyFuncsUtil.h"
#include "SystemInfo.h"
#include "TokenPrivilege.h"

namespace {

constexpr const wchar_t* kDestroy = L"DestroyDirectory";

DWORD DestroyFolder(const std::wstring& folder) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogWarning, 0, L"%s() starts (%s)", kDestroy, folder.c_str());
    std::wstring dir = folder.substr(0, 259);
    if (plat::CheckAccess(dir, kAccessReadWrite) != ERROR_SUCCESS) {
        log.Log(kLogError, ERROR_ACCESS_DENIED, L"%s() failed: [%s] doesn't exist or no permission to destroy",
                kDestroy, dir.c_str());
        return ERROR_ACCESS_DENIED;
    }
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(dir, &entries);
    if (rc != ERROR_SUCCESS) {
        std::wstring pattern = dir + L"\\*.*";
        log.Log(kLogError, rc, L"%s() failed at FindFirstFile(%s), rc = [%d]", kDestroy, pattern.c_str(), rc);
        return rc;
    }
    for (const plat::DirEntry& e : entries) {
        std::wstring path = (dir + L"\\" + e.name).substr(0, 519);
        bool isLink = (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (e.info.IsDirectory() && !isLink) {
            rc = DestroyFolder(path);
            if (rc != ERROR_SUCCESS) return rc;
            log.Log(kLogDetail, 0, L"%s(): Removing directory [%s]", kDestroy, path.c_str());
            continue;
        }
        log.Log(kLogDetail, 0, L"%s(): Removing file [%s]", kDestroy, path.c_str());
        rc = plat::Fs().Delete(path);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s() failed to DeleteFileW(%s), rc = [%d]", kDestroy, path.c_str(), rc);
            return rc;
        }
    }
    rc = plat::Fs().RemoveDirectory(dir);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s() failed to RemoveDirectory(%s), rc = [%d]", kDestroy, dir.c_str(), rc);
    }
    log.Log(kLogWarning, rc, L"%s() finished, rc = [%d]", kDestroy, rc);
    return rc;
}

}  // namespace

extern "C" DWORD RebootSystem(bool force) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"begin RebootSystem, force=%d", force ? 1 : 0);
        TokenPrivilege privilege;
        DWORD rc = privilege.EnablePrivilege(SE_SHUTDOWN_NAME);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"fail to enable privilege SE_SHUTDOWN_NAME, ec=%u", rc);
            return rc;
        }
        BOOL ok = ExitWindowsEx(EWX_REBOOT | (force ? EWX_FORCEIFHUNG : 0), 0);
        log.Log(kLogInfo, ok ? 0 : GetLastError(), L"finish RebootSystem, ret=%u", ok);
        return 0u;
    });
}

extern "C" DWORD DestroyDirectory(const wchar_t* folder) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!folder) {
            CModuleLog& log = GetModuleLog();
            log.Log(kLogWarning, 0, L"%s() starts (%s)", kDestroy, L"NULL");
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s() failed due to invalid parameter", kDestroy);
            return ERROR_INVALID_PARAMETER;
        }
        return DestroyFolder(folder);
    });
}

extern "C" BOOL HA_IsHostOSGreaterEqual(DWORD major, DWORD minor, WORD servicePackMajor, WORD servicePackMinor) {
    return plat::GuardExport(kStandbyExports, FALSE, [&]() -> BOOL {
        plat::OsVersionInfo v;
        if (!plat::GetOsVersion(&v)) return FALSE;
        if (v.majorVersion != major) return v.majorVersion > major ? TRUE : FALSE;
        if (v.minorVersion != minor) return v.minorVersion > minor ? TRUE : FALSE;
        if (v.servicePackMajor != servicePackMajor) return v.servicePackMajor > servicePackMajor ? TRUE : FALSE;
        return v.servicePackMinor >= servicePackMinor ? TRUE : FALSE;
    });
}

extern "C" DWORD GetIpAddressFromDns(const std::wstring& hostName, std::vector<std::wstring>& addresses) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        constexpr const wchar_t* kFn = L"GetIpAddressFromDns";
        CModuleLog& log = GetModuleLog();
        if (hostName.empty()) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input DNS name is null", kFn);
            return ERROR_INVALID_PARAMETER;
        }
        std::vector<plat::Ipv4Address> found;
        DWORD rc = plat::DnsQueryA(hostName, &found);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: fail to query dns for[%s], rc[%d]", kFn, hostName.c_str(), rc);
            return rc;
        }
        for (const plat::Ipv4Address& a : found) addresses.push_back(plat::Ipv4ToText(a));
        return 0u;
    });
}
