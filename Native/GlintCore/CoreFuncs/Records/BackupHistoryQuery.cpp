#include "Records/BackupHistoryQuery.h"

#include <string_view>

#include "BackupMethodNames.h"
#include "CoreFuncsMain.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "Records/HistoryFiles.h"
#include "RecoveryCore.h"
#include "Text.h"

namespace {

// The usual leading-digits rule: optional blanks and sign, then digits; 0
// when there are none. Saturates instead of overflowing.
int64_t LeadingNumber(std::wstring_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (value > (INT64_MAX - 9) / 10) {
            value = INT64_MAX;
            continue;
        }
        value = value * 10 + (text[i] - L'0');
    }
    return negative ? -value : value;
}

struct DateParts {
    int64_t first = 0, second = 0, third = 0;
};

// Before the first separator, between the first and the second, and after the
// second up to a further one.
DateParts CutAt(std::wstring_view text, wchar_t sep) {
    DateParts p;
    const size_t a = text.find(sep);
    p.first = LeadingNumber(text.substr(0, a));
    if (a == std::wstring_view::npos) return p;
    const size_t b = text.find(sep, a + 1);
    p.second = LeadingNumber(text.substr(a + 1, b == std::wstring_view::npos ? std::wstring_view::npos : b - a - 1));
    if (b == std::wstring_view::npos) return p;
    const size_t c = text.find(sep, b + 1);
    p.third = LeadingNumber(text.substr(b + 1, c == std::wstring_view::npos ? std::wstring_view::npos : c - b - 1));
    return p;
}

// The separator of a date: '-' ("yyyy-mm-dd"), else '/' ("mm/dd/yyyy"); 0
// when it has neither.
wchar_t DateSeparator(const std::wstring& date) {
    if (date.find(L'-') != std::wstring::npos) return L'-';
    if (date.find(L'/') != std::wstring::npos) return L'/';
    return 0;
}

const wchar_t* KindTextOf(DWORD jobMethod) {
    const wchar_t* name = BackupMethodName(jobMethod);
    return name ? name : L"";
}

}  // namespace

// ---- Order of records ------------------------------------------------------------------------

bool IsNewerBackupInfo(const BackupInfoRecord& a, const BackupInfoRecord& b) {
    const std::wstring& da = a.TimeStamp.Date;
    const std::wstring& db = b.TimeStamp.Date;
    if (da.empty()) return false;
    if (db.empty()) return true;
    const wchar_t sep = DateSeparator(da);
    if (!sep) return plat::CompareNoCase(da, db) > 0;
    const DateParts pa = CutAt(da, sep);
    const DateParts pb = CutAt(db, sep);
    // "-": year, month, day; "/": month, day, year.
    const int64_t ka[3] = {sep == L'-' ? pa.first : pa.third, sep == L'-' ? pa.second : pa.first,
                           sep == L'-' ? pa.third : pa.second};
    const int64_t kb[3] = {sep == L'-' ? pb.first : pb.third, sep == L'-' ? pb.second : pb.first,
                           sep == L'-' ? pb.third : pb.second};
    for (int i = 0; i < 3; ++i)
        if (ka[i] != kb[i]) return ka[i] > kb[i];

    const std::wstring& ta = a.TimeStamp.Time;
    const std::wstring& tb = b.TimeStamp.Time;
    if (ta.empty()) return false;
    if (tb.empty()) return true;
    if (ta.find(L':') == std::wstring::npos || tb.find(L':') == std::wstring::npos)
        return plat::CompareNoCase(ta, tb) > 0;
    const DateParts qa = CutAt(ta, L':');
    const DateParts qb = CutAt(tb, L':');
    if (qa.first != qb.first) return qa.first > qb.first;
    if (qa.second != qb.second) return qa.second > qb.second;
    return qa.third > qb.third;
}

void ParseBackupDate(const std::wstring& date, WORD& year, WORD& month, WORD& day) {
    if (date.empty()) return;
    year = month = day = 0;
    const wchar_t sep = DateSeparator(date);
    if (!sep) return;
    const size_t a = date.find(sep);
    const size_t b = date.find(sep, a + 1);
    if (b == std::wstring::npos) return;
    const std::wstring_view text(date);
    const WORD first = static_cast<WORD>(LeadingNumber(text.substr(0, a)));
    const WORD second = static_cast<WORD>(LeadingNumber(text.substr(a + 1, b - a - 1)));
    const WORD third = static_cast<WORD>(LeadingNumber(text.substr(b + 1)));
    if (sep == L'-') {
        year = first, month = second, day = third;
    } else {
        month = first, day = second, year = third;
    }
}

void ParseBackupTime(const std::wstring& time, WORD& hour, WORD& minute, WORD& second) {
    const std::wstring_view text(time);
    const size_t first = text.find(L':');
    const size_t last = text.rfind(L':');
    hour = static_cast<WORD>(LeadingNumber(text.substr(0, first)));
    if (first == std::wstring_view::npos) {
        minute = second = 0;
        return;
    }
    minute = static_cast<WORD>(LeadingNumber(text.substr(first + 1, last - first - 1)));
    second = static_cast<WORD>(LeadingNumber(text.substr(last + 1)));
}

// ---- QxBackupInfo ----------------------------------------------------------------------------

