// The job area's thin exports: the kits' versions, the scheduled-export
// counter, two CoreFuncs queries that log their failures, the archive cache
// hand-over, the disk onlining of RecoveryCore and the fixed SQL Server
// instance list.
#include "Bindings/RecoveryCoreDisks.h"
#include "CoreApiMain.h"
#include "CoreApiMoreJobs.h"
#include "CoreFuncsDataSync.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsKeyStore.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "LogLevels.h"

namespace coreapi {
namespace {

constexpr DWORD kNotSaid = 0xFFFFFFFFu;

using VersionCall = DWORD (*)(DWORD*, DWORD*, DWORD*);

DWORD Version(VersionCall call, DWORD* major, DWORD* minor, DWORD* build) {
    DWORD a = kNotSaid, b = kNotSaid, c = kNotSaid;
    const DWORD rc = call(&a, &b, &c);
    if (major) *major = a;
    if (minor) *minor = b;
    if (build) *build = c;
    return rc;
}

// The scheduled-export manager for one call, released when it goes.
class ExportMgr {
public:
    explicit ExportMgr(const wchar_t* caller) {
        rc_ = CreateIQxExportMgr(&ApiLog(), &mgr_);
        if (rc_ || !mgr_) {
            if (!rc_) rc_ = ERROR_NOT_ENOUGH_MEMORY;
            mgr_ = nullptr;
            ApiLog().Log(kLogError, rc_, L"%s: Cannot get IQxExportMgr interface", caller);
        }
    }
    ~ExportMgr() {
        if (mgr_) mgr_->Release();
    }
    IQxExportMgr* get() const { return mgr_; }
    DWORD code() const { return rc_; }

private:
    IQxExportMgr* mgr_ = nullptr;
    DWORD rc_ = 0;
};

}  // namespace
}  // namespace coreapi

using coreapi::ApiLog;

extern "C" DWORD QxGetVddkVersionAPI(DWORD* major, DWORD* minor, DWORD* build, void*) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::Version(QxGetVddkVersion, major, minor, build); });
}

extern "C" DWORD QxGetVixVersionAPI(DWORD* major, DWORD* minor, DWORD* build, void*) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return coreapi::Version(QxGetVixVersion, major, minor, build); });
}

extern "C" DWORD QxEnableShExp(DWORD enable) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        coreapi::ExportMgr mgr(L"QxEnableShExp");
        if (!mgr.get()) return mgr.code();
        const DWORD rc = mgr.get()->EnableShExp(enable);
        if (rc) ApiLog().Log(kLogError, rc, L"%s: Fail to enable shedule export", L"QxEnableShExp");
        return rc;
    });
}

extern "C" DWORD QxCheckShExpBackupNum(int64_t number) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, [&]() -> DWORD {
        coreapi::ExportMgr mgr(L"QxCheckShExpBackupNum");
        if (!mgr.get()) {
            SetLastError(mgr.code());
            return 0;
        }
        const DWORD met = mgr.get()->CheckBackupNumMeet(static_cast<uint64_t>(number));
        if (!met)
            ApiLog().Log(kLogInfo, GetLastError(), L"%s: Doesn't meet the input number[%I64d]",
                         L"QxCheckShExpBackupNum", static_cast<long long>(number));
        return met;
    });
}

extern "C" DWORD QxAddSucceedBackupNum() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        coreapi::ExportMgr mgr(L"QxAddSucceedBackupNum");
        if (!mgr.get()) return mgr.code();
        const DWORD rc = mgr.get()->AddSuccedBackupNum();
        if (rc) ApiLog().Log(kLogError, rc, L"%s: Fail to add succeed backup number", L"QxAddSucceedBackupNum");
        return rc;
    });
}

extern "C" DWORD QxIGetBackupDetails(BackupInfoRecord* record, const wchar_t* destination, DWORD sessionNumber, void*) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        const DWORD rc = QxGetBackupDetails(record, destination, sessionNumber);
        if (rc)
            ApiLog().Log(kLogError, rc, L"Failed to get backup details. (BKDest=[%s], SessNum=[%u])",
                         destination ? destination : L"NULL", sessionNumber);
        return rc;
    });
}

extern "C" DWORD QxIGetSessPwdFromKeyMgmtBySessNum(wchar_t* buffer, DWORD* size, const wchar_t* destination,
                                                   DWORD sessionNumber) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        const DWORD rc = QxGetSessPwdFromKeyMgmtBySessNum(buffer, size, destination, sessionNumber);
        if (rc)
            ApiLog().Log(kLogError, rc,
                         L"Failed to get session password by session number. (BKDest=[%s], SessNum=[%u])",
                         destination ? destination : L"NULL", sessionNumber);
        return rc;
    });
}

extern "C" std::wstring QxIGetArchiveCacheFileName4Trans() {
    return plat::GuardExport(coreapi::kCoreApiExports, std::wstring(),
                             [&]() -> std::wstring { return QxGetArchiveCacheFileName4Trans(); });
}
extern "C" DWORD QxIDeleteArchiveCacheFileTrans() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxDeleteArchiveCacheFileTrans(); });
}

extern "C" DWORD QxOnlineDisks() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [] {
        return coreapi::OnlineDisksThrough(coreapi::ModuleFolder() + L"/libRecoveryCore.so");
    });
}

extern "C" DWORD QxGetSQLInstance(std::vector<SQL_INSTANCE_ENTRY>& instances) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        instances.clear();
        instances.push_back({0, L"MSSQLSERVER"});
        instances.push_back({0, L"MSSQL_INST2"});
        return 0;
    });
}
