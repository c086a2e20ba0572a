#include "App/PatchInstApp.h"

#include <time.h>

#include <thread>

#include "App/CrashDump.h"
#include "App/HandOver.h"
#include "App/MessageBox.h"
#include "Conditions/CommandBlocker.h"
#include "Environment.h"
#include "Errors.h"
#include "Files.h"
#include "Handle.h"
#include "Ini.h"
#include "Operations/Operation.h"
#include "Operations/PatchCommonInfo.h"
#include "Patch/RollBack.h"
#include "Patch/XmlParser.h"
#include "Power.h"
#include "Text.h"
#include "Token.h"
#include "Utility/FileUtil.h"
#include "Utility/InstallerPaths.h"
#include "Utility/Localization.h"
#include "Utility/PathMacros.h"
#include "Utility/ProcessUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"
#include "Volumes.h"

namespace {

constexpr wchar_t kUtility[] = L"PatchSetupTool";
constexpr wchar_t kUtilityStrings[] = L"libPatchSetupStrings.so";

std::wstring WithoutTrailing(std::wstring text) {
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/' || text.back() == L' ')) text.pop_back();
    return text;
}

// A string of the resource library with its "%s" inserts filled in order; the
// text comes from a file, so nothing else in it is read as a format.
std::wstring FormatResource(UINT id, const std::wstring& a, const std::wstring& b = L"", const std::wstring& c = L"") {
    const std::wstring format = plat::LoadResourceString(id);
    const std::wstring* inserts[] = {&a, &b, &c};
    std::wstring out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] == L's' && next < 3) {
            out += *inserts[next++];
            ++i;
        } else if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] == L'%') {
            out += L'%';
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace

std::wstring MakeTimeStampName(long long unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    char text[64];
    if (!::localtime_r(&t, &local) || ::strftime(text, sizeof text, "ZQ_%Y%m%d_%H%M%S", &local) == 0) return L"";
    return plat::FromUtf8(text);
}

DWORD CreateRunFolder(const std::wstring& parent, const std::wstring& name, std::wstring* folder) {
    CreateDirectoryRecursive((WithoutTrailing(parent) + L"\\").c_str(), false);
    for (int suffix = 0; suffix < 10000; ++suffix) {
        const std::wstring candidate =
            WithoutTrailing(parent) + L"\\" + name + (suffix ? L"_" + std::to_wstring(suffix) : std::wstring());
        // Made and found new in one step: two runs of one second never share it.
        if (CreateDirectoryW(candidate)) {
            *folder = candidate;
            return 0;
        }
        const DWORD rc = GetLastError();
        if (rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS) return rc;
    }
    return ERROR_ALREADY_EXISTS;
}

bool IsUserAdministrator() {
    HANDLE token = nullptr;
    if (plat::OpenProcessToken(&token) != ERROR_SUCCESS) return false;
    bool member = false;
    const DWORD rc = plat::CheckTokenMembership(token, kAdministratorsSid, &member);
    CloseHandle(token);
    return rc == ERROR_SUCCESS && member;
}

CPatchInstApp::CPatchInstApp() {
    const std::wstring exe = GetInstallerExecutablePath();
    if (!exe.empty()) InstallCrashDump(plat::ToUtf8(exe));
}

CPatchInstApp::~CPatchInstApp() = default;

DWORD CPatchInstApp::InitLogFolder() {
    wchar_t windows[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0) return SI_E_WINDOWS_FOLDER;
    const std::wstring temp = WithoutTrailing(windows) + L"\\Temp";
    std::wstring folder;
    if (CreateRunFolder(temp, MakeTimeStampName(::time(nullptr)), &folder) != 0) return SI_E_LOG;
    return InitSetupLog(folder.c_str()) == 0 ? 0 : SI_E_LOG;
}

BOOL CPatchInstApp::InitInstance(const std::vector<std::wstring>& args) {
    if (InitLogFolder() != 0) {
        m_dwExitCode = SI_E_LOG;
        return FALSE;
    }
    m_hUpdateInstallMutex.Acquire();
    if (InitPathMacros() != 0) {
        m_dwExitCode = SI_E_MACROS_INIT;
        return FALSE;
    }
    const std::wstring logPath = GetSetupLogPath();
    if (!logPath.empty()) SetPathMacro(L"<logfolder>", CutAtLastSeparator(logPath));
    SetPathMacro(L"<systemdrive>", plat::ExpandEnvironment(L"%systemdrive%", false));
    // What the operations record to be undone goes into the rollback file.
    UseRollBackFile();

    CSwitches switches;
    const DWORD switchesRc = ReadSwitches(args, &switches);
    m_bSilent = switches.silent;
    m_bRefreshUtility = switches.refreshUtility;
    m_bTestMode = switches.testMode;
    m_bAutoReboot = switches.autoReboot;
    m_bRunByUpdateTools = switches.runByUpdateTools;
    if (switchesRc != 0) {
        LogText(kSetupLogError, L"Cannot parse the input parameter.");
        m_dwExitCode = switchesRc;
        return FALSE;
    }
    if (const DWORD rc = InitDataMember()) {
        LogText(kSetupLogError, L"Cannot init the data member for current application.");
        m_dwExitCode = rc;
        return FALSE;
    }
    if (m_strTitle.empty()) BuildTitle();
    if (!IsUserAdministrator()) {
        Refuse(plat::LoadResourceString(366));
        m_dwExitCode = SI_E_NOT_ADMIN;
        return FALSE;
    }
    // Finding another instance's flag and making ours are one step.
    if (const DWORD rc = CreateRunningFlag(&m_hRunningFlag)) {
        if (rc == SI_E_ANOTHER_INSTANCE) Refuse(FormatResource(361, m_strTitle));
        m_dwExitCode = rc;
        return FALSE;
    }
    CXmlLoader loader(m_strXmlPath, false);
    if (!loader.IsLoaded()) {
        LogMessage(kSetupLogError, L"The XML file(%s) is invalid. %s.", m_strXmlPath.c_str(),
                   loader.ErrorText().c_str());
        m_dwExitCode = SI_E_XML_INVALID;
        return FALSE;
    }
    CXmlParser parser(&loader);
    if (const DWORD rc = parser.Doit(&m_pPatch)) {
        LogText(kSetupLogError, L"Please check if the setup image is correct!");
        m_dwExitCode = rc;
        return FALSE;
    }
    if (parser.TestMode()) m_bTestMode = true;

    LogText(kSetupLogInfo, L"Trying the update......");
    // A description without Information has no texts: the title and the log
    // show them empty.
    const CPatchCommonInfo noInformation;
    const CPatchCommonInfo& info = m_pPatch->commonInfo ? *m_pPatch->commonInfo : noInformation;
    const std::wstring product = GetProductDisplayName();
    LogMessage(kSetupLogInfo, L"Product Name is %s.", product.c_str());
    LogMessage(kSetupLogInfo, L"Product version is %s.%s.%s.", info.GetProductMajorVersion().c_str(),
               info.GetProductMinorVersion().c_str(), info.GetProductBuildNumber().c_str());
    LogMessage(kSetupLogInfo, L"Update version is %s.", info.GetVersion().c_str());
    LogMessage(kSetupLogInfo, L"Update build number is %s.", info.GetBuildNumber().c_str());
    std::wstring version = info.GetProductMajorVersion();
    const std::wstring minor = info.GetProductMinorVersion();
    if (!minor.empty() && minor != L"0") version += L"." + minor;
    m_strTitle = FormatResource(300, product, version, info.GetVersion());
    LogMessage(kSetupLogInfo, L"The title:%s.", m_strTitle.c_str());

    if (RefreshUpdateUtility()) {
        m_dwExitCode = 0;
        return FALSE;
    }
    if (!m_bSilent)
        RunWizard();
    else
        RunSilently();
    return FALSE;
}

void CPatchInstApp::RunSilently() {
    CInstallState state;
    state.testMode = m_bTestMode;
    std::thread install([&] { InstallThreadProc(m_pPatch.get(), &state, nullptr); });
    install.join();
    m_dwExitCode = state.exitCode;
    m_nFailureReason = state.failureReason;
    m_bRebootPending = state.rebootPending;
}

void CPatchInstApp::Refuse(const std::wstring& text) {
    LogText(kSetupLogError, text);
    if (!m_bSilent) InstallerMessageBox(text, m_strTitle, kBoxIconWarning);
}

DWORD CPatchInstApp::InitDataMember() {
    m_strWorkDir = WithoutTrailing(CutAtLastSeparator(GetInstallerExecutablePath()));
    LogMessage(kSetupLogInfo, L"Current working path:%s.", m_strWorkDir.c_str());
    m_strInfPath = m_strWorkDir + L"\\SuiteInstaller.inf";
    LogMessage(kSetupLogInfo, L"INF file path:%s.", m_strInfPath.c_str());
    if (!FileExists(m_strInfPath.c_str())) {
        LogMessage(kSetupLogError, L"Cannot find the Inf file(%s).", m_strInfPath.c_str());
        return SI_E_INF_MISSING;
    }
    m_strXmlPath = m_strWorkDir + L"\\SuiteInstaller.XML";
    LogMessage(kSetupLogInfo, L"XML file path:%s.", m_strXmlPath.c_str());
    if (!FileExists(m_strXmlPath.c_str())) {
        LogMessage(kSetupLogError, L"Cannot find the XML file(%s).", m_strXmlPath.c_str());
        return SI_E_XML_MISSING;
    }
    if (const DWORD rc = InitResourceDll()) {
        LogText(kSetupLogError, L"Cannot init the resource dll file.");
        return rc;
    }
    if (const DWORD rc = LoadLocalization(m_strLangId)) {
        LogText(kSetupLogError, L"Cannot init the resource.xml file.");
        return rc;
    }
    return 0;
}

DWORD CPatchInstApp::InitResourceDll() {
    m_strLangId = InitLanguageId();
    LogMessage(kSetupLogInfo, L"Current OS language ID is %s.", m_strLangId.c_str());
    std::wstring file = plat::GetPrivateProfileString(m_strLangId, L"ResourceDLLFile", L"", m_strInfPath);
    if (file.size() > MAX_PATH) file.resize(MAX_PATH);
    if (file.empty()) {
        file = plat::GetPrivateProfileString(L"1033", L"ResourceDLLFile", L"", m_strInfPath);
        m_strLangId = L"1033";
    }
    std::wstring path = m_strWorkDir + (file.empty() || file[0] == L'\\' ? L"" : L"\\") + file;
    if (file.empty() || !FileExists(path.c_str())) {
        LogMessage(kSetupLogWarning, L"Canot find the resource file(%s).", path.c_str());
        path = m_strWorkDir + L"\\1033\\libSuiteInstallerRes.so";
        if (!FileExists(path.c_str())) {
            LogMessage(kSetupLogError, L"Canot find the resource file(%s).", path.c_str());
            return SI_E_RESOURCE_MISSING;
        }
        m_strLangId = L"1033";
    }
    LogMessage(kSetupLogInfo, L"Resource file is %s", path.c_str());
    if (const DWORD rc = plat::ResourceModule::Load(path, &m_resource)) {
        LogMessage(kSetupLogError, L"LoadLibrary failed. GetLastError return:%d", static_cast<int>(rc));
        return SI_E_RESOURCE_LOAD;
    }
    m_hPrevResource = plat::SetCurrentResourceModule(m_resource.get());
    return 0;
}

int CPatchInstApp::GetProductId() const {
    CXmlLoader loader(m_strXmlPath, false);
    std::wstring text;
    if (!loader.IsLoaded() ||
        CXmlUtil::GetNodeText(reinterpret_cast<xmlNode*>(loader.Document()), L"Update/Information/Product", &text) != 0)
        return 0;
    return StrToInt(text);
}

std::wstring CPatchInstApp::GetProductCode() const {
    switch (GetProductId()) {
        case 2:
            return L"DOVX64";
        case 3:
            return L"PYXX64";
        case 4:
            return L"REPORTINGX64";
        case 5:
            return L"VSPHEREX64";
        default:
            return L"WEBSERVER";
    }
}

std::wstring CPatchInstApp::GetProductDisplayName() const {
    const int id = GetProductId();
    const UINT string = id >= 2 && id <= 5 ? static_cast<UINT>(304 + id - 2) : id == 1 ? 308 : 309;
    return plat::LoadResourceString(string);
}

void CPatchInstApp::BuildTitle() {
    if (!m_strTitle.empty()) return;
    m_strTitle = FormatResource(367, GetProductDisplayName());
    if (m_strTitle.empty()) m_strTitle = L"ZQ Lumeno Corvane Setup";
}

BOOL CPatchInstApp::RefreshUpdateUtility() {
    if (!m_bRunByUpdateTools || !m_bSilent || !m_bRefreshUtility || !IsProcessRunning(L"PatchSetupTool.exe", nullptr)) {
        LogText(kSetupLogInfo, L"No need to overwrite file PatchSetupTool.exe");
        return FALSE;
    }
    std::wstring installDir;
    GetPathMacro(L"<installdir>", &installDir);
    const std::wstring installedProgram = installDir + L"\\Setup\\" + kUtility;
    const std::wstring installedStrings = installDir + L"\\Setup\\" + kUtilityStrings;
    const std::wstring newProgram = m_strWorkDir + L"\\" + kUtility;
    const std::wstring newStrings =
        m_strWorkDir + L"\\" + plat::GetFileLanguageId(installedStrings) + L"\\" + kUtilityStrings;
    for (const std::wstring* path : {&installedProgram, &installedStrings, &newProgram, &newStrings})
        LogText(kSetupLogInfo, *path);
    for (const std::wstring* path : {&installedProgram, &installedStrings, &newProgram, &newStrings}) {
        if (path->size() > MAX_PATH || !FileExists(path->c_str())) {
            LogText(kSetupLogInfo, L"File not exist! No need to overwrite file PatchSetupTool.exe");
            return FALSE;
        }
    }
    KillProcesses(L"PatchSetupTool.exe", installedProgram.c_str());
    // Each file is replaced whole: a copy that fails leaves the old one runnable.
    if (plat::CopyFileAtomic(newProgram, installedProgram) == 0) {
        if (const DWORD rc = plat::CopyFileAtomic(newStrings, installedStrings))
            LogMessage(kSetupLogWarning, L"Fail to copy file %s. LastError = %d", newStrings.c_str(),
                       static_cast<int>(rc));
    } else {
        LogMessage(kSetupLogWarning, L"Fail to copy file %s.", newProgram.c_str());
    }
    const std::wstring command =
        (installedProgram.find(L' ') != std::wstring::npos ? L"\"" + installedProgram + L"\"" : installedProgram) +
        L" /c";
    std::wstring workDir;
    DWORD pid = 0;
    if (const DWORD rc = LaunchCommandLine(command, &workDir, &pid))
        LogMessage(kSetupLogWarning, L"Fail to launch process: %s. LastError = %d", command.c_str(),
                   static_cast<int>(rc));
    else
        LogMessage(kSetupLogInfo, L"Process is launched: %s", command.c_str());
    return TRUE;
}

void CPatchInstApp::RestartComputer() {
    HANDLE token = nullptr;
    if (plat::OpenProcessToken(&token) != ERROR_SUCCESS) return;
    if (plat::AdjustTokenPrivilege(token, SE_SHUTDOWN_NAME, true) == ERROR_SUCCESS) {
        (void)ExitWindowsEx(EWX_REBOOT, 0);
        (void)plat::AdjustTokenPrivilege(token, SE_SHUTDOWN_NAME, false);
    }
    CloseHandle(token);
}

DWORD CPatchInstApp::ExitInstance() {
    LogMessage(kSetupLogInfo, L"ReturnCode: 0x%x", static_cast<unsigned>(m_dwExitCode));
    m_hRunningFlag.reset();
    if (m_resource) {
        plat::SetCurrentResourceModule(m_hPrevResource);
        m_resource.reset();
    }
    // The product id comes from the description, so read it before anything goes.
    if (m_bRunByUpdateTools) WriteUpdateExitCode(m_strXmlPath.empty() ? 0 : GetProductId(), m_dwExitCode);
    m_hUpdateInstallMutex.Release();
    if (m_bRunByUpdateTools) LaunchUpdateManager();
    m_pPatch.reset();
    CloseSetupLog();
    FreePathMacros();
    FreeLocalization();
    if (m_bRebootPending && ((m_bSilent && m_bAutoReboot) || m_bRebootAgreed)) RestartComputer();
    return m_dwExitCode;
}
