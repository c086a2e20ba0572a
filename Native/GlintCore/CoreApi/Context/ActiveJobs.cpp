// Jobs found again after the caller restarted: every job folder whose job
// program still runs is reported and watched to its end by a thread of its
// own, which then does what the lost waiter would have done. Folders of jobs
// that are gone are removed.
//
// The exit code of a job program that is not this process's child cannot be
// read on this host; a program that ended while its monitor still shows it
// running (status 0) has ended without reporting an end, and counts as one
// that ended with a failure.
#include <memory>
#include <thread>
#include <vector>

#include "Bindings/JobActivity.h"
#include "Context/JobContext.h"
#include "CoreApiJobs.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "Files.h"
#include "History/JobHistory.h"
#include "KernelObjects.h"
#include "Monitor/JobMonitor.h"
#include "ProcessWatch.h"
#include "Script/JobScriptFile.h"
#include "Text.h"

namespace coreapi {
namespace {

// What the active-job list reports of a job's context record.
ActiveJobInfo ActiveJobOf(const JobContext& c) {
    return {.ulJobId = c.ulJobId,
            .ulParam = c.ulParam,
            .ulJobType = c.ulJobType,
            .ulProcessId = c.ulProcessId,
            .ulMonitorId = c.ulMonitorId,
            .ulJobAttribute = c.ulJobAttribute,
            .nodeName = plat::FromU16Field(c.wszNodeName, 512),
            .launcherInstanceUUID = plat::FromU16Field(c.wszLauncherInstanceUUID, 512)};
}

constexpr DWORD kWaitSliceMs = 3000;

struct WatcherContext {
    std::wstring folder;
    JobContext context{};
};

void RemoveFolder(const wchar_t* fn, const std::wstring& folder) {
    if (!DeleteRecursiveDirectory(folder.c_str()))
        ApiLog().Log(kLogError, 0, L"%s::Removing job sub folder %s failed.", fn, folder.c_str());
}

int UpdateCrashedFromFolder(const WatcherContext* w) {
    static const wchar_t* const fn = L"UpdateBackupInfoJobCrashedStatus";
    if (!w) {
        ApiLog().Log(kLogError, 0, L"%s::Invalid parameters.", fn);
        return -1;
    }
    _QXJOBSCRIPT* job = nullptr;
    void* handle = nullptr;
    const std::wstring plain = w->folder + L"\\JobScript.xml";
    if (ConvertXmlToJobscript(plain.c_str(), &job, &handle) != 0) {
        ApiLog().Log(kLogError, 0, L"%s::ConvertXmlToJobscript() failed for job%d.", fn, w->context.ulJobId);
        return -1;
    }
    BackupInfoRecord history;
    int rc = 0;
    if (InitBackupInfoPreJob(&history, job) != 0) {
        ApiLog().Log(kLogError, 0, L"%s::InitBackupInfoPreJob() failed for job%d.", fn, w->context.ulJobId);
        rc = -1;
    } else if (UpdateBackupInfoJobCrashedStatus(&history, job) != 0) {
        ApiLog().Log(kLogError, 0, L"%s::UpdateBackupInfoJobCrashedStatus() failed for job%d.", fn, w->context.ulJobId);
        rc = -1;
    }
    ReleaseJobscript(handle);
    return rc;
}

void JobMonitorThreadFunc(std::unique_ptr<WatcherContext> w) {
    static const wchar_t* const fn = L"JobMonitorThreadFunc";
    CModuleLog& log = ApiLog();
    const JobContext& c = w->context;
    IQxJobMonitor* monitor = nullptr;
    if (CreateIJobMonitor(c.ulMonitorId, &monitor) || !monitor) {
        log.Log(kLogError, 0, L"%s::CreateIJobMonitor() failed. Job=%s", fn, w->folder.c_str());
        monitor = nullptr;
    } else if (!monitor->IsExisting()) {
        log.Log(kLogError, 0, L"%s::Job monitor share memory has been released. Job=%s", fn, w->folder.c_str());
        monitor->Release();
        monitor = nullptr;
    }
    std::unique_ptr<plat::ProcessWatch> process;
    if (plat::ProcessWatch::Open(c.ulProcessId, &process)) {
        log.Log(kLogError, 0, L"%s::OpenProcess() failed. Job=%s", fn, w->folder.c_str());
        if (monitor) monitor->Release();
        RemoveFolder(fn, w->folder);
        return;
    }
    while (process->Wait(kWaitSliceMs) == WAIT_TIMEOUT) {
    }
    DWORD exitCode = plat::kExitCodeUnknown;
    process->GetExitCode(&exitCode);
    if (monitor) {
        _QXJOBMONITOR rec{};
        monitor->Read(&rec);
        const uint32_t type = c.ulJobType;
        const bool backupLike = type == kJobTypeBackup || type == kJobTypeVmBackup || type == kJobTypeNodeBackup;
        if (rec.ulJobStatus == kJmStatusRunning) {
            UpdateMonitorField(monitor, kJmUpdatePhase,
                               type == kJobTypeCatalogGenerator ? kJmPhaseCatalogEnded : kJmPhaseOtherEnded);
            if (exitCode != 0) {
                UpdateMonitorField(monitor, kJmUpdateStatus, kJmStatusCrashed);
                const bool nodeEntry = type == kJobTypeVmBackup || type == kJobTypeNodeBackup;
                const std::wstring node = plat::FromU16Field(c.wszNodeName, 512);
                LogJobActivity(nodeEntry ? node.c_str() : nullptr, 2, c.ulMonitorId, kMsgJobCrashed);
                if (backupLike) UpdateCrashedFromFolder(w.get());
            }
        } else if (rec.ulJobStatus == 1 && backupLike) {
            log.Log(kLogInfo, 0, L"JobMonitorThreadFunc: Reset job status from %u to %u.", rec.ulJobStatus,
                    kJmStatusFinishedSeen);
            UpdateMonitorField(monitor, kJmUpdateStatus, kJmStatusFinishedSeen);
        }
        if (backupLike) {
            _QXJOBMONITOR now{};
            monitor->Read(&now);
            log.Log(kLogInfo, 0, L"JobMonitorThreadFunc: Reset job phase from %u to %u.", now.ulJobPhase,
                    kJmPhaseEnded);
            UpdateMonitorField(monitor, kJmUpdatePhase, kJmPhaseEnded);
        }
        monitor->Release();
    }
    process.reset();
    RemoveFolder(fn, w->folder);
}

}  // namespace
}  // namespace coreapi