DWORD QxBackupInfo::GetHistoryBackupFiles(CModuleLog& log, std::vector<std::wstring>& files) {
    static const wchar_t* const fn = L"QxBackupInfo::GetHistoryBackupFiles";
    files.clear();
    wchar_t install[MAX_PATH] = {};
    DWORD rc = QxGetInstallPath(install, MAX_PATH);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get installation path", fn);
        return rc;
    }
    std::wstring root = install;
    if (root.empty() || (root.back() != L'\\' && root.back() != L'/')) root += L'\\';
    root += L"BackupHistory";
    if (GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES) {
        rc = GetLastError();
        log.Log(kLogError, rc, L"%s: Cannot access Backup history folder[%s]", fn, root.c_str());
        return rc;
    }
    log.Log(kLogVerbose, 0, L"%s: Backup History Folder is %s", fn, root.c_str());

    std::vector<std::wstring> stack{root};
    while (!stack.empty()) {
        const std::wstring folder = std::move(stack.back());
        stack.pop_back();
        std::vector<plat::DirEntry> entries;
        rc = records::ListFolderSorted(folder, &entries);
        if (rc) {
            log.Log(kLogVerbose, rc, L"%s: Fail to FindFirstFile[%s]", fn, (folder + L"\\*").c_str());
            break;
        }
        for (const plat::DirEntry& e : entries) {
            const std::wstring path = folder + L'\\' + e.name;
            if (e.info.IsDirectory()) {
                stack.push_back(path);
            } else if (records::IsBackupHistoryFileName(e.name)) {
                // Only the history files themselves: the VM information files,
                // copies and writers' temporary files beside them are no records.
                files.push_back(path);
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD QxBackupInfo::GetHistoryBackupInfo(CModuleLog& log, std::vector<BackupInfoRecord>& records) {
    static const wchar_t* const fn = L"QxBackupInfo::GetHistoryBackupInfo";
    std::vector<std::wstring> files;
    GetHistoryBackupFiles(log, files);
    records.clear();
    for (const std::wstring& path : files) {
        BackupInfoRecord record;
        const DWORD rc = ReadBackupInfoXml(path.c_str(), &record);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot read [%s]", fn, path.c_str());
            continue;
        }
        records.push_back(std::move(record));
    }
    if (records.empty()) {
        log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot get any backup history info", fn);
        return ERROR_NO_MORE_ITEMS;
    }
    return ERROR_SUCCESS;
}

DWORD QxBackupInfo::GetLatestSucceedBackupInfo(CModuleLog& log, BackupInfoRecord& out, DWORD jobMethod) {
    static const wchar_t* const fn = L"QxBackupInfo::GetLatestSucceedBackupInfo";
    const std::wstring kind = KindTextOf(jobMethod);
    std::vector<BackupInfoRecord> records;
    const DWORD rc = GetHistoryBackupInfo(log, records);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get any history backup information", fn);
        return rc;
    }
    // The newest matching record. A plain scan rather than a sort: records
    // with dates of different forms need not be ordered consistently, and a
    // sort must not depend on that.
    const BackupInfoRecord* best = nullptr;
    for (const BackupInfoRecord& r : records) {
        if (!plat::EqualsNoCase(r.BackupStatus.Status, L"Finished")) continue;
        if (!plat::EqualsNoCase(r.BackupDetail.BackupType, kind)) continue;
        if (!best || IsNewerBackupInfo(r, *best)) best = &r;
    }
    if (!best) {
        log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot get the latest succeeded backup info with job method[%d]", fn,
                static_cast<int>(jobMethod));
        return ERROR_NOT_FOUND;
    }
    out = *best;
    return ERROR_SUCCESS;
}

// ---- Export ----------------------------------------------------------------------------------

extern "C" BOOL QxCheckTimeExpireForBackup(const FILETIME* now, int64_t intervalSeconds, DWORD jobMethod) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxCheckTimeExpireForBackup";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        SYSTEMTIME current{};
        if (!now) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input time is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!FileTimeToSystemTime(now, &current)) {
            DWORD rc = GetLastError();
            if (!rc) rc = ERROR_INVALID_PARAMETER;
            log.Log(kLogError, rc, L"%s: convert FILETIME to SYSTEMTIME failed", fn);
            SetLastError(rc);
            return FALSE;
        }
        log.Log(kLogVerbose, 0, L"%s: [%d-%d-%d %d:%d:%d], ulTime[%I64d], dwJobMethod[%d]", fn, current.wYear,
                current.wMonth, current.wDay, current.wHour, current.wMinute, current.wSecond, intervalSeconds,
                static_cast<int>(jobMethod));
        current.wDayOfWeek = 0;
        current.wMilliseconds = 0;

        BackupInfoRecord latest;
        const DWORD rc = QxBackupInfo::GetLatestSucceedBackupInfo(log, latest, jobMethod);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get specified backup history information", fn);
            SetLastError(rc);
            return FALSE;
        }
        log.Log(kLogVerbose, 0, L"%s: The latest backup time is %s %s", fn, latest.TimeStamp.Date.c_str(),
                latest.TimeStamp.Time.c_str());
        SYSTEMTIME taken{};
        ParseBackupDate(latest.TimeStamp.Date, taken.wYear, taken.wMonth, taken.wDay);
        ParseBackupTime(latest.TimeStamp.Time, taken.wHour, taken.wMinute, taken.wSecond);

        FILETIME latestFt{}, currentFt{};
        if (!SystemTimeToFileTime(&taken, &latestFt)) latestFt = FILETIME{};
        if (!SystemTimeToFileTime(&current, &currentFt)) currentFt = FILETIME{};
        const uint64_t latestSeconds = plat::FileTimeToU64(latestFt) / records::kFileTimeTicksPerSecond;
        const uint64_t currentSeconds = plat::FileTimeToU64(currentFt) / records::kFileTimeTicksPerSecond;
        log.Log(kLogVerbose, 0, L"%s: latest[%I64d], current[%I64d]", fn, static_cast<int64_t>(latestSeconds),
                static_cast<int64_t>(currentSeconds));
        return latestSeconds + static_cast<uint64_t>(intervalSeconds) > currentSeconds ? TRUE : FALSE;
    });
}
