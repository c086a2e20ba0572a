#include "SetupShellApp.h"

#include "CommandLine.h"
#include "Files.h"
#include "Ini.h"
#include "Module.h"
#include "Registry.h"
#include "Text.h"
#include "ToolLog.h"
#include "Volumes.h"

namespace {

constexpr size_t kValueChars = 259;  // what the private-profile buffers hold

#define SS_LOG(level, ...) WriteToolLog(level, nullptr, __VA_ARGS__)

bool BeginsNoCase(const std::wstring& text, const wchar_t* prefix) {
    const std::wstring p(prefix);
    return text.size() >= p.size() && plat::EqualsNoCase(text.substr(0, p.size()), p);
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t')) ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t')) --e;
    return s.substr(b, e - b);
}

void ReplaceAll(std::wstring* s, const std::wstring& from, const std::wstring& to, size_t start = 0) {
    for (size_t at = s->find(from, start); at != std::wstring::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

// Doubled backslashes after the first character made single (a leading
// "\\" of a share stays), and every double quote removed.
std::wstring CleanPath(std::wstring path) {
    while (path.find(L"\\\\", 1) != std::wstring::npos) ReplaceAll(&path, L"\\\\", L"\\", 1);
    ReplaceAll(&path, L"\"", L"");
    return path;
}

// A service's image path as the program's file: cleaned and cut after
// ".exe"; an image path without ".exe" (a program of this host) gives its
// first word by the command-line rules.
std::wstring ServiceFileOf(const std::wstring& image) {
    if (image.find(L".exe") == std::wstring::npos) {
        const std::vector<std::wstring> words = plat::SplitCommandLine(image);
        return words.empty() ? std::wstring() : CleanPath(words[0]);
    }
    std::wstring path = CleanPath(image);
    const size_t exe = path.find(L".exe");
    if (exe != std::wstring::npos && exe + 4 < path.size()) path.resize(exe + 4);
    return path;
}

std::wstring Profile(const std::wstring& section, const std::wstring& key, const std::wstring& file) {
    std::wstring v = plat::GetPrivateProfileString(section, key, L"", file);
    if (v.size() > kValueChars) v.resize(kValueChars);
    return v;
}

std::wstring WithBackslash(std::wstring path) {
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    return path;
}

bool ReadMachineString(const std::wstring& key, const std::wstring& name, DWORD sam, std::wstring* value) {
    plat::RegKey k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, sam, k.put()) != ERROR_SUCCESS) return false;
    if (plat::RegGetString(k.get(), name, value) != ERROR_SUCCESS) return false;
    if (value->size() > kValueChars) value->resize(kValueChars);
    return true;
}

}  // namespace

bool SetupServiceCalls::Load(const std::wstring& folder) {
    plat::Library lib;
    if (lib.Load(plat::JoinPath(folder, L"libSetupService.so")) != 0) return false;
    isWindowsFirewallStarted = reinterpret_cast<PFN_IsWindowsFirewallStarted>(lib.GetProc("IsWindowsFirewallStarted"));
    isWFCOMPermission = reinterpret_cast<PFN_IsWFCOMPermission>(lib.GetProc("IsWFCOMPermission"));
    wfcomGetCurrentProfile = reinterpret_cast<PFN_WFCOMGetCurrentProfile>(lib.GetProc("WFCOMGetCurrentProfile"));
    getServiceFileName = reinterpret_cast<PFN_GetServiceFileName>(lib.GetProc("GetServiceFileName"));
    isWindowsFirewallAddedFor =
        reinterpret_cast<PFN_IsWindowsFirewallAddedFor>(lib.GetProc("IsWindowsFirewallAddedFor"));
    windowsFirewallAdd = reinterpret_cast<PFN_WindowsFirewallAdd>(lib.GetProc("WindowsFirewallAdd"));
    windowsFirewallRemove = reinterpret_cast<PFN_WindowsFirewallRemove>(lib.GetProc("WindowsFirewallRemove"));
    const bool all = isWindowsFirewallStarted && isWFCOMPermission && wfcomGetCurrentProfile && getServiceFileName &&
                     isWindowsFirewallAddedFor && windowsFirewallAdd && windowsFirewallRemove;
    lib.Detach();
    return all;
}

