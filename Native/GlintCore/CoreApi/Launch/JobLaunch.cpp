#include "Launch/JobLaunch.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "Bindings/JobActivity.h"
#include "Context/JobContext.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"
#include "Frame/InstallPath.h"
#include "History/JobHistory.h"
#include "KernelObjects.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "ScopedNamedMutex.h"
#include "Script/JobScriptFile.h"
#include "Text.h"
#include "Token.h"

namespace coreapi {
namespace {

// The codes a launch returns for an exception that escaped it.
constexpr DWORD kNoMemoryException = 0xC0000017;
constexpr DWORD kOtherException = 0xE06D7363;

// The jobs this process started that still have a waiter.
struct Running {
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint32_t> ids;
};
Running& RunningJobs() {
    static Running r;
    return r;
}

struct WaiterContext {
    DWORD processId = 0;
    IQxJobMonitor* monitor = nullptr;
    _QXJOBSCRIPT record{};
    bool hasHistory = false;
    BackupInfoRecord history;
};

bool HasMonitor(uint32_t type) { return type <= 3 || type == 5; }

// The service account's token, released when it goes.
class TokenHolder {
public:
    ~TokenHolder() { QxReleaseHandle(token); }
    HANDLE token = nullptr;
};

const wchar_t* FirstNodeName(const _QXJOBSCRIPT* r) {
    return r->nNodeItems > 0 && r->pQxNodeList ? r->pQxNodeList[0].pwszNodeName : nullptr;
}

void CopyField(char16_t (&to)[512], const wchar_t* from) {
    std::memset(to, 0, sizeof to);
    if (!from) return;
    std::wstring text = from;
    if (text.size() > 511) text.resize(511);
    plat::ToU16Field(text, to, 512);
}

void WriteStatus(IQxJobMonitor* m, uint32_t status) {
    _QXJOBMONITOR u{};
    u.ulUpdateMask = kJmUpdateStatus;
    u.ulJobStatus = status;
    m->Update(&u);
}

void WritePhase(IQxJobMonitor* m, uint32_t phase) {
    _QXJOBMONITOR u{};
    u.ulUpdateMask = kJmUpdatePhase;
    u.ulJobPhase = phase;
    m->Update(&u);
}

void QxMonitorBackend(std::unique_ptr<WaiterContext> ctx) {
    CModuleLog& log = ApiLog();
    const DWORD pid = ctx->processId;
    DWORD exitCode = 0;
    // The job program is our child: its end and exit code come from reaping it.
    if (plat::WaitProcess(pid, &exitCode)) exitCode = plat::kExitCodeUnknown;
    log.Log(kLogInfo, 0, L"[CP]Process end[pid, tid]=[(%d, %d)(0x%x, 0x%x)]", pid, pid, pid, pid);
    const uint32_t jobId = ctx->record.ulShrMemID;
    const uint32_t type = ctx->record.usJobType;
    RemoveJobContext(jobId);

    _QXJOBMONITOR rec{};
    ctx->monitor->Read(&rec);
    if (rec.ulJobStatus == kJmStatusRunning && exitCode != ERROR_ALREADY_EXISTS && exitCode != plat::STILL_ACTIVE) {
        WriteStatus(ctx->monitor, kJmStatusCrashed);
        if (HasHistory(type) && ctx->hasHistory) UpdateBackupInfoJobCrashedStatus(&ctx->history, &ctx->record);
        const bool nodeEntry = type >= kJobTypeVmBackup && type <= 6;
        LogJobActivity(nodeEntry ? FirstNodeName(&ctx->record) : nullptr, 2, jobId, kMsgJobCrashed);
    }
    if (ctx->monitor->GetRecord()) {
        if (type == kJobTypeBackup || type == kJobTypeRestore || type == kJobTypeVmBackup ||
            type == kJobTypeNodeBackup) {
            if (rec.ulJobStatus == 1) {
                WriteStatus(ctx->monitor, kJmStatusFinishedSeen);
                log.Log(kLogInfo, 0, L"QxMonitorBackend: Reset job status from %u to %u.", rec.ulJobStatus,
                        kJmStatusFinishedSeen);
            }
            WritePhase(ctx->monitor, kJmPhaseEnded);
        } else if (exitCode != ERROR_ALREADY_EXISTS) {
            WritePhase(ctx->monitor, kJmPhaseOtherEnded);
        }
    }
    ctx->monitor->Release();
    FreeJobScriptContents(&ctx->record);
    ctx.reset();
    Running& running = RunningJobs();
    std::lock_guard<std::mutex> hold(running.lock);
    running.ids.erase(jobId);
    running.changed.notify_all();
}

// A job id is in use while a waiter of this process has it, or while its
// job folder names a job program that still runs.
bool JobIdInUse(uint32_t jobId) {
    if (JobIdRunningHere(jobId)) return true;
    std::wstring root;
    return JobFoldersRoot(&root) == 0 && JobFolderIsLive(JobFolderOf(root, jobId));
}

DWORD Launch(_QXJOBSCRIPT* record, BackupInfoRecord* history) {
    CModuleLog& log = ApiLog();
    std::wstring install;
    if (ReadInstallFolder(&install)) return kLaunchNoInstallPath;
    const uint32_t jobId = record->ulShrMemID;
    const std::wstring script = install + plat::Format(L"\\QxJobScript-%08u.xml", jobId);

    // Starts of one job id are serialised machine-wide, so that two callers
    // never both find the id free.
    plat::ScopedNamedMutex startLock;
    if (startLock.Open(plat::Format(L"Global\\QxJobStart$%08X", jobId)) == 0) (void)startLock.Wait();
    if (JobIdInUse(jobId)) {
        log.Log(kLogError, ERROR_ALREADY_EXISTS, L"[CP]Job id %u is used by a running job; the job is not started.",
                jobId);
        return kLaunchJobIdInUse;
    }

    if (SaveJobScript(script.c_str(), record) != 0) return kLaunchScriptNotSaved;

    const std::wstring program = ModuleFolder() + L"/JobEngine";
    const std::wstring commandLine = L"\"" + program + L"\" \"" + script + L"\"";
    std::unique_ptr<BackupInfoRecord> prepared;
    if (history && HasHistory(record->usJobType)) {
        prepared = std::make_unique<BackupInfoRecord>();
        InitBackupInfoPreJob(prepared.get(), record);
    }

    // The monitor exists, reset for this run, before the job program can
    // write its first report into it.
    IQxJobMonitor* monitor = nullptr;
    if (HasMonitor(record->usJobType) && CreateIJobMonitor(jobId, &monitor) == 0 && monitor) {
        _QXJOBMONITOR fresh{};
        fresh.ulUpdateMask = kJmUpdateWhole;
        fresh.ulValue10 = 0xFFFFFFFFu;
        monitor->Update(&fresh);
        monitor->SetJobType(record->usJobType);
    }

    TokenHolder token;
    plat::ProcessStart start;
    start.program = program;
    start.args = {script};
    DWORD pid = 0;
    DWORD rc = 0;
    if (QxGetAdminAccountToken(&token.token) == 0 && token.token) {
        plat::ImpersonateToken(token.token);
        start.userToken = token.token;  // CreateProcessAsUser: the job runs as the service account
        rc = plat::StartProcess(start, &pid);
        plat::RevertThreadToSelf();
    } else {
        rc = plat::StartProcess(start, &pid);
    }
    if (rc) {
        log.Log(kLogError, rc, L"[CP]failed to create process...");
        (void)plat::Fs().Delete(script);  // best effort: the failure above is what is reported
        if (monitor) monitor->Release();
        return kLaunchCannotStart;
    }
    if (!monitor) return kLaunchStarted;

    log.Log(kLogInfo, 0, L"[CP]Process created successfully %s [pid, tid]=[(%d, %d)(0x%x, 0x%x)]", commandLine.c_str(),
            pid, pid, pid, pid);

    JobContext context{.ulJobId = jobId,
                       .ulJobType = record->usJobType,
                       .ulProcessId = pid,
                       .ulMonitorId = jobId,
                       .ulJobAttribute = record->ulJobAttribute};
    CopyField(context.wszNodeName, FirstNodeName(record));
    CopyField(context.wszLauncherInstanceUUID, record->launcherInstanceUUID);
    SaveJobContext(&context, record);

    auto waiter = std::make_unique<WaiterContext>();
    waiter->processId = pid;
    waiter->monitor = monitor;
    waiter->record = *record;
    if (prepared) {
        waiter->hasHistory = true;
        waiter->history = *prepared;
    }
    std::memset(record, 0, sizeof *record);
    {
        Running& running = RunningJobs();
        std::lock_guard<std::mutex> hold(running.lock);
        running.ids.insert(jobId);
    }
    try {
        std::thread(QxMonitorBackend, std::move(waiter)).detach();
    } catch (const std::system_error&) {
        RemoveJobContext(jobId);
        Running& running = RunningJobs();
        std::lock_guard<std::mutex> hold(running.lock);
        running.ids.erase(jobId);
        running.changed.notify_all();
        // The job program runs on unwatched; its record stays CoreApi's.
        return kLaunchNoWaiter;
    }
    return kLaunchStarted;
}

}  // namespace

bool JobIdRunningHere(uint32_t jobId) {
    Running& running = RunningJobs();
    std::lock_guard<std::mutex> hold(running.lock);
    return running.ids.count(jobId) != 0;
}

void WaitForWaiters() {
    Running& running = RunningJobs();
    std::unique_lock<std::mutex> hold(running.lock);
    running.changed.wait(hold, [&] { return running.ids.empty(); });
}

DWORD StartJobProcess(_QXJOBSCRIPT* record, BackupInfoRecord* history) {
    if (!record) return ERROR_INVALID_PARAMETER;
    try {
        return Launch(record, history);
    } catch (const std::bad_alloc&) {
        return kNoMemoryException;
    } catch (...) {
        return kOtherException;
    }
}

}  // namespace coreapi

extern "C" DWORD QxBackup(_QXJOBSCRIPT* record) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        std::lock_guard<std::mutex> hold(coreapi::BackupStartLock());
        BackupInfoRecord history;
        return coreapi::StartJobProcess(record, &history);
    });
}

extern "C" DWORD QxRestore(_QXJOBSCRIPT* record, void*, BackupInfoRecord* history) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::StartJobProcess(record, history); });
}

extern "C" DWORD QxCopy(_QXJOBSCRIPT* record, void*, BackupInfoRecord* history) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!record) return ERROR_INVALID_PARAMETER;
        record->usJobType = kJobTypeCopy;
        return coreapi::StartJobProcess(record, history);
    });
}

extern "C" DWORD QxGetJobStatus() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return 0; });
}
extern "C" DWORD QxSetJobstatus() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return 0; });
}
