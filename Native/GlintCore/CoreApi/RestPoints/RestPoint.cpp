#include "Destinations/DestinationReach.h"
#include "RestPoints/RestPoint.h"

#include <algorithm>
#include <cwctype>
#include <limits>
#include <new>

#include "BackupMethodNames.h"
#include "Bindings/CatalogBindings.h"
#include "CoreApiMain.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsRecords.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace coreapi {

namespace {

template <class T>
T Leading(const std::wstring& text, size_t pos) {
    while (pos < text.size() && (text[pos] == L' ' || text[pos] == L'\t')) ++pos;
    T value = 0;
    for (; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
        const T digit = static_cast<T>(text[pos] - L'0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::numeric_limits<T>::max();
        value = value * 10 + digit;
    }
    return value;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

std::wstring Format(const wchar_t* format, uint32_t a, uint32_t b, uint32_t c) { return plat::Format(format, a, b, c); }

int Compare3(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t b1, uint32_t b2, uint32_t b3) {
    if (a1 != b1) return a1 > b1 ? 1 : -1;
    if (a2 != b2) return a2 > b2 ? 1 : -1;
    if (a3 != b3) return a3 > b3 ? 1 : -1;
    return 0;
}

}  // namespace

uint32_t LeadingU32(const std::wstring& text, size_t pos) { return Leading<uint32_t>(text, pos); }
uint64_t LeadingU64(const std::wstring& text, size_t pos) { return Leading<uint64_t>(text, pos); }

int64_t LeadingI64(const std::wstring& text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == L' ' || text[pos] == L'\t')) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == L'-' || text[pos] == L'+')) negative = text[pos++] == L'-';
    const uint64_t magnitude = Leading<uint64_t>(text, pos);
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) return magnitude > kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return magnitude > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

void ParseDate(const std::wstring& text, uint32_t& year, uint32_t& month, uint32_t& day) {
    year = month = day = 0;
    wchar_t separator = 0;
    if (text.find(L'-') != std::wstring::npos)
        separator = L'-';
    else if (text.find(L'/') != std::wstring::npos)
        separator = L'/';
    else
        return;
    const size_t first = text.find(separator);
    const size_t second = text.find(separator, first + 1);
    if (second == std::wstring::npos) return;
    const uint32_t a = LeadingU32(text.substr(0, first));
    const uint32_t b = LeadingU32(text.substr(first + 1, second - first - 1));
    const uint32_t c = LeadingU32(text, second + 1);
    if (separator == L'-') {
        year = a, month = b, day = c;
    } else {
        month = a, day = b, year = c;
    }
}

bool ParseTime(const std::wstring& text, uint32_t& hour, uint32_t& minute, uint32_t& second) {
    hour = minute = second = 0;
    std::wstring t;
    bool blank = false;
    for (wchar_t ch : text) {
        if (ch == L' ' || ch == L'\t') {
            blank = true;
            continue;
        }
        if (blank && !t.empty()) t += L' ';
        blank = false;
        t += ch;
    }
    const size_t space = t.find(L' ');
    const size_t firstColon = t.find(L':');
    const size_t lastColon = t.rfind(L':');
    if (space == std::wstring::npos || firstColon == std::wstring::npos || firstColon == lastColon) return false;
    const std::wstring rest = t.substr(space + 1);
    const size_t c1 = rest.find(L':');
    const size_t c2 = rest.rfind(L':');
    if (c1 == std::wstring::npos) return false;  // both colons lie in the date part
    hour = LeadingU32(rest.substr(0, c1));
    minute = c1 == c2 ? 0 : LeadingU32(rest.substr(c1 + 1, c2 - c1 - 1));
    second = LeadingU32(rest, c2 + 1);
    return true;
}

int CompareDateTime(const std::wstring& a, const std::wstring& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    uint32_t ay, am, ad, by, bm, bd;
    ParseDate(a, ay, am, ad);
    ParseDate(b, by, bm, bd);
    uint32_t ah, ai, as, bh, bi, bs;
    const bool aTime = ParseTime(a, ah, ai, as);
    const bool bTime = ParseTime(b, bh, bi, bs);
    const int byDate = Compare3(ay, am, ad, by, bm, bd);
    if (byDate != 0 || !aTime || !bTime) return byDate;
    return Compare3(ah, ai, as, bh, bi, bs);
}

