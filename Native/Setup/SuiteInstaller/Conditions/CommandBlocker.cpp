#include "Conditions/CommandBlocker.h"

#include <algorithm>

#include "Environment.h"
#include "ProcessStart.h"
#include "ShellPaths.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

bool ExpandCommandText(const std::wstring& text, size_t capacity, std::wstring* out) {
    std::wstring expanded;
    ExpandPathMacros(text, &expanded);
    if (expanded.find(L'%') != std::wstring::npos) expanded = plat::ExpandEnvironment(expanded, false);
    if (expanded.size() + 1 > capacity) {
        LogMessage(kSetupLogError, L"The expanded text is longer than %d characters and is not used: %s",
                   static_cast<int>(capacity - 1), text.c_str());
        return false;
    }
    *out = TrimChars(expanded, L" \t\r\n");
    return true;
}

DWORD CCommandBlocker::Read(xmlNode* element) {
    if (!element) return ERROR_INVALID_PARAMETER;
    std::wstring text;
    commandLine.clear();
    workDir.clear();
    if (CXmlUtil::GetNodeText(element, L"CommandLine", &text) == 0 && !ExpandCommandText(text, 2600, &commandLine))
        commandLine.clear();
    if (CXmlUtil::GetNodeText(element, L"WorkDir", &text) == 0 && !ExpandCommandText(text, MAX_PATH, &workDir)) {
        workDir.clear();
        commandLine.clear();  // a working folder that does not fit is no working folder to guess
    }
    if (CXmlUtil::GetNodeText(element, L"ConsoleMode", &text) == 0) {
        consoleMode = IsYesText(text);
        LogText(kSetupLogInfo, consoleMode ? L"This is console command line." : L"This is not console command line.");
    }
    successCodes.clear();
    if (CXmlUtil::GetAttribute(element, L"successreturncode", &text) == 0) ParseIntegerList(text, &successCodes);
    errorCodes.clear();
    if (CXmlUtil::GetAttribute(element, L"errorreturncode", &text) == 0) ParseIntegerList(text, &errorCodes);
    return commandLine.empty() ? 1 : 0;
}

int CCommandBlocker::IsExitCodeAccepted(int code) const {
    auto in = [code](const std::vector<int>& list) { return std::find(list.begin(), list.end(), code) != list.end(); };
    if (!successCodes.empty()) return in(successCodes) ? 1 : 0;
    if (errorCodes.empty()) return 1;
    return in(errorCodes) ? 0 : 1;
}

DWORD LaunchCommandLine(const std::wstring& commandLine, std::wstring* workDir, DWORD* pid) {
    if (workDir->empty()) {
        std::vector<wchar_t> buf(commandLine.begin(), commandLine.end());
        buf.push_back(L'\0');
        PathRemoveArgsW(buf.data());
        PathUnquoteSpacesW(buf.data());
        PathRemoveFileSpecW(buf.data());
        *workDir = buf.data();
    }
    LogMessage(kSetupLogInfo, L"launch command line: %s", commandLine.c_str());
    LogMessage(kSetupLogInfo, L"working dir is: %s", workDir->c_str());
    const DWORD rc = plat::StartCommandLine(commandLine, *workDir, pid);
    if (rc)
        LogMessage(kSetupLogError, L"Fail to CreateProcess %s, LastError=%d", commandLine.c_str(),
                   static_cast<int>(rc));
    return rc;
}

int CCommandBlocker::Check() {
    DWORD pid = 0;
    if (LaunchCommandLine(commandLine, &workDir, &pid) != 0) return 0;
    DWORD exitCode = 0;
    // A wait that fails tells no exit code: the condition does not hold.
    if (const DWORD rc = plat::WaitProcess(pid, &exitCode)) {
        LogMessage(kSetupLogError, L"Fail to wait for the command line %s, LastError=%d", commandLine.c_str(),
                   static_cast<int>(rc));
        return 0;
    }
    LogMessage(kSetupLogInfo, L"Commandline exit with code %d", static_cast<int>(exitCode));
    return IsExitCodeAccepted(static_cast<int>(exitCode));
}