using namespace coreapi;

extern "C" DWORD QxRetrieveActiveJobs(std::vector<ActiveJobInfo>* jobs) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxRetrieveActiveJobs";
        try {
            CModuleLog& log = ApiLog();
            std::wstring root;
            if (JobFoldersRoot(&root)) {
                log.Log(kLogError, 0, L"%s::QxGetInstallPath() failed.", fn);
                return 0;
            }
            std::vector<plat::DirEntry> entries;
            if (plat::Fs().List(root, &entries)) return 0;
            for (const plat::DirEntry& e : entries) {
                if (!e.info.IsDirectory() || e.name.compare(0, 3, L"Job") != 0) continue;
                const std::wstring folder = root + e.name;
                JobContext c{};
                const DWORD rc = ReadJobContext(folder, &c);
                if (rc) {
                    if (rc == ERROR_HANDLE_EOF)
                        log.Log(kLogError, rc, L"%s::ReadFile() failed. File=%s\\JobContext.bin", fn, folder.c_str());
                    else
                        log.Log(kLogError, rc, L"%s::CreateFile() failed. File=%s\\JobContext.bin", fn, folder.c_str());
                    RemoveFolder(fn, folder);
                    continue;
                }
                std::unique_ptr<plat::ProcessWatch> process;
                if (plat::ProcessWatch::Open(c.ulProcessId, &process)) {
                    log.Log(kLogError, 0, L"%s::OpenProcess() failed. Job=%s", fn, folder.c_str());
                    RemoveFolder(fn, folder);
                    continue;
                }
                DWORD exitCode = 0;
                if (!process->GetExitCode(&exitCode)) {
                    log.Log(kLogError, 0, L"%s::GetExitCodeProcess() failed. Job=%s", fn, folder.c_str());
                    RemoveFolder(fn, folder);
                    continue;
                }
                if (exitCode != plat::STILL_ACTIVE) {
                    log.Log(kLogDetail, exitCode, L"%s::job %d has already exit", fn, c.ulJobId);
                    RemoveFolder(fn, folder);
                    continue;
                }
                std::wstring image = process->ImageFileName();
                if (image.size() > 63) image.resize(63);
                if (image.empty()) {
                    log.Log(kLogError, 0, L"%s::GetProcessImageFileName() failed. Job=%s", fn, folder.c_str());
                    RemoveFolder(fn, folder);
                    continue;
                }
                if (!IsJobProcessImage(image.c_str())) {
                    log.Log(kLogInfo, 0,
                            L"%s::job %d ID process exist, but it is not Nox process, do not report to web service.",
                            fn, c.ulJobId);
                    RemoveFolder(fn, folder);
                    continue;
                }
                if (jobs) jobs->push_back(ActiveJobOf(c));
                auto w = std::make_unique<WatcherContext>();
                w->folder = folder;
                w->context = c;
                try {
                    std::thread(JobMonitorThreadFunc, std::move(w)).detach();
                } catch (const std::system_error&) {
                    log.Log(kLogError, 0, L"%s::CreateThread() failed for job%d.", fn, c.ulJobId);
                    RemoveFolder(fn, folder);
                }
            }
        } catch (...) {
        }
        return 0;
    });
}
