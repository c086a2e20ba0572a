// Service and driver injection into the guest's offline SYSTEM hive, and the
// copy of an injected service's files into the guest's boot manager folder.
#include <cstdint>
#include <string>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Hive/HiveSession.h"
#include "Hive/IdeDriverFile.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsHive.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kClassHdc = L"{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const wchar_t* kClassDisk = L"{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const wchar_t* kClassSystem = L"{4D36E97D-E325-11CE-BFC1-08002BE10318}";

struct CriticalDevice {
    const wchar_t* hardwareId;
    const wchar_t* service;  // null: no "Service" value
    const wchar_t* classGuid;
};

constexpr CriticalDevice kCriticalDevices[] = {
    {L"primary_ide_channel", L"atapi", kClassHdc},
    {L"secondary_ide_channel", L"atapi", kClassHdc},
    {L"*pnp0600", L"atapi", kClassHdc},
    {L"*azt0502", L"atapi", kClassHdc},
    {L"gendisk", L"disk", kClassDisk},
    {L"pci#cc_0101", L"pciide", kClassHdc},
    {L"pci#ven_0e11&dev_ae33", L"pciide", kClassHdc},
    {L"pci#ven_1039&dev_0601", L"pciide", kClassHdc},
    {L"pci#ven_1039&dev_5513", L"pciide", kClassHdc},
    {L"pci#ven_1042&dev_1000", L"pciide", kClassHdc},
    {L"pci#ven_105a&dev_4d33", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0640", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0646", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0646&REV_05", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0646&REV_07", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0648", L"pciide", kClassHdc},
    {L"pci#ven_1095&dev_0649", L"pciide", kClassHdc},
    {L"pci#ven_1097&dev_0038", L"pciide", kClassHdc},
    {L"pci#ven_10ad&dev_0001", L"pciide", kClassHdc},
    {L"pci#ven_10ad&dev_0150", L"pciide", kClassHdc},
    {L"pci#ven_10b9&dev_5215", L"pciide", kClassHdc},
    {L"pci#ven_10b9&dev_5219", L"pciide", kClassHdc},
    {L"pci#ven_10b9&dev_5229", L"pciide", kClassHdc},
    {L"pci#ven_1106&dev_0571", L"pciide", kClassHdc},
    {L"pci#ven_8086&dev_1222", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_1230", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_2411", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_2421", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_7010", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_7111", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_7199", L"intelide", kClassHdc},
    {L"*pnp0000", nullptr, kClassSystem},
    {L"*pnp0c01", nullptr, kClassSystem},
    {L"*pnp0c04", nullptr, kClassSystem},
    {L"*pnp0c0c", nullptr, kClassSystem},
    {L"pci#ven_8086&dev_244e", L"pci", kClassSystem},
    {L"pci#ven_8086&dev_24c3", nullptr, kClassSystem},
    {L"pci#ven_8086&dev_24cb", L"intelide", kClassHdc},
    {L"pci#ven_8086&dev_2560", nullptr, kClassSystem},
    {L"pci#ven_8086&dev_24c0", L"isapnp", kClassSystem},
};

struct DriverService {
    const wchar_t* file;  // the driver file in System32\Drivers (null: always written)
    const wchar_t* service;
    DWORD errorControl;
    const wchar_t* group;
    DWORD tag;
    const wchar_t* imagePath;
};

constexpr DriverService kScsiDrivers[] = {
    {L"symmpi.sys", L"symmpi", 0, L"SCSI miniport", 21, L"System32\\DRIVERS\\symmpi.sys"},
    {L"lsi_scsi.sys", L"LSI_SCSI", 1, L"SCSI miniport", 22, L"System32\\DRIVERS\\lsi_scsi.sys"},
};

constexpr DWORD kBootStart = 0;
constexpr DWORD kKernelDriver = 1;

// Opens the named sub-key if present, else creates it.
DWORD OpenOrCreate(RegistryKey& parent, const std::wstring& name, std::unique_ptr<RegistryKey>* key) {
    if (parent.IsExist(name, KEY_QUERY_VALUE)) return parent.GetSubItem(name, KEY_SET_VALUE, key);
    return parent.CreateSubItem(name, KEY_SET_VALUE, key);
}

bool DriverPresent(const std::wstring& systemFolder, const wchar_t* file) {
    std::wstring path = systemFolder + L"\\System32\\Drivers\\" + file;
    if (path.size() > 259) return false;
    return CheckFileExists(path.c_str());
}

bool IsLinkPath(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::wstring WithOneBackslash(std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder + L"\\";
}

bool MatchesPattern(const std::wstring& name, const std::wstring& pattern) {
    return pattern == L"*" || pattern == L"*.*" || plat::EqualsNoCase(name, pattern);
}

}  // namespace

DWORD AddRegistryService(RegistryKey* services, const wchar_t* imagePath, const std::vector<std::wstring>& dependencies,
                         const wchar_t* serviceName, DWORD wow64, const wchar_t* displayName, DWORD errorControl,
                         const wchar_t* accountName, DWORD start, DWORD type) {
    if (!services || !services->IsOpen() || !serviceName) return ERROR_INVALID_PARAMETER;
    if (!IsOneName(serviceName)) return ERROR_INVALID_PARAMETER;  // the entry stays below Services
    std::unique_ptr<RegistryKey> key;
    DWORD rc = OpenOrCreate(*services, serviceName, &key);
    if (rc != ERROR_SUCCESS) return rc;
    (void)key->SetValue(L"ImagePath", std::wstring(imagePath ? imagePath : L""), true);
    (void)key->SetValue(L"DependOnService", dependencies);
    (void)key->SetValue(L"WOW64", wow64);
    (void)key->SetValue(L"DisplayName", std::wstring(displayName ? displayName : L""));
    (void)key->SetValue(L"ErrorControl", errorControl);
    (void)key->SetValue(L"ObjectName", std::wstring(accountName ? accountName : L""));
    (void)key->SetValue(L"Start", start);
    (void)key->SetValue(L"Type", type);
    return ERROR_SUCCESS;
}

DWORD AddDriverRegistryService(RegistryKey* services, const wchar_t* serviceName, DWORD errorControl,
                               const wchar_t* group, DWORD start, DWORD tag, DWORD type, const wchar_t* imagePath) {
    if (!services || !services->IsOpen() || !serviceName) return ERROR_INVALID_PARAMETER;
    if (!IsOneName(serviceName)) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<RegistryKey> key;
    DWORD rc = OpenOrCreate(*services, serviceName, &key);
    if (rc != ERROR_SUCCESS) return rc;
    (void)key->SetValue(L"ErrorControl", errorControl);
    (void)key->SetValue(L"Group", std::wstring(group ? group : L""));
    (void)key->SetValue(L"Start", start);
    (void)key->SetValue(L"Tag", tag);
    (void)key->SetValue(L"Type", type);
    (void)key->SetValue(L"ImagePath", std::wstring(imagePath ? imagePath : L""), true);
    return ERROR_SUCCESS;
}

DWORD AddCriticalDeviceEntry(RegistryKey* devices, const wchar_t* hardwareId, const wchar_t* serviceName,
                             const wchar_t* classGuid) {
    if (!devices || !devices->IsOpen() || !hardwareId) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<RegistryKey> key;
    DWORD rc = OpenOrCreate(*devices, hardwareId, &key);
    if (rc != ERROR_SUCCESS) return rc;
    if (serviceName) (void)key->SetValue(L"Service", std::wstring(serviceName));
    (void)key->SetValue(L"ClassGUID", std::wstring(classGuid));
    return ERROR_SUCCESS;
}

HRESULT CopyFolderFiles(const std::wstring& source, const std::wstring& target, const std::wstring& pattern) {
    CModuleLog& log = GetModuleLog();
    const std::wstring from = WithOneBackslash(source), to = WithOneBackslash(target);
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(from, &entries);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    HRESULT result = S_OK;
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || !MatchesPattern(e.name, pattern)) continue;
        std::wstring a = from + e.name, b = to + e.name;
        if (CopyFileW(a, b, FALSE)) {
            log.Log(kLogDetail, 0, L"CopyFile [%s] --> [%s]", a.c_str(), b.c_str());
        } else {
            result = HRESULT_FROM_WIN32(GetLastError());
            log.Log(kLogError, static_cast<DWORD>(result), L"CopyFile failed [%s] --> [%s], hr = 0x%08x", a.c_str(),
                    b.c_str(), result);
        }
    }
    return result;
}

