#include "ProductSettings.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "CoreFuncsMain.h"
#include "Files.h"
#include "Helpers.h"
#include "Ini.h"
#include "KernelObjects.h"
#include "ModuleLog.h"
#include "RegisteredInstallPath.h"
#include "ScopedNamedMutex.h"
#include "SysFacts.h"
#include "Text.h"

namespace {

const std::wstring kInstallPathKey = std::wstring(kProductRegKey) + L"\\InstallPath";
const std::wstring kVersionKey = std::wstring(kProductRegKey) + L"\\Version";

// The job id counter is shared by every process of the machine. The mutex
// lives in the Global namespace: a session-local one would let processes of
// two sessions hand out the same id.
constexpr const wchar_t* kJobIdMutex = L"Global\\MutexJobId";

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// Unsigned decimal value of the leading digits; 0 when there are none.
DWORD ParseUnsigned(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(text[i] - L'0');
        if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<DWORD>(v);
}

}  // namespace

DWORD GetInstallPathString(std::wstring& path) { return ReadRegisteredInstallPath(path); }

extern "C" DWORD QxGetInstallPath(wchar_t* buffer, DWORD size) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetInstallPath";
        if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
        CRegistry reg;
        LSTATUS rc = reg.Open(kInstallPathKey, HKEY_LOCAL_MACHINE, KEY_READ);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc), L"%s: Cannot open registry[%s] to read", fn,
                        kInstallPathKey.c_str());
            return static_cast<DWORD>(rc);
        }
        std::wstring value;
        rc = reg.QueryString(L"Path", value);
        reg.Close();
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to get install path", fn);
            return static_cast<DWORD>(rc);
        }
        if (value.empty()) {
            CfLog().Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot get install path", fn);
            return ERROR_NOT_FOUND;
        }
        // A path that does not fit is refused whole: a cut path would name another folder.
        if (value.size() + 1 > size) {
            CfLog().Log(kLogError, ERROR_INSUFFICIENT_BUFFER, L"%s: Cannot get install path", fn);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::wmemcpy(buffer, value.c_str(), value.size() + 1);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetNoxVersion(DWORD* ver) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!ver) return ERROR_INVALID_PARAMETER;
        CRegistry reg;
        LSTATUS rc = reg.Open(kVersionKey, HKEY_LOCAL_MACHINE, KEY_READ);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc), L"Failed to open registry key. (Key=[%s])",
                        kVersionKey.c_str());
            return static_cast<DWORD>(rc);
        }
        struct Slot {
            const wchar_t* name;
            const wchar_t* failure;
        };
        static const Slot slots[4] = {
            {L"Major", L"Unable to get major version for Nox. (ValName=[%s])"},
            {L"Minor", L"Unable to get minor version for Nox. (ValName=[%s])"},
            {L"Build", L"Unable to get build number for Nox. (ValName=[%s])"},
            {L"UpdateVersionNumber", L"Unable to get update version number for Nox. (ValName=[%s])"},
        };
        for (int i = 0; i < 4; ++i) {
            std::wstring text;
            rc = reg.QueryString(slots[i].name, text);
            if (rc) {
                CfLog().Log(kLogWarning, static_cast<DWORD>(rc), slots[i].failure, slots[i].name);
                continue;
            }
            ver[i] = ParseUnsigned(text);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetLatestJobId(DWORD* pId, DWORD advance) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetLatestJobId";
        if (!pId) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pId pointer is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        plat::ScopedNamedMutex hold;
        DWORD rc = hold.Acquire(kJobIdMutex);
        if (rc) {
            CfLog().Log(kLogError, rc, L"%s: Fail to CreateMutex[%s]", fn, kJobIdMutex);
            return rc;
        }
        CRegistry reg;
        LSTATUS lrc = reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
        if (lrc) {
            CfLog().Log(kLogError, static_cast<DWORD>(lrc), L"%s: Fail to Open Registry[%s]", fn, kProductRegKey);
            return static_cast<DWORD>(lrc);
        }
        DWORD value = 0;
        DWORD type = 0, size = sizeof value;
        lrc = reg.QueryValue(L"JobId", &type, reinterpret_cast<BYTE*>(&value), &size);
        DWORD id;
        bool write = true;
        if (lrc || type != REG_DWORD || size != sizeof value) {
            CfLog().Log(kLogInfo, static_cast<DWORD>(lrc), L"%s: Cannot get initial job id value", fn);
            id = 1;
        } else if (!advance) {
            id = value;
            write = false;
        } else {
            // Id 0 is never handed out: after 0xFFFFFFFF the counter starts again at 1.
            id = value == 0xFFFFFFFFu ? 1 : value + 1;
        }
        *pId = id;
        if (write) {
            lrc = reg.SetDWORD(L"JobId", id);
            if (lrc) {
                CfLog().Log(kLogError, static_cast<DWORD>(lrc), L"%s: Cannot set job id[%d] into registry", fn, id);
                return static_cast<DWORD>(lrc);
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS CreateTransactedKey(CTransactedKeyHolder& holder, const std::wstring& subKey) {
    HKEY key = nullptr;
    LSTATUS rc;
    if (holder.hTransaction) {
        rc = RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &key, nullptr, holder.hTransaction, nullptr);
    } else {
        rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    }
    if (rc) return rc;
    holder.Close();
    holder.hKey = key;
    return ERROR_SUCCESS;
}

std::wstring AppendBackslash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'\\') return path;
    return path + L"\\";
}

