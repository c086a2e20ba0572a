// QxCatalogJob: CatalogBuilder run on the caller's thread, its credentials
// served once over the credential pipe right after it started; and the test
// of the mutex that a running catalog program holds.
#include <cstdio>
#include <memory>

#include "CoreApiCatalogJobs.h"
#include "CoreApiJobScript.h"
#include "CoreApiMain.h"
#include "Jobs/CredentialPipe.h"
#include "Jobs/SyncJob.h"
#include "KernelObjects.h"
#include "LogLevels.h"
#include "Secret.h"
#include "Text.h"

namespace coreapi {
namespace {

DWORD RunCatalogJob(const CatalogJobRequest& r) {
    CModuleLog& log = ApiLog();
    SyncJob job;
    job.caller = L"QxCatalogJob";
    job.program = ModuleFolder() + L"/CatalogBuilder";
    job.args = {r.pwszArgPath ? r.pwszArgPath : L"", std::to_wstring(static_cast<int>(r.ulJobId)),
                std::to_wstring(static_cast<int>(r.ulArg1)), std::to_wstring(static_cast<int>(r.ulArg2))};
    job.jobId = r.ulJobId;
    job.jobType = kJobTypeCatalog;
    log.Log(
        kLogInfo, 0, L"[CP] Catalog job, command=%s",
        plat::Format(L"\"%s\" \"%s\" %d %d %d", job.program.c_str(), job.args[0].c_str(), r.ulJobId, r.ulArg1, r.ulArg2)
            .c_str());
    job.started = [&r](DWORD pid) {
        plat::SecretString text(std::wstring(r.pwszUserName ? r.pwszUserName : L"") + L"\n" +
                                (r.pwszPassword ? r.pwszPassword : L""));
        if (SendCatalogCredentials(text.str(), pid)) {
            std::printf("Credential info sent to CatalogBuilder successfully\n");
            ApiLog().Log(kLogInfo, 0, L"Credential info sent to CatalogBuilder successfully.");
        }
    };
    DWORD exitCode = 0;
    if (const DWORD rc = RunSyncJob(job, &exitCode)) {
        log.Log(kLogError, rc, L"[CP] Created Catalog job failed, lasterror=%d", rc);
        return kCatalogJobNotStarted;
    }
    return kCatalogJobRan;
}

}  // namespace

}  // namespace coreapi

extern "C" DWORD QxCatalogJob(const CatalogJobRequest* request) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!request) return kCatalogJobNotStarted;
        return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, kCatalogJobNotStarted,
                                        [&] { return coreapi::RunCatalogJob(*request); });
    });
}

extern "C" BOOL QxIsCatalogJobRunning(const wchar_t* destination, uint32_t first, int32_t second) {
    return plat::GuardExport<BOOL>(coreapi::kCoreApiExports, FALSE, [&]() -> BOOL {
        std::unique_ptr<plat::NamedMutex> probe;
        bool existed = false;
        const DWORD rc =
            plat::NamedMutex::Create(CatalogJobMutexName(destination, first, second), false, &probe, &existed);
        return rc == 0 && existed ? TRUE : FALSE;
    });
}
