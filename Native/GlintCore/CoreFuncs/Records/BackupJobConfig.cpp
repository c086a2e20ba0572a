// BackupJob.cfg: the date and time of the last finished job of each kind, as
// a headerless sequence of 52-byte BACKUP_JOB_INFO records.
#include <cstring>
#include <iterator>
#include <memory>

#include "CoreFuncsMain.h"
#include "Files.h"
#include "Records/BackupHistory.h"
#include "Records/HistoryFiles.h"
#include "Text.h"

namespace {

// The reader's offsets and the writer's buffer both use this size, so changing the size or padding
// of BACKUP_JOB_INFO shifts every record in the files already written.
constexpr size_t kRecordSize = sizeof(BACKUP_JOB_INFO);

// Decimal value of the leading digits; 0 when there are none.
WORD LeadingNumber(std::wstring_view text) {
    // The value is at most 65535 before each multiplication, so 65535 * 10 + 9 still fits 32 bits,
    // and the final cast to WORD drops nothing.
    uint32_t value = 0;
    for (size_t i = 0; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - L'0');
        if (value > 0xFFFF) value = 0xFFFF;  // not a calendar value either way
    }
    return static_cast<WORD>(value);
}

// The parts before the first separator, between the first and the second, and
// after the second.
void SplitThree(std::wstring_view text, wchar_t sep, WORD* a, WORD* b, WORD* c) {
    *a = *b = *c = 0;
    // Missing parts stay 0: "14:07" gives 14, 7 and 0, and an empty text gives three zeros.
    if (text.empty()) return;
    const size_t first = text.find(sep);
    *a = LeadingNumber(text.substr(0, first));
    if (first == std::wstring_view::npos) return;
    // For "2024-03-05" the separators are at 4 and 7, so the middle part starts at 5 and is 7 - 4
    // - 1 = 2 characters long. Text after a third separator is ignored, because LeadingNumber
    // stops at the first character that is not a digit.
    const size_t second = text.find(sep, first + 1);
    *b = LeadingNumber(
        text.substr(first + 1, second == std::wstring_view::npos ? std::wstring_view::npos : second - first - 1));
    if (second == std::wstring_view::npos) return;
    *c = LeadingNumber(text.substr(second + 1));
}

// A text that does not fit its field keeps its first characters: the record's
// time field, built from the whole texts, stays exact.
void PutField(const std::wstring& text, char16_t* field, size_t capacity) {
    // Zeroing the whole field first ends the text and leaves no stale characters behind a short
    // one.
    std::memset(field, 0, capacity * sizeof(char16_t));
    std::u16string u = plat::ToU16(text);
    // One element is kept for the terminating zero, so capacity must be at least 1; with a
    // capacity of 9, "14:07:09.5" is stored as "14:07:09".
    if (u.size() > capacity - 1) u.resize(capacity - 1);
    std::memcpy(field, u.data(), u.size() * sizeof(char16_t));
}

}  // namespace

// Takes the date as year-month-day and the time as hour:minute:second, and returns 100-ns ticks
// without any time zone conversion. An empty time means midnight. An empty date leaves year, month
// and day at 0, which SystemTimeToFileTime rejects, so the result is 0.
uint64_t JobTextsToFileTime(const std::wstring& date, const std::wstring& time) {
    SYSTEMTIME st{};
    SplitThree(date, L'-', &st.wYear, &st.wMonth, &st.wDay);
    SplitThree(time, L':', &st.wHour, &st.wMinute, &st.wSecond);
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) return 0;
    return plat::FileTimeToU64(ft);
}