HRESULT CopyFolderTree(const std::wstring& source, const std::wstring& target, const std::wstring& pattern) {
    CModuleLog& log = GetModuleLog();
    HRESULT result = CopyFolderFiles(source, target, pattern);
    const std::wstring from = WithOneBackslash(source), to = WithOneBackslash(target);
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(from, &entries);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    for (const plat::DirEntry& e : entries) {
        if (!e.info.IsDirectory() || (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::wstring sub = to + e.name;
        rc = plat::Fs().CreateDirectory(sub);
        if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
            result = HRESULT_FROM_WIN32(rc);
            log.Log(kLogError, rc, L"CreateDirectory failed [%s], hr = 0x%08x", sub.c_str(), result);
        }
        // Never copy through a link that stands in the guest's folder.
        if (IsLinkPath(sub)) {
            result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            log.Log(kLogError, ERROR_ACCESS_DENIED, L"CreateDirectory failed [%s], hr = 0x%08x", sub.c_str(), result);
            continue;
        }
        if (plat::IsDirectory(sub)) result = CopyFolderTree(from + e.name, sub, pattern);
    }
    return result;
}

namespace {

// The failure lines of opening the system hive for a service or the SCSI drivers.
constexpr HiveLogTexts kInjectionTexts{L"fail to call _waccess_s, cannot find %s",
                                       L"fail to EnablePrivilege with SE_BACKUP_NAME",
                                       L"fail to EnablePrivilege with SE_RESTORE_NAME"};

DWORD InjectService(const std::vector<std::wstring>& folders, const std::wstring& systemFolder,
                    const wchar_t* imagePath, const std::vector<std::wstring>& dependencies, const wchar_t* serviceName,
                    DWORD wow64, const wchar_t* displayName, DWORD errorControl, const wchar_t* accountName,
                    DWORD start, DWORD type) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"begin to inject service with system dir %s, imagePath = %s", systemFolder.c_str(),
            imagePath ? imagePath : L"");
    if (!serviceName || !IsOneName(serviceName)) return ERROR_INVALID_PARAMETER;
    HiveSession session;
    DWORD rc = session.Open(systemFolder, kSystemHive, kMountPrefixHa, kInjectionTexts);
    if (rc != ERROR_SUCCESS) return rc;
    {
        auto services = session.Key(session.ControlSetPath() + L"\\Services");
        rc = AddRegistryService(services.get(), imagePath, dependencies, serviceName, wow64, displayName, errorControl,
                                accountName, start, type);
    }
    const std::wstring bootManager = systemFolder + L"\\ZQBootManager\\";
    DWORD made = plat::Fs().CreateDirectory(bootManager);
    if (made != ERROR_SUCCESS) {
        log.Log(kLogWarning, made, L"CreateDirectory [%s] with [0x%08x]", bootManager.c_str(),
                HRESULT_FROM_WIN32(made));
    }
    if (IsLinkPath(bootManager)) {
        // A link in the guest's folder would carry the files out of it.
        log.Log(kLogError, ERROR_ACCESS_DENIED, L"the boot manager folder %s is a link, nothing copied",
                bootManager.c_str());
    } else {
        for (const std::wstring& folder : folders) (void)CopyFolderTree(folder, bootManager, L"*");
    }
    DWORD closed = session.Close();
    if (rc == ERROR_SUCCESS) rc = closed;
    log.Log(kLogDetail, rc, L"end inject service with system dir = %s, imagePath = %s, ret = %u", systemFolder.c_str(),
            imagePath ? imagePath : L"", rc);
    return rc;
}

