// Application detection (AppDetect.h).
#include "HostFacts/AppDetect.h"

#include <cwchar>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Handle.h"
#include "HostServices/ServiceAccount.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Token.h"

namespace nsApplicationManager {

namespace {

constexpr const wchar_t* kSqlInstancesKey = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
constexpr const wchar_t* kGatherFn = L"nsApplicationManager::CSQLInstalledStatusMgr::QxGatherSQLInstanceName";

DWORD ViewAccess(DWORD view) { return view == 2 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

bool ListHas(const std::vector<std::wstring>& list, const std::wstring& name) {
    for (const std::wstring& s : list)
        if (plat::EqualsNoCase(s, name)) return true;
    return false;
}

// Whether the edition filter keeps the instance. An instance whose edition
// cannot be read is kept.
bool KeepByEdition(const std::wstring& instanceId, DWORD view, DWORD filter) {
    if (filter != 1 && filter != 2) return true;
    const std::wstring key = plat::Format(L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\%s\\Setup", instanceId.c_str());
    plat::RegKey k;
    LSTATUS rc = k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ | ViewAccess(view));
    if (rc) {
        CfLog().Log(kLogError, rc, L"%s: Failed to open key HKLM\\%s.", kGatherFn, key.c_str());
        return true;
    }
    std::wstring edition;
    rc = plat::RegGetString(k.get(), L"Edition", &edition);
    if (rc) {
        CfLog().Log(kLogError, rc, L"%s: Failed to query %s under key HKLM\\%s.", kGatherFn, L"Edition", key.c_str());
        return true;
    }
    const bool express = plat::EqualsNoCase(edition, L"Express Edition");
    return filter == 1 ? express : !express;
}

struct ExchProbe {
    const wchar_t* key;
    const wchar_t* name;         // for the success line
    const wchar_t* missing;      // level 4, the key
    const wchar_t* queryFailed;  // level 0, key and value
};

}  // namespace

bool CAppInstalledStatusMgr::IsWOW64Exist() {
    plat::ProcessorInfo info;
    plat::GetProcessorInfo(&info);
    CModuleLog& log = CfLog();
    switch (info.processorArchitecture) {
        case PROCESSOR_ARCHITECTURE_INTEL:
            log.Log(kLogDetail, 0, L"Processor Architecture: x86.");
            return false;
        case PROCESSOR_ARCHITECTURE_IA64:
            log.Log(kLogDetail, 0, L"Processor Architecture: Intel Itanium Processor Family (IPF).");
            return true;
        case PROCESSOR_ARCHITECTURE_AMD64:
            log.Log(kLogDetail, 0, L"Processor Architecture: x64 (AMD or Intel).");
            return true;
        case PROCESSOR_ARCHITECTURE_UNKNOWN: {
            log.Log(kLogDetail, 0, L"Processor Architecture: Unknown.");
            plat::RegKey k;
            const LSTATUS rc = k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node", KEY_READ);
            if (rc) {
                log.Log(kLogDetail, rc, L"[%s] Unable to open registry key[%s].",
                        L"nsApplicationManager::CAppInstalledStatusMgr::IsWOW64Exist", L"SOFTWARE\\Wow6432Node");
                return false;
            }
            return true;
        }
        default:
            return true;
    }
}

DWORD CSQLInstalledStatusMgr::GatherView(std::vector<std::wstring>* list, DWORD view, DWORD filter) {
    CModuleLog& log = CfLog();
    plat::RegKey k;
    LSTATUS rc = k.Open(HKEY_LOCAL_MACHINE, kSqlInstancesKey, KEY_READ | ViewAccess(view));
    if (rc) {
        log.Log(kLogDetail, rc, L"SQL has been installed: Unable to open registry [%s],", kSqlInstancesKey);
        return 0;
    }
    DWORD count = 0;
    rc = RegQueryInfoKeyW(k.get(), nullptr, nullptr, &count, nullptr, nullptr);
    if (rc) count = 0;
    if (count == 0) {
        log.Log(kLogDetail, 0,
                L"SQL hasn't been installed because found some pieces of SQL registry, but there is no instance name "
                L"listed.");
        return 0;
    }
    log.Log(kLogDetail, 0, L"[%s]: SQL has been installed, there are %u instances.", view == 2 ? L"WOW64" : L"Native",
            count);
    if (!list) return count;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[261] = {};
        DWORD nameChars = 261;
        BYTE data[522] = {};
        DWORD dataBytes = 520;
        DWORD type = 0;
        rc = RegEnumValueW(k.get(), i, name, &nameChars, nullptr, &type, data, &dataBytes);
        if (rc) {
            log.Log(kLogError, rc, L"Unable to enumerate sub key under registry key[%s].", kSqlInstancesKey);
            continue;
        }
        const std::wstring instance(name, nameChars);
        if (ListHas(*list, instance)) continue;
        const std::wstring id = plat::FromUtf16LeBytes(data, dataBytes);
        const std::wstring instanceId = id.substr(0, id.find(L'\0'));
        if (!KeepByEdition(instanceId, view, filter)) continue;
        list->push_back(instance);
        log.Log(kLogVerbose, 0, L"Add instance: %s. %u|%u", instance.c_str(), view, filter);
    }
    return count;
}

DWORD CSQLInstalledStatusMgr::QxGatherSQLInstanceName(std::vector<std::wstring>* list, DWORD view, DWORD filter) {
    if (view == 1 || view == 2) return GatherView(list, view, filter);
    if (view != 0) return 0;
    DWORD total = 0;
    const DWORD native = GatherView(list, 1, filter);
    if (native > 0) total += native;
    if (IsWOW64Exist()) {
        const DWORD wow = GatherView(list, 2, filter);
        if (wow > 0) total += wow;
    }
    if (total > 0)
        CfLog().Log(kLogDetail, 0, L"SQL server has been installed, instance count: %d.", static_cast<int>(total));
    else
        CfLog().Log(kLogDetail, 0, L"SQL server hasn't been installed.");
    return total;
}

bool CSQLInstalledStatusMgr::IsInstalled() { return QxGatherSQLInstanceName(nullptr, 0, 0) > 0; }

DWORD CExchInstalledStatusMgr::GetVersion(EXCH_VERSION_INFO* info) {
    CModuleLog& log = CfLog();
    static const ExchProbe kProbes[] = {
        {L"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", L"Exchange 2010. version[%u.%u.%u.%u]",
         L"Shouldn't be E14: Unable to open registry [%s],", L"E14: Failed to query registry value [%s\\%s]"},
        {L"SOFTWARE\\Microsoft\\Exchange\\v8.0\\Setup", L"Exchange 2007. version[%u.%u.%u.%u]",
         L"Shouldn't be Exchange 2K7: Unable to open registry [%s],",
         L"Exch 2K7: Failed to query registry value [%s\\%s]"},
    };
    DWORD rc = 0;
    for (const ExchProbe& p : kProbes) {
        plat::RegKey k;
        rc = k.Open(HKEY_LOCAL_MACHINE, p.key, KEY_READ);
        if (rc) {
            log.Log(kLogDetail, rc, p.missing, p.key);
            continue;
        }
        const wchar_t* names[] = {L"MsiProductMajor", L"MsiProductMinor", L"MsiBuildMajor", L"MsiBuildMinor"};
        DWORD values[4] = {};
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i) {
            rc = plat::RegGetDword(k.get(), names[i], &values[i]);
            if (rc) {
                log.Log(kLogError, rc, p.queryFailed, p.key, names[i]);
                ok = false;
            }
        }
        if (!ok) continue;
        info->dwMajor = values[0];
        info->dwMinor = values[1];
        info->dwBuild = values[2];
        info->dwRevision = values[3];
        log.Log(kLogInfo, 0, p.name, values[0], values[1], values[2], values[3]);
        return 0;
    }
    const wchar_t* key2003 = L"SOFTWARE\\Microsoft\\Exchange\\Setup";
    plat::RegKey k;
    rc = k.Open(HKEY_LOCAL_MACHINE, key2003, KEY_READ);
    if (rc) {
        log.Log(kLogDetail, rc, L"Shouldn't be Exchange 2K3: Unable to open registry [%s],", key2003);
    } else {
        DWORD services = 0, build = 0;
        rc = plat::RegGetDword(k.get(), L"Services Version", &services);
        if (rc) {
            log.Log(kLogError, rc, L"Exch 2K3: Failed to query registry value [%s\\%s]", key2003, L"Services Version");
        } else if ((rc = plat::RegGetDword(k.get(), L"ServicePackBuild", &build)) != 0) {
            log.Log(kLogError, rc, L"Exch 2K3: Failed to query registry value [%s\\%s]", key2003, L"ServicePackBuild");
        } else {
            info->dwMajor = services / 10;
            info->dwMinor = services % 10;
            info->dwBuild = build;
            info->dwRevision = 0;
            log.Log(kLogInfo, 0, L"Exchange 2003. version[%u.%u.%u.%u]", info->dwMajor, info->dwMinor, info->dwBuild,
                    0u);
            return 0;
        }
    }
    info->dwInstalled = 0;
    log.Log(kLogInfo, 0, L"Exchange has not been installed.");
    return rc;
}

