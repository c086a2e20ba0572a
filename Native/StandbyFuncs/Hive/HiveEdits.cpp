#include "Hive/HiveEdits.h"

#include <cwchar>
#include <cwctype>

#include "Errors.h"
#include "Hive/HiveSession.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsHive.h"
#include "Text.h"

namespace {

constexpr size_t kNetBiosMax = 15;

// The result of an edit: its own, or that of writing the hive back when the
// edit itself went through (an edit that never reached the file is not done).
DWORD Finish(HiveSession& session, DWORD rc) {
    DWORD closed = session.Close();
    return rc != ERROR_SUCCESS ? rc : closed;
}

DWORD ChangeHostName(const std::wstring& systemFolder, const std::wstring& newName) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogDetail, 0, L"begin--SystemUpdater::ChangeHostName,%s, %s", systemFolder.c_str(), newName.c_str());
    HiveSession session;
    DWORD rc = session.Open(systemFolder, kSystemHive, kMountPrefixHa, HiveLogTexts{});
    if (rc != ERROR_SUCCESS) return rc;
    {
        const std::wstring cs = session.ControlSetPath();
        auto tcpip = session.Key(cs + L"\\Services\\Tcpip\\Parameters");
        (void)tcpip->SetValue(L"HostName", newName);
        (void)tcpip->SetValue(L"NV Hostname", newName);
        std::wstring netbios = newName;
        if (netbios.size() > kNetBiosMax) {
            netbios.resize(kNetBiosMax);
            log.Log(kLogWarning, 0,
                    L"new computer name is longer than 15 characters, NetBios name is set to truncate the first 15 "
                    L"characters");
        }
        auto name = session.Key(cs + L"\\Control\\ComputerName\\ComputerName");
        (void)name->SetValue(L"ComputerName", netbios);
        auto active = session.Key(cs + L"\\Control\\ComputerName\\ActiveComputerName");
        (void)active->SetValue(L"ComputerName", netbios);
    }
    rc = Finish(session, ERROR_SUCCESS);
    log.Log(kLogDetail, rc, L"end--SystemUpdater::ChangeHostName, return %u", rc);
    return rc;
}

}  // namespace

extern "C" DWORD ChangeProductionHostName(const std::wstring& systemFolder, const std::wstring& newName) {
    return plat::GuardCode(kStandbyExports, [&] { return ChangeHostName(systemFolder, newName); });
}

extern "C" DWORD DisableShutDownEventTracker(const std::wstring& systemFolder) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"begin DisableShutDownEventTracker, systeDir=%s", systemFolder.c_str());
        HiveSession session;
        HiveLogTexts texts{L"fail to get hive file %s", L"fail to EnablePrivilege(SE_BACKUP_NAME), ec=%u",
                           L"fail to EnablePrivilege(SE_RESTORE_NAME), ec=%u"};
        DWORD rc = session.Open(systemFolder, kSoftwareHive, kMountPrefixHa, texts);
        if (rc == ERROR_SUCCESS) {
            {
                auto policies = session.Key(L"\\Policies\\Microsoft\\Windows NT");
                std::unique_ptr<RegistryKey> reliability;
                if (policies->IsExist(L"Reliability", KEY_QUERY_VALUE)) {
                    rc = policies->GetSubItem(L"Reliability", KEY_SET_VALUE, &reliability);
                } else {
                    rc = policies->CreateSubItem(L"Reliability", KEY_SET_VALUE, &reliability);
                }
                if (rc == ERROR_SUCCESS) rc = reliability->SetValue(L"ShutdownReasonOn", DWORD{0});
            }
            rc = Finish(session, rc);
        }
        log.Log(kLogInfo, rc, L"finish DisableShutDownEventTracker, ret=%u", rc);
        return rc;
    });
}

extern "C" DWORD InjectScript(const std::wstring& systemFolder, const std::wstring& keyPath,
                              const std::wstring& script) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"begin InjectScript");
        log.Log(kLogDetail, 0, L"being InjectFailoverScript, strSystemDir=%s, key=%s, value=%s", systemFolder.c_str(),
                keyPath.c_str(), script.c_str());
        // The key path names keys inside the hive, nothing else.
        if (!IsKeyPathInside(keyPath)) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"InjectFailoverScript, key path refused: %s", keyPath.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        HiveSession session;
        DWORD rc = session.Open(systemFolder, kSoftwareHive, kMountPrefixSoft, HiveLogTexts{});
        if (rc == ERROR_SUCCESS) {
            {
                auto key = session.Key(keyPath);
                (void)key->SetValue(L"FailoverJobScript", script);
                (void)key->SetValue(L"FailoverVMRebootFlag", std::wstring(L"1"));
            }
            rc = Finish(session, ERROR_SUCCESS);
        }
        log.Log(kLogDetail, rc, L"end InjectFailoverScript, ret=%u", rc);
        return rc;
    });
}