DWORD AddScsiRows(RegistryKey* services, const std::wstring& systemFolder, const wchar_t* failText) {
    for (const DriverService& d : kScsiDrivers) {
        if (!DriverPresent(systemFolder, d.file)) continue;
        DWORD rc = AddDriverRegistryService(services, d.service, d.errorControl, d.group, kBootStart, d.tag,
                                            kKernelDriver, d.imagePath);
        if (rc != ERROR_SUCCESS) {
            GetModuleLog().Log(kLogError, rc, failText, rc, d.imagePath);
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

DWORD InjectScsi(const std::wstring& systemFolder) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"begin to inject scsi driver with system dir %s", systemFolder.c_str());
    HiveSession session;
    DWORD rc = session.Open(systemFolder, kSystemHive, kMountPrefixHa, kInjectionTexts);
    if (rc != ERROR_SUCCESS) return rc;
    {
        auto services = session.Key(session.ControlSetPath() + L"\\Services");
        rc = AddScsiRows(services.get(), systemFolder, L"fail to call AddDriverRegistryService ec=%u, path=%s");
    }
    DWORD closed = session.Close();
    if (rc != ERROR_SUCCESS) return rc;
    log.Log(kLogDetail, closed, L"end InjectScsiDriverToHive, ret=%u", closed);
    return closed;
}

DWORD InjectIde(const std::wstring& systemFolder) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogDetail, 0, L"begin to inject ide driver with system dir %s", systemFolder.c_str());
    HiveSession session;
    HiveLogTexts texts{L"fail to call _waccess_s, cannot find %s",
                       L"fail to call EnablePrivilege with SE_BACKUP_NAME, ec=%u",
                       L"fail to call EnablePrivilege with SE_RESTORE_NAME, ec=%u"};
    DWORD rc = session.Open(systemFolder, kSystemHive, kMountPrefixHa, texts);
    if (rc != ERROR_SUCCESS) return rc;
    {
        const std::wstring cs = session.ControlSetPath();
        {
            auto devices = session.Key(cs + L"\\Control\\CriticalDeviceDatabase");
            for (const CriticalDevice& d : kCriticalDevices) {
                (void)AddCriticalDeviceEntry(devices.get(), d.hardwareId, d.service, d.classGuid);
            }
        }
        const std::wstring servicesPath = cs + L"\\Services";
        auto services = session.Key(servicesPath);
        if (!services->IsOpen()) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"fail to get reg key: %s",
                    (session.Mount() + servicesPath).c_str());
            rc = ERROR_INVALID_PARAMETER;
        } else {
            const wchar_t* failText = L"fail to call AddDriverRegistryService, ec=%u, path=%s";
            auto add = [&](const wchar_t* name, const wchar_t* group, DWORD tag, const wchar_t* image) {
                DWORD r =
                    AddDriverRegistryService(services.get(), name, 1, group, kBootStart, tag, kKernelDriver, image);
                if (r != ERROR_SUCCESS) log.Log(kLogError, r, failText, r, image);
                return r;
            };
            rc = add(L"atapi", L"SCSI miniport", 25, L"System32\\DRIVERS\\atapi.sys");
            bool haveIntelIde = true;
            if (rc == ERROR_SUCCESS && !DriverPresent(systemFolder, kIntelIdeFile)) {
                log.Log(kLogInfo, 0, L"Extract IntelIDE begin");
                DWORD ex = ExtractIntelIDEDriver(systemFolder);
                log.Log(kLogInfo, ex, L"Extract IntelIDE end, ret = %d", ex);
                haveIntelIde = ex == ERROR_SUCCESS;
            }
            if (rc == ERROR_SUCCESS && haveIntelIde) {
                rc = add(L"IntelIde", L"System Bus Extender", 4, L"System32\\DRIVERS\\intelide.sys");
            }
            if (rc == ERROR_SUCCESS) rc = add(L"PCIIde", L"System Bus Extender", 3, L"System32\\DRIVERS\\pciide.sys");
            if (rc == ERROR_SUCCESS) rc = AddScsiRows(services.get(), systemFolder, failText);
        }
    }
    DWORD closed = session.Close();
    if (rc != ERROR_SUCCESS) return rc;
    log.Log(kLogDetail, closed, L"end InjectIdeDriverToHive, ret=%u", closed);
    return closed;
}

}  // namespace

