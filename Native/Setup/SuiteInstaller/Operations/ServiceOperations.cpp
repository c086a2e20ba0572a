#include "Operations/ServiceOperations.h"

#include "ServiceControl.h"
#include "Text.h"
#include "Utility/FileUtil.h"
#include "Utility/PathMacros.h"
#include "Utility/ProcessUtil.h"
#include "Utility/ResultCodes.h"
#include "Utility/ServiceUtil.h"
#include "Utility/SetupLog.h"
#include "Utility/XmlLoader.h"

namespace {

constexpr int kKillRetries = 100;

// The child's text without white space at either end; the lookup's status.
int ReadTrimmed(xmlNode* element, const wchar_t* child, std::wstring* out) {
    std::wstring text;
    const int rc = CXmlUtil::GetNodeText(element, child, &text);
    if (rc == 0) *out = TrimChars(text, L" \t\r\n");
    return rc;
}

}  // namespace

DWORD CServiceOperation::Read(xmlNode* element) {
    if (!element) return ERROR_INVALID_PARAMETER;
    if (DWORD rc = ReadCommon(element, this)) return rc;
    ReadTrimmed(element, L"Action", &action);
    const int status = ReadTrimmed(element, L"Name", &serviceName);
    ReadTrimmed(element, L"Parameter", &parameter);
    return static_cast<DWORD>(status);
}

int CServiceOperation::Run() {
    DWORD rc = 0;
    if (serviceName.empty() || action.empty()) {
        LogText(kSetupLogError, L"Service operation format wrong.");
        rc = SI_E_SERVICE_FORMAT;
    } else if (!CServiceUtil::ServiceExists(serviceName)) {
        LogMessage(kSetupLogError, L"Service %s does not exist.", serviceName.c_str());
        rc = SI_E_SERVICE_MISSING;
    } else {
        // Any negative time-out is no limit: the service's own wait hint bounds a
        // wait that makes no progress.
        const DWORD wait = !blockMode ? 0 : timeout < 0 ? INFINITE : static_cast<DWORD>(timeout);
        DWORD code = 0;
        if (action == L"Start") {
            code = CServiceUtil::StartServiceAndWait(serviceName, wait);
            if (code) {
                LogMessage(kSetupLogError, L"Fail to start service %s, errorcode=%d", serviceName.c_str(),
                           static_cast<int>(code));
                rc = SI_E_SERVICE_START;
            }
        } else if (action == L"Stop" || action == L"Restart") {
            const bool stop = action == L"Stop";
            code = stop ? CServiceUtil::StopServiceAndWait(serviceName, wait)
                        : CServiceUtil::RestartService(serviceName, wait);
            if (code) {
                LogMessage(
                    kSetupLogError,
                    stop ? L"Fail to stop service %s, errorcode=%d" : L"Fail to restart service %s, errorcode=%d",
                    serviceName.c_str(), static_cast<int>(code));
                rc = SI_E_SERVICE_STOP;
            }
        } else {
            rc = SI_E_OPERATION_FAMILY;
        }
    }
    result = static_cast<int>(rc);
    return result;
}

std::wstring CServiceOperation::GetSuccessText() const {
    return plat::Format(L"%s service %s success. ", action.c_str(), serviceName.c_str());
}

std::wstring CServiceOperation::GetFailureText() const {
    return plat::Format(L"%s service %s fail: return value = %d", action.c_str(), serviceName.c_str(), result);
}

DWORD CProcessOperation::Read(xmlNode* element) {
    if (DWORD rc = ReadCommon(element, this)) return rc;
    auto error = [](const wchar_t* text) { return ReadFormatError(L"CProcessOperation::Read", text); };
    if (CXmlUtil::GetNodeText(element, L"Action", &action) != 0)
        return error(L"XML format error! Process Operation has no Action specified.");
    if (CXmlUtil::GetNodeText(element, L"BinaryName", &programName) != 0)
        return error(L"XML format error! Process Operation has no binary specified.");
    std::wstring path;
    if (CXmlUtil::GetNodeText(element, L"BinaryPath", &path) == 0) {
        std::wstring expanded;
        programPath = ExpandPathMacros(path, &expanded) == 0 && !expanded.empty() ? expanded : path;
    }
    return 0;
}

int CProcessOperation::Run() {
    const wchar_t* path = programPath.empty() ? nullptr : programPath.c_str();
    if (action == L"Detect")
        return IsProcessRunning(programName.c_str(), path) > 0 ? 0 : static_cast<int>(SI_E_PROCESS_DETECT);
    if (action == L"Kill") {
        if (KillProcesses(programName.c_str(), path)) return 0;
        for (int retry = 0; retry < kKillRetries; ++retry) {
            LogText(kSetupLogInfo, L"Sleep 1s and trying again....");
            plat::WaitClock().Sleep(1000);
            if (KillProcesses(programName.c_str(), path)) return 0;
        }
        return static_cast<int>(SI_E_PROCESS_KILL);
    }
    LogMessage(kSetupLogError, L"%s %s", L"CProcessOperation::Run", L"XML format error! Undefined Process Operation.");
    return static_cast<int>(SI_E_OPERATION_FORMAT);
}

std::wstring CProcessOperation::GetSuccessText() const {
    return plat::Format(L"%s process %s success.", action.c_str(), programName.c_str());
}

std::wstring CProcessOperation::GetFailureText() const {
    return plat::Format(L"%s process %s fail.", action.c_str(), programName.c_str());
}
