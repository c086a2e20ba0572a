#include "Destinations/DestinationReach.h"
#include "Summary/BackupSumm.h"

#include <algorithm>
#include <cwctype>
#include <limits>
#include <memory>
#include <new>

#include "Bindings/CatalogBindings.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsRecords.h"
#include "Errors.h"
#include "LogLevels.h"
#include "RestPoints/RestPoint.h"
#include "Text.h"

namespace coreapi {

namespace {

bool EqualNoCase(const std::wstring& a, const wchar_t* b) { return plat::ToUpper(a) == plat::ToUpper(b); }

std::wstring Format3(const wchar_t* format, uint32_t a, uint32_t b, uint32_t c) {
    return plat::Format(format, a, b, c);
}

bool IsDamaged(const RestPointInfo& p) { return p.status == kDamagedSessionStatus; }

// 0 Full, 1 Incremental, 2 Resync, -1 another kind.
int KindIndex(const std::wstring& kind) {
    if (EqualNoCase(kind, L"Full")) return 0;
    if (EqualNoCase(kind, L"Incremental")) return 1;
    if (EqualNoCase(kind, L"Resync")) return 2;
    return -1;
}

constexpr const wchar_t* kKinds[] = {L"Full", L"Incremental", L"Resync"};

struct Accumulator {
    uint64_t count = 0;
    uint64_t size = 0;
    std::wstring latest;
};

void AppendKinds(const Accumulator (&acc)[3], std::vector<BackupTypeSumm>& kinds) {
    for (int i = 0; i < 3; ++i)
        kinds.push_back({kKinds[i], std::to_wstring(acc[i].count), std::to_wstring(acc[i].size), acc[i].latest});
}

// A date cut at its separators into three numbers (year, month, day order).
void DateFields(const std::wstring& date, wchar_t separator, uint32_t out[3]) {
    uint32_t fields[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? date.find(separator, start) : std::wstring::npos;
        fields[i] = LeadingU32(date.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    if (separator == L'-') {
        out[0] = fields[0], out[1] = fields[1], out[2] = fields[2];
    } else {
        out[0] = fields[2], out[1] = fields[0], out[2] = fields[1];
    }
}

}  // namespace

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

CBackupSummEx::CBackupSummEx(const std::wstring& destination) : log_(L"CoreApi"), destination_(destination) {}

void CBackupSummEx::Release() { delete this; }

DWORD CBackupSummEx::GetRestPoints() {
    const wchar_t* fn = L"CBackupSummEx::GetRestPoints";
    if (destination_.empty()) {
        log_.Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Backup destination is not set yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    BackupInfoDb tree;
    if (const DWORD rc = QxGetAllBackupInfoDB(destination_, tree)) {
        log_.Log(kLogError, rc, L"%s: Cannot get backup info db from[%s]", fn, destination_.c_str());
        return rc;
    }
    std::vector<RestPointDay> days;
    InfoDb2RestPoints(tree, days);
    MarkDamagedSessions(log_, destination_, L"", days);
    restPoints_.insert(restPoints_.end(), days.begin(), days.end());
    return 0;
}

void CBackupSummEx::InfoDb2RestPoints(const BackupInfoDb& tree, std::vector<RestPointDay>& days) {
    for (const auto& year : tree.Years)
        for (const auto& month : year.Months)
            for (const auto& day : month.Days) {
                RestPointDay out;
                out.date = Format3(L"%04u-%02u-%02u", year.Year, month.Month, day.Day);
                for (const BackupInfoDbItem& item : day.Items) {
                    RestPointInfo p;
                    p.backupSetFlag = item.BackupSetFlag;
                    p.comment = item.BackupName;
                    p.status = StatusText(item.JobStatus);
                    p.backupKind = BackupKindText(item.BackupKind);
                    p.sessionSubPath = item.RelativeSessionPath;
                    p.sessionNumber = item.SessionNumber;
                    p.sessionGuid = item.SessionGuid;
                    p.dataSize = item.DataSize;
                    p.catalogSize = item.CatalogSize;
                    p.startTime = Format3(L"%02u:%02u:%02u", item.Hour, item.Minute, item.Second);
                    // Formatted also when the session was never copied (zeros).
                    p.copyDate = Format3(L"%04u-%02u-%02u", item.CopyYear, item.CopyMonth, item.CopyDay);
                    p.copyTime = Format3(L"%02u:%02u:%02u", item.CopyHour, item.CopyMinute, item.CopySecond);
                    p.encryptType = item.EncryptType;
                    p.encryptPasswordHash = item.EncryptPasswordHash;
                    out.points.push_back(std::move(p));
                }
                days.push_back(std::move(out));
            }
}

uint32_t CBackupSummEx::GetRestPointCount() {
    uint32_t count = 0;
    for (const auto& day : restPoints_)
        for (const auto& p : day.points)
            if (!EqualNoCase(p.status, L"Failed") && !IsDamaged(p) && count < UINT32_MAX) ++count;
    return count;
}

uint32_t CBackupSummEx::GetBackupSetCount() {
    uint32_t count = 0;
    for (const auto& day : restPoints_)
        for (const auto& p : day.points)
            if (!EqualNoCase(p.status, L"Failed") && !IsDamaged(p) && p.backupSetFlag && count < UINT32_MAX) ++count;
    return count;
}

bool CBackupSummEx::PassesFilter(const BackupInfoFilter& filter, const std::wstring& date, const RestPointInfo& p) {
    static const std::pair<const wchar_t*, uint32_t> kStatuses[] = {{L"Finished", kFilterFinished},
                                                                    {L"Failed", kFilterFailed},
                                                                    {L"Active", kFilterActive},
                                                                    {L"Crashed", kFilterCrashed},
                                                                    {L"Canceled", kFilterCanceled}};
    uint32_t statusBit = 0;
    for (const auto& [text, bit] : kStatuses)
        if (EqualNoCase(p.status, text)) statusBit = bit;
    if (!(filter.statusMask & statusBit)) return false;
    const int kind = KindIndex(p.backupKind);
    if (kind < 0 || !(filter.kindMask & (1u << kind))) return false;
    const std::wstring stamp = date + L" " + p.startTime;
    if (!filter.fromTime.empty() && CompareDateTime(stamp, filter.fromTime) < 0) return false;
    if (!filter.toTime.empty() && CompareDateTime(filter.toTime, stamp) < 0) return false;
    return true;
}

DWORD CBackupSummEx::GetBackupTypeSummByFilter(BackupInfoFilter filter, std::vector<BackupTypeSumm>& kinds) {
    Accumulator acc[3];
    for (const auto& day : restPoints_)
        for (const auto& p : day.points) {
            if (!PassesFilter(filter, day.date, p)) continue;
            Accumulator& a = acc[KindIndex(p.backupKind)];
            a.count = SaturatingAdd(a.count, uint64_t{1});
            a.size = SaturatingAdd(a.size, SaturatingAdd(LeadingU64(p.catalogSize), LeadingU64(p.dataSize)));
            const std::wstring stamp = day.date + L" " + p.startTime;
            if (a.latest.empty() || CompareDateTime(stamp, a.latest) > 0) a.latest = stamp;
        }
    AppendKinds(acc, kinds);
    return 0;
}

DWORD CBackupSummEx::GetBackupTypeSumm(std::vector<BackupTypeSumm>& kinds) {
    Accumulator acc[3];
    for (const auto& day : restPoints_)
        for (const auto& p : day.points) {
            const int kind = KindIndex(p.backupKind);
            if (kind < 0 || IsDamaged(p)) continue;
            acc[kind].count = SaturatingAdd(acc[kind].count, uint64_t{1});
            acc[kind].size = SaturatingAdd(acc[kind].size, LeadingU64(p.dataSize));
        }
    AppendKinds(acc, kinds);
    return 0;
}

DWORD CBackupSummEx::ReadHistory(const wchar_t* fn, const wchar_t* vmInstanceUuid) {
    if (!history_.empty()) return 0;
    log_.Log(kLogVerbose, ERROR_NO_MORE_ITEMS, L"%s: Cannot get any history restore points", fn);
    auto* points = new (std::nothrow) CRestPoint;
    if (!points) return ERROR_NOT_ENOUGH_MEMORY;
    points->SetDestPath(destination_);
    if (points->BindRecoveryCore() != 0) {
        log_.Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Fail to CRestPoint::Init[%s] for history backup", fn,
                 destination_.c_str());
        points->Release();
        return ERROR_BAD_ENVIRONMENT;
    }
    (void)points->GetHistoryRestorePoints(history_, vmInstanceUuid);
    points->Release();
    return 0;
}

int32_t CBackupSummEx::GetCatalogState(const RestPointInfo& point) {
    if (point.backupItems.empty()) return kCatalogStateNoItem;
    for (const BackupItemInfo& item : point.backupItems) {
        if (EqualNoCase(item.itemType, L"Application")) continue;
        if (item.catalogPath.empty()) return kCatalogStateNotYet;
        if (EqualNoCase(item.catalogPath, L"$FAILED$")) return kCatalogStateFailed;
        if (item.catalogPath.find(L"$DISABLED$") != std::wstring::npos) return kCatalogStateDisabled;
    }
    return kCatalogStatePresent;
}

bool CBackupSummEx::NewerFirst(const BackupInfoSumm& a, const BackupInfoSumm& b) {
    if (a.date.empty()) return false;
    if (b.date.empty()) return true;
    const wchar_t separator = a.date.find(L'-') != std::wstring::npos   ? L'-'
                              : a.date.find(L'/') != std::wstring::npos ? L'/'
                                                                        : 0;
    if (!separator) return plat::ToUpper(a.date) > plat::ToUpper(b.date);
    uint32_t x[3], y[3];
    DateFields(a.date, separator, x);
    DateFields(b.date, separator, y);
    for (int i = 0; i < 3; ++i)
        if (x[i] != y[i]) return x[i] > y[i];
    if (a.time.empty()) return false;
    if (b.time.empty()) return true;
    if (a.time.find(L':') == std::wstring::npos || b.time.find(L':') == std::wstring::npos)
        return plat::ToUpper(a.time) > plat::ToUpper(b.time);
    uint32_t h1, m1, s1, h2, m2, s2;
    ParseTime(L"x " + a.time, h1, m1, s1);
    ParseTime(L"x " + b.time, h2, m2, s2);
    if (h1 != h2) return h1 > h2;
    if (m1 != m2) return m1 > m2;
    return s1 > s2;
}

namespace {

BackupInfoSumm SummOf(const std::wstring& date, const RestPointInfo& p) {
    BackupInfoSumm s;
    s.versionMajor = p.versionMajor;
    s.versionMinor = p.versionMinor;
    s.backupSetFlag = p.backupSetFlag;
    s.catalogState = CBackupSummEx::GetCatalogState(p);
    s.comment = p.comment;
    s.status = p.status;
    s.backupKind = p.backupKind;
    s.date = date;
    s.time = p.startTime;
    return s;
}

}  // namespace

DWORD CBackupSummEx::GetBackupInfoSumm(std::vector<BackupInfoSumm>& jobs, const wchar_t* vmInstanceUuid) {
    jobs.clear();
    if (const DWORD rc = ReadHistory(L"CBackupSummEx::GetBackupInfoSumm", vmInstanceUuid)) return rc;
    for (const auto& day : history_)
        for (const auto& p : day.points) {
            BackupInfoSumm s = SummOf(day.date, p);
            s.size = p.dataSize;
            jobs.push_back(std::move(s));
        }
    std::sort(jobs.begin(), jobs.end(), NewerFirst);
    return 0;
}

DWORD CBackupSummEx::GetRecentBackupInfo(BackupInfoFilter filter, std::vector<BackupInfoSumm>& jobs, int32_t maximum,
                                         const wchar_t* vmInstanceUuid) {
    if (const DWORD rc = ReadHistory(L"CBackupSummEx::GetRecentBackupInfo", vmInstanceUuid)) {
        jobs.clear();
        return rc;
    }
    std::vector<std::wstring> queued;
    if (const DWORD rc = QueuedCatalogSessions(queued, 3, vmInstanceUuid))
        log_.Log(kLogError, rc, L"CBackupSummEx::GetRecentBackupInfo: Failed to get active session GUID");
    std::vector<BackupInfoSumm> work;
    for (const auto& day : history_)
        for (const auto& p : day.points) {
            if (!PassesFilter(filter, day.date, p)) continue;
            BackupInfoSumm s = SummOf(day.date, p);
            s.size = std::to_wstring(SaturatingAdd(LeadingI64(p.dataSize), LeadingI64(p.catalogSize)));
            s.sessionNumber = p.sessionNumber;
            if (s.catalogState == kCatalogStateFailed)
                for (const auto& guid : queued)
                    if (EqualNoCase(guid, p.sessionGuid.c_str())) s.catalogState = kCatalogStateNotYet;
            work.push_back(std::move(s));
        }
    std::sort(work.begin(), work.end(), NewerFirst);
    if (maximum >= 0 && work.size() > static_cast<size_t>(maximum)) work.resize(static_cast<size_t>(maximum));
    jobs = std::move(work);
    return 0;
}

DWORD CBackupSummEx::GetLastSuccessfullCpyTime(std::wstring& copyTime) {
    const wchar_t* fn = L"CBackupSummEx::GetLastSuccessfullCpyTime";
    copyTime.clear();
    if (restPoints_.empty()) {
        log_.Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: there is no reovery point yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    const RestPointDay& last = restPoints_.back();
    if (last.points.empty()) {
        log_.Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: there is no recovery point item yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    for (const auto& p : last.points) {
        const std::wstring stamp = p.copyDate + L" " + p.copyTime;
        if (copyTime.empty() || CompareDateTime(stamp, copyTime) > 0) copyTime = stamp;
    }
    return 0;
}

}  // namespace coreapi

extern "C" DWORD CreateIBackupSumm(const NET_CONN_INFO* info, IBackupSumm** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIBackupSumm";
        CModuleLog log(L"CoreApi");
        if (!info || !out) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input pointer parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring path = NetConnField(info->szDestPath);
        log.Log(kLogVerbose, 0, L"%s: dir[%s], domain[%s], user[%s]", fn, path.c_str(),
                NetConnField(info->szDomain).c_str(), NetConnField(info->szUserName).c_str());
        // An unreachable folder is logged; the summary is made all the same.
        (void)coreapi::ReachDestination(log, fn, info);
        *out = nullptr;
        auto* object = new (std::nothrow) coreapi::CBackupSummEx(path);
        if (!object) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Failed to allocate memory for CBackupSumm", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (const DWORD rc = object->GetRestPoints())
            log.Log(kLogError, rc, L"%s: Cannot get backup info db from[%s]", fn, path.c_str());
        *out = object;
        return 0;
    });
}

extern "C" DWORD GetHistoryBackupInfo(const BackupInfoFilter* filter, std::vector<BackupInfoSumm>& jobs,
                                      DWORD maximum) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!filter) return ERROR_INVALID_PARAMETER;
        struct Releaser {
            void operator()(coreapi::CBackupSummEx* o) const { o->Release(); }
        };
        std::unique_ptr<coreapi::CBackupSummEx, Releaser> object(new coreapi::CBackupSummEx(L""));
        const int32_t count = maximum > static_cast<DWORD>(INT32_MAX) ? -1 : static_cast<int32_t>(maximum);
        return object->GetRecentBackupInfo(*filter, jobs, count, nullptr);
    });
}