extern "C" DWORD RPYX_InjectServiceToHive(const std::vector<std::wstring>& folders, const std::wstring& systemFolder,
                                          const wchar_t* imagePath, const std::vector<std::wstring>& dependencies,
                                          const wchar_t* serviceName, DWORD wow64, const wchar_t* displayName,
                                          DWORD errorControl, const wchar_t* accountName, DWORD startType,
                                          DWORD serviceType) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedCall(
            [&] {
                return InjectService(folders, systemFolder, imagePath, dependencies, serviceName, wow64, displayName,
                                     errorControl, accountName, startType, serviceType);
            },
            L"finish InjectServiceToHive, ret=%u", L"begin InjectServiceToHive, dir=%s, ImagePath = %s",
            systemFolder.c_str(), imagePath ? imagePath : L"");
    });
}

extern "C" DWORD InjectSCSIDriver(const std::wstring& systemFolder) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedCall([&] { return InjectScsi(systemFolder); }, L"finish InjectSCSIDriver, ret=%u",
                          L"begin InjectSCSIDriver, dir=%s", systemFolder.c_str());
    });
}

extern "C" DWORD InjectIDEDriver(const std::wstring& systemFolder) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedCall([&] { return InjectIde(systemFolder); }, L"finish InjectIDEDriver, ret=%u",
                          L"begin InjectIDEDriver, dir=%s", systemFolder.c_str());
    });
}
