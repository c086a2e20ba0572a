// The notice before a download: the user may postpone it to the next schedule.
#include <memory>

#include "EventHandle.h"
#include "KernelObjects.h"
#include "NoxProductManager.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchUtilities.h"
#include "ProductRecords.h"
#include "UiResponse.h"

namespace plugin {

namespace {

void Report(JobInfo* info) {
    if (g_pfnPatchManagerServiceCallBack) (void)g_pfnPatchManagerServiceCallBack(info);
}

}  // namespace

}  // namespace plugin

int CNoxProductManager::NotifyBeforeDownload() {
    WriteDebugMessages(4, L"Sending Notification to user that Scheduler is going to download and install Update.");
    std::unique_ptr<plat::NamedEvent> made;
    if (plat::NamedEvent::Create(plugin::kUiResponseEventName, true, false, &made) != 0 || !made) {
        // Nobody can answer: the download goes on as without the notice.
        m_iNotifyBeforeDownload = 0;
        return 1;
    }
    const std::shared_ptr<plat::NamedEvent> event = std::move(made);
    // The update manager sets the event through this handle when the user answers.
    g_hUIResponseReceivedEvent = plat::NewEventHandle(event);

    JobInfo info{};
    info.JobId = 114;
    (void)InitializeJobInfo(&info);
    CopyRecordText(info.JobName, L"PM Schedule Job");
    CopyRecordText(info.JobStatus, L"Active");
    CopyRecordText(info.ProductName, gszCurrentProduct);
    plugin::Report(&info);

    WriteDebugMessages(4, L"Waiting for User response to continue or postpone the Scheduler job");
    int goOn = 1;
    DWORD waitMs = plugin::kUiResponseWaitMs;
    if (NoxUiResponseWait) NoxUiResponseWait(&waitMs);
    if (event->Wait(waitMs) == WAIT_OBJECT_0) {
        if (giUIResponseForScheduleJob == 0) {
            WriteDebugMessages(4, L"User requested to postpone the job to next schedule");
            giUIResponseForScheduleJob = 1;
            goOn = 0;
        } else {
            WriteDebugMessages(4, L"User requested to continue with the current scheduled job.");
        }
    } else {
        WriteDebugMessages(3, L"User didn't respond before 5 minutes. So continuing with the current Scheduled job.");
        CopyRecordText(info.JobStatus, L"Completed");
        giUIResponseForScheduleJob = 1;
        plugin::Report(&info);
    }
    (void)event->Reset();
    // The event serves this one question; nothing keeps its handle afterwards.
    (void)CloseHandle(g_hUIResponseReceivedEvent);
    g_hUIResponseReceivedEvent = nullptr;
    if (goOn) m_iNotifyBeforeDownload = 0;
    return goOn;
}