void CSetupShellApp::ParseCommandLine(const std::vector<std::wstring>& args) {
    for (const std::wstring& arg : args) {
        if (arg.empty() || (arg[0] != L'-' && arg[0] != L'/')) continue;
        const std::wstring body = arg.substr(1);
        if (plat::EqualsNoCase(body, L"Q")) m_silent = true;
        if (BeginsNoCase(body, L"M")) m_links = true;
        if (BeginsNoCase(body, L"REMOVE")) {
            m_remove = true;
            m_install = false;
        }
        if (BeginsNoCase(body, L"F")) {
            m_force = true;
            m_install = false;
        }
        if (BeginsNoCase(body, L"LANGUAGEID")) m_languageId = body.size() > 11 ? body.substr(11) : std::wstring();
        if (BeginsNoCase(body, L"PRODUCTNAME")) m_productName = body.size() > 12 ? body.substr(12) : std::wstring();
    }
}

bool CSetupShellApp::GetInstallPath() {
    std::wstring path;
    // The 64-bit view on 64-bit Windows; else the program's own (32-bit) one.
    const DWORD view = IsWindows64() ? KEY_READ : (KEY_READ | KEY_WOW64_32KEY);
    if (!ReadMachineString(L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane", L"Path", view, &path) || path.empty()) return false;
    m_installPath = WithBackslash(path);
    return true;
}

CSetupShellApp::Next CSetupShellApp::InitInstance(const std::vector<std::wstring>& args, const std::wstring& workPath) {
    SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): start....");
    const auto end = [] {
        SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): end....");
        return Next::End;
    };
    if (!m_service.isWindowsFirewallStarted()) {
        SS_LOG(kToolLogWarning,
               L"CSetupShellApp::InitInstance(): Windows Firewall Service don't start, fail to call "
               L"FW COM interface! SetupShell exit!");
        return end();
    }
    if (!args.empty()) {
        std::wstring line;
        for (const std::wstring& a : args) line += (line.empty() ? L"" : L" ") + a;
        SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): start to parse commandline(%s)", line.c_str());
        ParseCommandLine(args);
    }
    m_workPath = WithBackslash(workPath);
    SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): get the current work path(%s)", m_workPath.c_str());
    if (!GetInstallPath()) {
        SS_LOG(kToolLogError, L"CSetupShellApp::InitInstance(): can not get the installation path.");
        return end();
    }
    SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): get the installation path(%s)", m_installPath.c_str());
    wchar_t windows[260] = {};
    GetWindowsDirectoryW(windows, 260);
    m_windowsPath = windows;
    SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): get the windows path(%s)", m_windowsPath.c_str());

    if (m_service.isWFCOMPermission()) {
        SS_LOG(kToolLogInfo,
               L"CSetupShellApp::InitInstance(): the current OS supports Windows Firewall with Advanced "
               L"Security COM API.");
        m_advancedFirewall = true;
        LONG types = 0;
        wchar_t text[520] = {};
        if (m_service.wfcomGetCurrentProfile(&types, text, 520)) {
            m_profileTypes = types;
            SS_LOG(kToolLogInfo, L"CSetupShellApp::InitInstance(): get the current network location types(%d).", types);
            if (m_profileTypes & 1)
                SS_LOG(kToolLogInfo,
                       L"CSetupShellApp::InitInstance(): the current network location type includes (Domain).");
            else
                m_profileTypes |= 1;
            if (m_profileTypes & 2)
                SS_LOG(kToolLogInfo,
                       L"CSetupShellApp::InitInstance(): the current network location type includes (Private).");
            if (m_profileTypes & 4)
                SS_LOG(kToolLogInfo,
                       L"CSetupShellApp::InitInstance(): the current network location type includes (Public).");
        }
    } else {
        SS_LOG(kToolLogInfo,
               L"CSetupShellApp::InitInstance(): the current OS can not support Windows Firewall with "
               L"Advanced Security COM API.");
        m_advancedFirewall = false;
    }
    m_os.GetOSVersion();
    if (!InitSetupData()) {
        SS_LOG(kToolLogWarning, L"CSetupShellApp::InitInstance(): fail to InitSetupData");
        return end();
    }
    if (m_install && m_installList.empty()) {
        SS_LOG(kToolLogInfo,
               L"CSetupShellApp::InitInstance(): no service and application need to be added to "
               L"Firewall Exceptions.");
        return end();
    }
    if (m_remove && m_removeList.empty()) {
        SS_LOG(kToolLogInfo,
               L"CSetupShellApp::InitInstance(): no service and application need to be removed from "
               L"Firewall Exceptions.");
        return end();
    }
    if (m_allAdded) {
        SS_LOG(kToolLogInfo,
               L"CSetupShellApp::InitInstance(): all the services and applications have been in "
               L"Firewall Exceptions,so no need to handle them again.");
        return end();
    }
    return m_silent || m_remove ? Next::Work : Next::Wizard;
}

