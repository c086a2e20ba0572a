// QxStartCatalogGenerator: the catalog manager starts its generator; CoreApi
// gives it a job monitor and a job folder and watches it from a thread of its
// own until it ends. And the thin forwards that queue on-demand catalog jobs
// with the catalog manager and ask about its queue.
#include <cstring>
#include <memory>
#include <thread>

#include "Bindings/CatalogBindings.h"
#include "Bindings/JobActivity.h"
#include "CoreApiCatalogManager.h"
#include "Context/JobContext.h"
#include "CoreApiCatalogJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiMain.h"
#include "LogLevels.h"
#include "Monitor/JobMonitor.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Secret.h"

namespace coreapi {
namespace {

struct GeneratorWatch {
    uint32_t jobId = 0;
    HANDLE process = nullptr;
    IQxJobMonitor* monitor = nullptr;
};

DWORD GeneratorPid(HANDLE process) {
    auto p = plat::LookupHandleAs<CatalogGeneratorProcess>(process);
    return p ? p->Pid() : 0;
}

// Reaps a generator that nobody watches, so that it leaves no zombie.
void ReapUnwatched(DWORD pid) {
    if (!pid) return;
    try {
        std::thread([pid] {
            DWORD code = 0;
            (void)plat::WaitProcess(pid, &code);
        }).detach();
    } catch (...) {
    }
}

void GeneratorWatcher(std::unique_ptr<GeneratorWatch> w) {
    DWORD exitCode = plat::kExitCodeUnknown;
    // The generator is a child of this process (the catalog manager started
    // it here): its end and exit code come from reaping it.
    if (const DWORD pid = GeneratorPid(w->process)) {
        if (plat::WaitProcess(pid, &exitCode)) exitCode = plat::kExitCodeUnknown;
    }
    RemoveJobContext(w->jobId);
    _QXJOBMONITOR rec{};
    w->monitor->Read(&rec);
    if (rec.ulJobStatus == kJmStatusRunning) {
        UpdateMonitorField(w->monitor, kJmUpdatePhase, kJmPhaseCatalogEnded);
        if (exitCode != 0) {
            UpdateMonitorField(w->monitor, kJmUpdateStatus, kJmStatusCrashed);
            LogJobActivity(nullptr, 2, w->jobId, kMsgJobCrashed);
        }
    }
    CloseHandle(w->process);
    w->monitor->Release();
}

DWORD StartGenerator(uint32_t param, uint32_t jobId, uint32_t* pid, uint32_t kind, const wchar_t* destination,
                     uintptr_t reserved, const wchar_t (*credentials)[260]) {
    CModuleLog& log = ApiLog();
    DWORD rc = 0;
    auto start = reinterpret_cast<PFN_QxOCStartCatalogGenerator>(CatalogServiceProc("QxOCStartCatalogGenerator", &rc));
    if (!start) {
        log.Log(kLogError, rc, L"QxStartCatalogGenerator: failed to start catalog process.");
        return rc;
    }
    DWORD processId = 0;
    HANDLE process = nullptr;
    {
        std::unique_ptr<StringQuad> quad;
        if (credentials) {
            quad = std::make_unique<StringQuad>();
            auto text = [](const wchar_t* slot) { return std::wstring(slot, ::wcsnlen(slot, 260)); };
            quad->first = text(credentials[3]);
            quad->second = text(credentials[0]);
            quad->third = text(credentials[1]);
            quad->fourth = text(credentials[2]);
        }
        rc = start(param, jobId, &processId, &process, kind, destination, kCatalogGeneratorRunQueue, reserved,
                   quad.get());
        if (quad) {
            plat::WipeSecret(quad->second);
            plat::WipeSecret(quad->third);
            plat::WipeSecret(quad->fourth);
        }
    }
    if (rc) {
        if (process) CloseHandle(process);
        log.Log(kLogError, rc, L"QxStartCatalogGenerator: failed to start catalog process.");
        return rc;
    }
    if (pid) *pid = processId;

    IQxJobMonitor* monitor = nullptr;
    const DWORD made = CreateIJobMonitor(jobId, &monitor);
    if (made || !monitor) {
        ReapUnwatched(GeneratorPid(process));
        CloseHandle(process);
        log.Log(kLogError, made, L"QxStartCatalogGenerator: failed to create job monitor object");
        return 0;
    }
    UpdateMonitorField(monitor, kJmUpdateStatus, kJmStatusRunning);
    monitor->SetJobType(kJobTypeCatalogGenerator);

    const JobContext context{.ulJobId = jobId,
                             .ulParam = param,
                             .ulJobType = kJobTypeCatalogGenerator,
                             .ulProcessId = processId,
                             .ulMonitorId = jobId};
    SaveJobContext(&context, nullptr);

    auto watch = std::make_unique<GeneratorWatch>();
    watch->jobId = jobId;
    watch->process = process;
    watch->monitor = monitor;
    try {
        std::thread(GeneratorWatcher, std::move(watch)).detach();
    } catch (const std::system_error& e) {
        log.Log(kLogError, static_cast<DWORD>(e.code().value()),
                L"QxStartCatalogGenerator: failed to create monitor thread");
        monitor->Release();
        ReapUnwatched(GeneratorPid(process));
        CloseHandle(process);
        RemoveJobContext(jobId);
    }
    return 0;
}

// The destination path and VM id texts of the save lines.
std::wstring DestText(const NET_CONN_INFO* connection) {
    return connection ? NetConnField(connection->szDestPath) : std::wstring();
}

template <class Fn, class... Args>
DWORD CallService(const char* name, Args... args) {
    DWORD rc = 0;
    auto fn = reinterpret_cast<Fn>(CatalogServiceProc(name, &rc));
    return fn ? fn(args...) : rc;
}

void LogSave(const wchar_t* what, DWORD rc, const NET_CONN_INFO* connection, uint32_t session, uint32_t subSession,
             const wchar_t* vmId) {
    const std::wstring dest = DestText(connection);
    const wchar_t* vm = vmId ? vmId : L"";
    if (rc)
        ApiLog().Log(kLogError, rc, L"Failed to save job script for %s. (BK=[%s], Num=[%u], SubNo=[%u], VMID=[%s])",
                     what, dest.c_str(), session, subSession, vm);
    else
        ApiLog().Log(kLogVerbose, 0, L"Succeed to save job script for %s. (BK=[%s], Num=[%u], SubNo=[%u], VMID=[%s])",
                     what, dest.c_str(), session, subSession, vm);
}

}  // namespace
}  // namespace coreapi