namespace {

// One DWORD value of the crashed-job pair: 13 for another type.
LSTATUS QueryFlagDword(HKEY key, const wchar_t* name, DWORD* out) {
    DWORD type = 0, size = sizeof(DWORD);
    DWORD value = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc) return rc;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    *out = value;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD QxCheckJobCrashed(DWORD* crashed, DWORD* sessionNumber) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!crashed || !sessionNumber) return ERROR_INVALID_PARAMETER;
        *crashed = 0;
        *sessionNumber = 0;
        CTransactedKeyHolder holder;
        LSTATUS rc = CreateTransactedKey(holder, kQxBackupDllKey);
        if (rc) return static_cast<DWORD>(rc);
        rc = QueryFlagDword(holder.hKey, L"IsActiveJobCrashed", crashed);
        if (rc) return static_cast<DWORD>(rc);
        return static_cast<DWORD>(QueryFlagDword(holder.hKey, L"SessionNumberActiveJobCrashed", sessionNumber));
    });
}

extern "C" DWORD QxSetJobCrashed(DWORD crashed, DWORD sessionNumber) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CTransactedKeyHolder holder;
        LSTATUS rc = CreateTransactedKey(holder, kQxBackupDllKey);
        if (rc) return static_cast<DWORD>(rc);
        rc = plat::RegSetDword(holder.hKey, L"IsActiveJobCrashed", crashed);
        if (rc) return static_cast<DWORD>(rc);
        return static_cast<DWORD>(plat::RegSetDword(holder.hKey, L"SessionNumberActiveJobCrashed", sessionNumber));
    });
}

extern "C" DWORD QxSetControlDWORDValue(DWORD value, const wchar_t* keyPath, const wchar_t* valueName, bool create) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxSetControlDWORDValue";
        if (!keyPath || !valueName) return ERROR_INVALID_PARAMETER;
        CRegistry reg;
        LSTATUS rc = reg.Open(keyPath, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
        if (rc) {
            if (!create) {
                CfLog().Log(kLogError, static_cast<DWORD>(rc), L"[%s] Failed to open registry key. (Name=[%s])", fn,
                            keyPath);
                return static_cast<DWORD>(rc);
            }
            rc = reg.Create(keyPath, HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ | KEY_WRITE);
            if (rc) {
                CfLog().Log(kLogError, static_cast<DWORD>(rc), L"[%s] Failed to create registry key. (Name=[%s])", fn,
                            keyPath);
                return static_cast<DWORD>(rc);
            }
        }
        rc = reg.SetDWORD(valueName, value);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc),
                        L"[%s] Failed to set registry value. (Key=[%s], ValueName=[%s], Value=[%u])", fn, keyPath,
                        valueName, value);
        }
        return static_cast<DWORD>(rc);
    });
}

