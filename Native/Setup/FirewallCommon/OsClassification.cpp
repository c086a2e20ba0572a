#include "OsClassification.h"

#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

constexpr DWORD kPlatform9x = 1;
constexpr DWORD kPlatformNT = 2;
constexpr BYTE kWorkstation = 1;

struct OsName {
    const wchar_t* name;
    DWORD bit;
};
constexpr OsName kOsNames[] = {
    {L"WIN95", kOsWin95},
    {L"WINNT", kOsWinNT},
    {L"WINXP64", kOsWinXP64},
    {L"XPHOME", kOsXPHome},
    {L"XPPRO", kOsXPPro},
    {L"AMD64", kOsAmd64},
    {L"VISTA32", kOsVista32},
    {L"VISTAAMD64", kOsVistaAmd64},
    {L"LongHorn32", kOsLongHorn32},
    {L"LongHornAMD64", kOsLongHornAmd64},
    {L"LongHornIA64", kOsLongHornIA64},
};

bool ReadString(const wchar_t* subKey, const wchar_t* name, DWORD sam, std::wstring* value) {
    plat::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, sam, key.put()) != ERROR_SUCCESS) return false;
    return plat::RegGetString(key.get(), name, value) == ERROR_SUCCESS;
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t')) --e;
    return s.substr(b, e - b);
}

}  // namespace

BOOL IsWindows64() {
    std::wstring v;
    return ReadString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir (x86)",
                      KEY_READ | KEY_WOW64_32KEY, &v) &&
                   !v.empty()
               ? TRUE
               : FALSE;
}

DWORD GetCpuType() {
    std::wstring id;
    if (!ReadString(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"Identifier", KEY_READ, &id)) return 0;
    // A buffer of 260 bytes holds 129 characters and the terminating NUL.
    if (id.size() > 129) return 0;
    for (const wchar_t* x64 : {L"AMD64", L"EM64T", L"Intel64", L"VIA64"}) {
        if (id.find(x64) != std::wstring::npos) return kOsAmd64;
    }
    return id.find(L"ia64") != std::wstring::npos ? kOsWinXP64 : 0;
}

BOOL IsPersonalEdition() {
    plat::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ,
                      key.put()) != ERROR_SUCCESS)
        return FALSE;
    std::vector<std::wstring> suite;
    if (plat::RegGetMultiString(key.get(), L"ProductSuite", &suite) != ERROR_SUCCESS) return FALSE;
    for (const std::wstring& s : suite) {
        if (s == L"Personal") return TRUE;
    }
    return FALSE;
}

BOOL COsClassification::GetOSVersion() {
    plat::OsVersionInfo v;
    if (!plat::GetOsVersion(&v)) return FALSE;
    std::wstring message;
    DWORD cpu = 0;
    if (v.platformId == kPlatform9x) {
        osType = kOsWin95;
        majorVersion = v.majorVersion;
        minorVersion = v.minorVersion;
        message = plat::Format(L"GetOSVersion():The current operating system is Microsoft Windows 9x v%d.%d.",
                               majorVersion, minorVersion);
    } else if (v.platformId == kPlatformNT) {
        osType = kOsWinNT;
        majorVersion = v.majorVersion;
        minorVersion = v.minorVersion;
        message = plat::Format(L"GetOSVersion():The current operating system is Microsoft Windows NT v%d.%d.",
                               majorVersion, minorVersion);
        cpu = GetCpuType();
        if ((majorVersion == 5 && minorVersion >= 1) || majorVersion >= 6) {
            if (IsPersonalEdition()) {
                osType = kOsXPHome;
                message = L"GetOSVersion():The current operating system is Windows XP Home Edition.";
            } else if (IsWindows64()) {
                message = L"GetOSVersion():The current operating system is Windows 64Bit Edition.";
                osType = cpu;
            }
        }
        if (osType != kOsWinNT || majorVersion >= 5 || (majorVersion == 4 && v.servicePackMajor >= 6))
            message = L"GetOSVersion():The current operating system is Windows XP,Windows 2000,Windows 2003 or above.";
        const bool vista = majorVersion == 6 && minorVersion == 0;
        const bool later = majorVersion > 6 || (majorVersion == 6 && minorVersion > 0);
        if (vista || later) {
            message = vista ? L"GetOSVersion():The current operating system is Windows Vista ,Windows 2008 or above."
                            : L"GetOSVersion():The current operating system is Windows 7 ,Windows 2008 R2 or above.";
            if (v.productType == kWorkstation) {
                osType = kOsVista32;
                if (cpu == kOsAmd64) {
                    osType = kOsVistaAmd64;
                    if (vista) message = L"GetOSVersion():The current operating system is Windows Vista x64.";
                }
            } else {
                osType = kOsLongHorn32;
                if (cpu == kOsAmd64) {
                    osType = kOsLongHornAmd64;
                    if (vista) message = L"GetOSVersion():The current operating system is Windows 2008 x64.";
                } else if (cpu == kOsWinXP64) {
                    osType = kOsLongHornIA64;
                    if (vista) message = L"GetOSVersion():The current operating system is Windows 2008 IA64.";
                }
            }
        }
    } else {
        return FALSE;
    }
    WriteToolLog(kToolLogInfo, nullptr, L"%s", message.c_str());
    return TRUE;
}

BOOL COsClassification::CheckDependOS(const std::wstring& list) const {
    WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::CheckDependOS: check the OS depends (strDependOSValue=%s)",
                 list.c_str());
    if (list.empty()) {
        WriteToolLog(kToolLogWarning, nullptr, L"CSetupShellApp::CheckDependOS: the input is empty. return TRUE");
        return TRUE;
    }
    DWORD depend = 0;
    size_t start = 0;
    for (int parts = 0; parts < 64 && start <= list.size(); ++parts) {
        size_t comma = list.find(L',', start);
        if (comma == std::wstring::npos) comma = list.size();
        const std::wstring part = Trim(list.substr(start, comma - start));
        for (const OsName& n : kOsNames) {
            if (plat::EqualsNoCase(part, n.name)) depend |= n.bit;
        }
        start = comma + 1;
    }
    const DWORD both = depend & osType;
    WriteToolLog(kToolLogInfo, nullptr,
                 L"CSetupShellApp::CheckDependOS: nDependOnOS=%d,nTypeOfOS=%d; nTypeOfOS & nDependOnOS=%d", depend,
                 osType, both);
    WriteToolLog(kToolLogInfo, nullptr, L"CSetupShellApp::CheckDependOS: return %s", both ? L"TRUE" : L"FALSE");
    return both ? TRUE : FALSE;
}
