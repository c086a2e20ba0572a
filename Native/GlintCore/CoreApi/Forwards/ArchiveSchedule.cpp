// The archive job schedule calls: a copy of the caller's destination record,
// a connection under the service account for the call, the archive
// database's call, and the connection cut again.
#include "Forwards/ArchiveSchedule.h"

#include "ArchiveInfoDbXml.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiDestinationAccess.h"
#include "CoreApiMain.h"
#include "Secret.h"

namespace coreapi {
namespace {

constexpr DWORD kScheduleEndedAbnormally = 9;

// Wipes the record copy's password when it goes.
struct ConnCopy {
    explicit ConnCopy(const NET_CONN_INFO& from) : info(from) {}
    ~ConnCopy() { plat::WipeSecret(&info, sizeof info); }
    NET_CONN_INFO info;
};

template <class Call>
DWORD Connected(const NET_CONN_INFO* caller, Call&& call) {
    if (!caller) return ERROR_INVALID_PARAMETER;
    ConnCopy conn(*caller);
    if (const DWORD rc = QxCreateConnection(&conn.info)) return rc;
    ConnCopy byValue(conn.info);
    const DWORD rc = call(&byValue.info);
    (void)QxCutConnection(&conn.info, 0);  // its result is not the call's
    return rc;
}

}  // namespace

DWORD MarkArchiveJobScheduleStatus(const _QXARCHIVEJOBSCRIPT* record) {
    NET_CONN_INFO info{};
    if (record && record->pDiskDest) {
        SetNetConnField(info.szDestPath, record->pDiskDest->pwszDestpath);
        SetNetConnField(info.szUserName, record->pDiskDest->pwszUserName);
        SetNetConnField(info.szPassword, record->pDiskDest->pwszPassword);
    }
    const DWORD rc = Connected(&info, [&](const NET_CONN_INFO* conn) {
        return QxSetArchiveJobScheduleStatusHelper(conn, kScheduleEndedAbnormally, record, 0, 0);
    });
    plat::WipeSecret(&info, sizeof info);
    return rc;
}

}  // namespace coreapi

extern "C" DWORD QxSetArchiveJobScheduleStatus(const NET_CONN_INFO* info, DWORD status,
                                               const _QXARCHIVEJOBSCRIPT* script, int64_t archived, int64_t copied) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!info) return ERROR_INVALID_PARAMETER;
        coreapi::ConnCopy copy(*info);
        return QxSetArchiveJobScheduleStatusHelper(&copy.info, status, script, archived, copied);
    });
}

extern "C" DWORD QxGetArchiveJobByScheduleStatus(const NET_CONN_INFO* info, DWORD status,
                                                 std::vector<ARCHIVE_JOB_REC>& records, DWORD firstOnly) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return coreapi::Connected(info, [&](const NET_CONN_INFO* conn) {
            return QxGetArchiveJobByScheduleStatusHelper(conn, status, records, firstOnly);
        });
    });
}

extern "C" DWORD QxGetLastArchiveJobStatus(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return coreapi::Connected(
            info, [&](const NET_CONN_INFO* conn) { return QxGetLastArchiveJobStatusHelper(conn, records); });
    });
}

extern "C" DWORD QxGetNextScheduleArchiveJob(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return coreapi::Connected(
            info, [&](const NET_CONN_INFO* conn) { return QxGetNextScheduleArchiveJobInfoHelper(conn, records); });
    });
}

extern "C" DWORD QxClearPendingArchiveJobs(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return coreapi::Connected(info,
                                  [&](const NET_CONN_INFO* conn) { return QxClearPendingArchiveJobsHelper(conn); });
    });
}
