// SetupLauncher: runs one database step of the central management
// application for the installer. The setup file (Setup.icf) names the step
// (BackendFunc) and its parameters; secrets in it are in the data cipher's
// text form (CryptShim). The program lives in a subfolder of the home folder:
// <home>BIN holds libDbSetup.so, <home>TOMCAT\JRE\jre7 the Java runtime, and
// FirewallSetup lies beside the program.
//
//   SetupLauncher /i:<setup file> [/l:<log file>]
//   SetupLauncher /u [/l:<log file>]          (uninstall: the upgrade step)
//
// Exit code: the step's result, -1 (255) for a failure of its own.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CryptShim.h"
#include "DbSetup.h"
#include "Environment.h"
#include "Files.h"
#include "Ini.h"
#include "LauncherLog.h"
#include "Module.h"
#include "Process.h"
#include "ProcessStart.h"
#include "Secret.h"
#include "ServiceConfig.h"
#include "ServiceControl.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr size_t kMaxText = 259;
constexpr size_t kMaxCipherText = 5199;
constexpr DWORD kFirewallWaitMs = 300000;
constexpr const wchar_t* kCentralService = L"ZQQorAppSvc";
constexpr const wchar_t* kBrowserService = L"SQLBrowser";

CLauncherLog g_log;

std::wstring Folder(const std::wstring& path) {
    const size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep);
}

std::wstring ProgramPath() { return plat::GetExecutablePath(); }
// The home folder: the program's folder, one level up.
std::wstring HomeFolder() { return Folder(Folder(ProgramPath())); }

std::wstring ReadText(const std::wstring& file, const wchar_t* section, const wchar_t* key, size_t max) {
    std::wstring value = plat::GetPrivateProfileString(section, key, L"", file);
    if (value.size() > max) value.resize(max);
    return value;
}

int ReadInt(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    return static_cast<int>(plat::GetPrivateProfileInt(section, key, 0, file));
}

// A secret of the setup file in the clear (at most 259 characters); empty
// when it cannot be deciphered.
plat::SecretString ReadSecret(const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    const std::wstring text = ReadText(file, section, key, kMaxCipherText);
    if (text.empty()) return plat::SecretString();
    DWORD size = 0;
    if (QxDecryptString(text.c_str(), nullptr, &size) || size == 0) return plat::SecretString();
    std::vector<wchar_t> plain(size, L'\0');
    plat::SecretString secret;
    if (QxDecryptString(text.c_str(), plain.data(), &size)) {
        std::wstring value(plain.data(), size);
        if (value.size() > kMaxText) value.resize(kMaxText);
        secret = plat::SecretString(value);
        plat::WipeSecret(value);
    }
    plat::WipeSecret(plain.data(), plain.size() * sizeof(wchar_t));
    return secret;
}

// ---- Services ------------------------------------------------------------------------------

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
};

bool QueryState(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS st;
    if (!QueryServiceStatus(service, &st)) return false;
    *state = st.dwCurrentState;
    return true;
}

// A stop waits 32 seconds at the most.
bool StopAndWait(const wchar_t* name) { return plat::StopServiceAndWait(name, 32000) == 0; }

