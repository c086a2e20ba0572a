#include "Guest/GuestTools.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "Coding.h"
#include "Disks/WmiHostFacts.h"
#include "Errors.h"
#include "FileVersion.h"
#include "Hive/IdeDriverFile.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "StandbyFuncsGuest.h"
#include "SystemInfo.h"
#include "Time.h"
#include "WindowsServiceMgr.h"

namespace {

constexpr const wchar_t* kVmToolsKey = L"SYSTEM\\CurrentControlSet\\Services\\VMTools";
constexpr const wchar_t* kVddkKey = L"Software\\Wow6432Node\\VMware, Inc.\\VMware Virtual Disk Development Kit";

std::mutex g_clockLock;
std::function<int64_t()> g_now;
PauseHook Pause;

int64_t NowSeconds() {
    std::lock_guard<std::mutex> lock(g_clockLock);
    return g_now ? g_now() : static_cast<int64_t>(std::time(nullptr));
}

struct KeyOwner {
    HKEY k = nullptr;
    ~KeyOwner() {
        if (k) RegCloseKey(k);
    }
};

}  // namespace

void SetGuestToolsClockForTesting(std::function<int64_t()> now, std::function<void(DWORD)> pause) {
    {
        std::lock_guard<std::mutex> lock(g_clockLock);
        g_now = std::move(now);
    }
    Pause.Set(std::move(pause));
}

std::wstring SetupCommand::Text() const {
    std::wstring text = program;
    for (const std::wstring& a : args) text += L" " + a;
    return text;
}

uint16_t GetProcessorArchitecture() {
    plat::ProcessorInfo cpu;
    plat::GetProcessorInfo(&cpu);
    return cpu.processorArchitecture;
}

bool IsX86Processor() { return GetProcessorArchitecture() == 0; }

bool IsVMToolsServicePresent() { return StandbyUtil::WindowsServiceMgr::IfServiceExists(kVmToolsKey) == 1; }

DWORD RunSetup(const SetupCommand& command) {
    plat::ProcessStart start;
    start.program = command.program;
    start.args = command.args;
    DWORD pid = 0;
    DWORD rc = plat::StartProcess(start, &pid);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD exitCode = 0;
    rc = plat::WaitProcess(pid, &exitCode);
    return rc != ERROR_SUCCESS ? rc : exitCode;
}

