// Job ids, the tests whether a job program of a kind runs (by the named mutex
// each job program holds for its whole run; CoreApi only opens them), and the
// texts of result codes.
#include <cwchar>
#include <memory>

#include "CoreApiJobs.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "KernelObjects.h"
#include "MessageTexts.h"
#include "Module.h"
#include "Text.h"

namespace coreapi {
namespace {

constexpr DWORD kEngineCodeBit = 0x20000000;
constexpr DWORD kMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND
constexpr const wchar_t* kMessageLibrary = L"libMessageTexts.ENU.so";

// 0 when the mutex exists (opened and closed again), else the open's error.
DWORD ProbeMutex(const std::wstring& name) {
    std::unique_ptr<plat::NamedMutex> m;
    return plat::NamedMutex::Open(name, &m);
}

// The common form of the single-mutex tests.
DWORD CheckOneJob(CModuleLog& log, const wchar_t* fn, const std::wstring& name, bool nameInLine) {
    const DWORD rc = ProbeMutex(name);
    if (rc == 0) {
        if (nameInLine)
            log.Log(kLogInfo, 0, L"%s: Job is already running[%s]", fn, name.c_str());
        else
            log.Log(kLogInfo, 0, L"%s: Job is already running", fn);
        return 1;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        if (nameInLine)
            log.Log(kLogInfo, rc, L"%s: Job is not run[%s]", fn, name.c_str());
        else
            log.Log(kLogInfo, rc, L"%s: Job is not run", fn);
    } else {
        log.Log(kLogError, rc, L"%s: Fail to OpenMutex[%s]", fn, name.c_str());
    }
    return 0;
}

DWORD EngineStringId(DWORD code) {
    switch (code) {
        case 0xE0000081:
            return 5122;
        case 0xE0000082:
            return 5123;
        case 0xE0000083:
            return 5128;
        case 0xE0000084:
            return 5129;
        case 0xE0000085:
            return 5130;
        case 0xE00000B7:
            return 5121;
        default:
            return 0;
    }
}

}  // namespace
}  // namespace coreapi

using namespace coreapi;

extern "C" DWORD QxGetJobId(DWORD* id) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetJobId";
        if (!id) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const DWORD rc = QxGetLatestJobId(id, 1);
        if (rc) {
            *id = 0;
            ApiLog().Log(kLogError, rc, L"%s: Fail to get job id", fn);
            SetLastError(rc);
            return 0;
        }
        ApiLog().Log(kLogInfo, 0, L"%s: succeed to get job id[%d]", fn, *id);
        return 1;
    });
}

extern "C" DWORD QxCheckJobExist() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, []() -> DWORD {
        static const wchar_t* const fn = L"QxCheckJobExist";
        CModuleLog& log = ApiLog();
        DWORD rc = ProbeMutex(kJobProcessMutexName);
        if (rc) {
            if (rc == ERROR_FILE_NOT_FOUND)
                log.Log(kLogInfo, rc, L"%s: Job is not run", fn);
            else
                log.Log(kLogError, rc, L"%s: Fail to OpenMutex[%s]", fn, kJobProcessMutexName);
            return 0;
        }
        rc = ProbeMutex(kSessionScanMutexName);
        if (rc == ERROR_FILE_NOT_FOUND) {
            log.Log(kLogInfo, 0, L"%s: Job is already running", fn);
            return 1;
        }
        // A session scan holds the job mutex too; it does not keep a new job out.
        log.Log(kLogInfo, 0, L"%s: Session scan process exist. New job can still be run.", fn);
        return 0;
    });
}

extern "C" DWORD QxGetCurrentJobId() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, []() -> DWORD {
        if (!QxCheckJobExist()) return 0;
        DWORD id = 0;
        return QxGetLatestJobId(&id, 0) == 0 ? id : 0;
    });
}

extern "C" DWORD QxCheckRecoveryVMJobExist(const wchar_t* first, const wchar_t* second) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        std::wstring name =
            plat::Format(L"%s.%s.%s", kRecoveryVmMutexPrefix, first ? first : L"", second ? second : L"");
        if (name.size() > 1023) name.resize(1023);
        return CheckOneJob(ApiLog(), L"QxCheckRecoveryVMJobExist", name, true);
    });
}

extern "C" DWORD QxCheckArchivebackupJobExist() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [] {
        return CheckOneJob(ApiLog(), L"QxCheckArchivebackupJobExist", kArchiveJobMutexName, false);
    });
}

extern "C" DWORD QxCheckArchiveRestoreJobExist() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [] {
        return CheckOneJob(ApiLog(), L"QxCheckArchiveRestoreJobExist", kArchiveRestoreJobMutexName, false);
    });
}

extern "C" DWORD QxCheckArchivePurgeJobExist() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [] {
        return CheckOneJob(ApiLog(), L"QxCheckArchivePurgeJobExist", kArchivePurgeJobMutexName, false);
    });
}

extern "C" DWORD QxCheckArchiveCatalogSyncJobExist() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [] {
        CModuleLog log(L"CoreApi: checking whether archive catalog sync job exists");
        return CheckOneJob(log, L"QxCheckArchiveCatalogSyncJobExist", kArchiveCatalogSyncJobMutexName, false);
    });
}

extern "C" DWORD QxGetErrorMsg(DWORD code, std::wstring* text) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetErrorMsg";
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text->clear();
        if (!(code & kEngineCodeBit)) {
            std::wstring message = ::GetErrorText(code);
            if (message.empty()) {
                ApiLog().Log(kLogError, kMessageNotFound, L"%s: Fail to FormatMessage[%x]", fn, code);
                SetLastError(kMessageNotFound);
                return 0;
            }
            const size_t cut = message.find_first_of(L"\r\n");
            if (cut != std::wstring::npos) message.resize(cut);
            *text = message;
            return 1;
        }
        const DWORD id = EngineStringId(code);
        const std::wstring path = ModuleFolder() + L"/" + kMessageLibrary;
        plat::Library library;
        DWORD rc = library.Load(path);
        auto load =
            rc ? nullptr : reinterpret_cast<PFN_MessageTextsLoadString>(library.GetProc("MessageTextsLoadString"));
        if (!load) {
            if (!rc) rc = ERROR_PROC_NOT_FOUND;
            ApiLog().Log(kLogError, rc, L"%s: Fail to LoadLibrary[%s]", fn, path.c_str());
            SetLastError(rc);
            return 0;
        }
        std::wstring buffer(4096, L'\0');
        const DWORD n = load(id, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            rc = GetLastError();
            ApiLog().Log(kLogError, rc, L"%s: Fail to LoadStringW[%x]", fn, id);
            SetLastError(rc);
            return 0;
        }
        buffer.resize(n);
        *text = buffer;
        return 1;
    });
}
