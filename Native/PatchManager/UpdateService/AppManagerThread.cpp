/*
 * Runs the update manager's message loop, where posted thread messages become pipe replies, new
 * jobs or a stop. Start creates the thread and publishes its id, Loop takes one message at a time
 * with its text, and Handle decides by the shared job context. Requests go on to
 * DispatchRequestCommand and outgoing texts to Deliver. The context moves from idle to a UI or
 * scheduler job before a request is dispatched, and returns to idle when no request thread was
 * started, after the last response, or on the request-done message.
 */
#include "AppManagerThread.h"

#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <future>

#include "AppMessages.h"
#include "CommunicationInterface.h"
#include "EventHandle.h"
#include "MessageDumps.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchUtilities.h"
#include "Process.h"
#include "ProductsManager.h"
#include "RequestMessages.h"
#include "ServiceState.h"

namespace {

// Sets the event a product plug-in waits on for the user's answer to its
// notice, through the handle the core library exports (none: nobody waits).
void SignalUserAnswer() {
    if (const auto event = plat::EventOfHandle(g_hUIResponseReceivedEvent)) (void)event->Set();
}

}  // namespace

CKROAppManagerThread::~CKROAppManagerThread() { Join(); }

void CKROAppManagerThread::Join() {
    // The joinable test lets Join run before Start or a second time, as when the destructor
    // follows an explicit Join.
    if (thread_.joinable()) thread_.join();
}

bool CKROAppManagerThread::Start() {
    std::promise<DWORD> id;
    auto ready = id.get_future();
    try {
        // The lambda holds id by reference, which works because Start stays in ready.get() until
        // the value has been set.
        thread_ = std::thread([this, &id] {
            MSG msg{};
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue, before anyone posts
            id.set_value(GetCurrentThreadId());
            Loop();
            // Set last, so once Ended() is true the thread handles no further message.
            ended_.store(true);
        });
    } catch (...) {
        WriteDebugMessages(4, L"FAILED: AppManagerThread Thread starting failed");
        return false;
    }
    threadId_ = ready.get();
    State().appManagerThread.store(threadId_);
    return true;
}

void CKROAppManagerThread::Loop() {
    // The stop flag is looked at between messages: whatever is queued behind a stop message is not
    // handled.
    while (!State().stop.load()) {
        MSG msg{};
        if (!GetMessageW(&msg, nullptr, THREAD_MESSAGE_FIRST, THREAD_MESSAGE_LAST)) break;
        // Only for these messages is wParam read as a string pointer. A new message that carries
        // text must be listed here, or Handle gets no text and its copy is never freed.
        const bool carriesText =
            msg.message == THREAD_MESSAGE_UI_REQUEST || msg.message == THREAD_MESSAGE_SCHEDULER_REQUEST ||
            msg.message == THREAD_MESSAGE_SCHEDULER_REQUEST_2028 || msg.message == THREAD_MESSAGE_RESPONSE ||
            msg.message == THREAD_MESSAGE_JOB_STATUS || msg.message == THREAD_MESSAGE_ALERT;
        std::unique_ptr<std::wstring> text;
        if (carriesText) text = TakeText(msg);
        Handle(msg.message, text.get(), msg.lParam);
    }
}

// Binding and text are stored in the pipe object until replaced, so both are set anew before each
// Send; otherwise a reply could go to the previous connection.
void CKROAppManagerThread::Deliver(const std::wstring& text, LPARAM connection) {
    pipe_->BindReply(connection);
    pipe_->SetMessage(text);
    pipe_->Send();
}