uint32_t SessionNumberOfReference(const std::wstring& reference) {
    std::wstring text = reference;
    if (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    const size_t slash = text.rfind(L'\\');
    const std::wstring last = slash == std::wstring::npos ? text : text.substr(slash + 1);
    return last.empty() ? 0 : LeadingU32(last, 1);
}

bool IsHistoryFileName(const std::wstring& name) {
    if (name.size() < 15) return false;
    const std::wstring upper = plat::ToUpper(name);
    if (upper.rfind(L"BACKUPINFO", 0) != 0) return false;
    return upper.find(L".XML") == upper.size() - 4;
}

std::wstring WithSeparator(const std::wstring& folder) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder;
    return folder + L"\\";
}

BackupItemInfo ItemOfRootItem(const BackupInfoRootItem& root) {
    return {.itemType = root.Type,
            .displayName = root.DisplayName,
            .volumeGuid = root.GUID,
            .volumeDataSize = root.VolumeDataSizeB,
            .subSessionNumber = root.SubSessNo};
}

const wchar_t* StatusText(uint32_t status) {
    static const wchar_t* const kTexts[] = {L"Active", L"Failed", L"Finished", L"Crashed", L"Canceled"};
    return status < 5 ? kTexts[status] : L"";
}

const wchar_t* BackupKindText(uint32_t kind) {
    const wchar_t* name = BackupMethodName(kind);
    return name ? name : L"";
}

CRestPoint::CRestPoint() : log_(L"CoreApi") {}

void CRestPoint::Release() {
    recoveryCore_.Unload();
    destPath_.clear();
    restPoints_.clear();
    log_.Close();
    delete this;
}

