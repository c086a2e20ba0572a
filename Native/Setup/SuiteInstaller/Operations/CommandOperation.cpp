#include "Operations/CommandOperation.h"

#include "Conditions/CommandBlocker.h"
#include "KernelObjects.h"
#include "Operations/PatchCommonInfo.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/RegUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

// A ConsoleMode child: YES or TRUE sets, NO or FALSE clears, anything else
// leaves the flag.
void ReadConsoleMode(xmlNode* parent, bool* flag) {
    std::wstring text;
    if (CXmlUtil::GetNodeText(parent, L"ConsoleMode", &text) != 0) return;
    if (IsYesText(text))
        *flag = true;
    else if (IsNoText(text))
        *flag = false;
}

// A child text expanded into out; false when its expansion does not fit.
bool ReadExpanded(xmlNode* parent, const wchar_t* child, size_t capacity, std::wstring* out) {
    std::wstring text;
    if (CXmlUtil::GetNodeText(parent, child, &text) != 0) return true;
    return ExpandCommandText(text, capacity, out);
}

struct Component {
    const wchar_t* key;
    const wchar_t* code;
};
constexpr Component kComponents[] = {
    {L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer", L"WEBSERVER"},
    {L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\DOV", L"DOVX64"},
    {L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\PYX", L"PYXX64"},
    {L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Report", L"REPORTINGX64"},
    {L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\VSphere", L"VSPHEREX64"},
};

}  // namespace

DWORD CmdLineOperation::Read(xmlNode* element) {
    if (!element) return ERROR_INVALID_PARAMETER;
    if (DWORD rc = ReadCommon(element, this)) return rc;
    checker.Read(element);
    if (!ReadExpanded(element, L"CommandLine", 2600, &commandLine) ||
        !ReadExpanded(element, L"WorkDir", MAX_PATH, &workDir))
        return SI_E_OPERATION_FORMAT;
    ReadConsoleMode(element, &consoleMode);
    xmlNode* rollback = nullptr;
    if (CXmlUtil::SelectNode(element, L"RollBack", &rollback) == 0) {
        if (!ReadExpanded(rollback, L"CommandLine", 2600, &rollbackCommandLine) ||
            !ReadExpanded(rollback, L"WorkDir", 2600, &rollbackWorkDir))
            return SI_E_OPERATION_FORMAT;
        ReadConsoleMode(rollback, &rollbackConsoleMode);
    }
    return 0;
}

bool CmdLineOperation::NeedReboot() const { return checker.IsReboot(static_cast<int>(exitCode)) != 0; }

bool CmdLineOperation::IsSucceeded() const {
    const int code = static_cast<int>(exitCode);
    return checker.IsSuccess(code) != 0 || checker.IsReboot(code) != 0;
}

int CmdLineOperation::Run() {
    IRollBackRecorder* recorder = rollbackCommandLine.empty() ? nullptr : rollback_.Acquire();
    const int rc = RunCommand();
    // The undoing command is kept once the command did its work (a listed
    // success or reboot code), or when the run goes on past its failure.
    if (recorder && (rc == 0 || rc == 3010 || errorContinue))
        recorder->RecordCommand(common_ ? common_->GetVersion() : std::wstring(), rollbackCommandLine, rollbackWorkDir,
                                rollbackConsoleMode, sequence);
    return rc;
}

int CmdLineOperation::RunCommand() {
    if (commandLine.empty()) return 0;
    DWORD pid = 0;
    if (DWORD rc = LaunchCommandLine(commandLine, &workDir, &pid)) {
        exitCode = rc;
        return static_cast<int>(SI_E_COMMAND_START);
    }
    if (blockMode) {
        // The wait is always the watch's, bounded by the time-out; the child is
        // reaped only once the watch saw it end. A wait or a reap that fails
        // leaves no exit code to judge: the operation fails with the system
        // error in the exit code field.
        std::unique_ptr<plat::ProcessWatch> watch;
        DWORD waitError = plat::ProcessWatch::Open(pid, &watch);
        if (waitError == 0) {
            const DWORD wait = watch->Wait(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
            if (wait == WAIT_TIMEOUT) {
                exitCode = plat::STILL_ACTIVE;  // left running, as the wait left it
            } else if (wait != WAIT_OBJECT_0) {
                waitError = GetLastError();
                if (waitError == 0) waitError = ERROR_INVALID_FUNCTION;
            } else {
                DWORD code = 0;
                waitError = plat::WaitProcess(pid, &code);
                if (waitError == 0) exitCode = code;
            }
        }
        if (waitError) {
            exitCode = waitError;
            LogMessage(kSetupLogError, L"Fail to wait for the command line %s, LastError=%d", commandLine.c_str(),
                       static_cast<int>(waitError));
            return static_cast<int>(SI_E_COMMAND_FAILED);
        }
        LogMessage(kSetupLogInfo, L"Commandline exit with code %d", static_cast<int>(exitCode));
    } else {
        LogText(kSetupLogInfo, L"No need for waiting timeout.");
    }
    if (NeedReboot()) return 3010;
    if (IsSucceeded()) return 0;
    return static_cast<int>(SI_E_COMMAND_FAILED);
}

std::wstring CmdLineOperation::GetSuccessText() const { return L"Launch commandlines success: " + commandLine; }

std::wstring CmdLineOperation::GetFailureText() const {
    return plat::Format(L"Launch commandlines fail (return code=0x%x): ", exitCode) + commandLine;
}

bool CBuildUpgradeOperation::IsComponentInstalled(const std::wstring& key) {
    const std::wstring path = key + L"\\Version";
    LogMessage(kSetupLogInfo, L"%s %s", L"CBuildUpgradeOperation::IsComponentInstalled", path.c_str());
    BYTE data[520] = {};
    DWORD size = sizeof data;
    const DWORD access = KEY_READ | (Is64BitWindows() ? KEY_WOW64_64KEY : 0);
    return CRegUtil::QueryValue(access, path, HKEY_LOCAL_MACHINE, data, &size) == 0;
}

std::vector<std::wstring> CBuildUpgradeOperation::GetInstalledComponents() {
    std::vector<std::wstring> codes;
    for (const Component& c : kComponents)
        if (IsComponentInstalled(c.key)) codes.emplace_back(c.code);
    return codes;
}

DWORD CBuildUpgradeOperation::Read(xmlNode* element) {
    const DWORD rc = CmdLineOperation::Read(element);
    const std::vector<std::wstring> codes = GetInstalledComponents();
    if (codes.size() >= 2) {
        std::wstring text = L" -Products:";
        for (size_t i = 0; i < codes.size(); ++i) text += (i ? L";" : L"") + codes[i];
        commandLine += text;
    }
    return rc;
}