// Appends to list without clearing it, so callers pass an empty one. Takes no lock itself: a
// caller that writes the records back must already hold the job configuration lock, as
// UpdateBackupJobInfo does.
DWORD QxBackupHistory::GetBackupJobInfo(std::vector<BACKUP_JOB_INFO>& list) {
    static const wchar_t* const fn = L"QxBackupHistory::GetBackupJobInfo";
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ;
    DWORD rc = m_jobConfigPath.empty() ? ERROR_PATH_NOT_FOUND : plat::Fs().Open(m_jobConfigPath, mode, &file);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot open[%s] to read", fn, m_jobConfigPath.c_str());
        return rc;
    }
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot open[%s] to read", fn, m_jobConfigPath.c_str());
        return rc;
    }
    // The division ignores an incomplete record at the end: 130 bytes give 130 / 52 = 2 records
    // and 26 unread bytes. A file shorter than one record counts as empty.
    const uint64_t count = size / kRecordSize;
    if (count == 0) {
        m_log.Log(kLogWarning, ERROR_NO_MORE_ITEMS, L"%s: there is no info in[%s]", fn, m_jobConfigPath.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    for (uint64_t i = 0; i < count; ++i) {
        BACKUP_JOB_INFO info;
        std::memset(&info, 0, sizeof info);
        size_t done = 0;
        // Each record is read at its own offset, so one that fails is logged and left out while
        // the loop goes on. ERROR_SUCCESS therefore does not promise that list received count
        // records.
        rc = file->ReadAt(i * kRecordSize, &info, kRecordSize, &done);
        if (rc) {
            m_log.Log(kLogError, rc, L"%s: Fail to read record[%I64u] from[%s]", fn, i, m_jobConfigPath.c_str());
            continue;
        }
        if (done != kRecordSize) {
            m_log.Log(kLogError, records::kErrBadEnvironment, L"%s: Read[%d] while actual size[%d] from[%s]", fn,
                      static_cast<int>(done), static_cast<int>(kRecordSize), m_jobConfigPath.c_str());
            continue;
        }
        list.push_back(info);
    }
    return ERROR_SUCCESS;
}

// Writes list as the complete new content, so records absent from it are gone afterwards. The
// caller holds the lock from its read to this call; otherwise two updates could overwrite each
// other.
DWORD QxBackupHistory::SaveBackupJobInfo(const std::vector<BACKUP_JOB_INFO>& list) {
    static const wchar_t* const fn = L"QxBackupHistory::SaveBackupJobInfo";
    if (m_jobConfigPath.empty()) {
        m_log.Log(kLogError, ERROR_PATH_NOT_FOUND, L"%s: Fail to open[%s] to write", fn, m_jobConfigPath.c_str());
        return ERROR_PATH_NOT_FOUND;
    }
    // An empty list produces an empty file, which GetBackupJobInfo reports as ERROR_NO_MORE_ITEMS.
    std::string bytes(list.size() * kRecordSize, '\0');
    for (size_t i = 0; i < list.size(); ++i) std::memcpy(bytes.data() + i * kRecordSize, &list[i], kRecordSize);
    // The whole file is replaced at once: a reader or a crash sees the old
    // records or the new ones.
    const DWORD rc = plat::WriteFileAtomic(m_jobConfigPath, bytes);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to write [%d] records into[%s]", fn, static_cast<int>(list.size()),
                  m_jobConfigPath.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

// Keeps one current record per kind by reading the list, replacing or appending the entry and
// saving the whole list. Texts that form no valid date are still stored, with a record time of 0.
DWORD QxBackupHistory::UpdateBackupJobInfo(const std::wstring& date, const std::wstring& time, DWORD kind) {
    static const wchar_t* const fn = L"QxBackupHistory::UpdateBackupJobInfo";
    BACKUP_JOB_INFO info;
    std::memset(&info, 0, sizeof info);
    info.kind = kind;
    info.SetTime(JobTextsToFileTime(date, time));
    PutField(date, info.date, std::size(info.date));
    PutField(time, info.timeText, std::size(info.timeText));

    // The record is built before the lock is taken, so the lock covers just the file work. It must
    // stay in scope until the save is done, and every return path releases it.
    records::ScopedNamedLock lock;
    DWORD rc = lock.Acquire(records::kJobConfigLockName);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot lock[%s]", fn, m_jobConfigPath.c_str());
        return rc;
    }
    std::vector<BACKUP_JOB_INFO> list;
    rc = GetBackupJobInfo(list);
    if (rc) {
        m_log.Log(kLogWarning, rc, L"%s: Cannot get backup job info from[%s], just add one", fn,
                  m_jobConfigPath.c_str());
        // The first job ever recorded comes through here, since a missing or empty file is an
        // error to the reader. The clear drops anything the failed read may have appended.
        list.clear();
        list.push_back(info);
    } else {
        bool replaced = false;
        // Replacing in place keeps the order of the records. The first match is enough, because
        // QxCheckJobExistHistory also looks at the first record of a kind.
        for (BACKUP_JOB_INFO& r : list) {
            if (r.kind == kind) {
                r = info;
                replaced = true;
                break;
            }
        }
        if (!replaced) list.push_back(info);
    }
    rc = SaveBackupJobInfo(list);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to save backup job info into[%s]", fn, m_jobConfigPath.c_str());
        return rc;
    }
    m_log.Log(kLogWarning, 0, L"%s: Succeed to add[%s, %s, %d]", fn, date.c_str(), time.c_str(),
              static_cast<int>(kind));
    return ERROR_SUCCESS;
}

// Returns TRUE when the last recorded job of this kind finished less than the given number of
// seconds before now. No lock is needed for reading, because the file is replaced as a whole. The
// time passed in must be on the same clock and time zone as the recorded texts, since neither side
// is converted.
extern "C" BOOL QxCheckJobExistHistory(const FILETIME* now, uint64_t seconds, int32_t kind) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxCheckJobExistHistory";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        log.Log(kLogInfo, 0, L"%s: Begin[%d, %I64d]", fn, static_cast<int>(kind), static_cast<int64_t>(seconds));
        if (!now) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input time is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        QxBackupHistory history;
        std::vector<BACKUP_JOB_INFO> list;
        const DWORD rc = history.GetBackupJobInfo(list);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get history info", fn);
            SetLastError(rc);
            return FALSE;
        }
        const BACKUP_JOB_INFO* found = nullptr;
        for (const BACKUP_JOB_INFO& r : list) {
            // The stored kind is unsigned, so the cast compares bit patterns: -1 matches
            // 0xFFFFFFFF.
            if (r.kind == static_cast<uint32_t>(kind)) {
                found = &r;
                break;
            }
        }
        if (!found) {
            log.Log(kLogError, ERROR_NOT_FOUND, L"%s: cannot find matched backup with type[%d]", fn,
                    static_cast<int>(kind));
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        const std::wstring date = plat::FromU16Field(found->date, std::size(found->date));
        const std::wstring time = plat::FromU16Field(found->timeText, std::size(found->timeText));
        log.Log(kLogInfo, 0, L"%s: found[%d, %s %s]", fn, static_cast<int>(found->kind), date.c_str(), time.c_str());
        const uint64_t current = plat::FileTimeToU64(*now);
        const uint64_t recorded = found->Time();
        log.Log(kLogInfo, 0, L"%s: current[%I64d], history[%I64d]", fn, static_cast<int64_t>(current),
                static_cast<int64_t>(recorded));
        // A record later than now answers FALSE, and the unsigned subtraction below cannot wrap.
        // Unlike the failures above, the age answers do not set the last error.
        if (current < recorded) return FALSE;
        // The elapsed time is cut to whole seconds: with a limit of 60, 59.9 seconds count as 59
        // and give TRUE, while exactly 60 give FALSE. A limit of 0 is always FALSE.
        if (seconds <= (current - recorded) / records::kFileTimeTicksPerSecond) return FALSE;
        return TRUE;
    });
}