bool EnableService(const wchar_t* name) {
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (!manager.h) {
        std::printf("OpenSCManager failed (%u)\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    ServiceHandle service{OpenServiceW(manager.h, name, SERVICE_ALL_ACCESS)};
    if (!service.h) {
        std::printf("OpenService failed (%u)\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    const DWORD rc = plat::SetServiceStartType(name, SERVICE_AUTO_START);
    if (rc) {
        std::printf("ChangeServiceConfig failed (%u)\n", static_cast<unsigned>(rc));
        return false;
    }
    std::printf("Service enabled successfully.\n");
    return true;
}

// A disabled service is set to start automatically and started once more.
bool StartAndWait(const wchar_t* name, bool mayEnable = true) {
    const DWORD rc = plat::StartServiceAndWait(name);
    if (rc == ERROR_SERVICE_DISABLED && mayEnable) return EnableService(name) && StartAndWait(name, false);
    return rc == 0;
}

void RestartService(const wchar_t* name) {
    {
        ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
        ServiceHandle service{manager.h ? OpenServiceW(manager.h, name, SERVICE_QUERY_STATUS) : nullptr};
        if (!service.h) {
            g_log.Log(L"Error: The service %s does not exist.", name);
            return;
        }
    }
    g_log.Log(L"Stopping Service %s", name);
    if (!StopAndWait(name)) {
        g_log.Log(L"Error: Fail to stop service %s.", name);
        return;
    }
    g_log.Log(L"Successful to stop service %s", name);
    g_log.Log(L"Starting Service %s", name);
    if (StartAndWait(name))
        g_log.Log(L"Successful to start service %s", name);
    else
        g_log.Log(L"Error: Fail to start service %s.", name);
}

// "Running": the service can be opened and is not stopped.
bool IsRunning(const wchar_t* name) {
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    ServiceHandle service{manager.h ? OpenServiceW(manager.h, name, SERVICE_QUERY_STATUS) : nullptr};
    DWORD state = 0;
    return service.h && QueryState(service.h, &state) && state != SERVICE_STOPPED;
}

void CheckBrowser(const std::wstring& icf) {
    const int type = ReadInt(icf, L"DBINFO", L"DBType");
    if ((type == 1 || type == 2) && !IsRunning(kBrowserService)) (void)StartAndWait(kBrowserService);
}

// ---- Firewall exception --------------------------------------------------------------------

// FirewallSetup beside this program, started by argument vector. Its exit
// codes arrive as their low byte: 0, 96001 and 96002 are success.
void FirewallException(bool add) {
    const std::wstring self = ProgramPath();
    const std::wstring tool = Folder(self) + L"\\FirewallSetup";
    if (!plat::PathExists(tool)) {
        g_log.Log(L"Error: Cannot find module %s", tool.c_str());
        return;
    }
    g_log.Log(L"%s firewall exception file list: %s. ", add ? L"Adding into" : L"Removing from ", self.c_str());
    g_log.Log(L"Launch Command : %s",
              (L"\"" + tool + L"\" " + (add ? L"/a" : L"/r") + L" /f \"" + self + L"\"").c_str());
    plat::ProcessStart start;
    start.program = tool;
    start.args = {add ? L"/a" : L"/r", L"/f", self};
    plat::RunLimits limits;
    limits.timeLimitMs = kFirewallWaitMs;
    std::string output;
    DWORD exitCode = 0;
    const DWORD rc = plat::RunCapturingOutputLimited(start, limits, &output, &exitCode);
    if (rc == ERROR_TIMEOUT) {
        g_log.Log(L"FirewallSetup.exe exit code = %d", -1);
        return;
    }
    if (rc) {
        g_log.Log(L"Launch command line failed, error = %d", static_cast<int>(rc));
        return;
    }
    g_log.Log(L"FirewallSetup.exe exit code = %d", static_cast<int>(exitCode));
    const DWORD low = exitCode & 0xFF;
    if (low != 0 && low != (96001u & 0xFF) && low != (96002u & 0xFF))
        g_log.Log(L"Error: the firewall exception was not %s", add ? L"added" : L"removed");
}

// ---- DbSetup -------------------------------------------------------------------------------

// The runtime of the home folder and libDbSetup.so, both by absolute path.
class SetupLibrary {
public:
    // The Java runtime of the home folder, loaded for the process.
    static bool LoadRuntime() {
        const std::wstring jvm = HomeFolder() + L"\\TOMCAT\\JRE\\jre7\\lib\\server\\libjvm.so";
        plat::Library runtime;
        if (runtime.Load(jvm) != ERROR_SUCCESS) {
            g_log.Log(L"The DLL does not exist: %s ", jvm.c_str());
            return false;
        }
        runtime.Detach();  // the VM stays for the process
        return true;
    }
    bool Load() {
        if (!LoadRuntime()) return false;
        const std::wstring path = HomeFolder() + L"\\BIN\\libDbSetup.so";
        if (!plat::PathExists(path) || m_library.Load(path) != ERROR_SUCCESS) {
            g_log.Log(L"The DLL does not exist: %s ", path.c_str());
            return false;
        }
        return true;
    }
    void* Get(const char* name) {
        void* p = m_library.GetProc(name);
        if (!p) g_log.Log(L"Fail to get function of %s", plat::FromUtf8(name).c_str());
        return p;
    }
    // The library stays: the VM it started keeps running threads.
    ~SetupLibrary() { m_library.Detach(); }

private:
    plat::Library m_library;
};

int DatabaseStep(const std::wstring& icf, int step) {
    CheckBrowser(icf);
    // Names without the Java runtime's environment: options of the user's
    // environment must not reach the VM.
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ::unsetenv("_JAVA_OPTIONS");
    SetupLibrary lib;
    if (!lib.Load()) return -1;
    int result = -1;
    if (step == 5) {
        auto call = reinterpret_cast<PFN_createDBOnlyUpgrade>(lib.Get("createDBOnlyUpgrade"));
        if (!call) return -1;
        g_log.Log(L"Calling createDBOnlyUpgrade() with no paramter...");
        result = call();
    } else {
        const bool overwrite = step == 2 || step == 4;
        const char* name = overwrite ? "createDBWithOverWrite" : "createDBWithoutOverWrite";
        auto call = reinterpret_cast<PFN_createDBWithOverWrite>(lib.Get(name));
        if (!call) return -1;
        std::wstring server = ReadText(icf, L"DBINFO", L"DBName", kMaxText);
        for (wchar_t& c : server)
            if (c == L',') c = L':';
        plat::SecretString user, password;
        if (ReadInt(icf, L"DBINFO", L"AuthType") == 1) {
            user = ReadSecret(icf, L"DBINFO", L"UserName");
            password = ReadSecret(icf, L"DBINFO", L"Password");
        }
        g_log.Log(overwrite ? L"Calling createDBWithOverWrite()..." : L"Calling createDBWithoutOverWrite()...");
        g_log.Log(L"Parameter url=%s, User=%s, Password=*******", server.c_str(), user.c_str());
        result = call(server.c_str(), user.c_str(), password.c_str());
    }
    g_log.Log(L"Function return value = %d", result);
    return result;
}

int CentralManagerStep(const std::wstring& icf) {
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ::unsetenv("_JAVA_OPTIONS");
    // Without the runtime nothing else is done.
    if (!SetupLibrary::LoadRuntime()) return -1;
    FirewallException(true);
    int result = -1;
    {
        SetupLibrary lib;
        auto call =
            lib.Load() ? reinterpret_cast<PFN_getCentralManagerDbTool>(lib.Get("getCentralManagerDbTool")) : nullptr;
        if (call) {
            const std::wstring host = ReadText(icf, L"REPORTINGX64", L"Server", kMaxText);
            const std::wstring user = ReadText(icf, L"REPORTINGX64", L"UserName", kMaxText);
            plat::SecretString password = ReadSecret(icf, L"REPORTINGX64", L"Password");
            const int port = ReadInt(icf, L"REPORTINGX64", L"Port");
            const int protocol = ReadInt(icf, L"REPORTINGX64", L"ConnectType");
            g_log.Log(L"Calling getCentralManagerDbTool...");
            g_log.Log(L"Parameter Host=%s, User=%s, Password=******, Port=%d, Protocol=%d", host.c_str(), user.c_str(),
                      port, protocol);
            result = call(host.c_str(), port, protocol, user.c_str(), password.c_str());
            g_log.Log(L"Function return value = %d", result);
        }
    }
    FirewallException(false);
    if (result == 0) RestartService(kCentralService);
    return result;
}

int RunStep(const std::wstring& icf) {
    const int step = ReadInt(icf, L"Install", L"BackendFunc");
    switch (step) {
        case 1:
            return CentralManagerStep(icf);
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            return DatabaseStep(icf, step);
        default:
            g_log.Log(L"Function to call undefined.");
            return -1;
    }
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const std::wstring p = prefix;
    return text.size() >= p.size() && plat::EqualsNoCase(text.substr(0, p.size()), p);
}

// The uninstall step's setup file, made by this run for this account alone:
// Setup.icf in the log file's folder, or in a private folder of its own in
// the temporary folder without a log file or when the log folder holds a
// Setup.icf already (another's file is never read, replaced or removed).
struct UninstallSetupFile {
    std::wstring file;
    std::wstring folder;  // the private folder this run made, or empty
    uint64_t device = 0, inode = 0;
};

bool CreateSetupFile(const std::wstring& folder, UninstallSetupFile* made) {
    made->file = folder + L"\\Setup.icf";
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    mode.permissions = 0600;
    std::unique_ptr<plat::IFile> file;
    return plat::Fs().Open(made->file, mode, &file) == ERROR_SUCCESS;
}

bool WriteUninstallSetupFile(const std::wstring& logFile, UninstallSetupFile* made) {
    const std::wstring logFolder = logFile.empty() ? std::wstring() : Folder(logFile);
    bool created = !logFolder.empty() && CreateSetupFile(logFolder, made);
    for (int i = 0; i < 100 && !created; ++i) {
        const std::wstring candidate =
            plat::UserTempFolder() +
            plat::Format(L"\\SetupLauncher-%u-%d", static_cast<unsigned>(GetCurrentProcessId()), i);
        if (plat::Fs().CreateDirectory(candidate, 0700) != ERROR_SUCCESS) continue;
        made->folder = candidate;
        created = CreateSetupFile(candidate, made);
    }
    if (!created) return false;
    g_log.Log(L"Temperary setup.icf: %s", made->file.c_str());
    if (plat::WritePrivateProfileString(L"Install", L"BackendFunc", L"5", made->file) != ERROR_SUCCESS) return false;
    // What this run wrote, so that only that is removed after the step.
    plat::FileInfo info;
    if (plat::Fs().GetInfo(made->file, &info) != ERROR_SUCCESS) return false;
    made->device = info.device;
    made->inode = info.inode;
    return true;
}

// Removes the setup file this run made (when the name still holds it) and
// the private folder it made for it; nothing else.
void RemoveUninstallSetupFile(const UninstallSetupFile& made) {
    plat::FileInfo info;
    if (made.inode != 0 && plat::Fs().GetInfo(made.file, &info) == ERROR_SUCCESS && info.device == made.device &&
        info.inode == made.inode)
        (void)plat::Fs().Delete(made.file);
    if (!made.folder.empty()) (void)plat::Fs().RemoveDirectory(made.folder);
}

int Run(int argc, char** argv) {
    if (argc < 2) return -1;
    std::wstring icf, logFile;
    bool uninstall = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = plat::FromUtf8(argv[i]);
        if (StartsWithNoCase(arg, L"/i:") && arg.size() > 3) {
            icf = arg.substr(3);
            if (!plat::PathExists(icf)) {
                g_log.Log(L"Icf file can not be found: %s", icf.c_str());
                return -1;
            }
        } else if (StartsWithNoCase(arg, L"/u")) {
            uninstall = true;
        } else if (StartsWithNoCase(arg, L"/l:") && arg.size() > 3) {
            logFile = arg.substr(3);
            g_log.SetFile(logFile);
        } else {
            g_log.Log(L"Parameter incorrect: %s", arg.c_str());
            return -1;
        }
    }
    g_log.Log(L"**********************Starting a new instance**************");
    UninstallSetupFile made;
    if (uninstall) {
        if (!WriteUninstallSetupFile(logFile, &made)) {
            g_log.Log(L"Fail to write the temporary setup file %s", made.file.c_str());
            RemoveUninstallSetupFile(made);
            return -1;
        }
        icf = made.file;
    } else {
        if (icf.empty()) {
            g_log.Log(L"Parameter incorrect: %s", L"/i:");
            return -1;
        }
        std::wstring folder = ReadText(icf, L"Install", L"LOGFolder", kMaxText);
        if (folder.empty()) folder = plat::UserTempFolder();
        if (folder.back() == L'\\' || folder.back() == L'/') folder.pop_back();
        g_log.SetFile(folder + L"\\SetupLauncher.log");
        g_log.Log(L"%s", icf.c_str());
    }
    const int result = RunStep(icf);
    if (uninstall) RemoveUninstallSetupFile(made);
    g_log.Log(L"Return value = %d", result);
    return result;
}

}  // namespace

// The Java VM's threads keep running: the process ends at once.
int main(int argc, char** argv) { plat::ExitProcessNow(Run(argc, argv)); }
