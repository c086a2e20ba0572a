#include "StatusCallBack.h"

#include <atomic>

#include "AppMessages.h"
#include "CommunicationManager.h"
#include "CriticalSection.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchUtilities.h"
#include "ResponseMessages.h"
#include "ServiceControl.h"
#include "ServiceState.h"

namespace {

// Guarded by g_CallBackCriticalSection.
bool g_statusPosted = false;
std::wstring g_activeJob;

std::wstring Cut(const wchar_t* text, size_t units) {
    std::wstring s(text);
    if (s.size() > units) s.resize(units);
    return s;
}

void MailFailure(const JobInfo& info) {
    NoxCommunicationMngr* mailer = State().mailer.load();
    if (!mailer) return;
    const std::wstring message = Cut(info.ErrorMessage, 255);
    WriteDebugMessages(4, L"Error Message: %s", message.c_str());
    WriteDebugMessages(4, L"Sending Email notification on failure with error message: %s", message.c_str());
    if (mailer->SendFailureMail(message.c_str()))
        WriteDebugMessages(4, L"Please check the WebService.log file for the Email status");
    else
        WriteDebugMessages(3, L"Sending Email notification failed.");
}

}  // namespace

bool JobStatusPosted() { return g_statusPosted; }
void ClearJobStatusPosted() { g_statusPosted = false; }
std::wstring ActiveJobText() {
    EnterCriticalSection(&g_CallBackCriticalSection);
    std::wstring text = g_activeJob;
    LeaveCriticalSection(&g_CallBackCriticalSection);
    return text;
}

int PatchManagerStatusCallBack(JobInfo* info) {
    if (!info) return 1;
    EnterCriticalSection(&g_CallBackCriticalSection);
    std::wstring text;
    GetJobStatusXml(*info, &text);
    if (text.size() > 4095) text.resize(4095);
    g_activeJob = text;
    if (info->IsAlert == 0) {
        WriteDebugMessages(4, L"Error Message: %s", Cut(info->ErrorMessage, 255).c_str());
        if (info->IsEmailOnFailure) MailFailure(*info);
        PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_JOB_STATUS, g_activeJob,
                        State().jobConnection.load());
        g_statusPosted = true;
    }
    plat::WaitClock().Sleep(kResponsePacingMs);
    LeaveCriticalSection(&g_CallBackCriticalSection);
    return 1;
}