bool CSetupShellApp::InitSetupData() {
    m_installFile = m_workPath.empty() ? std::wstring(L"SetupShell.inf") : m_workPath + L"SetupShell.inf";
    const bool is64 = IsWindows64() != FALSE;
    const DWORD view = is64 ? KEY_READ : (KEY_READ | KEY_WOW64_32KEY);
    const std::wstring versionKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    std::wstring programFiles;
    if (!ReadMachineString(versionKey, L"ProgramFilesDir", view, &programFiles)) {
        SS_LOG(kToolLogWarning, L"CSetupShellApp::InitSetupData() - Can not get the program files folder on 32bit!");
        programFiles.clear();
    }
    while (!programFiles.empty() && programFiles.back() == L'\\') programFiles.pop_back();
    m_sharedComponentsPath = programFiles + L"\\ZQ\\SharedComponents\\";
    m_sharedComponents32Path.clear();
    if (is64) {
        std::wstring x86;
        if (!ReadMachineString(versionKey, L"ProgramFilesDir (x86)", view, &x86)) {
            SS_LOG(kToolLogInfo, L"CSetupShellApp::InitSetupData() - Can not get the program files folder on 64bit!");
            x86.clear();
        }
        m_sharedComponents32Path = WithBackslash(x86) + L"ZQ\\SharedComponents\\";
        if (plat::PathExists(m_sharedComponents32Path))
            SS_LOG(kToolLogInfo, L"CSetupShellApp::InitSetupData(): get the sharecomponnets 32bit base path (%s)!",
                   m_sharedComponents32Path.c_str());
        else
            SS_LOG(kToolLogWarning,
                   L"CSetupShellApp::InitSetupData(): fail to access the sharecomponnets 32bit base path (%s)!",
                   m_sharedComponents32Path.c_str());
    }
    m_removeFile = plat::Format(L"%s%s\\%s", m_installPath.c_str(), L"Setup", L"SetupShellRemove.inf");
    if (m_install) {
        m_installList.clear();
        return GetInstallData();
    }
    if (m_remove) {
        m_removeList.clear();
        return GetRemoveData();
    }
    return false;
}

bool CSetupShellApp::Append(std::vector<_tagFirewallItem>* list, const std::wstring& name, const std::wstring& file) {
    if (list->size() >= kMaxFirewallItems) return false;
    list->push_back(_tagFirewallItem{name, file, 0});
    return true;
}