DWORD CRestPoint::BindRecoveryCore() {
    if (readBackupInfoXml_) return ERROR_SUCCESS;
    const wchar_t* fn = L"CRestPoint::Init";
    const std::wstring file = ModuleFolder() + L"/libRecoveryCore.so";
    if (const DWORD rc = recoveryCore_.Load(file)) {
        log_.Log(kLogError, rc, L"%s: LoadLibrary[%s] failed", fn, file.c_str());
        return rc;
    }
    readBackupInfoXml_ = reinterpret_cast<PFN_ReadBackupInfoXml>(recoveryCore_.GetProc("ReadBackupInfoXml"));
    if (!readBackupInfoXml_) {
        log_.Log(kLogError, ERROR_PROC_NOT_FOUND, L"%s: GetProcAddress[ReadBackupInfoXml] failed", fn);
        return ERROR_PROC_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

BOOL CRestPoint::Init(const std::wstring& folder) {
    const wchar_t* fn = L"CRestPoint::Init";
    if (const DWORD rc = BindRecoveryCore()) {
        SetLastError(rc);
        return FALSE;
    }
    if (folder.empty()) {
        log_.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input NULL folder path", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) {
        DWORD rc = GetLastError();
        if (rc == ERROR_PATH_NOT_FOUND) rc = ERROR_FILE_NOT_FOUND;
        log_.Log(kLogError, rc, L"%s: Input folder[%s] doesn't exist", fn, folder.c_str());
        SetLastError(rc);
        return FALSE;
    }
    destPath_ = folder;
    if (!destPath_.empty() && destPath_.back() == L'\\') destPath_.pop_back();
    LoadRestorePoints();
    if (!restPoints_.empty()) return TRUE;
    log_.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot get any recovery point from[%s]", fn, destPath_.c_str());
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

void CRestPoint::SortNewestFirst(BackupInfoDb& tree) {
    std::sort(tree.Years.begin(), tree.Years.end(), [](const auto& a, const auto& b) { return a.Year > b.Year; });
    for (auto& year : tree.Years) {
        std::sort(year.Months.begin(), year.Months.end(),
                  [](const auto& a, const auto& b) { return a.Month > b.Month; });
        for (auto& month : year.Months) {
            std::sort(month.Days.begin(), month.Days.end(), [](const auto& a, const auto& b) { return a.Day > b.Day; });
            for (auto& day : month.Days)
                std::sort(day.Items.begin(), day.Items.end(), [](const auto& a, const auto& b) {
                    return Compare3(a.Hour, a.Minute, a.Second, b.Hour, b.Minute, b.Second) > 0;
                });
        }
    }
}

void CRestPoint::LoadRestorePoints() {
    BackupInfoDb tree;
    if (QxGetAllBackupInfoDB(destPath_, tree) != 0) return;
    SortNewestFirst(tree);
    InfoDb2RestPoints(tree);
    MarkDamagedSessions(log_, destPath_, L"", restPoints_);
}

void CRestPoint::InfoDb2RestPoints(const BackupInfoDb& tree) {
    bool queueRead = false;
    std::vector<std::wstring> queued;
    for (const auto& year : tree.Years)
        for (const auto& month : year.Months)
            for (const auto& day : month.Days) {
                RestPointDay out;
                out.date = Format(L"%04u-%02u-%02u", year.Year, month.Month, day.Day);
                for (const BackupInfoDbItem& item : day.Items) {
                    RestPointInfo p{
                        .versionMajor = item.VersionMajor,
                        .versionMinor = item.VersionMinor,
                        .catalogState = static_cast<int32_t>(item.CatalogState),
                        .backupSetFlag = item.BackupSetFlag,
                        .comment = item.BackupName,
                        .sessionNumber = item.SessionNumber,
                        .sessionGuid = item.SessionGuid,
                        .startTime = Format(L"%02u:%02u:%02u", item.Hour, item.Minute, item.Second),
                        .status = StatusText(item.JobStatus),
                        .backupKind = BackupKindText(item.BackupKind),
                        .dataSize = item.DataSize,
                        .catalogSize = item.CatalogSize,
                        .sessionSubPath = item.DestinationFolder.empty()
                                              ? item.RelativeSessionPath
                                              : WithSeparator(item.DestinationFolder) + item.RelativeSessionPath,
                        .encryptType = item.EncryptType,
                        .encryptPasswordHash = item.EncryptPasswordHash};
                    if (item.CopyYear != 0) {
                        p.copyDate = Format(L"%04u-%02u-%02u", item.CopyYear, item.CopyMonth, item.CopyDay);
                        p.copyTime = Format(L"%02u:%02u:%02u", item.CopyHour, item.CopyMinute, item.CopySecond);
                    }
                    if (p.catalogState == kCatalogStateFailed) {
                        if (!queueRead) {
                            queueRead = true;
                            std::wstring uuid;
                            const DWORD got = GetVMInstanceUuid(destPath_, LeadingU32(p.sessionNumber), uuid);
                            const DWORD rc = QueuedCatalogSessions(queued, 3, got == 0 ? uuid.c_str() : nullptr);
                            if (rc)
                                ApiLog().Log(kLogError, rc,
                                             L"CRestPoint::InfoDb2RestPoints: Failed to get active session GUID.");
                        }
                        for (const auto& guid : queued)
                            if (EqualNoCase(guid, p.sessionGuid)) {
                                p.catalogState = kCatalogStateNotYet;
                                break;
                            }
                    }
                    out.points.push_back(std::move(p));
                }
                restPoints_.push_back(std::move(out));
            }
}

DWORD CRestPoint::GetVMInstanceUuid(const std::wstring& destination, uint32_t session, std::wstring& uuid) {
    const wchar_t* fn = L"CRestPoint::GetVMInstanceUuid";
    std::wstring root, folder;
    if (const DWORD rc = QxGetSessPathByNo(destination, session, root, folder, FALSE)) {
        ApiLog().Log(kLogError, rc, L"%s: Cannot get session %u folder", fn, session);
        return rc;
    }
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    const std::wstring file = folder + L"\\VMInfo.XML";
    if (::GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) return 0xFFFFFFFFu;
    VMInfoRecord record;
    if (const DWORD rc = QxReadVMInfoXml(file.c_str(), &record)) {
        ApiLog().Log(kLogInfo, rc, L"%s: Cannot read the VM Info in the path [%s]", fn, file.c_str());
        return rc;
    }
    if (record.VM.VmInstUUID.empty()) {
        ApiLog().Log(kLogInfo, 0, L"%s:Cannot get VM instanceUUID in the path [%s]", fn, folder.c_str());
        return 1;
    }
    uuid = record.VM.VmInstUUID;
    return 0;
}

DWORD CRestPoint::GetRestorePoints(const std::wstring& from, const std::wstring& to, std::vector<RestPointDay>& days,
                                   BOOL withItems) {
    for (const RestPointDay& day : restPoints_) {
        RestPointDay picked;
        picked.date = day.date;
        for (const RestPointInfo& p : day.points) {
            const std::wstring when = day.date + L" " + p.startTime;
            if (CompareDateTime(when, from) >= 0 && CompareDateTime(when, to) <= 0) picked.points.push_back(p);
        }
        if (!picked.points.empty()) days.push_back(std::move(picked));
    }
    if (!withItems) return 0;
    for (RestPointDay& day : days) {
        for (auto it = day.points.begin(); it != day.points.end();) {
            const DWORD rc = GetBackupItem(destPath_, it->sessionSubPath, it->backupItems);
            if (rc) {
                log_.Log(kLogError, rc, L"%s: Fail to GetBackupItem[%s, %s]", L"CRestPoint::GetRestorePoints",
                         destPath_.c_str(), it->sessionSubPath.c_str());
                it = day.points.erase(it);
                continue;
            }
            if (it->catalogState == kCatalogStatePresent) it->catalogState = CheckCatalogFiles(*it);
            ++it;
        }
    }
    return 0;
}

DWORD CRestPoint::GetRestorePointsByDate(const std::wstring& date, RestPointDay& day) {
    for (const RestPointDay& d : restPoints_)
        if (CompareDateTime(d.date, date) == 0) {
            day = d;
            break;
        }
    return 0;
}

DWORD CRestPoint::MergeRestorePoints(std::vector<RestPointDay>& days) {
    for (const RestPointDay& d : restPoints_) {
        auto same =
            std::find_if(days.begin(), days.end(), [&](const RestPointDay& x) { return EqualNoCase(x.date, d.date); });
        if (same != days.end())
            same->points.insert(same->points.end(), d.points.begin(), d.points.end());
        else
            days.push_back(d);
    }
    return 0;
}

BOOL CRestPoint::HasRestorePoints() { return restPoints_.empty() ? FALSE : TRUE; }

}  // namespace coreapi

extern "C" DWORD CreateIRestorePoint(const NET_CONN_INFO* info, IRestorePoint** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIRestorePoint";
        CModuleLog log(L"CoreApi");
        if (!info || !out) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input pointer parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        *out = nullptr;
        if (const DWORD rc = coreapi::ReachDestination(log, fn, info)) return rc;
        const std::wstring path = NetConnField(info->szDestPath);
        auto* object = new (std::nothrow) coreapi::CRestPoint;
        if (!object) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: allocate memory for CRestPoint failed", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (!object->Init(path)) {
            const DWORD rc = GetLastError();
            log.Log(kLogError, rc, L"%s: CRestPoint::Init[%s] failed", fn, path.c_str());
            object->Release();
            return rc;
        }
        *out = object;
        return 0;
    });
}

