#include "Config/PyxConfig.h"

#include <cwchar>

#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"

namespace {

constexpr const wchar_t* kSection = L"Configuration";
constexpr DWORD kPathChars = 1024;

std::wstring DefaultIdxFolder() {
    std::wstring folder;
    GetThisModuleFolder(folder);
    return folder + L"\\temp\\MPYX";
}

}  // namespace

DWORD GetNoxInstallPath(wchar_t* buffer, DWORD* characters) {
    if (!buffer || !characters || *characters == 0) return ERROR_INVALID_PARAMETER;
    buffer[0] = L'\0';
    std::wstring path;
    DWORD rc = ReadInstallPath(path);
    if (rc != ERROR_SUCCESS) return rc;
    if (path.size() + 1 > *characters) {
        *characters = static_cast<DWORD>(path.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    *characters = static_cast<DWORD>(path.size());
    return ERROR_SUCCESS;
}

DWORD GetPYXConfigFilePath(std::wstring& path) {
    wchar_t buffer[kPathChars];
    DWORD chars = kPathChars;
    DWORD rc = GetNoxInstallPath(buffer, &chars);
    if (rc != ERROR_SUCCESS) {
        GetModuleLog().Log(kLogError, rc, L"GetPYXConfigFilePath, GetNoxInstallPath failed, rc = 0x%X", rc);
        return rc;
    }
    std::wstring install = buffer;
    if (!install.empty() && (install.back() == L'\\' || install.back() == L'/')) install.pop_back();
    path = install + L"\\Configuration\\" + L"pyx.ini";
    return ERROR_SUCCESS;
}

DWORD CreatePyxIniFile(const wchar_t* path) { return CreateIniWithMarker(path, kPyxMarker); }

DWORD WritePYXConfigFile(const std::wstring& path, const PyxConfigure& config) {
    if (path.empty()) return static_cast<DWORD>(E_INVALIDARG);
    CModuleLog& log = GetModuleLog();
    if (!CheckFileExists(path.c_str())) {
        DWORD rc = CreatePyxIniFile(path.c_str());
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"WritePYXConfigFile, create cfg file failed, file = %s, rc = 0x%X", path.c_str(),
                    rc);
            return rc;
        }
    }
    DWORD rc = plat::DeletePrivateProfileSection(kSection, path);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"WritePYXConfigFile, clear app failed, file = %s, rc = 0x%X", path.c_str(), rc);
        return rc;
    }
    rc = plat::WritePrivateProfileString(kSection, L"ManualPYX", config.bManual ? L"1" : L"0", path);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"WritePYXConfigFile, write bManul failed, file = %s, rc = 0x%X", path.c_str(), rc);
        return rc;
    }
    if (config.bManual) {
        rc = plat::WritePrivateProfileString(kSection, L"IdxFolder", config.IdxFolder, path);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"WritePYXConfigFile, write IdxFolder failed, file = %s, rc = 0x%X", path.c_str(),
                    rc);
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

DWORD ReadPYXConfigFromFile(const std::wstring& path, PyxConfigure& config) {
    if (path.empty()) return static_cast<DWORD>(E_INVALIDARG);
    config.bManual = plat::GetPrivateProfileInt(kSection, L"ManualPYX", 0, path) != 0;
    if (!config.bManual) return ERROR_SUCCESS;
    std::wstring folder = plat::GetPrivateProfileString(kSection, L"IdxFolder", L"", path);
    if (folder.size() > kPathChars - 1) folder.resize(kPathChars - 1);
    config.IdxFolder = folder.empty() ? DefaultIdxFolder() : folder;
    return ERROR_SUCCESS;
}

namespace {

// op(path) on the path of the configuration file. A failure to find the path
// (pathLine) or of op (opLine) is logged with its code; 0 or that code.
template <typename Op>
DWORD OnConfigFile(Op op, const wchar_t* pathLine, const wchar_t* opLine) {
    CModuleLog& log = GetModuleLog();
    std::wstring path;
    DWORD rc = GetPYXConfigFilePath(path);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, pathLine, rc);
        return rc;
    }
    rc = op(path);
    if (rc != ERROR_SUCCESS) log.Log(kLogError, rc, opLine, rc);
    return rc;
}

}  // namespace

extern "C" DWORD WritePYXConfigure(const PyxConfigure* config) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!config) return static_cast<DWORD>(E_INVALIDARG);
        return OnConfigFile([&](const std::wstring& path) { return WritePYXConfigFile(path, *config); },
                            L"WritePYXCfg::GetCfgPath error, rc = 0x%X", L"WritePYXConfigFromFile failed, rc = 0x%X");
    });
}

extern "C" DWORD ReadPYXConfigure(PyxConfigure* config) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!config) return static_cast<DWORD>(E_INVALIDARG);
        config->bManual = false;
        config->IdxFolder.clear();
        return OnConfigFile([&](const std::wstring& path) { return ReadPYXConfigFromFile(path, *config); },
                            L"ReadPYXCfg::GetCfgPath error, rc = 0x%X", L"ReadPYXConfigFromFile failed, rc = 0x%X");
    });
}

extern "C" DWORD MPYX_GetSessionRWFolder(const std::wstring& sessionFolder, std::wstring* folder) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!folder) return static_cast<DWORD>(E_INVALIDARG);
        CModuleLog& log = GetModuleLog();
        PyxConfigure config;
        DWORD rc = ReadPYXConfigure(&config);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"MPYX_GetSessionRWFolder, ReadPYXCfg failed, rc = 0x%X", rc);
            return rc;
        }
        if (!config.bManual) {
            *folder = sessionFolder;
            return ERROR_SUCCESS;
        }
        HRESULT hr = QxReplaceNoxPathWithLocalTemp(config.IdxFolder.c_str(), sessionFolder.c_str(), *folder);
        if (hr != S_OK) {
            log.Log(kLogError, static_cast<DWORD>(hr),
                    L"MPYX_GetSessionRWFolder, failed to get new path, sess_path = %s", sessionFolder.c_str());
            return static_cast<DWORD>(hr);
        }
        return ERROR_SUCCESS;
    });
}
