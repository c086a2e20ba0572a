// Cancel: CoreApi writes the cancel request (status 2 with phase 6) into the
// job's monitor record; the job program watches its record and stops on its
// own. The job process is neither signalled nor ended here.
#include "CoreApiJobs.h"
#include "CoreApiMain.h"
#include "Errors.h"

namespace coreapi {
namespace {

DWORD RequestJobCancel(IQxJobMonitor* m) {
    _QXJOBMONITOR rec{};
    if (m->Read(&rec) != 0) return 0xFFFFFFFFu;
    if (rec.ulJobStatus == kJmStatusCancelRequested) return 1;
    _QXJOBMONITOR u{};
    u.ulUpdateMask = kJmUpdateStatus;
    u.ulJobStatus = kJmStatusCancelRequested;
    m->Update(&u);
    u = _QXJOBMONITOR{};
    u.ulUpdateMask = kJmUpdatePhase;
    u.ulJobPhase = kJmPhaseCancelRequested;
    m->Update(&u);
    return 0;
}

bool Cancellable(uint32_t type) { return type <= 6 || type == 8 || type == 9 || type == 10 || type == 14; }

DWORD CancelJob(DWORD jobId, const wchar_t* name) {
    IQxJobMonitor* m = nullptr;
    const DWORD made = name ? CreateIJobMonitorByName(name, &m) : CreateIJobMonitor(jobId, &m);
    if (made || !m) return 0xFFFFFFFFu;
    struct Release {
        IQxJobMonitor* m;
        ~Release() { m->Release(); }
    } release{m};
    _QXJOBMONITOR rec{};
    const uint32_t rc = m->Read(&rec);
    if (rc) return rc;
    if (rec.ulJobStatus != kJmStatusRunning && rec.ulJobStatus != kJmStatusCancelRequested) {
        ApiLog().Log(kLogWarning, 0, L"Unable to cancel job because job is not active. Status[%u]", rec.ulJobStatus);
        return 0;
    }
    if (!Cancellable(rec.ulJobType)) return 0xFFFFFFFFu;
    return RequestJobCancel(m);
}

}  // namespace
}  // namespace coreapi

extern "C" DWORD QxCancelJob(DWORD jobId, const wchar_t* name) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        try {
            return coreapi::CancelJob(jobId, name);
        } catch (...) {
            return 0xFFFFFFFFu;
        }
    });
}