bool CKROAppManagerThread::DispatchRequestCommand(int command, const std::wstring& text, LPARAM connection) {
    switch (command) {
        case 101:
        case 102:
        case 108:
        case 109:
            // The order matters: the plug-ins are ready and the request is stored before the
            // thread that works on it starts. The first step that does not return 1 skips the
            // rest.
            if (products_->InitialisePlugins() != 1 || products_->SetRequest(text, connection) != 1) return false;
            if (command == 101 || command == 102)
                WriteDebugMessages(4, L"Request received from UI. posting the message to Products Manager");
            return products_->StartRequestThread() == 1;
        case 110: {
            WriteDebugMessages(4, L"Generic message about the scheduler job received from UI.");
            JobInfo info{};
            InitializeJobInfo(&info);
            GetJobStatusFromXmlRequest(text.c_str(), &info);
            // Answers for other job ids change nothing and wake nobody. For 114 the answer (0
            // postpone, 1 continue) is stored before the event is set, so the woken waiter finds
            // it.
            if (info.JobId == 114) {
                if (wcscasecmp(info.JobStatus, L"Postpone") == 0) {
                    WriteDebugMessages(3, L"User requested to postpone the UM Scheduler job.");
                    giUIResponseForScheduleJob = 0;
                } else if (wcscasecmp(info.JobStatus, L"Continue") == 0) {
                    WriteDebugMessages(3, L"User requested to continue the UM Scheduler job.");
                    giUIResponseForScheduleJob = 1;
                }
                SignalUserAnswer();
            }
            // False even when the answer was taken, because no request thread was started: an idle
            // service goes back to idle.
            return false;
        }
        case 199:
            // At once, without the shutdown: the threads are not asked to end.
            std::_Exit(0);
        default:
            return false;
    }
}

void CKROAppManagerThread::Handle(UINT message, const std::wstring* text, LPARAM lParam) {
    static const std::wstring empty;
    const std::wstring& body = text ? *text : empty;
    switch (message) {
        case THREAD_MESSAGE_UI_REQUEST: {
            const int context = State().context.load();
            if (context == CONTEXT_IDLE) {
                // Set before dispatch, so the request thread already runs under the UI context.
                // Command 101 that starts its thread leaves it set; command 110 returns false and
                // the context is idle again below.
                SetContext(CONTEXT_UI_JOB);
                const int command = GetCommandNumber(body.c_str());
                bool started = false;
                if (command != -1) {
                    DumpRequest(body);
                    started = DispatchRequestCommand(command, body, lParam);
                }
                // A request that starts no request thread leaves nothing running.
                if (!started) SetContext(CONTEXT_IDLE);
            } else if (context == CONTEXT_SCHEDULER_JOB) {
                // During a scheduled job only the user's postpone or continue (110) gets through.
                // The result is ignored on purpose of the context: the false it returns must not
                // end the scheduler job's state.
                if (GetCommandNumber(body.c_str()) == 110) DispatchRequestCommand(110, body, lParam);
            }
            break;
        }
        case THREAD_MESSAGE_SCHEDULER_REQUEST_2028:
        case THREAD_MESSAGE_SCHEDULER_REQUEST: {
            DumpRequest(body);
            const int context = State().context.load();
            if (context == CONTEXT_IDLE) {
                SetContext(CONTEXT_SCHEDULER_JOB);
                const int command = GetCommandNumber(body.c_str());
                // Connection 0 stands for the scheduler, so replies to this job find no client and
                // are dropped by Send.
                if (command == -1 || !DispatchRequestCommand(command, body, 0)) SetContext(CONTEXT_IDLE);
            } else if (context == CONTEXT_UI_JOB) {
                WriteDebugMessages(3, L"Service is busy with UI job, Schedular job is skipped.");
            } else {
                const std::wstring product = CurrentProduct();
                WriteDebugMessages(3, L"Service is busy with Scheduler job for %s, job is skipped.", product.c_str());
            }
            break;
        }
        case THREAD_MESSAGE_RESPONSE:
            DumpResponse(body);
            Deliver(body, lParam);
            // Checked after delivery: earlier responses of the same job leave the context busy,
            // and the last one frees it for the next request.
            if (State().lastResponse.load()) SetContext(CONTEXT_IDLE, true);
            break;
        case THREAD_MESSAGE_JOB_STATUS:
            if (State().context.load() == CONTEXT_UI_JOB) {
                DumpActiveJob(body);
                WriteDebugMessages(4, L"Posting active Job info");
                Deliver(body, lParam);
            }
            break;
        case THREAD_MESSAGE_ALERT:
            DumpAlert(body);
            Deliver(body, lParam);
            break;
        case THREAD_MESSAGE_WAIT:
            // Blocks the whole loop for two seconds; messages posted meanwhile wait in the queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            break;
        case THREAD_MESSAGE_REQUEST_DONE:
            SetContext(CONTEXT_IDLE, true);
            break;
        case THREAD_MESSAGE_SERVICE_STOP_2027:
        case THREAD_MESSAGE_SERVICE_STOP:
            WriteDebugMessages(4, L"THREAD_MESSAGE_SERVICE_STOP : Stopping the Service ");
            State().stop.store(1);
            break;
        default:
            break;
    }
}