std::wstring CSetupShellApp::ExpandFolderMacros(std::wstring folder) const {
    const std::pair<const wchar_t*, const std::wstring*> macros[] = {
        {L"<SharedComponentsBasePath>", &m_sharedComponentsPath},
        {L"<SharedComponents32On64BasePath>", &m_sharedComponents32Path},
        {L"<InstallPath>", &m_installPath},
        {L"<WindowsPath>", &m_windowsPath},
    };
    for (const auto& [macro, value] : macros) {
        if (!value->empty() && folder.find(macro) != std::wstring::npos) ReplaceAll(&folder, macro, *value);
    }
    return folder;
}

bool CSetupShellApp::GetInstallData() {
    SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: get the inf file (m_strInfFile=%s)", m_installFile.c_str());
    if (!plat::PathExists(m_installFile)) {
        SS_LOG(kToolLogWarning, L"CSetupShellApp::GetInstallData: The inf file (m_strInfFile=%s) don't exist.",
               m_installFile.c_str());
        return false;
    }
    const std::wstring& inf = m_installFile;
    // The OS list of entry n, logged as it is read.
    const auto osList = [&](const std::wstring& section, int n) {
        const std::wstring key = L"DependOnOS" + std::to_wstring(n);
        const std::wstring list = Profile(section, key, inf);
        SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: get the OS dependent flag (%s) of %s.", list.c_str(),
               key.c_str());
        return list;
    };
    // Whether the list allows this system (an empty one allows every system).
    const auto allows = [&](const std::wstring& list) { return Trim(list).empty() || m_os.CheckDependOS(list); };
    // A program of a service or of either application section (kind "service"
    // or "app" in the lines): present (else logged at missingLevel), allowed
    // on this system, then listed.
    const auto take = [&](const std::wstring& name, const std::wstring& path, const std::wstring& os, bool present,
                          int missingLevel, const wchar_t* kind) {
        if (!present) {
            SS_LOG(missingLevel, L"CSetupShellApp::GetInstallData: can't access the %s file(%s).", kind, path.c_str());
            return;
        }
        if (!allows(os)) {
            SS_LOG(kToolLogInfo,
                   L"CSetupShellApp::GetInstallData: get the %s file(%s).but it is not permited on this OS.", kind,
                   path.c_str());
            return;
        }
        if (Append(&m_installList, name, path))
            SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: get the %s file(%s).", kind, path.c_str());
    };

    for (int n = 0; n < 100; ++n) {
        const std::wstring service = Profile(L"ServiceName", L"ServiceName" + std::to_wstring(n), inf);
        if (service.empty()) break;
        wchar_t image[260] = {};
        if (!m_service.getServiceFileName(service.c_str(), image, 260) || !image[0]) {
            SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: the service(%s) don't exist.", service.c_str());
            continue;
        }
        SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: get the full path (%s) of service(%s)).", image,
               service.c_str());
        const std::wstring os = osList(L"ServiceName", n);
        const std::wstring path = ServiceFileOf(image);
        take(service, path, os, plat::PathExists(path), kToolLogInfo, L"service");
    }

    for (int n = 0; n < 100; ++n) {
        const std::wstring key = L"AppName" + std::to_wstring(n);
        const std::wstring app = Profile(L"Application", key, inf);
        if (app.empty()) break;
        plat::FileInfo info;
        if (plat::Fs().GetInfo(app, &info) == 0 && !(info.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: the application(%s) can access directly.",
                   key.c_str());
            Append(&m_installList, key, app);
            continue;
        }
        const std::wstring rootKey = Profile(L"Application", L"AppRootKey" + std::to_wstring(n), inf);
        const std::wstring subKey = Profile(L"Application", L"AppSubKey" + std::to_wstring(n), inf);
        SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: szAppName=%s;szAppRootKey=%s;szAppSubKey=%s;",
               app.c_str(), rootKey.c_str(), subKey.c_str());
        const std::wstring os = osList(L"Application", n);
        if (rootKey.size() < 2 || subKey.size() < 2) continue;
        plat::RegKey k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, rootKey.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, k.put()) !=
            ERROR_SUCCESS) {
            SS_LOG(kToolLogInfo, L"CSetupShellApp::GetInstallData: don't open the regisry(%s)", rootKey.c_str());
            continue;
        }
        std::wstring folder;
        if (plat::RegGetString(k.get(), subKey, &folder) != ERROR_SUCCESS) continue;
        if (folder.size() > kValueChars) folder.resize(kValueChars);
        const std::wstring path = CleanPath(folder + L"\\" + app);
        take(app, path, os, plat::PathExists(path), kToolLogWarning, L"app");
    }

    for (int n = 0; n < 100; ++n) {
        const std::wstring app = Profile(L"SpecApplication", L"AppName" + std::to_wstring(n), inf);
        const std::wstring appPath = Profile(L"SpecApplication", L"AppPath" + std::to_wstring(n), inf);
        if (app.empty() || appPath.empty()) break;
        std::wstring folder = ExpandFolderMacros(appPath);
        if (!plat::PathExists(folder)) {
            SS_LOG(kToolLogWarning, L"CSetupShellApp::GetInstallData: can't access the path(%s).", folder.c_str());
            continue;
        }
        while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
        std::wstring path = folder + L"\\" + app;
        while (path.find(L"\\\\", 1) != std::wstring::npos) ReplaceAll(&path, L"\\\\", L"\\", 1);
        const std::wstring os = osList(L"SpecApplication", n);
        const bool underWindows =
            !m_windowsPath.empty() && plat::ToLower(path).find(plat::ToLower(m_windowsPath)) != std::wstring::npos;
        take(app, path, os, plat::PathExists(path) || underWindows, kToolLogInfo, L"app");
    }
    ParseStatus();
    return true;
}

