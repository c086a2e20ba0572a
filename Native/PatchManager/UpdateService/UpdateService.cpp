// UpdateService: the update manager process. Without arguments it starts a
// copy of its own program file ("dummy") and ends; with three it hands over to the
// engine's update manager (NoxUpdateManager, the three and "dummy"); with four
// it runs managed under the pipe, instance mutex and request mutex names
// given; otherwise it runs as the update manager with the default names, the
// first argument a command word ("/debug", "-execute", "-auto <request file>").
// One update manager runs per machine: the instance mutex; the exit event
// (the instance mutex's name + "_EXEVENT") ends it.
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppManagerThread.h"
#include "AppMessages.h"
#include "CommunicationInterface.h"
#include "CommunicationManager.h"
#include "CriticalSection.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Module.h"
#include "PatchActivity.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "PatchUtilities.h"
#include "ProcessStart.h"
#include "ProductsManager.h"
#include "Scheduler.h"
#include "ServiceState.h"
#include "Startup.h"
#include "Text.h"

namespace {

std::wstring Cut63(const std::wstring& name) { return name.size() > 63 ? name.substr(0, 63) : name; }

// Starts a program of the home detached, with an argument vector (no shell,
// no inherited descriptors).
void StartBeside(const wchar_t* below, std::vector<std::wstring> args) {
    wchar_t home[260] = {};
    GetNoxHomePath(home);
    plat::ProcessStart start;
    start.program = std::wstring(home) + below;
    start.args = std::move(args);
    DWORD pid = 0;
    (void)plat::StartProcess(start, &pid);
}

struct CommandLine {
    bool run = false;
    bool ok = true;
    std::string autoRequest;
};

// The command lines it takes, for a person who gave one it cannot take.
constexpr const char* kUsage =
    "usage: UpdateService                  start the update manager (a copy of this program with \"dummy\")\n"
    "       UpdateService dummy | -execute  run as the update manager under the default names\n"
    "       UpdateService -auto REQUEST_FILE  run one request of the file and end\n"
    "       UpdateService -debug            initialise and end\n"
    "       UpdateService PIPE INSTANCE_MUTEX REQUEST_MUTEX        hand over to NoxUpdateManager\n"
    "       UpdateService PIPE INSTANCE_MUTEX REQUEST_MUTEX dummy  run managed under those names\n";

CommandLine ProcessCommandLine(const std::vector<std::wstring>& args) {
    CommandLine c;
    if (args.empty() || (args[0][0] != L'-' && args[0][0] != L'/')) {
        WriteDebugMessages(4, L"Invoked without any parameters which means executing Update as a process.");
        c.run = true;
        return c;
    }
    std::wstring word = args[0].substr(1);
    for (auto& ch : word) ch = static_cast<wchar_t>(std::towlower(ch));
    if (word == L"debug") return c;
    if (word == L"execute") {
        WriteDebugMessages(4, L"SUCCESS: Process to execute");
        c.run = true;
        return c;
    }
    if (word == L"auto") {
        c.run = true;
        State().autoMode.store(1);
        if (args.size() < 2 || args[1].size() > 259 || plat::ReadWholeFile(args[1], &c.autoRequest) != 0) {
            if (args.size() < 2)
                std::fputs(kUsage, stderr);
            else
                std::fprintf(stderr, "UpdateService: the request file %s cannot be read\n",
                             plat::ToUtf8(args[1]).c_str());
            c.ok = false;
        }
        return c;
    }
    WriteDebugMessages(4, L"Invalid Command Line Arguments");
    std::fprintf(stderr, "UpdateService: %s is not a command word\n%s", plat::ToUtf8(args[0]).c_str(), kUsage);
    c.ok = false;
    return c;
}

// Waits for the exit event or the end of the app-manager thread. Without its
// exit event nobody could end it: the process ends at once, with 1 as any
// start-up that failed (never 0, which would tell its starter it ran).
void WaitForExit(CKROAppManagerThread* app) {
    WriteDebugMessages(4, L"Waiting AppManagerThread to Exit");
    std::unique_ptr<plat::NamedEvent> exitEvent;
    if (const DWORD rc = plat::NamedEvent::Create(State().instanceMutexName + L"_EXEVENT", false, false, &exitEvent)) {
        WriteDebugMessages(4, L"CreateEvent error: %d, ExitProcess\n", static_cast<int>(rc));
        std::_Exit(1);
    }
    for (;;) {
        if (exitEvent->Wait(100) == WAIT_OBJECT_0) {
            WriteDebugMessages(4, L"Exit Event was signaled.");
            State().stop.store(1);
            PostThreadMessageW(app->ThreadId(), THREAD_MESSAGE_SERVICE_STOP, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            break;
        }
        if (State().stop.load() && app->Ended()) {
            WriteDebugMessages(4, L"KRO thread handler was signaled.");
            break;
        }
    }
    WriteDebugMessages(4, L"AppManager Thread is Exiting");
}

// Runs the update manager until it is told to stop: 0, or 1 when it could
// not start or its pipe could not be served.
int Serve(const CommandLine& commandLine) {
    State().mailer.store(new (std::nothrow) NoxCommunicationMngr);
    WriteDebugMessages(4, L"Creating AppManagerThread");
    auto* pipe = new CNPipeCommunicationInterface;
    auto* products = new CProductsManager;
    auto* app = new CKROAppManagerThread(products, pipe);
    if (!app->Start()) return 1;
    WriteDebugMessages(4, L"SUCCESS: AppManagerThread started successfully");
    // The plug-ins and the status files are ready before the pipe serves
    // anyone: a request taken earlier ran beside the reconciliation, which
    // saved each status file whole over what that request's downloads wrote.
    products->InitialisePlugins();
    auto* scheduler = new CKROScheduler(products);
    StartScheduler(scheduler);
    CheckAndSetUpdateInstallStatus();
    WriteDebugMessages(4, L"Creating Communication Interface");
    if (!pipe->Initialise() || pipe->Start() != 15) {
        WriteDebugMessages(4, L"FAILED: Communication Interface starting failed");
        WriteDebugMessages(3, L"Updates starting failed");
        return 1;
    }
    WriteDebugMessages(4, L"SUCCESS: Communication Interface started successfully");
    if (State().autoMode.load()) {
        const std::unique_ptr<wchar_t[]> text(
            TCHAR2WCHAR(commandLine.autoRequest.c_str(), static_cast<DWORD>(2 * commandLine.autoRequest.size())));
        PostTextMessage(app->ThreadId(), THREAD_MESSAGE_UI_REQUEST, text ? text.get() : L"");
    }
    State().startTime.store(std::time(nullptr));
    WriteDebugMessages(3, L"SUCCESS: Updates started Successfully");
    WaitForExit(app);
    return pipe->Failure() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    if (args.size() == 3) {
        SetManagedByVantor(1);
        StartBeside(L"Update Manager\\NoxUpdateManager", {args[0], args[1], args[2], L"dummy"});
        return 0;
    }
    if (args.size() == 4) {
        State().pipeName = Cut63(args[0]);
        State().instanceMutexName = Cut63(args[1]);
        State().requestMutexName = Cut63(args[2]);
        SetManagedByVantor(1);
    }
    InitializeCriticalSection(&g_CriticalSection);
    GetNPMLogPath(gszNPMLogPath);
    if (args.empty()) {
        // The copy is this program's own file: in an installation that is
        // <home>Update Manager\QorApp\UpdateService, and a program placed
        // elsewhere or under another name never starts another one.
        plat::ProcessStart start;
        start.program = plat::GetExecutablePath();
        start.args = {L"dummy"};
        DWORD pid = 0;
        if (!start.program.empty()) (void)plat::StartProcess(start, &pid);
        return 0;
    }
    WriteDebugMessages(0, L"IsSecondInstance begin");
    std::unique_ptr<plat::NamedMutex> instance;
    bool existed = false;
    if (plat::NamedMutex::Create(State().instanceMutexName, true, &instance, &existed) == 0 && existed) {
        WriteDebugMessages(0, L"One more instance of Auto update is running");
        return 0;
    }
    InitializeCriticalSection(&g_ErrorHandleCrticalSection);
    KroSetLastError(0);
    WriteDebugMessages(3, L"*** Welcome to Updates ***");
    WriteDebugMessages(4, L"Entering InitInstance");
    const CommandLine commandLine = ProcessCommandLine(args);
    if (!commandLine.ok) WriteDebugMessages(2, L"FAILED: Processing Command line Args.");
    bool failed = !commandLine.ok;
    if (!failed && commandLine.run) {
        // The checks' activity records carry their texts.
        LoadLanguageTexts();
        if (!CheckEnvironment()) {
            WriteDebugMessages(0, L"Environment check failed");
            WriteActivityLog(5, 516);
            failed = true;
        } else {
            WriteDebugMessages(3, L"Environment check successful");
        }
    }
    if (failed) {
        WriteDebugMessages(3, L"Failed to initialise the Updates");
        WriteDebugMessages(3, L"*** Exiting Updates ***");
        return 1;
    }
    WriteDebugMessages(3, L"SUCCESS:Initialisation of the Updates is Successful");
    InitializeCriticalSection(&g_CallBackCriticalSection);
    WriteDebugMessages(4, L"Run Start Updates");
    const int exitCode = commandLine.run ? Serve(commandLine) : 0;
    WriteDebugMessages(4, L"Run() End  Updates");
    WriteDebugMessages(3, L"Update manager process is stopped");
    WriteDebugMessages(3, L"***Exiting Updates***");
    // Threads may still run (pipe server, timer, a request): end without
    // running the destructors they could be using.
    std::_Exit(exitCode);
}
