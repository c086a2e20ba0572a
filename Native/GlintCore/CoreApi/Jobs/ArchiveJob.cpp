// Archive jobs: the record saved as an encrypted archive job script, the
// archive program ArchiveRunner run with it to its end on the caller's
// thread, its monitor settled and the script removed, also when the program
// was killed. No job context is kept: an archive job does not outlive its call.
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobScript.h"
#include "CoreApiMain.h"
#include "Files.h"
#include "Forwards/ArchiveSchedule.h"
#include "Frame/InstallPath.h"
#include "Jobs/SyncJob.h"
#include "LogLevels.h"
#include "Script/JobScriptFile.h"
#include "Text.h"

namespace coreapi {
namespace {

DWORD RunArchiveJob(_QXARCHIVEJOBSCRIPT* record) {
    CModuleLog& log = ApiLog();
    std::wstring install;
    if (ReadInstallFolder(&install)) return kArchiveJobNoInstallPath;
    const std::wstring script = install + plat::Format(L"\\ArchiveJobScript-%08u.xml", record->ulShrMemID);
    if (SaveArchiveJobScript(script.c_str(), record) != 0) {
        log.Log(kLogError, kArchiveJobScriptNotSaved, L"Converting the  Job script Failed  %d",
                kArchiveJobScriptNotSaved);
        return kArchiveJobScriptNotSaved;
    }
    // The script holds the job's passwords: it goes whatever happens below.
    struct RemoveScript {
        const std::wstring& path;
        ~RemoveScript() { (void)plat::Fs().Delete(path); }  // best effort: a missing script is no failure
    } remove{script};

    SyncJob job;
    job.caller = L"QxArchiveJob";
    job.program = ModuleFolder() + L"/ArchiveRunner";
    job.args = {script};
    job.jobId = record->ulShrMemID;
    job.jobType = record->usJobType;
    job.endedAbnormally = [record] { (void)MarkArchiveJobScheduleStatus(record); };
    DWORD exitCode = 0;
    if (const DWORD rc = RunSyncJob(job, &exitCode)) {
        log.Log(kLogError, rc, L"Create Process Failed %d", rc);
        return kArchiveJobNotStarted;
    }
    return kArchiveJobRan;
}

DWORD QxArchiveJob(_QXARCHIVEJOBSCRIPT* record, uint32_t type) {
    if (!record) return ERROR_INVALID_PARAMETER;
    record->usJobType = type;
    try {
        return RunArchiveJob(record);
    } catch (...) {
        ApiLog().Log(kLogError, 0, L"Create Job Failed Exception");
        return kArchiveJobException;
    }
}

}  // namespace
}  // namespace coreapi

extern "C" DWORD QxArchive(_QXARCHIVEJOBSCRIPT* r) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::QxArchiveJob(r, kJobTypeArchive); });
}
extern "C" DWORD QxArchiveRestore(_QXARCHIVEJOBSCRIPT* r) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::QxArchiveJob(r, kJobTypeArchiveRestore); });
}
extern "C" DWORD QxArchivePurge(_QXARCHIVEJOBSCRIPT* r) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::QxArchiveJob(r, kJobTypeArchivePurge); });
}
extern "C" DWORD QxArchiveCatalogSync(_QXARCHIVEJOBSCRIPT* r) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::QxArchiveJob(r, kJobTypeArchiveCatalogSync); });
}