extern "C" DWORD QxGetControlDWORDValue(DWORD* value, const wchar_t* keyPath, const wchar_t* valueName) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetControlDWORDValue";
        if (!value || !keyPath || !valueName) return ERROR_INVALID_PARAMETER;
        CRegistry reg;
        LSTATUS rc = reg.Open(keyPath, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
        if (rc) {
            CfLog().Log(kLogDetail, static_cast<DWORD>(rc), L"[%s] Failed to open registry key. (Name=[%s])", fn,
                        keyPath);
            return static_cast<DWORD>(rc);
        }
        DWORD v = 0;
        rc = reg.QueryDWORD(valueName, v);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc),
                        L"[%s] Failed to get registry value. (Key=[%s], ValueName=[%s])", fn, keyPath, valueName);
            return static_cast<DWORD>(rc);
        }
        *value = v;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetForceFullBackupFlag() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, []() -> DWORD {
        static const wchar_t* const fn = L"QxGetForceFullBackupFlag";
        static const wchar_t* const name = L"ForceFullBackupFlag";
        CRegistry reg;
        LSTATUS rc = reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_READ);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc),
                        L"%s: Cannot open registry item %s. Assume force full backup flag is FALSE", fn,
                        kProductRegKey);
            return 0;
        }
        BYTE data[32] = {};
        DWORD type = 0, size = sizeof data;
        rc = reg.QueryValue(name, &type, data, &size);
        if (rc) {
            CfLog().Log(kLogInfo, static_cast<DWORD>(rc), L"%s: No force full backup flag '%s' found", fn, name);
            return 0;
        }
        // The UTF-16 text "1" with its terminating zero.
        static const BYTE one[4] = {'1', 0, 0, 0};
        if (size >= sizeof one && std::memcmp(data, one, sizeof one) == 0) {
            CfLog().Log(kLogInfo, 0, L"%s: Get force full backup flag, it's value is TRUE, run full backup this time",
                        fn);
            return 1;
        }
        CfLog().Log(kLogInfo, 0, L"%s: Get force full backup flag, it's value is FALSE", fn);
        return 0;
    });
}

extern "C" DWORD QxClearForceFullBackupFlag() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, []() -> DWORD {
        static const wchar_t* const fn = L"QxClearForceFullBackupFlag";
        static const wchar_t* const name = L"ForceFullBackupFlag";
        CRegistry reg;
        LSTATUS rc = reg.Open(kProductRegKey, HKEY_LOCAL_MACHINE, KEY_READ | KEY_WRITE);
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc),
                        L"%s: Cannot open registry item %s, couldn't clear the force full backup flag", fn,
                        kProductRegKey);
        } else {
            rc = reg.DeleteValue(name);
            if (rc)
                CfLog().Log(kLogError, static_cast<DWORD>(rc), L"%s: Cannot delete force full backup flag: %s", fn,
                            name);
        }
        if (rc) {
            CfLog().Log(kLogError, static_cast<DWORD>(rc), L"%s: Please manually delete below registry item: %s\\%s",
                        fn, kProductRegKey, name);
            return static_cast<DWORD>(rc);
        }
        CfLog().Log(kLogInfo, 0, L"%s: Successfully cleared the force full backup flag", fn);
        return ERROR_SUCCESS;
    });
}

std::wstring GetConfigurationFilePath(const wchar_t* file, const wchar_t* folder) {
    std::wstring base;
    if (folder) {
        base = folder;
    } else if (GetInstallPathString(base) != ERROR_SUCCESS) {
        CfLog().Log(kLogError, 0, L"Failed to get Nox installation path, use current folder.");
        base = L".\\";
    }
    if (base.empty() || !IsSlash(base.back())) base += L'\\';
    base += L"Configuration";
    if (file) {
        base += L'\\';
        base += file;
    }
    return base;
}

