#include "Jobs/SyncJob.h"

#include "Bindings/JobActivity.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostServices.h"
#include "LogLevels.h"
#include "Monitor/JobMonitor.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Token.h"

namespace coreapi {
namespace {

constexpr DWORD kExitAlreadyExists = 183;
constexpr DWORD kExitStillActive = 259;

class TokenHolder {
public:
    ~TokenHolder() { QxReleaseHandle(token); }
    HANDLE token = nullptr;
};

}  // namespace

DWORD RunSyncJob(const SyncJob& job, DWORD* exitCode) {
    CModuleLog& log = ApiLog();
    plat::ProcessStart start;
    start.program = job.program;
    start.args = job.args;
    DWORD pid = 0;
    DWORD rc = 0;
    {
        TokenHolder token;
        if (QxGetAdminAccountToken(&token.token) == 0 && token.token) {
            if (const DWORD err = plat::ImpersonateToken(token.token))
                log.Log(kLogError, err, L"%s: Fail to do impersonate for token[%x]", job.caller,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(token.token)));
            start.userToken = token.token;  // the program runs as the service account
            rc = plat::StartProcess(start, &pid);
            plat::RevertThreadToSelf();
        } else {
            rc = plat::StartProcess(start, &pid);
        }
    }
    if (rc) return rc;
    if (job.started) job.started(pid);

    IQxJobMonitor* monitor = nullptr;
    if (CreateIJobMonitor(job.jobId, &monitor) != 0) monitor = nullptr;
    if (monitor) {
        UpdateMonitorField(monitor, kJmUpdateStatus, kJmStatusRunning);
        monitor->SetJobType(job.jobType);
    }
    log.Log(kLogInfo, 0, L"[CP]Process created successfully %s [pid, tid]=[(%d, %d)(0x%x, 0x%x)]", job.program.c_str(),
            pid, pid, pid, pid);
    DWORD code = 0;
    // The program is our child: its end and exit code come from reaping it.
    if (plat::WaitProcess(pid, &code)) code = plat::kExitCodeUnknown;
    log.Log(kLogInfo, 0, L"[CP]Process end[pid, tid]=[(%d, %d)(0x%x, 0x%x)]", pid, pid, pid, pid);
    if (monitor) {
        _QXJOBMONITOR rec{};
        monitor->Read(&rec);
        // A program that ends with 183 has left its record as it wants it.
        if (code != kExitAlreadyExists) {
            if (rec.ulJobStatus == kJmStatusRunning && code != kExitStillActive) {
                UpdateMonitorField(monitor, kJmUpdateStatus, kJmStatusCrashed);
                LogJobActivity(nullptr, 2, job.jobId, kMsgJobCrashed);
                if (job.endedAbnormally) job.endedAbnormally();
            }
            UpdateMonitorField(monitor, kJmUpdatePhase, kJmPhaseOtherEnded);
        }
        monitor->Release();
    }
    *exitCode = code;
    return ERROR_SUCCESS;
}

}  // namespace coreapi