extern "C" DWORD SetNoxServiceStart(const std::wstring& systemFolder, const std::wstring& serviceName) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogDetail, 0, L"begin _SetNoxServiceStart, strSystemDir=%s, noxServ=%s", systemFolder.c_str(),
                serviceName.c_str());
        if (!IsOneName(serviceName)) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"_SetNoxServiceStart, service name refused: %s",
                    serviceName.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        HiveSession session;
        DWORD rc = session.Open(systemFolder, kSystemHive, kMountPrefixSystem, HiveLogTexts{});
        if (rc != ERROR_SUCCESS) return rc;
        {
            auto key = session.Key(session.ControlSetPath() + L"\\Services\\" + serviceName);
            (void)key->SetValue(L"Start", DWORD{2});
        }
        return Finish(session, ERROR_SUCCESS);
    });
}

extern "C" DWORD PrepareNoxForFailover(const std::wstring& systemFolder, const std::wstring& vmType) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogDetail, 0, L"begin _PrepareNoxForFailover, strSystemDir=%s, vmType=%s", systemFolder.c_str(),
                vmType.c_str());
        HiveSession session;
        DWORD rc = session.Open(systemFolder, kSoftwareHive, kMountPrefixSoft, HiveLogTexts{});
        if (rc == ERROR_SUCCESS) {
            {
                auto key = session.Key(L"\\ZQ\\ZQ Lumeno Nox");
                (void)key->SetValue(L"FailoverVMType", vmType);
            }
            rc = Finish(session, ERROR_SUCCESS);
        }
        log.Log(kLogDetail, rc, L"end _PrepareNoxForFailover, ret=%u", rc);
        return rc;
    });
}

namespace {

constexpr const wchar_t* kDosDevices = L"\\DosDevices\\";

// The drive letter of a "\DosDevices\X:" value name, or 0.
wchar_t DriveLetterOf(const std::wstring& name) {
    const size_t n = std::wcslen(kDosDevices);
    if (name.size() != n + 2 || !plat::EqualsNoCase(name.substr(0, n), kDosDevices) || name[n + 1] != L':') return 0;
    wchar_t c = static_cast<wchar_t>(std::towupper(name[n]));
    return (c >= L'A' && c <= L'Z') ? c : 0;
}

bool StartsWith(const std::string& data, const std::string& prefix) {
    return data.size() >= prefix.size() && data.compare(0, prefix.size(), prefix) == 0;
}

DWORD AdjustCdLetter(const std::wstring& systemFolder, int32_t controller, int32_t location) {
    CModuleLog& log = GetModuleLog();
    if (systemFolder.empty() || controller < 0 || location < 0) return static_cast<DWORD>(E_INVALIDARG);
    std::wstring folder = systemFolder;
    if (folder.back() != L'\\') folder += L'\\';
    HiveSession session;
    HiveLogTexts texts{nullptr, L"AdjustCDRomLetter_Hpv enable BACKUP SE failed, rc = %d",
                       L"AdjustCDRomLetter_Hpv enable RESTORE SE failed, rc = %d"};
    DWORD rc = session.Open(folder.substr(0, folder.size() - 1), kSystemHive, kMountPrefixSystem, texts);
    if (rc != ERROR_SUCCESS) return rc;
    {
        const std::wstring keyName = session.Mount() + L"\\MountedDevices";
        RegistryKey key(HKEY_LOCAL_MACHINE, keyName, 0x2001F, true);
        if (!key.IsOpen()) {
            rc = key.GetResult();
            log.Log(kLogError, rc, L"AdjustCDRomLetter_Hpv::Failed to open key, key = %s, rc = %d", keyName.c_str(),
                    rc);
            return Finish(session, rc);
        }
        std::vector<std::wstring> names;
        rc = key.EnumValueNames(&names);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"AdjustCDRomLetter_Hpv, enum values failed, rc = %d", rc);
            return Finish(session, rc);
        }
        std::wstring device = plat::Format(
            L"\\??\\IDE#CdRomMsft_Virtual_CD#ROM_____________________%d.0_____#5&cfb56de&0&0.%d.0#"
            L"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}",
            controller, location);
        const std::string deviceBytes = plat::ToUtf16LeBytes(device);
        const std::string ideCdBytes = plat::ToUtf16LeBytes(L"\\??\\IDE#CdRom");
        bool used[26] = {};
        wchar_t candidate = 0;
        for (const std::wstring& name : names) {
            wchar_t letter = DriveLetterOf(name);
            if (!letter) continue;
            used[letter - L'A'] = true;
            std::string data;
            DWORD type = 0;
            if (key.GetRawValue(name, &data, &type) != ERROR_SUCCESS || type != REG_BINARY) continue;
            if (data.size() > 1024) data.resize(1024);
            if (StartsWith(data, deviceBytes)) return Finish(session, ERROR_SUCCESS);  // already has a letter
            if (!candidate && StartsWith(data, ideCdBytes)) candidate = letter;
        }
        log.Log(kLogInfo, 0, L"AdjustCDRomLetter_Hpv::Not found existing HyperV CD_ROM drive letter, will adjust one");
        if (!candidate) {
            for (wchar_t c = L'D'; c <= L'Z' && !candidate; ++c) {
                if (!used[c - L'A']) candidate = c;
            }
            if (!candidate) {
                log.Log(kLogWarning, 0,
                        L"AdjustCDRomLetter_Hpv::Cannot find a unused driver letter for the CD-ROM, use Z:");
                candidate = L'Z';
            }
        }
        log.Log(kLogInfo, 0, L"AdjustCDRomLetter_Hpv::Adjust HyperV virtual CD letter to %c:", candidate);
        std::wstring valueName = std::wstring(kDosDevices) + candidate + L":";
        rc = key.SetRawValue(valueName, REG_BINARY, deviceBytes.data(), deviceBytes.size());
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc,
                    L"AdjustCDRomLetter_Hpv::Failed to set the value in MountedDevice, val = %s, rc = %d",
                    valueName.c_str(), rc);
        }
    }
    return Finish(session, rc);
}

}  // namespace