extern "C" std::wstring QxGetNoxDebugCfgString(const wchar_t* key, const wchar_t* section, const wchar_t* file,
                                               const wchar_t* folder) {
    return plat::GuardExport(kCoreFuncsExports, std::wstring(), [&]() -> std::wstring {
        std::wstring value;
        plat::GuardVoid(kCoreFuncsExports, [&]() {
            if (!key || !section) return;
            const std::wstring path = GetConfigurationFilePath(file, folder);
            value = plat::GetPrivateProfileString(section, key, L"", path);
            if (value.size() > MAX_PATH - 1) value.resize(MAX_PATH - 1);
            if (!value.empty()) {
                CfLog().Log(kLogDetail, 0, L"Config string %s. (%s\\%s in file %s)", value.c_str(), key, section,
                            path.c_str());
            } else {
                CfLog().Log(kLogDetail, 0, L"Failed to get config string. (%s\\%s in file %s)", key, section,
                            path.c_str());
            }
        });
        return value;
    });
}

extern "C" DWORD QxGetNoxDebugCfgValue(const wchar_t* key, const wchar_t* section, const wchar_t* file,
                                       const wchar_t* folder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        return ParseUnsigned(QxGetNoxDebugCfgString(key, section, file, folder));
    });
}

extern "C" HRESULT QxReplaceNoxPathWithLocalTemp(const wchar_t* newRoot, const wchar_t* path, std::wstring& out) {
    return plat::GuardExport<HRESULT>(kCoreFuncsExports, E_OUTOFMEMORY, [&]() -> HRESULT {
        out.clear();
        if (!newRoot || !path) return E_INVALIDARG;
        const std::wstring p = path;
        const std::wstring upper = plat::ToUpper(p);
        const size_t vstore = upper.rfind(L"\\VSTORE\\");
        if (vstore == std::wstring::npos) {
            CfLog().Log(kLogError, 0, L"Invalid Nox file path 1 [%s]", path);
            return E_INVALIDARG;
        }
        const size_t start = vstore == 0 ? std::wstring::npos : p.rfind(L'\\', vstore - 1);
        if (start == std::wstring::npos || start == 0) {
            CfLog().Log(kLogError, 0, L"Invalid Nox file path 2 [%s]", path);
            return E_INVALIDARG;
        }
        out = std::wstring(newRoot) + p.substr(start);
        return S_OK;
    });
}

void EnsureTrailingSlash(std::wstring& path) {
    if (!path.empty() && !IsSlash(path.back())) path += L'\\';
}

void StripTrailingSlash(std::wstring& path) {
    if (!path.empty() && IsSlash(path.back())) path.pop_back();
}

DWORD CreateFullPath(const wchar_t* path) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"CreateFullPath";
        if (!path) return static_cast<DWORD>(E_INVALIDARG);
        const std::wstring p = path;
        if (!p.empty() && p[0] == L'.') {
            DWORD rc = plat::Fs().CreateDirectory(p);
            return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
        }
        plat::ParsedPath parsed;
        DWORD rc = p.empty() ? ERROR_BAD_PATHNAME : plat::ParseWinPath(p, &parsed);
        if (rc == ERROR_SUCCESS && parsed.kind == plat::ParsedPath::Kind::Relative) rc = ERROR_BAD_PATHNAME;
        if (rc == ERROR_SUCCESS) rc = plat::CreateDirectoryTree(p);
        switch (rc) {
            case ERROR_SUCCESS:
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return ERROR_SUCCESS;
            case ERROR_PATH_NOT_FOUND:
                CfLog().Log(kLogDetail, rc,
                            L"[%s] The system cannot find the path pointed to by pszPath. The path may contain an "
                            L"invalid entry. (Path=[%s])",
                            fn, path);
                break;
            case ERROR_BAD_PATHNAME:
                CfLog().Log(kLogDetail, rc, L"[%s] The pszPath parameter was set to a relative path. (Path=[%s])", fn,
                            path);
                break;
            case ERROR_FILENAME_EXCED_RANGE:
                CfLog().Log(kLogDetail, rc, L"[%s] The path pointed to by pszPath is too long. (Path=[%s])", fn, path);
                break;
            case ERROR_CANCELLED:
                CfLog().Log(kLogDetail, rc, L"[%s] The user canceled the operation. (Path=[%s])", fn, path);
                break;
            default:
                break;
        }
        return rc;
    });
}

std::wstring GuidToBracedWStr(const GUID& g) {
    std::wstring text;
    GuidToWStr(g, text);
    return L"{" + text + L"}";
}