namespace coreapi {

bool SessionInfoReadable(const std::wstring& sessionFolder) {
    BackupInfoRecord record;
    return ReadBackupInfoXml((WithSeparator(sessionFolder) + L"BackupInfo.XML").c_str(), &record) == 0;
}

size_t MarkDamagedSessions(CModuleLog& log, const std::wstring& destination, const std::wstring& folder,
                           std::vector<RestPointDay>& days) {
    size_t damaged = 0;
    for (RestPointDay& day : days)
        for (RestPointInfo& p : day.points) {
            std::wstring sessionFolder;
            if (!folder.empty()) {
                if (plat::IsContainedRelativePath(p.sessionSubPath))
                    sessionFolder = WithSeparator(folder) + p.sessionSubPath;
            } else {
                std::wstring root;
                if (QxGetSessPathByNo(destination, LeadingU32(p.sessionNumber), root, sessionFolder, FALSE) != 0)
                    sessionFolder.clear();
            }
            if (!sessionFolder.empty() && SessionInfoReadable(sessionFolder)) continue;
            log.Log(kLogError, ERROR_FILE_CORRUPT, L"%s: Session[%s] of [%s] has no readable information file",
                    L"MarkDamagedSessions", p.sessionNumber.c_str(), destination.c_str());
            p.status = kDamagedSessionStatus;
            ++damaged;
        }
    return damaged;
}

}  // namespace coreapi