extern "C" DWORD AdjustVirtualCDDriveLetter_HyperV(const std::wstring& systemFolder, int32_t ideController,
                                                   int32_t ideLocation) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"AdjustCDROMLetter_HyperV begin, dir=%s, IDE = %d.%d", systemFolder.c_str(),
                ideController, ideLocation);
        DWORD rc = AdjustCdLetter(systemFolder, ideController, ideLocation);
        log.Log(kLogInfo, rc, L"AdjustCDROMLetter_HyperV end, ret=%u", rc);
        return rc;
    });
}

DWORD RegGetWinNTVerion(const std::wstring& systemFolder, DWORD* major, DWORD* minor, DWORD* servicePack) {
    if (!major || !minor || !servicePack) return ERROR_INVALID_PARAMETER;
    *major = *minor = *servicePack = 0;
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"RegGetWinNTVerion::begin, system dir = %s", systemFolder.c_str());
    HiveSession session;
    HiveLogTexts texts{L"RegGetWinNTVerion::fail to call _waccess_s, cannot find %s",
                       L"RegGetWinNTVerion::fail to call EnablePrivilege with SE_BACKUP_NAME, ec=%u",
                       L"RegGetWinNTVerion::fail to call EnablePrivilege with SE_RESTORE_NAME, ec=%u"};
    DWORD rc = session.Open(systemFolder, kSoftwareHive, kMountPrefixSoft2, texts);
    if (rc != ERROR_SUCCESS) return rc;
    {
        auto key = session.Key(L"\\Microsoft\\windows NT\\CurrentVersion", true);
        std::wstring version, csd;
        (void)key->GetValue(L"CurrentVersion", &version, L"");
        if (!version.empty()) {
            int a = 0, b = 0;
            if (std::swscanf(version.c_str(), L"%d.%d", &a, &b) >= 1) {
                *major = static_cast<DWORD>(a);
                *minor = static_cast<DWORD>(b);
            }
        }
        (void)key->GetValue(L"CSDVersion", &csd, L"");
        if (!csd.empty()) {
            std::wstring upper = plat::ToUpper(csd.substr(0, 259));
            int sp = 0;
            if (std::swscanf(upper.c_str(), L"SERVICE PACK %d", &sp) == 1) *servicePack = static_cast<DWORD>(sp);
        }
    }
    (void)session.Close();
    log.Log(kLogInfo, 0, L"RegGetWinNTVerion::End, OS = %d.%d SP%d", *major, *minor, *servicePack);
    return ERROR_SUCCESS;
}