void CSetupShellApp::ParseStatus() {
    bool all = true;
    for (_tagFirewallItem& item : m_installList) {
        if (item.file.empty()) continue;
        wchar_t text[1040] = {};
        if (m_service.isWindowsFirewallAddedFor(item.file.c_str(), item.name.c_str(), m_profileTypes, text, 1040)) {
            item.state = 1;
            SS_LOG(kToolLogInfo, L"CSetupShellApp::ParseStatus: The service(%s) has been in FW Exceptions.",
                   item.file.c_str());
        } else {
            item.state = 0;
            all = false;
            SS_LOG(kToolLogInfo, L"CSetupShellApp::ParseStatus: The service(%s) isn't in FW Exceptions,ERROR:%s.",
                   item.file.c_str(), text);
        }
    }
    m_allAdded = all;
}

bool CSetupShellApp::GetRemoveData() {
    SS_LOG(kToolLogInfo, L"CSetupShellApp::GetRemoveData: get the inf file (m_strShareComponentFile=%s)",
           m_removeFile.c_str());
    if (!plat::PathExists(m_removeFile)) {
        SS_LOG(kToolLogInfo, L"CSetupShellApp::GetRemoveData: The inf file (m_strShareComponentFile=%s) don't exist.",
               m_removeFile.c_str());
        return false;
    }
    for (int n = 0; n < 100; ++n) {
        const std::wstring file = Profile(L"SCApplication", L"ServiceFile" + std::to_wstring(n), m_removeFile);
        if (file.empty()) break;
        const std::wstring name = Profile(L"SCApplication", L"ServiceName" + std::to_wstring(n), m_removeFile);
        Append(&m_removeList, name, CleanPath(file));
    }
    return true;
}