DWORD FindVMwareToolsSetup(SetupCommand& command) {
    WmiHostContext context;
    for (const std::wstring& root : GetReadyCdromDrives(context)) {
        // The root already ends in a backslash: the paths hold two, as the tools' own do.
        if (CheckFileExists((root + L"\\setup64.exe").c_str()) &&
            CheckFileExists((root + L"\\VMware Tools.msi").c_str())) {
            command.program = root + L"\\setup64.exe";
            command.args = {L"/s", L"/v/qn", L"REBOOT=R"};
            GetModuleLog().Log(kLogInfo, 0, L"Path, dir=%s", root.c_str());
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD FindIntegrationServiceSetup(std::wstring& path) {
    const std::wstring relative = IsX86Processor() ? L"support\\x86\\setup.exe" : L"support\\amd64\\setup.exe";
    for (int left = 30; left > 0; --left) {
        std::vector<std::wstring> drives;
        {
            WmiHostContext context;
            drives = GetReadyCdromDrives(context);
        }
        for (const std::wstring& root : drives) {
            if (CheckFileExists((root + relative).c_str())) {
                path = root + relative;
                return ERROR_SUCCESS;
            }
        }
        GetModuleLog().Log(kLogInfo, 0, L"fail to get setup file on %d try, vDrive=%d", left,
                           static_cast<int>(drives.size()));
        Pause(3000);
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD GetVmToolInstallPath(std::wstring& path) {
    path.clear();
    KeyOwner key;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVmToolsKey, 0, KEY_READ, &key.k);
    if (rc == ERROR_SUCCESS) rc = plat::RegGetString(key.k, L"ImagePath", &path);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (path.size() > 1023) path.resize(1023);
    while (!path.empty() && path.back() == L'"') path.pop_back();
    while (!path.empty() && path.front() == L'"') path.erase(0, 1);
    return ERROR_SUCCESS;
}

DWORD GetVddkInstallPath(std::wstring& path) {
    path.clear();
    KeyOwner key;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVddkKey, 0, nullptr, 0, 0x2001F, nullptr, &key.k, &disposition);
    if (rc == ERROR_SUCCESS) rc = plat::RegGetString(key.k, L"InstallPath", &path);
    if (rc != ERROR_SUCCESS) {
        path.clear();
        return static_cast<DWORD>(rc);
    }
    if (path.size() > 511) path.resize(511);
    return ERROR_SUCCESS;
}

DWORD QueryServiceState(const wchar_t* name, DWORD* state) {
    if (state) *state = StandbyUtil::kServiceStopped;
    if (!name || !state) return 0x80070057u;
    const DWORD rc = StandbyUtil::WindowsServiceMgr::QueryServiceState(name, state);
    if (rc != ERROR_SUCCESS) GetModuleLog().Log(kLogError, rc, L"OpenService failed (%d)\n", rc);
    return rc;
}

int GetVersionByString(const std::wstring& text, uint32_t* major, uint32_t* minor, uint32_t* build) {
    int a = static_cast<int>(*major), b = static_cast<int>(*minor), c = static_cast<int>(*build);
    const int n = std::swscanf(text.c_str(), L"%d.%d.%d", &a, &b, &c);
    if (n == EOF) return -1;
    *major = static_cast<uint32_t>(a);
    *minor = static_cast<uint32_t>(b);
    *build = static_cast<uint32_t>(c);
    return 0;
}

extern "C" DWORD InstallVMwareTools() {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        try {
            WmiHostContext hold;
            if (IsVMToolsServicePresent()) {
                log.Log(kLogInfo, 0, L"Returning with out installing vmware tools.");
                return ERROR_SUCCESS;
            }
            const int64_t start = NowSeconds();
            SetupCommand command;
            for (;;) {
                const DWORD rc = FindVMwareToolsSetup(command);
                if (rc == ERROR_SUCCESS) break;
                if (NowSeconds() - start >= 180) {
                    log.Log(kLogError, rc, L"fail to get setup file and retry timeout");
                    return rc;
                }
                log.Log(kLogInfo, rc, L"fail to get setup file and retry after 5 seconds");
                Pause(5000);
            }
            log.Log(kLogInfo, 0, L"Invoking command, command=%s", command.Text().c_str());
            const DWORD result = RunSetup(command);
            log.Log(kLogInfo, result, L"Command returned  %d", result);
            return result;
        } catch (...) {
            return 0xFFFFFFFFu;
        }
    });
}

extern "C" DWORD InstallIntegrationService(bool quiet, bool allowRestart) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"begin InstallIntegrationService");
        DWORD result = ERROR_SUCCESS;
        try {
            WmiHostContext context;
            if (IsMicrosoftBaseBoard(context) && !IsHeartbeatServicePresent(context)) {
                std::wstring path;
                result = FindIntegrationServiceSetup(path);
                if (result == ERROR_SUCCESS) {
                    SetupCommand command{path, {}};
                    if (quiet) command.args.push_back(L"/quiet");
                    if (!allowRestart) command.args.push_back(L"/norestart");
                    log.Log(kLogDetail, 0, L"begin install integration service from iso: %s", command.Text().c_str());
                    result = RunSetup(command);
                    log.Log(kLogDetail, result, L"finish install integration service from iso");
                }
            }
        } catch (...) {
            result = 0xFFFFFFFFu;
        }
        log.Log(kLogInfo, result, L"finish InstallIntegrationService");
        return result;
    });
}