bool CExchInstalledStatusMgr::IsInstalled() {
    EXCH_VERSION_INFO info{};
    info.dwInstalled = 1;
    GetVersion(&info);
    return info.dwInstalled != 0;
}

}  // namespace nsApplicationManager

DWORD CNoxCheckuser::LoadExchangeGroups(std::map<std::wstring, std::vector<BYTE>>& groups) {
    groups.clear();
    return kNoDirectoryDomain;
}

DWORD CNoxCheckuser::CheckTokenGroups(HANDLE token, EXCH_PRIVILEGE_CHECK* request) {
    request->dwResult = 0;
    plat::TokenInfo info;
    if (!token || plat::GetTokenInfo(token, &info) != 0) return 0;  // no groups to look at
    switch (request->dwExchVersion) {
        case 10:
            // Domain Admins is a group of the directory domain, which the host does not join.
            return 0;
        case 11:
        case 12:
        case 13: {
            std::map<std::wstring, std::vector<BYTE>> groups;
            const DWORD rc = LoadExchangeGroups(groups);
            if (rc || groups.empty()) return rc;
            return 0;
        }
        default:
            return 0;
    }
}

extern "C" DWORD QxCheckAppInstalledStatus(APP_INSTALLED_STATUS* status) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        if (!status) return 0;
        if (status->dwSQLStatus != kAppStatusNotChecked) {
            nsApplicationManager::CSQLInstalledStatusMgr sql;
            const DWORD count = sql.QxGatherSQLInstanceName(nullptr, 0, 0);
            if (count > 0) {
                CfLog().Log(kLogInfo, 0, L"SQL has been installed, instance count: %u.", count);
                status->dwSQLStatus = kAppStatusInstalled;
            } else {
                CfLog().Log(kLogInfo, 0, L"SQL has not been installed: unable to find any instances.");
                status->dwSQLStatus = kAppStatusNotInstalled;
            }
        }
        if (status->dwExchStatus != kAppStatusNotChecked) {
            nsApplicationManager::CExchInstalledStatusMgr exch;
            status->dwExchStatus = exch.IsInstalled() ? kAppStatusInstalled : kAppStatusNotInstalled;
        }
        return 0;
    });
}