using namespace coreapi;

extern "C" DWORD QxStartCatalogGenerator(uint32_t param, uint32_t jobId, uint32_t* pid, uint32_t kind,
                                         const wchar_t* destination, uintptr_t reserved,
                                         const wchar_t (*credentials)[260]) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return StartGenerator(param, jobId, pid, kind, destination, reserved, credentials);
    });
}

extern "C" DWORD QxSaveJobScriptForExchGRT(const NET_CONN_INFO* connection, uint32_t session, uint32_t subSession,
                                           uintptr_t reserved, const wchar_t* vmId) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        const DWORD rc = CallService<PFN_QxOCSaveJS4GRTOndemand>("QxOCSaveJS4GRTOndemand", connection, session,
                                                                 subSession, reserved, vmId);
        LogSave(L"GRT", rc, connection, session, subSession, vmId);
        return rc;
    });
}

extern "C" DWORD QxSaveJobScriptForExchGRT2(const NET_CONN_INFO* connection, uint32_t session, uint32_t subSession,
                                            uintptr_t reserved, const wchar_t* vmId, uintptr_t reserved2) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        ApiLog().Log(kLogWarning, 0, L"QxSaveJobScriptForExchGRT2 start()");
        const DWORD rc = CallService<PFN_QxOCSaveJS4GRTOndemand2>("QxOCSaveJS4GRTOndemand2", connection, session,
                                                                  subSession, reserved, vmId, reserved2);
        LogSave(L"GRT", rc, connection, session, subSession, vmId);
        ApiLog().Log(kLogWarning, 0, L"QxSaveJobScriptForExchGRT2 end(%d)", static_cast<int>(rc));
        return rc;
    });
}

extern "C" DWORD QxSaveJS4FSOndemand(const NET_CONN_INFO* connection, uint32_t session, const wchar_t* vmId,
                                     uint32_t subSession, uintptr_t reserved) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        const DWORD rc = CallService<PFN_QxOCSaveJS4FSOndemand>("QxOCSaveJS4FSOndemand", connection, session, vmId,
                                                                subSession, reserved);
        LogSave(L"FS", rc, connection, session, subSession, vmId);
        return rc;
    });
}

extern "C" bool QxIsCatalogAvailable(uint32_t kind, const wchar_t* destination, uint32_t session, uint32_t subSession) {
    return plat::GuardExport<bool>(coreapi::kCoreApiExports, false, [&] {
        DWORD rc = 0;
        auto fn = reinterpret_cast<PFN_QxOCIsCatalogAvailable>(CatalogServiceProc("QxOCIsCatalogAvailable", &rc));
        const bool available = fn && static_cast<uint8_t>(fn(kind, destination, session, subSession)) != 0;
        ApiLog().Log(kLogInfo, 0, L"Catalog job is %s.", available ? L"available" : L"unavailable");
        return available;
    });
}

extern "C" bool QxIsCatalogJobInQueue(uint32_t kind, const wchar_t* destination, uint32_t session,
                                      uint32_t subSession) {
    return plat::GuardExport<bool>(coreapi::kCoreApiExports, false, [&] {
        DWORD rc = 0;
        auto fn = reinterpret_cast<PFN_QxOCIsCatalogJobInQueue>(CatalogServiceProc("QxOCIsCatalogJobInQueue", &rc));
        const bool queued = fn && static_cast<uint8_t>(fn(kind, destination, session, subSession)) != 0;
        ApiLog().Log(kLogInfo, 0, L"Catalog job %s in queue, Dest = [%s], SessNum = [%d], SubSessNum = [%d]",
                     queued ? L"is" : L"isn't", destination ? destination : L"", static_cast<int>(session),
                     static_cast<int>(subSession));
        return queued;
    });
}