void CSetupShellApp::SetupShell() {
    for (const _tagFirewallItem& item : m_installList) {
        if (!item.file.empty() && item.state == 0) {
            wchar_t error[520] = {};
            if (m_service.windowsFirewallAdd(item.file.c_str(), item.name.c_str(), m_profileTypes, error, 520))
                SS_LOG(kToolLogInfo, L"CSetupShellApp::SetupShell: Adding the service (name=%s;file=%s) successfully",
                       item.name.c_str(), item.file.c_str());
            else
                SS_LOG(kToolLogInfo, L"CSetupShellApp::SetupShell: fail to add the service(name=%s;file=%s),ERROR:%s",
                       item.name.c_str(), item.file.c_str(), error);
        } else {
            SS_LOG(kToolLogInfo,
                   L"CSetupShellApp::SetupShell: don't need to add the service (name=%s;file=%s) because it has been "
                   L"added before.",
                   item.name.c_str(), item.file.c_str());
        }
    }
    BackupServicesForRemove(m_installList);
}

void CSetupShellApp::BackupServicesForRemove(const std::vector<_tagFirewallItem>& items) {
    // What the file holds already, read once.
    m_removeList.clear();
    (void)GetRemoveData();
    std::vector<std::wstring> lines;
    if (plat::PathExists(m_removeFile)) lines = plat::GetPrivateProfileSection(L"SCApplication", m_removeFile);
    std::vector<_tagFirewallItem> recorded = m_removeList;
    bool added = false;
    for (const _tagFirewallItem& item : items) {
        bool known = false;
        for (const _tagFirewallItem& r : recorded) known = known || plat::EqualsNoCase(r.file, item.file);
        if (known) {
            SS_LOG(kToolLogInfo,
                   L"CSetupShellApp::BackupServiceForRemove: the file(%s) has been in SetupShell.inf, no need to add "
                   L"it for remove.",
                   item.file.c_str());
            continue;
        }
        const std::wstring k = std::to_wstring(recorded.size());
        for (const auto& [key, value] :
             {std::pair{L"ServiceName" + k, item.name}, std::pair{L"ServiceFile" + k, item.file}}) {
            lines.push_back(key + L"=" + value);
            SS_LOG(kToolLogInfo,
                   L"CSetupShellApp::BackupServiceForRemove: write the string(section=%s;%s=%s) into the file(%s)",
                   L"SCApplication", key.c_str(), value.c_str(), m_removeFile.c_str());
        }
        recorded.push_back(item);
        added = true;
    }
    if (!added && plat::PathExists(m_removeFile)) return;
    // One rewrite of the whole file (made when missing, plain text): a run
    // that stops half-way leaves the old list or the new one, never a part.
    if (const DWORD rc = plat::WritePrivateProfileSection(L"SCApplication", lines, m_removeFile))
        SS_LOG(kToolLogWarning,
               L"CSetupShellApp::BackupServiceForRemove: File(%s) could not be opened or created,ERROR:%d",
               m_removeFile.c_str(), static_cast<int>(rc));
}

void CSetupShellApp::RemoveFW() {
    for (const _tagFirewallItem& item : m_removeList) {
        if (item.file.empty()) {
            SS_LOG(kToolLogInfo, L"CSetupShellApp::BackupServiceForRemove: no data to remove");
            continue;
        }
        if (!m_force && plat::PathExists(item.file)) {
            SS_LOG(kToolLogInfo,
                   L"CSetupShellApp::BackupServiceForRemove: no need to remove the service(%s) from FW Exceptions; "
                   L"the service is active.",
                   item.file.c_str());
            continue;
        }
        SS_LOG(kToolLogInfo, L"CSetupShellApp::BackupServiceForRemove: remove the service(%s) from FW Exceptions",
               item.file.c_str());
        wchar_t error[520] = {};
        if (m_service.windowsFirewallRemove(item.file.c_str(), item.name.c_str(), error, 520))
            SS_LOG(kToolLogInfo, L"CSetupShellApp::SetupShell: remove the service (name=%s;file=%s) successfully",
                   item.name.c_str(), item.file.c_str());
        else
            SS_LOG(kToolLogWarning, L"CSetupShellApp::SetupShell: fail to remove the service(name=%s;file=%s),ERROR:%s",
                   item.name.c_str(), item.file.c_str(), error);
    }
}