extern "C" DWORD QxGatherSQLExpressInstance(std::vector<std::wstring>& instances) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        nsApplicationManager::CSQLInstalledStatusMgr sql;
        return sql.QxGatherSQLInstanceName(&instances, 0, 1);
    });
}

extern "C" DWORD IsSQLInstanceExpress(const wchar_t* instance) {
    return plat::GuardCode(kCoreFuncsExports, [&]() -> DWORD {
        // A name that could change the connection's settings is never used.
        if (!instance || std::wcspbrk(instance, L";{}=")) return 0;
        // No SQL Server service runs on this host to be asked for its edition.
        return 0;
    });
}

extern "C" DWORD QxCheckExchange_VSS_Restore_Account_Privilege(EXCH_PRIVILEGE_CHECK* request) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!request) return 0x80070057u;
        HANDLE token = request->hToken;
        HANDLE own = nullptr;
        if (!token) {
            const DWORD rc = QxGetAdminAccountToken(&own);
            if (rc) {
                CfLog().Log(kLogError, rc, L"Get Account token failed.ERROR Code:%d", static_cast<int>(rc));
                request->dwResult = 0;
                return rc;
            }
            token = own;
        }
        CNoxCheckuser checker;
        const DWORD rc = checker.CheckTokenGroups(token, request);
        if (own) CloseHandle(own);
        return rc;
    });
}