extern "C" DWORD CheckVMToolStatus(bool* installed, bool* running) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        if (!installed || !running) return 0x80070057u;
        *installed = false;
        *running = false;
        log.Log(kLogInfo, 0, L"CheckVMToolStatus begin...");
        DWORD rc = ERROR_SUCCESS;
        std::wstring path;
        try {
            WmiHostContext hold;
            const DWORD pathRc = GetVmToolInstallPath(path);
            if (pathRc != ERROR_SUCCESS) {
                log.Log(kLogError, pathRc, L"GetVmToolInstallPath failed, rc = %d", pathRc);
            } else if (!(*installed = IsVMToolsServicePresent())) {
                log.Log(kLogInfo, 0, L"CheckVMToolStatus, vmtool service does not exists");
            } else {
                DWORD state = 0;
                rc = QueryServiceState(L"VMTools", &state);
                if (rc != ERROR_SUCCESS) {
                    log.Log(kLogError, rc, L"CheckVMToolStatus, check state failed, rc = %d", rc);
                } else if (state != StandbyUtil::kServiceRunning) {
                    log.Log(kLogInfo, 0, L"CheckVMToolStatus, the VMTools is not running, state = %d", state);
                } else {
                    *running = true;
                }
            }
        } catch (...) {
            rc = 0xFFFFFFFFu;
        }
        log.Log(kLogInfo, 0, L"CheckVMToolStatus end.");
        log.Log(kLogInfo, rc, L"Installed = %s, path = %s, running = %s, rc = %d", *installed ? L"true" : L"false",
                path.c_str(), *running ? L"true" : L"false", rc);
        return rc;
    });
}

extern "C" DWORD GetVddkVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        static const wchar_t* fn = L"GetVddkVersion";
        CModuleLog& log = GetModuleLog();
        if (!major || !minor || !build) return 0x80070057u;
        *major = *minor = *build = 0;
        DWORD rc = ERROR_SUCCESS;
        try {
            std::wstring install;
            rc = GetVddkInstallPath(install);
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"%s: GetVddkInstallPath failed, rc = %d", fn, rc);
            } else {
                const std::wstring library = EnsureTrailingBackslash(install) + L"bin\\vddk64\\bin\\vixDiskLib.dll";
                WORD machine = 0;
                rc = GetModuleImageVersion(library, &machine);
                if (rc == ERROR_SUCCESS) {
                    log.Log(kLogInfo, 0, L"GetVddkVersion, path = %s, imageType = 0x%08X", library.c_str(), machine);
                    if (machine != 0x8664) {
                        log.Log(kLogWarning, 0, L"GetVddkVersion, ImageType not compatible, set all vers to 0");
                    } else {
                        DWORD handle = 0;
                        const DWORD size = GetFileVersionInfoSizeW(library.c_str(), &handle);
                        std::vector<uint8_t> block(size ? size : 1);
                        const void* value = nullptr;
                        UINT len = 0;
                        if (size == 0) {
                            rc = GetLastError();
                            log.Log(kLogError, rc, L"%s: GetFileVersionInfoSizeW failed, rc = %d", fn, rc);
                        } else if (!GetFileVersionInfoW(library.c_str(), handle, size, block.data())) {
                            rc = GetLastError();
                            log.Log(kLogError, rc, L"%s: GetFileVersionInfoW failed, rc = %d", fn, rc);
                        } else if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len)) {
                            rc = GetLastError();
                            log.Log(kLogError, rc, L"%s: VerQueryValueW 1 failed, rc = %d", fn, rc);
                        } else if (len >= 4) {
                            const auto* pair = static_cast<const uint8_t*>(value);
                            const unsigned lang = plat::LoadLe<uint16_t>(pair), page = plat::LoadLe<uint16_t>(pair + 2);
                            wchar_t sub[64];
                            std::swprintf(sub, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", lang, page);
                            const void* text = nullptr;
                            UINT chars = 0;
                            if (!VerQueryValueW(block.data(), sub, &text, &chars)) {
                                rc = GetLastError();
                                log.Log(kLogError, rc, L"%s: VerQueryValueW 2 failed, subblock = %s, rc = %d", fn, sub,
                                        rc);
                            } else {
                                std::wstring version;
                                for (const auto* c = static_cast<const char16_t*>(text);
                                     c && *c && version.size() < chars; ++c)
                                    version.push_back(static_cast<wchar_t>(*c));
                                if (GetVersionByString(version, major, minor, build) != 0) {
                                    rc = 0xFFFFFFFFu;
                                    log.Log(kLogError, rc, L"%s: GetVersionByString failed, str_ver = %s, rc = %d", fn,
                                            version.c_str(), -1);
                                }
                            }
                        }
                    }
                }
            }
        } catch (...) {
            rc = 0xFFFFFFFFu;
        }
        log.Log(kLogInfo, rc, L"%s: GetVddkVersion , ver = %d.%d.%d", fn, *major, *minor, *build);
        return rc;
    });
}
