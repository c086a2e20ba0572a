// Detection of database applications: installed SQL Server instances and
// their editions, the installed Exchange generation, and whether an account
// holds the Exchange rights a restore needs.
//
// SQL Server instances and Exchange generations are read from the registry
// (HKLM, both registry views), where the applications' setups record them;
// a Linux host has none of them unless something records them there, so the
// answers are "not installed". The two questions that need a running service
// have fixed answers on Linux:
//   - an instance's edition by query (IsSQLInstanceExpress): no SQL Server
//     service exists to ask, so no instance is an Express edition (0);
//   - the Exchange security groups come from the machine's directory domain,
//     which a Linux host does not join: loading them fails with
//     kNoDirectoryDomain, so no account has the Exchange rights, and no token
//     is a member of the domain's Domain Admins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CoreFuncsHostFacts.h"
#include "Handle.h"
#include "WinTypes.h"

// HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN): the directory cannot be reached.
constexpr DWORD kNoDirectoryDomain = 0x8007054Bu;

struct EXCH_VERSION_INFO {
    uint32_t dwMajor;
    uint32_t dwMinor;
    uint32_t dwBuild;
    uint32_t dwRevision;
    uint32_t dwInstalled;  // set to 1 by the caller; 0 after a probe that found nothing
};
static_assert(sizeof(EXCH_VERSION_INFO) == 20);

namespace nsApplicationManager {

class CAppInstalledStatusMgr {
public:
    virtual ~CAppInstalledStatusMgr() = default;
    // Whether the machine has a 32-bit registry view beside its own.
    static bool IsWOW64Exist();
};

class CSQLInstalledStatusMgr : public CAppInstalledStatusMgr {
public:
    virtual bool IsInstalled();
    // The instance count of view 0 (both views), 1 (own) or 2 (32-bit); names
    // are appended to list (when given) without duplicates, filtered by
    // edition: 0 all, 1 Express only, 2 all but Express.
    DWORD QxGatherSQLInstanceName(std::vector<std::wstring>* list, DWORD view, DWORD filter);

private:
    DWORD GatherView(std::vector<std::wstring>* list, DWORD view, DWORD filter);
};

class CExchInstalledStatusMgr : public CAppInstalledStatusMgr {
public:
    virtual bool IsInstalled();
    // The newest generation found (2010, 2007, 2003 in that order). 0, or the
    // last probe's registry error with info->dwInstalled set to 0.
    virtual DWORD GetVersion(EXCH_VERSION_INFO* info);
};

}  // namespace nsApplicationManager

class CNoxCheckuser {
public:
    virtual ~CNoxCheckuser() = default;
    // The Exchange security groups by account name. kNoDirectoryDomain here.
    DWORD LoadExchangeGroups(std::map<std::wstring, std::vector<BYTE>>& groups);
    // Fills request->dwResult for the token. 0 or the group load's code.
    DWORD CheckTokenGroups(HANDLE token, EXCH_PRIVILEGE_CHECK* request);
};
